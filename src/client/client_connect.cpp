// The connection loop: one attempt after another (WebSocket, SSH, "config", serving),
// with exponential back-off between them.
#include "client/client.hpp"
#include "client/path_watch.hpp"
#include "client/retry_decision.hpp"
#include "common/format.hpp"
#include "common/signals.hpp"
#include "common/watchdog.hpp"
#include "settings/env.hpp"

namespace quillmoth::client {

using common::Context;
using common::Error;
using Clock = std::chrono::steady_clock;

// A DropReason is used as an index into this array, so its length must follow the number of
// reasons.
static_assert(std::extent_v<decltype(tunnel::TrafficCounters::reconnects_by_reason)> == kDropReasons);

common::Duration Client::Backoff(uint64_t n, common::Duration max) { return BackoffWait(n, max); }

awaitable<common::Result<bool>> Client::connectionOnce(Context ctx) {
  if (ctx.done()) co_return common::Result<bool>{false, Error::New("Cancelled")};
  auto [actx, cancel] = Context::WithCancel(ctx);
  // Every return from here on, early or late, cancels actx through this destructor, so nothing
  // started under it outlives the attempt.
  struct CancelOnExit {
    std::function<void()> f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  // Each stage of the way in is logged as it begins and ends, with its round trips
  // counted from what was exchanged.
  const auto attempt_start = Clock::now();
  Clock::time_point stage_start = attempt_start;
  int ws_round_trips = 0;
  auto since = [](Clock::time_point t) { return std::chrono::duration_cast<common::Duration>(Clock::now() - t); };
  // One start time serves all stages, so a duration is right only while stages do not overlap. A
  // negative round_trips means the count is unknown and is left out of the line; the SSH stages
  // pass -1.
  auto stage_line = [&](std::string_view name, bool ended, int round_trips) {
    if (!ended) {
      stage_start = Clock::now();
      logger_.Debugf("%s...", name);
    } else if (round_trips >= 0) {
      logger_.Debugf("%s done in %s (%d round trips)", name, since(stage_start), round_trips);
    } else {
      logger_.Debugf("%s done in %s", name, since(stage_start));
    }
  };

  ws::DialOptions dialer;
  if (Error e = DialOptionsFor(dialer)) co_return common::Result<bool>{false, e};
  if (dialer.buffer_size > 0 && dialer.buffer_size < 8) {
    logger_.Debugf("WebSocket buffers: reads of %d bytes, writes masked 8 bytes at a time (the smallest)", dialer.buffer_size);
  }
  dialer.resume_tls = true;
  dialer.on_stage = [&](const ws::DialStage& st) {
    if (st.ended) ws_round_trips += st.round_trips;
    stage_line(st.name, st.ended, st.round_trips);
  };
  // Data the server never acknowledges ends the connection as soon as an unanswered
  // keep-alive would.
  dialer.user_timeout = tunnel::KeepAliveReplyLimit();
  auto [wsconn, derr] = co_await ws::Dial(actx, endpoint_, dialer);
  if (derr) co_return common::Result<bool>{false, derr};

  // The server may go silent at any stage; each of the two that follow the opening
  // (SSH handshake, "config" reply) gets the same limit as the opening itself.
  auto ex = co_await asio::this_coro::executor;
  const common::Duration stage_limit = dialer.handshake_timeout;
  logger_.Debugf("Handshaking...");
  // The "config" request rides behind the authentication request (the server hands
  // it to the connection service once we are in), unless switched off.
  const std::string payload = settings::EncodeConfig(computed_);
  // A copy, because the request and the callbacks set below belong to this attempt alone; the last
  // of them refers to local variables of this coroutine.
  ssh::ClientConfig ssh_config = sshConfig_;
  // Setting SSH_SHORTCUTS to 0 turns off both savings: the early "config" request and the guessed
  // key exchange.
  const bool pipelined = settings::EnvInt("SSH_SHORTCUTS", 1) != 0;
  if (pipelined) {
    ssh_config.first_request = ssh::ClientConfig::Request{"config", {payload.begin(), payload.end()}};
  } else {
    ssh_config.guess_kex = false;
  }
  // (Their round trips overlap once pipelined: the handshake's total follows.)
  ssh_config.on_stage = [&](std::string_view name, bool ended) { stage_line(name, ended, -1); };
  // Captured by init-capture: clang 14 cannot capture structured bindings.
  common::Watchdog handshake_limit(ex, stage_limit, [wsconn = wsconn] { wsconn->Close(); });
  auto [conn, herr] = co_await ssh::Connection::Connect(wsconn, std::move(ssh_config), "", "");
  handshake_limit.Disarm();
  // The watchdog ends a stalled handshake by closing the connection, which would surface as some
  // connection error; this puts the real cause in its place. A handshake that succeeded is not
  // turned into a failure, even if the limit has fired.
  if (herr && handshake_limit.fired()) herr = common::Errorf("ssh: handshake failed: timed out after %s", stage_limit);
  if (herr) {
    if (herr.is(ssh::ErrUnableToAuthenticate())) {
      logger_.Infof("Authentication failed");
      logger_.Debugf("%s", herr);
    } else {
      logger_.Infof("%s", herr);
    }
    co_return common::Result<bool>{false, herr};
  }
  // Taken before waiting for the "config" reply, so that the later difference gives that stage's
  // share: 5 round trips in all with 3 here leaves 2 for "config".
  const ssh::HandshakeFigures figures = conn->Figures();
  logger_.Debugf("SSH handshake: %d round trips, key exchange %s", figures.round_trips,
                 !figures.guessed_kex ? "not guessed" : figures.guess_right ? "guessed right" : "guessed wrong");

  logger_.Debugf("Sending config");
  auto t0 = Clock::now();
  common::Watchdog config_limit(ex, stage_limit, [conn = conn, stage_limit] {
    conn->CloseWithError(common::Errorf("config: timed out after %s waiting for the reply", stage_limit));
  });
  ssh::Connection::Reply reply;
  if (pipelined) {
    // It left with the authentication request, once the keys were in place.
    t0 = conn->FirstRequestSentAt();
    reply = co_await conn->FirstReply();
  } else {
    reply = co_await conn->SendRequest(
        "config", true, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
  }
  config_limit.Disarm();
  if (reply.err) {
    logger_.Infof("Config verification failed");
    conn->Close();
    co_return common::Result<bool>{false, reply.err};
  }
  // An empty reply means the configuration was accepted. Anything else is the server's error text,
  // which passes through Printable before it becomes this client's error.
  if (!reply.payload.empty()) {
    conn->Close();
    co_return common::Result<bool>{false, Error::New(common::Printable({reinterpret_cast<const char*>(reply.payload.data()), reply.payload.size()}))};
  }
  const auto latency = std::chrono::duration_cast<common::Duration>(Clock::now() - t0);
  logger_.Infof("Latency: %s", latency);
  logConnected(since(attempt_start), ws_round_trips, figures.round_trips, conn->RoundTrips() - figures.round_trips);
  counters_->last_latency_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(latency).count();
  // The tunnel is up: the server serves the public port from here on.
  counters_->up = true;
  // live_ is completed before setState, because the function called there may read it at once.
  live_.up_since = std::chrono::system_clock::now();
  live_.lost.reset();
  live_.lost_since.reset();
  setState(State::Up);
  if (events_.up) events_.up();

  // Returns only when the session has ended; the lines after it undo what was set when the tunnel
  // came up.
  Error reason = co_await tunnel_->BindSSH(actx, conn);
  // A plain socket time-out is given the form of a lost path, with the limit in its text. A reason
  // that already says how the path was lost is kept.
  if (reason.code() == std::errc::timed_out && !tunnel::PathLossOf(reason)) {
    reason = tunnel::PathLost(tunnel::PathLoss::SocketTimeout,
                              common::Sprintf("no acknowledgement from the server within %s", dialer.user_timeout));
  }
  counters_->up = false;
  live_.up_since.reset();
  // An empty reason, an end of file and an ordinary close all read "disconnected"; other errors
  // keep their own text. No state change is announced here, as the loop does that with its next
  // setState.
  live_.lost = reason && !reason.is(common::ErrEOF()) && !reason.is(common::ErrClosed()) ? reason.text() : "disconnected";
  live_.lost_since = std::chrono::system_clock::now();
  logger_.Infof("Disconnected");
  // Accepting "config" is not enough to count as connected: a session dropped after 2 s returns
  // false, so the attempt counter is kept and the back-off goes on growing.
  const bool connected = Clock::now() - t0 > std::chrono::seconds(5);
  conn->Close();
  // An empty reason becomes end of file, so the loop always has an error to classify after a
  // session.
  co_return common::Result<bool>{connected, reason ? reason : common::ErrEOF()};
}

void Client::logConnected(common::Duration took, int ws, int ssh, int config) {
  std::string gateway;
  // The preparation is counted in the first successful connection only: 60 ms before and 40 ms
  // here give "Connected in 100ms", while a reconnect of 40 ms says 40.
  if (!connectedBefore_ && config_.Before) {
    const PreparationFigures before = config_.Before();
    took += before.time;
    gateway = common::Sprintf("gateway %d round trips, ", before.round_trips);
  }
  connectedBefore_ = true;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  logger_.Debugf("Connected in %dms (%sWebSocket %d, SSH %d, config %d)", static_cast<int64_t>(ms), gateway, ws, ssh,
                 config);
}

void Client::setState(State s) {
  live_.state = s;
  if (onState_) onState_();
}

bool Client::RetryNow() {
  // Both are checked because the state stays Retrying for a moment after the wait has ended, when
  // retryNow_ is already empty and there is no wait left to cut short.
  if (live_.state != State::Retrying || !retryNow_) return false;
  retryNow_();
  return true;
}

void Client::CheckPath(Error reason) {
  // During a back-off wait there is no session to probe, so the reason is dropped and the wait is
  // ended instead.
  if (RetryNow()) return;
  tunnel_->Probe(ex_, std::move(reason), ProbeLimit());
}

awaitable<Error> Client::connectionLoop(Context ctx) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    setState(State::Connecting);
    auto [connected, err] = co_await connectionOnce(ctx);
    if (connected) {
      // Only a session that lasted clears the counter and allows another immediate retry.
      attempt_.exchange(0);
      atOnceTaken_ = false;
    }
    // The number of back-off waits since the last lasting session; immediate retries do not add to
    // it.
    const uint64_t a = attempt_.load();
    const int64_t m = config_.MaxRetryCount;
    const DropReason reason = ReasonOf(err);
    const bool plain = reason == DropReason::Disconnected;
    live_.error = plain ? std::string("disconnected") : err.text();
    if (!plain) {
      std::string line = "Connection error: " + err.text();
      if (a > 0) line += " (Attempt: " + std::to_string(a) + "/" + (m < 0 ? std::string("unlimited") : std::to_string(m)) + ")";
      logger_.ErrorLinef("%s", line);
    }
    // With m = 2, failures at a = 0 and a = 1 lead to a retry and the one at a = 2 gives up. Zero
    // gives up at the first failure, and a negative m never does.
    if (m >= 0 && a >= static_cast<uint64_t>(m)) {
      logger_.Infof("Give up");
      live_.ended = "gave up after " + std::to_string(a) + " attempts";
      setState(State::Ended);
      // Cancels the shared context, so the listeners and the path watch end too. Giving up is not
      // reported as an error by this task.
      Close();
      co_return Error{};
    }
    counters_->reconnects.fetch_add(1);
    counters_->reconnects_by_reason[static_cast<size_t>(reason)].fetch_add(1);
    const RetryStep step = NextRetry(reason, a, atOnceTaken_, config_.MaxRetryInterval);
    if (step.at_once) {
      // The client found the path dead itself: what a watchful user's SIGHUP would do.
      atOnceTaken_ = true;
      logger_.Infof("Retrying now...");
      if (events_.retrying) events_.retrying(a, *live_.error);
      // Skips the wait, unless the client was stopped meanwhile; then control falls through to the
      // cancellation below.
      if (!ctx.done()) continue;
    } else {
      // The wait was worked out from the old count, while the event gets the number of the attempt
      // to come: after the first failure the wait is for 0 and the event says 1.
      attempt_.fetch_add(1);
      logger_.Infof("Retrying in %s...", step.wait);
      if (events_.retrying) events_.retrying(attempt_.load(), *live_.error);
      Context hup = common::AfterSignal(ex, step.wait);
      auto [retry, retry_now] = Context::WithCancel(Context::Background());
      // Set before the state changes, so a listener that calls RetryNow on seeing Retrying finds
      // it ready.
      retryNow_ = retry_now;
      live_.retry_at = Clock::now() + step.wait;
      setState(State::Retrying);
      // The first of the three to finish cancels the other two: the signal or the end of the wait,
      // a stop, or RetryNow. Which one it was matters only for a stop, tested below.
      co_await (hup.wait() || ctx.wait() || retry.wait());
      retryNow_ = nullptr;
    }
    if (ctx.done()) {
      logger_.Infof("Cancelled");
      live_.ended = "stopped";
      setState(State::Ended);
      co_return Error{};
    }
  }
}

}  // namespace quillmoth::client
