/*
 * Runs one tunnel client on a single-threaded event loop and blocks until its tasks have ended.
 * The listeners are prepared and the client built first; then supervision and the live view are
 * attached, and only after that does the client start. The same loop drives the client, the admin
 * service and the signal tasks. ViewTunnel supplies the description that the view shows.
 */
#include "app/tunnels/run_client.hpp"

#include <sys/resource.h>

#include "app/operate/admin_server.hpp"
#include "app/operate/control_api.hpp"
#include "app/operate/live_service.hpp"
#include "app/operate/metrics_server.hpp"
#include "app/operate/supervision.hpp"
#include "app/tunnels/inspect_settings.hpp"
#include "common/format.hpp"
#include "common/memory_return.hpp"
#include "common/signals.hpp"
#include "common/tasks.hpp"

using quillmoth::common::Error;

namespace quillmoth::app {

// Every public connection holds a few descriptors: lift the soft limit to the hard
// one so that concurrency is bounded by the system, not by a default of 1024.
void RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    // An unprivileged process may raise its soft limit as far as the hard one. If the call fails,
    // the old limit simply stays.
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

TunnelSpec ViewTunnel(const TunnelSettings& s, std::string name, const std::string& subdomain, int64_t port) {
  TunnelSpec t;
  t.name = std::move(name);
  t.type = s.type == TunnelType::TLS ? "tls" : "tcp";
  // Set only when both parts are known; `up` passes "" and 0, so its tunnels begin without an
  // address.
  if (!subdomain.empty() && port > 0) t.public_address = common::Sprintf("tcp://%s:%d", subdomain, port);
  // A colon in the host marks an IPv6 literal, which needs brackets: "::1" with port 443 gives
  // "[::1]:443".
  const bool v6 = s.target.find(':') != std::string::npos;
  t.target = common::Sprintf(v6 ? "[%s]:%d" : "%s:%d", s.target, s.targetport);
  t.target_tls = s.tls;
  t.inspect = s.inspect;
  return t;
}

void RunClient(client::Config& config, bool verbose, const std::function<void(client::Client&)>& started,
               const std::string& command, const TunnelSpec& tunnel) {
  RaiseOpenFileLimit();
  PrepareMetricsListener();
  PrepareAdminListener();
  auto [cl, err] = client::Client::NewClient(config);
  if (err) common::FatalText(err.text());
  cl->logger().SetDebug(verbose);

  asio::io_context io(1);
  auto ex = io.get_executor();
  common::ProcessStats(ex);
  common::ReturnFreedMemory(ex);
  common::Context interrupt = common::InterruptContext(ex);
  Supervision supervision(ex, {}, interrupt);
  supervision.Attach(0, *cl, tunnel.public_address.value_or(""));
  auto view = OpenLiveView(ex, command, std::nullopt);
  ServeAdmin(ex, std::make_shared<const ControlRouter>(view), supervision.Handlers());
  TunnelSpec shown = tunnel;
  if (shown.name.empty()) shown.name = command;
  // The error is not looked at here; `tcp` and `tls` have already ended on a bad value during
  // their setup.
  SetInspectBudget(*view, InspectBudgetFromEnvironment().value);
  const LiveView::TunnelId view_id = view->AddTunnel(std::move(shown));
  view->Attach(view_id, *cl);
  cl->OnLimitReached([&supervision] {
    supervision.Stopping();
    common::ExitNow(0);
  });
  if (Error e = cl->Start(ex, interrupt)) common::FatalText(e.text());
  if (started) started(*cl);
  Error result;
  bool done = false;
  // The lambda captures nothing and takes references as parameters, because a coroutine's
  // parameters live in its frame while captures would die with the temporary lambda. `result` and
  // `done` outlive the loop below.
  common::Spawn(ex, [](client::Client& c, Error& out, bool& done) -> awaitable<void> {
    out = co_await c.Wait();
    done = true;
  }(*cl, result, done));
  // The statistics and signal tasks live for the whole process: run until the
  // client's tasks have ended.
  while (!done && io.run_one() > 0) {
  }
  supervision.Stopping();
  // The view gets the outcome before FatalText, which does not return.
  view->Ended(view_id, result ? result.text() : "stopped");
  if (result) common::FatalText(result.text());
}

}  // namespace quillmoth::app
