#include "tunnel/wait_group.hpp"

namespace quillmoth::tunnel {

WaitGroup::WaitGroup() {
  std::tie(zero_, signal_zero_) = common::Context::NewEvent();
  signal_zero_();
}

void WaitGroup::changed() {
  if (n_.load() == 0) {
    signal_zero_();
  } else if (zero_.done()) {
    std::tie(zero_, signal_zero_) = common::Context::NewEvent();
  }
}

void WaitGroup::Add(int32_t d) {
  n_.fetch_add(d);
  changed();
}

void WaitGroup::Done() {
  int32_t n = n_.load();
  if (n > 0 && n_.compare_exchange_strong(n, n - 1)) changed();
}

void WaitGroup::DoneAll() {
  while (n_.load() > 0) Done();
}

awaitable<void> WaitGroup::Wait() {
  while (n_.load() != 0) {
    common::Context zero = zero_;
    co_await zero.wait();
  }
}

}  // namespace quillmoth::tunnel
