/*
 * Decides whether a dial target named on a tunnel channel matches a configured reverse remote. The
 * constructor keeps just the remotes marked Reverse; Allows splits the request into address and
 * protocol, then looks for one equal in host, port and protocol.
 */
#include "tunnel/published_targets.hpp"

#include <charconv>

#include "net/tcp_stream.hpp"

namespace quillmoth::tunnel {
namespace {

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The port's value; 0 for anything that is not a decimal port number.
unsigned port_value(std::string_view s) {
  // from_chars rejects a plus sign, so one is dropped here: "+443" gives 443, "++443" gives 0.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must be consumed: "80x" gives 0, as do an empty string and "65536".
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return 0;
  return v;
}

std::string_view proto_or_tcp(std::string_view proto) { return proto.empty() ? "tcp" : proto; }

}  // namespace

PublishedTargets::PublishedTargets(const settings::Remotes& remotes) {
  for (const auto& r : remotes) {
    if (r->Reverse) reverse_.push_back(r);
  }
}

bool PublishedTargets::Allows(std::string_view target) const {
  auto [head, proto] = settings::L4Proto(target);
  if (head == "socks" && proto.empty()) {
    for (const auto& r : reverse_) {
      if (r->Socks) return true;
    }
    return false;
  }
  std::string host, port;
  if (!net::SplitHostPort(head, host, port)) return false;
  const unsigned want_port = port_value(port);
  // Zero also stands for a failed parse; without this return two unreadable ports would compare
  // equal below.
  if (want_port == 0) return false;
  for (const auto& r : reverse_) {
    if (r->Socks) continue;
    std::string rhost, rport;
    if (!net::SplitHostPort(r->Target(), rhost, rport)) continue;
    if (same_text(rhost, host) && port_value(rport) == want_port &&
        proto_or_tcp(r->RemoteProto) == proto_or_tcp(proto)) {
      return true;
    }
  }
  return false;
}

}  // namespace quillmoth::tunnel
