// The key exchanges we offer, in preference order, and their constructors.
#include "ssh/crypto/kex_methods.hpp"
#include "ssh/wire/writer.hpp"

namespace quillmoth::ssh::crypto {

// Each name here needs a branch in MakeKex, or a negotiated method would come back null.
std::vector<std::string> SupportedKex() {
  return {"curve25519-sha256",    "curve25519-sha256@libssh.org",  "ecdh-sha2-nistp256",
          "ecdh-sha2-nistp384",   "ecdh-sha2-nistp521",            "diffie-hellman-group16-sha512",
          "diffie-hellman-group14-sha256"};
}

// Both curve25519 names give the same method. Each successful call generates a key pair, and a
// failure there throws, so null means only an unknown name.
std::unique_ptr<KexMethod> MakeKex(std::string_view name) {
  if (name == "curve25519-sha256" || name == "curve25519-sha256@libssh.org") return detail::MakeCurve25519();
  if (name == "ecdh-sha2-nistp256") return detail::MakeNistEcdh("P-256", "sha256");
  if (name == "ecdh-sha2-nistp384") return detail::MakeNistEcdh("P-384", "sha384");
  if (name == "ecdh-sha2-nistp521") return detail::MakeNistEcdh("P-521", "sha512");
  if (name == "diffie-hellman-group16-sha512") return detail::MakeModpDh(4096);
  if (name == "diffie-hellman-group14-sha256") return detail::MakeModpDh(2048);
  return nullptr;
}

namespace detail {

// The one place where K is encoded, so the elliptic-curve and finite-field methods hash it in the
// same form. As an mpint, the single byte 0x80 becomes 00 00 00 02 00 80.
std::vector<uint8_t> SharedMpint(std::span<const uint8_t> magnitude) {
  wire::Writer w;
  w.mpint_unsigned(magnitude);
  return w.take();
}

}  // namespace detail

}  // namespace quillmoth::ssh::crypto
