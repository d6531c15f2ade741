/*
 * Carries records over a byte stream in both directions. The write side sends the type definition
 * once, then one encoded value per call, under a lock. The read side hands buffered bytes to the
 * decoder and asks the stream for more only when those hold no complete record; its first failure
 * is kept and returned by later calls.
 */
#include "tunnel/udp_record_stream.hpp"

#include <algorithm>
#include <cstring>

namespace quillmoth::tunnel {

using common::Error;

awaitable<common::IoResult> RecordWriter::Write(std::string_view src, std::span<const uint8_t> payload) {
  co_await lock_.lock();
  common::AsyncLockGuard guard(lock_);
  if (!defined_) {
    auto [n, err] = co_await s_->Write(RecordDefinition());
    if (err) co_return common::IoResult{0, err};
    // Set only once the definition went out, so after a failed write the next call sends it again.
    defined_ = true;
  }
  EncodeRecordValue(buf_, src, payload);
  auto [n, err] = co_await s_->Write(buf_);
  co_return common::IoResult{err ? 0 : payload.size(), err};
}

awaitable<Error> RecordReader::Read(RecordView& out) {
  if (failed_) co_return failed_;
  for (;;) {
    size_t need = 1;
    if (end_ > begin_) {
      auto st = dec_.Next(std::span<const uint8_t>(buf_.data() + begin_, end_ - begin_), out);
      if (st.err) {
        failed_ = st.err;
        co_return failed_;
      }
      // Steps over the bytes without moving them, since the views in `out` point into buf_.
      begin_ += st.consumed;
      if (st.record) co_return Error{};
      need = st.need;
    }
    if (begin_ == end_) begin_ = end_ = 0;
    if (buf_.empty()) buf_.resize(16 << 10);
    // Room for the whole next message: move what is buffered to the front, grow the
    // buffer up to the largest message (the decoder refused anything longer).
    if (buf_.size() - begin_ < need) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (buf_.size() < need) buf_.resize(std::max(need, std::min<size_t>(2 * buf_.size(), 9 + kMaxRecordMessage)));
    }
    auto [n, err] = co_await s_->Read(std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_));
    end_ += n;
    // Bytes that arrive along with an error are decoded first.
    if (n > 0) continue;
    if (!err) continue;
    if (err.is(common::ErrEOF())) {
      failed_ = begin_ == end_ ? common::ErrEOF() : Error::Wrap("udp record: stream ended inside a message", ErrRecordDecode());
    } else {
      failed_ = err;
    }
    co_return failed_;
  }
}

}  // namespace quillmoth::tunnel
