#pragma once
// A lock for coroutines on one loop thread.
#include "common/asio.hpp"
#include "common/context.hpp"
#include "common/notifier.hpp"

namespace quillmoth::common {

// A small lock for coroutines on one loop thread: lock() waits until it is free.
// Waiters re-check after every unlock, so a waiter that gives up loses nothing.
class AsyncLock {
 public:
  // Waits for the lock; false when `ctx` ended first (the lock is then not held).
  awaitable<bool> lock(const Context& ctx = Context::Background());
  void unlock();
  bool locked() const { return locked_; }

 private:
  bool locked_ = false;
  Notifier released_;
};

// Unlocks on every way out of a scope (including a coroutine frame destroyed early).
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncLock& l) : l_(&l) {}
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() {
    if (l_) l_->unlock();
  }

 private:
  AsyncLock* l_;
};

}  // namespace quillmoth::common
