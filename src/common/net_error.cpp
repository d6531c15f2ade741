/*
 * Sorts Asio error codes into the program's error values: stream ends and local closes become
 * sentinels that callers compare by identity, and the rest keep their code beside a readable text.
 */
#include "common/net_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cctype>

namespace quillmoth::common {

std::string ErrorCodeText(const boost::system::error_code& ec) {
  std::string t = ec.message();
  // Lowers only a lone leading capital: "Connection refused" becomes "connection refused", while a
  // word like "EOF" stays as it is.
  if (!t.empty() && std::isupper(static_cast<unsigned char>(t[0])) &&
      (t.size() < 2 || !std::isupper(static_cast<unsigned char>(t[1])))) {
    t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  }
  return t;
}

Error IoError(const boost::system::error_code& ec, std::string_view op) {
  namespace ae = boost::asio::error;
  if (ec == ae::eof || ec == boost::asio::ssl::error::stream_truncated) {
    return ErrEOF();
  }
  if (ec == ae::operation_aborted || ec == ae::bad_descriptor) {
    return ErrClosed();
  }
  std::string text = op.empty() ? ErrorCodeText(ec) : std::string(op) + ": " + ErrorCodeText(ec);
  return Error::FromCode(ec, std::move(text));
}

}  // namespace quillmoth::common
