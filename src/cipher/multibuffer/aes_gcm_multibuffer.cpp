// AES-GCM through the multi-buffer crypto library (the x86_64 backend).
#include "cipher/aes_gcm.hpp"

#include <intel-ipsec-mb.h>
#include <openssl/crypto.h>

namespace quillmoth::cipher {

namespace {
// Set up once; afterwards only read (it holds the chosen functions), so every thread
// may use it.
IMB_MGR* manager() {
  static IMB_MGR* const mgr = [] {
    IMB_MGR* m = alloc_mb_mgr(0);
    if (!m) return m;
    IMB_ARCH arch = IMB_ARCH_NONE;
    init_mb_mgr_auto(m, &arch);
    const uint64_t needed = IMB_FEATURE_AESNI | IMB_FEATURE_PCLMULQDQ;
    if (imb_get_errno(m) != 0 || arch < IMB_ARCH_SSE || (m->features & needed) != needed) {
      free_mb_mgr(m);
      return static_cast<IMB_MGR*>(nullptr);
    }
    return m;
  }();
  return mgr;
}
}  // namespace

// The library's code loads the key and context with aligned instructions.
struct alignas(64) AesGcm::State {
  gcm_key_data key;
  gcm_context_data ctx;
  // The library's functions for this key size.
  aes_gcm_init_t init;
  aes_gcm_enc_dec_update_t encrypt, decrypt;
  aes_gcm_enc_dec_finalize_t seal, open;
};

std::unique_ptr<AesGcm> AesGcm::New(std::span<const uint8_t> key) {
  IMB_MGR* mgr = manager();
  if (!mgr || (key.size() != 16 && key.size() != 32)) return nullptr;
  auto st = std::make_unique<State>();
  const bool aes256 = key.size() == 32;
  (aes256 ? mgr->gcm256_pre : mgr->gcm128_pre)(key.data(), &st->key);
  st->init = aes256 ? mgr->gcm256_init : mgr->gcm128_init;
  st->encrypt = aes256 ? mgr->gcm256_enc_update : mgr->gcm128_enc_update;
  st->decrypt = aes256 ? mgr->gcm256_dec_update : mgr->gcm128_dec_update;
  st->seal = aes256 ? mgr->gcm256_enc_finalize : mgr->gcm128_enc_finalize;
  st->open = aes256 ? mgr->gcm256_dec_finalize : mgr->gcm128_dec_finalize;
  return std::unique_ptr<AesGcm>(new AesGcm(std::move(st)));
}

AesGcm::AesGcm(std::unique_ptr<State> st) : st_(std::move(st)) {}

std::unique_ptr<AesGcm> AesGcm::Clone() const {
  return std::unique_ptr<AesGcm>(new AesGcm(std::make_unique<State>(*st_)));
}

AesGcm::~AesGcm() { OPENSSL_cleanse(st_.get(), sizeof(State)); }

void AesGcm::Start(const uint8_t* iv, std::span<const uint8_t> aad) {
  st_->init(&st_->key, &st_->ctx, iv, aad.data(), aad.size());
}

void AesGcm::Encrypt(uint8_t* out, const uint8_t* in, size_t len) {
  if (len > 0) st_->encrypt(&st_->key, &st_->ctx, out, in, len);
}

void AesGcm::Decrypt(uint8_t* out, const uint8_t* in, size_t len) {
  if (len > 0) st_->decrypt(&st_->key, &st_->ctx, out, in, len);
}

void AesGcm::Seal(uint8_t* tag) { st_->seal(&st_->key, &st_->ctx, tag, kTagSize); }

bool AesGcm::Open(const uint8_t* tag) {
  uint8_t computed[kTagSize];
  st_->open(&st_->key, &st_->ctx, computed, kTagSize);
  return CRYPTO_memcmp(computed, tag, kTagSize) == 0;
}

}  // namespace quillmoth::cipher
