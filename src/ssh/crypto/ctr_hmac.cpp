// AES-CTR with an HMAC. The CTR stream runs on across packets (the IV is a 128-bit
// big-endian counter for the whole direction). With an "-etm" MAC the length stays
// clear and the MAC covers seq || length || ciphertext; otherwise the whole packet is
// encrypted and the MAC covers seq || plaintext packet.
#include <openssl/crypto.h>

#include <array>
#include <cstring>

#include "ssh/crypto/openssl_ptr.hpp"
#include "ssh/crypto/packet_cipher.hpp"

namespace quillmoth::ssh::crypto::detail {
namespace {

const char* AesCtrName(size_t key_size) {
  switch (key_size) {
    case 16: return "AES-128-CTR";
    case 24: return "AES-192-CTR";
    default: return "AES-256-CTR";
  }
}

struct MacChoice {
  const char* digest;
  size_t size;
  bool etm;
};
MacChoice ChooseMac(std::string_view name) {
  const bool etm = name.ends_with("-etm@openssh.com");
  if (name.starts_with("hmac-sha2-256")) return {"SHA256", 32, etm};
  if (name.starts_with("hmac-sha2-512")) return {"SHA512", 64, etm};
  return {"SHA1", 20, etm};
}

class CtrHmac final : public PacketCipher {
 public:
  CtrHmac(const DirectionKeys& keys, bool seal) : ctx_(EVP_CIPHER_CTX_new()) {
    const EVP_CIPHER* cipher = ossl::CachedCipher(AesCtrName(keys.key.size()));
    const EVP_MAC* hmac = ossl::CachedMac("HMAC");
    if (!ctx_ || !cipher || !hmac) ThrowLibraryFailure("AES-CTR setup");
    const MacChoice choice = ChooseMac(keys.mac);
    mac_size_ = choice.size;
    etm_ = choice.etm;
    mac_.reset(EVP_MAC_CTX_new(const_cast<EVP_MAC*>(hmac)));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(choice.digest), 0),
        OSSL_PARAM_construct_end()};
    if (!mac_ || !EVP_CipherInit_ex2(ctx_.get(), cipher, keys.key.data(), keys.iv.data(), seal ? 1 : 0, nullptr) ||
        !EVP_MAC_init(mac_.get(), keys.mac_key.data(), keys.mac_key.size(), params))
      ThrowLibraryFailure("AES-CTR setup");
    shape_ = {.block_size = 16, .tag_size = mac_size_, .head_size = etm_ ? 4u : 16u, .length_outside = etm_};
  }

  void Seal(uint32_t seq, std::span<uint8_t> packet, std::span<const uint8_t> payload, std::span<uint8_t> tag) override {
    auto crypt = [&](uint8_t* out, const uint8_t* in, size_t len) {
      int n = 0;
      return EVP_CipherUpdate(ctx_.get(), out, &n, in, static_cast<int>(len)) == 1;
    };
    bool ok = true;
    if (etm_) {
      ok = SealPieces(packet, payload, 4).Each(crypt) && Mac(seq, packet, tag.data());
    } else {
      // The MAC covers the plaintext, read from the pieces before they are encrypted.
      const SealPieces pieces(packet, payload, 0);
      uint8_t seqbuf[4];
      PutU32(seqbuf, seq);
      size_t n = 0;
      ok = EVP_MAC_init(mac_.get(), nullptr, 0, nullptr) && EVP_MAC_update(mac_.get(), seqbuf, 4) &&
           pieces.Each([&](uint8_t*, const uint8_t* in, size_t len) { return EVP_MAC_update(mac_.get(), in, len) == 1; }) &&
           EVP_MAC_final(mac_.get(), tag.data(), &n, tag.size()) && pieces.Each(crypt);
    }
    if (!ok) ThrowLibraryFailure("AES-CTR seal");
  }

  uint32_t PacketLength(uint32_t, std::span<uint8_t> head) override {
    // Without etm the first block is decrypted here, once; Open continues after it.
    if (!etm_ && !Crypt(head.first(16))) return UINT32_MAX;
    return GetU32(head.data());
  }

  bool Open(uint32_t seq, std::span<uint8_t> packet, std::span<const uint8_t> tag) override {
    std::array<uint8_t, EVP_MAX_MD_SIZE> expected;
    if (etm_) {
      if (!Mac(seq, packet, expected.data()) || CRYPTO_memcmp(expected.data(), tag.data(), mac_size_) != 0)
        return false;
      return Crypt(packet.subspan(4));
    }
    return Crypt(packet.subspan(16)) && Mac(seq, packet, expected.data()) &&
           CRYPTO_memcmp(expected.data(), tag.data(), mac_size_) == 0;
  }

 private:
  bool Crypt(std::span<uint8_t> data) {
    int n = 0;
    return EVP_CipherUpdate(ctx_.get(), data.data(), &n, data.data(), static_cast<int>(data.size()));
  }
  bool Mac(uint32_t seq, std::span<const uint8_t> packet, uint8_t* out) {
    uint8_t seqbuf[4];
    PutU32(seqbuf, seq);
    size_t n = 0;
    // A null key restarts HMAC with the key given at setup.
    return EVP_MAC_init(mac_.get(), nullptr, 0, nullptr) && EVP_MAC_update(mac_.get(), seqbuf, 4) &&
           EVP_MAC_update(mac_.get(), packet.data(), packet.size()) &&
           EVP_MAC_final(mac_.get(), out, &n, EVP_MAX_MD_SIZE);
  }

  ossl::CipherCtx ctx_;
  ossl::MacCtx mac_;
  size_t mac_size_ = 0;
  bool etm_ = false;
};

}  // namespace

std::unique_ptr<PacketCipher> MakeCtrHmac(const DirectionKeys& keys, bool seal) {
  return std::make_unique<CtrHmac>(keys, seal);
}

}  // namespace quillmoth::ssh::crypto::detail
