// AES-GCM packets the way OpenSSH runs RFC 5647: a 12-byte IV whose last 8 bytes are
// a big-endian invocation counter bumped per packet, the clear length field as the
// additional data, and a 16-byte tag.
#include <array>
#include <cstring>

#include "ssh/crypto/openssl_ptr.hpp"
#include "ssh/crypto/packet_cipher.hpp"

namespace quillmoth::ssh::crypto::detail {
namespace {

constexpr size_t kTagSize = 16;

class AesGcm final : public PacketCipher {
 public:
  AesGcm(const DirectionKeys& keys, bool seal) : ctx_(EVP_CIPHER_CTX_new()) {
    const EVP_CIPHER* cipher = ossl::CachedCipher(keys.key.size() == 16 ? "AES-128-GCM" : "AES-256-GCM");
    if (!ctx_ || !cipher || !EVP_CipherInit_ex2(ctx_.get(), cipher, keys.key.data(), nullptr, seal ? 1 : 0, nullptr))
      ThrowLibraryFailure("AES-GCM setup");
    std::memcpy(iv_.data(), keys.iv.data(), iv_.size());
    shape_ = {.block_size = 16, .tag_size = kTagSize, .head_size = 4, .length_outside = true};
  }

  void Seal(uint32_t, std::span<uint8_t> packet, std::span<const uint8_t> payload, std::span<uint8_t> tag) override {
    int n = 0;
    auto crypt = [&](uint8_t* out, const uint8_t* in, size_t len) {
      return EVP_EncryptUpdate(ctx_.get(), out, &n, in, static_cast<int>(len)) == 1;
    };
    if (!StartPacket() || !EVP_EncryptUpdate(ctx_.get(), nullptr, &n, packet.data(), 4) ||
        !SealPieces(packet, payload, 4).Each(crypt) ||
        !EVP_EncryptFinal_ex(ctx_.get(), packet.data() + packet.size(), &n) ||
        !EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()))
      ThrowLibraryFailure("AES-GCM seal");
  }

  uint32_t PacketLength(uint32_t, std::span<uint8_t> head) override { return GetU32(head.data()); }

  bool Open(uint32_t, std::span<uint8_t> packet, std::span<const uint8_t> tag) override {
    std::array<uint8_t, kTagSize> expected;
    std::memcpy(expected.data(), tag.data(), kTagSize);
    int n = 0;
    // Final compares the tag in constant time and fails on a mismatch.
    return StartPacket() && EVP_DecryptUpdate(ctx_.get(), nullptr, &n, packet.data(), 4) &&
           EVP_DecryptUpdate(ctx_.get(), packet.data() + 4, &n, packet.data() + 4, static_cast<int>(packet.size() - 4)) &&
           EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, expected.data()) &&
           EVP_DecryptFinal_ex(ctx_.get(), packet.data() + packet.size(), &n) > 0;
  }

 private:
  // Loads the IV of this packet into the kept context, then advances the counter.
  bool StartPacket() {
    if (!EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, iv_.data(), -1, nullptr)) return false;
    for (size_t i = iv_.size(); i-- > 4;)
      if (++iv_[i] != 0) break;
    return true;
  }

  ossl::CipherCtx ctx_;
  std::array<uint8_t, 12> iv_{};
};

}  // namespace

std::unique_ptr<PacketCipher> MakeAesGcm(const DirectionKeys& keys, bool seal) {
  return std::make_unique<AesGcm>(keys, seal);
}

}  // namespace quillmoth::ssh::crypto::detail
