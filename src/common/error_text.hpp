#pragma once
// Platform error codes as text in the usual lower-case form ("connection refused").
#include <boost/system/error_code.hpp>
#include <string>

namespace quillmoth::common {

// The lower-case text of a platform error code.
std::string ErrorCodeText(const boost::system::error_code& ec);
// The text of an errno value.
std::string ErrnoText(int e);

}  // namespace quillmoth::common
