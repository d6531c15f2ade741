#pragma once
// Joins two byte streams both ways and returns (bytes a->b, bytes b->a).
// A clean end of one direction is passed on as a half-close (CloseWrite of the other
// stream) while the opposite direction goes on; both streams are closed, once, when
// both directions have ended, or at once on an error or when a stream cannot
// half-close.
#include <cstdint>
#include <utility>

#include "net/core_types.hpp"

namespace quillmoth::net {

inline constexpr size_t kPipeBufferSize = 32 * 1024;

awaitable<std::pair<int64_t, int64_t>> Pipe(ByteStream& a, ByteStream& b);

}  // namespace quillmoth::net
