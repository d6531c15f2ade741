#include "net/pipe.hpp"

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

awaitable<int64_t> copy(ByteStream& from, ByteStream& to, PipeState& st) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kPipeBufferSize]);
  int64_t total = 0;
  bool clean_end = false;
  for (;;) {
    IoResult r = co_await from.Read({buf.get(), kPipeBufferSize});
    if (r.value > 0) {
      IoResult w = co_await to.Write({buf.get(), r.value});
      total += static_cast<int64_t>(w.value);
      if (w.err) break;
    }
    if (r.err) {
      clean_end = r.err.is(ErrEOF());
      break;
    }
  }
  // The last direction to end, or one that ended badly, closes both streams; the
  // first clean end only tells the other side that no more data comes.
  const bool last = ++st.ended == 2;
  if (last || !clean_end || st.closed || to.CloseWrite()) st.close_both();
  co_return total;
}

}  // namespace

awaitable<std::pair<int64_t, int64_t>> Pipe(ByteStream& a, ByteStream& b) {
  using namespace asio::experimental::awaitable_operators;
  PipeState st{a, b};
  auto [sent, received] = co_await (copy(a, b, st) && copy(b, a, st));
  co_return std::make_pair(sent, received);
}

}  // namespace quillmoth::net
