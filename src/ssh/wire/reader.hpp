#pragma once
// Bounds-checked reading of SSH wire data (RFC 4251 section 5). Every getter checks
// that enough bytes remain; after the first failure the reader stays failed and all
// getters return empty values, so a decoder can read a whole message and check ok()
// (and expect_end()) once.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoth::ssh::wire {

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  uint8_t byte();
  bool boolean();
  uint32_t uint32();
  uint64_t uint64();
  // A string as a view into the data (valid while the data lives).
  std::span<const uint8_t> string();
  std::string_view string_view();
  std::string text() { return std::string(string_view()); }
  // An mpint's bytes as sent (two's complement, big-endian, minimal form not enforced).
  std::span<const uint8_t> mpint() { return string(); }
  // A comma-separated name-list.
  std::vector<std::string> name_list();
  // `n` raw bytes.
  std::span<const uint8_t> raw(size_t n);
  // Everything left.
  std::span<const uint8_t> rest();

  bool ok() const { return ok_; }
  size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  // True when the reader has not failed and every byte was consumed.
  bool expect_end() const { return ok_ && pos_ == data_.size(); }

 private:
  bool need(size_t n);
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace quillmoth::ssh::wire
