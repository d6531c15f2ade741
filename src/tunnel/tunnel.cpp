/*
 * Runs the tunnel around one SSH connection at a time. BindSSH installs the connection, starts the
 * tasks for keep-alive, requests and channels, and returns once it has ended; getSSH hands it to
 * local listeners, which wait on activatingConn_ while none is bound. BindRemotes runs those
 * listeners, and TargetDialed turns dial results into health records and log lines. The
 * long-running tasks hold a shared pointer to the tunnel, so it outlives them.
 */
#include "tunnel/tunnel.hpp"

#include "common/format.hpp"
#include "common/tasks.hpp"
#include "common/watchdog.hpp"
#include "settings/env.hpp"
#include "tunnel/channels.hpp"
#include "tunnel/proxy.hpp"
#include "tunnel/socks5_server.hpp"

namespace quillmoth::tunnel {

using common::Context;
using common::Error;

Tunnel::Tunnel(Config c) : c_(std::move(c)) {
  // The other methods use c_.Counters without a null check and rely on this.
  if (!c_.Counters) c_.Counters = std::make_shared<TrafficCounters>();
}
Tunnel::~Tunnel() = default;

// Create tunnels here rather than with the constructor: the methods call shared_from_this, which
// needs an owning shared_ptr, and getSSH needs the count added below.
std::shared_ptr<Tunnel> Tunnel::New(Config c) {
  c.logger = c.logger.Fork("tun");
  auto t = std::make_shared<Tunnel>(std::move(c));
  t->activatingConn_.Add(1);  // no connection bound yet
  if (t->c_.Socks) {
    std::optional<common::Logger> diag;
    if (t->c_.logger.OwnDebug()) diag = t->c_.logger;
    t->socksServer_ = std::make_unique<Socks5Server>(diag);
  }
  t->c_.logger.Debugf("Created%s", t->socksServer_ ? " (SOCKS enabled)" : "");
  return t;
}

awaitable<Error> Tunnel::BindSSH(Context ctx, std::shared_ptr<ssh::Connection> conn) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  // Watcher: closes the connection when the attempt is cancelled, then releases the
  // waiters of getSSH so that they stop waiting for a connection that is gone.
  common::Spawn(ex, [](std::shared_ptr<Tunnel> t, Context ctx, std::shared_ptr<ssh::Connection> conn) -> awaitable<void> {
    co_await ctx.wait();
    if (!conn->Close()) t->c_.logger.Debugf("SSH cancelled");
    t->activatingConn_.DoneAll();
  }(self, ctx, conn));

  // activeConn_ has room for one connection, so the previous BindSSH must have cleared it before
  // the next bind.
  if (activeConn_) common::FatalText("double bind ssh");
  activeConn_ = conn;
  hasBound_ = true;
  // Releases the callers waiting in getSSH. activeConn_ is set first because they return whatever
  // it holds when they wake.
  activatingConn_.Done();

  // An interval of zero means no keep-alive task at all.
  if (c_.KeepAlive.count() > 0) common::Spawn(ex, keepAliveLoop(conn));
  common::Spawn(ex, handleSSHRequests(conn));
  common::Spawn(ex, handleSSHChannels(conn));
  c_.logger.Debugf("SSH connected");
  Error reason = co_await conn->Wait();
  c_.logger.Debugf("SSH disconnected");
  // Takes back the Done above, so that getSSH callers wait again until the watcher calls DoneAll.
  activatingConn_.Add(1);
  activeConn_.reset();
  co_return reason;
}

awaitable<std::shared_ptr<ssh::Connection>> Tunnel::getSSH(const Context& ctx) {
  using namespace asio::experimental::awaitable_operators;
  if (ctx.done()) co_return nullptr;
  if (activeConn_) co_return activeConn_;
  auto self = shared_from_this();
  auto wait = settings::EnvDuration("SSH_WAIT", std::chrono::seconds(35));
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // The first of the three to finish cancels the others; index 0 is the wait group, 1 the timer
  // and 2 the caller's context.
  auto which = co_await (activatingConn_.Wait() || timer.async_wait(kUse) || ctx.wait());
  // Null when the waiters were released by DoneAll with nothing bound, so callers must check the
  // result here as well.
  if (which.index() == 0) co_return activeConn_;
  co_return nullptr;
}

namespace {

// A ping's reply: empty or "pong" is a good one.
bool good_pong(const std::vector<uint8_t>& payload) {
  static const std::string_view pong = "pong";
  return payload.empty() || std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()) == pong;
}

}  // namespace

common::Duration KeepAliveReplyLimit() { return settings::EnvDuration("KEEPALIVE_TIMEOUT", std::chrono::seconds(10)); }

// Outlives its connection by up to one interval: the tick after a drop still checks
// the connection limit, then the ping fails and ends the loop. It holds the connection
// weakly so that a dropped one is freed at once, not at the tick.
awaitable<void> Tunnel::keepAliveLoop(std::weak_ptr<ssh::Connection> weak) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // The sleep comes first, so the first ping goes out one interval after the bind.
    co_await Context::Background().sleep(c_.KeepAlive);
    if (c_.MaxConnections > 0 && connStats_.Count() >= c_.MaxConnections) {
      c_.logger.Infof("Max connections reached... Exiting");
      if (c_.LimitReached) c_.LimitReached();
      co_return;
    }
    auto conn = weak.lock();
    if (!conn) co_return;
    // A peer that stops answering is gone even while its TCP connection looks alive:
    // the reply is awaited for the bound, or for one interval when that is shorter.
    const common::Duration limit = std::min(c_.KeepAlive, KeepAliveReplyLimit());
    // With an interval of 25 s and the default bound the peer gets 10 s; with an interval of 5 s
    // it gets 5 s. The loop relies on this close to fail the pending request.
    common::Watchdog no_reply(ex, limit, [conn, limit] {
      conn->CloseWithError(PathLost(PathLoss::KeepAlive, common::Sprintf("no reply to keep-alive within %s", limit)));
    });
    const auto sent = std::chrono::steady_clock::now();
    auto reply = co_await conn->SendRequest("ping", true, {});
    // Disarmed before the reply is examined, so the watchdog cannot close a connection that has
    // just answered.
    no_reply.Disarm();
    if (reply.err) {
      conn->Close();
      co_return;
    }
    if (!good_pong(reply.payload)) {
      c_.logger.Debugf("strange ping response");
      conn->Close();
      co_return;
    }
    c_.Counters->last_keepalive_ns.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - sent).count(),
        std::memory_order_relaxed);
    if (c_.KeepAliveAnswered) c_.KeepAliveAnswered();
  }
}

void Tunnel::Probe(const Executor& ex, Error reason, common::Duration deadline) {
  if (!activeConn_ || probing_) return;
  // Set here and not in the coroutine, so that a second call is turned away even before the
  // spawned task starts.
  probing_ = true;
  common::Spawn(ex, probe(activeConn_, std::move(reason), deadline));
}

awaitable<void> Tunnel::probe(std::weak_ptr<ssh::Connection> weak, Error reason, common::Duration deadline) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  // Clears the flag on every way out of the coroutine. It is declared after `self` and so
  // destroyed before it, which keeps the reference to probing_ valid.
  struct Done {
    bool& probing;
    ~Done() { probing = false; }
  } done{probing_};
  // The connection may have ended between the call to Probe and the start of this task.
  auto conn = weak.lock();
  if (!conn) co_return;
  common::Watchdog no_reply(ex, deadline, [conn, reason] { conn->CloseWithError(reason); });
  const auto sent = std::chrono::steady_clock::now();
  auto reply = co_await conn->SendRequest("ping", true, {});
  no_reply.Disarm();
  if (reply.err || !good_pong(reply.payload)) co_return;  // the keep-alive's rules apply
  c_.logger.Infof("Connection checked: the server answered in %s",
                   std::chrono::duration_cast<common::Duration>(std::chrono::steady_clock::now() - sent));
  if (c_.KeepAliveAnswered) c_.KeepAliveAnswered();
}

awaitable<void> Tunnel::handleSSHRequests(std::shared_ptr<ssh::Connection> conn) {
  auto self = shared_from_this();
  static const uint8_t pong[] = {'p', 'o', 'n', 'g'};
  while (auto req = co_await conn->NextRequest()) {
    if (req->type() == "ping") {
      req->Reply(true, pong);
    } else {
      c_.logger.Debugf("Unknown request: %s", common::Printable(req->type()));
    }
  }
}

awaitable<void> Tunnel::handleSSHChannels(std::shared_ptr<ssh::Connection> conn) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  while (auto nc = co_await conn->NextChannel()) {
    // Each channel gets a task of its own, so one that waits for a slow target does not hold up
    // the next.
    common::Spawn(ex, handleSSHChannel(self, std::move(nc)));
  }
}

namespace {
// How long a target failed, as precise as a person reads it.
common::Duration readable(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // From 10 s on whole seconds are enough: 12.4 s reads 12 s. Between 1 s and 10 s the integer
  // division cuts to tenths, so 3456 ms becomes 34 * 100 = 3400 ms. Shorter times keep their
  // milliseconds.
  if (d >= seconds(10)) return round<seconds>(d);
  if (d >= seconds(1)) return round<milliseconds>(d) / 100 * 100;
  return round<milliseconds>(d);
}
}  // namespace

void Tunnel::TargetDialed(const std::string& address, const Error& err, DialFacts facts) {
  TargetHealth& health = c_.Counters->target;
  if (!err && !health.failing()) return;  // the usual case: nothing to note
  const auto now = TargetHealth::Now::Current();
  TargetHealth::Change change;
  if (err) {
    const DialFailure why = ClassifyDialFailure(err, facts);
    change = health.Failed(why, err, now);
    // Only the first failure of a run is logged; later ones are counted silently, even when their
    // reason differs.
    if (change.kind == TargetHealth::Change::StartedFailing) {
      c_.logger.Infof("Target %s %s: %s", address, DialFailureVerb(why), err);
    }
  } else {
    change = health.Succeeded(now);
    if (change.kind == TargetHealth::Change::Recovered) {
      c_.logger.Infof("Target %s answering again after %d failed dials in %s", address, change.failed_dials,
                      readable(change.failed_for));
    }
  }
  // Called after the health record's lock is released, so the callback may take a snapshot.
  if (change.kind != TargetHealth::Change::None && onTargetHealth_) onTargetHealth_();
}

awaitable<Error> Tunnel::BindRemotes(Context ctx, settings::Remotes remotes) {
  if (remotes.empty()) co_return Error::New("no remotes");
  if (!c_.Inbound) co_return Error::New("inbound connections blocked");
  auto self = shared_from_this();
  std::vector<std::shared_ptr<Proxy>> proxies;
  for (const auto& r : remotes) {
    // Every proxy is created before the first one runs, so an error in one remote returns before
    // any Run has started.
    auto [p, err] = co_await NewProxy(c_.logger, self, proxyCount_, r, c_.TLSConfig, c_.TLSPin, c_.Cert, c_.Key);
    if (err) co_return err;
    proxies.push_back(p);
    // Not reset between calls, so a later batch goes on from the last number; a proxy that failed
    // to build uses none.
    ++proxyCount_;
  }
  auto ex = co_await asio::this_coro::executor;
  common::TaskGroup group(ex, ctx);
  // The proxies get the group's context instead of ctx, so that the failure of one can end the
  // others.
  for (auto& p : proxies) group.Go(p->Run(group.context()));
  c_.logger.Debugf("Bound proxies");
  Error err = co_await group.Wait();
  c_.logger.Debugf("Unbound proxies");
  co_return err;
}

}  // namespace quillmoth::tunnel
