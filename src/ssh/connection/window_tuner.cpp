#include "ssh/connection/window_tuner.hpp"

#include <algorithm>

namespace quillmoth::ssh::connection {

uint64_t WindowBudget::Take(uint64_t want) {
  uint64_t left = left_.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t got = std::min(want, left);
    if (got == 0) return 0;
    if (left_.compare_exchange_weak(left, left - got, std::memory_order_relaxed)) return got;
  }
}

WindowBudget& WindowBudget::Process() {
  static WindowBudget budget(kProcessWindowBudget);
  return budget;
}

void RoundTrip::Sample(TunerClock::time_point now, TunerClock::duration d) {
  if (d <= TunerClock::duration::zero()) d = TunerClock::duration(1);
  if (now - bucket_start_ >= kBucket) {
    previous_ = current_;
    current_ = {};
    bucket_start_ = now;
  }
  if (current_ == TunerClock::duration::zero() || d < current_) current_ = d;
}

TunerClock::duration RoundTrip::Get() const {
  if (current_ == TunerClock::duration::zero()) return previous_;
  if (previous_ == TunerClock::duration::zero()) return current_;
  return std::min(current_, previous_);
}

// One epoch lasts at least a round trip. At its end the window limited the channel
// when the owner drained per round trip at least what the adjusts keep in flight (the
// window less one adjust step) while little waited unread; a slower owner leaves data
// waiting or drains less, and the window stays. Until the
// channel drained its window and kTunerProofBytes, what it drained may sit in the
// target's socket buffers.
uint32_t WindowTuner::OnAdjust(TunerClock::time_point now, uint32_t window, uint64_t consumed, uint64_t buffered,
                               TunerClock::duration rtt) {
  if (released_) return 0;
  drained_ += consumed;
  if (!epoch_open_) {
    epoch_open_ = true;
    epoch_start_ = now;
    epoch_consumed_ = 0;
    return 0;
  }
  epoch_consumed_ += consumed;
  const auto elapsed = now - epoch_start_;
  if (rtt <= TunerClock::duration::zero() || elapsed < rtt) return 0;
  const double per_rtt = static_cast<double>(epoch_consumed_) * static_cast<double>(rtt.count()) /
                         static_cast<double>(elapsed.count());
  epoch_start_ = now;
  epoch_consumed_ = 0;
  const bool limited = per_rtt + AdjustStep(window) >= static_cast<double>(window) && buffered * 4 <= window;
  if (!limited || drained_ < window + kTunerProofBytes || window < limits_.initial || window >= limits_.cap) return 0;
  const uint64_t want = std::min<uint64_t>(window, limits_.cap - window);
  const uint64_t got = budget_->Take(want);
  granted_ += got;
  return static_cast<uint32_t>(got);
}

void WindowTuner::Release() {
  if (released_) return;
  released_ = true;
  budget_->Give(granted_);
}

}  // namespace quillmoth::ssh::connection
