/*
 * Turns the text of a forwarding rule into a Remote and formats one for display. DecodeRemote
 * strips the reverse mark, cuts the rest at colons outside brackets and reads the parts from right
 * to left, since what a part means depends on the ports and hosts already found to its right. A
 * protocol suffix comes off first, then the part is either a port or a host that must pass as a
 * URL authority. Defaults go in last, so the protocol checks run on filled-in values. Local,
 * Target and String only format those fields.
 */
#include "settings/remote.hpp"

#include <cctype>
#include <charconv>

#include "common/error.hpp"

namespace quillmoth::settings {
namespace {

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Cuts a remote text into parts: bracketed texts or runs free of brackets and colons,
// each optionally followed by one colon; anything else is skipped.
std::vector<std::string> cut_parts(std::string_view s) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < s.size()) {
    size_t end = std::string_view::npos;
    if (s[i] == '[') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != '[' && s[j] != ']') ++j;
      // A bracketed part needs a closing bracket and something inside: "[::1]:80" gives "[::1]"
      // and "80", with the brackets kept, while "[]" gives no part at all.
      if (j < s.size() && s[j] == ']' && j > i + 1) end = j + 1;
    } else if (s[i] != ']' && s[i] != ':') {
      size_t j = i;
      while (j < s.size() && s[j] != '[' && s[j] != ']' && s[j] != ':') ++j;
      end = j;
    }
    if (end == std::string_view::npos) {
      ++i;
      continue;
    }
    parts.emplace_back(s.substr(i, end - i));
    i = end;
    // Takes one colon as the separator. A second one yields no part on the next turn and is
    // skipped, so "3000::80" gives just "3000" and "80".
    if (i < s.size() && s[i] == ':') ++i;
  }
  return parts;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Callers check is_hex first; the last line takes whatever is left for an upper-case digit.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

enum class Mode { Host, Zone, UserPassword, Path, Fragment };

bool allowed_unescaped_in_host(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"': case '-': case '_': case '.': case '~':
      return true;
    default:
      return false;
  }
}

// Checks percent escapes (and, for hosts, the characters) the way the URL parser does.
bool unescape_ok(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      // In a host an escape may only stand for a byte from 0x80 up or for the percent sign: %C3
      // passes because its first digit is 12, %41 fails because 4 is below 8.
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return false;
      i += 2;
      continue;
    }
    if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && !allowed_unescaped_in_host(c)) return false;
  }
  return true;
}

bool valid_userinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool valid_optional_port(std::string_view p) {
  // No port and a lone colon both pass. The digits have no range check here; for the ports of a
  // remote that is the work of isPort.
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool valid_host(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return false;
    if (!valid_optional_port(host.substr(i + 1))) return false;
    std::string_view inner = host.substr(0, i + 1);
    // "[fe80::1%25eth0]:22" has ":22" checked as the port, then "[fe80::1" as host and "%25eth0]"
    // as zone, where escapes below 0x80 are accepted too.
    size_t zone = inner.find("%25");
    if (zone != std::string_view::npos) {
      return unescape_ok(inner.substr(0, zone), Mode::Host) && unescape_ok(inner.substr(zone), Mode::Zone);
    }
    return unescape_ok(inner, Mode::Host);
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && !valid_optional_port(host.substr(colon))) return false;
  return unescape_ok(host, Mode::Host);
}

}  // namespace

bool ValidURLAuthority(std::string_view h) {
  std::string url = "//" + std::string(h);
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  std::string_view rest = url;
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    if (!unescape_ok(rest.substr(hash + 1), Mode::Fragment)) return false;
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) rest = rest.substr(0, q);
  // The cuts at # and ? fall behind the two slashes put in front of h, so there are always two
  // characters to remove.
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos && !unescape_ok(rest.substr(slash), Mode::Path)) return false;
  // The last @ ends the user part, so an earlier one belongs to it, which valid_userinfo permits.
  size_t at = authority.rfind('@');
  std::string_view host = authority;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!valid_userinfo(userinfo)) return false;
    if (!unescape_ok(userinfo, Mode::UserPassword)) return false;
    host = authority.substr(at + 1);
  }
  return valid_host(host);
}

std::pair<std::string, std::string> L4Proto(std::string_view s) {
  // "53/UDP" gives ("53", "udp"). An unknown suffix stays on: "80/foo" comes back whole and in its
  // own case, and DecodeRemote then treats it as a host.
  if (s.size() >= 4 && s[s.size() - 4] == '/') {
    std::string proto = lower(s.substr(s.size() - 3));
    if (proto == "tcp" || proto == "udp" || proto == "tls") return {lower(s.substr(0, s.size() - 4)), proto};
  }
  return {std::string(s), ""};
}

bool isPort(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  // The sign is taken off by hand because from_chars accepts no plus. "+80" and "0080" pass, "-80"
  // fails, and digits too many for 64 bits fail through ec.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return false;
  if (neg) return false;
  return v >= 1 && v <= 65535;
}

common::Result<RemotePtr> DecodeRemote(std::string_view text) {
  auto r = std::make_shared<Remote>();
  std::string_view s = text;
  if (s.substr(0, 2) == "R:") {
    r->Reverse = true;
    s.remove_prefix(2);
  }
  std::vector<std::string> parts = cut_parts(s);
  const size_t n = parts.size();
  if (n == 0 || n > 4) return {nullptr, common::Error::New("Invalid remote")};
  // For "7000:example.org:8080", 8080 first sets both ports, example.org becomes the remote host,
  // and 7000 then replaces the local port only. A single "3000" thus serves both sides.
  for (size_t k = n; k-- > 0;) {
    const std::string& p = parts[k];
    if (k == n - 1 && p == "socks") {
      r->Socks = true;
      continue;
    }
    if (k == 0 && p == "stdio") {
      r->Stdio = true;
      continue;
    }
    auto [h, w] = L4Proto(p);
    if (!w.empty()) {
      // A suffix belongs to the remote side until the remote port is known, so this must run
      // before the port is stored below. "443/tls:example.org:80" gives a local protocol of tls
      // and leaves the remote one to its default.
      if (r->RemotePort.empty()) r->RemoteProto = w;
      else if (r->LocalProto.empty()) r->LocalProto = w;
    }
    if (isPort(h)) {
      if (!r->Socks && r->RemotePort.empty()) r->RemotePort = h;
      r->LocalPort = h;
      continue;
    }
    // A host with no port to its right is refused, as in "3000:example.org". With socks it is
    // fine, because the local port has a default.
    if (!r->Socks && r->RemotePort.empty() && r->LocalPort.empty()) {
      return {nullptr, common::Error::New("Missing ports")};
    }
    if (!ValidURLAuthority(h)) return {nullptr, common::Error::New("Invalid host")};
    if (!r->Socks && r->RemoteHost.empty()) r->RemoteHost = h;
    else r->LocalHost = h;
  }
  if (r->Socks) {
    if (r->LocalHost.empty()) r->LocalHost = "127.0.0.1";
    if (r->LocalPort.empty()) r->LocalPort = "1080";
  } else {
    if (r->LocalHost.empty()) r->LocalHost = "0.0.0.0";
    if (r->RemoteHost.empty()) r->RemoteHost = "127.0.0.1";
  }
  if (r->RemoteProto.empty()) r->RemoteProto = "tcp";
  // Must follow the remote default: a remote without suffixes ends up with tcp on both sides, and
  // "53/udp" with udp on both.
  if (r->LocalProto.empty()) r->LocalProto = r->RemoteProto;
  if (r->LocalProto != r->RemoteProto && r->LocalProto != "tls" && r->RemoteProto != "tls") {
    return {nullptr, common::Error::New("cross-protocol remotes are not supported yet")};
  }
  if (r->Socks && r->RemoteProto != "tcp") return {nullptr, common::Error::New("only TCP SOCKS is supported")};
  if (r->Stdio && r->Reverse) return {nullptr, common::Error::New("stdio cannot be reversed")};
  return {r, {}};
}

std::string Remote::Local() const {
  if (Stdio) return "stdio";
  return (LocalHost.empty() ? std::string("0.0.0.0") : LocalHost) + ":" + LocalPort;
}

std::string Remote::Target() const {
  if (Socks) return "socks";
  return (RemoteHost.empty() ? std::string("127.0.0.1") : RemoteHost) + ":" + RemotePort;
}

std::string Remote::String() const {
  std::string s;
  if (Reverse) s += "R:";
  std::string local = Local();
  if (local.rfind("0.0.0.0:", 0) == 0) local.erase(0, 8);
  s += local;
  s += "=>";
  std::string target = Target();
  if (target.rfind("127.0.0.1:", 0) == 0) target.erase(0, 10);
  s += target;
  if (RemoteProto == "udp") s += "/udp";
  else if (RemoteProto == "tls") s += "/tls";
  return s;
}

}  // namespace quillmoth::settings
