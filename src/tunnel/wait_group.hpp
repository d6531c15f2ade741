#pragma once
// A counting wait group that cannot go below zero and can be released all at once.
#include <atomic>
#include <cstdint>

#include "common/context.hpp"

namespace quillmoth::tunnel {

class WaitGroup {
 public:
  WaitGroup();
  void Add(int32_t d);
  // Takes one off, only when the count is above zero.
  void Done();
  // Takes the count to zero, releasing every waiter.
  void DoneAll();
  // Completes once the count is zero.
  awaitable<void> Wait();
  int32_t count() const { return n_.load(); }

 private:
  void changed();
  std::atomic<int32_t> n_{0};
  common::Context zero_;  // cancelled while the count is zero
  std::function<void()> signal_zero_;
};

}  // namespace quillmoth::tunnel
