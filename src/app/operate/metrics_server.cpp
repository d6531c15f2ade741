#include "app/operate/metrics_server.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "app/operate/http_accept.hpp"
#include "common/logger.hpp"
#include "common/tasks.hpp"

namespace quillmoth::app {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;

constexpr const char* kVariable = "QUILLMOTH_METRICS_ADDR";
// A scraper sends small requests now and then: small limits keep a client that
// misbehaves from holding the server.
constexpr size_t kMaxHeader = 16 << 10;
constexpr int kMaxConnections = 64;
constexpr auto kRequestDeadline = std::chrono::seconds(30);

struct Listener {
  int fd = -1;
  Tcp::endpoint endpoint;
};

// The prepared listener of this process; fd -1 when the variable is unset.
Listener& prepared() {
  static Listener l;
  return l;
}
bool& prepared_once() {
  static bool once = false;
  return once;
}

[[noreturn]] void invalid(const std::string& value, const std::string& why) {
  common::Fatalf("Invalid %s %q: %s", kVariable, value, why);
}

// "host:port", "[v6]:port" or ":port" (127.0.0.1) to an endpoint; names are resolved.
Tcp::endpoint parse_address(const std::string& value) {
  const size_t colon = value.rfind(':');
  if (colon == std::string::npos) invalid(value, "want host:port");
  std::string host = value.substr(0, colon);
  const std::string port = value.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::atoi(port.c_str()) > 65535) {
    invalid(value, "the port must be a number from 0 to 65535");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    invalid(value, "write an IPv6 address in brackets");
  }
  if (host.empty()) host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    invalid(value, ::gai_strerror(rc));
  }
  Tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), found->ai_addr, found->ai_addrlen);
  endpoint.resize(found->ai_addrlen);
  ::freeaddrinfo(found);
  return endpoint;
}

std::string endpoint_text(const Tcp::endpoint& e) {
  const std::string host = e.address().to_string();
  const std::string port = std::to_string(e.port());
  return e.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

Listener open_listener(const std::string& value) {
  Listener l;
  l.endpoint = parse_address(value);
  const std::string where = "listen tcp " + endpoint_text(l.endpoint) + ": ";
  const auto fail = [&](const char* step) {
    const int err = errno;
    common::Fatalf("%s: %s%s: %s", kVariable, where, step, std::strerror(err));
  };
  l.fd = ::socket(l.endpoint.data()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0) fail("socket");
  const int on = 1;
  ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(l.fd, l.endpoint.data(), static_cast<socklen_t>(l.endpoint.size())) != 0) fail("bind");
  if (::listen(l.fd, SOMAXCONN) != 0) fail("listen");
  // Port 0 takes a free port: the log line names the one the kernel gave.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(l.fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    std::memcpy(l.endpoint.data(), &bound, len);
    l.endpoint.resize(len);
  }
  return l;
}

// The path of a request target, without its query.
std::string_view path_of(std::string_view target) {
  const size_t q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

http::response<http::string_body> answer(const MetricsHandlers& h, const http::request<http::empty_body>& req) {
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  const std::string_view path = path_of(req.target());
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET, HEAD");
    res.body() = "405 method not allowed\n";
  } else if (path == "/metrics") {
    res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    res.body() = h.metrics();
  } else if (path == "/ready") {
    const bool ready = h.ready();
    res.result(ready ? http::status::ok : http::status::service_unavailable);
    res.body() = ready ? "ready\n" : "not ready\n";
  } else {
    res.result(http::status::not_found);
    res.body() = "404 page not found\n";
  }
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();
  res.keep_alive(req.keep_alive());
  return res;
}

// One connection: requests in turn until the client closes, stalls or breaks the
// protocol. Requests with a body are not ours to read: the connection ends after the
// answer.
awaitable<void> serve_connection(HTTPStream stream, std::shared_ptr<const MetricsHandlers> h) {
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxHeader);
    stream.expires_after(kRequestDeadline);
    auto [ec, n] = co_await http::async_read_header(stream, buf, parser, kUse);
    if (ec) co_return;
    const auto& req = parser.get();
    auto res = answer(*h, req);
    const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
    if (has_body) res.keep_alive(false);
    stream.expires_after(kRequestDeadline);
    auto [wec, wn] = co_await http::async_write(stream, res, kUse);
    if (wec || !res.keep_alive()) {
      beast::error_code ignored;
      stream.socket().shutdown(asio::socket_base::shutdown_both, ignored);
      co_return;
    }
  }
}

}  // namespace

void PrepareMetricsListener() {
  if (prepared_once()) return;
  prepared_once() = true;
  const char* value = std::getenv(kVariable);
  if (value == nullptr || *value == '\0') return;
  prepared() = open_listener(value);
}

bool ServeMetrics(const Executor& ex, MetricsHandlers handlers) {
  PrepareMetricsListener();
  Listener& l = prepared();
  if (l.fd < 0) return false;
  auto acceptor = std::make_shared<Tcp::acceptor>(ex);
  ErrorCode ec;
  acceptor->assign(l.endpoint.protocol(), l.fd, ec);
  if (ec) common::Fatalf("%s: %s", kVariable, ec.message());
  l.fd = -1;  // the acceptor owns it now
  common::Logf("Metrics: http://%s/metrics", endpoint_text(l.endpoint));
  auto h = std::make_shared<const MetricsHandlers>(std::move(handlers));
  common::Spawn(ex, AcceptHTTPConnections(std::move(acceptor), kMaxConnections,
                                          [h](HTTPStream stream) { return serve_connection(std::move(stream), h); }));
  return true;
}

}  // namespace quillmoth::app
