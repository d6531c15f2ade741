/*
 * Two stream objects share one state block that holds a byte queue for each direction. Write
 * appends to the peer's queue and fires the shared event; Read drains its own queue, and when that
 * is empty it sleeps on the event and then looks at the state again. The queues have no size
 * limit, so a write does not wait for a reader. No lock guards the state, so both ends must run
 * where their coroutines cannot overlap on different threads.
 */
#pragma once
// An in-memory connected pair of byte streams for tests: bytes written on one end are
// read on the other. Closing either end ends both directions, like a socket pair;
// CloseWrite ends one direction only (the reader sees EOF once it has drained it).
#include <deque>
#include <memory>

#include "common/context.hpp"
#include "common/stream.hpp"

namespace quillmoth::test_support {

class MemoryStream final : public common::ByteStream {
 public:
  struct Shared {
    std::deque<uint8_t> to_a, to_b;
    bool closed = false, eof_to_a = false, eof_to_b = false;
    common::Context changed;
    std::function<void()> signal;
    Shared() { std::tie(changed, signal) = common::Context::NewEvent(); }
    // Installs a fresh event before firing the old one, so a reader that wakes and finds nothing
    // to do waits on the new event instead of one that has already fired.
    void notify() {
      auto old = signal;
      std::tie(changed, signal) = common::Context::NewEvent();
      old();
    }
  };

  MemoryStream(std::shared_ptr<Shared> s, bool is_a) : s_(std::move(s)), is_a_(is_a) {}

  awaitable<common::IoResult> Read(std::span<uint8_t> buf) override {
    auto s = s_;
    auto& in = is_a_ ? s->to_a : s->to_b;
    const bool& eof = is_a_ ? s->eof_to_a : s->eof_to_b;
    for (;;) {
      if (closed_) co_return common::IoResult{0, common::ErrClosed()};
      if (!in.empty()) {
        size_t n = std::min(buf.size(), in.size());
        std::copy_n(in.begin(), n, buf.begin());
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
        co_return common::IoResult{n, {}};
      }
      // Looked at only once the queue is empty, so bytes sent before a close still arrive: after
      // Write of 3 bytes and Close, the far end reads the 3 bytes and then EOF.
      if (s->closed || eof) co_return common::IoResult{0, common::ErrEOF()};
      common::Context wait_on = s->changed;
      co_await wait_on.wait();
    }
  }

  awaitable<common::IoResult> Write(std::span<const uint8_t> data) override {
    if (closed_) co_return common::IoResult{0, common::ErrClosed()};
    if (s_->closed || write_closed_) co_return common::IoResult{0, common::Error::New("write: broken pipe")};
    auto& out = is_a_ ? s_->to_b : s_->to_a;
    out.insert(out.end(), data.begin(), data.end());
    s_->notify();
    co_return common::IoResult{data.size(), {}};
  }

  common::Error Close() override {
    // Counted before the check, so a repeated close shows in close_calls() too.
    ++close_calls_;
    if (closed_) return common::ErrClosed();
    closed_ = true;
    s_->closed = true;
    s_->notify();
    return {};
  }

  common::Error CloseWrite() override {
    if (closed_) return common::ErrClosed();
    write_closed_ = true;
    (is_a_ ? s_->eof_to_b : s_->eof_to_a) = true;
    s_->notify();
    return {};
  }

  bool closed() const { return closed_; }
  int close_calls() const { return close_calls_; }

 private:
  std::shared_ptr<Shared> s_;
  bool is_a_;
  bool closed_ = false, write_closed_ = false;
  int close_calls_ = 0;
};

struct MemoryStreamPair {
  std::shared_ptr<MemoryStream> near, far;
  MemoryStreamPair() {
    auto s = std::make_shared<MemoryStream::Shared>();
    near = std::make_shared<MemoryStream>(s, true);
    far = std::make_shared<MemoryStream>(s, false);
  }
};

}  // namespace quillmoth::test_support
