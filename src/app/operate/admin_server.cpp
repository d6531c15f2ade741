#include "app/operate/admin_server.hpp"

#include <cstdlib>
#include <list>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "app/operate/admin_access.hpp"
#include "app/operate/control_api.hpp"
#include "app/operate/dashboard/dashboard_page.hpp"
#include "app/operate/live_view.hpp"
#include "app/operate/tcp_listener.hpp"
#include "common/logger.hpp"
#include "common/tasks.hpp"

namespace quillmoth::app {
namespace {

constexpr const char* kVariable = "QUILLMOTH_ADMIN_ADDR";
// A page and a few scripts, not a crowd. Connections without a credential have a
// short limit of their own (the oldest goes), and so have open event streams (each
// holds a connection for as long as its tab is open); the rest is a bound on
// descriptors.
constexpr int kMaxConnections = 256;
constexpr size_t kMaxWaiting = 32;
constexpr int kMaxEventStreams = 16;
// A request's head must come whole within a few seconds: a browser sends it at once.
const HTTPLimits kLimits{.head_deadline = std::chrono::seconds(5)};

// The page runs its own inline script and style and talks to this server alone; it
// may not be framed (its buttons close connections).
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

TCPListener& prepared() {
  static TCPListener l;
  return l;
}
bool& prepared_once() {
  static bool once = false;
  return once;
}

TCPListener open_listener(const std::string& value, const std::string& origin) {
  TCPListener l = OpenTCPListener(value, origin);
  if (!l.endpoint.address().is_loopback()) {
    common::Logf("Warning: %s %s is not a loopback address: other machines can reach the dashboard", origin,
                 EndpointText(l.endpoint));
  }
  return l;
}

std::string_view header(const HTTPRequest& req, http::field f) {
  auto it = req.find(f);
  return it == req.end() ? std::string_view{} : std::string_view(it->value().data(), it->value().size());
}

// The page with the Requests view placed before the end of its body.
std::string WithRequestsView(std::string_view page) {
  const size_t end = page.rfind("</body>");
  if (end == std::string_view::npos) return std::string(page) + std::string(RequestsView());
  return std::string(page.substr(0, end)) + std::string(RequestsView()) + std::string(page.substr(end));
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
  res.body() = WithRequestsView(DashboardPage());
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
  HTTPResponse res = path.starts_with("/api/") || path == kSessionPath
                         ? ErrorAnswer(status, d.text)
                         : TextAnswer(status, std::to_string(d.status) + " " + d.text);
  if (d.status == 401) res.set(http::field::www_authenticate, "Bearer");
  return res;
}

HTTPResponse session_answer(const AdminDecision& d) {
  HTTPResponse res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = nlohmann::json{{"session", d.session}}.dump() + "\n";
  res.prepare_payload();
  return res;
}

// One connection of the listener, as the admission limits see it.
struct AdminConnection {
  HTTPStream* stream = nullptr;
  bool authenticated = false;
  // Its place in Server::waiting while it has shown no credential.
  std::optional<std::list<AdminConnection*>::iterator> queued;
};

struct Server {
  AdminAccess access;
  std::shared_ptr<const ControlRouter> router;
  MetricsHandlers metrics;
  // Connections that have shown no credential yet, oldest first. Any local user can
  // open these; when there are too many the oldest is closed, so that held half-sent
  // requests cannot keep the user's own connections out.
  std::list<AdminConnection*> waiting;
  int event_streams = 0;

  void admit(AdminConnection& c) {
    if (waiting.size() >= kMaxWaiting) {
      AdminConnection* oldest = waiting.front();
      forget(*oldest);
      ErrorCode ignored;
      oldest->stream->socket().shutdown(asio::socket_base::shutdown_both, ignored);
      oldest->stream->cancel();
    }
    c.queued = waiting.insert(waiting.end(), &c);
  }
  void forget(AdminConnection& c) {
    if (!c.queued) return;
    waiting.erase(*c.queued);
    c.queued.reset();
  }
  void authenticated(AdminConnection& c) {
    c.authenticated = true;
    forget(c);
  }

  awaitable<std::optional<HTTPResponse>> handle(AdminConnection& conn, const HTTPRequest& req) {
    HTTPStream& stream = *conn.stream;
    AdminRequest r;
    r.method = std::string_view(req.method_string().data(), req.method_string().size());
    r.target = std::string_view(req.target().data(), req.target().size());
    r.host = header(req, http::field::host);
    r.origin = header(req, http::field::origin);
    r.has_origin = req.find(http::field::origin) != req.end();
    r.authorization = header(req, http::field::authorization);
    const std::string_view path = AdminPath(r.target);
    const AdminDecision d = access.Check(r, AdminAccess::Clock::now());
    if (d.authenticated && !conn.authenticated) authenticated(conn);
    std::optional<HTTPResponse> res;
    if (d.action == AdminDecision::Action::kNewSession) {
      res = session_answer(d);
    } else if (d.action != AdminDecision::Action::kServe) {
      res = refusal(d, path);
    } else if (path == "/") {
      res = page_answer(req);
    } else if (path == "/metrics" || path == "/ready") {
      res = metrics_answer(metrics, req, path);
    } else if (path == "/api/events" && req.method() == http::verb::get && event_streams >= kMaxEventStreams) {
      res = ErrorAnswer(http::status::service_unavailable, "too many open event streams: close a dashboard tab");
    } else if (ControlRouter::Handles(r.target)) {
      const bool events = path == "/api/events";
      if (events) ++event_streams;
      struct Count {
        int& n;
        bool on;
        ~Count() { n -= on ? 1 : 0; }
      } count{event_streams, events};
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

// The handler is a plain lambda that returns the coroutine of a function: GCC 12
// destroys the captures of a coroutine lambda twice.
awaitable<std::optional<HTTPResponse>> handle(Server* server, AdminConnection* conn, const HTTPRequest& req) {
  return server->handle(*conn, req);
}

awaitable<void> serve(std::shared_ptr<Server> server, HTTPStream stream) {
  AdminConnection conn;
  conn.stream = &stream;
  server->admit(conn);
  struct Leave {
    Server& s;
    AdminConnection& c;
    ~Leave() { s.forget(c); }
  } leave{*server, conn};
  Server* s = server.get();
  AdminConnection* c = &conn;
  co_await ServeHTTPRequestsOn(stream, kLimits,
                               [s, c](HTTPStream&, const HTTPRequest& req) { return handle(s, c, req); });
}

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
  TCPListener& l = prepared();
  if (l.fd < 0) return std::nullopt;
  auto acceptor = TakeAcceptor(l, ex);

  const std::string listen = EndpointText(l.endpoint);
  const bool wildcard = l.endpoint.address().is_unspecified();
  auto server = std::make_shared<Server>(
      Server{AdminAccess(NewAdminToken(), listen, l.endpoint.port(), wildcard), router, std::move(metrics), {}, 0});
  // A client of a wildcard listener comes by one of the machine's addresses; the
  // page's address names the loopback one.
  const std::string host = !wildcard ? listen : l.endpoint.address().is_v6() ? "[::1]:" + std::to_string(l.endpoint.port())
                                                                             : "127.0.0.1:" + std::to_string(l.endpoint.port());
  AdminAddress address{"http://" + host + "/"};
  ProcessInfo& process = router->view().process();
  process.dashboard = address.url;
  process.dashboard_token = server->access.MasterToken();
  // Weak: the router's view holds this function, and the server holds the router.
  process.new_dashboard_link = [weak = std::weak_ptr<Server>(server), url = address.url]() -> std::string {
    auto s = weak.lock();
    return s ? url + "#token=" + s->access.NewLinkToken(AdminAccess::Clock::now()) : std::string();
  };
  common::Logf("Dashboard: %s", address.url);
  common::Spawn(ex, AcceptHTTPConnections(std::move(acceptor), kMaxConnections,
                                          [server](HTTPStream stream) { return serve(server, std::move(stream)); }));
  return address;
}

}  // namespace quillmoth::app
