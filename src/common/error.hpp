#pragma once
// Error values in the style the whole program uses: an error is either empty (success)
// or carries a text and, optionally, the error it wraps and a platform error code.
// Errors are cheap to copy (shared, immutable).
#include <memory>
#include <string>
#include <system_error>

namespace quillmoth::common {

class Error {
 public:
  Error() = default;

  // A fresh error with a fixed text.
  static Error New(std::string text);
  // A platform error; its text is the code's message unless one is given.
  static Error FromCode(std::error_code ec, std::string text = {});
  // An error whose text is given and whose cause is `cause` (the "%w" form).
  static Error Wrap(std::string text, Error cause);

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The text; empty for success.
  const std::string& text() const;
  // The wrapped error, or an empty error.
  Error cause() const;
  // The platform code of this error or of the nearest cause that has one.
  std::error_code code() const;
  // True when this error or any error it wraps is `target` (same identity).
  bool is(const Error& target) const;
  // True when the text ends with "EOF" (a plain end of stream).
  bool ends_with_eof() const;

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// The end-of-stream error; its text is "EOF". Compare with `err.is(ErrEOF())`.
const Error& ErrEOF();
// The error reported for I/O on a stream that this process has closed.
const Error& ErrClosed();
// An operation that this kind of stream cannot perform.
const Error& ErrUnsupported();

}  // namespace quillmoth::common
