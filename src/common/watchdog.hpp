#pragma once
// A deadline for work that cannot be cancelled by itself but ends when its stream is
// closed: once `limit` has passed, `on_expiry` runs (once) unless the watchdog was
// disarmed or destroyed first. Lives on the loop thread of its executor.
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>

#include "common/asio.hpp"
#include "common/context.hpp"
#include "common/duration.hpp"

namespace quillmoth::common {

class Watchdog {
 public:
  Watchdog(const Executor& ex, Duration limit, std::function<void()> on_expiry);
  ~Watchdog() { Disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Disarm();
  // Whether the limit passed and `on_expiry` ran.
  bool fired() const { return state_->fired; }

 private:
  struct State {
    asio::steady_timer timer;
    std::function<void()> on_expiry;
    bool fired = false;
    explicit State(const Executor& ex) : timer(ex) {}
  };
  std::shared_ptr<State> state_;
};

// A context that ends once `limit` has passed: bounds operations that take a context
// (dials, TLS handshakes). `passed()` tells a time-out from other failures.
class Deadline {
 public:
  Deadline(const Executor& ex, Duration limit)
      : event_(Context::NewEvent()), watchdog_(ex, limit, event_.second) {}
  const Context& context() const { return event_.first; }
  bool passed() const { return watchdog_.fired(); }
  void Disarm() { watchdog_.Disarm(); }

 private:
  std::pair<Context, std::function<void()>> event_;
  Watchdog watchdog_;
};

}  // namespace quillmoth::common
