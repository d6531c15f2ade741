#pragma once
// printf-style formatting with the verbs the program's messages use:
//   %s text (an error prints its text), %d decimal, %v natural form (true/false for a
//   truth value), %x lower-case hexadecimal (bytes or integers), %q quoted text,
//   %w like %s but the error becomes the cause (see Errorf), %% a percent sign.
// Flags '-' and '0', a width and a precision are honoured. Arguments are type-checked
// at run time: a verb that does not fit its argument prints "%!v(BAD)" instead of
// misbehaving, and a missing argument prints "%!v(MISSING)".
#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quillmoth::common {

template <typename T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

class FmtArg {
 public:
  enum class Kind { Text, Signed, Unsigned, Bool, Double, Bytes, Err, Duration };

  FmtArg(const char* s) : kind_(Kind::Text), text_(s ? s : "") {}
  FmtArg(std::string_view s) : kind_(Kind::Text), text_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::Text), text_(s) {}
  FmtArg(bool b) : kind_(Kind::Bool), u_(b) {}
  FmtArg(double d) : kind_(Kind::Double), d_(d) {}
  template <std::signed_integral T>
  FmtArg(T v) : kind_(Kind::Signed), i_(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind_(Kind::Unsigned), u_(v) {}
  FmtArg(std::span<const uint8_t> b) : kind_(Kind::Bytes), bytes_(b) {}
  FmtArg(const std::vector<uint8_t>& b) : kind_(Kind::Bytes), bytes_(b) {}
  FmtArg(const Error& e) : kind_(Kind::Err), err_(&e) {}
  template <typename Rep, typename Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::Duration), i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  template <Stringer T>
  FmtArg(const T& t) : kind_(Kind::Text), owned_(t.String()), text_(owned_) {}

  FmtArg(const FmtArg& o) : kind_(o.kind_), owned_(o.owned_), text_(o.text_), i_(o.i_), u_(o.u_),
                            d_(o.d_), bytes_(o.bytes_), err_(o.err_) {
    if (!owned_.empty()) text_ = owned_;
  }
  FmtArg& operator=(const FmtArg&) = delete;

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t as_signed() const { return i_; }
  uint64_t as_unsigned() const { return u_; }
  double as_double() const { return d_; }
  std::span<const uint8_t> bytes() const { return bytes_; }
  const Error& error() const { return *err_; }

 private:
  Kind kind_;
  std::string owned_;
  std::string_view text_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::span<const uint8_t> bytes_;
  const Error* err_ = nullptr;
};

// Formats `format` with `args`. When `wrapped` is given, the error of the first %w
// verb is stored there.
std::string vformat(std::string_view format, std::span<const FmtArg> args, Error* wrapped = nullptr);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg("")};
  return vformat(format, std::span<const FmtArg>(list, sizeof...(Args)));
}

// Text from a peer made safe for a terminal and a log line: control characters (C0,
// DEL, C1) and bytes that are not UTF-8 become \xNN escapes, a backslash becomes
// "\\", and past `max` bytes of input the rest is cut and "..." appended.
std::string Printable(std::string_view s, size_t max = 512);

// fmt.Errorf: an error with the formatted text; a %w argument becomes its cause.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg("")};
  Error cause;
  std::string text = vformat(format, std::span<const FmtArg>(list, sizeof...(Args)), &cause);
  return cause ? Error::Wrap(std::move(text), cause) : Error::New(std::move(text));
}

}  // namespace quillmoth::common
