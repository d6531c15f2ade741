/*
 * Answers the HTTP inspection paths from the live view's inspector and its store. RouteRequests
 * parses the target, picks a handler by path and method, and hands back its answer; the HAR export
 * writes to the stream itself and returns no answer once its head is going out. The query readers
 * share param, so an empty parameter counts as absent. The handlers that suspend, har and replay,
 * hold a shared pointer to the inspector, because it may go before they resume.
 */
#include "app/operate/inspect/requests_api.hpp"

#include <charconv>

#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "app/operate/inspect/exchange_json.hpp"
#include "app/operate/inspect/replay.hpp"
#include "app/operate/inspect/request_inspector.hpp"
#include "app/operate/live_view.hpp"
#include "build_settings.hpp"

namespace quillmoth::app {
namespace {

// The limit is refused outside 1 to kMaxPage, and the refusal text in list() spells that number
// out: change both together.
constexpr size_t kDefaultPage = 100;
constexpr size_t kMaxPage = 1000;
// A HAR export goes out in chunks of about this size; a reader that takes none of a
// chunk for this long is dropped.
constexpr size_t kHarChunk = 256 << 10;
constexpr auto kHarWriteDeadline = std::chrono::seconds(30);
constexpr const char* kHarFile = "attachment; filename=\"quillmoth-requests.har\"";

// A decoded target. The map holds one value per parameter name.
struct Query {
  std::string path;
  std::map<std::string, std::string> params;
};

// nullopt when the target is not a path with an optional query. Decoding comes before routing, so
// "/api/tunnels/a%2Fb/inspect" is matched as "/api/tunnels/a/b/inspect".
std::optional<Query> parse_target(std::string_view target) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return std::nullopt;
  // Path segments here are names and numbers: decoded once, whole.
  Query q{std::string(url->path()), {}};
  // emplace keeps the first value of a repeated name: "status=2xx&status=5xx" filters on 2xx.
  for (const auto& p : url->params()) q.params.emplace(p.key, p.value);
  return q;
}

// The whole text must be a decimal number that fits 64 bits: "17" gives 17, while "17a", "-1", an
// empty text or an overflow gives nullopt.
std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Points into `q`, so the result must not outlive it. "status=" reads the same as no status at
// all.
const std::string* param(const Query& q, const char* name) {
  auto it = q.params.find(name);
  return it == q.params.end() || it->second.empty() ? nullptr : &it->second;
}

// The filter of a listing or a HAR; an error text when a value is not understood.
std::optional<std::string> read_filter(const Query& q, ExchangeFilter& f) {
  // Fields are filled one by one: after an error `f` may be half set and is not to be used.
  if (auto* t = param(q, "tunnel")) f.tunnel = *t;
  if (auto* m = param(q, "method")) f.method = *m;
  if (auto* s = param(q, "status")) {
    auto c = ParseStatusClass(*s);
    if (!c) return "status must be a class: 1xx, 2xx, 3xx, 4xx or 5xx";
    f.status_class = *c;
  }
  if (auto* t = param(q, "q")) f.text = *t;
  return std::nullopt;
}

// A 405 answer has to name the methods that would work in an Allow header.
HTTPResponse method_not_allowed(const char* allow) {
  HTTPResponse res = ErrorAnswer(http::status::method_not_allowed, std::string("use ") + allow);
  res.set(http::field::allow, allow);
  return res;
}

HTTPResponse list(const RequestInspector& in, const Query& q) {
  ExchangeFilter f;
  if (auto why = read_filter(q, f)) return ErrorAnswer(http::status::bad_request, *why);
  std::optional<uint64_t> cursor;
  if (auto* c = param(q, "cursor")) {
    cursor = number(*c);
    if (!cursor) return ErrorAnswer(http::status::bad_request, "bad cursor");
  }
  size_t limit = kDefaultPage;
  if (auto* l = param(q, "limit")) {
    auto n = number(*l);
    // Checked while still 64 bits wide, so the cast below cannot lose anything.
    if (!n || *n == 0 || *n > kMaxPage) return ErrorAnswer(http::status::bad_request, "limit must be a number from 1 to 1000");
    limit = static_cast<size_t>(*n);
  }
  const RequestStore::Page page = in.store().List(f, cursor, limit);
  Json items = Json::array();
  for (const auto& e : page.items) items.push_back(ExchangeSummaryJson(*e));
  // As text, an id above 2^53 survives clients that read JSON numbers as doubles.
  return JsonAnswer(http::status::ok,
                    Json{{"requests", std::move(items)},
                         {"next_cursor", page.next_cursor ? Json(std::to_string(*page.next_cursor)) : Json(nullptr)},
                         {"inspect", in.StatusJson()}});
}

// "secrets=1" asks for secret header values in full.
bool wants_secrets(const Query& q) {
  // Only "1" and "true" count, in exactly this spelling; any other value leaves the secrets
  // masked.
  const std::string* s = param(q, "secrets");
  return s != nullptr && (*s == "1" || *s == "true");
}

// GET /api/requests.har, written in chunks as the entries are made: the process never
// holds more than a chunk and one entry of it, and between chunks the loop serves the
// tunnels. The exchanges are the ones kept when it began (a slow reader keeps them
// alive, as many as the store held).
awaitable<std::optional<HTTPResponse>> har(HTTPStream& stream, const RequestInspector& in, const Query& q,
                                           const HTTPRequest& req) {
  ExchangeFilter f;
  // A bad filter has to be answered here: once the head is written, the status can no longer
  // change.
  if (auto why = read_filter(q, f)) co_return ErrorAnswer(http::status::bad_request, *why);
  http::response<http::empty_body> head{http::status::ok, req.version()};
  head.set(http::field::content_type, "application/json");
  head.set(http::field::cache_control, "no-store");
  head.set(http::field::content_disposition, kHarFile);
  // HEAD gets the same headers and returns before any exchange is collected.
  if (req.method() == http::verb::head) {
    HTTPResponse res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.set(http::field::content_disposition, kHarFile);
    co_return res;
  }
  // HTTP/1.0 has no chunks: the end of the connection ends the document.
  const bool chunked = req.version() >= 11;
  head.keep_alive(false);
  head.chunked(chunked);
  // Shared pointers are collected up front because the store may drop exchanges while the writes
  // below suspend. An exchange still being filled is written as it stands when its turn comes.
  std::vector<RequestStore::Ptr> chosen;
  for (auto& e : in.store().All()) {
    if (f.Matches(*e)) chosen.push_back(std::move(e));
  }
  // The inspector may go while this runs (the process stopping): the writer copies
  // what it needs of it.
  std::shared_ptr<const RequestInspector> self = in.shared_from_this();
  HarWriter writer([self](const std::string& t) { return self->SchemeOf(t); }, build::kVersion, wants_secrets(q));
  http::response_serializer<http::empty_body> sr{head};
  stream.expires_after(kHarWriteDeadline);
  // From here on there is no answer to return, even on failure: part of the head may already be
  // out.
  if (auto [ec, n] = co_await http::async_write_header(stream, sr, kUse); ec) co_return std::nullopt;
  std::string chunk = writer.Begin();
  // The captures live in this closure, not in the coroutine it starts, so `send` has to stay a
  // named local until its last write is done. `bytes` is not copied either: the caller must leave
  // the chunk alone until the await returns.
  const auto send = [&stream, chunked](const std::string& bytes) -> awaitable<bool> {
    // Set anew for each write, so the deadline bounds one write and not the whole export.
    stream.expires_after(kHarWriteDeadline);
    auto [ec, n] = chunked ? co_await asio::async_write(stream, http::make_chunk(asio::buffer(bytes)), kUse)
                           : co_await asio::async_write(stream, asio::buffer(bytes), kUse);
    co_return !ec;
  };
  for (size_t i = 0; i < chosen.size(); ++i) {
    chunk += writer.Entry(*chosen[i]);
    chosen[i].reset();  // an exchange the store dropped meanwhile goes now
    // Tested after the entry is added, so a chunk can pass kHarChunk by up to the size of one
    // entry.
    if (chunk.size() >= kHarChunk) {
      if (!co_await send(chunk)) co_return std::nullopt;
      chunk.clear();
    }
  }
  chunk += writer.End();
  if (!co_await send(chunk) || !chunked) co_return std::nullopt;
  stream.expires_after(kHarWriteDeadline);
  // The empty last chunk tells the reader that the document is complete. Its result is ignored, as
  // nothing follows it.
  co_await asio::async_write(stream, http::make_chunk_last(), kUse);
  co_return std::nullopt;
}

awaitable<HTTPResponse> replay(RequestInspector& in, uint64_t id, const HTTPRequest& req) {
  auto [edits, err] = ParseReplayEdits(req.body());
  if (err) co_return ErrorAnswer(http::status::bad_request, err.text());
  // Keeps `in` valid until the replay resumes.
  auto self = in.shared_from_this();
  const auto outcome = co_await in.Replay(common::Context::Background(), id, edits);
  // Only a replay that recorded no exchange is an error here. With an exchange the answer is 200,
  // whatever status the exchange itself carries.
  if (!outcome.exchange) co_return ErrorAnswer(static_cast<http::status>(outcome.status), outcome.error);
  co_return JsonAnswer(http::status::ok, ExchangeDetailJson(*outcome.exchange));
}

HTTPResponse switch_inspection(RequestInspector& in, const std::string& tunnel, const HTTPRequest& req) {
  const Json body = Json::parse(req.body(), nullptr, false);
  // Parsing without exceptions marks bad JSON as discarded. The object test must come before the
  // key lookups, and "on" must be a real boolean: 1 or "true" is refused.
  if (body.is_discarded() || !body.is_object() || !body.contains("on") || !body["on"].is_boolean()) {
    return ErrorAnswer(http::status::bad_request, "the body must be {\"on\": true} or {\"on\": false}");
  }
  const bool on = body["on"].get<bool>();
  if (in.Switch(tunnel, on) == RequestInspector::SwitchResult::NoSuchTunnel) {
    return ErrorAnswer(http::status::not_found, "no such running tunnel");
  }
  return JsonAnswer(http::status::ok, Json{{"tunnel", tunnel}, {"inspect", on}});
}

// "/api/requests/17" -> 17, "/api/requests/17/replay" -> 17 with `tail` "/replay".
std::optional<uint64_t> exchange_id(std::string_view path, std::string_view tail) {
  constexpr std::string_view head = "/api/requests/";
  if (!path.starts_with(head) || !path.ends_with(tail)) return std::nullopt;
  // For "/api/requests/17/replay" that is 23 - 14 - 7 = 2 characters from position 14: "17".
  return number(path.substr(head.size(), path.size() - head.size() - tail.size()));
}

}  // namespace

awaitable<std::optional<HTTPResponse>> RouteRequests(HTTPStream& stream, LiveView& view, const HTTPRequest& req,
                                                    bool& handled) {
  const std::string_view target(req.target().data(), req.target().size());
  handled = false;
  // A cheap test that lets other requests pass without parsing. It also admits paths such as
  // "/api/requestsfoo", which fall through to the end and are given back as not handled.
  if (!target.starts_with("/api/requests") && !target.starts_with("/api/tunnels/")) co_return std::nullopt;
  const auto q = parse_target(target);
  if (!q) co_return std::nullopt;
  handled = true;
  const std::string& path = q->path;
  const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
  const bool post = req.method() == http::verb::post;
  RequestInspector& in = view.requests();
  if (path == "/api/requests") co_return get ? list(in, *q) : method_not_allowed("GET, HEAD");
  if (path == "/api/requests.har") {
    if (!get) co_return method_not_allowed("GET, HEAD");
    co_return co_await har(stream, in, *q, req);
  }
  if (auto id = exchange_id(path, "/replay")) {
    if (!post) co_return method_not_allowed("POST");
    co_return co_await replay(in, *id, req);
  }
  // Every path ends with the empty tail, so all that follows the prefix must be a number.
  if (auto id = exchange_id(path, "")) {
    if (!get) co_return method_not_allowed("GET, HEAD");
    auto e = in.store().Find(*id);
    if (!e) co_return ErrorAnswer(http::status::not_found, "no such exchange (it may have been dropped)");
    co_return JsonAnswer(http::status::ok, ExchangeDetailJson(*e, wants_secrets(*q)));
  }
  if (path.starts_with("/api/requests/")) co_return ErrorAnswer(http::status::not_found, "no such exchange");
  constexpr std::string_view tunnels = "/api/tunnels/", inspect = "/inspect";
  // The size test demands a name of at least one character. "/api/tunnels/inspect" matches both
  // ends by sharing a slash, but its 20 characters are fewer than 13 + 8;
  // "/api/tunnels/web/inspect" has 24 and yields "web".
  if (path.starts_with(tunnels) && path.ends_with(inspect) && path.size() > tunnels.size() + inspect.size()) {
    const std::string name = path.substr(tunnels.size(), path.size() - tunnels.size() - inspect.size());
    // More than one segment is no tunnel name here, so the path goes back to the router.
    if (name.find('/') != std::string::npos) {
      handled = false;
      co_return std::nullopt;
    }
    if (!post) co_return method_not_allowed("POST");
    co_return switch_inspection(in, name, req);
  }
  handled = false;
  co_return std::nullopt;
}

}  // namespace quillmoth::app
