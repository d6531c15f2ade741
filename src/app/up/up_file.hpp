#pragma once
// The tunnels file of `up`: TOML, a list of [[tunnel]] tables, each with a unique name,
// a type ("tcp" or "tls") and the settings of those commands' flags, spelled with
// underscores, with the same defaults and checks:
//
//   [[tunnel]]
//   name = "web"
//   type = "tcp"
//   targetport = 8080
//   header = ["X-Team: blue"]
//
// Relative paths in it (tls_pin_cert, tls_ca, cert, key) are taken from the file's
// directory. `max_connections` defaults to 0 (no limit) here, unlike the commands' flag:
// the tunnels of a file are meant to run for months. Everything is checked here, before any network call.
#include <string>
#include <string_view>
#include <vector>

#include "app/tunnels/inspect_settings.hpp"
#include "app/tunnels/tunnel_settings.hpp"

namespace quillmoth::app {

struct NamedTunnel {
  std::string name;
  TunnelSettings settings;
};

struct TunnelsFile {
  std::vector<NamedTunnel> tunnels;
  // The top-level `admin = "host:port"`, the address of the live view (an empty host
  // written as 127.0.0.1); empty when absent.
  std::string admin;
  // The [inspect] table: the budget of the inspected exchanges kept by the process.
  InspectBudget inspect;
  // One line per problem, in the order of the file:
  // FILE:LINE:COLUMN: tunnel "NAME": TEXT
  std::vector<std::string> problems;
};

// Reads and checks the file at `path`.
TunnelsFile ReadTunnelsFile(const std::string& path);
// The same for the text of a file at `path`.
TunnelsFile ParseTunnelsFile(std::string_view text, const std::string& path);

}  // namespace quillmoth::app
