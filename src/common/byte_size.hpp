#pragma once
// Byte counts as log lines print them: base 1000, three significant digits, units
// B KB MB GB TB PB XB, no blank before the unit (1234 -> 1.23KB, 999500 -> 1MB).
#include <cstdint>
#include <string>

namespace quillmoth::common {

std::string ByteSize(uint64_t n);

}  // namespace quillmoth::common
