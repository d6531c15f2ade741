/*
 * Turns /api/ requests into calls on one shared LiveView and the process information it holds.
 * Route offers each request to RouteRequests first, then serves the reads itself and passes a POST
 * on to post(), which acts on connections, tunnels, the reload and the dashboard link. Small
 * helpers cut the path and query out of the target, and bad input becomes a 4xx JSON error before
 * the view is asked. An event stream is the exception: it writes to the connection itself, and
 * Route then returns no answer.
 */
#include "app/operate/control_api.hpp"

#include <charconv>

#include <boost/beast/http.hpp>

#include "app/operate/inspect/requests_api.hpp"
#include "app/operate/live_view.hpp"

namespace quillmoth::app {
namespace {

namespace beast = boost::beast;

// Both the default and the upper bound of `limit`; the error text in connections() spells the
// number out, so the two change together.
constexpr size_t kMaxConnectionsPerAnswer = 1000;
constexpr auto kKeepAliveComment = std::chrono::seconds(15);

HTTPResponse json_answer(http::status status, const Json& body) {
  HTTPResponse res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  // The body is set before prepare_payload, which derives Content-Length from it.
  res.body() = DumpJson(body) + "\n";
  res.prepare_payload();
  return res;
}

// A 204 carries no body, so it has neither a content type nor a payload to prepare.
HTTPResponse no_content() {
  HTTPResponse res{http::status::no_content, 11};
  res.set(http::field::cache_control, "no-store");
  return res;
}

// The path of a request target and the value of one query parameter (taken as sent:
// names, ids and cursors need no decoding beyond %XX).
std::string_view path_of(std::string_view target) {
  const size_t q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

// Decodes %XX and turns '+' into a space. An escape that is cut short or not hexadecimal stays as
// it was sent, so "100%" comes out unchanged.
std::string percent_decoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      // Both digits must have been read: "%41" gives 65, 'A', while "%4g" stops after one digit
      // and its '%' is kept as text. The loop's own ++i steps over the '%', so 2 more skip the
      // digits.
      if (ec == std::errc() && p == s.data() + i + 3) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += s[i] == '+' ? ' ' : s[i];
  }
  return out;
}

// The first parameter with this name wins, and names are compared undecoded. For "cursor" in
// "?limit=5&cursor=9" the pair "limit=5" is passed over and "9" returned. Nothing means the
// parameter is absent; "cursor" or "cursor=" gives an empty string, which callers can tell apart.
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    // Without a '=', eq is npos and substr takes the whole pair as the name.
    if (pair.substr(0, eq) != name) continue;
    return percent_decoded(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
  }
  return std::nullopt;
}

// The whole text must be a decimal number that fits 64 bits: "", "12x", "-1" and
// 18446744073709551616 all give nothing.
std::optional<uint64_t> parse_number(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

HTTPResponse connections(const LiveView& view, std::string_view target) {
  std::optional<uint64_t> cursor;
  // An absent cursor is passed on as none, but one that is present and malformed, even empty, is a
  // 400 and not a silent start from the beginning.
  if (auto c = query_value(target, "cursor")) {
    cursor = parse_number(*c);
    if (!cursor) return ErrorAnswer(http::status::bad_request, "bad cursor");
  }
  size_t limit = kMaxConnectionsPerAnswer;
  if (auto l = query_value(target, "limit")) {
    auto n = parse_number(*l);
    // Checked as 64 bits before the narrowing to size_t; 0 and 1001 are both refused rather than
    // clamped.
    if (!n || *n == 0 || *n > kMaxConnectionsPerAnswer) {
      return ErrorAnswer(http::status::bad_request, "limit must be a number from 1 to 1000");
    }
    limit = static_cast<size_t>(*n);
  }
  return json_answer(http::status::ok, view.ConnectionsJson(query_value(target, "tunnel"), cursor, limit));
}

// GET /api/events: the subscriber's events as they come, a comment line when nothing
// came for a while (so that proxies and the reader know the stream lives).
awaitable<void> event_stream(HTTPStream& stream, LiveView& view) {
  http::response<http::empty_body> head{http::status::ok, 11};
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-store");
  // The stream has no length known in advance, so the end of the connection marks its end.
  head.keep_alive(false);
  http::response_serializer<http::empty_body> sr{head};
  stream.expires_after(std::chrono::seconds(30));
  auto [hec, hn] = co_await http::async_write_header(stream, sr, kUse);
  if (hec) co_return;
  // Subscribing comes after the header is written, so a client that is already gone leaves no
  // subscription behind. From here on the guard unsubscribes on every way out, also when the
  // coroutine is destroyed while suspended.
  auto sub = view.Subscribe();
  struct Leave {
    LiveView& v;
    std::shared_ptr<LiveView::Subscriber> s;
    ~Leave() { v.Unsubscribe(s); }
  } leave{view, sub};
  for (;;) {
    std::deque<std::string> events = co_await sub->Next(kKeepAliveComment);
    if (sub->overflowed()) co_return;  // a reader too slow to follow: it reconnects
    std::string out;
    // Events that came together go out in one write. `out` must outlive that write, since
    // asio::buffer only points at it.
    for (auto& e : events) out += e;
    if (out.empty()) out = ": keep-alive\n\n";
    // The deadline is set anew for each write, so it bounds one slow write and not the life of the
    // stream.
    stream.expires_after(std::chrono::seconds(30));
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), kUse);
    if (ec) co_return;
  }
}

// /api/connections/{id}/close and /api/tunnels/{name}/retry: the middle segment.
std::optional<std::string> segment(std::string_view path, std::string_view head, std::string_view tail) {
  // The size check keeps head and tail from sharing a slash: "/api/connections/close" has 22
  // characters against 17 + 6, so it does not match, and neither does an empty segment.
  if (!path.starts_with(head) || !path.ends_with(tail) || path.size() <= head.size() + tail.size()) {
    return std::nullopt;
  }
  std::string_view mid = path.substr(head.size(), path.size() - head.size() - tail.size());
  // Looked for before decoding, so a name may hold a slash sent as %2F but cannot span two
  // segments.
  if (mid.find('/') != std::string_view::npos) return std::nullopt;
  return percent_decoded(mid);
}

awaitable<HTTPResponse> post(LiveView& view, std::string_view path, const RequestContext& context) {
  // A one-time link to the dashboard, for `quillmoth status`: only on the user's own
  // socket, never to a holder of a dashboard session.
  if (path == "/api/dashboard/link" && context.private_socket) {
    // The function is unset until a dashboard is served, and returns an empty text once its server
    // is gone; both end in the 404. On other listeners this path falls through to the "no such
    // API" answer at the end.
    std::string url = view.process().new_dashboard_link ? view.process().new_dashboard_link() : std::string();
    if (url.empty()) co_return ErrorAnswer(http::status::not_found, "this process serves no dashboard");
    // With the master token, which a script sends as "Authorization: Bearer".
    co_return json_answer(http::status::ok, Json{{"url", std::move(url)}, {"token", view.process().dashboard_token}});
  }
  if (auto id = segment(path, "/api/connections/", "/close")) {
    auto n = parse_number(*id);
    // An id that is not a number gets the same 404 as one that is not open.
    if (!n || !view.CloseConnection(*n)) co_return ErrorAnswer(http::status::not_found, "no such open connection");
    co_return no_content();
  }
  if (auto name = segment(path, "/api/tunnels/", "/retry")) {
    switch (view.RetryTunnel(*name)) {
      case LiveView::RetryResult::Done:
        co_return no_content();
      case LiveView::RetryResult::NoSuchTunnel:
        co_return ErrorAnswer(http::status::not_found, "no such tunnel");
      case LiveView::RetryResult::NotWaiting:
        co_return ErrorAnswer(http::status::conflict, "the tunnel is not waiting to retry");
    }
  }
  if (path == "/api/reload") {
    if (!view.process().reload_now) co_return ErrorAnswer(http::status::not_found, "this process has no file to reload");
    std::optional<ReloadState> state = co_await view.process().reload_now();
    // Stopping: no reload took place, and the last one's outcome is not this answer.
    if (!state) co_return ErrorAnswer(http::status::service_unavailable, "the process is stopping: nothing was reloaded");
    // The view takes the new state before its status is read back, so the answer comes from the
    // same place as /api/status.
    view.ReloadDone(std::move(*state));
    co_return json_answer(http::status::ok, Json{{"reload", view.StatusJson(false)["process"]["reload"]}});
  }
  co_return ErrorAnswer(http::status::not_found, "no such API");
}

// The paths that are read, not posted to: Route uses this to pick the 405 text and the Allow
// header.
bool is_get_path(std::string_view path) {
  return path == "/api/status" || path == "/api/connections" || path == "/api/events" || path == "/api/logs";
}

}  // namespace

HTTPResponse JsonAnswer(http::status status, const Json& body) { return json_answer(status, body); }

HTTPResponse ErrorAnswer(http::status status, std::string_view text, unsigned version) {
  HTTPResponse res = json_answer(status, Json{{"error", std::string(text)}});
  res.version(version);
  return res;
}

ControlRouter::ControlRouter(std::shared_ptr<LiveView> view) : view_(std::move(view)) {}

// Matches whole segments, so "/api?x=1" is handled and "/apiary" is not.
bool ControlRouter::Handles(std::string_view target) {
  const std::string_view path = path_of(target);
  return path == "/api" || path.starts_with("/api/");
}

awaitable<std::optional<HTTPResponse>> ControlRouter::Route(HTTPStream& stream, const HTTPRequest& req,
                                                            const RequestContext& context) const {
  // A view into the request, as the helpers' arguments are; the caller keeps `req` and `context`
  // alive until this coroutine ends.
  const std::string_view path = path_of(req.target());
  const http::verb method = req.method();
  bool handled = false;
  auto answer = co_await RouteRequests(stream, *view_, req, handled);
  // The flag decides, not the answer: an empty answer can also mean that the stream was taken
  // over, and must not fall through to the routes below.
  if (handled) co_return answer;
  if (method == http::verb::get || method == http::verb::head) {
    if (path == "/api/status") co_return json_answer(http::status::ok, view_->StatusJson(context.private_socket));
    if (path == "/api/connections") co_return connections(*view_, req.target());
    if (path == "/api/logs") co_return json_answer(http::status::ok, view_->LogHistoryJson());
    if (path == "/api/events" && method == http::verb::get) {
      co_await event_stream(stream, *view_);
      co_return std::nullopt;
    }
    // Matched by prefix alone, so a GET of any path under these two gets 405, whether or not a
    // POST there would find something.
    if (path.starts_with("/api/connections/") || path.starts_with("/api/tunnels/") || path == "/api/reload") {
      HTTPResponse res = ErrorAnswer(http::status::method_not_allowed, "use POST");
      res.set(http::field::allow, "POST");
      co_return res;
    }
    co_return ErrorAnswer(http::status::not_found, "no such API");
  }
  if (method == http::verb::post) {
    if (is_get_path(path)) {
      HTTPResponse res = ErrorAnswer(http::status::method_not_allowed, "use GET");
      res.set(http::field::allow, "GET, HEAD");
      co_return res;
    }
    co_return co_await post(*view_, path, context);
  }
  HTTPResponse res = ErrorAnswer(http::status::method_not_allowed, "method not allowed");
  res.set(http::field::allow, is_get_path(path) ? "GET, HEAD" : "POST");
  co_return res;
}

}  // namespace quillmoth::app
