#pragma once
// Record streams over a byte stream (a channel): one writer and one reader per
// direction, each message in one write.
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/async_lock.hpp"
#include "common/error.hpp"
#include "common/stream.hpp"
#include "tunnel/udp_records.hpp"

namespace quillmoth::tunnel {

// Writes records onto one stream; users on the same writer are serialised one whole
// record at a time. A new stream needs a new writer (the definition goes first).
class RecordWriter {
 public:
  explicit RecordWriter(std::shared_ptr<common::ByteStream> s) : s_(std::move(s)) {}
  // The payload's size on success.
  awaitable<common::IoResult> Write(std::string_view src, std::span<const uint8_t> payload);

 private:
  std::shared_ptr<common::ByteStream> s_;
  common::AsyncLock lock_;
  bool defined_ = false;
  std::vector<uint8_t> buf_;
};

// Reads records from one stream. ErrEOF() when the stream ends cleanly between
// messages; a decode error (wrapping ErrRecordDecode()) for bytes that do not decode,
// including a stream that ends inside a message; the stream's own error otherwise.
class RecordReader {
 public:
  explicit RecordReader(std::shared_ptr<common::ByteStream> s) : s_(std::move(s)) {}
  awaitable<common::Error> Read(RecordView& out);

 private:
  std::shared_ptr<common::ByteStream> s_;
  RecordDecoder dec_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0, end_ = 0;
  common::Error failed_;
};

}  // namespace quillmoth::tunnel
