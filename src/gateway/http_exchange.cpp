#include "gateway/http_exchange.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/asio/write.hpp>

#include "common/error_text.hpp"
#include "net/io_error.hpp"
#include "net/tls_socket.hpp"

namespace quillmoth::gateway {
namespace {

namespace http = boost::beast::http;
using common::Error;
using net::Tcp;
using Result = common::Result<HttpResponse>;

// Room for the status line and header fields of an answer.
constexpr uint32_t kMaxHeader = 256 * 1024;

Result fail(Error err) { return Result{{}, std::move(err)}; }

// Which limit ended the exchange, if one did.
enum class Expired { None, Connect, Whole };

std::string seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// A header value must not end its line early: a token read from a file could
// otherwise add header fields of its own.
bool safe_value(const std::string& v) { return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos; }

// The request's bytes. Written out here rather than by the library, which trims field
// values: "Authorization: Bearer " with an empty token keeps its blank.
common::Result<std::string> request_bytes(const HttpRequest& req, const ServiceAddress& to) {
  if (req.method.empty() || req.method.find_first_of(" \r\n") != std::string::npos) {
    return {{}, Error::New("http: invalid method")};
  }
  std::string out = req.method + " " + to.target + " HTTP/1.1\r\n";
  if (req.Header("Host").empty()) out += "Host: " + to.host_header + "\r\n";
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || !safe_value(name) || name.find_first_of(": \t") != std::string::npos || !safe_value(value)) {
      return {{}, Error::New("http: invalid header field " + (safe_value(name) ? name : std::string("name")))};
    }
    out += name + ": " + value + "\r\n";
  }
  // A POST always states its length; other methods when they carry a body.
  if (req.method == "POST" || !req.body.empty()) out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  out += "\r\n";
  out += req.body;
  return {std::move(out), {}};
}

// Some servers end a status line without a reason right after the code ("HTTP/1.1
// 503"); the library's parser wants the blank before the empty reason. Reads the status
// line into `buffer` and adds the blank where it is missing.
template <typename Stream>
awaitable<ErrorCode> mend_status_line(Stream& stream, boost::beast::flat_buffer& buffer) {
  const auto data = [&buffer] { return std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()); };
  size_t end;
  while ((end = data().find("\r\n")) == std::string_view::npos) {
    if (buffer.size() >= kMaxHeader) co_return asio::error::not_found;
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(std::min<size_t>(4096, kMaxHeader - buffer.size())), kUse);
    if (ec) co_return ec;
    buffer.commit(n);
  }
  const std::string_view line = data().substr(0, end);
  if (line.size() != 12 || !line.starts_with("HTTP/") || line[8] != ' ' || buffer.size() >= kMaxHeader) {
    co_return ErrorCode{};
  }
  std::string mended = std::string(line) + " " + std::string(data().substr(end));
  buffer.consume(buffer.size());
  auto room = buffer.prepare(mended.size());
  asio::buffer_copy(room, asio::buffer(mended));
  buffer.commit(mended.size());
  co_return ErrorCode{};
}

Error read_error(const ErrorCode& ec) {
  if (ec == http::error::end_of_stream) return common::ErrEOF();
  if (ec == http::error::partial_message) return Error::FromCode(ec, "unexpected EOF");
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return Error::FromCode(ec, "malformed HTTP response: " + common::ErrorCodeText(ec));
  }
  return net::IoError(ec, "read");
}

HttpResponse response_of(http::response<http::string_body>&& res) {
  HttpResponse out;
  out.status = res.result_int();
  out.reason = std::string(res.reason());
  while (!out.reason.empty() && (out.reason.back() == ' ' || out.reason.back() == '\t')) out.reason.pop_back();
  for (const auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = std::move(res.body());
  return out;
}

// Request out, answer in, on a connected (and, for https, handshaken) stream.
template <typename Stream>
awaitable<Result> talk(Stream& stream, const HttpRequest& req, const ServiceAddress& to, const HttpLimits& limits) {
  auto [bytes, berr] = request_bytes(req, to);
  if (berr) co_return fail(berr);
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(bytes), kUse);
  if (wec) co_return fail(net::IoError(wec, "write"));
  boost::beast::flat_buffer buffer(kMaxHeader);
  for (;;) {
    if (ErrorCode ec = co_await mend_status_line(stream, buffer)) {
      if (ec == asio::error::not_found) co_return fail(Error::New("malformed HTTP response: no status line"));
      if (buffer.size() > 0 && (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)) {
        co_return fail(Error::FromCode(ec, "unexpected EOF"));
      }
      co_return fail(net::IoError(ec, "read"));
    }
    http::response_parser<http::string_body> parser;
    parser.header_limit(kMaxHeader);
    parser.body_limit(limits.max_body);
    if (req.method == "HEAD") parser.skip(true);
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kUse);
    // A TLS server that ends an answer of unstated length by closing without
    // close_notify: the answer is still whole.
    if (rec == asio::ssl::error::stream_truncated && parser.is_header_done() && !parser.is_done()) {
      ErrorCode eof;
      parser.put_eof(eof);
      if (!eof) rec = {};
    }
    if (rec == http::error::body_limit) co_return fail(Error::New("http: response body too large"));
    if (rec) co_return fail(read_error(rec));
    const int code = parser.get().result_int();
    if (code >= 100 && code < 200 && code != 101) continue;  // interim answer: the final one follows
    co_return Result{response_of(parser.release()), {}};
  }
}

// A timer's handler that records which limit ran out and cancels the exchange. (Made
// outside the coroutine: GCC 12 mishandles lambdas with captures written inside one.)
std::function<void(const ErrorCode&)> on_expiry(std::shared_ptr<Expired> expired, std::function<void()> cancel,
                                                Expired which) {
  return [expired = std::move(expired), cancel = std::move(cancel), which](const ErrorCode& ec) {
    if (ec || *expired != Expired::None) return;
    *expired = which;
    cancel();
  };
}

awaitable<Result> connect_and_talk(const common::Context& ctx, const HttpRequest& req, const ServiceAddress& to,
                                   const ws::DialOptions& via, const net::TLSClientConfig& tls,
                                   const HttpLimits& limits, Tcp::socket*& current, asio::steady_timer& connect_limit,
                                   int& round_trips) {
  Tcp::socket sock(co_await asio::this_coro::executor);
  current = &sock;
  const std::string server = to.host.find(':') != std::string::npos ? "[" + to.host + "]:" + to.port
                                                                    : to.host + ":" + to.port;
  if (Error e = co_await ws::Connect(ctx, server, via, sock)) {
    if (via.http_proxy) {
      e = Error::Wrap("proxy " + via.http_proxy->host + (via.http_proxy->port.empty() ? "" : ":" + via.http_proxy->port) +
                          ": " + e.text(), e);
    }
    co_return fail(e);
  }
  round_trips += (via.dial ? via.dial_round_trips : 1) + (via.http_proxy ? 1 : 0);
  if (ctx.done()) co_return fail(Error::New("canceled"));
  if (!to.secure) {
    connect_limit.cancel();
    round_trips += 1;  // the request's own
    co_return co_await talk(sock, req, to, limits);
  }
  auto [sslctx, err] = tls.context();
  if (err) co_return fail(err);
  net::TlsSocket stream(std::move(sock), sslctx->native_handle());
  current = &stream.next_layer();
  net::SetupClientSSL(stream.native_handle(), to.host);
  net::ResumeSession(stream.native_handle(), to.host + " " + server);
  auto [hec] = co_await stream.async_handshake(kUse);
  if (hec) co_return fail(net::ClientHandshakeError(stream.native_handle(), hec));
  round_trips += ws::TLSHandshakeRoundTrips(stream.native_handle());
  if (ctx.done()) co_return fail(Error::New("canceled"));
  connect_limit.cancel();
  round_trips += 1;  // the request's own
  co_return co_await talk(stream, req, to, limits);
}

}  // namespace

awaitable<Result> Exchange(const HttpRequest& req, const ServiceAddress& to, const ws::DialOptions& via,
                           const net::TLSClientConfig& tls, const HttpLimits& limits, int* round_trips) {
  auto ex = co_await asio::this_coro::executor;
  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  // Shared with the timers' handlers, which may still be queued when this frame is gone.
  auto expired = std::make_shared<Expired>(Expired::None);
  asio::steady_timer whole(ex, limits.whole), connect(ex, limits.connect);
  whole.async_wait(on_expiry(expired, cancel, Expired::Whole));
  connect.async_wait(on_expiry(expired, cancel, Expired::Connect));
  Tcp::socket* current = nullptr;
  auto closing = ctx.on_cancel([&current] {
    if (current) {
      ErrorCode ignored;
      current->close(ignored);
    }
  });
  int counted = 0;
  Result r = co_await connect_and_talk(ctx, req, to, via, tls, limits, current, connect, counted);
  if (round_trips) *round_trips += counted;
  current = nullptr;
  whole.cancel();
  connect.cancel();
  if (r.err && *expired == Expired::Connect) r.err = Error::New("no connection within " + seconds(limits.connect));
  if (r.err && *expired == Expired::Whole) r.err = Error::New("no complete answer within " + seconds(limits.whole));
  co_return r;
}

}  // namespace quillmoth::gateway
