#include "net/pipe.hpp"

#include <algorithm>
#include <memory>

namespace quillmoth::net {

using namespace common;  // errors and contexts of the core
namespace {

struct PipeState {
  ByteStream& a;
  ByteStream& b;
  int ended = 0;
  bool closed = false;
  void close_both() {
    if (closed) return;
    closed = true;
    a.Close();
    b.Close();
  }
};

struct Moved {
  int64_t total = 0;
  bool clean_end = false;  // the source ended with EOF
};

void count(std::atomic<uint64_t>* live, size_t n) {
  if (live != nullptr && n > 0) live->fetch_add(n, std::memory_order_relaxed);
}

// The destination of a direct transfer, as the observer sees it: what the source wrote
// from its own buffers is shown once written, and everything else goes straight on.
class ObservedWrites final : public ByteStream {
 public:
  ObservedWrites(ByteStream& to, PipeObserver& observer, bool a_to_b) : to_(to), observer_(observer), a_to_b_(a_to_b) {}
  awaitable<IoResult> Read(std::span<uint8_t> buf) override { return to_.Read(buf); }
  awaitable<IoResult> Write(std::span<const uint8_t> data) override {
    IoResult r = co_await to_.Write(data);
    observer_.Moved(a_to_b_, data.first(r.value));
    co_return r;
  }
  awaitable<IoResult> WriteAll(std::span<const std::span<const uint8_t>> pieces) override {
    IoResult r = co_await to_.WriteAll(pieces);
    size_t left = r.value;
    for (auto piece : pieces) {
      if (left == 0) break;
      const size_t n = std::min(left, piece.size());
      observer_.Moved(a_to_b_, piece.first(n));
      left -= n;
    }
    co_return r;
  }
  Error Close() override { return to_.Close(); }
  Error CloseWrite() override { return to_.CloseWrite(); }

 private:
  ByteStream& to_;
  PipeObserver& observer_;
  bool a_to_b_;
};

// A source with buffers of its own writes from them: no buffer of ours, no copy.
awaitable<Moved> move_direct(ByteStream& from, ByteStream& to, std::atomic<uint64_t>* live) {
  Moved m;
  for (;;) {
    Transfer t = co_await from.WriteTo(to);
    m.total += static_cast<int64_t>(t.moved);
    count(live, t.moved);
    if (t.write_err) co_return m;
    if (t.read_err) {
      m.clean_end = t.read_err.is(ErrEOF());
      co_return m;
    }
  }
}

awaitable<Moved> move_through_buffer(ByteStream& from, ByteStream& to, std::atomic<uint64_t>* live,
                                     PipeObserver* observer, bool a_to_b) {
  size_t size = kPipeBufferSize;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size]);
  Moved m;
  for (;;) {
    IoResult r = co_await from.Read({buf.get(), size});
    if (r.value > 0) {
      IoResult w = co_await to.Write({buf.get(), r.value});
      m.total += static_cast<int64_t>(w.value);
      count(live, w.value);
      if (observer != nullptr) observer->Moved(a_to_b, {buf.get(), w.value});
      if (w.err) co_return m;
    }
    if (r.err) {
      m.clean_end = r.err.is(ErrEOF());
      co_return m;
    }
    size_t next = size;
    if (r.value == size) next = std::min(size * 2, kPipeBufferMax);
    if (r.value < kPipeBufferSize / 2) next = kPipeBufferSize;
    if (next != size) {
      size = next;
      buf.reset(new uint8_t[size]);
    }
  }
}

awaitable<int64_t> copy(ByteStream& from, ByteStream& to, PipeState& st, std::atomic<uint64_t>* live,
                        PipeObserver* observer, bool a_to_b) {
  Moved m;
  if (from.OffersWriteTo() && observer != nullptr) {
    ObservedWrites observed(to, *observer, a_to_b);
    m = co_await move_direct(from, observed, live);
  } else if (from.OffersWriteTo()) {
    m = co_await move_direct(from, to, live);
  } else {
    m = co_await move_through_buffer(from, to, live, observer, a_to_b);
  }
  if (observer != nullptr) observer->Ended(a_to_b);
  // The last direction to end, or one that ended badly, closes both streams; the
  // first clean end only tells the other side that no more data comes.
  const bool last = ++st.ended == 2;
  if (last || !m.clean_end || st.closed || to.CloseWrite()) st.close_both();
  co_return m.total;
}

}  // namespace

awaitable<std::pair<int64_t, int64_t>> Pipe(ByteStream& a, ByteStream& b, PipeCounts* counts,
                                            PipeObserver* observer) {
  using namespace asio::experimental::awaitable_operators;
  PipeState st{a, b};
  auto [sent, received] = co_await (copy(a, b, st, counts ? &counts->a_to_b : nullptr, observer, true) &&
                                    copy(b, a, st, counts ? &counts->b_to_a : nullptr, observer, false));
  co_return std::make_pair(sent, received);
}

}  // namespace quillmoth::net
