#pragma once
// The control API of a running client (/api/*), served by every listener that wants
// it: the user-only Unix control socket (always on) and the dashboard's loopback TCP
// listener (opt-in). JSON in and out; times are RFC 3339 UTC with milliseconds.
//
// How a listener plugs in:
//   1. Accept with AcceptHTTPConnections (http_accept.hpp): every connection arrives
//      as an HTTPStream, whatever the address family.
//   2. Run ServeHTTPRequests(stream, limits, handler) on it: it reads requests in turn
//      (header and body limits, deadlines), calls `handler` for each and writes its
//      answer. A handler checks access first (the dashboard: Host, Origin, Bearer
//      credential; the control socket: nothing, its file mode is the check), answers
//      itself what it serves on its own (the page, /metrics, /ready, a 403), and
//      hands /api/* to ControlRouter::Route. It may add headers (Set-Cookie) to the
//      router's answer before returning it.
//   3. Route answers a request or, for GET /api/events, takes the stream over: it
//      writes the Server-Sent Events itself until the subscriber leaves or the
//      process stops, and returns no answer; the request loop then ends the
//      connection without touching the stream again.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "app/operate/http_accept.hpp"

namespace quillmoth::app {

class LiveView;

namespace http = boost::beast::http;
using HTTPRequest = http::request<http::string_body>;
using HTTPResponse = http::response<http::string_body>;

// What a listener tells the router about the request it let through.
struct RequestContext {
  // The user-only control socket: it may hand out what only the user may have (a
  // one-time link to the dashboard, POST /api/dashboard/link).
  bool private_socket = false;
};

// A JSON answer {"error": text} with `status`; also used by the listeners' checks.
HTTPResponse ErrorAnswer(http::status status, std::string_view text, unsigned version = 11);
// A JSON answer with `status`, never cached.
HTTPResponse JsonAnswer(http::status status, const nlohmann::ordered_json& body);
// A plain text answer (for what the listeners answer themselves).
HTTPResponse TextAnswer(http::status status, std::string_view text, unsigned version = 11);

class ControlRouter {
 public:
  explicit ControlRouter(std::shared_ptr<LiveView> view);

  // Whether the router serves the request's path (every /api/ path; unknown ones get
  // its 404).
  static bool Handles(std::string_view target);
  // Answers one /api/ request. No answer: it took the stream over (GET /api/events)
  // and the stream is finished when this returns.
  awaitable<std::optional<HTTPResponse>> Route(HTTPStream& stream, const HTTPRequest& req,
                                               const RequestContext& context) const;

  LiveView& view() const { return *view_; }

 private:
  std::shared_ptr<LiveView> view_;
};

struct HTTPLimits {
  size_t max_header = 16 << 10;
  size_t max_body = 256 << 10;  // POST bodies are small, but for an edited request to replay
  // The whole head of a request, from the moment the server waits for it (also the
  // idle wait between requests), and then the body and the answer.
  std::chrono::seconds head_deadline{30};
  std::chrono::seconds request_deadline{30};
};

// One request's answer, or none when the handler took the stream over.
using HTTPHandler = std::function<awaitable<std::optional<HTTPResponse>>(HTTPStream&, const HTTPRequest&)>;

// Reads requests on `stream` until the client closes, stalls or breaks the protocol
// and answers each with `handler`. Malformed requests get 400, too large ones 431/413,
// and end the connection.
awaitable<void> ServeHTTPRequests(HTTPStream stream, HTTPLimits limits, HTTPHandler handler);
// The same on a stream that the caller keeps (to close it from elsewhere).
awaitable<void> ServeHTTPRequestsOn(HTTPStream& stream, HTTPLimits limits, HTTPHandler handler);

}  // namespace quillmoth::app
