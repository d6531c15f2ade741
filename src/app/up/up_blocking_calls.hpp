#pragma once
// Blocking calls of `up` (the gateway's HTTPS requests, the certificate cache) made
// one at a time on a thread of their own: the tunnels on the loop go on meanwhile, and
// the process-wide gateway client is never used by two calls at once.
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/thread_pool.hpp>

#include "common/asio.hpp"
#include "common/context.hpp"

namespace quillmoth::app {

class BlockingCalls {
 public:
  explicit BlockingCalls(Executor loop) : loop_(std::move(loop)) {}

  // Runs `call` on the worker thread after the calls queued before it; its result, or
  // nothing when `ctx` ends first (the call still runs to its end; what it returns is
  // dropped). Results come back on the loop.
  template <typename R>
  awaitable<std::optional<R>> Run(std::function<R()> call, common::Context ctx) {
    using namespace asio::experimental::awaitable_operators;
    auto [done, fire] = common::Context::NewEvent();
    auto result = std::make_shared<std::optional<R>>();
    start(std::move(call), result, fire);
    co_await (done.wait() || ctx.wait());
    co_return std::move(*result);
  }

 private:
  // Outside the coroutine above: GCC 12 mishandles init-captures of lambdas written
  // inside a coroutine.
  template <typename R>
  void start(std::function<R()> call, std::shared_ptr<std::optional<R>> result, std::function<void()> fire) {
    asio::post(worker_, [call = std::move(call), result, fire, loop = loop_]() mutable {
      R value = call();
      asio::post(loop, [result, fire, value = std::move(value)]() mutable {
        *result = std::move(value);
        fire();
      });
    });
  }

  Executor loop_;
  asio::thread_pool worker_{1};
};

}  // namespace quillmoth::app
