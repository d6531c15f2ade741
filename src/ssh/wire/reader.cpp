/*
 * Decodes SSH wire types from a byte span by moving pos_ forward. All getters rest on need(),
 * which latches ok_ to false at the first shortage.
 */
#include "ssh/wire/reader.hpp"

#include "ssh/wire/big_endian.hpp"

namespace quillmoth::ssh::wire {

bool Reader::need(size_t n) {
  // pos_ never exceeds the size, so the subtraction cannot wrap, whereas pos_ + n could for a huge
  // n.
  if (!ok_ || data_.size() - pos_ < n) {
    ok_ = false;
    return false;
  }
  return true;
}

uint8_t Reader::byte() { return need(1) ? data_[pos_++] : 0; }

bool Reader::boolean() { return byte() != 0; }

uint32_t Reader::uint32() {
  if (!need(4)) return 0;
  uint32_t v = GetU32(data_.data() + pos_);
  pos_ += 4;
  return v;
}

uint64_t Reader::uint64() {
  uint64_t hi = uint32();
  uint64_t lo = uint32();
  return ok_ ? (hi << 32) | lo : 0;
}

std::span<const uint8_t> Reader::string() {
  uint32_t n = uint32();
  // If the length could not be read, n is 0, but raw still returns empty because need() sees the
  // failed state.
  return raw(n);
}

std::string_view Reader::string_view() {
  auto s = string();
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

std::vector<std::string> Reader::name_list() {
  std::vector<std::string> names;
  std::string_view s = string_view();
  if (!ok_ || s.empty()) return names;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    // For the last name comma is npos, and substr clamps the count to the end. "a,,b" gives "a",
    // "" and "b".
    names.emplace_back(s.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

std::span<const uint8_t> Reader::raw(size_t n) {
  if (!need(n)) return {};
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

std::span<const uint8_t> Reader::rest() {
  if (!ok_) return {};
  auto s = data_.subspan(pos_);
  pos_ = data_.size();
  return s;
}

}  // namespace quillmoth::ssh::wire
