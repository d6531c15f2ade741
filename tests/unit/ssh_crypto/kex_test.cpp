/*
 * Runs each key exchange method against a server side worked out directly with OpenSSL, then feeds
 * the client invalid server values, and last compares key derivation with fixed results. The
 * client's public value goes to EcServer or DhServer, which returns the server's public value and
 * K as an mpint; ComputeShared must then arrive at the same bytes. One method table drives the
 * agreement and freshness tests, and its length must equal that of SupportedKex, so a method added
 * without a row here fails.
 */
#include "ssh/crypto/kex.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "ssh/wire/writer.hpp"
#include "unit/ssh_crypto/test_keys.hpp"

namespace quillmoth::ssh::crypto {
namespace {

using testing::Hex;

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Gives the whole mpint with its 4-byte length. A magnitude with the top bit set gains a zero byte
// to stay positive: 80 becomes 00 00 00 02 00 80.
std::vector<uint8_t> Mpint(std::span<const uint8_t> magnitude) {
  wire::Writer w;
  w.mpint_unsigned(magnitude);
  return w.take();
}

// What the server computes with OpenSSL on its own: its public value and K as mpint.
struct ServerSide {
  std::vector<uint8_t> pub, shared;
};

// The first derive call only asks for the length; the second writes the secret.
std::vector<uint8_t> Derive(EVP_PKEY* ours, EVP_PKEY* peer) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ours, nullptr);
  size_t n = 0;
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx, peer), 1);
  EXPECT_EQ(EVP_PKEY_derive(ctx, nullptr, &n), 1);
  std::vector<uint8_t> out(n);
  EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &n), 1);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// For an EC key this is the uncompressed point, 0x04 followed by x and y; for X25519 it is the 32
// raw bytes. OpenSSL allocates the buffer, so it is copied and freed here.
std::vector<uint8_t> EncodedPublic(EVP_PKEY* k) {
  unsigned char* p = nullptr;
  size_t n = EVP_PKEY_get1_encoded_public_key(k, &p);
  std::vector<uint8_t> out(p, p + n);
  OPENSSL_free(p);
  return out;
}

// A null group means a type such as X25519, whose curve is fixed by its name and whose key
// generation takes no further argument.
ServerSide EcServer(const char* type, const char* group, std::span<const uint8_t> client_pub) {
  PKey server(group ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, group) : EVP_PKEY_Q_keygen(nullptr, nullptr, type));
  PKey client;
  if (group) {
    client.reset(EVP_PKEY_new());
    // A new key has no curve, and without one the encoded point cannot be read, so the parameters
    // are taken from the server's key first.
    EXPECT_EQ(EVP_PKEY_copy_parameters(client.get(), server.get()), 1);
    EXPECT_EQ(EVP_PKEY_set1_encoded_public_key(client.get(), client_pub.data(), client_pub.size()), 1);
  } else {
    client.reset(EVP_PKEY_new_raw_public_key_ex(nullptr, type, nullptr, client_pub.data(), client_pub.size()));
  }
  return {EncodedPublic(server.get()), Mpint(Derive(server.get(), client.get()))};
}

// Computes f = 2^y mod p to send and K = e^y mod p to keep. Any size other than 2048 selects the
// 4096-bit prime.
ServerSide DhServer(int bits, std::span<const uint8_t> client_e) {
  Bn p(bits == 2048 ? BN_get_rfc3526_prime_2048(nullptr) : BN_get_rfc3526_prime_4096(nullptr));
  Bn y(BN_new()), f(BN_new()), k(BN_new()), g(BN_new());
  Bn e(BN_bin2bn(client_e.data(), static_cast<int>(client_e.size()), nullptr));
  BN_CTX* ctx = BN_CTX_new();
  BN_set_word(g.get(), 2);
  // A 512-bit exponent with its top bit set, far shorter than p, keeps the exponentiation quick.
  BN_rand(y.get(), 512, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
  BN_mod_exp(f.get(), g.get(), y.get(), p.get(), ctx);
  BN_mod_exp(k.get(), e.get(), y.get(), p.get(), ctx);
  BN_CTX_free(ctx);
  std::vector<uint8_t> fb(BN_num_bytes(f.get())), kb(BN_num_bytes(k.get()));
  BN_bn2bin(f.get(), fb.data());
  BN_bn2bin(k.get(), kb.data());
  std::vector<uint8_t> f_mpint = Mpint(fb);
  // The two results differ in form: f loses its 4-byte length, because ComputeShared takes mpint
  // content, while K keeps it, because the shared secret is compared as a full mpint.
  return {std::vector<uint8_t>(f_mpint.begin() + 4, f_mpint.end()), Mpint(kb)};
}

struct Method {
  const char* name;
  const char* hash;
  const char* type;   // OpenSSL key type for the server side; null for MODP DH
  const char* group;  // EC group, or null
  // Zero for the curve methods. The tests also use it to choose the server function and to tell
  // whether the public value is an mpint.
  int dh_bits;
};
const Method kMethods[] = {
    {"curve25519-sha256", "sha256", "X25519", nullptr, 0},
    {"curve25519-sha256@libssh.org", "sha256", "X25519", nullptr, 0},
    {"ecdh-sha2-nistp256", "sha256", "EC", "P-256", 0},
    {"ecdh-sha2-nistp384", "sha384", "EC", "P-384", 0},
    {"ecdh-sha2-nistp521", "sha512", "EC", "P-521", 0},
    {"diffie-hellman-group14-sha256", "sha256", nullptr, nullptr, 2048},
    {"diffie-hellman-group16-sha512", "sha512", nullptr, nullptr, 4096},
};

TEST(Kex, BothSidesAgreeOnTheSharedSecret) {
  ASSERT_EQ(SupportedKex().size(), std::size(kMethods));
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.name);
    // Several rounds so that secrets with the top bit set (mpint zero byte) and
    // without both occur.
    for (int round = 0; round < 6; ++round) {
      auto kex = MakeKex(m.name);
      ASSERT_TRUE(kex);
      EXPECT_EQ(kex->HashName(), m.hash);
      EXPECT_EQ(kex->PublicIsMpint(), m.dh_bits != 0);
      const std::vector<uint8_t> client_pub = kex->ClientPublic();
      ServerSide server = m.dh_bits ? DhServer(m.dh_bits, client_pub) : EcServer(m.type, m.group, client_pub);
      std::vector<uint8_t> shared;
      auto err = kex->ComputeShared(server.pub, shared);
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(shared, server.shared);
      if (m.dh_bits) {
        // e travels as mpint content: positive and minimal.
        ASSERT_FALSE(client_pub.empty());
        EXPECT_EQ(client_pub[0] & 0x80, 0);
        // A leading zero byte is allowed only where the next byte has its top bit set: 00 80 is
        // minimal, 00 7f is not.
        if (client_pub[0] == 0) {
          EXPECT_NE(client_pub[1] & 0x80, 0);
        }
      }
    }
  }
  EXPECT_FALSE(MakeKex("diffie-hellman-group1-sha1"));
}

TEST(Kex, EphemeralKeysAreFresh) {
  // Two separate objects must never offer the same value, or the ephemeral key would be reused.
  for (const Method& m : kMethods) EXPECT_NE(MakeKex(m.name)->ClientPublic(), MakeKex(m.name)->ClientPublic()) << m.name;
}

TEST(Kex, RefusesInvalidServerPublics) {
  auto valid_ec = [](const char* group) {
    PKey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group));
    return EncodedPublic(k.get());
  };
  std::vector<uint8_t> p256 = valid_ec("P-256");
  std::vector<uint8_t> off_curve = p256;
  off_curve.back() ^= 1;
  std::vector<uint8_t> compressed(p256.begin(), p256.begin() + 33);
  // The prefix carries the parity of y, which makes this a correct compressed form of a real
  // point. It must be refused for its form alone.
  compressed[0] = 0x02 | (p256.back() & 1);
  std::vector<uint8_t> zero_point(65, 0);
  zero_point[0] = 0x04;

  Bn p14(BN_get_rfc3526_prime_2048(nullptr));
  std::vector<uint8_t> p(256), p_minus_1;
  BN_bn2bin(p14.get(), p.data());
  p_minus_1 = p;
  // The last byte of p is 0xFF, so this needs no borrow.
  p_minus_1.back() -= 1;
  // p has its top bit set. Without the extra zero these values would read as negative and be
  // refused for that, leaving the range check untested.
  auto with_zero = [](std::vector<uint8_t> v) {
    v.insert(v.begin(), 0);
    return v;
  };
  // The MODP primes end in 64 one bits, so p + 1 carries into the upper bytes.
  Bn big(BN_dup(p14.get()));
  BN_add_word(big.get(), 1);
  std::vector<uint8_t> p_plus_1(256);
  BN_bn2bin(big.get(), p_plus_1.data());
  std::vector<uint8_t> u1(32, 0);
  // Curve25519 values are little-endian, so setting the first byte gives u = 1.
  u1[0] = 1;  // curve25519 point of small order: the shared secret would be zero

  struct Case {
    const char* method;
    const char* what;
    std::vector<uint8_t> pub;
  } cases[] = {
      {"curve25519-sha256", "short", std::vector<uint8_t>(31, 9)},
      {"curve25519-sha256", "long", std::vector<uint8_t>(33, 9)},
      {"curve25519-sha256", "all zero", std::vector<uint8_t>(32, 0)},
      {"curve25519-sha256", "u = 1", u1},
      {"ecdh-sha2-nistp256", "empty", {}},
      {"ecdh-sha2-nistp256", "off the curve", off_curve},
      {"ecdh-sha2-nistp256", "compressed", compressed},
      {"ecdh-sha2-nistp256", "(0, 0)", zero_point},
      {"ecdh-sha2-nistp256", "infinity", {0x00}},
      {"ecdh-sha2-nistp384", "point of P-256", p256},
      {"diffie-hellman-group14-sha256", "empty (zero)", {}},
      {"diffie-hellman-group14-sha256", "zero", {0x00}},
      {"diffie-hellman-group14-sha256", "one", {0x01}},
      {"diffie-hellman-group14-sha256", "negative", {0x80, 0x01}},
      {"diffie-hellman-group14-sha256", "p - 1", with_zero(p_minus_1)},
      {"diffie-hellman-group14-sha256", "p", with_zero(p)},
      {"diffie-hellman-group14-sha256", "p + 1", with_zero(p_plus_1)},
      {"diffie-hellman-group14-sha256", "2^2056", with_zero(std::vector<uint8_t>(258, 0x7f))},
  };
  for (const Case& c : cases) {
    auto kex = MakeKex(c.method);
    std::vector<uint8_t> shared;
    EXPECT_FALSE(kex->ComputeShared(c.pub, shared).ok()) << c.method << ": " << c.what;
    // A refusal must leave the output empty, so that a caller who misses the error has no secret
    // to go on with.
    EXPECT_TRUE(shared.empty()) << c.method << ": " << c.what;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.method << ": " << c.what << ": OpenSSL error queue left dirty";
  }
}

TEST(Kex, DeriveKeyMatchesIndependentComputation) {
  // Expected values from Python's hashlib: K1 = H(K||H||X||sid), Kn = H(K||H||K1..).
  const std::vector<uint8_t> k = {0, 0, 0, 5, 0, 0x80, 1, 2, 3};
  std::vector<uint8_t> h(32), sid(32);
  // h counts 0 to 31 and sid 100 to 131, so swapping the two would change the result.
  for (int i = 0; i < 32; ++i) {
    h[i] = static_cast<uint8_t>(i);
    sid[i] = static_cast<uint8_t>(100 + i);
  }
  // SHA-256 yields 32 bytes a block, so 80 bytes take three blocks, 96 bytes, with the last one
  // cut.
  EXPECT_EQ(DeriveKey("sha256", k, h, 'C', sid, 80),
            Hex("7419583fe7e49a85a0e2e00209cda0f9edf31cd0466b0e3397e22d106a050786a2802be76de33316a7d3aa8c9c038677"
                "1267bf9357656dc35c10de91d1c56e36b8c3987557b11f0c5aab60e02a65a2fa"));
  const auto long_key = Hex(
      "d99fba100106885cebfe5774fed70b5047d9abb849e54800622f810e33eed15d34c12b6ac0a8c74393f8ed02e6516a39e98a2eeb5d5a8d"
      "b4cd070e673853b6679adc3220c2a09fce99b70d350619bc88bf0e8bd89bc496e94f7bfc4f14a914a2addb7619b31e841260c3338d9f97"
      "e882ff285ff3d7914973d2b41a5a481fe23b4c2f");
  // With 64-byte blocks, 130 bytes need two whole blocks and 2 bytes of a third.
  EXPECT_EQ(DeriveKey("sha512", k, h, 'F', sid, 130), long_key);
  // Shorter keys are prefixes.
  EXPECT_EQ(DeriveKey("sha512", k, h, 'F', sid, 12), std::vector<uint8_t>(long_key.begin(), long_key.begin() + 12));
  EXPECT_EQ(Digest("sha384", std::vector<uint8_t>{'a', 'b', 'c'}),
            Hex("cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"));
}

}  // namespace
}  // namespace quillmoth::ssh::crypto
