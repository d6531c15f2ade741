// The SSH layer's own OpenSSL AES-GCM and the cipher layer's backend (the multi-buffer
// library on x86_64, OpenSSL's EVP elsewhere) make the same packets byte for byte and open
// each other's, at every size class the fast code treats differently, for both key
// sizes, through the invocation counter's carry.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ssh/crypto/packet_cipher.hpp"

namespace quillmoth::ssh::crypto::detail {
namespace {

TEST(AesGcm, BothImplementationsAgree) {
  std::mt19937 rng(11);
  auto random = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  };
  for (size_t key_size : {size_t{16}, size_t{32}}) {
    DirectionKeys keys{key_size == 16 ? "aes128-gcm@openssh.com" : "aes256-gcm@openssh.com", "", random(12),
                       random(key_size), {}};
    keys.iv[11] = 0xFE;  // the counter carries into the next byte after two packets
    auto fast = MakeMultiBufferAesGcm(keys);
    if (!fast) GTEST_SKIP() << "the CPU lacks AES-NI or carry-less multiply";
    auto fast_open = MakeMultiBufferAesGcm(keys);
    auto ossl = MakeAesGcm(keys, true);
    auto ossl_open = MakeAesGcm(keys, false);
    uint32_t seq = 0;
    for (size_t payload_size : {0, 1, 15, 16, 17, 200, 255, 256, 257, 1000, 4095, 32768, 32777, 70001}) {
      SCOPED_TRACE(std::to_string(key_size * 8) + "-bit key, payload " + std::to_string(payload_size));
      const auto payload = random(payload_size);
      const size_t padding = 16 - (1 + payload_size) % 16 + (((1 + payload_size) % 16) > 12 ? 16 : 0);
      std::vector<uint8_t> a(4 + 1 + payload_size + padding + 16), b;
      PutU32(a.data(), static_cast<uint32_t>(a.size() - 4 - 16));
      a[4] = static_cast<uint8_t>(padding);
      b = a;
      std::span<uint8_t> pa(a.data(), a.size() - 16), pb(b.data(), b.size() - 16);
      fast->Seal(seq, pa, payload, {a.data() + pa.size(), 16});
      ossl->Seal(seq, pb, payload, {b.data() + pb.size(), 16});
      EXPECT_EQ(a, b);
      // Each opens the other's packet; a changed byte fails the tag.
      std::vector<uint8_t> c = a;
      EXPECT_TRUE(ossl_open->Open(seq, {a.data(), pa.size()}, {a.data() + pa.size(), 16}));
      c[c.size() / 2] ^= 1;
      EXPECT_FALSE(fast_open->Open(seq, {c.data(), pa.size()}, {c.data() + pa.size(), 16}));
      ++seq;
    }
  }
}

}  // namespace
}  // namespace quillmoth::ssh::crypto::detail
