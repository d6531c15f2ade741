#pragma once
// Tells that the machine slept or the process was stopped, from a periodic timer: the
// caller reads both clocks at each tick. CLOCK_BOOTTIME goes on while the machine is
// suspended and CLOCK_MONOTONIC does not; a stopped process (SIGSTOP, a debugger) sees
// both run on while its timer cannot fire. Either way the boot-time clock has moved on
// far more than one period since the last tick. Holds no clock of its own, so tests
// drive it with made-up readings.
#include <optional>

#include "common/duration.hpp"

namespace quillmoth::common {

struct ClockReading {
  Duration monotonic{0};
  Duration boottime{0};
};

// Both clocks of this machine now.
ClockReading ReadClocks();

class LateTimer {
 public:
  // `period`: how often the caller ticks; `tolerance`: lateness that is only a busy
  // loop or a loaded machine, never reported.
  LateTimer(Duration period, Duration tolerance) : period_(period), tolerance_(tolerance) {}

  // One tick, with the clocks read now. When the time since the last tick exceeds the
  // period by more than the tolerance, returns that time (how long the process was away,
  // slept or stopped); nothing otherwise, and at the first tick.
  std::optional<Duration> Tick(ClockReading now);

 private:
  Duration period_, tolerance_;
  std::optional<ClockReading> last_;
};

}  // namespace quillmoth::common
