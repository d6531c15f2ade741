/*
 * Dials a tunnel target over TCP or TLS within a time limit. DialTarget runs the dial under a
 * deadline's context, which the caller's context cancels too, and passes the outcome to
 * TargetDialError, which replaces the error of an expired dial with one naming the limit.
 */
#include "tunnel/target_dial.hpp"

#include "common/format.hpp"
#include "net/tls.hpp"
#include "tunnel/tunnel.hpp"

namespace quillmoth::tunnel {

common::Error TargetDialError(common::Deadline& deadline, const common::Error& err, const std::string& address) {
  // Disarmed before the outcome is judged. A dial that succeeded just as the limit passed still
  // counts as a success, because the limit matters only when there is an error.
  deadline.Disarm();
  if (err && deadline.passed()) return common::Errorf("dial %s: no answer within %s", address, kTargetDialLimit);
  return err;
}

awaitable<common::Result<std::unique_ptr<net::Conn>>> DialTarget(const common::Context& ctx, const Config& config,
                                                                  const std::string& address, bool tls) {
  common::Deadline deadline(co_await asio::this_coro::executor, kTargetDialLimit);
  // Either ends the dial: the caller's context or the limit.
  common::CancelRegistration follow = ctx.on_cancel([inner = deadline.context()] { inner.cancel(); });
  std::unique_ptr<net::Conn> conn;
  common::Error err;
  if (tls) {
    // Static, so the reference taken below stays valid while the coroutine is suspended.
    static const net::TLSClientConfig defaults;
    const net::TLSClientConfig& cfg = config.TLSConfig ? *config.TLSConfig : defaults;
    net::PeerCheck check;
    if (!config.TLSPin.empty()) check = net::PinCheck(config.TLSPin, common::Error::New("Invalid certificate for pinned host"));
    auto dialed = co_await net::DialTLS(deadline.context(), address, cfg, std::move(check));
    conn = std::move(dialed.value);
    err = dialed.err;
  } else {
    auto dialed = co_await net::DialTCP(deadline.context(), address);
    conn = std::move(dialed.value);
    err = dialed.err;
  }
  if (common::Error e = TargetDialError(deadline, err, address)) co_return common::Result<std::unique_ptr<net::Conn>>{nullptr, e};
  co_return common::Result<std::unique_ptr<net::Conn>>{std::move(conn), {}};
}

}  // namespace quillmoth::tunnel
