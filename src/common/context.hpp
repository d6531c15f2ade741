#pragma once
// Cancellation context: cancelled once, observed by any number of tasks; contexts
// derive from one another and cancelling one cancels its descendants. Also serves as
// a one-shot event (an "event" is a context that some task cancels to signal).
//
// Tasks of the program run on one io_context thread; the state is still guarded by a
// mutex so that cancel() may be called from another thread (callbacks then run on
// that thread, so they must only post work or touch thread-safe state).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "common/asio.hpp"
#include "common/duration.hpp"

namespace quillmoth::common {

class Context;

// Undoes an on_cancel registration when destroyed.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&& o) noexcept {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    return *this;
  }
  ~CancelRegistration() { reset(); }
  void reset();

 private:
  friend class Context;
  std::weak_ptr<void> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that is never cancelled.
  static Context Background();
  // A child context and its cancel function.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // A fresh root context that only its cancel function ends (a one-shot event).
  static std::pair<Context, std::function<void()>> NewEvent();

  Context() : Context(Background()) {}

  bool done() const;
  // Completes when the context is cancelled (at once when it already is). Supports
  // per-operation cancellation, so it can take part in `||` races.
  awaitable<void> wait() const;
  // Runs `fn` once when cancelled; at once (inline) if already cancelled.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

  // Sleeps for `d`; returns false when the context ended first.
  awaitable<bool> sleep(Duration d) const;

  // Cancels this context (and its descendants).
  void cancel() const;

 private:
  friend class CancelRegistration;
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace quillmoth::common
