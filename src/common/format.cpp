/*
 * Builds printf-style text from type-tagged arguments and escapes text for display. vformat scans
 * the format once, copies plain characters, gathers flags, width and precision in a Spec, has
 * render turn the next argument into a body and lets pad fit that body to the width. A mismatch
 * leaves a marker in the output instead of failing the call. Printable stands apart and shares no
 * state with this path.
 */
#include "common/format.hpp"

#include <fmt/format.h>

#include "common/duration.hpp"

namespace quillmoth::common {
namespace {

// A width or precision of -1 means the format gave none, which keeps an explicit precision of 0
// distinct.
struct Spec {
  bool minus = false;
  bool zero = false;
  int width = -1;
  int precision = -1;
};

// Width counts bytes and is a minimum: a longer body goes out whole.
void pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
  const int len = static_cast<int>(body.size());
  if (spec.width <= len) {
    out.append(body);
    return;
  }
  const size_t fill = static_cast<size_t>(spec.width - len);
  // Left alignment wins over the zero flag, because zeros after a number would change its value.
  if (spec.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // Zeros go between the sign and the digits: -42 at width 6 becomes -00042, not 000-42.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

std::string hex_of(std::span<const uint8_t> b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

std::string quote(std::string_view s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      case '\n': q += "\\n"; break;
      case '\r': q += "\\r"; break;
      case '\t': q += "\\t"; break;
      default:
        // Other control bytes become two-digit escapes, so byte 27 gives \x1b; bytes from 0x80 up
        // pass through unchanged.
        if (c < 0x20 || c == 0x7f) {
          q += fmt::format("\\x{:02x}", c);
        } else {
          q.push_back(static_cast<char>(c));
        }
    }
  }
  q += '"';
  return q;
}

// Length of the well-formed UTF-8 sequence at the start of `s` (2 to 4), or 0.
size_t utf8_sequence(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
  if (n == 0 || s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
  }
  if (n == 3 && ((c == 0xe0 && b(1) < 0xa0) || (c == 0xed && b(1) >= 0xa0))) return 0;  // overlong, surrogate
  if (n == 4 && ((c == 0xf0 && b(1) < 0x90) || (c == 0xf4 && b(1) >= 0x90))) return 0;  // overlong, too large
  return n;
}

}  // namespace

std::string Printable(std::string_view s, size_t max) {
  const bool cut = s.size() > max;
  // The limit counts input bytes, so escapes can make the result longer. A cut inside a multi-byte
  // character leaves an incomplete sequence, whose bytes then come out as escapes.
  if (cut) s = s.substr(0, max);
  std::string out;
  out.reserve(s.size() + (cut ? 3 : 0));
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f) {
      if (c == '\\') out += '\\';
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t n = c >= 0x80 ? utf8_sequence(s.substr(i)) : 0;
    // U+0080 to U+009F are the C1 controls (a terminal takes U+009B as CSI).
    if (n == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0) n = 0;
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      // Only one byte is consumed, so a valid character right after a bad byte is still
      // recognised.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  if (cut) out += "...";
  return out;
}

namespace {

// Renders one argument for one verb; returns false when the verb does not fit.
bool render(char verb, const FmtArg& a, const Spec& spec, std::string& body, bool& numeric) {
  using K = FmtArg::Kind;
  // This result only steers zero filling in pad. Under %s and %v, texts, errors, truth values and
  // durations leave it false and are filled with spaces even with the zero flag.
  numeric = false;
  switch (verb) {
    case 's':
    case 'v':
    case 'w':
      switch (a.kind()) {
        case K::Text: body = std::string(a.text()); break;
        case K::Err: body = a.error() ? a.error().text() : std::string("<nil>"); break;
        case K::Signed: body = std::to_string(a.as_signed()); numeric = true; break;
        case K::Unsigned: body = std::to_string(a.as_unsigned()); numeric = true; break;
        case K::Bool: body = a.as_unsigned() ? "true" : "false"; break;
        case K::Double: body = fmt::format("{}", a.as_double()); numeric = true; break;
        case K::Duration: body = FormatDuration(std::chrono::nanoseconds(a.as_signed())); break;
        case K::Bytes:
          if (verb == 's') {
            body.assign(reinterpret_cast<const char*>(a.bytes().data()), a.bytes().size());
          } else {
            body.assign(1, '[');  // not `= "["`: GCC 12 -O3 reports a false -Wrestrict there
            for (size_t i = 0; i < a.bytes().size(); ++i) {
              if (i) body += ' ';
              body += std::to_string(a.bytes()[i]);
            }
            body += "]";
          }
          break;
      }
      // Precision shortens texts and errors only, in bytes: %.3s turns "abcdef" into "abc".
      // Numbers under %s or %v ignore it.
      if (spec.precision >= 0 && (a.kind() == K::Text || a.kind() == K::Err) &&
          body.size() > static_cast<size_t>(spec.precision)) {
        body.resize(static_cast<size_t>(spec.precision));
      }
      // %w must reject other kinds, since vformat then calls error(), which dereferences a pointer
      // that only error arguments set.
      return verb != 'w' || a.kind() == K::Err;
    case 'd':
      numeric = true;
      if (a.kind() == K::Signed) body = std::to_string(a.as_signed());
      else if (a.kind() == K::Unsigned) body = std::to_string(a.as_unsigned());
      else if (a.kind() == K::Duration) body = std::to_string(a.as_signed());
      else return false;
      return true;
    case 'x':
      numeric = true;
      if (a.kind() == K::Bytes) body = hex_of(a.bytes());
      else if (a.kind() == K::Text) body = hex_of({reinterpret_cast<const uint8_t*>(a.text().data()), a.text().size()});
      else if (a.kind() == K::Unsigned) body = fmt::format("{:x}", a.as_unsigned());
      else if (a.kind() == K::Signed) body = a.as_signed() < 0 ? fmt::format("-{:x}", -static_cast<uint64_t>(a.as_signed())) : fmt::format("{:x}", a.as_signed());
      else return false;
      return true;
    case 'q':
      if (a.kind() == K::Text) body = quote(a.text());
      else if (a.kind() == K::Err) body = quote(a.error().text());
      else return false;
      return true;
    case 'f':
      numeric = true;
      if (a.kind() != K::Double) return false;
      body = fmt::format("{:.{}f}", a.as_double(), spec.precision < 0 ? 6 : spec.precision);
      return true;
    default:
      return false;
  }
}

}  // namespace

// Arguments are taken strictly in order, one per verb, and any left over at the end are ignored.
std::string vformat(std::string_view format, std::span<const FmtArg> args, Error* wrapped) {
  std::string out;
  out.reserve(format.size() + 16);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    // Flags may repeat and come in any order; '+', space and '#' are accepted without effect. A
    // leading 0 is taken here as a flag, so %08d means zero filling with width 8.
    for (; i < format.size(); ++i) {
      if (format[i] == '-') spec.minus = true;
      else if (format[i] == '0') spec.zero = true;
      else if (format[i] == '+' || format[i] == ' ' || format[i] == '#') continue;
      else break;
    }
    auto digits = [&](int& v) {
      if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        v = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') v = v * 10 + (format[i++] - '0');
      }
    };
    digits(spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A dot without digits means precision 0, so %.s prints an empty text.
      spec.precision = 0;
      digits(spec.precision);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i];
    // This check comes before the argument lookup so that %% uses up no argument.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    // The argument is consumed even if its verb turns out not to fit, which keeps later verbs
    // matched to their own arguments.
    const FmtArg& a = args[next++];
    std::string body;
    bool numeric = false;
    if (!render(verb, a, spec, body, numeric)) {
      out += "%!";
      out.push_back(verb);
      out += "(BAD)";
      continue;
    }
    // The first non-empty error becomes the cause; an empty one leaves the place open for a later
    // %w.
    if (verb == 'w' && wrapped && !*wrapped) *wrapped = a.error();
    pad(out, body, spec, numeric);
  }
  return out;
}

}  // namespace quillmoth::common
