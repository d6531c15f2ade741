// AES-GCM packets (the same scheme as aead_gcm.cpp) through the multi-buffer crypto
// library's AES-GCM, several times faster than OpenSSL 3.0's where the CPU has VAES.
#include <array>
#include <cstring>

#include "cipher/aes_gcm.hpp"
#include "ssh/crypto/packet_cipher.hpp"

namespace quillmoth::ssh::crypto::detail {
namespace {

class MultiBufferAesGcm final : public PacketCipher {
 public:
  MultiBufferAesGcm(std::unique_ptr<cipher::AesGcm> gcm, const DirectionKeys& keys) : gcm_(std::move(gcm)) {
    std::memcpy(iv_.data(), keys.iv.data(), iv_.size());
    shape_ = {.block_size = 16, .tag_size = cipher::AesGcm::kTagSize, .head_size = 4, .length_outside = true};
  }

  void Seal(uint32_t, std::span<uint8_t> packet, std::span<const uint8_t> payload, std::span<uint8_t> tag) override {
    Start(packet.data());
    SealPieces(packet, payload, 4).Each([&](uint8_t* out, const uint8_t* in, size_t len) {
      gcm_->Encrypt(out, in, len);
      return true;
    });
    gcm_->Seal(tag.data());
  }

  uint32_t PacketLength(uint32_t, std::span<uint8_t> head) override { return GetU32(head.data()); }

  bool Open(uint32_t, std::span<uint8_t> packet, std::span<const uint8_t> tag) override {
    Start(packet.data());
    gcm_->Decrypt(packet.data() + 4, packet.data() + 4, packet.size() - 4);
    return gcm_->Open(tag.data());
  }

 private:
  // This packet's IV and the clear length field as the additional data; then the
  // invocation counter moves on.
  void Start(const uint8_t* length_field) {
    gcm_->Start(iv_.data(), {length_field, 4});
    for (size_t i = iv_.size(); i-- > 4;)
      if (++iv_[i] != 0) break;
  }

  std::unique_ptr<cipher::AesGcm> gcm_;
  std::array<uint8_t, cipher::AesGcm::kIvSize> iv_{};
};

}  // namespace

std::unique_ptr<PacketCipher> MakeMultiBufferAesGcm(const DirectionKeys& keys) {
  auto gcm = cipher::AesGcm::New(keys.key);
  if (!gcm) return nullptr;
  return std::make_unique<MultiBufferAesGcm>(std::move(gcm), keys);
}

}  // namespace quillmoth::ssh::crypto::detail
