// Elliptic-curve key exchanges: curve25519-sha256 (RFC 8731) and
// ecdh-sha2-nistp256/384/521 (RFC 5656), with ephemeral keys from EVP_PKEY.
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <stdexcept>

#include "ssh/crypto/kex_methods.hpp"
#include "ssh/crypto/openssl_ptr.hpp"

namespace quillmoth::ssh::crypto::detail {
namespace {

// Failures leave entries on OpenSSL's per-thread error queue; drop them so they do
// not surface in an unrelated TLS call later.
common::Error Refuse(const char* text) {
  ERR_clear_error();
  return common::Error::New(text);
}

// Runs EVP_PKEY_derive of `ours` with `peer`; empty on failure.
std::vector<uint8_t> Derive(EVP_PKEY* ours, EVP_PKEY* peer) {
  // The context holds our private key, and the steps are ordered: init first, then the peer, then
  // the derivation itself.
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr));
  size_t n = 0;
  // With a null buffer, EVP_PKEY_derive only stores the size to allocate in n; the second call
  // writes the secret.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) <= 0)
    return {};
  std::vector<uint8_t> secret(n);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &n) <= 0) return {};
  // The first call reports a maximum and the second sets n to the bytes really written, so callers
  // can rely on size() when they check the length.
  secret.resize(n);
  return secret;
}

// X25519 exchange: public values are bare 32-byte strings, and both a bad peer key and a failed
// derivation are reported as one error.
class Curve25519 final : public KexMethod {
 public:
  // The key pair is made here and kept for the object's life, so ClientPublic and ComputeShared
  // work from the same private key. A new exchange needs a new object.
  Curve25519() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")) {
    if (!key_) throw std::runtime_error("ssh: X25519 key generation failed");
  }

  std::vector<uint8_t> ClientPublic() override {
    std::vector<uint8_t> pub(32);
    size_t n = pub.size();
    if (!EVP_PKEY_get_raw_public_key(key_.get(), pub.data(), &n) || n != 32)
      throw std::runtime_error("ssh: X25519 public key unavailable");
    return pub;
  }

  common::Error ComputeShared(std::span<const uint8_t> server_public, std::vector<uint8_t>& shared) override {
    if (server_public.size() != 32) return common::Error::New("ssh: curve25519 public key of wrong length");
    ossl::PKey peer(
        EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, server_public.data(), server_public.size()));
    // A peer key that can't be built gives an empty secret, just as a failed Derive does. The size
    // test below turns both into the same refusal.
    std::vector<uint8_t> secret = peer ? Derive(key_.get(), peer.get()) : std::vector<uint8_t>{};
    // A low-order peer point yields all zeros (OpenSSL refuses it; check anyway).
    const bool zero = std::all_of(secret.begin(), secret.end(), [](uint8_t b) { return b == 0; });
    if (secret.size() != 32 || zero) return Refuse("ssh: invalid curve25519 public key from server");
    // The 32 bytes are read as a big-endian number, so the encoded length varies: a first byte of
    // 0x80 or more needs a zero byte in front, giving 33 content bytes.
    shared = SharedMpint(secret);
    // Freeing a vector doesn't erase it, so the raw secret is wiped here. K itself remains in
    // `shared`, which belongs to the caller.
    OPENSSL_cleanse(secret.data(), secret.size());
    return {};
  }

  bool PublicIsMpint() const override { return false; }
  std::string HashName() const override { return "sha256"; }

 private:
  ossl::PKey key_;
};

// ECDH over a NIST curve. The group name picks both the generated key and the expected sizes,
// while the hash is only carried for HashName.
class NistEcdh final : public KexMethod {
 public:
  NistEcdh(const char* group, const char* hash)
      : group_(group), hash_(hash), key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group)) {
    if (!key_) throw std::runtime_error(std::string("ssh: EC key generation failed for ") + group);
  }

  std::vector<uint8_t> ClientPublic() override {
    // OpenSSL encodes the public point uncompressed by default (0x04 || X || Y).
    size_t n = 0;
    // This first call only asks for the encoded size, for example 65 bytes on P-256 (1 + 2 * 32).
    if (!EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &n))
      throw std::runtime_error("ssh: EC public key unavailable");
    std::vector<uint8_t> pub(n);
    if (!EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub.data(), n, &n))
      throw std::runtime_error("ssh: EC public key unavailable");
    return pub;
  }

  common::Error ComputeShared(std::span<const uint8_t> server_public, std::vector<uint8_t>& shared) override {
    // Only the uncompressed form of the right size; the full point check (on the
    // curve, not infinity) happens in EVP_PKEY_public_check.
    const size_t field = FieldBytes();
    // The size is tested first, so reading byte 0 is valid even for empty input. P-521 expects 1 +
    // 2 * 66 = 133 bytes.
    if (server_public.size() != 1 + 2 * field || server_public[0] != 0x04)
      return common::Error::New("ssh: ECDH public key from server has a bad encoding");
    ossl::PKey peer = PeerKey(server_public);
    if (!peer) return Refuse("ssh: invalid ECDH public key from server");
    std::vector<uint8_t> secret = Derive(key_.get(), peer.get());
    // The secret is the shared point's x coordinate, padded to the field width. Another size,
    // including the empty result of a failed Derive, means there is no usable K.
    if (secret.size() != field) return Refuse("ssh: ECDH key agreement failed");
    shared = SharedMpint(secret);
    OPENSSL_cleanse(secret.data(), secret.size());
    return {};
  }

  bool PublicIsMpint() const override { return false; }
  std::string HashName() const override { return hash_; }

 private:
  // 521 bits round up to 66 bytes. A group other than P-256 or P-384 also gets 66, so a new curve
  // needs its own case here.
  size_t FieldBytes() const {
    const std::string_view g(group_);
    return g == "P-256" ? 32 : g == "P-384" ? 48 : 66;
  }

  // Builds a public-only EC key from the encoded point, or returns null if a step fails. The group
  // is our own, so the server's point is always read on the negotiated curve.
  ossl::PKey PeerKey(std::span<const uint8_t> point) const {
    ossl::ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group_, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
      return nullptr;
    ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
      return nullptr;
    // Takes ownership of raw at once, so the key is freed if the check below rejects it.
    ossl::PKey peer(raw);
    ossl::PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) <= 0) return nullptr;
    return peer;
  }

  // Not copied: the string must outlive the object, which holds for the literals MakeKex passes.
  const char* group_;
  std::string hash_;
  ossl::PKey key_;
};

}  // namespace

std::unique_ptr<KexMethod> MakeCurve25519() { return std::make_unique<Curve25519>(); }
std::unique_ptr<KexMethod> MakeNistEcdh(const char* group_name, const char* hash) {
  return std::make_unique<NistEcdh>(group_name, hash);
}

}  // namespace quillmoth::ssh::crypto::detail
