#pragma once
// Joins two byte streams both ways and returns (bytes a->b, bytes b->a).
// A clean end of one direction is passed on as a half-close (CloseWrite of the other
// stream) while the opposite direction goes on; both streams are closed, once, when
// both directions have ended, or at once on an error or when a stream cannot
// half-close.
#include <atomic>
#include <cstdint>
#include <span>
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

// Sees what a pipe moved, on the pipe's executor, right after each write: the bytes as
// they went, never a copy made for it, never anything it could change or hold back. A
// direction's end is told once, however it ended.
class PipeObserver {
 public:
  virtual ~PipeObserver() = default;
  virtual void Moved(bool a_to_b, std::span<const uint8_t> bytes) = 0;
  virtual void Ended(bool a_to_b) = 0;
};

// `counts` may be null: then nothing is counted as it moves. `observer` may be null:
// then the pipe checks that once per chunk and does nothing more.
awaitable<std::pair<int64_t, int64_t>> Pipe(ByteStream& a, ByteStream& b, PipeCounts* counts = nullptr,
                                            PipeObserver* observer = nullptr);

}  // namespace quillmoth::net
