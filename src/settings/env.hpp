#pragma once
// Tuning values from environment variables named QUILLMOTH_<name>; a malformed or
// missing value gives the caller's default. Read afresh at every call.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/duration.hpp"

namespace quillmoth::settings {

std::string Env(std::string_view name);
int64_t EnvInt(std::string_view name, int64_t def);
common::Duration EnvDuration(std::string_view name, common::Duration def);

// A decimal integer: optional sign, digits only, within 64 bits.
bool ParseInt64(std::string_view s, int64_t& out);

}  // namespace quillmoth::settings
