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
// An empty configured list means the supported defaults, not "none"; `def` runs only then. The
// result is a copy, so callers may append to it.
std::vector<std::string> OrDefault(const std::vector<std::string>& v, std::vector<std::string> (*def)()) {
  return v.empty() ? def() : v;
}
}  // namespace

std::vector<uint8_t> Transport::BuildKexInit(bool guess) const {
  KexInit m;
  m.first_kex_follows = guess;
  RAND_bytes(m.cookie.data(), static_cast<int>(m.cookie.size()));
  m.kex = OrDefault(config_.kex, crypto::SupportedKex);
  // Offered in the first exchange only, since strict mode is settled once. It goes last so that
  // front() stays a real method, which the guess relies on.
  if (!first_kex_done_) m.kex.emplace_back(kStrictClient);
  m.host_key = OrDefault(config_.host_key_algorithms, crypto::SupportedHostKeyAlgorithms);
  m.ciphers_c2s = m.ciphers_s2c = OrDefault(config_.ciphers, crypto::SupportedCiphers);
  m.macs_c2s = m.macs_s2c = OrDefault(config_.macs, crypto::SupportedMACs);
  m.comp_c2s = m.comp_s2c = {"none"};
  return Marshal(m);
}

void Transport::StartKex() {
  // A running exchange makes this a no-op, so HandleKexInit can call it whoever started: it sends
  // our KEXINIT if the server was first and does nothing if ours is already out.
  if (ended() || kex_.active) return;
  kex_.active = true;
  kex_.our_init = BuildKexInit(false);
  SealNow(kex_.our_init);
}

// False only if guessing is off or the recorded first choices disagreed. HandleKexInit records the
// comparison even when no guess was sent, so a later agreement turns guessing on again.
bool Transport::ShouldGuess() const {
  if (!config_.guess_kex) return false;
  // Unknown servers are guessed at: a wrong guess costs the server one ignored
  // packet, a right one saves a round trip.
  return !config_.guess_history || !config_.guess_history->known || config_.guess_history->right;
}

void Transport::BeginFirstKex() {
  kex_.active = true;
  const bool guess = ShouldGuess();
  kex_.our_init = BuildKexInit(guess);
  SealToOut({}, kex_.our_init);
  if (!guess) return;
  auto ours = KexInit::Decode(kex_.our_init);
  kex_.method = ours && !ours->kex.empty() ? crypto::MakeKex(ours->kex.front()) : nullptr;
  if (!kex_.method) return;  // (cannot happen: our first choice is one we support)
  kex_.guessed = guessed_ = true;
  kex_.client_public = kex_.method->ClientPublic();
  SealToOut({}, Marshal(KexDHInit{kex_.client_public}));
}

common::Error Transport::HandleKexPacket(std::span<const uint8_t> payload) {
  uint8_t t = payload[0];
  if (t == msg::kKexInit) return HandleKexInit(payload);
  if (t == msg::kNewKeys) return HandleNewKeys();
  // Placed after the KEXINIT and NEWKEYS tests, so neither is swallowed. The flag covers one
  // packet; the next is handled normally.
  if (kex_.ignore_next) {  // the server's wrong guess
    kex_.ignore_next = false;
    return {};
  }
  if (t == msg::kKexDHReply) return HandleKexReply(payload);
  return common::Errorf("ssh: unexpected key exchange message %d", t);
}

common::Error Transport::HandleKexInit(std::span<const uint8_t> payload) {
  if (kex_.got_init) return common::Error::New("ssh: second KEXINIT during one key exchange");
  round_trips_.Answered();
  auto server = KexInit::Decode(payload);
  if (!server) return common::Error::New("ssh: malformed KEXINIT");
  StartKex();
  // StartKex sends nothing once the transport has ended; going on could dereference an absent
  // `client` below.
  if (ended()) return end_err_;
  kex_.got_init = true;
  // Kept byte for byte: the exchange hash covers the raw message, and `payload` is valid only
  // until the next opener call.
  kex_.their_init.assign(payload.begin(), payload.end());
  auto client = KexInit::Decode(kex_.our_init);
  Algorithms algs;
  if (auto err = Negotiate(*client, *server, algs)) return err;
  if (!first_kex_done_) {
    strict_ = std::find(server->kex.begin(), server->kex.end(), kStrictServer) != server->kex.end();
    if (strict_ && early_noise_) return common::Error::New("ssh: strict key exchange: messages before KEXINIT");
  }
  kex_.ignore_next = server->first_kex_follows && GuessWrong(*server, algs);
  // The rule both sides apply to a guess: it stands when the first kex and host-key
  // algorithms of the two lists agree (then they are also the negotiated ones).
  const bool firsts_agree = !server->kex.empty() && !server->host_key.empty() && !client->kex.empty() &&
                            !client->host_key.empty() && server->kex.front() == client->kex.front() &&
                            server->host_key.front() == client->host_key.front();
  if (!first_kex_done_ && config_.guess_history) *config_.guess_history = KexGuessHistory{true, firsts_agree};
  algs_ = std::move(algs);
  // With our list A,B and the server's B,A the agreed method is A, yet the guess is wrong because
  // the first entries differ: the server drops our packet and a new one for A goes out below.
  if (kex_.guessed && firsts_agree && kex_.method) {
    guess_right_ = true;  // the server answers the packet we already sent
    return {};
  }
  // No guess, or a wrong one that the server drops: the packet for the agreed method.
  kex_.method = crypto::MakeKex(algs_.kex);
  if (!kex_.method) return common::Errorf("ssh: unsupported key exchange %q", algs_.kex);
  kex_.client_public = kex_.method->ClientPublic();
  SealNow(Marshal(KexDHInit{kex_.client_public}));
  round_trips_.Sent();
  return {};
}

common::Error Transport::HandleKexReply(std::span<const uint8_t> payload) {
  // Allows one reply per exchange: not before the server's KEXINIT, which settles the algorithms
  // used here, and not after our NEWKEYS, when the keys are already set.
  if (!kex_.method || !kex_.got_init || kex_.sent_newkeys)
    return common::Error::New("ssh: unexpected key exchange reply");
  round_trips_.Answered();
  auto m = KexDHReply::Decode(payload);
  if (!m) return common::Error::New("ssh: malformed key exchange reply");
  std::vector<uint8_t> shared;
  if (auto err = kex_.method->ComputeShared(m->server_public, shared))
    return common::Errorf("ssh: key exchange: %w", err);
  const std::string hash = kex_.method->HashName();
  auto h = crypto::Digest(hash, ExchangeHashInput(config_.version, server_version_, kex_.our_init, kex_.their_init,
                                                  m->host_key, kex_.client_public, m->server_public, shared));
  // Verified before check_host_key runs, so the callback sees only keys whose holder signed this
  // exchange.
  if (auto err = crypto::VerifyHostKeySignature(algs_.host_key, m->host_key, m->signature, h))
    return common::Errorf("ssh: host key signature: %w", err);
  if (!first_kex_done_) {
    if (config_.check_host_key) {
      if (auto err = config_.check_host_key(m->host_key)) return err;
    }
    host_key_.assign(m->host_key.begin(), m->host_key.end());
    // The first exchange hash stays the session id; a re-key derives its keys from its own `h`
    // plus this id.
    session_id_ = h;
  } else if (!std::equal(host_key_.begin(), host_key_.end(), m->host_key.begin(), m->host_key.end())) {
    return common::Error::New("ssh: host key changed during re-key");
  }
  SessionKeys keys;
  if (auto err = DeriveSessionKeys(algs_, hash, shared, h, session_id_, keys)) return err;
  const uint8_t newkeys[] = {msg::kNewKeys};
  // NEWKEYS itself must go out under the old keys, so it is sealed before SetKeys. In strict mode
  // the packet after it then has sequence number 0.
  SealNow(newkeys);
  if (auto err = sealer_.SetKeys(keys.c2s)) return err;
  if (strict_) sealer_.reset_sequence();
  kex_.sent_newkeys = true;
  // Parked until the server's NEWKEYS, as its packets use the old keys up to then.
  kex_.in_keys = std::move(keys.s2c);
  return {};
}

common::Error Transport::HandleNewKeys() {
  if (!kex_.sent_newkeys) return common::Error::New("ssh: NEWKEYS before the key exchange reply");
  if (auto err = opener_.SetKeys(kex_.in_keys)) return err;
  if (strict_) opener_.reset_sequence();
  // Wipes in_keys and the active flag, so it has to follow opener_.SetKeys; from here a new
  // exchange may start.
  kex_ = KexState{};
  if (!first_kex_done_) first_keys_at_ = std::chrono::steady_clock::now();
  first_kex_done_ = true;
  kex_count_++;
  bytes_since_kex_ = 0;
  rekey_limit_ = config_.rekey_bytes ? config_.rekey_bytes : crypto::DefaultRekeyBytes(algs_.cipher_c2s);
  last_kex_time_ = std::chrono::steady_clock::now();
  rekey_timer_.cancel();
  // Messages held during the exchange go out in order under the new keys.
  std::vector<uint8_t> held = std::move(held_);
  held_.clear();
  if (!held.empty()) round_trips_.Sent();
  // The buffer is a run of length-prefixed payloads; each is sealed as its own packet and counts
  // towards the new re-key limit.
  wire::Reader r(held);
  while (r.remaining() > 0) {
    auto p = r.string();
    SealToOut({}, p);
    bytes_since_kex_ += p.size();
  }
  held.clear();
  // Hands the buffer back to save an allocation, unless it grew past 64 KiB or held_ has storage
  // of its own by now.
  if (held_.capacity() == 0 && held.capacity() <= 64 * 1024) held_ = std::move(held);
  write_signal_.Notify();
  // Notifications are not remembered, so state that waiters re-check, such as first_kex_done_,
  // must be set before this.
  kex_signal_.Notify();
  return {};
}

}  // namespace quillmoth::ssh::transport
