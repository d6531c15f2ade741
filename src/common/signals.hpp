#pragma once
// Process signals: the first SIGINT cancels a context (a second one has the default
// effect), SIGHUP cuts a wait short, SIGUSR2 asks for a statistics line.
#include "common/context.hpp"
#include "common/duration.hpp"

namespace quillmoth::common {

// Ignores SIGUSR2 and SIGPIPE until someone listens; call once at start.
void InitProcessSignals();

// A context cancelled by the first SIGINT; afterwards SIGINT has its default effect.
Context InterruptContext(const Executor& ex);

// An event that fires after `d`, or at once on SIGHUP. While no such wait is under way
// SIGHUP has its default effect.
Context AfterSignal(const Executor& ex, Duration d);

// After 1 s, writes "recieved SIGUSR2, ..." with the live tasks and the heap in use
// for every SIGUSR2. Never ends.
void ProcessStats(const Executor& ex);

}  // namespace quillmoth::common
