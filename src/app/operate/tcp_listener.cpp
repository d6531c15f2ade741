/*
 * Turns a written address into a bound, listening socket and later hands that socket to an asio
 * acceptor. Opening first parses and resolves the text, then binds, listens and reads back the
 * address the kernel assigned. The descriptor belongs to the TCPListener until TakeAcceptor moves
 * it. The error paths rely on Fatalf not returning, since the code after them carries on as if the
 * step had worked.
 */
#include "app/operate/tcp_listener.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/logger.hpp"

namespace quillmoth::app {
namespace {

using Tcp = asio::ip::tcp;

// "host:port", "[v6]:port" or ":port" (127.0.0.1) to an endpoint; names are resolved.
Tcp::endpoint parse_address(const std::string& value, const std::string& origin) {
  const auto invalid = [&](const std::string& why) { common::Fatalf("Invalid %s %q: %s", origin, value, why); };
  // The last colon splits host from port, so the colons inside "[::1]:4040" stay in the host:
  // "[::1]" and "4040".
  const size_t colon = value.rfind(':');
  if (colon == std::string::npos) invalid("want host:port");
  std::string host = value.substr(0, colon);
  const std::string port = value.substr(colon + 1);
  // At most five digits keeps atoi within int; 99999 passes the length test and then fails the
  // 65535 one.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::atoi(port.c_str()) > 65535) {
    invalid("the port must be a number from 0 to 65535");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    invalid("write an IPv6 address in brackets");
  }
  if (host.empty()) host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) invalid(::gai_strerror(rc));
  Tcp::endpoint endpoint;
  // The first result is taken, IPv4 or IPv6; the resize then sets the endpoint's length to that of
  // the copied address.
  std::memcpy(endpoint.data(), found->ai_addr, found->ai_addrlen);
  endpoint.resize(found->ai_addrlen);
  ::freeaddrinfo(found);
  return endpoint;
}

}  // namespace

std::string EndpointText(const Tcp::endpoint& e) {
  const std::string host = e.address().to_string();
  const std::string port = std::to_string(e.port());
  return e.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

TCPListener OpenTCPListener(const std::string& value, const std::string& origin) {
  TCPListener l;
  l.origin = origin;
  l.endpoint = parse_address(value, origin);
  const std::string where = "listen tcp " + EndpointText(l.endpoint) + ": ";
  const auto fail = [&](const char* step) {
    // Copied first, because building the message could change errno.
    const int err = errno;
    common::Fatalf("%s: %s%s: %s", origin, where, step, std::strerror(err));
  };
  // The family follows the resolved address, so one path serves IPv4 and IPv6.
  l.fd = ::socket(l.endpoint.data()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0) fail("socket");
  const int on = 1;
  ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(l.fd, l.endpoint.data(), static_cast<socklen_t>(l.endpoint.size())) != 0) fail("bind");
  if (::listen(l.fd, SOMAXCONN) != 0) fail("listen");
  // Port 0 takes a free port: what is logged names the one the kernel gave.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // If this fails, the endpoint keeps the address as requested.
  if (::getsockname(l.fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    std::memcpy(l.endpoint.data(), &bound, len);
    l.endpoint.resize(len);
  }
  return l;
}

std::shared_ptr<Tcp::acceptor> TakeAcceptor(TCPListener& l, const Executor& ex) {
  auto acceptor = std::make_shared<Tcp::acceptor>(ex);
  ErrorCode ec;
  acceptor->assign(l.endpoint.protocol(), l.fd, ec);
  if (ec) common::Fatalf("%s: %s", l.origin, ec.message());
  l.fd = -1;  // the acceptor owns it now
  return acceptor;
}

}  // namespace quillmoth::app
