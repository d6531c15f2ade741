// Allow lists: comma-separated CIDR blocks, read the way the standard CIDR parsers of
// the service's tooling read them (strict IPv4 octets, full IPv6 syntax, no zones).
#include <cstdint>

#include "gateway/gateway_client.hpp"

namespace quillmoth::gateway {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Four dotted decimal octets, no leading zeros, each at most 255.
bool parse_ipv4(std::string_view s) {
  int val = 0, digits = 0, dots = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (is_digit(c)) {
      if (digits == 1 && val == 0) return false;  // leading zero
      val = val * 10 + (c - '0');
      ++digits;
      if (val > 255) return false;
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') return false;
      if (dots == 3) return false;
      ++dots;
      val = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  return dots == 3;
}

// Hex groups with at most one "::" and an optional trailing dotted IPv4 part.
bool parse_ipv6(std::string_view s) {
  if (s.find('%') != std::string_view::npos) return false;  // zones have no place in a CIDR block
  int ellipsis = -1;
  int i = 0;  // bytes filled
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      char c = s[off];
      uint32_t v;
      if (is_digit(c)) {
        v = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        break;
      }
      if (off > 3) return false;  // more than four hex digits
      acc = (acc << 4) + v;
    }
    if (off == 0) return false;
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      if (!parse_ipv4(s)) return false;
      s = {};
      i += 4;
      break;
    }
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (i < 16) return ellipsis >= 0;
  return ellipsis < 0;  // "::" must stand for at least one group
}

}  // namespace

bool ValidateCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view addr = text.substr(0, slash), mask = text.substr(slash + 1);

  int bits = 0;
  for (char c : addr) {
    if (c == '.') {
      bits = 32;
      break;
    }
    if (c == ':') {
      bits = 128;
      break;
    }
    if (c == '%') return false;
  }
  if (bits == 32 && !parse_ipv4(addr)) return false;
  if (bits == 128 && !parse_ipv6(addr)) return false;
  if (bits == 0) return false;

  // Decimal prefix; leading zeros are accepted, signs and blanks are not.
  if (mask.empty()) return false;
  int n = 0;
  for (char c : mask) {
    if (!is_digit(c)) return false;
    n = n * 10 + (c - '0');
    if (n >= 0xFFFFFF) return false;
  }
  return n <= bits;
}

bool ValidateAllowList(std::string_view text) {
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!ValidateCIDR(piece)) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

}  // namespace quillmoth::gateway
