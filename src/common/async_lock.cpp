/*
 * Implements the coroutine lock as a flag tested and set with no suspension between, so two
 * waiters cannot both take it.
 */
#include "common/async_lock.hpp"

namespace quillmoth::common {

awaitable<bool> AsyncLock::lock(const Context& ctx) {
  using namespace asio::experimental::awaitable_operators;
  while (locked_) {
    if (ctx.done()) co_return false;
    co_await (released_.Wait() || ctx.wait());
  }
  locked_ = true;
  co_return true;
}

void AsyncLock::unlock() {
  locked_ = false;
  released_.Notify();
}

}  // namespace quillmoth::common
