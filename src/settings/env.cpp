/*
 * Reads settings from environment variables under a common prefix and turns them into text,
 * integers or durations. Unset and empty variables look alike, and the typed readers fall back to
 * the caller's default when parsing fails.
 */
#include "settings/env.hpp"

#include <charconv>
#include <cstdlib>

namespace quillmoth::settings {

std::string Env(std::string_view name) {
  std::string var = "QUILLMOTH_" + std::string(name);
  const char* v = std::getenv(var.c_str());
  return v ? std::string(v) : std::string();
}

bool ParseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // from_chars stops quietly at a stray character, so digits are checked first; this also rejects
  // a second sign, as in "+-5".
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // Parse the magnitude as unsigned so that the most negative value fits.
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (neg) {
    if (mag > (uint64_t{1} << 63)) return false;
    // 2^63 has no positive int64_t to negate, so "-9223372036854775808" is mapped directly.
    out = mag == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(mag);
  } else {
    if (mag > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(mag);
  }
  return true;
}

int64_t EnvInt(std::string_view name, int64_t def) {
  int64_t v;
  return ParseInt64(Env(name), v) ? v : def;
}

common::Duration EnvDuration(std::string_view name, common::Duration def) {
  auto d = common::ParseDuration(Env(name));
  return d ? *d : def;
}

}  // namespace quillmoth::settings
