#include "app/entry.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "app/account/credentials.hpp"
#include "app/flags.hpp"
#include "app/account/login.hpp"
#include "app/diagnose/diagnose_command.hpp"
#include "app/operate/reload_command.hpp"
#include "app/operate/status_command.hpp"
#include "app/tunnels/tunnel_commands.hpp"
#include "app/up/up.hpp"
#include "app/usage.hpp"
#include "build_settings.hpp"
#include "common/logger.hpp"
#include "common/signals.hpp"

namespace quillmoth::app {
namespace {

void print_usage() {
  std::fwrite(MainUsage().data(), 1, MainUsage().size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int Main(int argc, char** argv) {
  // `status` and `reload` only ask the running processes: no account, no network, no
  // signals of ours.
  if (argc > 1 && std::string(argv[1]) == "status") {
    common::ExitNow(RunStatus(std::vector<std::string>(argv + 2, argv + argc)));
  }
  if (argc > 1 && std::string(argv[1]) == "reload") {
    common::ExitNow(RunReload(std::vector<std::string>(argv + 2, argv + argc)));
  }
  common::InitProcessSignals();
  // `diagnose` looks at the stored account itself: it must not sign in or out.
  if (argc > 1 && std::string(argv[1]) == "diagnose") {
    ProcessGatewayClient();
    common::ExitNow(RunDiagnose(std::vector<std::string>(argv + 2, argv + argc)));
  }
  // Every invocation first brings the account up to date (this may sign in).
  ProcessGatewayClient();
  createDataDir();
  loadCredentials();

  FlagSet flags(argc > 0 ? argv[0] : "quillmoth", FlagSet::OnError::Exit);
  bool version = false, v = false, help = false, h = false;
  flags.Bool("version", &version, false);
  flags.Bool("v", &v, false);
  flags.Bool("help", &help, false);
  flags.Bool("h", &h, false);
  flags.SetUsage([] {});
  flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));

  if (version || v) {
    std::printf("%s\n", build::kVersion);
    return 0;
  }

  const auto& args = flags.Args();
  const std::string command = args.empty() ? std::string() : args.front();
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (command == "tcp") {
    tcp(rest);
  } else if (command == "tls") {
    tls(rest);
  } else if (command == "up") {
    up(rest);
  } else if (!RunAccountCommand(command, std::vector<std::string>(argv, argv + argc))) {
    print_usage();
  }
  common::ExitNow(0);
}

}  // namespace quillmoth::app
