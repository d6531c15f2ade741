#include "common/stream.hpp"

namespace quillmoth::common {

awaitable<Error> ReadFull(ByteStream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await s.Read(buf.subspan(got));
    got += r.value;
    if (r.err && got < buf.size()) co_return r.err;
  }
  co_return Error{};
}

}  // namespace quillmoth::common
