// A connection attempt for a diagnosis (see session_probe.hpp): the steps of
// connectionOnce up to the first keep-alive, then closed instead of served.
#include "client/session_probe.hpp"

#include "client/client.hpp"
#include "common/format.hpp"
#include "common/tasks.hpp"
#include "common/watchdog.hpp"
#include "settings/env.hpp"
#include "ssh/crypto/host_key.hpp"

namespace quillmoth::client {

using common::Error;
using Clock = std::chrono::steady_clock;

// Fills the dialer from the environment and the client's configuration; the one error it can
// return comes from setProxy. The TLS settings are lent from tlsConfig_, so the client must
// outlive the dial.
Error Client::DialOptionsFor(ws::DialOptions& dialer) const {
  dialer.handshake_timeout = settings::EnvDuration("WS_TIMEOUT", std::chrono::seconds(45));
  dialer.buffer_size = settings::EnvInt("WS_BUFF_SIZE", 0);
  dialer.subprotocols = {kTunnelProtocol};
  dialer.tls = tlsConfig_.get();
  dialer.dial = config_.DialContext;
  for (const auto& [name, values] : config_.Headers) dialer.headers.emplace_back(name, values);
  if (proxyURL_) return setProxy(dialer);
  return {};
}

namespace {

// Turns away whatever the server opens or asks while the probe holds the session:
// nothing of the public reaches this machine. Ends with the connection.
awaitable<void> refuse_all(std::shared_ptr<ssh::Connection> conn, std::shared_ptr<uint64_t> refused) {
  // The loop ends when NextChannel yields nothing. The counter is shared because this task runs
  // detached from the probe that reads it.
  while (auto nc = co_await conn->NextChannel()) {
    nc->Reject(1, "not serving: this connection only runs a diagnosis");
    ++*refused;
  }
}

awaitable<void> answer_requests(std::shared_ptr<ssh::Connection> conn) {
  static const uint8_t pong[] = {'p', 'o', 'n', 'g'};
  while (auto req = co_await conn->NextRequest()) {
    if (req->type() == "ping") {
      req->Reply(true, pong);
    } else {
      req->Reply(false);
    }
  }
}

}  // namespace

// Runs the stages in order and records each outcome in the result instead of failing. A failed
// dial or handshake returns early, which leaves the fields of the later stages at their defaults.
awaitable<SessionProbe> Client::ProbeSession(common::Context ctx) {
  SessionProbe p;
  ws::DialOptions dialer;
  if (Error e = DialOptionsFor(dialer)) {
    p.ws_err = e;
    co_return p;
  }
  // The trace points into this coroutine's own result, which stays in place while the dial runs.
  dialer.trace = &p.trace;
  auto t0 = Clock::now();
  auto [wsconn, derr] = co_await ws::Dial(ctx, endpoint_, dialer);
  p.ws_took = Clock::now() - t0;
  if (derr) {
    p.ws_err = derr;
    co_return p;
  }
  p.ws_ok = true;

  auto ex = co_await asio::this_coro::executor;
  const common::Duration stage_limit = dialer.handshake_timeout;
  t0 = Clock::now();
  ssh::ClientConfig config = sshConfig_;
  config.host_key_callback = [this, &p](const std::string& h, const std::string& a, std::span<const uint8_t> key) {
    // Recorded before the check, so a key that verifyServer turns down still appears in the
    // diagnosis.
    p.fingerprint = "SHA256:" + ssh::crypto::FingerprintKey(key);
    return verifyServer(h, a, key);
  };
  // Closing the WebSocket is what ends a handshake that hangs. The error this causes would only
  // tell of a closed connection, so it is replaced below by one that names the time limit.
  common::Watchdog handshake_limit(ex, stage_limit, [wsconn = wsconn] { wsconn->Close(); });
  auto [conn, herr] = co_await ssh::Connection::Connect(wsconn, config, "", "");
  handshake_limit.Disarm();
  if (herr && handshake_limit.fired()) herr = common::Errorf("ssh: handshake failed: timed out after %s", stage_limit);
  if (herr) {
    p.ssh_err = herr;
    p.auth_refused = herr.is(ssh::ErrUnableToAuthenticate());
    p.ssh_took = Clock::now() - t0;
    co_return p;
  }
  p.ssh_ok = true;
  p.server_version = conn->ServerVersion();
  const auto& algs = conn->Algorithms();
  p.kex = algs.kex;
  p.host_key = algs.host_key;
  p.cipher = algs.cipher_c2s;
  auto refused = std::make_shared<uint64_t>(0);
  // Both tasks start before the config request, so that channels and pings from the server are
  // answered while the probe waits for its own replies.
  common::Spawn(ex, refuse_all(conn, refused));
  common::Spawn(ex, answer_requests(conn));

  // The same "config" a tunnel sends: the server checks it as it would for real.
  const std::string payload = settings::EncodeConfig(computed_);
  p.config_sent = true;
  common::Watchdog config_limit(ex, stage_limit, [conn = conn, stage_limit] {
    conn->CloseWithError(common::Errorf("config: timed out after %s waiting for the reply", stage_limit));
  });
  auto reply = co_await conn->SendRequest(
      "config", true, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
  config_limit.Disarm();
  if (reply.err) {
    // The payload decides the outcome: text in it is the server's refusal, and an empty one means
    // the config was accepted. Only then is the ping sent.
    p.config_err = reply.err;
  } else if (!reply.payload.empty()) {
    p.config_refusal = common::Printable({reinterpret_cast<const char*>(reply.payload.data()), reply.payload.size()});
  } else {
    p.ping_sent = true;
    common::Watchdog ping_limit(ex, stage_limit, [conn = conn, stage_limit] {
      conn->CloseWithError(common::Errorf("no reply to ping within %s", stage_limit));
    });
    const auto sent = Clock::now();
    auto pong = co_await conn->SendRequest("ping", true, {});
    ping_limit.Disarm();
    // Set even when the ping fails, and then holds the time until the failure, so ping_err must be
    // read first.
    p.round_trip = Clock::now() - sent;
    if (pong.err) {
      p.ping_err = pong.err;
    } else {
      p.ping_reply = common::Printable({reinterpret_cast<const char*>(pong.payload.data()), pong.payload.size()});
    }
  }
  conn->Close();
  // Counted from the start of the SSH handshake, so after a completed handshake it also includes
  // the config request and the ping.
  p.ssh_took = Clock::now() - t0;
  p.channels_refused = *refused;
  co_return p;
}

}  // namespace quillmoth::client
