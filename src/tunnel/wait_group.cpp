/*
 * Counts outstanding work for coroutines; a waiter rechecks the count after each wake-up, since it
 * may have risen again.
 */
#include "tunnel/wait_group.hpp"

namespace quillmoth::tunnel {

void WaitGroup::Add(int32_t d) {
  n_ += d;
  if (n_ <= 0) {
    n_ = 0;
    zero_.Notify();
  }
}

void WaitGroup::Done() {
  if (n_ > 0 && --n_ == 0) zero_.Notify();
}

void WaitGroup::DoneAll() {
  n_ = 0;
  zero_.Notify();
}

awaitable<void> WaitGroup::Wait() {
  while (n_ != 0) co_await zero_.Wait();
}

}  // namespace quillmoth::tunnel
