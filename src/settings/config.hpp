#pragma once
// The session configuration the client announces to the tunnel server in its
// "config" request: the client's version and every remote, as Go-compatible JSON.
#include <string>

#include "settings/remote.hpp"

namespace quillmoth::settings {

struct Config {
  std::string Version;
  Remotes remotes;
};

std::string EncodeConfig(const Config& c);

}  // namespace quillmoth::settings
