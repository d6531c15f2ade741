// The sleep and stop detector, driven by made-up clock readings.
#include <gtest/gtest.h>

#include "common/late_timer.hpp"

using namespace quillmoth::common;
using namespace std::chrono_literals;

TEST(LateTimer, TellsSleepAndStopFromALateTick) {
  struct Case {
    const char* what;
    Duration monotonic_step, boottime_step;  // how far each clock moved since the last tick
    std::optional<Duration> want;
  };
  const Case cases[] = {
      {"on time", 1s, 1s, std::nullopt},
      {"a loaded machine, within the tolerance", 2900ms, 2900ms, std::nullopt},
      {"stopped 40 s (both clocks ran)", 40s, 40s, 40s},
      {"suspended 40 s (the monotonic clock stood still)", 0s, 40s, 40s},
      {"just past the tolerance", 3100ms, 3100ms, 3100ms},
  };
  for (const Case& c : cases) {
    LateTimer late(1s, 2s);
    ClockReading now{100s, 500s};
    EXPECT_EQ(late.Tick(now), std::nullopt) << c.what << ": the first tick has nothing to compare";
    now = {now.monotonic + 1s, now.boottime + 1s};
    EXPECT_EQ(late.Tick(now), std::nullopt) << c.what;
    now = {now.monotonic + c.monotonic_step, now.boottime + c.boottime_step};
    EXPECT_EQ(late.Tick(now), c.want) << c.what;
    // Once reported, the next punctual tick is quiet again.
    now = {now.monotonic + 1s, now.boottime + 1s};
    EXPECT_EQ(late.Tick(now), std::nullopt) << c.what;
  }
}

TEST(LateTimer, RealClocksAgree) {
  const ClockReading a = ReadClocks();
  const ClockReading b = ReadClocks();
  EXPECT_GE(b.monotonic, a.monotonic);
  EXPECT_GE(b.boottime, a.boottime);
  // Boot time counts suspends on top of the monotonic clock, never less.
  EXPECT_GE(a.boottime + 1ms, a.monotonic);
}
