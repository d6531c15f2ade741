/*
 * Dials a tunnel's local target and records what happened in a TargetSeen. ProbeTarget first makes
 * a plain TCP connection, then, if the settings ask for TLS, closes it and dials again with a
 * handshake. Each stage returns early with its own error field filled, so a TLS result implies
 * that TCP worked.
 */
#include "app/diagnose/target_probe.hpp"

#include "common/format.hpp"
#include "common/watchdog.hpp"
#include "net/tls.hpp"

namespace quillmoth::app {
namespace {

// One shared error object: it goes into the pin check and is recognised again when the dial fails.
const common::Error& pin_mismatch() {
  static const common::Error e = common::Error::New("Invalid certificate for pinned host");
  return e;
}

// The target's TLS settings as the tunnel client makes them.
common::Result<net::TLSClientConfig*> target_tls(const TunnelSettings& s, net::TLSClientConfig& cfg) {
  cfg.skip_verify = s.tls_skip_verify;
  // With verification skipped the CA file isn't read, so a bad path there causes no error.
  if (!s.tls_skip_verify && !s.tls_ca.empty()) {
    auto [pem, err] = net::LoadCAFile(s.tls_ca);
    if (err) return {nullptr, err};
    cfg.ca_pem = std::move(pem);
  }
  return {&cfg, {}};
}

}  // namespace

awaitable<diagnose::TargetSeen> ProbeTarget(const common::Context& ctx, const TunnelSettings& s, common::Duration limit) {
  diagnose::TargetSeen t;
  // A colon marks an IPv6 address, which needs brackets before the port: "::1" and 443 give
  // "[::1]:443".
  const bool v6 = s.target.find(':') != std::string::npos;
  t.address = common::Sprintf(v6 ? "[%s]:%d" : "%s:%d", s.target, s.targetport);
  t.tls = s.tls;
  t.pinned = !s.pin.empty();
  auto ex = co_await asio::this_coro::executor;
  {
    common::Deadline deadline(ex, limit);
    // Cancelling `ctx` also cancels the dial, which otherwise runs until the limit.
    auto follow = ctx.on_cancel([inner = deadline.context()] { inner.cancel(); });
    auto [conn, err] = co_await net::DialTCP(deadline.context(), t.address);
    deadline.Disarm();
    if (err) {
      t.timed_out = deadline.passed();
      t.refused = err.code() == std::errc::connection_refused;
      t.tcp_error = t.timed_out ? common::Sprintf("no answer within %s", limit) : err.text();
      co_return t;
    }
    t.peer = conn->RemoteAddr();
    conn->Close();
  }
  if (!s.tls) co_return t;
  net::TLSClientConfig cfg;
  auto [tls, cerr] = target_tls(s, cfg);
  if (cerr) {
    t.tls_error = cerr.text();
    co_return t;
  }
  net::PeerCheck check;
  if (t.pinned) check = net::PinCheck(s.pin, pin_mismatch());
  // The second dial gets a fresh limit, so the whole probe can take about twice `limit`.
  common::Deadline deadline(ex, limit);
  auto follow = ctx.on_cancel([inner = deadline.context()] { inner.cancel(); });
  auto [conn, err] = co_await net::DialTLS(deadline.context(), t.address, *tls, std::move(check));
  deadline.Disarm();
  if (err) {
    // The text search also finds a mismatch whose message was wrapped in another error.
    t.pin_mismatch = err.is(pin_mismatch()) || err.text().find(pin_mismatch().text()) != std::string::npos;
    t.tls_error = deadline.passed() ? common::Sprintf("no answer within %s", limit) : err.text();
    co_return t;
  }
  t.version = "handshake completed";
  conn->Close();
  co_return t;
}

}  // namespace quillmoth::app
