/*
 * Runs AES-GCM through the multi-buffer library, with one manager shared by all keys and one State
 * per key. The key size is settled when the key is made, and each later call branches on it to the
 * matching functions. Start, the updates and the final Seal or Open work on the same context, so
 * an object carries one message at a time.
 */
#include "cipher/aes_gcm.hpp"

#include <intel-ipsec-mb.h>
#include <openssl/crypto.h>

namespace quillmoth::cipher {

namespace {
// Set up once; afterwards only read (it holds the chosen functions), so every thread
// may use it.
IMB_MGR* manager() {
  // A null result is kept too: if setup fails once, New returns null for the rest of the process.
  static IMB_MGR* const mgr = [] {
    IMB_MGR* m = alloc_mb_mgr(0);
    if (!m) return m;
    IMB_ARCH arch = IMB_ARCH_NONE;
    init_mb_mgr_auto(m, &arch);
    const uint64_t needed = IMB_FEATURE_AESNI | IMB_FEATURE_PCLMULQDQ;
    if (imb_get_errno(m) != 0 || arch < IMB_ARCH_SSE || (m->features & needed) != needed) {
      free_mb_mgr(m);
      // The cast gives both returns of the lambda the same deduced type.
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
  IMB_MGR* mgr;
  bool aes256;
};

std::unique_ptr<AesGcm> AesGcm::New(std::span<const uint8_t> key) {
  IMB_MGR* mgr = manager();
  if (!mgr || (key.size() != 16 && key.size() != 32)) return nullptr;
  // make_unique allocates with the alignment State asks for, as C++17's new does.
  auto st = std::make_unique<State>();
  st->mgr = mgr;
  st->aes256 = key.size() == 32;
  if (st->aes256) {
    IMB_AES256_GCM_PRE(mgr, key.data(), &st->key);
  } else {
    IMB_AES128_GCM_PRE(mgr, key.data(), &st->key);
  }
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<AesGcm>(new AesGcm(std::move(st)));
}

AesGcm::AesGcm(std::unique_ptr<State> st) : st_(std::move(st)) {}

// Wipes the expanded key before st_ frees it; a plain memset there could be optimised away.
AesGcm::~AesGcm() { OPENSSL_cleanse(st_.get(), sizeof(State)); }

// Reads kIvSize bytes of IV and resets only the context, so one expanded key serves many messages.
// An IV must not repeat under the same key.
void AesGcm::Start(const uint8_t* iv, std::span<const uint8_t> aad) {
  if (st_->aes256) {
    IMB_AES256_GCM_INIT(st_->mgr, &st_->key, &st_->ctx, iv, aad.data(), aad.size());
  } else {
    IMB_AES128_GCM_INIT(st_->mgr, &st_->key, &st_->ctx, iv, aad.data(), aad.size());
  }
}

void AesGcm::Encrypt(uint8_t* out, const uint8_t* in, size_t len) {
  // An empty piece leaves the message as it was, and its pointers are not used.
  if (len == 0) return;
  if (st_->aes256) {
    IMB_AES256_GCM_ENC_UPDATE(st_->mgr, &st_->key, &st_->ctx, out, in, len);
  } else {
    IMB_AES128_GCM_ENC_UPDATE(st_->mgr, &st_->key, &st_->ctx, out, in, len);
  }
}

// Writes plaintext before the tag is checked, so callers must not act on it until Open returns
// true.
void AesGcm::Decrypt(uint8_t* out, const uint8_t* in, size_t len) {
  if (len == 0) return;
  if (st_->aes256) {
    IMB_AES256_GCM_DEC_UPDATE(st_->mgr, &st_->key, &st_->ctx, out, in, len);
  } else {
    IMB_AES128_GCM_DEC_UPDATE(st_->mgr, &st_->key, &st_->ctx, out, in, len);
  }
}

void AesGcm::Seal(uint8_t* tag) {
  if (st_->aes256) {
    IMB_AES256_GCM_ENC_FINALIZE(st_->mgr, &st_->key, &st_->ctx, tag, kTagSize);
  } else {
    IMB_AES128_GCM_ENC_FINALIZE(st_->mgr, &st_->key, &st_->ctx, tag, kTagSize);
  }
}

// Finishes the message into a local tag and leaves the received one untouched.
bool AesGcm::Open(const uint8_t* tag) {
  uint8_t computed[kTagSize];
  if (st_->aes256) {
    IMB_AES256_GCM_DEC_FINALIZE(st_->mgr, &st_->key, &st_->ctx, computed, kTagSize);
  } else {
    IMB_AES128_GCM_DEC_FINALIZE(st_->mgr, &st_->key, &st_->ctx, computed, kTagSize);
  }
  return CRYPTO_memcmp(computed, tag, kTagSize) == 0;
}

}  // namespace quillmoth::cipher
