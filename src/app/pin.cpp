/*
 * Hashes the DER bytes of a PEM file's first certificate into a pin; ReadPin returns failures as
 * errors, and pemToKeyPin ends the process on them.
 */
#include "app/pin.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/logger.hpp"
#include "common/net_error.hpp"

namespace quillmoth::app {

// The pin is written only after every step has succeeded, so a failure leaves the caller's value
// as it was.
common::Error ReadPin(const std::string& path, common::TLSPin& pin) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    return common::Errorf("Could not read certificate: open %s: %s", path,
                          common::ErrorCodeText(ErrorCode(errno, boost::system::system_category())));
  }
  std::ostringstream ss;
  ss << f.rdbuf();
  std::vector<uint8_t> der;
  std::string parse_error;
  if (!common::FirstCertificateDER(ss.str(), der, &parse_error)) {
    // Empty der separates a file that yielded no certificate bytes from one whose bytes did not
    // parse.
    if (der.empty()) return common::Error::New("failed to parse certificate PEM");
    return common::Errorf("failed to parse certificate: %s", parse_error);
  }
  auto digest = common::SHA256(der);
  pin.assign(digest.begin(), digest.end());
  return {};
}

common::TLSPin pemToKeyPin(const std::string& path) {
  common::TLSPin pin;
  if (common::Error e = ReadPin(path, pin)) common::FatalText(e.text());
  return pin;
}

}  // namespace quillmoth::app
