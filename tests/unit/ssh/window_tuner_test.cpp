// The window tuner against a simulated path: a sender held to its window and the link's
// rate, bytes and window adjusts that each take half a round trip, and a consumer that
// drains at its own rate. The table gives the windows a channel goes through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <vector>

#include "ssh/connection/window_tuner.hpp"

namespace quillmoth::ssh::connection {
namespace {

using std::chrono::milliseconds;
constexpr uint32_t MiB = 1 << 20;

struct Path {
  double link;   // bytes per second each way
  milliseconds rtt;
  double drain;  // bytes per second the consumer takes
  double takes = 1e18;  // bytes it takes in all (then it stops reading)
};

// Windows the channel offers, in MiB, over `seconds` of a transfer on `p`. Adjusts go
// out at the tuner's step, as the channel sends them.
std::vector<uint32_t> Windows(const Path& p, WindowBudget& budget, double seconds = 6) {
  WindowTuner tuner(budget);
  const auto step = std::chrono::microseconds(500);
  const double dt = std::chrono::duration<double>(step).count();
  const long half = static_cast<long>(p.rtt / step / 2);
  uint64_t window = kTunerInitialWindow, credit = window, consumed = 0;
  double buffered = 0, drain_carry = 0, taken = 0;
  std::deque<double> to_receiver(static_cast<size_t>(half), 0.0);
  std::deque<uint64_t> to_sender(static_cast<size_t>(half), 0);
  std::vector<uint32_t> seen = {static_cast<uint32_t>(window / MiB)};
  TunerClock::time_point now{};
  for (long i = 0; i * dt < seconds; ++i, now += step) {
    const double sent = std::min<double>(static_cast<double>(credit), p.link * dt);
    credit -= static_cast<uint64_t>(sent);
    to_receiver.push_back(std::floor(sent));
    buffered += to_receiver.front();
    to_receiver.pop_front();
    credit += to_sender.front();
    to_sender.pop_front();
    drain_carry += p.drain * dt;
    const double d = std::min({buffered, std::floor(drain_carry), p.takes - taken});
    taken += d;
    drain_carry = std::min(drain_carry - d, 1.0);  // time the consumer idled is not saved up
    buffered -= d;
    consumed += static_cast<uint64_t>(d);
    uint64_t back = 0;
    if (consumed >= tuner.AdjustStep(static_cast<uint32_t>(window))) {
      const uint32_t grow =
          tuner.OnAdjust(now, static_cast<uint32_t>(window), consumed, static_cast<uint64_t>(buffered), p.rtt);
      back = consumed + grow;
      consumed = 0;
      if (grow > 0) {
        window += grow;
        seen.push_back(static_cast<uint32_t>(window / MiB));
      }
    }
    to_sender.push_back(back);
  }
  return seen;
}

TEST(WindowTuner, GrowsOnlyWhileTheWindowLimits) {
  constexpr double MB = 1e6;
  struct Case {
    const char* what;
    Path path;
    std::vector<uint32_t> windows;
  };
  const Case cases[] = {
      // The window covers the path: nothing to gain.
      {"loopback-like path", {1000 * MB, milliseconds(1), 2000 * MB}, {2}},
      {"short path", {50 * MB, milliseconds(20), 2000 * MB}, {2}},
      // Doubling until the window covers the bandwidth-delay product (5 MB, 10 MB).
      {"100 ms at 50 MB/s", {50 * MB, milliseconds(100), 2000 * MB}, {2, 4, 8}},
      {"200 ms at 50 MB/s", {50 * MB, milliseconds(200), 2000 * MB}, {2, 4, 8, 16}},
      // 40 MB in flight would be needed: the cap ends it.
      {"200 ms at 200 MB/s", {200 * MB, milliseconds(200), 2000 * MB}, {2, 4, 8, 16, 32}},
      // The consumer is the limit, not the window: it never grows, or stops early.
      {"consumer at 5 MB/s", {50 * MB, milliseconds(100), 5 * MB}, {2}},
      {"consumer at 30 MB/s", {50 * MB, milliseconds(100), 30 * MB}, {2, 4}},
      {"stalled consumer", {50 * MB, milliseconds(100), 0}, {2}},
      // A target that stopped reading at once: its socket buffers took 4.3 MB fast.
      {"consumer whose socket took 4.3 MB", {50 * MB, milliseconds(100), 2000 * MB, 4.3 * MB}, {2}},
  };
  for (const auto& c : cases) {
    WindowBudget budget(kProcessWindowBudget);
    EXPECT_EQ(Windows(c.path, budget), c.windows) << c.what;
  }
}

// One epoch of a fast consumer on a 100 ms path: the first call opens the epoch, the
// second (a round trip later, a whole window drained) asks to double.
uint32_t GrowOnce(WindowTuner& t, uint32_t window, TunerClock::time_point& now,
                  TunerClock::duration rtt = milliseconds(100)) {
  t.OnAdjust(now, window, kTunerProofBytes, 0, rtt);  // what it drained before
  now += rtt;
  return t.OnAdjust(now, window, window, 0, rtt);
}

TEST(WindowTuner, SharesTheProcessBudget) {
  WindowBudget budget(7 * MiB);
  TunerClock::time_point now{};
  auto a = std::make_unique<WindowTuner>(budget);
  WindowTuner b(budget);
  EXPECT_EQ(GrowOnce(*a, 2 * MiB, now), 2 * MiB);
  EXPECT_EQ(GrowOnce(*a, 4 * MiB, now), 4 * MiB);
  // What is left is granted, no more; then nothing.
  EXPECT_EQ(GrowOnce(b, 2 * MiB, now), 1 * MiB);
  EXPECT_EQ(GrowOnce(b, 3 * MiB, now), 0u);
  EXPECT_EQ(budget.left(), 0u);
  // A closed channel gives its share back, once.
  a->Release();
  a->Release();
  EXPECT_EQ(budget.left(), 6 * MiB);
  a.reset();
  EXPECT_EQ(budget.left(), 6 * MiB);
  EXPECT_EQ(GrowOnce(b, 3 * MiB, now), 3 * MiB);
  EXPECT_EQ(b.granted(), 4 * MiB);
}

TEST(WindowTuner, NeedsARoundTripAndAFullWindow) {
  WindowBudget budget(kProcessWindowBudget);
  TunerClock::time_point now{};
  WindowTuner t(budget);
  EXPECT_EQ(GrowOnce(t, 2 * MiB, now, TunerClock::duration::zero()), 0u) << "round trip unknown";
  // Data waiting unread: the consumer is behind, whatever it drained.
  t.OnAdjust(now, 2 * MiB, 0, 0, milliseconds(100));
  now += milliseconds(100);
  EXPECT_EQ(t.OnAdjust(now, 2 * MiB, 2 * MiB, 1 * MiB, milliseconds(100)), 0u);
  // Less per round trip than the adjusts keep in flight (half the window before it
  // grew) is not the window's fault.
  now += milliseconds(100);
  EXPECT_EQ(t.OnAdjust(now, 2 * MiB, 1 * MiB - 4096, 0, milliseconds(100)), 0u);
  // A window held small by its owner (a channel waiting for its target) stays its owner's.
  EXPECT_EQ(GrowOnce(t, 64 << 10, now), 0u);
  // At the cap it stays.
  EXPECT_EQ(GrowOnce(t, kTunerWindowCap, now), 0u);
  EXPECT_EQ(GrowOnce(t, 24 * MiB, now), 8 * MiB);
}

TEST(RoundTrip, LeastOfRecentSamples) {
  RoundTrip r;
  TunerClock::time_point now{};
  EXPECT_EQ(r.Get(), TunerClock::duration::zero());
  r.Sample(now, milliseconds(120));
  r.Sample(now + milliseconds(1), milliseconds(100));
  r.Sample(now + milliseconds(2), milliseconds(300));  // a reply that waited on the peer
  EXPECT_EQ(r.Get(), milliseconds(100));
  r.Sample(now + std::chrono::seconds(11), milliseconds(200));  // the path got longer
  EXPECT_EQ(r.Get(), milliseconds(100));
  r.Sample(now + std::chrono::seconds(22), milliseconds(210));
  EXPECT_EQ(r.Get(), milliseconds(200));
}

}  // namespace
}  // namespace quillmoth::ssh::connection
