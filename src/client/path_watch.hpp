#pragma once
// Watches for the moments when a bound session may have lost its path without anyone
// telling it: the machine resumed from sleep or the process was stopped (a timer that
// fires far too late), or the machine's addresses or routes changed (netlink). Each
// such moment is handed to `on_change` with the error a dead session ends with.
#include <functional>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/logger.hpp"

namespace quillmoth::client {

// How long a probe waits for the session's reply: QUILLMOTH_PROBE_TIMEOUT, 3 s.
common::Duration ProbeLimit();

// Runs until ctx ends; never fails (without netlink it watches the clocks only).
awaitable<common::Error> WatchPath(common::Context ctx, common::Logger logger,
                                   std::function<void(common::Error reason)> on_change);

}  // namespace quillmoth::client
