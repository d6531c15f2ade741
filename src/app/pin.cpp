#include "app/pin.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/logger.hpp"
#include "common/net_error.hpp"

namespace quillmoth::app {

common::TLSPin pemToKeyPin(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    common::Fatalf("Could not read certificate: open %s: %s", path,
                   common::ErrorCodeText(ErrorCode(errno, boost::system::system_category())));
  }
  std::ostringstream ss;
  ss << f.rdbuf();
  std::vector<uint8_t> der;
  std::string parse_error;
  if (!common::FirstCertificateDER(ss.str(), der, &parse_error)) {
    if (der.empty()) common::FatalText("failed to parse certificate PEM");
    common::Fatalf("failed to parse certificate: %s", parse_error);
  }
  auto digest = common::SHA256(der);
  return common::TLSPin(digest.begin(), digest.end());
}

}  // namespace quillmoth::app
