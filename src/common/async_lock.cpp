#include "common/async_lock.hpp"

namespace quillmoth::common {

AsyncLock::AsyncLock() { std::tie(released_, signal_) = Context::NewEvent(); }

awaitable<bool> AsyncLock::lock(const Context& ctx) {
  using namespace asio::experimental::awaitable_operators;
  while (locked_) {
    if (ctx.done()) co_return false;
    Context released = released_;
    co_await (released.wait() || ctx.wait());
  }
  locked_ = true;
  co_return true;
}

void AsyncLock::unlock() {
  locked_ = false;
  auto signal = std::move(signal_);
  std::tie(released_, signal_) = Context::NewEvent();
  if (signal) signal();
}

}  // namespace quillmoth::common
