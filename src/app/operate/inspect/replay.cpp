/*
 * Turns a recorded HTTP request, with optional edits, back into bytes, sends them to the target
 * and records the answer as a new exchange. The steps run in order: the edits are parsed from
 * JSON, a request is built and checked from the recorded exchange plus those edits, and a
 * coroutine dials, writes and reads until the answer is whole, the connection ends or the limit
 * fires. The bytes read go through a parser that writes straight into the new exchange. Failures
 * come back as error values beside an empty result, so callers test the error first.
 */
#include "app/operate/inspect/replay.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <nlohmann/json.hpp>

#include "app/operate/inspect/exchange_json.hpp"
#include "app/operate/inspect/secret_headers.hpp"
#include "common/format.hpp"
#include "common/watchdog.hpp"
#include "tunnel/target_dial.hpp"

namespace quillmoth::app {
namespace {

namespace http = boost::beast::http;
using common::Error;

// A replay's whole exchange (dial, send, answer) ends within this.
constexpr common::Duration kReplayLimit = std::chrono::seconds(30);
// This is 65536 bytes, and kMaxBody is 67108864. An answer beyond either makes the parser report
// an error, which fails the replay; it is not cut short as the kept body is.
constexpr size_t kMaxResponseHeader = 64 << 10;
constexpr size_t kMaxBody = 64 << 20;

using Answered = common::Result<std::shared_ptr<inspect::Exchange>>;

// Refuses the empty string first, because all_of is true for an empty range. The cast to unsigned
// char is needed since isalnum is undefined for negative values.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// A CR or LF in a value would end its header line early in the wire text, and the rest would be
// read as further headers. An empty value passes.
bool is_field_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Bytes up to 0x20 and 0x7f are refused, so a path can neither split the request line at a space
// nor end it with a line break. Bytes from 0x80 up pass.
bool is_target(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) != 0x7f;
  });
}

// The sizes are compared first because std::equal with three iterators reads as many characters of
// b as a has.
bool equal_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Headers about the one connection or the old framing: the replay sets its own.
bool hop_by_hop(std::string_view name) {
  for (std::string_view h : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "content-length", "te",
                             "trailer", "upgrade", "expect"}) {
    if (equal_nocase(name, h)) return true;
  }
  return false;
}

// With these methods an empty body is still announced as "Content-Length: 0"; a GET without a body
// gets no such header. The match is case-sensitive, as HTTP methods are.
bool wants_length(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Records the answer as the observer would: status, headers, the first body bytes.
class AnswerParser : public http::basic_parser<false> {
 public:
  // The parser keeps a reference to the exchange and fills it as bytes arrive, so the exchange
  // must outlive it.
  explicit AnswerParser(inspect::Exchange& e) : e_(e) {
    header_limit(static_cast<std::uint32_t>(kMaxResponseHeader));
    body_limit(kMaxBody);
  }

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::system::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view reason, int, boost::system::error_code&) override {
    e_.status = code;
    e_.reason = std::string(reason);
    // SendReplay may parse several answers into the same exchange. Clearing here keeps the headers
    // of an interim 1xx answer out of the final one.
    e_.response_headers.clear();
  }
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::system::error_code&) override {
    e_.response_headers.push_back({std::string(name), std::string(value)});
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override {
    keep(body);
    // Returning the full size tells the parser that the whole piece was consumed, even when keep()
    // stored just a part of it.
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::system::error_code&) override {
    // Beast passes the chunk's data without its size lines, so the kept body is free of chunk
    // framing, while response_bytes in SendReplay counts the raw bytes.
    keep(body);
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}

  void keep(boost::beast::string_view body) {
    inspect::Body& b = e_.response_body;
    // The size counts every byte while the kept text stops at the limit. With room for 100 bytes
    // and a piece of 150, size grows by 150, 100 are appended and truncated is set. The inner min
    // keeps the unsigned subtraction from wrapping.
    b.size += body.size();
    const size_t room = inspect::kBodyKeepLimit - std::min(inspect::kBodyKeepLimit, b.kept.size());
    b.kept.append(body.data(), std::min(room, body.size()));
    if (body.size() > room) b.truncated = true;
  }

  inspect::Exchange& e_;
};

std::string text_field(const nlohmann::json& j, const char* name, Error& err) {
  // The check for presence must come first: operator[] on a const JSON object requires the key to
  // exist. A missing or null field gives an empty text and no error.
  if (!j.contains(name) || j[name].is_null()) return {};
  if (!j[name].is_string()) {
    err = common::Errorf("%s must be a string", name);
    return {};
  }
  return j[name].get<std::string>();
}

}  // namespace

common::Result<ReplayEdits> ParseReplayEdits(std::string_view text) {
  ReplayEdits edits;
  // An empty text passes this test too, so no body at all means no edits and never reaches the
  // JSON parser.
  if (std::all_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); })) {
    return {std::move(edits), {}};
  }
  // With exceptions turned off, malformed input gives a discarded value, which the next line turns
  // into an error.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {{}, Error::New("the body must be a JSON object")};
  Error err;
  // Checks the types before any value is read, so the get calls below cannot throw. When several
  // fields have the wrong type, the last one in this list is the one reported.
  for (const char* name : {"method", "path", "body", "body_base64"}) {
    if (j.contains(name) && !j[name].is_null()) text_field(j, name, err);
  }
  if (err) return {{}, err};
  if (j.contains("method") && !j["method"].is_null()) edits.method = j["method"].get<std::string>();
  if (j.contains("path") && !j["path"].is_null()) edits.path = j["path"].get<std::string>();
  if (j.contains("body") && !j["body"].is_null()) edits.body = j["body"].get<std::string>();
  // Read after "body", so the decoded bytes win when both are given. They suit a body that is not
  // valid text in JSON.
  if (j.contains("body_base64") && !j["body_base64"].is_null()) {
    auto [bytes, berr] = FromBase64(j["body_base64"].get<std::string>());
    if (berr) return {{}, Error::New("body_base64 is not base64")};
    edits.body = std::move(bytes);
  }
  // An empty list differs from null: it replaces the original headers with none, while null leaves
  // them as they were.
  if (j.contains("headers") && !j["headers"].is_null()) {
    const auto& h = j["headers"];
    std::vector<inspect::Header> list;
    if (h.is_array()) {
      for (const auto& item : h) {
        if (!item.is_object() || !item.contains("name") || !item["name"].is_string() || !item.contains("value") ||
            !item["value"].is_string()) {
          return {{}, Error::New("headers must be a list of {\"name\", \"value\"} texts")};
        }
        list.push_back({item["name"].get<std::string>(), item["value"].get<std::string>()});
      }
    } else if (h.is_object()) {
      // The default nlohmann object is sorted by key and holds a name once. Repeated headers or a
      // chosen order therefore need the list form.
      for (const auto& [name, value] : h.items()) {
        if (!value.is_string()) return {{}, Error::New("header values must be texts")};
        list.push_back({name, value.get<std::string>()});
      }
    } else {
      return {{}, Error::New("headers must be a list or an object")};
    }
    edits.headers = std::move(list);
  }
  return {std::move(edits), {}};
}

common::Result<ReplayRequest> BuildReplayRequest(const inspect::Exchange& original, const ReplayEdits& edits) {
  ReplayRequest r;
  r.method = edits.method.value_or(original.method);
  r.path = edits.path.value_or(original.target);
  if (!is_token(r.method)) return {{}, common::Errorf("method %q is not a valid HTTP method", r.method)};
  if (!is_target(r.path)) return {{}, Error::New("the path must be a request target without spaces or control characters")};
  // An edited body is used even when empty, and then it does not matter whether the original was
  // kept whole.
  if (edits.body) {
    r.body = *edits.body;
  } else if (original.request_body.truncated || original.request_body.kept.size() != original.request_body.size) {
    return {{}, common::Errorf("the request's body was not kept whole (%d of %d bytes): it cannot be replayed as it was",
                               original.request_body.kept.size(), original.request_body.size)};
  } else {
    r.body = original.request_body.kept;
  }
  // The page shows secret values masked: a mask left as it was stands for the real value.
  const std::vector<inspect::Header> from =
      edits.headers ? UnmaskHeaders(*edits.headers, original.request_headers) : original.request_headers;
  // Names and values are checked after unmasking and before hop-by-hop headers are dropped, so a
  // malformed header is refused even if it would not have been sent.
  bool has_host = false;
  for (const auto& h : from) {
    if (!is_token(h.name)) return {{}, common::Errorf("header name %q is not valid", h.name)};
    if (!is_field_value(h.value)) return {{}, common::Errorf("header %s: the value may not hold line breaks", h.name)};
    if (hop_by_hop(h.name)) continue;
    if (equal_nocase(h.name, "host")) has_host = true;
    r.headers.push_back(h);
  }
  // Without a Host among the headers used, the recorded host goes first. A Host given in the edits
  // is left as it is.
  if (!has_host && !original.host.empty()) r.headers.insert(r.headers.begin(), {"Host", original.host});
  // The length comes from the body actually sent: a body edited to "abc" gives 3, whatever the old
  // header said.
  if (!r.body.empty() || wants_length(r.method)) r.headers.push_back({"Content-Length", std::to_string(r.body.size())});
  r.headers.push_back({"Connection", "close"});
  r.wire = r.method + " " + r.path + " HTTP/1.1\r\n";
  for (const auto& h : r.headers) r.wire += h.name + ": " + h.value + "\r\n";
  r.wire += "\r\n";
  r.wire += r.body;
  return {std::move(r), {}};
}

// Dial, write and protocol failures give an error and no exchange. A connection that ends before
// the answer is whole gives an exchange with a note instead. The config pointer must not be null,
// and the references must stay valid until the coroutine ends.
awaitable<common::Result<std::shared_ptr<inspect::Exchange>>> SendReplay(const common::Context& ctx,
                                                                         const ReplayTarget& target,
                                                                         const inspect::Exchange& original,
                                                                         const ReplayRequest& request) {
  auto e = std::make_shared<inspect::Exchange>();
  e->tunnel = original.tunnel;
  e->replay_of = original.id;
  e->started = std::chrono::system_clock::now();
  e->method = request.method;
  e->target = request.path;
  e->version = "HTTP/1.1";
  e->request_headers = request.headers;
  e->host = HeaderValue(request.headers, "host").value_or(original.host);
  e->request_body.size = request.body.size();
  e->request_body.kept = request.body.substr(0, inspect::kBodyKeepLimit);
  // A body marked truncated here cannot be replayed again unless a new one is given:
  // BuildReplayRequest refuses it.
  e->request_body.truncated = request.body.size() > inspect::kBodyKeepLimit;
  e->request_bytes = request.wire.size();
  // Taken before the dial, so the time to first byte and the duration include connecting. The
  // steady clock is not moved by changes of the system time.
  const auto began = std::chrono::steady_clock::now();
  auto since = [began] {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
  };

  auto [conn, err] = co_await tunnel::DialTarget(ctx, *target.config, target.address, target.tls);
  if (err) co_return Answered{nullptr, common::Errorf("the target %s: %s", target.address, err)};
  // Shared ownership, because the watchdog and the cancel callback each hold the connection for
  // closing it.
  auto closing = std::shared_ptr<net::Conn>(std::move(conn));
  // The executor is fetched apart: g++ 12 destroys a lambda twice when it is a
  // temporary of a full-expression that also holds a co_await.
  const auto executor = co_await asio::this_coro::executor;
  common::Watchdog limit(executor, kReplayLimit, [closing] { closing->Close(); });
  common::CancelRegistration stop = ctx.on_cancel([closing] { closing->Close(); });

  auto [n, werr] = co_await closing->Write(
      std::span(reinterpret_cast<const uint8_t*>(request.wire.data()), request.wire.size()));
  if (werr) co_return Answered{nullptr, common::Errorf("sending to %s: %s", target.address, werr)};
  e->request_complete = true;

  auto parser = std::make_unique<AnswerParser>(*e);
  // An answer to HEAD may announce a length without sending a body. Without skip the parser would
  // wait for those bytes.
  if (request.method == "HEAD") parser->skip(true);
  std::string pending;
  std::array<uint8_t, 16384> buf;
  for (;;) {
    auto [got, rerr] = co_await closing->Read(buf);
    if (!e->time_to_first_byte && got > 0) e->time_to_first_byte = since();
    // Bytes that arrive together with an error are parsed first; the error is handled once a read
    // brings nothing.
    if (rerr && got == 0) {
      // The watchdog works by closing the connection, so its state is asked too: an end of stream
      // after it fired counts as a timeout, not as the end of the answer.
      if (!rerr.is(common::ErrEOF()) || limit.fired()) {
        co_return Answered{nullptr, limit.fired() ? common::Errorf("no whole answer from %s within %s", target.address, kReplayLimit)
                                          : common::Errorf("reading from %s: %s", target.address, rerr)};
      }
      boost::system::error_code ec;
      // A body without a length ends properly with the connection. With a Content-Length of 10 and
      // 4 bytes received, the parser reports an error here and the exchange gets its note.
      parser->put_eof(ec);
      if (ec || !parser->is_done()) e->note = "connection closed";
      break;
    }
    e->response_bytes += got;
    pending.append(reinterpret_cast<const char*>(buf.data()), got);
    bool done = false;
    // One put may stop early, for instance after the header, so it is called again while bytes are
    // left.
    while (!pending.empty()) {
      boost::system::error_code ec;
      const size_t used = parser->put(asio::buffer(pending), ec);
      pending.erase(0, used);
      // The unused bytes stay in pending and are offered again with the next read joined to them,
      // as the parser needs a header line in one piece.
      if (ec == http::error::need_more) break;
      if (ec) co_return Answered{nullptr, common::Errorf("the answer of %s is not valid HTTP: %s", target.address, ec.message())};
      if (parser->is_done()) {
        // An interim 1xx answer: the real one follows.
        if (e->status >= 100 && e->status < 200 && e->status != 101) {
          // A parser handles one message, so a fresh one takes over. After "100 Continue" the
          // bytes left in pending already belong to the next answer and are parsed by it. 101 is
          // final and ends the loop.
          e->response_body = {};
          parser = std::make_unique<AnswerParser>(*e);
          if (request.method == "HEAD") parser->skip(true);
          continue;
        }
        done = true;
        break;
      }
    }
    if (done) break;
  }
  // The note is set above just when the connection ended too soon, so an empty one means a whole
  // answer.
  e->response_complete = e->note.empty();
  e->duration = since();
  co_return Answered{std::move(e), {}};
}

}  // namespace quillmoth::app
