#include "common/memory_return.hpp"

#include <malloc.h>

#include <boost/asio/steady_timer.hpp>

#include "common/tasks.hpp"

namespace quillmoth::common {

void ReturnFreedMemory(const Executor& ex, Duration period, size_t threshold) {
  Spawn(ex, [](Executor ex, Duration period, size_t threshold) -> awaitable<void> {
    asio::steady_timer timer(ex);
    for (;;) {
      timer.expires_after(period);
      auto [ec] = co_await timer.async_wait(kUse);
      if (ec) co_return;
      if (mallinfo2().fordblks > threshold) malloc_trim(0);
    }
  }(ex, period, threshold));
}

}  // namespace quillmoth::common
