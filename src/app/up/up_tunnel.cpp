/*
 * Takes one tunnel from its gateway configuration to the end of its connection, as a chain of
 * coroutine stages. The gateway call and, for tls, the certificate choice run as jobs on
 * BlockingCalls and share one retry wait. Each answers with a Step, and Run ends on anything but
 * Next. What the gateway answered then shapes the client's configuration, and Run creates,
 * attaches, starts and awaits the client in that order. The first stage to know an outcome uses up
 * the first-outcome callback.
 */
#include "app/up/up_tunnel.hpp"

#include "app/tunnels/tunnel_certificate.hpp"
#include "common/signals.hpp"
#include "tunnel/proxy.hpp"

namespace quillmoth::app {

using common::Context;
using common::Error;

// The log takes its name from t_, since the parameter has been moved from by then; t_ must
// therefore stay declared before log_.
UpTunnel::UpTunnel(NamedTunnel tunnel, bool verbose)
    : t_(std::move(tunnel)), verbose_(verbose), log_(t_.name) {
  // The retry policy of the gateway calls is the connection loop's.
  config_ = NewClientConfig(t_.settings, {});
}

// Counts failures through `attempt`, which the caller starts at 0. With a limit of 2, the first
// two failures wait and raise it to 1 and 2, and the third gives up: three calls in all.
awaitable<UpTunnel::Wait> UpTunnel::waitToRetry(uint64_t& attempt, const Context& interrupt) {
  using namespace asio::experimental::awaitable_operators;
  const int64_t most = config_.MaxRetryCount;
  // A negative limit means retrying without end.
  if (most >= 0 && attempt >= static_cast<uint64_t>(most)) {
    log_.Logf("Give up");
    co_return Wait::GiveUp;
  }
  // The post-increment gives Backoff the number of earlier waits, 0 for the first.
  const common::Duration d = client::Client::Backoff(attempt++, config_.MaxRetryInterval);
  log_.Logf("Retrying in %s...", d);
  if (supervision_) supervision_->Retrying(index_);
  Context hup = common::AfterSignal(co_await asio::this_coro::executor, d);
  co_await (hup.wait() || interrupt.wait());
  // Tested after the wait whichever side ended it, so an interruption wins over a delay that ran
  // out at the same moment.
  if (interrupt.done()) {
    log_.Logf("Cancelled");
    co_return Wait::Interrupted;
  }
  co_return Wait::Retry;
}

// The jobs of the blocking calls are made by plain functions, outside the coroutines:
// GCC 12 mishandles init-captures of lambdas written inside a coroutine.
namespace {

struct CertificateFiles {
  Error err;
  std::string cert, key;
};

// A failure is logged by the same job, right after the gateway client's "Error: ..."
// line, so that the two stay together while other tunnels' calls follow.
std::function<common::Result<gateway::ConfigureTunnelResponse>()> gateway_call(const TunnelSettings& s, TunnelLog log,
                                                                               uint64_t attempt, int64_t most) {
  // The settings are captured by reference and must outlive the job; the log is the job's own.
  return [&s, log = std::move(log), attempt, most] {
    auto answer = ConfigureAtGateway(s);
    if (!answer.err) return answer;
    // The first call carries no count. With a limit of 5, the first retry that fails logs
    // "Attempt: 1/5".
    if (attempt == 0) {
      log.Logf("Could not configure tunnel");
    } else {
      log.Logf("Could not configure tunnel (Attempt: %d/%d)", attempt, most);
    }
    return answer;
  };
}

std::function<CertificateFiles()> certificate_call(const TunnelSettings& s, std::string subdomain, TunnelLog log) {
  return [&s, subdomain = std::move(subdomain), log = std::move(log)] {
    CertificateFiles f;
    f.err = ChooseCertificate(s, subdomain, log, f.cert, f.key);
    return f;
  };
}

}  // namespace

awaitable<UpTunnel::Step> UpTunnel::configure(BlockingCalls& calls, const Context& interrupt) {
  uint64_t attempt = 0;
  for (;;) {
    auto answer = co_await calls.Run(gateway_call(t_.settings, log_, attempt, config_.MaxRetryCount), interrupt);
    if (!answer) co_return Step::EndedCleanly;  // interrupted
    if (!answer->err) {
      answer_ = std::move(answer->value);
      co_return Step::Next;
    }
    // Only the first failure gets through; on later rounds the callback is already gone.
    firstOutcome(answer->err.text());
    switch (co_await waitToRetry(attempt, interrupt)) {
      // Leaves the switch, not the loop, so the call is made again.
      case Wait::Retry: break;
      case Wait::GiveUp: co_return Step::Failed;
      case Wait::Interrupted: co_return Step::EndedCleanly;
    }
  }
}

// Counts its retries afresh and writes the files into config_, so it must run after Run has
// rebuilt config_ from the answer. Only a failed fetch is retried.
awaitable<UpTunnel::Step> UpTunnel::chooseCertificate(BlockingCalls& calls, const Context& interrupt) {
  uint64_t attempt = 0;
  for (;;) {
    auto files = co_await calls.Run(certificate_call(t_.settings, answer_.subdomain, log_), interrupt);
    if (!files) co_return Step::EndedCleanly;  // interrupted
    if (!files->err) {
      config_.Cert = files->cert;
      config_.Key = files->key;
      co_return Step::Next;
    }
    log_.Logf("%s", files->err);
    firstOutcome(files->err.text());
    if (!files->err.is(ErrFetchCertificate())) co_return Step::Failed;  // the cache needs the user
    switch (co_await waitToRetry(attempt, interrupt)) {
      case Wait::Retry: break;
      case Wait::GiveUp: co_return Step::Failed;
      case Wait::Interrupted: co_return Step::EndedCleanly;
    }
  }
}

// An empty `error` means the tunnel came up. The callback is moved out and cleared before it is
// called, so a call made from within it finds nothing to do.
void UpTunnel::firstOutcome(std::optional<std::string> error) {
  if (!first_) return;
  auto fn = std::move(first_);
  first_ = nullptr;
  fn(std::move(error));
}

// Wraps the handlers the client has now, so it must come after Attach; the earlier handler still
// runs first.
void UpTunnel::followFirstAttempt() {
  client::Client::Events events = client_->events();  // the supervision's, if any
  client::Client* cl = client_.get();
  events.up = [this, up = std::move(events.up)] {
    if (up) up();
    firstOutcome(std::nullopt);
  };
  events.retrying = [this, cl, retrying = std::move(events.retrying)](uint64_t attempt, const std::string& reason) {
    if (retrying) retrying(attempt, reason);
    firstOutcome(cl->liveState().error.value_or("disconnected"));
  };
  client_->SetEvents(std::move(events));
}

// For a tunnel "web", the text "web: refused" is written as it is, while "refused" goes through
// log_ to get the name.
void UpTunnel::logEnd(const Error& err) const {
  // Errors of the client's loggers already begin with the tunnel's name.
  const std::string& text = err.text();
  if (text.starts_with(t_.name + ": ")) {
    common::WriteLogLine(text);
  } else {
    log_.Logf("%s", text);
  }
}

// Keeps a pointer to `supervision` and uses `calls` across suspensions, so both must outlive the
// coroutine.
awaitable<bool> UpTunnel::Run(BlockingCalls& calls, Context interrupt, Supervision& supervision, size_t index) {
  const TunnelSettings& s = t_.settings;
  supervision_ = &supervision;
  index_ = index;
  if (Step step = co_await configure(calls, interrupt); step != Step::Next) co_return step == Step::EndedCleanly;
  // Replaces the constructor's configuration whole, so the name, certificate and remotes have to
  // be set after it.
  config_ = NewClientConfig(s, answer_);
  config_.Name = t_.name;
  log_.Logf("Designated server: %s\n", config_.Server);

  int relay_port = 0;
  if (s.type == TunnelType::TLS) {
    if (Step step = co_await chooseCertificate(calls, interrupt); step != Step::Next) {
      co_return step == Step::EndedCleanly;
    }
    // A listener of its own, so that several tls tunnels run side by side.
    auto [port, err] = tunnel::ReserveTCPListener("127.0.0.1");
    if (err) {
      firstOutcome(err.text());
      logEnd(err);
      co_return false;
    }
    relay_port = port;
  }
  config_.Remotes = TunnelRemotes(s, answer_.port, relay_port);

  auto [cl, err] = client::Client::NewClient(config_);
  if (err) {
    firstOutcome(err.text());
    logEnd(err);
    co_return false;
  }
  client_ = std::move(cl);
  client_->logger().SetDebug(verbose_ || s.verbose);
  // Attached and wrapped before Start, so that no event of the first connection is missed.
  supervision.Attach(index, *client_, common::Sprintf("tcp://%s:%d", answer_.subdomain, answer_.port));
  followFirstAttempt();
  if (Error e = client_->Start(co_await asio::this_coro::executor, interrupt)) {
    firstOutcome(e.text());
    logEnd(e);
    co_return false;
  }
  LogRemoteTunnel(*client_, s, answer_);
  Error end = co_await client_->Wait();
  // Reaching the connection limit is an error value to the client but a normal end here.
  if (end.is(client::ErrLimitReached())) co_return true;
  if (end) {
    logEnd(end);
    co_return false;
  }
  co_return true;
}

}  // namespace quillmoth::app
