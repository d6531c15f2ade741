#pragma once
// Socket and TLS errors turned into the program's error values.
#include <boost/system/error_code.hpp>
#include <string_view>

#include "common/error.hpp"
#include "common/error_text.hpp"

namespace quillmoth::net {

// An I/O error: ErrEOF() for the end of stream (a TLS peer that closed without
// close_notify included), ErrClosed() for an operation aborted by our own close,
// otherwise "<op>: <text>" carrying the code.
common::Error IoError(const boost::system::error_code& ec, std::string_view op = {});

}  // namespace quillmoth::net
