/*
 * Runs a blocking loop on one thread that accepts loopback connections and gives each its own
 * coroutine. A connection reads a request's head, passes its target to HandleSignupRequest and
 * writes the rendered answer, again and again until a limit or an error stops it. An answer marked
 * account_created starts a separate timer coroutine on the same loop, and that timer ends the
 * process. The stream carries one deadline at a time, renewed before each head is read and before
 * each reply.
 */
#include "app/account/signup_server.hpp"

#include <chrono>
#include <ctime>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "app/operate/http_accept.hpp"
#include "app/account/signup.hpp"
#include "common/asio.hpp"
#include "common/logger.hpp"
#include "common/error_text.hpp"
#include "common/tasks.hpp"

namespace quillmoth::app {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

// Limits that keep a slow or hostile client from holding the server.
constexpr size_t kMaxHeader = 1u << 20;
constexpr uint64_t kMaxBody = 1u << 20;
constexpr int kMaxConnections = 256;
constexpr int kMaxRequestsPerConnection = 1000;
constexpr auto kRequestDeadline = std::chrono::seconds(30);
constexpr auto kWriteDeadline = std::chrono::seconds(60);
// Long enough for the browser to receive its answer, and any request it makes next, before the
// process goes.
constexpr auto kExitDelay = std::chrono::seconds(3);

std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the local tm and not a shared static one. The text is 29 characters, as in
  // "Sun, 06 Nov 1994 08:49:37 GMT", so 64 bytes leave ample room.
  gmtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

Response render(const SignupAnswer& a, bool head_only, bool close) {
  Response res{static_cast<http::status>(a.status), 11};
  if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
  if (a.status == 404 || a.status == 400) res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::date, http_date());
  // The length comes from the answer even when the body is left out, so HEAD reports the size that
  // GET would send.
  res.content_length(a.body.size());
  if (!head_only) res.body() = a.body;
  res.keep_alive(!close);
  return res;
}

// An absolute-form target ("http://host/path") names the path after the authority.
std::string origin_form(std::string_view target) {
  if (!target.starts_with("http://") && !target.starts_with("https://")) return std::string(target);
  size_t slash = target.find('/', target.find("//") + 2);
  return slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
}

// The first successful sign-up starts the countdown; later ones change nothing.
awaitable<void> exit_after_delay() {
  // It runs apart from the connection that spawned it, so that connection may close and others are
  // still answered while the timer waits.
  asio::steady_timer timer(co_await asio::this_coro::executor, kExitDelay);
  co_await timer.async_wait(kUse);
  common::ExitNow(1);
}

// One connection: requests in turn until the client closes, asks to close, stalls or
// breaks the protocol.
awaitable<void> serve_connection(HTTPStream stream, std::string argv0) {
  // Shared by the requests of this connection: bytes read past one request stay here and begin the
  // next.
  beast::flat_buffer buf;
  // `res` is taken by value so that it lives in the coroutine's frame until the write ends. A
  // false result means the write failed and the connection is of no more use.
  auto reply = [&stream](Response res) -> awaitable<bool> {
    stream.expires_after(kWriteDeadline);
    auto [ec, n] = co_await http::async_write(stream, res, kUse);
    co_return !ec;
  };
  for (int served = 0; served < kMaxRequestsPerConnection; ++served) {
    // A parser takes one message, so each turn needs a new one with its limits set again.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeader);
    parser.body_limit(kMaxBody);
    stream.expires_after(kRequestDeadline);
    auto [ec, n] = co_await http::async_read_header(stream, buf, parser, kUse);
    if (ec == http::error::header_limit) {
      co_await reply(render({431, kTextPlain, "431 Request Header Fields Too Large", false}, false, true));
      co_return;
    }
    // Errors of the HTTP category mean that bytes came but did not parse, and they earn a 400. A
    // client that closed between requests or in the middle of one gets no answer, nor does a
    // timeout, which belongs to another category.
    const bool malformed = ec.category() == make_error_code(http::error::bad_target).category() &&
                           ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (malformed) {
      co_await reply(render({400, kTextPlain, "400 Bad Request", false}, false, true));
      co_return;
    }
    if (ec) co_return;  // closed, broken or too slow

    const auto& req = parser.get();
    bool close = !req.keep_alive();
    // The answer depends on the target alone, so it is made before any body is read.
    SignupAnswer answer = HandleSignupRequest(origin_form(req.target()), argv0);
    // A body that is not worth reading ends the connection after the answer.
    const auto length = parser.content_length();
    if (parser.chunked() || (length && *length > kMaxBody)) close = true;
    // The body is read only to get past it: left in the stream, its bytes would be taken for the
    // next request's head.
    if (!close && !parser.is_done()) {
      auto [bec, bn] = co_await http::async_read(stream, buf, parser, kUse);
      if (bec) co_return;
    }
    const bool sent = co_await reply(render(answer, req.method() == http::verb::head, close));
    // Started after the write, so the three seconds count from the answer and not from the
    // request.
    if (answer.account_created) common::Spawn(stream.get_executor(), exit_after_delay());
    if (!sent || close) co_return;
  }
}

}  // namespace

void ServeSignupReturn(int port, const std::string& argv0) {
  asio::io_context io(1);
  const std::string where = "listen tcp 127.0.0.1:" + std::to_string(port) + ": ";
  const Tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port));
  auto acceptor = std::make_shared<Tcp::acceptor>(io);
  ErrorCode ec;
  acceptor->open(endpoint.protocol(), ec);
  if (ec) common::Fatalf("%s", where + "socket: " + common::ErrorCodeText(ec));
  // Lets the port be taken again while connections of an earlier run linger in TIME_WAIT. A
  // failure here is not fatal: bind overwrites `ec` and decides.
  acceptor->set_option(Tcp::acceptor::reuse_address(true), ec);
  acceptor->bind(endpoint, ec);
  if (ec) common::Fatalf("%s", where + "bind: " + common::ErrorCodeText(ec));
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) common::Fatalf("%s", where + "listen: " + common::ErrorCodeText(ec));
  common::Spawn(io.get_executor(),
                AcceptHTTPConnections(acceptor, kMaxConnections, [argv0](HTTPStream stream) {
                  return serve_connection(std::move(stream), argv0);
                }));
  io.run();
  common::ExitNow(1);  // not reached: the accept loop never ends
}

}  // namespace quillmoth::app
