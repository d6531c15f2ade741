#include "app/up/up.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include <boost/asio/signal_set.hpp>

#include "app/account/credentials.hpp"
#include "app/flags.hpp"
#include "app/operate/metrics_server.hpp"
#include "app/tunnels/run_client.hpp"
#include "app/operate/admin_server.hpp"
#include "app/operate/control_api.hpp"
#include "app/operate/live_service.hpp"
#include "app/operate/supervision.hpp"
#include "app/up/up_blocking_calls.hpp"
#include "app/up/up_file.hpp"
#include "app/up/up_runner.hpp"
#include "app/up/up_watch.hpp"
#include "app/usage.hpp"
#include "common/logger.hpp"
#include "common/memory_return.hpp"
#include "common/signals.hpp"
#include "common/tasks.hpp"

namespace quillmoth::app {
namespace {

void print_usage() {
  std::fwrite(UpUsage().data(), 1, UpUsage().size(), stdout);
  std::fflush(stdout);
}

std::string default_file() {
  std::string home;
  if (common::Error e = HomeDir(home)) common::Fatalf("Could not get user home directory: %s", e);
  return home + "/.quillmoth/tunnels.toml";
}

// Every problem of the file on a line of its own, then the end (status 1).
[[noreturn]] void refuse_file(const TunnelsFile& file) {
  for (const std::string& line : file.problems) common::WriteLogLine(line);
  common::ExitNow(1);
}

// Every SIGUSR1 reloads the file (`systemctl reload` sends it).
awaitable<void> reload_on_signal(asio::signal_set& usr1, std::function<void()> reload) {
  for (;;) {
    auto [ec, sig] = co_await usr1.async_wait(kUse);
    if (ec) co_return;
    reload();
  }
}

// A reload from a signal or the file watcher; the view shows the outcome. A
// coroutine of its own, not a lambda: its arguments live in its frame.
awaitable<void> reload_and_show(UpRunner& runner, std::shared_ptr<LiveView> view) {
  if (std::optional<ReloadState> state = co_await runner.Reload()) view->ReloadDone(std::move(*state));
}

// POST /api/reload (the API shows the outcome itself).
awaitable<std::optional<ReloadState>> reload_for_api(UpRunner& runner) { co_return co_await runner.Reload(); }

// The dashboard's address: QUILLMOTH_ADMIN_ADDR, else the file's `admin` key.
void prepare_admin(const TunnelsFile& file, const std::string& path) {
  const char* variable = std::getenv("QUILLMOTH_ADMIN_ADDR");
  if ((variable == nullptr || *variable == '\0') && !file.admin.empty()) {
    PrepareAdminListener(file.admin, path + ": admin");
  } else {
    PrepareAdminListener();
  }
}

}  // namespace

void up(const std::vector<std::string>& args) {
  FlagSet flags("up", FlagSet::OnError::Exit);  // -h: usage, 0; a bad flag: usage, 2
  std::string path;
  bool verbose = false;
  flags.String("config", &path, "");
  flags.Bool("v", &verbose, false);
  flags.SetUsage(print_usage);
  flags.Parse(args);
  if (!flags.Args().empty()) {
    // Most likely a file named without --config: running the default file instead
    // would surprise.
    std::fprintf(stderr, "%s\n", common::Sprintf("unexpected argument %q (the file is named with --config)",
                                                 flags.Args().front()).c_str());
    print_usage();
    common::ExitNow(2);
  }
  if (path.empty()) path = default_file();
  TunnelsFile file = ReadTunnelsFile(path);
  if (!file.problems.empty()) refuse_file(file);
  const auto [budget, berr] = InspectBudgetFromEnvironment(file.inspect);
  if (berr) common::FatalText(berr.text());

  RaiseOpenFileLimit();
  PrepareMetricsListener();
  prepare_admin(file, path);
  asio::io_context io(1);
  auto ex = io.get_executor();
  common::ProcessStats(ex);  // one statistics line per SIGUSR2 for the whole process
  common::ReturnFreedMemory(ex);
  common::Context interrupt = common::InterruptContext(ex);
  BlockingCalls calls(ex);
  std::vector<std::string> names;
  for (const NamedTunnel& t : file.tunnels) names.push_back(t.name);
  Supervision supervision(ex, std::move(names), interrupt);
  auto view = OpenLiveView(ex, "up", path);
  SetInspectBudget(*view, budget);
  ServeAdmin(ex, std::make_shared<const ControlRouter>(view), supervision.Handlers());
  std::vector<LiveView::TunnelId> view_ids;
  for (const NamedTunnel& t : file.tunnels) view_ids.push_back(view->AddTunnel(ViewTunnel(t.settings, t.name, "", 0)));
  supervision.ShowIn(view, std::move(view_ids));

  UpRunner runner(ex, path, verbose, interrupt, calls, supervision);
  runner.Start(std::move(file));
  // Every trigger reloads the same way, and the view shows the outcome.
  const auto reload = [&runner, &view, ex] { common::Spawn(ex, reload_and_show(runner, view)); };
  view->process().reload_now = [&runner] { return reload_for_api(runner); };
  asio::signal_set usr1(ex, SIGUSR1);  // caught from here on
  common::Spawn(ex, reload_on_signal(usr1, reload));
  // Changes within half a second of one another (an editor's several writes) are one;
  // a file written without such a pause is still applied two seconds after its first change.
  FileWatcher watcher(ex, path, std::chrono::milliseconds(500), std::chrono::seconds(2), reload);
  if (common::Error e = watcher.Start()) common::Logf("Changes of %s are not followed (SIGUSR1 reloads it): %s", path, e);

  // The statistics and signal tasks live for the whole process: run until every
  // tunnel has ended.
  while (runner.Running() > 0 && io.run_one() > 0) {
  }
  supervision.Stopping();
  common::ExitNow(interrupt.done() || runner.AllClean() ? 0 : 1);
}

}  // namespace quillmoth::app
