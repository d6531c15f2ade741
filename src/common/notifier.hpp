#pragma once
// The one wake-up for coroutines of one loop: Wait() suspends until the next Notify(),
// which wakes every waiter. Waiters re-check their condition in a loop, so a
// notification with nobody waiting is simply lost. Wait() takes part in `||` races
// (a cancelled wait leaves the others waiting).
#include <boost/asio/steady_timer.hpp>
#include <optional>

#include "common/asio.hpp"

namespace quillmoth::common {

class Notifier {
 public:
  // Without an executor the first Wait() takes its coroutine's.
  Notifier() = default;
  explicit Notifier(const Executor& ex) : timer_(std::in_place, ex, asio::steady_timer::time_point::max()) {}

  awaitable<void> Wait() {
    if (!timer_) timer_.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer_->async_wait(kUse);
  }
  // Like Wait, for at most `d`; false when the time ran out. Only for a notifier with
  // a single waiter (the deadline is shared).
  template <typename Duration>
  awaitable<bool> WaitFor(Duration d) {
    if (!timer_) timer_.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    timer_->expires_after(d);
    auto [ec] = co_await timer_->async_wait(kUse);
    timer_->expires_at(asio::steady_timer::time_point::max());
    co_return ec == asio::error::operation_aborted;
  }
  void Notify() {
    if (timer_) timer_->cancel();
  }

 private:
  std::optional<asio::steady_timer> timer_;
};

}  // namespace quillmoth::common
