#pragma once
// Platform errors turned into the program's error values, with texts in the usual
// lower-case form ("connection refused") and the end of stream as ErrEOF().
#include <boost/system/error_code.hpp>
#include <string_view>
#include <system_error>

#include "common/error.hpp"

namespace quillmoth::common {

// The lower-case text of a platform error code.
std::string ErrorCodeText(const boost::system::error_code& ec);
// An I/O error: EOF for the end of stream, ErrClosed() for an operation aborted by our
// own close, otherwise "<op>: <text>" carrying the code.
Error IoError(const boost::system::error_code& ec, std::string_view op = {});

}  // namespace quillmoth::common
