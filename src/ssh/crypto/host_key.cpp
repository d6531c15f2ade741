// Host-key signatures over the exchange hash (RFC 4253 6.6, RFC 5656, RFC 8709,
// RFC 8332) and key fingerprints. Every blob is parsed with the bounds-checked
// reader and must be consumed exactly.
#include "ssh/crypto/host_key.hpp"

#include <openssl/ec.h>
#include <openssl/err.h>

#include <cstdio>

#include "ssh/crypto/openssl_ptr.hpp"
#include "ssh/wire/reader.hpp"

namespace quillmoth::ssh::crypto {
namespace {

using common::Error;

// RSA moduli below this are refused: factoring them is within reach.
constexpr int kMinRsaBits = 1024;
// Above this the verification cost is a way for a server to burn our CPU.
constexpr int kMaxRsaBits = 16384;

// Failed OpenSSL calls leave entries in the thread's error queue; clearing them here keeps a
// refused key from showing up in the message of some later, unrelated failure.
Error Refuse(std::string text) {
  ERR_clear_error();
  return Error::New("ssh: host key: " + std::move(text));
}

// A positive mpint (no sign bit, not zero) as a BIGNUM; null otherwise.
ossl::Bignum PositiveMpint(std::span<const uint8_t> m) {
  // An mpint is two's complement, so 128 is sent as 00 80 and a lone 80 would be negative; zero is
  // sent as no bytes at all.
  if (m.empty() || (m[0] & 0x80)) return nullptr;
  return ossl::Bignum(BN_bin2bn(m.data(), static_cast<int>(m.size()), nullptr));
}

// Builds a public key from the pushed parameters, or returns null if any step fails. The builder
// refers to pushed BIGNUMs until OSSL_PARAM_BLD_to_param copies them, so the caller must keep them
// alive until this returns.
ossl::PKey FromData(const char* type, OSSL_PARAM_BLD* bld) {
  ossl::Params params(OSSL_PARAM_BLD_to_param(bld));
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return nullptr;
  return ossl::PKey(raw);
}

// True only for a result of exactly 1: OpenSSL reports a mismatch as 0 and may report other errors
// as negative values, which must not count as success.
bool Verify(EVP_PKEY* key, const char* digest, std::span<const uint8_t> sig, std::span<const uint8_t> data) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key, nullptr) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

// The reader already stands past the key type, which VerifyHostKeySignature consumed; the same
// holds for the ECDSA and RSA verifiers.
Error VerifyEd25519(wire::Reader& key, std::span<const uint8_t> sig, std::span<const uint8_t> data) {
  auto pub = key.string();
  if (!key.expect_end() || pub.size() != 32) return Refuse("malformed ssh-ed25519 key");
  if (sig.size() != 64) return Refuse("malformed ssh-ed25519 signature");
  ossl::PKey pkey(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, pub.data(), pub.size()));
  if (!pkey) return Refuse("invalid ssh-ed25519 key");
  // Ed25519 hashes the message itself, so no digest may be named.
  if (!Verify(pkey.get(), nullptr, sig, data)) return Refuse("ssh-ed25519 signature does not verify");
  return {};
}

// One curve under its SSH and OpenSSL names, with the hash that goes with its size.
struct EcCurve {
  std::string_view ssh_name;  // the curve identifier inside the blobs
  const char* group;
  const char* digest;
};

Error VerifyEcdsa(const EcCurve& curve, wire::Reader& key, std::span<const uint8_t> sig,
                  std::span<const uint8_t> data) {
  auto id = key.string_view();
  auto point = key.string();
  // The curve is named again inside the key blob and must agree with the algorithm, or the point
  // would be read on the wrong curve.
  if (!key.expect_end() || id != curve.ssh_name) return Refuse("malformed ECDSA key");
  // 04 marks a point sent as full x and y, which for P-256 makes 1 + 32 + 32 = 65 bytes. The empty
  // test has to come first because of the index.
  if (point.empty() || point[0] != 0x04) return Refuse("ECDSA key point not uncompressed");
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
    return Refuse("ECDSA key setup failed");
  ossl::PKey pkey = FromData("EC", bld.get());
  // A key that could not be built leaves the context null too, so one test below covers both
  // cases. The public check then confirms that the point is valid for the curve.
  ossl::PKeyCtx check(pkey ? EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr) : nullptr);
  if (!check || EVP_PKEY_public_check(check.get()) <= 0) return Refuse("invalid ECDSA key");

  // The signature is (mpint r, mpint s); EVP wants the DER form.
  wire::Reader rs(sig);
  ossl::Bignum r = PositiveMpint(rs.mpint());
  ossl::Bignum s = PositiveMpint(rs.mpint());
  // 528 bits is 66 bytes, enough for the 521-bit numbers of P-521, the largest curve here; longer
  // values are refused before any encoding.
  if (!rs.expect_end() || !r || !s || BN_num_bits(r.get()) > 528 || BN_num_bits(s.get()) > 528)
    return Refuse("malformed ECDSA signature");
  ECDSA_SIG* raw_sig = ECDSA_SIG_new();
  if (!raw_sig) return Refuse("ECDSA signature setup failed");
  // ECDSA_SIG_set0 takes ownership of both numbers, hence the release() calls; ECDSA_SIG_free
  // below frees them along with the structure.
  ECDSA_SIG_set0(raw_sig, r.release(), s.release());
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which OPENSSL_free must return.
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(raw_sig, &der);
  ECDSA_SIG_free(raw_sig);
  if (der_len <= 0) return Refuse("ECDSA signature encoding failed");
  // The result is kept in a variable so that the buffer is freed before either return.
  const bool ok = Verify(pkey.get(), curve.digest, {der, static_cast<size_t>(der_len)}, data);
  OPENSSL_free(der);
  if (!ok) return Refuse(std::string(curve.ssh_name) + " signature does not verify");
  return {};
}

// The key blob carries the exponent before the modulus. Both size limits are applied before the
// key is built, so an oversized modulus costs no RSA arithmetic.
Error VerifyRsa(const char* digest, wire::Reader& key, std::span<const uint8_t> sig, std::span<const uint8_t> data) {
  ossl::Bignum e = PositiveMpint(key.mpint());
  ossl::Bignum n = PositiveMpint(key.mpint());
  if (!key.expect_end() || !e || !n) return Refuse("malformed ssh-rsa key");
  const int bits = BN_num_bits(n.get());
  if (bits < kMinRsaBits) return Refuse("RSA key of " + std::to_string(bits) + " bits is too small");
  if (bits > kMaxRsaBits) return Refuse("RSA key of " + std::to_string(bits) + " bits is too large");
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
    return Refuse("RSA key setup failed");
  ossl::PKey pkey = FromData("RSA", bld.get());
  if (!pkey) return Refuse("invalid ssh-rsa key");
  // Some signers drop leading zero bytes of the signature; restore them.
  const size_t modulus_bytes = static_cast<size_t>(BN_num_bytes(n.get()));
  // The upper bound also keeps the subtraction below from wrapping around. With a 2048-bit modulus
  // of 256 bytes, a 255-byte signature gets one zero byte in front.
  if (sig.empty() || sig.size() > modulus_bytes) return Refuse("RSA signature of wrong length");
  std::vector<uint8_t> padded(modulus_bytes - sig.size(), 0);
  padded.insert(padded.end(), sig.begin(), sig.end());
  // No padding mode is set, so OpenSSL uses its RSA default, PKCS#1 v1.5, which is what SSH's RSA
  // signatures use.
  if (!Verify(pkey.get(), digest, padded, data)) return Refuse("RSA signature does not verify");
  return {};
}

// Bytes 0a ff become "0a:ff"; empty input gives an empty string.
std::string HexPairs(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02x", b);
    if (!out.empty()) out += ':';
    out += pair;
  }
  return out;
}

// Returns an empty vector when the digest is unavailable or fails, which both fingerprint
// functions turn into an empty string.
std::vector<uint8_t> Hash(const char* name, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  const EVP_MD* md = ossl::CachedDigest(name);
  if (!md || !EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr)) {
    ERR_clear_error();
    return {};
  }
  out.resize(n);
  return out;
}

}  // namespace

std::vector<std::string> SupportedHostKeyAlgorithms() {
  // Not "ssh-rsa": its signatures are SHA-1. RSA keys sign with SHA-2 instead.
  return {"ssh-ed25519",  "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
          "rsa-sha2-512", "rsa-sha2-256"};
}

// Checks the signature blob, then the key type, then hands the rest of the key to the verifier for
// the algorithm. An empty Error means the signature verified.
Error VerifyHostKeySignature(std::string_view algorithm, std::span<const uint8_t> key_blob,
                             std::span<const uint8_t> signature, std::span<const uint8_t> data) {
  wire::Reader sig_reader(signature);
  auto sig_algorithm = sig_reader.string_view();
  auto sig = sig_reader.string();
  if (!sig_reader.expect_end()) return Refuse("malformed signature blob");
  // The blob names its own algorithm; requiring the negotiated one keeps the signer from switching
  // to another hash, such as SHA-1 under an RSA key.
  if (sig_algorithm != algorithm)
    return Refuse("signature algorithm \"" + std::string(sig_algorithm) + "\" is not the negotiated \"" +
                  std::string(algorithm) + "\"");

  wire::Reader key(key_blob);
  auto key_type = key.string_view();
  // Only the type has been read so far, so this asks for ok() and leaves expect_end() to the
  // verifiers.
  if (!key.ok()) return Refuse("malformed key blob");
  // An RSA key blob is typed "ssh-rsa" whichever hash signs; for the other algorithms the key type
  // equals the algorithm name.
  const bool rsa = algorithm == "rsa-sha2-512" || algorithm == "rsa-sha2-256" || algorithm == "ssh-rsa";
  if (key_type != (rsa ? std::string_view("ssh-rsa") : algorithm))
    return Refuse("key type \"" + std::string(key_type) + "\" does not fit algorithm \"" + std::string(algorithm) +
                  "\"");

  if (algorithm == "ssh-ed25519") return VerifyEd25519(key, sig, data);
  if (algorithm == "ecdsa-sha2-nistp256") return VerifyEcdsa({"nistp256", "P-256", "SHA256"}, key, sig, data);
  if (algorithm == "ecdsa-sha2-nistp384") return VerifyEcdsa({"nistp384", "P-384", "SHA384"}, key, sig, data);
  if (algorithm == "ecdsa-sha2-nistp521") return VerifyEcdsa({"nistp521", "P-521", "SHA512"}, key, sig, data);
  if (algorithm == "rsa-sha2-512") return VerifyRsa("SHA512", key, sig, data);
  if (algorithm == "rsa-sha2-256") return VerifyRsa("SHA256", key, sig, data);
  if (algorithm == "ssh-rsa") return VerifyRsa("SHA1", key, sig, data);
  return Refuse("unsupported algorithm \"" + std::string(algorithm) + "\"");
}

std::string FingerprintKey(std::span<const uint8_t> key_blob) {
  std::vector<uint8_t> digest = Hash("SHA256", key_blob);
  // Base64 turns each 3 bytes, rounded up, into 4 characters, and EVP_EncodeBlock adds a
  // terminating NUL. The 32 bytes of SHA-256 need 4 * 11 + 1 = 45.
  std::string out(4 * ((digest.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest.data(),
                                static_cast<int>(digest.size()));
  // Cuts off the NUL, leaving 44 characters with the "=" padding kept and no "SHA256:" prefix.
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// MD5's 16 bytes give 47 characters: 32 hex digits and 15 colons.
std::string FingerprintLegacyMD5(std::span<const uint8_t> key_blob) { return HexPairs(Hash("MD5", key_blob)); }

}  // namespace quillmoth::ssh::crypto
