#include "common/watchdog.hpp"

namespace quillmoth::common {

Watchdog::Watchdog(const Executor& ex, Duration limit, std::function<void()> on_expiry)
    : state_(std::make_shared<State>(ex)) {
  state_->on_expiry = std::move(on_expiry);
  state_->timer.expires_after(limit);
  state_->timer.async_wait([s = state_](const ErrorCode& ec) {
    if (ec || !s->on_expiry) return;
    s->fired = true;
    auto fn = std::move(s->on_expiry);
    s->on_expiry = nullptr;
    fn();
  });
}

void Watchdog::Disarm() {
  if (!state_->on_expiry) return;
  state_->on_expiry = nullptr;
  state_->timer.cancel();
}

}  // namespace quillmoth::common
