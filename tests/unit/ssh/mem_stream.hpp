/*
 * Bytes written at one end are appended to a shared pipe, and a Read at the other end copies them
 * out. Both ends share two pipes, one per direction, and a pipe's notifier wakes a reader that
 * found it empty. Nothing is locked, so both ends must run on the same single-threaded executor.
 * Closing either end closes both directions.
 */
#pragma once
// An in-memory pair of connected byte streams on one loop, for driving the client
// against a scripted peer without sockets.
#include <memory>
#include <utility>
#include <vector>

#include "common/stream.hpp"
#include "common/notifier.hpp"

namespace quillmoth::ssh::testing {

class MemPipe {
 public:
  explicit MemPipe(const Executor& ex) : signal(ex) {}
  std::vector<uint8_t> buf;
  size_t pos = 0;
  bool closed = false;
  common::Notifier signal;
};

class MemStream final : public common::ByteStream {
 public:
  MemStream(std::shared_ptr<MemPipe> in, std::shared_ptr<MemPipe> out) : in_(std::move(in)), out_(std::move(out)) {}
  ~MemStream() override { Close(); }

  awaitable<common::IoResult> Read(std::span<uint8_t> b) override {
    auto in = in_;
    for (;;) {
      if (closed_) co_return common::IoResult{0, common::ErrClosed()};
      size_t avail = in->buf.size() - in->pos;
      if (avail > 0) {
        size_t n = std::min(avail, b.size());
        std::copy_n(in->buf.begin() + static_cast<ptrdiff_t>(in->pos), n, b.begin());
        in->pos += n;
        if (in->pos == in->buf.size()) {
          in->buf.clear();
          in->pos = 0;
        }
        co_return common::IoResult{n, {}};
      }
      // Checked only after the buffer is empty, so bytes written before the peer closed are still
      // delivered ahead of EOF.
      if (in->closed) co_return common::IoResult{0, common::ErrEOF()};
      co_await in->signal.Wait();
    }
  }
  awaitable<common::IoResult> Write(std::span<const uint8_t> d) override {
    if (closed_ || out_->closed) co_return common::IoResult{0, common::ErrClosed()};
    out_->buf.insert(out_->buf.end(), d.begin(), d.end());
    out_->signal.Notify();
    co_return common::IoResult{d.size(), {}};
  }
  common::Error Close() override {
    if (closed_) return common::ErrClosed();
    closed_ = true;
    out_->closed = true;
    out_->signal.Notify();
    // Closing the inbound pipe too makes the peer's next Write fail and wakes a Read pending on
    // this end.
    in_->closed = true;
    in_->signal.Notify();
    return {};
  }

 private:
  std::shared_ptr<MemPipe> in_, out_;
  bool closed_ = false;
};

inline std::pair<std::shared_ptr<MemStream>, std::shared_ptr<MemStream>> MemStreamPair(const Executor& ex) {
  auto a = std::make_shared<MemPipe>(ex), b = std::make_shared<MemPipe>(ex);
  // The pipes are crossed: a is the first stream's input and the second's output.
  return {std::make_shared<MemStream>(a, b), std::make_shared<MemStream>(b, a)};
}

}  // namespace quillmoth::ssh::testing
