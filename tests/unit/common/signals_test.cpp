// Process signals: SIGINT cancels the interrupt context once, SIGHUP cuts a wait short.
#include <gtest/gtest.h>

#include <csignal>

#include "common/signals.hpp"
#include "common/tasks.hpp"

using namespace quillmoth;
using namespace quillmoth::common;
using namespace std::chrono_literals;

TEST(Signals, InterruptCancelsAndHangupCutsAWaitShort) {
  asio::io_context io;
  auto ex = io.get_executor();
  Context interrupted = InterruptContext(ex);
  bool hup_early = false;
  bool timer_fired = false;
  Spawn(ex, [](Executor ex, bool& hup_early, bool& timer_fired) -> awaitable<void> {
    // A hang-up during a long wait ends it at once.
    auto start = std::chrono::steady_clock::now();
    Context wait = AfterSignal(ex, 30s);
    asio::steady_timer t(ex, 50ms);
    co_await t.async_wait(kUse);
    std::raise(SIGHUP);
    co_await wait.wait();
    hup_early = std::chrono::steady_clock::now() - start < 10s;
    // Without a signal the wait ends by its timer.
    Context short_wait = AfterSignal(ex, 20ms);
    co_await short_wait.wait();
    timer_fired = true;
    std::raise(SIGINT);
  }(ex, hup_early, timer_fired));
  io.run_for(10s);
  EXPECT_TRUE(hup_early);
  EXPECT_TRUE(timer_fired);
  EXPECT_TRUE(interrupted.done());
}
