/*
 * Implements cancellation as a shared state holding a flag and a map of callbacks. Cancelling sets
 * the flag once and runs the callbacks; a child registers its own cancel as a callback of its
 * parent, which is how cancellation travels down. The waits are timers that such a callback cuts
 * short.
 */
#include "common/context.hpp"

#include <vector>

namespace quillmoth::common {

struct Context::State {
  std::mutex mu;
  bool cancelled = false;
  bool cancellable = true;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::shared_ptr<State> parent;   // a child keeps its ancestors alive, as they feed it
  CancelRegistration parent_link;  // keeps the child registered in its parent

  void cancel() {
    std::map<uint64_t, std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      // Callbacks are taken out under the lock but run after it is released, since one that
      // registers or resets on this context would otherwise lock the same mutex twice.
      fns.swap(callbacks);
    }
    for (auto& [id, fn] : fns) fn();
  }
};

void CancelRegistration::reset() {
  if (auto s = std::static_pointer_cast<Context::State>(state_.lock())) {
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id_);
  }
  state_.reset();
}

Context Context::Background() {
  static const std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(bg);
}

std::pair<Context, std::function<void()>> Context::NewEvent() {
  auto s = std::make_shared<State>();
  std::weak_ptr<State> weak = s;
  return {Context(s), [weak] {
            if (auto p = weak.lock()) p->cancel();
          }};
}

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  auto [child, cancel] = NewEvent();
  // The child owns its parent, so the parent's callback holds the child weakly; a strong pointer
  // would form a cycle.
  std::weak_ptr<State> weak = child.s_;
  child.s_->parent = parent.s_;
  child.s_->parent_link = parent.on_cancel([weak] {
    if (auto p = weak.lock()) p->cancel();
  });
  return {child, cancel};
}

bool Context::done() const {
  std::lock_guard lock(s_->mu);
  return s_->cancelled;
}

CancelRegistration Context::on_cancel(std::function<void()> fn) const {
  CancelRegistration reg;
  // The background context lives for the whole program, so storing callbacks that can never run
  // would only pile them up.
  if (!s_->cancellable) return reg;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->cancelled) {
      reg.id_ = s_->next_id++;
      s_->callbacks.emplace(reg.id_, std::move(fn));
      reg.state_ = std::static_pointer_cast<void>(s_);
      return reg;
    }
  }
  fn();
  return reg;
}

void Context::cancel() const {
  if (s_->cancellable) s_->cancel();
}

awaitable<void> Context::wait() const {
  if (done()) co_return;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                     asio::steady_timer::time_point::max());
  auto reg = on_cancel([timer] { timer->cancel(); });
  // A cancel that came before the wait below has started finds nothing to interrupt, and this
  // timer never expires by itself, so the flag is checked again.
  if (done()) co_return;
  co_await timer->async_wait(kUse);
}

awaitable<bool> Context::sleep(Duration d) const {
  if (done()) co_return false;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, d);
  bool fired_by_cancel = false;
  auto reg = on_cancel([timer, &fired_by_cancel] {
    fired_by_cancel = true;
    timer->cancel();
  });
  co_await timer->async_wait(kUse);
  reg.reset();
  co_return !fired_by_cancel && !done();
}

}  // namespace quillmoth::common
