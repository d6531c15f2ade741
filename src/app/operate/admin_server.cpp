#include "app/operate/admin_server.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include "app/operate/admin_access.hpp"
#include "app/operate/control_api.hpp"
#include "app/operate/dashboard/dashboard_page.hpp"
#include "app/operate/live_view.hpp"
#include "common/logger.hpp"
#include "common/tasks.hpp"

namespace quillmoth::app {
namespace {

using Tcp = asio::ip::tcp;

constexpr const char* kVariable = "QUILLMOTH_ADMIN_ADDR";
// As the metrics endpoint: a page and a few scripts, not a crowd. An open events
// stream holds a connection for as long as the page is open.
constexpr int kMaxConnections = 64;

// The page runs its own inline script and style and talks to this server alone; it
// may not be framed (its buttons close connections).
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct Listener {
  int fd = -1;
  Tcp::endpoint endpoint;
  std::string origin = kVariable;  // where the address came from, for messages
};

Listener& prepared() {
  static Listener l;
  return l;
}
bool& prepared_once() {
  static bool once = false;
  return once;
}

struct Address {
  Tcp::endpoint endpoint;
  bool named = false;  // the host was written, not left empty
};

// "host:port", "[v6]:port" or ":port" (127.0.0.1) to an endpoint; names are resolved.
Address parse_address(const std::string& value, const std::string& origin) {
  const auto invalid = [&](const std::string& why) { common::Fatalf("Invalid %s %q: %s", origin, value, why); };
  const size_t colon = value.rfind(':');
  if (colon == std::string::npos) invalid("want host:port");
  std::string host = value.substr(0, colon);
  const std::string port = value.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::atoi(port.c_str()) > 65535) {
    invalid("the port must be a number from 0 to 65535");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    invalid("write an IPv6 address in brackets");
  }
  Address a;
  a.named = !host.empty();
  if (host.empty()) host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) invalid(::gai_strerror(rc));
  std::memcpy(a.endpoint.data(), found->ai_addr, found->ai_addrlen);
  a.endpoint.resize(found->ai_addrlen);
  ::freeaddrinfo(found);
  return a;
}

// The address as a client writes it in a URL and in Host.
std::string endpoint_text(const Tcp::endpoint& e) {
  const std::string host = e.address().to_string();
  const std::string port = std::to_string(e.port());
  return e.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

Listener open_listener(const std::string& value, const std::string& origin) {
  Listener l;
  l.origin = origin;
  const Address a = parse_address(value, origin);
  l.endpoint = a.endpoint;
  const std::string where = "listen tcp " + endpoint_text(l.endpoint) + ": ";
  const auto fail = [&](const char* step) {
    const int err = errno;
    common::Fatalf("%s: %s%s: %s", origin, where, step, std::strerror(err));
  };
  l.fd = ::socket(l.endpoint.data()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0) fail("socket");
  const int on = 1;
  ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(l.fd, l.endpoint.data(), static_cast<socklen_t>(l.endpoint.size())) != 0) fail("bind");
  if (::listen(l.fd, SOMAXCONN) != 0) fail("listen");
  // Port 0 takes a free port: the page's address names the one the kernel gave.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(l.fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    std::memcpy(l.endpoint.data(), &bound, len);
    l.endpoint.resize(len);
  }
  if (!l.endpoint.address().is_loopback()) {
    common::Logf("Warning: %s %s is not a loopback address: other machines can reach the dashboard", origin,
                 endpoint_text(l.endpoint));
  }
  return l;
}

std::string_view header(const HTTPRequest& req, http::field f) {
  auto it = req.find(f);
  return it == req.end() ? std::string_view{} : std::string_view(it->value().data(), it->value().size());
}

HTTPResponse page_answer(const HTTPRequest& req) {
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    HTTPResponse res = TextAnswer(http::status::method_not_allowed, "405 method not allowed");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  HTTPResponse res{http::status::ok, req.version()};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.set("Content-Security-Policy", kPagePolicy);
  res.set("X-Frame-Options", "DENY");
  res.body() = std::string(DashboardPage());
  res.prepare_payload();
  return res;
}

// /metrics and /ready as the metrics endpoint answers them.
HTTPResponse metrics_answer(const MetricsHandlers& h, const HTTPRequest& req, std::string_view path) {
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    HTTPResponse res = TextAnswer(http::status::method_not_allowed, "405 method not allowed");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  if (path == "/ready") {
    const bool ready = h.ready();
    return TextAnswer(ready ? http::status::ok : http::status::service_unavailable, ready ? "ready" : "not ready");
  }
  HTTPResponse res = TextAnswer(http::status::ok, "");
  res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  res.body() = h.metrics();
  res.prepare_payload();
  return res;
}

HTTPResponse refusal(const AdminDecision& d, std::string_view path) {
  const auto status = static_cast<http::status>(d.status);
  if (d.action == AdminDecision::Action::kRedirect) {
    HTTPResponse res = TextAnswer(status, "see " + d.location);
    res.set(http::field::location, d.location);
    res.set(http::field::set_cookie, d.set_cookie);
    return res;
  }
  HTTPResponse res = path.starts_with("/api/") ? ErrorAnswer(status, d.text)
                                              : TextAnswer(status, std::to_string(d.status) + " " + d.text);
  if (d.status == 401) res.set(http::field::www_authenticate, "Bearer");
  return res;
}

struct Server {
  AdminAccess access;
  std::shared_ptr<const ControlRouter> router;
  MetricsHandlers metrics;

  awaitable<std::optional<HTTPResponse>> handle(HTTPStream& stream, const HTTPRequest& req) const {
    AdminRequest r;
    r.method = std::string_view(req.method_string().data(), req.method_string().size());
    r.target = std::string_view(req.target().data(), req.target().size());
    r.host = header(req, http::field::host);
    r.origin = header(req, http::field::origin);
    r.has_origin = req.find(http::field::origin) != req.end();
    r.authorization = header(req, http::field::authorization);
    r.cookie = header(req, http::field::cookie);
    const std::string_view path = AdminPath(r.target);
    const AdminDecision d = access.Check(r);
    std::optional<HTTPResponse> res;
    if (d.action != AdminDecision::Action::kServe) {
      res = refusal(d, path);
    } else if (path == "/") {
      res = page_answer(req);
    } else if (path == "/metrics" || path == "/ready") {
      res = metrics_answer(metrics, req, path);
    } else if (ControlRouter::Handles(r.target)) {
      res = co_await router->Route(stream, req, RequestContext{.private_socket = false});
      if (!res) co_return res;  // the events stream is over
    } else {
      res = TextAnswer(http::status::not_found, "404 page not found");
    }
    res->set("X-Content-Type-Options", "nosniff");
    res->set("Referrer-Policy", "no-referrer");
    co_return res;
  }
};

}  // namespace

void PrepareAdminListener() {
  if (prepared_once()) return;
  const char* value = std::getenv(kVariable);
  if (value == nullptr || *value == '\0') {
    prepared_once() = true;
    return;
  }
  PrepareAdminListener(value, kVariable);
}

void PrepareAdminListener(const std::string& address, const std::string& origin) {
  if (prepared_once()) return;
  prepared_once() = true;
  prepared() = open_listener(address, origin);
}

std::optional<AdminAddress> ServeAdmin(const Executor& ex, std::shared_ptr<const ControlRouter> router,
                                       MetricsHandlers metrics) {
  PrepareAdminListener();
  Listener& l = prepared();
  if (l.fd < 0) return std::nullopt;
  auto acceptor = std::make_shared<Tcp::acceptor>(ex);
  ErrorCode ec;
  acceptor->assign(l.endpoint.protocol(), l.fd, ec);
  if (ec) common::Fatalf("%s: %s", l.origin, ec.message());
  l.fd = -1;  // the acceptor owns it now

  const std::string listen = endpoint_text(l.endpoint);
  const bool wildcard = l.endpoint.address().is_unspecified();
  auto server = std::make_shared<const Server>(
      Server{AdminAccess(NewAdminToken(), listen, l.endpoint.port(), wildcard), router, std::move(metrics)});
  // A client of a wildcard listener comes by one of the machine's addresses; the
  // page's address names the loopback one.
  const std::string host = !wildcard ? listen : l.endpoint.address().is_v6() ? "[::1]:" + std::to_string(l.endpoint.port())
                                                                             : "127.0.0.1:" + std::to_string(l.endpoint.port());
  AdminAddress address{"http://" + host + "/", "http://" + host + "/?token=" + server->access.Token()};
  ProcessInfo& process = router->view().process();
  process.dashboard = address.url;
  process.dashboard_url_with_token = address.url_with_token;
  common::Logf("Dashboard: %s", address.url);
  common::Spawn(ex, AcceptHTTPConnections(std::move(acceptor), kMaxConnections, [server](HTTPStream stream) {
                  return ServeHTTPRequests(std::move(stream), HTTPLimits{},
                                           [server](HTTPStream& s, const HTTPRequest& req) { return server->handle(s, req); });
                }));
  return address;
}

}  // namespace quillmoth::app
