#include "common/late_timer.hpp"

#include <time.h>

namespace quillmoth::common {
namespace {

Duration read_clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

ClockReading ReadClocks() { return ClockReading{read_clock(CLOCK_MONOTONIC), read_clock(CLOCK_BOOTTIME)}; }

std::optional<Duration> LateTimer::Tick(ClockReading now) {
  const std::optional<ClockReading> last = last_;
  last_ = now;
  if (!last) return std::nullopt;
  // The boot-time clock covers both ways of being away: time suspended (which the
  // monotonic clock skips) and time stopped (which both count).
  const Duration elapsed = now.boottime - last->boottime;
  if (elapsed - period_ <= tolerance_) return std::nullopt;
  return elapsed;
}

}  // namespace quillmoth::common
