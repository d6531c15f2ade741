/*
 * Scales a byte count by thousands and rounds it to three significant digits for printing.
 */
#include "common/byte_size.hpp"

#include <cmath>
#include <fmt/format.h>

namespace quillmoth::common {

std::string ByteSize(uint64_t n) {
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB", "PB", "XB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1000 && u < 6) {
    v /= 1000;
    ++u;
  }
  if (v != 0) {
    const int e = static_cast<int>(std::floor(std::log10(v)));
    // For 12345, v is 12.345 and e is 1, so k is -1, m is 10 and the result is 12.3KB.
    const int k = e - 2;
    const double m = std::round(std::pow(10.0, std::abs(k)));
    if (k < 0) {
      v = std::floor(v * m + 0.5) / m;
    } else {
      v = std::floor(v / m + 0.5) * m;
    }
  }
  // Rounding can carry 999.5 up to 1000 after the scaling loop has ended.
  if (v == 1000 && u < 6) return std::string("1") + units[u + 1];
  // fmt's shortest round-trip form, kept free of exponents.
  std::string text = fmt::format("{}", v);
  if (text.find_first_of("eE") != std::string::npos) text = fmt::format("{:.0f}", v);
  return text + units[u];
}

}  // namespace quillmoth::common
