#pragma once
// Building SSH wire data (RFC 4251 section 5) into a growable byte buffer.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoth::ssh::wire {

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::vector<uint8_t> initial) : buf_(std::move(initial)) {}

  Writer& byte(uint8_t v) {
    buf_.push_back(v);
    return *this;
  }
  Writer& boolean(bool v) { return byte(v ? 1 : 0); }
  Writer& uint32(uint32_t v);
  Writer& uint64(uint64_t v);
  Writer& string(std::span<const uint8_t> s);
  Writer& string(std::string_view s) { return string({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
  Writer& string(const char* s) { return string(std::string_view(s)); }
  Writer& name_list(const std::vector<std::string>& names);
  // An mpint from an unsigned big-endian magnitude: leading zeros dropped, a zero byte
  // added when the top bit is set.
  Writer& mpint_unsigned(std::span<const uint8_t> magnitude);
  Writer& raw(std::span<const uint8_t> s);
  Writer& raw(std::string_view s) { return raw({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }

  std::vector<uint8_t>& bytes() { return buf_; }
  const std::vector<uint8_t>& bytes() const { return buf_; }
  std::vector<uint8_t> take() { return std::move(buf_); }

 private:
  std::vector<uint8_t> buf_;
};

}  // namespace quillmoth::ssh::wire
