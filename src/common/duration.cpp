/*
 * Converts durations to text such as 1h30m1.5s and back. Both directions work on an unsigned count
 * of nanoseconds and keep the sign aside, so the lowest int64 value is handled too. Formatting
 * picks a single unit below one second and hours, minutes and seconds from there on; parsing adds
 * up number and unit pairs.
 */
#include "common/duration.hpp"

#include <cstdint>
#include <limits>

namespace quillmoth::common {
namespace {

// Writes v / 10^prec with the fractional digits, trailing zeros and a bare point dropped.
std::string with_fraction(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string s = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Restores the leading zeros lost in the conversion: 1050 with prec 3 has the fraction 50,
    // padded to 050 and trimmed to give 1.05.
    digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    s += "." + digits;
  }
  return s;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Negated as unsigned because the lowest int64 has no positive counterpart.
  const uint64_t u = neg ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);
  std::string s;
  if (u < 1000) {
    s = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    s = with_fraction(u, 3) + "\xC2\xB5s";
  } else if (u < 1000000000) {
    s = with_fraction(u, 6) + "ms";
  } else {
    const uint64_t secs_ns = u % 60000000000ULL;
    const uint64_t mins = u / 60000000000ULL;
    s = with_fraction(secs_ns, 9) + "s";
    if (mins > 0) {
      // Minutes are kept even at zero once there are hours: 3600 s has 60 mins and prints as
      // 1h0m0s.
      s = std::to_string(mins % 60) + "m" + s;
      if (mins >= 60) s = std::to_string(mins / 60) + "h" + s;
    }
  }
  return neg ? "-" + s : s;
}

// Returns nothing for malformed or out-of-range text. Only a plain 0, with or without a sign, may
// omit the unit; pairs may come in any order and repeat.
std::optional<Duration> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;
  // Accumulate in unsigned nanoseconds; the limit is 2^63 for a negative value.
  const uint64_t limit = neg ? (uint64_t{1} << 63) : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    // Integer part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The bound leaves room for one more digit, so a wrapped value is always flagged. Scanning
      // goes on to the end of the digits and the number is rejected afterwards.
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
    }
    const bool had_whole = i > 0;
    // Fraction.
    uint64_t frac = 0;
    double frac_scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Further digits that no longer fit are skipped together with their scale, which costs
        // precision but not correctness of size.
        if (frac <= (std::numeric_limits<uint64_t>::max() - 9) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          frac_scale *= 10;
        }
        ++i;
      }
      had_frac = i > start;
    }
    if (!had_whole && !had_frac) return std::nullopt;
    if (overflow) return std::nullopt;
    // Unit.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    uint64_t per;
    if (unit == "ns") per = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") per = 1000;
    else if (unit == "ms") per = 1000000;
    else if (unit == "s") per = 1000000000ULL;
    else if (unit == "m") per = 60000000000ULL;
    else if (unit == "h") per = 3600000000000ULL;
    else return std::nullopt;
    // Dividing the limit first avoids a product that could wrap.
    if (whole > limit / per) return std::nullopt;
    uint64_t v = whole * per;
    // For 1.5h, frac is 5 and frac_scale 10, which adds half of per, 30 minutes. Parts of a
    // nanosecond are cut off.
    if (frac > 0) v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(per) / frac_scale));
    if (v > limit || total > limit - v) return std::nullopt;
    total += v;
    s.remove_prefix(u);
  }
  // A total of 2^63 does not fit int64 before negation, so the minimum is returned directly.
  if (neg) return Duration(total == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(total));
  return Duration(static_cast<int64_t>(total));
}

}  // namespace quillmoth::common
