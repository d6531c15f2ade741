/*
 * Turns process signals into contexts and log lines on the caller's event loop. A signal_set takes
 * a signal over while it is registered, and clearing it restores the default action, not an
 * earlier "ignore".
 */
#include "common/signals.hpp"

#include <boost/asio/signal_set.hpp>
#include <csignal>

#include "common/byte_size.hpp"
#include "common/logger.hpp"
#include "common/memory_return.hpp"
#include "common/tasks.hpp"

namespace quillmoth::common {

void InitProcessSignals() {
  // The default action of either signal ends the process. With SIGPIPE ignored, a write to a
  // closed peer fails with EPIPE instead.
  std::signal(SIGUSR2, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}

Context InterruptContext(const Executor& ex) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto signals = std::make_shared<asio::signal_set>(ex, SIGINT);
  // The handler holds the set's shared pointer, which keeps it registered after this function
  // returns.
  signals->async_wait([signals, cancel = cancel](const std::error_code& ec, int) {
    if (ec) return;
    signals->clear();  // a second interrupt now has the default effect
    cancel();
  });
  return ctx;
}

Context AfterSignal(const Executor& ex, Duration d) {
  auto [event, fire] = Context::NewEvent();
  // The values are passed as parameters, which the coroutine frame keeps; captures would dangle
  // once the temporary lambda is gone.
  Spawn(ex, [](Executor ex, Duration d, std::function<void()> fire) -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::signal_set hup(ex, SIGHUP);
    asio::steady_timer timer(ex, d);
    co_await (hup.async_wait(kUse) || timer.async_wait(kUse));
    // Cleared before firing, so SIGHUP has its default effect again by the time waiters go on.
    hup.clear();
    fire();
  }(ex, d, fire));
  return event;
}

void ProcessStats(const Executor& ex) {
  Spawn(ex, [](Executor ex) -> awaitable<void> {
    asio::steady_timer timer(ex, std::chrono::seconds(1));
    co_await timer.async_wait(kUse);
    asio::signal_set usr2(ex, SIGUSR2);
    for (;;) {
      auto [ec, sig] = co_await usr2.async_wait(kUse);
      if (ec) co_return;
      int64_t tasks = LiveTasks();
      if (tasks < 1) tasks = 1;
      Logf("recieved SIGUSR2, tasks: %d, heap in use: %s", tasks, ByteSize(HeapInUse()));
    }
  }(ex));
}

}  // namespace quillmoth::common
