#include "app/tunnels/pin.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/logger.hpp"
#include "common/error_text.hpp"

namespace quillmoth::app {

common::Error ReadPin(const std::string& path, net::TLSPin& pin) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    return common::Errorf("Could not read certificate: open %s: %s", path,
                          common::ErrnoText(errno));
  }
  std::ostringstream ss;
  ss << f.rdbuf();
  auto [der, err] = net::FirstCertificateDER(ss.str());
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
