// Key exchange and re-keying of the transport: KEXINIT negotiation, the DH/ECDH
// messages, host key verification, NEWKEYS, strict kex, and the messages held while
// an exchange runs.
#include <openssl/rand.h>

#include <algorithm>

#include "common/format.hpp"
#include "ssh/crypto/host_key.hpp"
#include "ssh/transport/transport.hpp"

namespace quillmoth::ssh::transport {
namespace {
std::vector<std::string> OrDefault(const std::vector<std::string>& v, std::vector<std::string> (*def)()) {
  return v.empty() ? def() : v;
}
}  // namespace

std::vector<uint8_t> Transport::BuildKexInit() const {
  KexInit m;
  RAND_bytes(m.cookie.data(), static_cast<int>(m.cookie.size()));
  m.kex = OrDefault(config_.kex, crypto::SupportedKex);
  if (!first_kex_done_) m.kex.emplace_back(kStrictClient);
  m.host_key = OrDefault(config_.host_key_algorithms, crypto::SupportedHostKeyAlgorithms);
  m.ciphers_c2s = m.ciphers_s2c = OrDefault(config_.ciphers, crypto::SupportedCiphers);
  m.macs_c2s = m.macs_s2c = OrDefault(config_.macs, crypto::SupportedMACs);
  m.comp_c2s = m.comp_s2c = {"none"};
  return Marshal(m);
}

void Transport::StartKex() {
  if (ended() || kex_.active) return;
  kex_.active = true;
  kex_.our_init = BuildKexInit();
  SealNow(kex_.our_init);
}

common::Error Transport::HandleKexPacket(std::span<const uint8_t> payload) {
  uint8_t t = payload[0];
  if (t == msg::kKexInit) return HandleKexInit(payload);
  if (t == msg::kNewKeys) return HandleNewKeys();
  if (kex_.ignore_next) {  // the server's wrong guess
    kex_.ignore_next = false;
    return {};
  }
  if (t == msg::kKexDHReply) return HandleKexReply(payload);
  return common::Errorf("ssh: unexpected key exchange message %d", t);
}

common::Error Transport::HandleKexInit(std::span<const uint8_t> payload) {
  if (kex_.got_init) return common::Error::New("ssh: second KEXINIT during one key exchange");
  auto server = KexInit::Decode(payload);
  if (!server) return common::Error::New("ssh: malformed KEXINIT");
  StartKex();
  if (ended()) return end_err_;
  kex_.got_init = true;
  kex_.their_init.assign(payload.begin(), payload.end());
  auto client = KexInit::Decode(kex_.our_init);
  Algorithms algs;
  if (auto err = Negotiate(*client, *server, algs)) return err;
  if (!first_kex_done_) {
    strict_ = std::find(server->kex.begin(), server->kex.end(), kStrictServer) != server->kex.end();
    if (strict_ && early_noise_) return common::Error::New("ssh: strict key exchange: messages before KEXINIT");
  }
  kex_.ignore_next = server->first_kex_follows && GuessWrong(*server, algs);
  kex_.method = crypto::MakeKex(algs.kex);
  if (!kex_.method) return common::Errorf("ssh: unsupported key exchange %q", algs.kex);
  algs_ = std::move(algs);
  kex_.client_public = kex_.method->ClientPublic();
  SealNow(Marshal(KexDHInit{kex_.client_public}));
  return {};
}

common::Error Transport::HandleKexReply(std::span<const uint8_t> payload) {
  if (!kex_.method || kex_.sent_newkeys) return common::Error::New("ssh: unexpected key exchange reply");
  auto m = KexDHReply::Decode(payload);
  if (!m) return common::Error::New("ssh: malformed key exchange reply");
  std::vector<uint8_t> shared;
  if (auto err = kex_.method->ComputeShared(m->server_public, shared))
    return common::Errorf("ssh: key exchange: %w", err);
  const std::string hash = kex_.method->HashName();
  auto h = crypto::Digest(hash, ExchangeHashInput(config_.version, server_version_, kex_.our_init, kex_.their_init,
                                                  m->host_key, kex_.client_public, m->server_public, shared));
  if (auto err = crypto::VerifyHostKeySignature(algs_.host_key, m->host_key, m->signature, h))
    return common::Errorf("ssh: host key signature: %w", err);
  if (!first_kex_done_) {
    if (config_.check_host_key) {
      if (auto err = config_.check_host_key(m->host_key)) return err;
    }
    host_key_.assign(m->host_key.begin(), m->host_key.end());
    session_id_ = h;
  } else if (!std::equal(host_key_.begin(), host_key_.end(), m->host_key.begin(), m->host_key.end())) {
    return common::Error::New("ssh: host key changed during re-key");
  }
  SessionKeys keys;
  if (auto err = DeriveSessionKeys(algs_, hash, shared, h, session_id_, keys)) return err;
  const uint8_t newkeys[] = {msg::kNewKeys};
  SealNow(newkeys);
  if (auto err = sealer_.SetKeys(keys.c2s)) return err;
  if (strict_) sealer_.reset_sequence();
  kex_.sent_newkeys = true;
  kex_.in_keys = std::move(keys.s2c);
  return {};
}

common::Error Transport::HandleNewKeys() {
  if (!kex_.sent_newkeys) return common::Error::New("ssh: NEWKEYS before the key exchange reply");
  if (auto err = opener_.SetKeys(kex_.in_keys)) return err;
  if (strict_) opener_.reset_sequence();
  kex_ = KexState{};
  first_kex_done_ = true;
  kex_count_++;
  bytes_since_kex_ = 0;
  rekey_limit_ = config_.rekey_bytes ? config_.rekey_bytes : crypto::DefaultRekeyBytes(algs_.cipher_c2s);
  last_kex_time_ = std::chrono::steady_clock::now();
  rekey_timer_.cancel();
  // Messages held during the exchange go out in order under the new keys.
  std::vector<uint8_t> held = std::move(held_);
  held_.clear();
  wire::Reader r(held);
  while (r.remaining() > 0) {
    auto p = r.string();
    SealToOut({}, p);
    bytes_since_kex_ += p.size();
  }
  held.clear();
  if (held_.capacity() == 0 && held.capacity() <= 64 * 1024) held_ = std::move(held);
  write_signal_.Notify();
  kex_signal_.Notify();
  return {};
}

}  // namespace quillmoth::ssh::transport
