#pragma once
// The proxy of an HTTPS call, chosen from the environment as the usual HTTP clients
// choose it, and the dial options that go through it.
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "ws/dial.hpp"

namespace quillmoth::gateway {

// The proxy URL the environment names for a call to `host` (an IPv6 address without
// brackets) with `scheme` "https" or "http": https_proxy, HTTPS_PROXY (http_proxy alone
// for "http"), then all_proxy, ALL_PROXY, the first that is set and not empty. Empty: a
// direct connection, also for loopback hosts and hosts that no_proxy / NO_PROXY exempts.
std::string ProxyFromEnvironment(std::string_view scheme, std::string_view host);

// Whether the NO_PROXY list `list` (names, addresses and CIDR prefixes separated by
// commas or blanks, or "*" alone) exempts `host`: a name matches itself and its
// subdomains (a leading dot changes nothing), an address or prefix the addresses in it.
bool NoProxyMatches(std::string_view list, std::string_view host);

// Whether `host` is this machine: localhost, 127.0.0.0/8 or ::1.
bool IsLoopbackHost(std::string_view host);

// Dial options that reach the service through `proxy` (a URL; without a scheme an HTTP
// proxy): CONNECT for http://, SOCKS5 for socks5h:// and socks:// (the proxy resolves the
// name) and socks5:// (the name resolved here first).
common::Result<ws::DialOptions> ProxyDialOptions(const std::string& proxy);

}  // namespace quillmoth::gateway
