// AES-GCM through the multi-buffer crypto library (the x86_64 backend), on the code path
// of the newest instructions this CPU has.
#include <openssl/crypto.h>

#include <atomic>

#include "cipher/aes_gcm.hpp"
#include "cipher/multibuffer/code_paths.hpp"

namespace quillmoth::cipher {

namespace {
using multibuffer::CodePath;

// The mask is compared whole, since a non-zero result would also accept a CPU with only some of
// the features: needs 0b110 against features 0b011 leaves 0b010, and the path is refused.
bool Runs(const CodePath& p) { return (multibuffer::CpuFeatures() & p.needs) == p.needs; }

// The path of new keys: the fastest the CPU runs, unless a test chose another.
std::atomic<const CodePath*>& chosen() {
  // Runs once, at the first use; the first match wins because CodePaths is ordered fastest first.
  // It stays null when the CPU runs none of the paths, and New then returns null.
  static std::atomic<const CodePath*> path = []() -> const CodePath* {
    for (const auto& p : multibuffer::CodePaths())
      if (Runs(p)) return &p;
    return nullptr;
  }();
  return path;
}
}  // namespace

// The library's code loads the key and context with aligned instructions.
struct alignas(64) AesGcm::State {
  gcm_key_data key;
  gcm_context_data ctx;
  const multibuffer::GcmFunctions* fn;
};

std::vector<std::string_view> AesGcm::Implementations() {
  std::vector<std::string_view> names;
  for (const auto& p : multibuffer::CodePaths())
    if (Runs(p)) names.push_back(p.name);
  return names;
}

bool AesGcm::UseImplementation(std::string_view name) {
  for (const auto& p : multibuffer::CodePaths())
    if (p.name == name && Runs(p)) {
      // Affects keys made from now on; an existing State keeps the functions it was made with.
      chosen().store(&p);
      return true;
    }
  return false;
}

std::unique_ptr<AesGcm> AesGcm::New(std::span<const uint8_t> key) {
  const CodePath* path = chosen().load();
  if (!path || (key.size() != 16 && key.size() != 32)) return nullptr;
  auto st = std::make_unique<State>();
  st->fn = key.size() == 32 ? &path->aes256 : &path->aes128;
  // The key must be expanded before precompute, which derives the hash key tables from the
  // expanded keys in the same structure.
  st->fn->expand_key(key.data(), st->key.expanded_keys);
  st->fn->precompute(&st->key);
  return std::unique_ptr<AesGcm>(new AesGcm(std::move(st)));
}

AesGcm::AesGcm(std::unique_ptr<State> st) : st_(std::move(st)) {}

std::unique_ptr<AesGcm> AesGcm::Clone() const {
  // Copies the key, the running message and the function pointer by value, so a clone made in
  // mid-message goes on independently of its source.
  return std::unique_ptr<AesGcm>(new AesGcm(std::make_unique<State>(*st_)));
}

AesGcm::~AesGcm() { OPENSSL_cleanse(st_.get(), sizeof(State)); }

void AesGcm::Start(const uint8_t* iv, std::span<const uint8_t> aad) {
  st_->fn->init(&st_->key, &st_->ctx, iv, aad.data(), aad.size());
}

void AesGcm::Encrypt(uint8_t* out, const uint8_t* in, size_t len) {
  if (len > 0) st_->fn->encrypt(&st_->key, &st_->ctx, out, in, len);
}

void AesGcm::Decrypt(uint8_t* out, const uint8_t* in, size_t len) {
  if (len > 0) st_->fn->decrypt(&st_->key, &st_->ctx, out, in, len);
}

void AesGcm::Seal(uint8_t* tag) { st_->fn->seal(&st_->key, &st_->ctx, tag, kTagSize); }

// The library only computes the tag; the comparison is done here, in constant time. Decrypt has
// already written its output by then, so that output is authentic only if this returns true.
bool AesGcm::Open(const uint8_t* tag) {
  uint8_t computed[kTagSize];
  st_->fn->open(&st_->key, &st_->ctx, computed, kTagSize);
  return CRYPTO_memcmp(computed, tag, kTagSize) == 0;
}

}  // namespace quillmoth::cipher
