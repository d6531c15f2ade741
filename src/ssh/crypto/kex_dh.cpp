// Finite-field Diffie-Hellman over the RFC 3526 MODP groups 14 (2048 bits, with
// SHA-256) and 16 (4096 bits, with SHA-512), generator 2.
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <stdexcept>

#include "ssh/crypto/kex_methods.hpp"
#include "ssh/crypto/openssl_ptr.hpp"

namespace quillmoth::ssh::crypto::detail {
namespace {

std::vector<uint8_t> Magnitude(const BIGNUM* n) {
  std::vector<uint8_t> out(BN_num_bytes(n));
  BN_bn2bin(n, out.data());
  return out;
}

class ModpDh final : public KexMethod {
 public:
  explicit ModpDh(int bits)
      : hash_(bits == 2048 ? "sha256" : "sha512"),
        p_(bits == 2048 ? BN_get_rfc3526_prime_2048(nullptr) : BN_get_rfc3526_prime_4096(nullptr)),
        x_(BN_secure_new()),
        e_(BN_new()),
        bn_(BN_CTX_new()),
        mont_(BN_MONT_CTX_new()) {
    // Twice the bits of the strongest symmetric key the method can feed keeps the
    // exponent from being the weak point (512 bits covers AES-256 with SHA-512).
    const int exponent_bits = bits == 2048 ? 512 : 1024;
    ossl::Bignum g(BN_new());
    if (!p_ || !x_ || !e_ || !bn_ || !mont_ || !g || !BN_set_word(g.get(), 2) ||
        !BN_MONT_CTX_set(mont_.get(), p_.get(), bn_.get()) ||
        !BN_priv_rand_ex(x_.get(), exponent_bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY, 0, bn_.get()))
      throw std::runtime_error("ssh: DH setup failed");
    BN_set_flags(x_.get(), BN_FLG_CONSTTIME);
    if (!BN_mod_exp_mont_consttime(e_.get(), g.get(), x_.get(), p_.get(), bn_.get(), mont_.get()))
      throw std::runtime_error("ssh: DH setup failed");
  }

  std::vector<uint8_t> ClientPublic() override {
    // mpint content: a zero byte in front when the top bit is set (e is positive).
    std::vector<uint8_t> m = Magnitude(e_.get());
    if (!m.empty() && (m[0] & 0x80)) m.insert(m.begin(), 0);
    return m;
  }

  common::Error ComputeShared(std::span<const uint8_t> server_public, std::vector<uint8_t>& shared) override {
    if (server_public.empty() || (server_public[0] & 0x80))
      return common::Error::New("ssh: DH value from server is zero or negative");
    if (server_public.size() > static_cast<size_t>(BN_num_bytes(p_.get())) + 1)
      return common::Error::New("ssh: DH value from server out of range");
    ossl::Bignum f(BN_bin2bn(server_public.data(), static_cast<int>(server_public.size()), nullptr));
    ossl::Bignum p_minus_1(BN_dup(p_.get()));
    if (!f || !p_minus_1 || !BN_sub_word(p_minus_1.get(), 1)) throw std::runtime_error("ssh: DH failed");
    // 1 < f < p-1 rules out the values of order 1 and 2.
    if (BN_cmp(f.get(), BN_value_one()) <= 0 || BN_cmp(f.get(), p_minus_1.get()) >= 0)
      return common::Error::New("ssh: DH value from server out of range");
    ossl::Bignum k(BN_secure_new());
    if (!k || !BN_mod_exp_mont_consttime(k.get(), f.get(), x_.get(), p_.get(), bn_.get(), mont_.get())) {
      ERR_clear_error();
      return common::Error::New("ssh: DH key agreement failed");
    }
    std::vector<uint8_t> secret = Magnitude(k.get());
    shared = SharedMpint(secret);
    OPENSSL_cleanse(secret.data(), secret.size());
    return {};
  }

  bool PublicIsMpint() const override { return true; }
  std::string HashName() const override { return hash_; }

 private:
  std::string hash_;
  ossl::Bignum p_, x_, e_;
  ossl::BnCtx bn_;
  ossl::MontCtx mont_;
};

}  // namespace

std::unique_ptr<KexMethod> MakeModpDh(int bits) { return std::make_unique<ModpDh>(bits); }

}  // namespace quillmoth::ssh::crypto::detail
