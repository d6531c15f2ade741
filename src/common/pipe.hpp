#pragma once
// Joins two byte streams both ways. The first direction to end closes both streams
// (once), which ends the other direction; returns (bytes a->b, bytes b->a).
#include <cstdint>
#include <utility>

#include "common/stream.hpp"

namespace quillmoth::common {

inline constexpr size_t kPipeBufferSize = 32 * 1024;

awaitable<std::pair<int64_t, int64_t>> Pipe(ByteStream& a, ByteStream& b);

}  // namespace quillmoth::common
