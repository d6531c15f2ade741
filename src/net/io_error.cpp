/*
 * Sorts a Boost error code into end of stream, closed, or a described error that keeps the code.
 */
#include "net/io_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace quillmoth::net {

common::Error IoError(const boost::system::error_code& ec, std::string_view op) {
  namespace ae = boost::asio::error;
  if (ec == ae::eof || ec == boost::asio::ssl::error::stream_truncated) return common::ErrEOF();
  // A call on an already closed descriptor reports bad_descriptor, not operation_aborted.
  if (ec == ae::operation_aborted || ec == ae::bad_descriptor) return common::ErrClosed();
  std::string text = op.empty() ? common::ErrorCodeText(ec) : std::string(op) + ": " + common::ErrorCodeText(ec);
  return common::Error::FromCode(ec, std::move(text));
}

}  // namespace quillmoth::net
