#pragma once
// The readiness protocol of service managers: each message is one datagram of
// "KEY=value" lines (READY=1, RELOADING=1, STATUS=..., WATCHDOG=1, STOPPING=1) sent to
// the Unix socket that NOTIFY_SOCKET names, a path or "@name" for an abstract socket.
// A few lines of our own: the system library would be the only reason to link it.
#include <chrono>
#include <string_view>

#include "common/error.hpp"

namespace quillmoth::common {

// Sends `message` when NOTIFY_SOCKET is set; without it nothing happens and there is
// no error. A new socket each time, as the manager may have moved its own.
Error NotifySupervisor(std::string_view message);

// How often the manager wants WATCHDOG=1: WATCHDOG_USEC, when WATCHDOG_PID is unset or
// names this process. Zero: no watchdog (unset, not a positive number, another pid).
std::chrono::microseconds SupervisorWatchdogInterval();

}  // namespace quillmoth::common
