/*
 * Starts coroutines and tracks their end. Spawn wraps each task in a live counter and ends the
 * process if an exception escapes. TaskGroup builds on it for tasks that return errors: the first
 * error is kept and cancels the group's context, and Wait returns it once no task is left. The
 * group's fields have no lock, so Go, Wait and the tasks must not run in parallel.
 */
#include "common/tasks.hpp"

#include <exception>

#include "common/logger.hpp"

namespace quillmoth::common {
namespace {
std::atomic<int64_t> g_live{0};

awaitable<void> counted(awaitable<void> task) {
  g_live.fetch_add(1, std::memory_order_relaxed);
  // A destructor does the decrement, so it also happens when the task throws.
  struct Done {
    ~Done() { g_live.fetch_sub(1, std::memory_order_relaxed); }
  } done;
  co_await std::move(task);
}
}  // namespace

int64_t LiveTasks() { return g_live.load(std::memory_order_relaxed); }

void Spawn(const Executor& ex, awaitable<void> task) {
  asio::co_spawn(ex, counted(std::move(task)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      FatalText(std::string("internal error: ") + x.what());
    } catch (...) {
      FatalText("internal error: unknown exception");
    }
  });
}

// Shared by the group and its tasks, so tasks may outlive the TaskGroup object.
struct TaskGroup::State {
  Executor ex;
  Context ctx;
  std::function<void()> cancel;
  Error first;
  int running = 0;
  Context idle;  // cancelled whenever running drops to zero; replaced on the next Go
  std::function<void()> signal_idle;
};

TaskGroup::TaskGroup(const Executor& ex, const Context& parent) : s_(std::make_shared<State>()) {
  s_->ex = ex;
  std::tie(s_->ctx, s_->cancel) = Context::WithCancel(parent);
  std::tie(s_->idle, s_->signal_idle) = Context::NewEvent();
  // A new group has no tasks, so it starts out idle.
  s_->signal_idle();
}

TaskGroup::~TaskGroup() = default;

const Context& TaskGroup::context() const { return s_->ctx; }

void TaskGroup::Go(awaitable<Error> task) {
  // Counted here rather than when the task starts, so a Wait right after Go sees it. A fired event
  // stays fired, hence a new one when leaving idle.
  if (s_->running++ == 0) std::tie(s_->idle, s_->signal_idle) = Context::NewEvent();
  Spawn(s_->ex, [](std::shared_ptr<State> s, awaitable<Error> t) -> awaitable<void> {
    Error e = co_await std::move(t);
    // Later errors, often just the result of the cancel, do not replace the first.
    if (e && !s->first) {
      s->first = e;
      s->cancel();
    }
    if (--s->running == 0) s->signal_idle();
  }(s_, std::move(task)));
}

awaitable<Error> TaskGroup::Wait() {
  auto s = s_;
  while (s->running > 0) co_await s->idle.wait();
  // Cancels on success too, so whatever still hangs on the group's context ends.
  s->cancel();
  co_return s->first;
}

}  // namespace quillmoth::common
