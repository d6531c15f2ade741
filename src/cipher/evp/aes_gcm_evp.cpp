// AES-GCM through OpenSSL's EVP interface: the backend of targets without the
// multi-buffer library (aarch64, where OpenSSL runs the ARMv8 AES and PMULL
// instructions). One cipher context keeps the key schedule; each message loads its IV
// into it. The direction is known only at the first Encrypt, Decrypt, Seal or Open, so
// Start keeps the IV and the additional data until then.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "cipher/aes_gcm.hpp"

namespace quillmoth::cipher {

struct AesGcm::State {
  EVP_CIPHER_CTX* ctx = nullptr;
  uint8_t iv[kIvSize] = {};
  // The additional data of the message not yet begun: TLS record headers and SSH
  // length fields are a few bytes, so the buffer keeps its capacity across messages.
  std::vector<uint8_t> aad;
  enum class Phase { kIdle, kPending, kEncrypting, kDecrypting } phase = Phase::kIdle;

  ~State() { EVP_CIPHER_CTX_free(ctx); }

  // Loads the kept IV and additional data into the context for one direction.
  void Begin(bool encrypt) {
    int n = 0;
    if (!EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, encrypt ? 1 : 0, nullptr) ||
        (!aad.empty() && !EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()))))
      throw std::runtime_error("AES-GCM: OpenSSL failed to start a message");
    phase = encrypt ? Phase::kEncrypting : Phase::kDecrypting;
  }
  void Ensure(bool encrypt) {
    if (phase == Phase::kPending) Begin(encrypt);
    if (phase != (encrypt ? Phase::kEncrypting : Phase::kDecrypting))
      throw std::logic_error("AES-GCM: a message must be started, and runs in one direction");
  }
  void Crypt(uint8_t* out, const uint8_t* in, size_t len) {
    while (len > 0) {
      const int piece = static_cast<int>(std::min<size_t>(len, INT_MAX / 2));
      int n = 0;
      if (!EVP_CipherUpdate(ctx, out, &n, in, piece)) throw std::runtime_error("AES-GCM: OpenSSL failed to encrypt");
      out += piece, in += piece, len -= static_cast<size_t>(piece);
    }
  }
};

// OpenSSL chooses its own code for the CPU inside EVP.
std::vector<std::string_view> AesGcm::Implementations() { return {"evp"}; }
bool AesGcm::UseImplementation(std::string_view name) { return name == "evp"; }

std::unique_ptr<AesGcm> AesGcm::New(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 32) return nullptr;
  auto st = std::make_unique<State>();
  st->ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  if (!st->ctx || !EVP_CipherInit_ex2(st->ctx, cipher, key.data(), nullptr, 1, nullptr)) return nullptr;
  st->aad.reserve(32);
  return std::unique_ptr<AesGcm>(new AesGcm(std::move(st)));
}

AesGcm::AesGcm(std::unique_ptr<State> st) : st_(std::move(st)) {}

std::unique_ptr<AesGcm> AesGcm::Clone() const {
  auto st = std::make_unique<State>();
  st->ctx = EVP_CIPHER_CTX_new();
  if (!st->ctx || !EVP_CIPHER_CTX_copy(st->ctx, st_->ctx)) throw std::runtime_error("AES-GCM: OpenSSL failed to copy a context");
  std::memcpy(st->iv, st_->iv, kIvSize);
  st->aad = st_->aad;
  st->phase = st_->phase;
  return std::unique_ptr<AesGcm>(new AesGcm(std::move(st)));
}

AesGcm::~AesGcm() { OPENSSL_cleanse(st_->iv, sizeof st_->iv); }

void AesGcm::Start(const uint8_t* iv, std::span<const uint8_t> aad) {
  std::memcpy(st_->iv, iv, kIvSize);
  st_->aad.assign(aad.begin(), aad.end());
  st_->phase = State::Phase::kPending;
}

void AesGcm::Encrypt(uint8_t* out, const uint8_t* in, size_t len) {
  st_->Ensure(true);
  st_->Crypt(out, in, len);
}

void AesGcm::Decrypt(uint8_t* out, const uint8_t* in, size_t len) {
  st_->Ensure(false);
  st_->Crypt(out, in, len);
}

void AesGcm::Seal(uint8_t* tag) {
  st_->Ensure(true);
  int n = 0;
  uint8_t none[16];
  if (!EVP_EncryptFinal_ex(st_->ctx, none, &n) ||
      !EVP_CIPHER_CTX_ctrl(st_->ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag))
    throw std::runtime_error("AES-GCM: OpenSSL failed to seal");
  st_->phase = State::Phase::kIdle;
}

bool AesGcm::Open(const uint8_t* tag) {
  st_->Ensure(false);
  uint8_t expected[kTagSize];
  std::memcpy(expected, tag, kTagSize);
  int n = 0;
  uint8_t none[16];
  st_->phase = State::Phase::kIdle;
  // Final compares the tag in constant time.
  return EVP_CIPHER_CTX_ctrl(st_->ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), expected) &&
         EVP_DecryptFinal_ex(st_->ctx, none, &n) > 0;
}

}  // namespace quillmoth::cipher
