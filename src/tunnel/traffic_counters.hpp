#pragma once
// What a tunnel has carried and how its connection fares, counted where it happens
// (the channel handlers, the connection loop) and read by whoever reports it. The
// client owns one per tunnel; readers on other threads see consistent single values.
#include <atomic>
#include <cstdint>

#include "tunnel/target_health.hpp"

namespace quillmoth::tunnel {

struct TrafficCounters {
  // Public connections: every channel the server opened and we accepted.
  std::atomic<uint64_t> connections_total{0};
  std::atomic<int64_t> connections_open{0};
  // Bytes of finished public connections, counted when the connection closes (the
  // open ones count in their own records, tunnel/live_connections.hpp):
  // public side -> target, and target -> public side.
  std::atomic<uint64_t> bytes_to_target{0};
  std::atomic<uint64_t> bytes_to_public{0};
  // The SSH session is established and the server accepted "config".
  std::atomic<bool> up{false};
  // Waits before a new attempt after a failed or dropped connection.
  std::atomic<uint64_t> reconnects{0};
  // The same by why the connection ended, indexed by the client's DropReason (error,
  // disconnected, keepalive, resumed, network_change, socket_timeout).
  std::atomic<uint64_t> reconnects_by_reason[6] = {};
  // The time from sending "config" to its accepting reply, last connection.
  std::atomic<int64_t> last_latency_ns{0};
  // The round trip of the last keep-alive ping the server answered; 0: none yet.
  std::atomic<int64_t> last_keepalive_ns{0};
  // How dials to the target fare (failed dials by reason, failing now or not).
  TargetHealth target;
};

}  // namespace quillmoth::tunnel
