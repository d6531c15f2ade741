#pragma once
// Joins two byte streams both ways and returns (bytes a->b, bytes b->a).
// A clean end of one direction is passed on as a half-close (CloseWrite of the other
// stream) while the opposite direction goes on; both streams are closed, once, when
// both directions have ended, or at once on an error or when a stream cannot
// half-close.
#include <cstdint>
#include <utility>

#include "common/context.hpp"
#include "common/stream.hpp"

namespace quillmoth::net {

// The core types this layer builds on.
using common::ByteStream;
using common::Conn;
using common::Context;
using common::Error;
using common::IoResult;
using common::Result;

inline constexpr size_t kPipeBufferSize = 32 * 1024;

awaitable<std::pair<int64_t, int64_t>> Pipe(ByteStream& a, ByteStream& b);

}  // namespace quillmoth::net
