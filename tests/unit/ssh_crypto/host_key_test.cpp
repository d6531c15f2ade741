/*
 * Checks host key fingerprints and signature verification against keys and signatures made without
 * the code under test. ssh-keygen writes one key pair per type into a temporary directory shared
 * by the suite; the tests sign with the private half through OpenSSL and pass the .pub half to the
 * verifier as the key blob. A raw signature has to be put into SSH form first, ECDSA through
 * EcdsaRs and then each kind through SigBlob. Refusals come from altering material that verifies
 * or from building malformed blobs by hand.
 */
#include "ssh/crypto/host_key.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "ssh/wire/reader.hpp"
#include "ssh/wire/writer.hpp"
#include "unit/ssh_crypto/test_keys.hpp"

namespace quillmoth::ssh::crypto {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Captures standard output only. A failed popen gives an empty string and the exit status is
// dropped, so a caller has to judge success by the text it gets.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out;
}

// Returns an empty vector for text that is not valid base64. EVP_DecodeBlock counts the bytes that
// '=' stands for as real zero bytes, so they are cut off afterwards: "QQ==" decodes to 3 bytes,
// has 2 pad characters, and leaves 1.
Bytes Base64Decode(const std::string& b64) {
  Bytes out(b64.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return {};
  size_t pad = 0;
  for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The key blob from an OpenSSH ".pub" line: "type base64 comment".
Bytes BlobFromPub(const fs::path& pub) {
  // A missing file leaves b64 empty and so gives an empty blob, which the fingerprint test asserts
  // against.
  std::ifstream in(pub);
  std::string type, b64;
  in >> type >> b64;
  return Base64Decode(b64);
}

// Keys made by ssh-keygen at run time, in a directory removed afterwards.
class HostKeys : public ::testing::Test {
 protected:
  // Runs once for the suite, so the RSA key is not generated again for each test. The tests share
  // these files and must not change them.
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qm_hostkey_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // "-m PEM" makes ssh-keygen write private keys that PEM_read_PrivateKey understands. Ed25519
    // private keys come out in OpenSSH's own format regardless, so only the .pub half of that pair
    // is used, and Ed25519Signed makes its own key.
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"ed25519", "-t ed25519"},
             {"ecdsa256", "-t ecdsa -b 256 -m PEM"},
             {"ecdsa384", "-t ecdsa -b 384 -m PEM"},
             {"ecdsa521", "-t ecdsa -b 521 -m PEM"},
             {"rsa", "-t rsa -b 2048 -m PEM"}}) {
      // The empty passphrase keeps both ssh-keygen and the later PEM read from prompting.
      const std::string cmd = "ssh-keygen -q -N '' -C test " + args + " -f " + (dir_ / name).string();
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Null when the file cannot be opened or parsed.
  static PKey Private(const std::string& name) {
    FILE* f = fopen((dir_ / name).c_str(), "r");
    EVP_PKEY* k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    return PKey(k);
  }
  static Bytes Blob(const std::string& name) { return BlobFromPub(dir_ / (name + ".pub")); }

  static inline fs::path dir_;
};

// Pass a null digest for Ed25519, which hashes internally; RSA and ECDSA need one named. ECDSA
// results are DER, and RSA results are as long as the modulus.
Bytes Sign(EVP_PKEY* key, const char* digest, std::span<const uint8_t> data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t n = 0;
  EXPECT_EQ(EVP_DigestSignInit_ex(ctx, nullptr, digest, nullptr, nullptr, key, nullptr), 1);
  EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &n, data.data(), data.size()), 1);
  Bytes sig(n);
  EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &n, data.data(), data.size()), 1);
  // The first call reports only the largest possible size. A DER ECDSA signature is often shorter,
  // and leftover bytes would corrupt it.
  sig.resize(n);
  EVP_MD_CTX_free(ctx);
  return sig;
}

// The label is written as given and not checked against the signature, which lets tests mislabel
// one on purpose.
Bytes SigBlob(std::string_view algorithm, std::span<const uint8_t> sig) {
  wire::Writer w;
  w.string(algorithm).string(sig);
  return w.take();
}

// DER ECDSA signature to the SSH form (mpint r, mpint s).
Bytes EcdsaRs(std::span<const uint8_t> der, bool trailing_byte = false) {
  // d2i moves the pointer it is given past the parsed bytes, so it gets a copy.
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  const BIGNUM *r = nullptr, *s = nullptr;
  // r and s still belong to sig, so their bytes must be copied out before it is freed.
  ECDSA_SIG_get0(sig, &r, &s);
  Bytes rb(BN_num_bytes(r)), sb(BN_num_bytes(s));
  BN_bn2bin(r, rb.data());
  BN_bn2bin(s, sb.data());
  ECDSA_SIG_free(sig);
  wire::Writer w;
  w.mpint_unsigned(rb).mpint_unsigned(sb);
  if (trailing_byte) w.byte(0);
  return w.take();
}

const Bytes kData = testing::Pattern(32, 77);  // stands in for the exchange hash

struct Signed {
  std::string algorithm;
  Bytes key, sig;
};

// The blob is built by hand as two strings, the type name and the 32 raw public key bytes, since
// this key never passes through ssh-keygen.
Signed Ed25519Signed() {
  PKey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  Bytes pub(32);
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &n);
  wire::Writer blob;
  blob.string("ssh-ed25519").string(pub);
  return {"ssh-ed25519", blob.take(), SigBlob("ssh-ed25519", Sign(k.get(), nullptr, kData))};
}

TEST_F(HostKeys, FingerprintsMatchSshKeygen) {
  for (const char* name : {"ed25519", "ecdsa256", "ecdsa384", "ecdsa521", "rsa"}) {
    const std::string pub = (dir_ / (std::string(name) + ".pub")).string();
    const Bytes blob = Blob(name);
    ASSERT_FALSE(blob.empty()) << name;
    // ssh-keygen prints "bits SHA256:<base64 without padding> comment (TYPE)".
    std::istringstream sha(RunCommand("ssh-keygen -l -E sha256 -f " + pub));
    std::istringstream md5(RunCommand("ssh-keygen -l -E md5 -f " + pub));
    std::string bits, sha_fp, md5_fp;
    sha >> bits >> sha_fp;
    md5 >> bits >> md5_fp;
    ASSERT_TRUE(sha_fp.starts_with("SHA256:")) << sha_fp;
    ASSERT_TRUE(md5_fp.starts_with("MD5:")) << md5_fp;
    const std::string ours = FingerprintKey(blob);
    // A SHA-256 digest is 32 bytes, which base64 turns into 44 characters with one '=' at the end.
    // ssh-keygen prints 43, so the '=' is added before comparing.
    EXPECT_EQ(ours.size(), 44u);
    EXPECT_EQ(ours, sha_fp.substr(7) + "=") << name;
    EXPECT_EQ(FingerprintLegacyMD5(blob), md5_fp.substr(4)) << name;
  }
}

TEST_F(HostKeys, ValidSignaturesVerifyAndAlteredOnesAreRefused) {
  std::vector<Signed> samples = {Ed25519Signed()};
  // One RSA key serves three algorithms: its blob stays the same, and only the digest and the
  // label on the signature differ.
  const struct {
    const char *file, *algorithm, *digest;
  } keygen_keys[] = {
      {"ecdsa256", "ecdsa-sha2-nistp256", "SHA256"}, {"ecdsa384", "ecdsa-sha2-nistp384", "SHA384"},
      {"ecdsa521", "ecdsa-sha2-nistp521", "SHA512"}, {"rsa", "rsa-sha2-512", "SHA512"},
      {"rsa", "rsa-sha2-256", "SHA256"},             {"rsa", "ssh-rsa", "SHA1"},
  };
  for (const auto& k : keygen_keys) {
    PKey priv = Private(k.file);
    ASSERT_TRUE(priv) << k.file;
    Bytes raw = Sign(priv.get(), k.digest, kData);
    if (std::string_view(k.algorithm).starts_with("ecdsa")) raw = EcdsaRs(raw);
    samples.push_back({k.algorithm, Blob(k.file), SigBlob(k.algorithm, raw)});
  }

  for (const Signed& s : samples) {
    SCOPED_TRACE(s.algorithm);
    auto err = VerifyHostKeySignature(s.algorithm, s.key, s.sig, kData);
    EXPECT_TRUE(err.ok()) << err.text();

    Bytes flipped = s.sig;
    // The third byte from the end lies in the signature value and not in a length field, so the
    // blob still parses and only the cryptographic check can refuse it.
    flipped[flipped.size() - 3] ^= 0x10;
    Bytes other_data = kData;
    other_data[0] ^= 1;
    Bytes key_trailing = s.key, sig_trailing = s.sig;
    key_trailing.push_back(0);
    sig_trailing.push_back(0);
    // The length prefix now promises one byte more than is there.
    Bytes sig_truncated(s.sig.begin(), s.sig.end() - 1);
    const std::string other_algorithm = s.algorithm == "ssh-ed25519" ? "ecdsa-sha2-nistp256" : "ssh-ed25519";

    // The members are references, so the altered copies above must outlive the loop below.
    const struct {
      const char* what;
      std::string algorithm;
      const Bytes &key, &sig, &data;
    } bad[] = {
        {"flipped signature bit", s.algorithm, s.key, flipped, kData},
        {"other data", s.algorithm, s.key, s.sig, other_data},
        {"trailing byte after key", s.algorithm, key_trailing, s.sig, kData},
        {"trailing byte after signature", s.algorithm, s.key, sig_trailing, kData},
        {"truncated signature", s.algorithm, s.key, sig_truncated, kData},
        {"other negotiated algorithm", other_algorithm, s.key, s.sig, kData},
    };
    for (const auto& b : bad) EXPECT_FALSE(VerifyHostKeySignature(b.algorithm, b.key, b.sig, b.data).ok()) << b.what;
  }
}

TEST_F(HostKeys, SignatureAlgorithmMustBeTheNegotiatedOne) {
  PKey rsa = Private("rsa");
  const Bytes key = Blob("rsa");
  const Bytes sha512_sig = Sign(rsa.get(), "SHA512", kData);
  // An rsa-sha2-512 signature offered where rsa-sha2-256 was negotiated.
  auto err = VerifyHostKeySignature("rsa-sha2-256", key, SigBlob("rsa-sha2-512", sha512_sig), kData);
  ASSERT_FALSE(err.ok());
  // The wording shows that the label check refused it, not a failed RSA operation.
  EXPECT_NE(err.text().find("negotiated"), std::string::npos) << err.text();
  // Relabelled to match: the digest no longer fits.
  EXPECT_FALSE(VerifyHostKeySignature("rsa-sha2-256", key, SigBlob("rsa-sha2-256", sha512_sig), kData).ok());
  // ssh-rsa (SHA-1) must not accept a SHA-2 signature either.
  EXPECT_FALSE(VerifyHostKeySignature("ssh-rsa", key, SigBlob("ssh-rsa", sha512_sig), kData).ok());
}

TEST_F(HostKeys, RsaSignatureWithDroppedLeadingZeroStillVerifies) {
  PKey rsa = Private("rsa");
  const Bytes key = Blob("rsa");
  // Some signers strip leading zero bytes; about one signature in 256 has one.
  Bytes data = kData;
  // This RSA padding is deterministic, so the data has to change to give a new signature. At one
  // in 256, the chance that 5000 tries all miss is about 3 in a billion.
  for (int i = 0; i < 5000; ++i) {
    data[0] = static_cast<uint8_t>(i);
    data[1] = static_cast<uint8_t>(i >> 8);
    Bytes sig = Sign(rsa.get(), "SHA256", data);
    if (sig[0] != 0) continue;
    Bytes stripped(sig.begin() + 1, sig.end());
    auto err = VerifyHostKeySignature("rsa-sha2-256", key, SigBlob("rsa-sha2-256", stripped), data);
    EXPECT_TRUE(err.ok()) << err.text();
    Bytes longer = sig;
    // 257 bytes against a 256-byte modulus: the value is unchanged, but the length alone must be
    // refused.
    longer.insert(longer.begin(), 0);  // longer than the modulus
    EXPECT_FALSE(VerifyHostKeySignature("rsa-sha2-256", key, SigBlob("rsa-sha2-256", longer), data).ok());
    return;
  }
  FAIL() << "no signature with a leading zero byte";
}

TEST_F(HostKeys, MalformedKeysAreRefused) {
  const Signed ed = Ed25519Signed();
  PKey ec = Private("ecdsa256");
  const Bytes ec_key = Blob("ecdsa256");
  const Bytes ec_der = Sign(ec.get(), "SHA256", kData);

  // An ECDSA blob naming another curve inside.
  wire::Reader r(ec_key);
  // The blob is type, curve name, point; the first two are skipped to reach the point.
  r.string();
  r.string();
  const auto point = r.string();
  wire::Writer wrong_curve;
  wrong_curve.string("ecdsa-sha2-nistp256").string("nistp384").string(point);
  Bytes bad_point(point.begin(), point.end());
  // For a given x only y and p - y are on the curve, so changing the low bit of y leaves it.
  bad_point.back() ^= 1;
  wire::Writer off_curve;
  off_curve.string("ecdsa-sha2-nistp256").string("nistp256").string(bad_point);

  // A 768-bit RSA key, under the 1024-bit floor.
  PKey small(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{768}));
  // These start null so that OpenSSL allocates the numbers, which then have to be freed here.
  BIGNUM *n = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(small.get(), "n", &n);
  EVP_PKEY_get_bn_param(small.get(), "e", &e);
  Bytes nb(BN_num_bytes(n)), eb(BN_num_bytes(e));
  BN_bn2bin(n, nb.data());
  BN_bn2bin(e, eb.data());
  BN_free(n);
  BN_free(e);
  wire::Writer small_key;
  // The SSH form puts e before n.
  small_key.string("ssh-rsa").mpint_unsigned(eb).mpint_unsigned(nb);

  wire::Writer ed_short;
  ed_short.string("ssh-ed25519").string(Bytes(31, 1));

  // (r, s) with a trailing byte and with a negative r.
  Bytes rs_trailing = EcdsaRs(ec_der, true);
  wire::Writer negative_r;
  // Written as a raw string because mpint_unsigned would not produce a negative number: a first
  // byte of 0x80 has the sign bit set.
  negative_r.string(Bytes{0x80, 1}).string(Bytes{1});

  const struct {
    const char* what;
    std::string algorithm;
    Bytes key, sig;
  } cases[] = {
      {"ed25519 key for an ECDSA algorithm", "ecdsa-sha2-nistp256", ed.key, SigBlob("ecdsa-sha2-nistp256", ed.sig)},
      {"rsa-sha2 with a non-RSA key", "rsa-sha2-256", ed.key, SigBlob("rsa-sha2-256", Bytes(256, 1))},
      {"ECDSA curve id mismatch", "ecdsa-sha2-nistp256", wrong_curve.take(),
       SigBlob("ecdsa-sha2-nistp256", EcdsaRs(ec_der))},
      {"ECDSA point off the curve", "ecdsa-sha2-nistp256", off_curve.take(),
       SigBlob("ecdsa-sha2-nistp256", EcdsaRs(ec_der))},
      {"ECDSA (r, s) trailing byte", "ecdsa-sha2-nistp256", ec_key, SigBlob("ecdsa-sha2-nistp256", rs_trailing)},
      {"ECDSA negative r", "ecdsa-sha2-nistp256", ec_key, SigBlob("ecdsa-sha2-nistp256", negative_r.take())},
      {"RSA key under 1024 bits", "rsa-sha2-256", small_key.take(),
       SigBlob("rsa-sha2-256", Sign(small.get(), "SHA256", kData))},
      {"short ed25519 key", "ssh-ed25519", ed_short.take(), ed.sig},
      {"empty key blob", "ssh-ed25519", {}, ed.sig},
      {"empty signature blob", "ssh-ed25519", ed.key, {}},
      {"unknown algorithm", "ssh-dss", ed.key, SigBlob("ssh-dss", Bytes(40, 1))},
  };
  for (const auto& c : cases) {
    auto err = VerifyHostKeySignature(c.algorithm, c.key, c.sig, kData);
    EXPECT_FALSE(err.ok()) << c.what;
    // An error left in OpenSSL's per-thread queue could be taken for the failure of a later,
    // unrelated call. Peeking does not remove it, so one leak also fails the cases after it.
    EXPECT_EQ(ERR_peek_error(), 0u) << c.what << ": OpenSSL error queue left dirty";
    // This signature is genuine for its key, so the refusal has to come from the size limit, and
    // the text confirms that.
    if (std::string_view(c.what) == "RSA key under 1024 bits") {
      EXPECT_NE(err.text().find("too small"), std::string::npos) << err.text();
    }
  }
}

}  // namespace
}  // namespace quillmoth::ssh::crypto
