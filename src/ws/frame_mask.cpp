/*
 * Builds masked client frames in two steps on one buffer: first the head, which ends with the mask
 * key, then the payload, XORed with that key while it is copied. Both steps need the same key,
 * since the receiver unmasks with the one in the head.
 */
#include "ws/frame_mask.hpp"

#include <cstring>

namespace quillmoth::ws {

size_t PutFrameHead(uint8_t* out, size_t payload, MaskKey key, uint8_t opcode) {
  size_t h = 0;
  out[h++] = static_cast<uint8_t>(0x80 | opcode);  // FIN
  if (payload < 126) {
    out[h++] = static_cast<uint8_t>(0x80 | payload);
  } else if (payload <= 0xffff) {
    // A payload of 300 bytes (0x012C) gives 0xFE, 0x01, 0x2C after the first byte, then the key: 8
    // bytes of head.
    out[h++] = 0x80 | 126;
    out[h++] = static_cast<uint8_t>(payload >> 8);
    out[h++] = static_cast<uint8_t>(payload);
  } else {
    out[h++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) out[h++] = static_cast<uint8_t>(uint64_t{payload} >> shift);
  }
  std::memcpy(out + h, key.data(), key.size());
  return h + key.size();
}

void MaskCopy(uint8_t* dst, const uint8_t* src, size_t n, MaskKey key) {
  // Sixteen bytes at a time: the key repeats every four, so one 16-byte key covers a
  // block whatever its offset from the start.
  typedef uint8_t Block __attribute__((vector_size(16)));
  Block k;
  for (size_t i = 0; i < sizeof(Block); i++) k[i] = key[i % 4];
  size_t i = 0;
  for (; i + 4 * sizeof(Block) <= n; i += 4 * sizeof(Block)) {
    Block a, b, c, d;
    std::memcpy(&a, src + i, sizeof(Block));
    std::memcpy(&b, src + i + 16, sizeof(Block));
    std::memcpy(&c, src + i + 32, sizeof(Block));
    std::memcpy(&d, src + i + 48, sizeof(Block));
    a ^= k;
    b ^= k;
    c ^= k;
    d ^= k;
    std::memcpy(dst + i, &a, sizeof(Block));
    std::memcpy(dst + i + 16, &b, sizeof(Block));
    std::memcpy(dst + i + 32, &c, sizeof(Block));
    std::memcpy(dst + i + 48, &d, sizeof(Block));
  }
  for (; i + sizeof(Block) <= n; i += sizeof(Block)) {
    Block a;
    std::memcpy(&a, src + i, sizeof(Block));
    a ^= k;
    std::memcpy(dst + i, &a, sizeof(Block));
  }
  // `i` is a multiple of 16 here, so `i % 4` keeps the key in step: 100 bytes go as 64, then two
  // blocks of 16, then 4 single ones.
  for (; i < n; i++) dst[i] = src[i] ^ key[i % 4];
}

}  // namespace quillmoth::ws
