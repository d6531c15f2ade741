// Proxy URLs: parsing, showing without the password, and choosing the dial they need.
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>

#include "common/format.hpp"
#include "ws/dial.hpp"

namespace quillmoth::ws {

common::Result<ProxyURL> ParseProxyURL(const std::string& text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return {{}, common::Error::New(parsed.error().message())};
  const boost::urls::url_view& u = *parsed;
  ProxyURL p;
  p.scheme = std::string(u.scheme());
  for (char& c : p.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));  // RFC 3986: any case
  p.host = std::string(u.encoded_host_address());
  // The brackets are put back around an IPv6 address so that host and port can be joined by a
  // colon: `[::1]` and `1080` become `[::1]:1080`.
  if (u.host_type() == boost::urls::host_type::ipv6) p.host = "[" + std::string(u.host_address()) + "]";
  p.port = std::string(u.port());
  if (u.has_userinfo()) {
    p.has_user = true;
    p.user = std::string(u.user());
    p.has_password = u.has_password();
    p.password = std::string(u.password());
  }
  return {std::move(p), {}};
}

// The mask has a fixed length and appears for an empty password too. The user name is shown
// decoded, so the text is for display, not for parsing again.
std::string RedactedProxyURL(const ProxyURL& p) {
  std::string s = p.scheme + "://";
  if (p.has_user) {
    s += p.user;
    if (p.has_password) s += ":xxxxx";
    s += "@";
  }
  s += p.host;
  if (!p.port.empty()) s += ":" + p.port;
  return s;
}

common::Error UseProxy(const ProxyURL& p, DialOptions& options) {
  // Other schemes that begin with `socks`, such as `socks5` or `socks4`, are refused here; without
  // this check they would fall through to `http_proxy` below.
  if (p.scheme.size() > 4 && p.scheme.compare(0, 5, "socks") == 0) {
    if (p.scheme != "socks" && p.scheme != "socks5h") {
      return common::Errorf("unsupported socks proxy type: %s:// (only socks5h:// or socks:// is supported)", p.scheme);
    }
    std::optional<std::pair<std::string, std::string>> auth;
    // A user without a password still turns authentication on, with an empty password.
    if (p.has_user) auth.emplace(p.user, p.password);
    // TCP, the greeting, the password when one is set, the connect request.
    options.dial_round_trips = auth ? 4 : 3;
    options.dial = SOCKS5Dialer(p.port.empty() ? p.host : p.host + ":" + p.port, auth);
    return {};
  }
  options.http_proxy = p;
  return {};
}

}  // namespace quillmoth::ws
