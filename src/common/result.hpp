#pragma once
// The one shape for "a value or an error" across the program: a plain struct, so that
// callers unpack it with a structured binding (`auto [conn, err] = co_await Dial(...)`).
// When `err` is set, `value` is its default and must not be used. Errors that callers
// branch on are sentinels compared by identity (`err.is(ErrSomething())`), never by text.
#include "common/error.hpp"

namespace quillmoth::common {

template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace quillmoth::common
