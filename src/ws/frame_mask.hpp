#pragma once
// A client's WebSocket data frames (RFC 6455 section 5.2): the head, and the masking
// (section 5.3) done as part of the copy into the frame, one pass over the bytes
// instead of a copy and a second, byte-wise pass.
#include <array>
#include <cstddef>
#include <cstdint>

namespace quillmoth::ws {

using MaskKey = std::array<uint8_t, 4>;

inline constexpr size_t kMaxFrameHead = 14;

// Writes the head of one whole frame (by default a binary message) of `payload` bytes
// masked with `key` (at most kMaxFrameHead bytes) and returns its length.
size_t PutFrameHead(uint8_t* out, size_t payload, MaskKey key, uint8_t opcode = 0x2);

// dst[i] = src[i] ^ key[i % 4] for i < n (the ranges must not overlap).
void MaskCopy(uint8_t* dst, const uint8_t* src, size_t n, MaskKey key);

}  // namespace quillmoth::ws
