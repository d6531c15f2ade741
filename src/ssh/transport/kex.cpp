/*
 * Works out which algorithms a connection uses and turns the result of the exchange into key
 * material, keeping no state between calls. Negotiate fills an Algorithms from the two KEXINITs,
 * and that same struct then feeds GuessWrong and DeriveSessionKeys. ExchangeHashInput only
 * serializes what is to be hashed; the digest itself comes back in as exchange_hash. Errors are
 * returned as values, and an output may be partly filled when one is.
 */
#include "ssh/transport/kex.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "ssh/crypto/kex.hpp"

namespace quillmoth::ssh::transport {
namespace {

// The client's order decides and the server's order is ignored: client [a, b] against server [b,
// a] gives a. When nothing matches, or either list is empty, out keeps its old value.
bool Pick(const std::vector<std::string>& client, const std::vector<std::string>& server, std::string& out) {
  for (const auto& c : client) {
    if (std::find(server.begin(), server.end(), c) != server.end()) {
      out = c;
      return true;
    }
  }
  return false;
}

// These names announce extensions inside the kex list and are not key exchange methods. Left in,
// one that both sides list could be picked as the method.
bool IsPseudo(const std::string& name) {
  return name == kStrictClient || name == kStrictServer || name == "ext-info-c" || name == "ext-info-s" ||
         name.starts_with("kex-strict-") || name.starts_with("ext-info-");
}

common::Error NoCommon(std::string_view what, const std::vector<std::string>& client,
                       const std::vector<std::string>& server) {
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& n : v) s += (s.empty() ? "" : ",") + n;
    return s;
  };
  // Only the server's names pass through Printable, because they are bytes chosen by the peer.
  return common::Errorf("ssh: no common algorithm for %s; client offered: [%s], server offered: [%s]", what,
                        join(client), common::Printable(join(server)));
}

}  // namespace

common::Error Negotiate(const KexInit& client, const KexInit& server, Algorithms& out) {
  std::vector<std::string> ckex;
  for (const auto& k : client.kex)
    if (!IsPseudo(k)) ckex.push_back(k);
  // Matching uses the filtered list, so the error text also shows just the real methods. Fields of
  // out are written one by one, so after an error it must not be used.
  if (!Pick(ckex, server.kex, out.kex)) return NoCommon("key exchange", ckex, server.kex);
  if (!Pick(client.host_key, server.host_key, out.host_key))
    return NoCommon("host key", client.host_key, server.host_key);
  if (!Pick(client.ciphers_c2s, server.ciphers_c2s, out.cipher_c2s))
    return NoCommon("client to server cipher", client.ciphers_c2s, server.ciphers_c2s);
  if (!Pick(client.ciphers_s2c, server.ciphers_s2c, out.cipher_s2c))
    return NoCommon("server to client cipher", client.ciphers_s2c, server.ciphers_s2c);
  // With an AEAD cipher Pick is skipped, so a MAC name left in out from earlier use would survive
  // without this reset.
  out.mac_c2s.clear();
  out.mac_s2c.clear();
  if (!crypto::IsAEAD(out.cipher_c2s) && !Pick(client.macs_c2s, server.macs_c2s, out.mac_c2s))
    return NoCommon("client to server MAC", client.macs_c2s, server.macs_c2s);
  if (!crypto::IsAEAD(out.cipher_s2c) && !Pick(client.macs_s2c, server.macs_s2c, out.mac_s2c))
    return NoCommon("server to client MAC", client.macs_s2c, server.macs_s2c);
  std::string comp;
  // The first match itself must be "none": if both sides list [zlib, none], zlib is picked and
  // this fails, although "none" is shared too.
  if (!Pick(client.comp_c2s, server.comp_c2s, comp) || comp != "none")
    return NoCommon("client to server compression", client.comp_c2s, server.comp_c2s);
  if (!Pick(client.comp_s2c, server.comp_s2c, comp) || comp != "none")
    return NoCommon("server to client compression", client.comp_s2c, server.comp_s2c);
  return {};
}

bool GuessWrong(const KexInit& server, const Algorithms& algs) {
  // The empty tests come first because front() on an empty vector is undefined. If the server
  // lists [x, y] and y was negotiated, the guess is wrong even when the host key agrees.
  return server.kex.empty() || server.host_key.empty() || server.kex.front() != algs.kex ||
         server.host_key.front() != algs.host_key;
}

std::vector<uint8_t> ExchangeHashInput(std::string_view client_version, std::string_view server_version,
                                       std::span<const uint8_t> client_kexinit,
                                       std::span<const uint8_t> server_kexinit,
                                       std::span<const uint8_t> host_key, std::span<const uint8_t> client_public,
                                       std::span<const uint8_t> server_public,
                                       std::span<const uint8_t> shared_mpint) {
  wire::Writer w;
  w.string(client_version).string(server_version).string(client_kexinit).string(server_kexinit);
  // shared_mpint goes in raw, without a length prefix like the others get, so it must arrive
  // already encoded as an mpint.
  w.string(host_key).string(client_public).string(server_public).raw(shared_mpint);
  return w.take();
}

common::Error DeriveSessionKeys(const Algorithms& algs, std::string_view hash_name,
                                std::span<const uint8_t> shared_mpint, std::span<const uint8_t> exchange_hash,
                                std::span<const uint8_t> session_id, SessionKeys& out) {
  auto one = [&](const std::string& cipher, const std::string& mac, char iv, char key, char mac_key,
                 crypto::DirectionKeys& dk) -> common::Error {
    // The sizes are looked up before dk is touched, so an unsupported pair leaves that direction
    // unchanged.
    auto sizes = crypto::KeySizesFor(cipher, mac);
    if (!sizes) return common::Errorf("ssh: unsupported cipher %q or MAC %q", cipher, mac);
    dk.cipher = cipher;
    dk.mac = mac;
    dk.iv = crypto::DeriveKey(hash_name, shared_mpint, exchange_hash, iv, session_id, sizes->iv);
    dk.key = crypto::DeriveKey(hash_name, shared_mpint, exchange_hash, key, session_id, sizes->key);
    dk.mac_key = crypto::DeriveKey(hash_name, shared_mpint, exchange_hash, mac_key, session_id, sizes->mac_key);
    return {};
  };
  // Each direction takes its own letters for IV, key and MAC key, so the two never share key
  // material. If the second call fails, out.c2s is already filled.
  if (auto err = one(algs.cipher_c2s, algs.mac_c2s, 'A', 'C', 'E', out.c2s)) return err;
  return one(algs.cipher_s2c, algs.mac_s2c, 'B', 'D', 'F', out.s2c);
}

}  // namespace quillmoth::ssh::transport
