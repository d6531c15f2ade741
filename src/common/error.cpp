/*
 * Implements errors as immutable nodes behind shared pointers, each holding a text, an optional
 * cause and an optional platform code. Success is a null pointer, so the accessors handle it
 * without a node. Searches for a code or an identity follow the causes outward in.
 */
#include "common/error.hpp"

namespace quillmoth::common {

struct Error::Impl {
  std::string text;
  Error cause;
  std::error_code code;
};

Error Error::New(std::string text) {
  Error e;
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(text), {}, {}});
  return e;
}

Error Error::FromCode(std::error_code ec, std::string text) {
  Error e;
  if (text.empty()) text = ec.message();
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(text), {}, ec});
  return e;
}

Error Error::Wrap(std::string text, Error cause) {
  Error e;
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(text), std::move(cause), {}});
  return e;
}

const std::string& Error::text() const {
  static const std::string empty;
  return impl_ ? impl_->text : empty;
}

Error Error::cause() const { return impl_ ? impl_->cause : Error{}; }

std::error_code Error::code() const {
  // Raw pointers suffice for the walk, since this error keeps its whole chain alive.
  for (const Impl* p = impl_.get(); p; p = p->cause.impl_.get()) {
    if (p->code) return p->code;
  }
  return {};
}

bool Error::is(const Error& target) const {
  if (!target) return !impl_;
  for (const Error* p = this; p->impl_; p = &p->impl_->cause) {
    // Nodes are compared by address: two errors made separately with the same text do not match.
    if (p->impl_ == target.impl_) return true;
  }
  return false;
}

bool Error::ends_with_eof() const {
  const std::string& t = text();
  return t.size() >= 3 && t.compare(t.size() - 3, 3, "EOF") == 0;
}

const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

const Error& ErrClosed() {
  static const Error e = Error::New("use of closed network connection");
  return e;
}

const Error& ErrUnsupported() {
  static const Error e = Error::New("operation not supported");
  return e;
}

}  // namespace quillmoth::common
