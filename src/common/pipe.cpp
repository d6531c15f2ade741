/*
 * Runs two copy loops at once, one per direction, over a shared PipeState; whichever ends first
 * closes both streams, so the other's pending operation fails and it ends too.
 */
#include "common/pipe.hpp"

#include <memory>
#include <vector>

namespace quillmoth::common {
namespace {

struct PipeState {
  // Held by reference, so both streams must outlive the Pipe coroutine.
  ByteStream& a;
  ByteStream& b;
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
  for (;;) {
    IoResult r = co_await from.Read({buf.get(), kPipeBufferSize});
    // Bytes that arrive together with an error are still passed on before the error ends the loop.
    if (r.n > 0) {
      IoResult w = co_await to.Write({buf.get(), r.n});
      total += static_cast<int64_t>(w.n);
      if (w.err) break;
    }
    if (r.err) break;
  }
  st.close_both();
  co_return total;
}

}  // namespace

awaitable<std::pair<int64_t, int64_t>> Pipe(ByteStream& a, ByteStream& b) {
  using namespace asio::experimental::awaitable_operators;
  PipeState st{a, b};
  auto [sent, received] = co_await (copy(a, b, st) && copy(b, a, st));
  co_return std::make_pair(sent, received);
}

}  // namespace quillmoth::common
