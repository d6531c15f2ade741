#include "app/entry.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "app/flags.hpp"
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

// Commands that later work fills in; until then they refuse plainly.
[[noreturn]] void not_available(const std::string& command) {
  std::fprintf(stderr, "quillmoth: the %s command is not available in this build\n", command.c_str());
  common::ExitNow(1);
}

}  // namespace

int Main(int argc, char** argv) {
  common::InitProcessSignals();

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
  if (command == "tcp" || command == "tls" || command == "login" || command == "logout" || command == "signup") {
    not_available(command);
  }
  print_usage();
  return 0;
}

}  // namespace quillmoth::app
