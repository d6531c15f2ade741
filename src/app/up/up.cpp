#include "app/up/up.hpp"

#include <cstdio>
#include <memory>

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
#include "app/up/up_tunnel.hpp"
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

  RaiseOpenFileLimit();
  PrepareMetricsListener();
  PrepareAdminListener();
  asio::io_context io(1);
  auto ex = io.get_executor();
  common::ProcessStats(ex);  // one statistics line per SIGUSR2 for the whole process
  common::ReturnFreedMemory(ex);
  common::Context interrupt = common::InterruptContext(ex);
  BlockingCalls calls(ex);
  std::vector<std::string> names;
  for (const NamedTunnel& t : file.tunnels) names.push_back(t.name);
  Supervision supervision(ex, std::move(names), interrupt);
  common::Logger view_log = common::Logger::NewLogger("up");
  view_log.SetDebug(verbose);
  auto view = OpenLiveView(ex, "up", path, view_log);
  ServeAdmin(ex, std::make_shared<const ControlRouter>(view), supervision.Handlers());
  std::vector<LiveView::TunnelId> view_ids;
  for (const NamedTunnel& t : file.tunnels) view_ids.push_back(view->AddTunnel(ViewTunnel(t.settings, t.name, "", 0)));
  supervision.ShowIn(view, std::move(view_ids));

  std::vector<std::unique_ptr<UpTunnel>> tunnels;
  size_t running = file.tunnels.size();
  bool all_clean = true;
  for (NamedTunnel& t : file.tunnels) {
    const size_t index = tunnels.size();
    tunnels.push_back(std::make_unique<UpTunnel>(std::move(t), verbose));
    common::Spawn(ex, [](UpTunnel& t, BlockingCalls& calls, common::Context interrupt, Supervision& supervision,
                         size_t index, size_t& running, bool& all_clean) -> awaitable<void> {
      if (!co_await t.Run(calls, interrupt, supervision, index)) all_clean = false;
      supervision.Ended(index);
      --running;
    }(*tunnels.back(), calls, interrupt, supervision, index, running, all_clean));
  }
  // The statistics and signal tasks live for the whole process: run until every
  // tunnel has ended.
  while (running > 0 && io.run_one() > 0) {
  }
  supervision.Stopping();
  common::ExitNow(interrupt.done() || all_clean ? 0 : 1);
}

}  // namespace quillmoth::app
