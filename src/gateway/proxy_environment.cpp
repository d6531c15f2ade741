/*
 * Picks a proxy from the environment, decides which hosts bypass it, and turns a proxy URL into
 * dial options. ProxyFromEnvironment checks for a loopback host, then the proxy variables, then
 * the exemption list, and returns text in the form ProxyDialOptions accepts. Addresses are
 * compared bit by bit in a common 16-byte form, names without regard to case. The variables are
 * read again on each call, so a changed environment takes effect at the next one.
 */
#include "gateway/proxy_environment.hpp"

#include <arpa/inet.h>
#include <strings.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>
#include <cstdlib>

#include "common/error_text.hpp"
#include "net/tcp_stream.hpp"

namespace quillmoth::gateway {
namespace {

// An unset variable and an empty one look the same to callers. The view points into the
// environment's own storage, so it must not be kept across a change to that variable.
std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

bool equal_fold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// An address as 16 bytes (IPv4 mapped into IPv6, so one prefix test serves both) and
// the number of bits that make up the address itself.
struct AddressBits {
  std::array<uint8_t, 16> bytes{};
  int width = 0;
};

// The text is copied because inet_pton needs a terminating null, which a view need not have. `out`
// is written only on success.
bool parse_address(std::string_view text, AddressBits& out) {
  const std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(out.bytes.data() + 12, &v4, 4);
    out.width = 32;
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.bytes.data(), &v6, 16);
    out.width = 128;
    return true;
  }
  return false;
}

// `entry` is an address or "address/bits"; whether `host` lies in it.
bool address_matches(std::string_view entry, const AddressBits& host) {
  int bits = -1;
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    std::string_view n = entry.substr(slash + 1);
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), bits);
    if (ec != std::errc() || end != n.data() + n.size() || bits < 0) return false;
    entry = entry.substr(0, slash);
  }
  AddressBits net;
  // Widths must agree, so an IPv4 entry is never tested against an IPv6 host.
  if (!parse_address(entry, net) || net.width != host.width) return false;
  // Without a prefix length the whole address must be equal; a length beyond the width is cut to
  // it.
  if (bits < 0 || bits > net.width) bits = net.width;
  const int skip = 128 - net.width;  // the IPv4 mapping prefix, equal by construction
  for (int i = 0; i < bits; ++i) {
    const int bit = skip + i;
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % 8));
    if ((net.bytes[bit / 8] & mask) != (host.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

// `entry` is a name; whether `host` is it or one of its subdomains.
bool name_matches(std::string_view entry, std::string_view host) {
  while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (entry.empty()) return false;
  if (host.size() == entry.size()) return equal_fold(host, entry);
  // The character before the suffix must be a dot: with entry "example.com", "api.example.com" has
  // one at index 3 and matches, while "badexample.com" has a "d" there and does not.
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         equal_fold(host.substr(host.size() - entry.size()), entry);
}

// The order of the names is their precedence; a variable set to nothing falls through to the next.
std::string_view first_set(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (std::string_view v = env(n); !v.empty()) return v;
  }
  return {};
}

// A SOCKS5 dial that resolves the target here and hands the proxy an address.
ws::DialFunc resolving_here(ws::DialFunc socks) {
  return [socks](const common::Context& ctx, const std::string& network,
                 const std::string& target) -> awaitable<ws::TCPDialResult> {
    std::string host, port;
    if (!net::SplitHostPort(target, host, port)) co_return co_await socks(ctx, network, target);
    ErrorCode ec;
    asio::ip::make_address(host, ec);
    // A target that is already an address needs no lookup and goes to the proxy as it is.
    if (!ec) co_return co_await socks(ctx, network, target);
    net::Tcp::resolver resolver(co_await asio::this_coro::executor);
    // Cancelling the context ends a pending lookup. `reg` is declared after the resolver it refers
    // to, so it is destroyed first.
    auto reg = ctx.on_cancel([&resolver] { resolver.cancel(); });
    auto [rec, found] = co_await resolver.async_resolve(host, port, kUse);
    if (rec || found.empty()) {
      co_return ws::TCPDialResult{nullptr, common::Error::New("lookup " + host + ": " + common::ErrorCodeText(rec))};
    }
    // Only the first endpoint found is tried; the others are not a fallback.
    co_return co_await socks(ctx, network, net::EndpointText(found.begin()->endpoint()));
  };
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (equal_fold(host, "localhost")) return true;
  AddressBits a;
  if (!parse_address(host, a)) return false;
  // Bytes 12 to 15 hold the IPv4 address, so byte 12 is its first number.
  if (a.width == 32) return a.bytes[12] == 127;
  static const AddressBits loopback6 = [] {
    AddressBits b;
    b.bytes[15] = 1;
    return b;
  }();
  return a.bytes == loopback6.bytes;
}

bool NoProxyMatches(std::string_view list, std::string_view host) {
  if (list == "*") return true;
  // A fully qualified "example.com." is compared as "example.com".
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  AddressBits address;
  const bool is_address = parse_address(host, address);
  size_t i = 0;
  while (i < list.size()) {
    const size_t start = list.find_first_not_of(", \t", i);
    if (start == std::string_view::npos) break;
    size_t end = list.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view entry = list.substr(start, end - start);
    i = end;
    if (entry == "*") return true;
    // The kind of host selects the test: an address is never compared with names, nor a name with
    // addresses or prefixes.
    if (is_address ? address_matches(entry, address) : name_matches(entry, host)) return true;
  }
  return false;
}

std::string ProxyFromEnvironment(std::string_view scheme, std::string_view host) {
  if (IsLoopbackHost(host)) return {};
  // Only the lower-case name for plain HTTP: in a CGI program HTTP_PROXY is a request header.
  std::string_view proxy = scheme == "http" ? first_set({"http_proxy", "all_proxy", "ALL_PROXY"})
                                            : first_set({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  if (proxy.empty()) return {};
  // The two spellings are not merged: NO_PROXY is read only when no_proxy is unset or empty.
  if (NoProxyMatches(first_set({"no_proxy", "NO_PROXY"}), host)) return {};
  return std::string(proxy);
}

common::Result<ws::DialOptions> ProxyDialOptions(const std::string& proxy) {
  const std::string url = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  auto [parts, err] = ws::ParseProxyURL(url);
  if (err) return {{}, common::Error::New("invalid proxy URL (" + err.text() + ")")};
  ws::DialOptions options;
  if (parts.scheme == "socks5") {
    // The local lookup is added by wrapping the dial function, so the options are built as for
    // socks5h. UseProxy must run before the wrapping, which takes over the dial function found in
    // `options`.
    parts.scheme = "socks5h";
    if (common::Error e = ws::UseProxy(parts, options)) return {{}, e};
    options.dial = resolving_here(std::move(options.dial));
    return {std::move(options), {}};
  }
  if (common::Error e = ws::UseProxy(parts, options)) return {{}, e};
  return {std::move(options), {}};
}

}  // namespace quillmoth::gateway
