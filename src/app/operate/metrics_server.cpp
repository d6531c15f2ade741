/*
 * Answers scrapes and readiness checks over HTTP in two stages that share one process-wide
 * listener. The first stage reads the environment variable and opens the socket; the second runs
 * the first if that is still to be done, turns the listener into an acceptor and spawns the accept
 * loop. Each connection is then a coroutine of its own that reads a request header, builds the
 * reply from the shared handlers and writes it, one request after another.
 */
#include "app/operate/metrics_server.hpp"

#include <cstdlib>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "app/operate/http_accept.hpp"
#include "app/operate/tcp_listener.hpp"
#include "common/logger.hpp"
#include "common/tasks.hpp"

namespace quillmoth::app {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr const char* kVariable = "QUILLMOTH_METRICS_ADDR";
// A scraper sends small requests now and then: small limits keep a client that
// misbehaves from holding the server.
constexpr size_t kMaxHeader = 16 << 10;
constexpr int kMaxConnections = 64;
// Set anew before each header read and each write, so a kept-alive connection that stays idle ends
// 30 s after its last answer.
constexpr auto kRequestDeadline = std::chrono::seconds(30);

// The prepared listener of this process; fd -1 when the variable is unset.
TCPListener& prepared() {
  static TCPListener l;
  return l;
}
bool& prepared_once() {
  static bool once = false;
  return once;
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
  // Sets Content-Length from the body, so it must come before the clearing below: HEAD /ready then
  // announces the 6 bytes of "ready\n", as GET would, but sends none.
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
    // A parser takes one message only, hence a new one each turn; the buffer lives outside the
    // loop because it may already hold the start of the next request.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxHeader);
    stream.expires_after(kRequestDeadline);
    auto [ec, n] = co_await http::async_read_header(stream, buf, parser, kUse);
    if (ec) co_return;
    const auto& req = parser.get();
    auto res = answer(*h, req);
    // A chunked request has no content length, so both are checked. The body stays unread, and on
    // a kept connection its bytes would be parsed as the next request.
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
  // Set before the variable is read, so an unset one counts as done too and later calls return at
  // once.
  prepared_once() = true;
  const char* value = std::getenv(kVariable);
  if (value == nullptr || *value == '\0') return;
  prepared() = OpenTCPListener(value, kVariable);
}

bool ServeMetrics(const Executor& ex, MetricsHandlers handlers) {
  PrepareMetricsListener();
  TCPListener& l = prepared();
  if (l.fd < 0) return false;
  auto acceptor = TakeAcceptor(l, ex);
  common::Logf("Metrics: http://%s/metrics", EndpointText(l.endpoint));
  auto h = std::make_shared<const MetricsHandlers>(std::move(handlers));
  // Each connection gets its own shared pointer to the handlers, which keeps them alive while its
  // coroutine runs.
  common::Spawn(ex, AcceptHTTPConnections(std::move(acceptor), kMaxConnections,
                                          [h](HTTPStream stream) { return serve_connection(std::move(stream), h); }));
  return true;
}

}  // namespace quillmoth::app
