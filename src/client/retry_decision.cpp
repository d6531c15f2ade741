/*
 * Turns the error that ended a connection into a reason, and that reason into the wait before the
 * next attempt. ReasonOf classifies the error; NextRetry grants one immediate retry for a path
 * found dead and otherwise takes the scheduled wait from BackoffWait. Nothing is stored here: the
 * counter and the spent flag come from the caller.
 */
#include "client/retry_decision.hpp"

#include "tunnel/path_loss.hpp"

namespace quillmoth::client {

DropReason ReasonOf(const common::Error& err) {
  if (auto loss = tunnel::PathLossOf(err)) {
    switch (*loss) {
      case tunnel::PathLoss::KeepAlive:
        return DropReason::KeepAlive;
      case tunnel::PathLoss::Resumed:
        return DropReason::Resumed;
      case tunnel::PathLoss::NetworkChanged:
        return DropReason::NetworkChanged;
      case tunnel::PathLoss::SocketTimeout:
        return DropReason::SocketTimeout;
    }
  }
  // Reached only when the error carries no path loss, so a path loss that also reads as a closed
  // connection keeps its own reason.
  if (err.is(common::ErrEOF()) || err.is(common::ErrClosed())) return DropReason::Disconnected;
  return DropReason::Error;
}

const char* ReasonLabel(DropReason reason) {
  switch (reason) {
    case DropReason::Disconnected:
      return "disconnected";
    case DropReason::KeepAlive:
      return "keepalive";
    case DropReason::Resumed:
      return "resumed";
    case DropReason::NetworkChanged:
      return "network_change";
    case DropReason::SocketTimeout:
      return "socket_timeout";
    case DropReason::Error:
      break;
  }
  return "error";
}

bool PathFoundDead(DropReason reason) {
  return reason == DropReason::KeepAlive || reason == DropReason::Resumed || reason == DropReason::NetworkChanged ||
         reason == DropReason::SocketTimeout;
}

common::Duration BackoffWait(uint64_t n, common::Duration max) {
  const common::Duration min = std::chrono::seconds(30);
  if (max <= min) return max;
  common::Duration d = min;
  // With a max of 5 min, n = 3 gives 240 s, while n = 4 doubles to 480 s and is cut to 300 s.
  for (uint64_t i = 0; i < n && d < max; ++i) d *= 2;  // stops doubling once past max
  return d < max ? d : max;
}

RetryStep NextRetry(DropReason reason, uint64_t n, bool at_once_taken, common::Duration max) {
  // Only a session that lasted (counter 0) earns it: a path that dies again within
  // seconds of every reconnect is left to the schedule.
  if (PathFoundDead(reason) && n == 0 && !at_once_taken) return RetryStep{common::Duration{0}, true};
  return RetryStep{BackoffWait(n, max), false};
}

}  // namespace quillmoth::client
