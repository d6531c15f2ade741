// chacha20-poly1305@openssh.com: the 64-byte key holds K_2 (payload, first half) and
// K_1 (length field, second half). Per packet the nonce is the sequence number; the
// Poly1305 key is the first 32 bytes of K_2's keystream block 0 and the payload is
// encrypted from block 1 on. The tag covers the encrypted length and payload.
#include <openssl/crypto.h>

#include <array>
#include <cstring>

#include "ssh/crypto/openssl_ptr.hpp"
#include "ssh/crypto/packet_cipher.hpp"

namespace quillmoth::ssh::crypto::detail {
namespace {

constexpr size_t kTagSize = 16;

class ChaChaPoly final : public PacketCipher {
 public:
  explicit ChaChaPoly(const DirectionKeys& keys)
      : main_(EVP_CIPHER_CTX_new()), header_(EVP_CIPHER_CTX_new()) {
    const EVP_CIPHER* chacha = ossl::CachedCipher("ChaCha20");
    const EVP_MAC* poly = ossl::CachedMac("POLY1305");
    if (!main_ || !header_ || !chacha || !poly) ThrowLibraryFailure("chacha20-poly1305 setup");
    mac_.reset(EVP_MAC_CTX_new(const_cast<EVP_MAC*>(poly)));
    std::array<uint8_t, 16> iv{};
    // Encryption and decryption are the same keystream XOR; always "encrypt".
    if (!mac_ || !EVP_CipherInit_ex2(main_.get(), chacha, keys.key.data(), iv.data(), 1, nullptr) ||
        !EVP_CipherInit_ex2(header_.get(), chacha, keys.key.data() + 32, iv.data(), 1, nullptr))
      ThrowLibraryFailure("chacha20-poly1305 setup");
    shape_ = {.block_size = 8, .tag_size = kTagSize, .head_size = 4, .length_outside = true};
  }

  void Seal(uint32_t seq, std::span<uint8_t> packet, std::span<const uint8_t> payload, std::span<uint8_t> tag) override {
    auto crypt = [&](uint8_t* out, const uint8_t* in, size_t len) { return Update(main_.get(), out, in, len); };
    if (!Crypt(header_.get(), seq, packet.data(), packet.data(), 4) || !StartPayload(seq) ||
        !SealPieces(packet, payload, 4).Each(crypt) || !Mac(packet, tag.data()))
      ThrowLibraryFailure("chacha20-poly1305 seal");
  }

  uint32_t PacketLength(uint32_t seq, std::span<uint8_t> head) override {
    // The tag covers the encrypted length, so decrypt a copy.
    std::array<uint8_t, 4> len;
    if (!Crypt(header_.get(), seq, head.data(), len.data(), 4)) return UINT32_MAX;  // rejected as too long
    return GetU32(len.data());
  }

  bool Open(uint32_t seq, std::span<uint8_t> packet, std::span<const uint8_t> tag) override {
    std::array<uint8_t, kTagSize> expected;
    if (!StartPayload(seq) || !Mac(packet, expected.data()) ||
        CRYPTO_memcmp(expected.data(), tag.data(), kTagSize) != 0)
      return false;
    return Update(main_.get(), packet.data() + 4, packet.data() + 4, packet.size() - 4);
  }

 private:
  // OpenSSL's ChaCha20 IV is a 32-bit little-endian block counter and a 96-bit nonce;
  // the 64-bit counter of this construction is never past 2^32 blocks in one packet,
  // so the counter's high half is the first nonce word (zero).
  static bool Reset(EVP_CIPHER_CTX* ctx, uint32_t seq) {
    std::array<uint8_t, 16> iv{};
    PutU32(iv.data() + 12, seq);  // the upper 32 bits of the 64-bit sequence stay zero
    return EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv.data(), -1, nullptr);
  }
  static bool Update(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t n) {
    int outl = 0;
    return EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(n));
  }
  static bool Crypt(EVP_CIPHER_CTX* ctx, uint32_t seq, const uint8_t* in, uint8_t* out, size_t n) {
    return Reset(ctx, seq) && Update(ctx, out, in, n);
  }
  // Block 0 of K_2's keystream gives the Poly1305 key; leaves the stream at block 1.
  bool StartPayload(uint32_t seq) {
    static constexpr std::array<uint8_t, 64> kZero{};
    if (!Crypt(main_.get(), seq, kZero.data(), poly_key_.data(), poly_key_.size())) return false;
    bool ok = EVP_MAC_init(mac_.get(), poly_key_.data(), 32, nullptr);
    OPENSSL_cleanse(poly_key_.data(), poly_key_.size());
    return ok;
  }

  bool Mac(std::span<const uint8_t> packet, uint8_t* out) {
    size_t n = 0;
    return EVP_MAC_update(mac_.get(), packet.data(), packet.size()) && EVP_MAC_final(mac_.get(), out, &n, kTagSize);
  }

  ossl::CipherCtx main_, header_;
  ossl::MacCtx mac_;
  std::array<uint8_t, 64> poly_key_{};
};

}  // namespace

std::unique_ptr<PacketCipher> MakeChaChaPoly(const DirectionKeys& keys) { return std::make_unique<ChaChaPoly>(keys); }

}  // namespace quillmoth::ssh::crypto::detail
