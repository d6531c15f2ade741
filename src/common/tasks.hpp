#pragma once
// Starting tasks (coroutines) on the loop, and a group of tasks whose first error
// cancels the others. Every task started here is counted, so the statistics line can
// tell how many tasks are alive.
#include <atomic>
#include <functional>
#include <memory>

#include "common/asio.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace quillmoth::common {

// Number of tasks started with Spawn (or by a TaskGroup) that have not ended.
int64_t LiveTasks();

// Starts `task` detached on `ex`. An exception escaping the task is a broken
// invariant: it is logged and the process ends with status 1.
void Spawn(const Executor& ex, awaitable<void> task);

class TaskGroup {
 public:
  TaskGroup(const Executor& ex, const Context& parent);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // The group's own context: cancelled at the first error (or when the parent is).
  const Context& context() const;
  // Starts a task in the group.
  void Go(awaitable<Error> task);
  // Waits until every task started so far has ended; the first error, or none.
  awaitable<Error> Wait();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quillmoth::common
