/*
 * Turns a platform error code into its message with the leading capital lowered, to read well
 * inside a longer line.
 */
#include "common/error_text.hpp"

#include <cctype>

namespace quillmoth::common {

std::string ErrorCodeText(const boost::system::error_code& ec) {
  std::string t = ec.message();
  // A capital second letter suggests an acronym, which keeps its case.
  if (!t.empty() && std::isupper(static_cast<unsigned char>(t[0])) &&
      (t.size() < 2 || !std::isupper(static_cast<unsigned char>(t[1])))) {
    t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  }
  return t;
}

std::string ErrnoText(int e) { return ErrorCodeText(boost::system::error_code(e, boost::system::system_category())); }

}  // namespace quillmoth::common
