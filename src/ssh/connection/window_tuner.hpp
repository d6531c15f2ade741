#pragma once
// How large a channel's receive window should be. Throughput of one channel is at most
// its window per round trip, so a fixed window starves a long path; a large window for
// every channel lets slow consumers pin memory. The tuner grows a channel's window only
// while the window is what limits it (the owner drains as fast as data arrives and a
// window's worth goes by within about a round trip), up to a cap per channel and within
// a budget shared by the whole process. No I/O: times and amounts come from the caller.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace quillmoth::ssh::connection {

using TunerClock = std::chrono::steady_clock;

inline constexpr uint32_t kTunerInitialWindow = 2 << 20;
inline constexpr uint32_t kTunerWindowCap = 32 << 20;
inline constexpr uint64_t kProcessWindowBudget = uint64_t{256} << 20;
// A target's socket takes a few MiB without the target reading any (the send buffer
// grows to tcp_wmem's 4 MiB): a channel grows only once it drained this much more
// than its window, so a target that stopped at once never looks fast.
inline constexpr uint64_t kTunerProofBytes = 8 << 20;

// Bytes of window growth (beyond each channel's initial window) that all channels may
// hold at once. Thread-safe: several connections may share it.
class WindowBudget {
 public:
  explicit WindowBudget(uint64_t bytes) : left_(bytes) {}
  WindowBudget(const WindowBudget&) = delete;
  WindowBudget& operator=(const WindowBudget&) = delete;

  // Takes up to `want` bytes; returns how many it got.
  uint64_t Take(uint64_t want);
  void Give(uint64_t n) { left_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t left() const { return left_.load(std::memory_order_relaxed); }

  // The budget of this process's channels.
  static WindowBudget& Process();

 private:
  std::atomic<uint64_t> left_;
};

// The round trip of one connection: the least of the recent samples. Every sample is
// at least the true round trip (a reply waits for the peer, data past a window adjust
// waits for the adjust to reach the sender), so the least is the closest; samples
// older than two buckets are forgotten so that a path that got longer is seen.
class RoundTrip {
 public:
  void Sample(TunerClock::time_point now, TunerClock::duration d);
  // Zero while nothing was measured.
  TunerClock::duration Get() const;

 private:
  static constexpr TunerClock::duration kBucket = std::chrono::seconds(10);
  TunerClock::time_point bucket_start_{};
  TunerClock::duration current_{}, previous_{};  // zero: no sample
};

struct TunerLimits {
  uint32_t initial = kTunerInitialWindow;  // a window below this is its owner's business
  uint32_t cap = kTunerWindowCap;
};

class WindowTuner {
 public:
  explicit WindowTuner(WindowBudget& budget, TunerLimits limits = {}) : budget_(&budget), limits_(limits) {}
  ~WindowTuner() { Release(); }
  WindowTuner(const WindowTuner&) = delete;
  WindowTuner& operator=(const WindowTuner&) = delete;

  // Called when the channel gives window back: `consumed` bytes were drained by the
  // owner since the last call, `buffered` still wait for it, `window` is the window
  // offered in all, `rtt` the connection's round trip (zero: unknown). Returns the
  // bytes to add to the window (sent with this adjust), or 0.
  uint32_t OnAdjust(TunerClock::time_point now, uint32_t window, uint64_t consumed, uint64_t buffered,
                    TunerClock::duration rtt);
  // Consumed bytes that make the channel give window back: half of it while the window
  // is as it started (so a channel that never grows behaves as before), a quarter once
  // it grew, so that three quarters stay in flight.
  uint32_t AdjustStep(uint32_t window) const { return granted_ > 0 ? window / 4 : window / 2; }
  // The channel is closed: its growth goes back to the budget (once).
  void Release();
  uint64_t granted() const { return granted_; }

 private:
  WindowBudget* budget_;
  TunerLimits limits_;
  uint64_t granted_ = 0;
  uint64_t drained_ = 0;  // by the owner, over the channel's life
  bool released_ = false;
  bool epoch_open_ = false;
  TunerClock::time_point epoch_start_{};
  uint64_t epoch_consumed_ = 0;
};

}  // namespace quillmoth::ssh::connection
