#pragma once
// Why a connection ended, and how long to wait before the next attempt. When the
// client itself found the path dead (no reply to a keep-alive or a probe after resuming
// or a network change, data the server never acknowledged), a watchful user would
// retry at once; so does the loop, once: a retry that fails too goes back to the
// back-off schedule, exactly as it stands. Failures the server causes (a refused
// config, authentication, a closed session) and every other error keep the schedule.
#include <cstddef>
#include <cstdint>

#include "common/duration.hpp"
#include "common/error.hpp"

namespace quillmoth::client {

enum class DropReason { Error, Disconnected, KeepAlive, Resumed, NetworkChanged, SocketTimeout };
inline constexpr size_t kDropReasons = 6;

// The reason of an attempt's error: a path the client found dead, a plain disconnect
// (end of stream, closed connection), or any other error.
DropReason ReasonOf(const common::Error& err);
// The reason as a metrics label: "error", "disconnected", "keepalive", "resumed",
// "network_change", "socket_timeout".
const char* ReasonLabel(DropReason reason);
bool PathFoundDead(DropReason reason);

struct RetryStep {
  common::Duration wait{0};
  bool at_once = false;  // the one immediate retry: the back-off counter is not advanced
};

// The wait after an attempt that ended for `reason`, with the back-off counter at `n`
// and `at_once_taken` telling whether the immediate retry was already spent since the
// last session that lasted (the caller resets it with the counter).
RetryStep NextRetry(DropReason reason, uint64_t n, bool at_once_taken, common::Duration max);

// The back-off wait for counter n: 30 s doubled n times, at most `max` (every wait is
// `max` when it is 30 s or less).
common::Duration BackoffWait(uint64_t n, common::Duration max);

}  // namespace quillmoth::client
