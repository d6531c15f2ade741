#pragma once
// A SOCKS5 server (RFC 1928) without authentication, serving one session per stream:
// CONNECT to IPv4, IPv6 or a name resolved by the system, then the two are joined.
#include <functional>
#include <optional>

#include "common/logger.hpp"
#include "common/stream.hpp"

namespace quillmoth::tunnel {

class Socks5Server {
 public:
  // With a diagnostics logger, session events are written to standard output.
  explicit Socks5Server(std::optional<common::Logger> diag = std::nullopt) : diag_(std::move(diag)) {}
  // Serves one session on `conn` until it ends; the session's error, if any.
  // `connected` runs once the requested target has answered.
  awaitable<common::Error> ServeConn(common::StreamPtr conn, std::function<void()> connected = {});

 private:
  void note(const std::string& text) const;
  std::optional<common::Logger> diag_;
};

}  // namespace quillmoth::tunnel
