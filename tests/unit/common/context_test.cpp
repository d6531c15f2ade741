// Cancellation contexts, task groups and Pipe on a real event loop.
#include <gtest/gtest.h>

#include "common/context.hpp"
#include "common/conn_count.hpp"
#include "net/pipe.hpp"
#include "common/tasks.hpp"
#include "test_support/memory_stream.hpp"

using namespace quillmoth;
using namespace quillmoth::common;
using namespace std::chrono_literals;

namespace {
template <typename F>
void run(F f) {
  asio::io_context io;
  Spawn(io.get_executor(), f());
  io.run_for(10s);
}
}  // namespace

TEST(Context, CancelPropagatesToDescendantsOnly) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_gc] = Context::WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(parent.done());
  cancel_parent();
  EXPECT_TRUE(parent.done());
  EXPECT_FALSE(Context::Background().done());
}

TEST(Context, WaitAndSleepObserveCancel) {
  bool woke = false, slept_full = true;
  run([&]() -> awaitable<void> {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, 20ms);
    t.async_wait([cancel = cancel](auto) { cancel(); });
    co_await ctx.wait();
    woke = true;
    slept_full = co_await ctx.sleep(10s);
  });
  EXPECT_TRUE(woke);
  EXPECT_FALSE(slept_full);
}

TEST(TaskGroup, FirstErrorCancelsTheOthers) {
  Error result;
  bool other_saw_cancel = false;
  run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskGroup g(ex, Context::Background());
    Context gctx = g.context();
    g.Go([](Context c, bool& saw) -> awaitable<Error> {
      saw = !(co_await c.sleep(10s));
      co_return Error{};
    }(gctx, other_saw_cancel));
    g.Go([]() -> awaitable<Error> { co_return Error::New("first"); }());
    g.Go([]() -> awaitable<Error> { co_return Error::New("second"); }());
    result = co_await g.Wait();
  });
  EXPECT_EQ(result.text(), "first");
  EXPECT_TRUE(other_saw_cancel);
}

TEST(Pipe, CopiesBothWaysAndClosesBothOnce) {
  std::pair<int64_t, int64_t> counts{-1, -1};
  test_support::MemoryStreamPair a, b;
  run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Far ends: send through a (then half-close), receive through b; b's far end
    // answers and closes.
    Spawn(ex, [](test_support::MemoryStreamPair& a) -> awaitable<void> {
      std::string msg(100000, 'x');
      co_await a.far->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
      a.far->CloseWrite();
    }(a));
    Spawn(ex, [](test_support::MemoryStreamPair& b) -> awaitable<void> {
      uint8_t buf[4096];
      size_t got = 0;
      while (got < 100000) {
        auto r = co_await b.far->Read(buf);
        if (r.err) co_return;
        got += r.value;
      }
      co_await b.far->Write({reinterpret_cast<const uint8_t*>("reply"), 5});
      b.far->Close();
    }(b));
    counts = co_await net::Pipe(*a.near, *b.near);
  });
  EXPECT_EQ(counts.first, 100000);
  EXPECT_EQ(counts.second, 5);
  EXPECT_TRUE(a.near->closed());
  EXPECT_TRUE(b.near->closed());
  EXPECT_EQ(a.near->close_calls(), 1);
  EXPECT_EQ(b.near->close_calls(), 1);
}

TEST(Pipe, ImmediateEndReturnsZeros) {
  std::pair<int64_t, int64_t> counts{-1, -1};
  test_support::MemoryStreamPair a, b;
  a.far->Close();  // both streams end at once, nothing sent
  b.far->Close();
  run([&]() -> awaitable<void> { counts = co_await net::Pipe(*a.near, *b.near); });
  EXPECT_EQ(counts, std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_TRUE(b.near->closed());
}

// Each end sends, then half-closes; the answer that follows the first half-close
// still arrives, and both streams close once, after both directions ended.
TEST(Pipe, HalfCloseCarriesOnTheOtherDirection) {
  std::pair<int64_t, int64_t> counts{-1, -1};
  std::string answer_seen;
  test_support::MemoryStreamPair a, b;
  run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Spawn(ex, [](test_support::MemoryStreamPair& a, std::string& seen) -> awaitable<void> {
      co_await a.far->Write({reinterpret_cast<const uint8_t*>("request"), 7});
      a.far->CloseWrite();
      uint8_t buf[64];
      for (;;) {
        auto r = co_await a.far->Read(buf);
        seen.append(reinterpret_cast<char*>(buf), r.value);
        if (r.err) co_return;
      }
    }(a, answer_seen));
    Spawn(ex, [](test_support::MemoryStreamPair& b) -> awaitable<void> {
      uint8_t buf[64];
      std::string got;
      for (;;) {  // the target answers only once its input has ended
        auto r = co_await b.far->Read(buf);
        got.append(reinterpret_cast<char*>(buf), r.value);
        if (r.err) break;
      }
      std::string reply = "answer to " + got;
      co_await b.far->Write({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
      b.far->CloseWrite();
    }(b));
    counts = co_await net::Pipe(*a.near, *b.near);
  });
  EXPECT_EQ(answer_seen, "answer to request");
  EXPECT_EQ(counts, std::make_pair(int64_t{7}, int64_t{17}));
  EXPECT_EQ(a.near->close_calls(), 1);
  EXPECT_EQ(b.near->close_calls(), 1);
}

TEST(ConnCount, Text) {
  ConnCount c;
  EXPECT_EQ(c.String(), "[0/0]");
  EXPECT_EQ(c.New(), 1);
  c.Open();
  EXPECT_EQ(c.New(), 2);
  c.Open();
  c.Close();
  EXPECT_EQ(c.String(), "[1/2]");
  EXPECT_EQ(c.Count(), 2);
}

TEST(Context, DroppedIntermediateStillPropagates) {
  auto [root, cancel_root] = Context::WithCancel(Context::Background());
  Context leaf;
  {
    auto [middle, cancel_middle] = Context::WithCancel(root);
    leaf = Context::WithCancel(middle).first;
  }  // nobody holds the middle context any more
  cancel_root();
  EXPECT_TRUE(leaf.done());
}
