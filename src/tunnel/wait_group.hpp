#pragma once
// A counting wait group that cannot go below zero and can be released all at once.
#include <cstdint>

#include "common/asio.hpp"
#include "common/notifier.hpp"

namespace quillmoth::tunnel {

class WaitGroup {
 public:
  void Add(int32_t d);
  // Takes one off, only when the count is above zero.
  void Done();
  // Takes the count to zero, releasing every waiter.
  void DoneAll();
  // Completes once the count is zero.
  awaitable<void> Wait();
  int32_t count() const { return n_; }

 private:
  int32_t n_ = 0;
  common::Notifier zero_;  // notified whenever the count reaches zero
};

}  // namespace quillmoth::tunnel
