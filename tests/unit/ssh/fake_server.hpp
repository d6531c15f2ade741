#pragma once
// A scripted SSH server for unit tests: the server side of the version exchange,
// curve25519 key exchange with an Ed25519 host key (signed here with OpenSSL),
// password authentication, and raw packets both ways. Key exchanges the client
// starts are answered inside ReadPacket; non-kex packets that arrive during one the
// server starts are kept for later reads.
#include <openssl/evp.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "common/stream.hpp"
#include "ssh/crypto/kex.hpp"
#include "ssh/crypto/packet_codec.hpp"
#include "ssh/messages.hpp"
#include "ssh/transport/kex.hpp"
#include "ssh/transport/version.hpp"

namespace quillmoth::ssh::testing {

using Payload = std::vector<uint8_t>;

class FakeServer {
 public:
  struct Options {
    std::string password = "pw";
    bool strict = false;
    std::string cipher = "aes128-gcm@openssh.com";
    std::string mac;  // for non-AEAD ciphers
    // The first KEXINIT claims a guessed kex packet follows, with a first choice the
    // client will not pick, and a junk packet follows it.
    bool wrong_guess = false;
    // The server's key exchange methods in its order of preference.
    std::vector<std::string> kex = {"curve25519-sha256"};
  };

  explicit FakeServer(common::StreamPtr s) : FakeServer(std::move(s), Options()) {}
  FakeServer(common::StreamPtr s, Options o) : s_(std::move(s)), o_(std::move(o)) {
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    uint8_t pub[32];
    size_t n = sizeof pub;
    EVP_PKEY_get_raw_public_key(key_, pub, &n);
    wire::Writer w;
    w.string("ssh-ed25519").string(std::span<const uint8_t>(pub, n));
    host_blob_ = w.take();
  }
  ~FakeServer() { EVP_PKEY_free(key_); }

  const Payload& host_blob() const { return host_blob_; }
  int kex_count() const { return kex_count_; }
  const std::string& client_version() const { return client_version_; }
  // Whether the client's first KEXINIT announced a guessed packet, and whether that
  // packet was dropped as a wrong guess (RFC 4253 section 7).
  bool client_guessed() const { return client_guessed_; }
  bool dropped_guess() const { return dropped_guess_; }

  // Version exchange and the first key exchange; `before_kexinit` packets are sent
  // ahead of the server's KEXINIT (for strict-kex tests).
  awaitable<common::Error> Handshake(std::vector<Payload> before_kexinit = {}) {
    std::string v = "SSH-2.0-FakeServer\r\n";
    co_await s_->Write({reinterpret_cast<const uint8_t*>(v.data()), v.size()});
    transport::VersionReader vr;
    Payload buf(256);
    for (;;) {
      auto [n, err] = co_await s_->Read(buf);
      if (err) co_return err;
      auto r = vr.Feed({buf.data(), n});
      if (r.status == transport::VersionReader::Status::Failed) co_return r.err;
      if (r.status == transport::VersionReader::Status::Done) {
        opener_.Feed({buf.data() + r.consumed, n - r.consumed});
        break;
      }
    }
    client_version_ = vr.version();
    for (auto& p : before_kexinit) co_await Send(p);
    co_return co_await RunKex({});
  }

  // Service request, "none" refused, then the password judged.
  awaitable<common::Error> Authenticate() {
    auto [req, err] = co_await ReadPacket();
    if (err) co_return err;
    auto sr = ServiceMessage::Decode(req);
    if (!sr || sr->name != "ssh-userauth") co_return common::Error::New("fake: no service request");
    co_await Send(Marshal(ServiceMessage{msg::kServiceAccept, "ssh-userauth"}));
    for (;;) {
      auto [p, rerr] = co_await ReadPacket();
      if (rerr) co_return rerr;
      auto ar = UserauthRequest::Decode(p);
      if (!ar) co_return common::Error::New("fake: bad userauth request");
      co_await Send(Marshal(UserauthBanner{"welcome\n", ""}));
      if (ar->method == "password" && ar->password == o_.password) {
        co_await Send(Payload(1, msg::kUserauthSuccess));
        co_return common::Error{};
      }
      Payload refusal = Refusal();
      co_await Send(refusal);
      if (ar->method == "password") co_return common::Error::New("fake: wrong password");
    }
  }

  awaitable<common::Error> Send(std::span<const uint8_t> payload) {
    out_.clear();
    sealer_.Seal(payload, out_);
    auto [n, err] = co_await s_->Write(out_);
    co_return err;
  }
  // Sends several packets in one write.
  awaitable<common::Error> SendBatch(const std::vector<Payload>& payloads) {
    out_.clear();
    for (auto& p : payloads) sealer_.Seal(p, out_);
    auto [n, err] = co_await s_->Write(out_);
    co_return err;
  }

  // The next packet that is not part of a key exchange (client-started exchanges are
  // answered on the way).
  awaitable<common::Result<Payload>> ReadPacket() {
    for (;;) {
      if (!backlog_.empty()) {
        Payload p = std::move(backlog_.front());
        backlog_.pop_front();
        co_return common::Result<Payload>{std::move(p), common::Error{}};
      }
      auto [p, err] = co_await ReadRaw();
      if (err) co_return common::Result<Payload>{Payload{}, err};
      if (!p.empty() && p[0] == msg::kKexInit) {
        if (auto kerr = co_await RunKex(p)) co_return common::Result<Payload>{Payload{}, kerr};
        continue;
      }
      co_return common::Result<Payload>{std::move(p), common::Error{}};
    }
  }

  // A key exchange started by the server.
  awaitable<common::Error> Rekey() { co_return co_await RunKex({}); }

  uint32_t last_seq() const { return last_seq_; }
  uint32_t next_send_seq() const { return sealer_.sequence(); }

 private:
  // Brace lists stay out of coroutines: g++ 12 miscompiles them there.
  static Payload Refusal() {
    UserauthFailure f;
    f.methods = {"publickey", "password"};
    return Marshal(f);
  }
  KexInit OurKexInit() const {
    KexInit ours;
    ours.kex = o_.kex;
    if (o_.wrong_guess && kex_count_ == 0) {
      ours.kex.insert(ours.kex.begin(), "diffie-hellman-group14-sha256");
      ours.first_kex_follows = true;
    }
    if (o_.strict && kex_count_ == 0) ours.kex.emplace_back("kex-strict-s-v00@openssh.com");
    ours.host_key = {"ssh-ed25519"};
    ours.ciphers_c2s = ours.ciphers_s2c = {o_.cipher};
    ours.macs_c2s = ours.macs_s2c = {o_.mac.empty() ? "hmac-sha2-256" : o_.mac};
    ours.comp_c2s = ours.comp_s2c = {"none"};
    return ours;
  }

  awaitable<common::Result<Payload>> ReadRaw() {
    for (;;) {
      uint32_t seq = opener_.sequence();
      auto r = opener_.Next();
      if (r.status == crypto::PacketOpener::Status::Packet) {
        last_seq_ = seq;
        co_return common::Result<Payload>{Payload(r.payload.begin(), r.payload.end()), common::Error{}};
      }
      if (r.status == crypto::PacketOpener::Status::Failed) co_return common::Result<Payload>{Payload{}, r.err};
      auto area = opener_.WritableArea(4096);
      auto [n, err] = co_await s_->Read(area);
      if (err) co_return common::Result<Payload>{Payload{}, err};
      opener_.Commit(n);
    }
  }

  // Reads until a packet of type `t`, keeping other non-kex packets for later.
  awaitable<common::Result<Payload>> ReadKex(uint8_t t) {
    for (;;) {
      auto [p, err] = co_await ReadRaw();
      if (err) co_return common::Result<Payload>{Payload{}, err};
      if (!p.empty() && p[0] == t) co_return common::Result<Payload>{std::move(p), common::Error{}};
      if (!p.empty() && msg::IsKexMessage(p[0]))
        co_return common::Result<Payload>{Payload{}, common::Errorf("fake: kex message %d, wanted %d", p[0], t)};
      backlog_.push_back(std::move(p));
    }
  }

  awaitable<common::Error> RunKex(Payload client_init) {
    KexInit ours = OurKexInit();
    Payload our_init = Marshal(ours);
    co_await Send(our_init);
    if (o_.wrong_guess && kex_count_ == 0) co_await Send(Payload(40, msg::kKexDHReply));
    if (client_init.empty()) {
      auto [p, err] = co_await ReadKex(msg::kKexInit);
      if (err) co_return err;
      client_init = std::move(p);
    }
    auto ci = KexInit::Decode(client_init);
    if (!ci) co_return common::Error::New("fake: bad client KEXINIT");
    transport::Algorithms algs;
    if (auto err = transport::Negotiate(*ci, ours, algs)) co_return err;
    const bool strict = o_.strict && std::find(ci->kex.begin(), ci->kex.end(), "kex-strict-c-v00@openssh.com") != ci->kex.end();
    if (kex_count_ == 0) client_guessed_ = ci->first_kex_follows;
    if (ci->first_kex_follows && (ci->kex.front() != ours.kex.front() || ci->host_key.front() != ours.host_key.front())) {
      auto [dropped, derr] = co_await ReadKex(msg::kKexDHInit);
      if (derr) co_return derr;
      dropped_guess_ = true;
    }
    auto [init, ierr] = co_await ReadKex(msg::kKexDHInit);
    if (ierr) co_return ierr;
    auto qc = KexDHInit::Decode(init);
    if (!qc) co_return common::Error::New("fake: bad KEX_ECDH_INIT");
    auto method = crypto::MakeKex(algs.kex);
    Payload qs = method->ClientPublic();
    Payload shared;
    if (auto err = method->ComputeShared(qc->client_public, shared)) co_return err;
    Payload h = crypto::Digest("sha256", transport::ExchangeHashInput(client_version_, "SSH-2.0-FakeServer",
                                                                      client_init, our_init, host_blob_,
                                                                      qc->client_public, qs, shared));
    if (session_id_.empty()) session_id_ = h;
    Payload sig(64);
    size_t siglen = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(md, sig.data(), &siglen, h.data(), h.size());
    EVP_MD_CTX_free(md);
    wire::Writer sw;
    sw.string("ssh-ed25519").string(std::span<const uint8_t>(sig.data(), siglen));
    co_await Send(Marshal(KexDHReply{host_blob_, qs, sw.bytes()}));
    transport::SessionKeys keys;
    if (auto err = transport::DeriveSessionKeys(algs, "sha256", shared, h, session_id_, keys)) co_return err;
    co_await Send(Payload(1, msg::kNewKeys));
    sealer_.SetKeys(keys.s2c);
    if (strict) sealer_.reset_sequence();
    auto [nkp, nerr] = co_await ReadKex(msg::kNewKeys);
    if (nerr) co_return nerr;
    opener_.SetKeys(keys.c2s);
    if (strict) opener_.reset_sequence();
    kex_count_++;
    co_return common::Error{};
  }

  common::StreamPtr s_;
  Options o_;
  EVP_PKEY* key_ = nullptr;
  Payload host_blob_, session_id_, out_;
  std::string client_version_;
  crypto::PacketSealer sealer_;
  crypto::PacketOpener opener_;
  std::deque<Payload> backlog_;
  int kex_count_ = 0;
  uint32_t last_seq_ = 0;
  bool client_guessed_ = false, dropped_guess_ = false;
};

}  // namespace quillmoth::ssh::testing
