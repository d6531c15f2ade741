#pragma once
// Joins two byte streams both ways and returns (bytes a->b, bytes b->a).
// A clean end of one direction is passed on as a half-close (CloseWrite of the other
// stream) while the opposite direction goes on; both streams are closed, once, when
// both directions have ended, or at once on an error or when a stream cannot
// half-close.
#include <atomic>
#include <cstdint>
#include <utility>

#include "net/core_types.hpp"

namespace quillmoth::net {

// A direction's buffer: small while reads come in small pieces, large while a busy
// source fills it (fewer, larger writes onward), small again when the flow slows.
inline constexpr size_t kPipeBufferSize = 32 * 1024;
inline constexpr size_t kPipeBufferMax = 256 * 1024;

// Bytes moved so far, each direction, for a reader elsewhere (a live view): the pipe
// adds each chunk as it is written, relaxed, on memory the caller owns for the pipe's
// whole life. No lock, no system call.
struct PipeCounts {
  std::atomic<uint64_t> a_to_b{0};
  std::atomic<uint64_t> b_to_a{0};
};

// `counts` may be null: then nothing is counted as it moves.
awaitable<std::pair<int64_t, int64_t>> Pipe(ByteStream& a, ByteStream& b, PipeCounts* counts = nullptr);

}  // namespace quillmoth::net
