// The exchange-hash digests and the key derivation of RFC 4253 section 7.2.
#include <openssl/crypto.h>

#include <stdexcept>
#include <string>

#include "ssh/crypto/kex.hpp"
#include "ssh/crypto/openssl_ptr.hpp"

namespace quillmoth::ssh::crypto {
namespace {

// Matches the lower-case names exactly. The result is borrowed from the process-wide cache, so
// callers must not free it.
const EVP_MD* DigestFor(std::string_view hash_name) {
  const char* name = hash_name == "sha256"   ? "SHA256"
                     : hash_name == "sha384" ? "SHA384"
                     : hash_name == "sha512" ? "SHA512"
                     : hash_name == "sha1"   ? "SHA1"
                                             : nullptr;
  // An unlisted name and a digest the provider lacks both end as null here and throw below.
  const EVP_MD* md = name ? ossl::CachedDigest(name) : nullptr;
  // Hash names come from our own kex table, so an unknown one is a programming error.
  if (!md) throw std::invalid_argument("ssh: unknown hash " + std::string(hash_name));
  return md;
}

}  // namespace

std::vector<uint8_t> Digest(std::string_view hash_name, std::span<const uint8_t> data) {
  const EVP_MD* md = DigestFor(hash_name);
  std::vector<uint8_t> out(EVP_MD_get_size(md));
  unsigned int n = 0;
  if (!EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr))
    throw std::runtime_error("ssh: digest failed");
  return out;
}

std::vector<uint8_t> DeriveKey(std::string_view hash_name, std::span<const uint8_t> shared_mpint,
                               std::span<const uint8_t> exchange_hash, char letter,
                               std::span<const uint8_t> session_id, size_t len) {
  const EVP_MD* md = DigestFor(hash_name);
  const size_t hlen = EVP_MD_get_size(md);
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  std::vector<uint8_t> out;
  // Whole digests are appended until len is reached, so the size before trimming stays below len +
  // hlen and the buffer never reallocates while it holds key bytes.
  out.reserve(len + hlen);
  const auto letter_byte = static_cast<uint8_t>(letter);
  bool ok = ctx != nullptr;
  // K1 = HASH(K || H || letter || session_id); Kn = HASH(K || H || K1 || ... || Kn-1).
  while (ok && out.size() < len) {
    // Each round restarts the hash with K and H. With sha256 and len 48, round one gives 32 bytes,
    // round two makes 64, and the final resize keeps 48. A len of 0 runs no round and returns an
    // empty key.
    ok = EVP_DigestInit_ex(ctx.get(), md, nullptr) &&
         EVP_DigestUpdate(ctx.get(), shared_mpint.data(), shared_mpint.size()) &&
         EVP_DigestUpdate(ctx.get(), exchange_hash.data(), exchange_hash.size());
    // Empty output marks the first round, the only one that takes the letter and session id.
    if (ok && out.empty()) {
      ok = EVP_DigestUpdate(ctx.get(), &letter_byte, 1) &&
           EVP_DigestUpdate(ctx.get(), session_id.data(), session_id.size());
    } else if (ok) {
      // Hashes all earlier blocks, not just the last one, so it must run before out grows below.
      ok = EVP_DigestUpdate(ctx.get(), out.data(), out.size());
    }
    const size_t at = out.size();
    out.resize(at + hlen);
    unsigned int n = 0;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data() + at, &n);
  }
  // A failed step ends the loop with out partly filled; throwing here keeps those bytes from being
  // used as a key.
  if (!ok) throw std::runtime_error("ssh: key derivation failed");
  out.resize(len);
  return out;
}

}  // namespace quillmoth::ssh::crypto
