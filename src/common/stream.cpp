/*
 * Provides an exact-length read built on repeated Read calls, and the defaults for streams that
 * have no gathering write or direct transfer.
 */
#include "common/stream.hpp"

namespace quillmoth::common {

awaitable<Error> ReadFull(ByteStream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await s.Read(buf.subspan(got));
    got += r.value;
    // An error that comes with the last needed bytes is dropped, as the buffer is full.
    if (r.err && got < buf.size()) co_return r.err;
  }
  co_return Error{};
}

awaitable<IoResult> ByteStream::WriteAll(std::span<const std::span<const uint8_t>> pieces) {
  size_t total = 0;
  for (auto piece : pieces) {
    auto [n, err] = co_await Write(piece);
    total += n;
    // The total includes what the failed piece managed to write.
    if (err) co_return IoResult{total, err};
  }
  co_return IoResult{total, {}};
}

awaitable<Transfer> ByteStream::WriteTo(ByteStream&) { co_return Transfer{0, ErrUnsupported(), {}}; }

}  // namespace quillmoth::common
