/*
 * Checks and repairs UTF-8 and writes compact JSON into a growing string. The string functions
 * share one decoder, utf8_len, and step over a bad byte singly to resume at the next. JSONWriter
 * keeps just the output and one comma flag: it does not track nesting, so callers must pair begin
 * and end calls and write a key before each object member.
 */
#include "common/json_writer.hpp"

namespace quillmoth::common {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8_len(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The bounds check makes a sequence cut off by the end of the text invalid. Callers test cont
  // before reading the same byte through b.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    // After 0xF0, a second byte below 0x90 would encode a value under U+10000, which fits in three
    // bytes. After 0xF4, one above 0x8F would pass U+10FFFF.
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = utf8_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : utf8_len(s, i);
    if (n == 0) {
      // These three bytes are U+FFFD in UTF-8, so each bad byte grows the output by two.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

void AppendJSONString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8_len(s, i);
    if (n == 0) {
      // The replacement is written here as a six-character ASCII escape, unlike the raw bytes that
      // ValidUTF8 emits.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9. A length of 3 guarantees that both following
    // bytes exist.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// Runs before each value or key. The flag is clear at the start, after an opening bracket and
// after a key, so {"a":1,"b":2} gets its single comma from the second Key call.
void JSONWriter::value_prefix() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

JSONWriter& JSONWriter::BeginObject() {
  value_prefix();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}
JSONWriter& JSONWriter::EndObject() {
  out_.push_back('}');
  // The closed container counts as a finished value of its parent, so whatever follows needs a
  // comma.
  need_comma_ = true;
  return *this;
}
JSONWriter& JSONWriter::BeginArray() {
  value_prefix();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}
JSONWriter& JSONWriter::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}
JSONWriter& JSONWriter::Key(std::string_view k) {
  value_prefix();
  AppendJSONString(out_, k);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}
JSONWriter& JSONWriter::String(std::string_view v) {
  value_prefix();
  AppendJSONString(out_, v);
  return *this;
}
JSONWriter& JSONWriter::Int(int64_t v) {
  value_prefix();
  out_ += std::to_string(v);
  return *this;
}
JSONWriter& JSONWriter::Bool(bool v) {
  value_prefix();
  out_ += v ? "true" : "false";
  return *this;
}
JSONWriter& JSONWriter::Null() {
  value_prefix();
  out_ += "null";
  return *this;
}

}  // namespace quillmoth::common
