/*
 * Looks up OpenSSL algorithms by name, fetching on first use and returning borrowed pointers
 * afterwards. The three accessors differ in handle type, so each has its own map and its own
 * instance of the lookup's mutex.
 */
#include "ssh/crypto/openssl_ptr.hpp"

#include <map>
#include <mutex>
#include <string>

namespace quillmoth::ssh::crypto::ossl {
namespace {

// Fetched algorithms live for the whole process (they are few and small).
template <typename Owned, typename Fetch>
auto* Lookup(std::map<std::string, Owned>& cache, const char* name, Fetch fetch) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto it = cache.find(name);
  // A failed fetch is stored too, so a missing algorithm stays null without another lookup.
  if (it == cache.end()) it = cache.emplace(name, Owned(fetch(nullptr, name, nullptr))).first;
  return it->second.get();
}

}  // namespace

const EVP_CIPHER* CachedCipher(const char* name) {
  static std::map<std::string, Cipher> cache;
  return Lookup(cache, name, EVP_CIPHER_fetch);
}

const EVP_MD* CachedDigest(const char* name) {
  static std::map<std::string, Md> cache;
  return Lookup(cache, name, EVP_MD_fetch);
}

const EVP_MAC* CachedMac(const char* name) {
  static std::map<std::string, Mac> cache;
  return Lookup(cache, name, EVP_MAC_fetch);
}

}  // namespace quillmoth::ssh::crypto::ossl
