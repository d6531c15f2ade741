#pragma once
// JSON output that matches Go's encoder byte for byte: compact, "<", ">" and "&"
// written as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 replaced by
// U+FFFD. Members are written in the order the caller adds them.
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmoth::common {

// Whether `s` is valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUTF8(std::string_view s);
// `s` as valid UTF-8: every byte that is not part of a valid sequence becomes U+FFFD.
// Cannot fail: bytes from outside become text that every encoder accepts.
std::string ValidUTF8(std::string_view s);

// Appends `s` as a JSON string (with quotes) to `out`.
void AppendJSONString(std::string& out, std::string_view s);

class JSONWriter {
 public:
  JSONWriter& BeginObject();
  JSONWriter& EndObject();
  JSONWriter& BeginArray();
  JSONWriter& EndArray();
  JSONWriter& Key(std::string_view k);
  JSONWriter& String(std::string_view v);
  JSONWriter& Int(int64_t v);
  JSONWriter& Bool(bool v);
  JSONWriter& Null();
  const std::string& str() const { return out_; }

 private:
  void value_prefix();
  std::string out_;
  bool need_comma_ = false;
};

}  // namespace quillmoth::common
