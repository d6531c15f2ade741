/*
 * Turns a PEM file into a pin by hashing the DER form of its first certificate, with one entry
 * that returns errors and one that ends the process.
 */
#include "app/tunnels/pin.hpp"


#include "common/logger.hpp"
#include "common/error_text.hpp"
#include "common/small_file.hpp"

namespace quillmoth::app {

common::Error ReadPin(const std::string& path, net::TLSPin& pin) {
  std::string pem;
  if (common::Error e = common::ReadSmallFile(path, pem)) {
    // An error without a code brings its own text; one with a code is worded from errno, with the
    // path added.
    if (!e.code()) return common::Errorf("Could not read certificate: %s", e);
    return common::Errorf("Could not read certificate: open %s: %s", path, common::ErrnoText(e.code().value()));
  }
  auto [der, err] = net::FirstCertificateDER(pem);
  if (err) {
    if (err.is(net::ErrNoPEMBlock())) return common::Error::New("failed to parse certificate PEM");
    return common::Errorf("failed to parse certificate: %s", err);
  }
  auto digest = net::SHA256(der);
  pin.assign(digest.begin(), digest.end());
  return {};
}

net::TLSPin pemToKeyPin(const std::string& path) {
  net::TLSPin pin;
  if (common::Error e = ReadPin(path, pin)) common::FatalText(e.text());
  return pin;
}

}  // namespace quillmoth::app
