#pragma once
// Remotes: one forwarding rule each, written as texts such as
// R:0.0.0.0:7000:example.org:8080 (reverse: the server listens, the client dials).
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace quillmoth::settings {

struct Remote {
  std::string LocalHost, LocalPort, LocalProto;
  std::string RemoteHost, RemotePort, RemoteProto;
  bool Socks = false;
  bool Reverse = false;
  bool Stdio = false;

  // The address a local listener binds: "stdio", or host (0.0.0.0 when empty):port.
  std::string Local() const;
  // The target: "socks", or host (127.0.0.1 when empty):port.
  std::string Target() const;
  // Display form used in log prefixes and messages.
  std::string String() const;
  // Whether the local side can be bound now.
  bool CanListen() const;
};

using RemotePtr = std::shared_ptr<const Remote>;
using Remotes = std::vector<RemotePtr>;

common::Result<RemotePtr> DecodeRemote(std::string_view text);

// Splits a trailing "/tcp", "/udp" or "/tls" (any case) off `s`: (head, protocol),
// both lower-cased; without a suffix (s, "").
std::pair<std::string, std::string> L4Proto(std::string_view s);

// A decimal integer (optional sign, leading zeros allowed) from 1 to 65535.
bool isPort(std::string_view s);

// Whether "//" + host is a valid URL authority, by the rules of the usual URL parser.
bool ValidURLAuthority(std::string_view host);

}  // namespace quillmoth::settings
