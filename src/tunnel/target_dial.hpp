#pragma once
// Dials to targets are bounded: a target that never answers must not hold a channel
// (and its place among the channels waiting for their target) for the system's
// connect time-out.
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/watchdog.hpp"
#include "net/core_types.hpp"

namespace quillmoth::tunnel {

// How long a target (TCP, TLS, or through SOCKS) may take to answer a dial.
inline constexpr common::Duration kTargetDialLimit = std::chrono::seconds(30);

// The error of a dial to `address` made under `deadline` (disarmed here): a time-out
// names the limit.
common::Error TargetDialError(common::Deadline& deadline, const common::Error& err, const std::string& address);

struct Config;

// A connection to a tunnel's target made as a public connection's is: TCP, or TLS with
// the tunnel's settings (roots, skip-verify, certificate pin). Bounded by
// kTargetDialLimit and by `ctx`.
awaitable<common::Result<std::unique_ptr<net::Conn>>> DialTarget(const common::Context& ctx, const Config& config,
                                                                  const std::string& address, bool tls);

}  // namespace quillmoth::tunnel
