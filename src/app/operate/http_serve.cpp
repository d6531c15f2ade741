/*
 * Answers the HTTP requests of one connection in turn: read a head, then the body if there is one,
 * call the handler, write its answer, and go round again while both sides allow keep-alive. Each
 * read and write gets its own deadline first. The loop ends on a read or write error, on an answer
 * that closes, or when the handler gives no answer.
 */
#include <tuple>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "app/operate/control_api.hpp"
#include "common/format.hpp"
#include "common/logger.hpp"

namespace quillmoth::app {

HTTPResponse TextAnswer(http::status status, std::string_view text, unsigned version) {
  HTTPResponse res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::string(text) + "\n";
  // Must follow the body, since Content-Length is computed from it.
  res.prepare_payload();
  return res;
}

// Keeps the stream in this coroutine's frame; ServeHTTPRequestsOn only borrows it, so its other
// callers must keep theirs alive until it finishes.
awaitable<void> ServeHTTPRequests(HTTPStream stream, HTTPLimits limits, HTTPHandler handler) {
  co_await ServeHTTPRequestsOn(stream, limits, std::move(handler));
}

awaitable<void> ServeHTTPRequestsOn(HTTPStream& stream, HTTPLimits limits, HTTPHandler handler) {
  namespace beast = boost::beast;
  // Outlives the single request: bytes read past one request wait here for the next parser.
  beast::flat_buffer buf;
  const auto finish = [&stream] {
    beast::error_code ignored;
    stream.socket().shutdown(asio::socket_base::shutdown_both, ignored);
  };
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(limits.max_header));
    parser.body_limit(limits.max_body);
    // The deadline is one time for the whole head: sending it a byte at a time does
    // not stretch it.
    stream.expires_after(limits.head_deadline);
    auto [ec, n] = co_await http::async_read_header(stream, buf, parser, kUse);
    // A request without a body is done after its head and skips the second read.
    if (!ec && !parser.is_done()) {
      stream.expires_after(limits.request_deadline);
      std::tie(ec, n) = co_await http::async_read(stream, buf, parser, kUse);
    }
    // Parse errors get a 4xx answer; a peer that closed, a timeout or a socket error gets none, as
    // nobody is expected to read it.
    if (ec) {
      std::optional<HTTPResponse> refusal;
      if (ec == http::error::header_limit) {
        refusal = TextAnswer(http::status::request_header_fields_too_large, "request header too large");
      } else if (ec == http::error::body_limit) {
        refusal = TextAnswer(http::status::payload_too_large, "request body too large");
      } else if (ec.category() == make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        refusal = TextAnswer(http::status::bad_request, "bad request");
      }
      if (refusal) {
        refusal->keep_alive(false);
        stream.expires_after(limits.request_deadline);
        co_await http::async_write(stream, *refusal, kUse);
        finish();
      }
      co_return;
    }
    const HTTPRequest req = parser.release();
    std::optional<HTTPResponse> res;
    bool failed = false;
    // A handler's exception is a fault of that one answer: the process and its tunnels go on.
    try {
      res = co_await handler(stream, req);
    } catch (const std::exception& e) {
      common::WriteLogLine(common::Sprintf("Error: internal error answering %s: %s",
                                           common::Printable(std::string_view(req.target().data(), req.target().size()), 200),
                                           common::Printable(e.what())),
                           common::LogLevel::Error);
      failed = true;
    }
    if (failed) {
      res = TextAnswer(http::status::internal_server_error, "internal error");
      res->keep_alive(false);
    }
    if (!res) co_return;  // the handler took the stream over and is done with it
    res->version(req.version());
    // Needs the version set first: keep-alive is the default in HTTP/1.1 but must be spelled out
    // in 1.0.
    res->keep_alive(res->keep_alive() && req.keep_alive());
    // Only the body goes; a Content-Length already set stays and tells the size a GET would have.
    if (req.method() == http::verb::head) res->body().clear();
    stream.expires_after(limits.request_deadline);
    auto [wec, wn] = co_await http::async_write(stream, *res, kUse);
    if (wec || !res->keep_alive()) {
      finish();
      co_return;
    }
  }
}

}  // namespace quillmoth::app
