#pragma once
// Durations as text, in the form log lines use (30s, 1m0s, 38.125ms, 1.5µs, -1.5s),
// and the parser for duration settings (1m30s, 250ms, 1.5h, 0).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoth::common {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);

// An optional sign, then number-and-unit pairs (units ns, us, µs, ms, s, m, h; numbers
// may have a fraction); the single text "0" is zero. Anything else, or a value that does
// not fit 64 bits of nanoseconds, gives no value.
std::optional<Duration> ParseDuration(std::string_view text);

}  // namespace quillmoth::common
