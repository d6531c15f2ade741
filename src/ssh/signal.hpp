#pragma once
// A wake-up for coroutines of one loop: Wait() suspends until the next Notify(),
// which wakes every waiter. Waiters re-check their condition in a loop, so a
// notification with nobody waiting is simply lost.
#include <boost/asio/steady_timer.hpp>

#include "common/asio.hpp"

namespace quillmoth::ssh {

class Signal {
 public:
  explicit Signal(const Executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  awaitable<void> Wait() { co_await timer_.async_wait(kUse); }
  // Like Wait, for at most `d`; false when the time ran out. Only for a signal with a
  // single waiter (the deadline is shared).
  template <typename Duration>
  awaitable<bool> WaitFor(Duration d) {
    timer_.expires_after(d);
    auto [ec] = co_await timer_.async_wait(kUse);
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_return ec == asio::error::operation_aborted;
  }
  void Notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace quillmoth::ssh
