#include "inspect/http_observer.hpp"

#include <deque>
#include <optional>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace quillmoth::inspect {

namespace http = boost::beast::http;
using boost::beast::error_code;
using std::chrono::steady_clock;

namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Wall() const override { return std::chrono::system_clock::now(); }
  steady_clock::time_point Now() const override { return steady_clock::now(); }
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void keep(Body& b, std::string_view data) {
  b.size += data.size();
  const size_t room = kBodyKeepLimit - std::min(kBodyKeepLimit, b.kept.size());
  if (data.size() > room) b.truncated = true;
  b.kept.append(data.data(), std::min(room, data.size()));
}

// The authority of an absolute-form target ("http://host:port/path"), else empty.
std::string_view authority_of(std::string_view target) {
  const size_t scheme = target.find("://");
  if (scheme == std::string_view::npos || target.find('/') < scheme) return {};
  std::string_view rest = target.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::chrono::microseconds since(steady_clock::time_point t0, steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t - t0);
}

// The connection preface of HTTP/2 begins as a request line of a version Beast refuses.
constexpr std::string_view kHttp2Start = "PRI * HTTP/2";

constexpr std::string_view kAmbiguousFraming = "ambiguous framing";

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && is_ows(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_ows(v.back())) v.remove_suffix(1);
  return v;
}

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Each element of a comma list, OWS trimmed; false when an element is empty.
template <typename Each>
bool for_each_element(std::string_view list, Each each) {
  for (;;) {
    const size_t comma = list.find(',');
    const std::string_view item = trim_ows(list.substr(0, comma));
    if (item.empty() || !each(item)) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// A field line was folded over several lines (obs-fold): Beast then hands over a value
// that does not start right after the colon and its blanks. `name` lies in the parsed
// bytes, followed by ':'.
bool folded(std::string_view name, std::string_view value) {
  const char* p = name.data() + name.size() + 1;
  while (is_ows(*p)) ++p;
  return p != value.data();
}

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

struct HttpObserver::State {
  enum Side { kRequest, kResponse };

  // One exchange from its request line until both of its messages are done.
  struct Pending {
    std::shared_ptr<Exchange> e;
    steady_clock::time_point t0;
    bool request_done = false;  // complete, or cut short
    bool response_done = false;
    bool head = false;     // HEAD: the answer has no body
    bool connect = false;  // CONNECT: a tunnel follows a 2xx answer
    std::string upgrade;   // the protocol a request asks to switch to
  };

  // What a direction is parsing: the head's fields so far, the bytes of a line not yet
  // complete, and whether trailers are coming.
  struct Direction {
    std::string held;
    size_t head_bytes = 0;
    size_t head_lines = 0;
    bool trailers = false;
    bool closed = false;
    // The framing fields of the head being parsed: where two readers of the head could
    // see different message lengths, the observing stops instead of guessing.
    std::string transfer_encoding;  // every Transfer-Encoding value, joined by ","
    bool has_transfer_encoding = false;
    std::string content_length;  // its digits, the same in every field
    bool framing_doubt = false;
    void NewMessage() {
      head_bytes = 0;
      head_lines = 0;
      trailers = false;
      transfer_encoding.clear();
      has_transfer_encoding = false;
      content_length.clear();
      framing_doubt = false;
    }
  };

  template <bool isRequest>
  class Parser final : public http::basic_parser<isRequest> {
   public:
    explicit Parser(State& s) : s_(s) {
      this->eager(true);
      this->body_limit(boost::none);
      this->header_limit(kHeaderSectionLimit);
    }

   private:
    using sv = boost::beast::string_view;
    static std::string_view std_view(sv v) { return {v.data(), v.size()}; }

    void on_request_impl(http::verb, sv method, sv target, int version, error_code& ec) override {
      s_.RequestLine(std_view(method), std_view(target), version, ec);
      // A CONNECT has no content: what follows its head belongs to the tunnel.
      if (method == "CONNECT") this->skip(true);
    }
    void on_response_impl(int code, sv reason, int version, error_code&) override {
      s_.version10[kResponse] = version == 10;
      s_.StatusLine(code, std_view(reason));
      // A 2xx answer to CONNECT has no content either; a refusal has a body as usual.
      if (code / 100 == 2 && s_.answering()->connect) this->skip(true);
    }
    void on_field_impl(http::field, sv name, sv value, error_code& ec) override {
      s_.Field(isRequest ? kRequest : kResponse, std_view(name), std_view(value), ec);
    }
    void on_header_impl(error_code& ec) override {
      if (!s_.WellFramed(isRequest ? kRequest : kResponse)) {
        s_.limit_why = kAmbiguousFraming;
        ec = http::error::bad_transfer_encoding;
        return;
      }
      if constexpr (isRequest) s_.RequestHeadDone(this->upgrade());
    }
    void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
    size_t on_body_impl(sv body, error_code&) override {
      s_.BodyBytes(isRequest ? kRequest : kResponse, std_view(body));
      return body.size();
    }
    void on_chunk_header_impl(std::uint64_t size, sv, error_code&) override {
      if (size == 0) s_.dir(isRequest ? kRequest : kResponse).trailers = true;
    }
    size_t on_chunk_body_impl(std::uint64_t, sv body, error_code&) override {
      s_.BodyBytes(isRequest ? kRequest : kResponse, std_view(body));
      return body.size();
    }
    void on_finish_impl(error_code&) override {}

    State& s_;
  };

  State(uint64_t id, std::shared_ptr<ExchangeSink> sink, const Clock& clock)
      : id(id), sink(std::move(sink)), clock(clock) {}

  uint64_t id;
  std::shared_ptr<ExchangeSink> sink;
  const Clock& clock;
  steady_clock::time_point now;

  bool stopped = false;
  std::string mark;
  std::string limit_why;  // set by a hook that stops the parse, read by Failed

  Direction req, resp;
  std::optional<Parser<true>> req_parser;
  std::optional<Parser<false>> resp_parser;
  std::deque<Pending> queue;  // in request order; the first `answered` have their answer
  size_t answered = 0;
  Pending* requesting = nullptr;  // the exchange whose request is being parsed
  bool interim = false;           // the answer being parsed is a 1xx before the final one
  bool paused = false;            // requests wait for the answer to an upgrade or CONNECT
  bool any_request = false;
  bool any_response_bytes = false;
  bool version10[2] = {false, false};  // the message being parsed is HTTP/1.0

  Direction& dir(Side s) { return s == kRequest ? req : resp; }
  Pending* answering() { return answered < queue.size() ? &queue[answered] : nullptr; }

  // ---- Hooks (inside a parser's put) ----

  void RequestLine(std::string_view method, std::string_view target, int version, error_code& ec) {
    if (queue.size() >= kOutstandingLimit) {
      limit_why = "too many pipelined requests";
      ec = http::error::header_limit;
      return;
    }
    any_request = true;
    Pending& p = queue.emplace_back();
    p.e = std::make_shared<Exchange>();
    p.t0 = now;
    p.e->connection_id = id;
    p.e->started = clock.Wall();
    p.e->method.assign(method);
    p.e->target.assign(target);
    p.e->host.assign(method == "CONNECT" ? target : authority_of(target));
    p.e->version = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    version10[kRequest] = version == 10;
    p.head = method == "HEAD";
    p.connect = method == "CONNECT";
    requesting = &p;
  }

  void StatusLine(int code, std::string_view reason) {
    Pending& p = *answering();
    interim = code / 100 == 1 && code != 101;
    if (interim) return;
    p.e->status = code;
    p.e->reason.assign(reason);
  }

  void Field(Side side, std::string_view name, std::string_view value, error_code& ec) {
    Direction& d = dir(side);
    d.head_bytes += name.size() + value.size() + 4;
    if (++d.head_lines > kHeaderLineLimit || d.head_bytes > kHeaderSectionLimit) {
      limit_why = d.head_lines > kHeaderLineLimit ? "too many header lines" : "header too large";
      ec = http::error::header_limit;
      return;
    }
    if (!d.trailers) NoteFraming(d, name, value);
    if (side == kResponse && interim) return;
    Exchange& e = side == kRequest ? *requesting->e : *answering()->e;
    if (d.trailers) {
      (side == kRequest ? e.request_trailers : e.response_trailers).push_back({std::string(name), std::string(value)});
      return;
    }
    (side == kRequest ? e.request_headers : e.response_headers).push_back({std::string(name), std::string(value)});
    if (side == kRequest && iequals(name, "host") && e.host.empty()) e.host.assign(value);
    if (side == kRequest && iequals(name, "upgrade")) requesting->upgrade.assign(value);
  }

  void NoteFraming(Direction& d, std::string_view name, std::string_view value) {
    if (folded(name, value)) d.framing_doubt = true;
    if (iequals(name, "transfer-encoding")) {
      if (d.has_transfer_encoding) d.transfer_encoding += ',';
      d.transfer_encoding.append(value);
      d.has_transfer_encoding = true;
    } else if (iequals(name, "content-length")) {
      // Plain digits, and the same number wherever it is repeated.
      const bool same = for_each_element(value, [&](std::string_view n) {
        if (n.size() > 19 || n.find_first_not_of("0123456789") != std::string_view::npos) return false;
        if (d.content_length.empty()) d.content_length.assign(n);
        return n == d.content_length;
      });
      if (!same) d.framing_doubt = true;
    }
  }

  // A head's framing is clear: no folded line, a Content-Length of plain equal numbers,
  // or a Transfer-Encoding of tokens that ends in "chunked", once, in HTTP/1.1 without
  // a Content-Length, and neither (but a length of 0) on a CONNECT. Beast reads some
  // other heads differently from other parsers (a coding list it cannot parse is "not
  // chunked", a CONNECT's length is its body), so those end the observing.
  bool WellFramed(Side side) {
    Direction& d = dir(side);
    if (d.framing_doubt) return false;
    if (side == kRequest && requesting->connect) {
      return !d.has_transfer_encoding && d.content_length.find_first_not_of('0') == std::string::npos;
    }
    if (!d.has_transfer_encoding) return true;
    if (!d.content_length.empty() || version10[side]) return false;
    bool chunked_last = false;
    const bool tokens = for_each_element(d.transfer_encoding, [&](std::string_view coding) {
      if (chunked_last) return false;  // "chunked" only once, and last
      for (char c : coding) {
        if (!is_tchar(static_cast<unsigned char>(c))) return false;
      }
      chunked_last = iequals(coding, "chunked");
      return true;
    });
    return tokens && chunked_last;
  }

  void RequestHeadDone(bool upgrade) {
    if (!upgrade) requesting->upgrade.clear();
    sink->Update(requesting->e, false);
  }

  void BodyBytes(Side side, std::string_view data) {
    if (side == kRequest) {
      keep(requesting->e->request_body, data);
    } else if (!interim) {
      keep(answering()->e->response_body, data);
    }
  }

  // ---- Feeding ----

  void Feed(Side side, std::span<const uint8_t> bytes) {
    Direction& d = dir(side);
    if (stopped || d.closed || bytes.empty()) return;
    now = clock.Now();
    if (side == kResponse) any_response_bytes = true;
    const char* p = reinterpret_cast<const char*>(bytes.data());
    const size_t n = bytes.size();
    size_t off = 0;
    // An unfinished line waits in `held`: it takes the new bytes in growing slices
    // until the line completes, so that a body behind it is not copied whole.
    while (off < n && !d.held.empty() && CanParse(side)) {
      const size_t take = std::min(n - off, std::max<size_t>(4096, d.held.size()));
      d.held.append(p + off, take);
      off += take;
      const size_t used = Consume(side, d.held.data(), d.held.size());
      if (stopped) return;
      d.held.erase(0, used);
    }
    if (off < n && d.held.empty()) {
      const size_t used = Consume(side, p + off, n - off);
      if (stopped) return;
      off += used;
    }
    d.held.append(p + off, n - off);
    Pump();
  }

  // Parses what each direction holds until neither can go further.
  void Pump() {
    for (bool progress = true; progress && !stopped;) {
      progress = false;
      for (Side side : {kRequest, kResponse}) {
        Direction& d = dir(side);
        if (d.held.empty() || stopped) continue;
        const size_t used = Consume(side, d.held.data(), d.held.size());
        if (stopped) return;
        d.held.erase(0, used);
        progress = progress || used > 0;
      }
    }
    if (!stopped) CheckHeld();
  }

  // What waits in a direction is bounded: an unfinished head line, a stream waiting for
  // the answer to an upgrade, answers with no request to match.
  void CheckHeld() {
    if (req.held.size() > (paused ? kUnmatchedHoldLimit : kHeaderSectionLimit)) {
      if (paused) return Stop(UpgradeMark(queue.back()), "");
      return Stop(any_request ? "header too large" : "not HTTP", "header too large");
    }
    if (resp.held.size() > (resp_parser ? kHeaderSectionLimit : kUnmatchedHoldLimit)) {
      if (resp_parser) return Stop("header too large", "header too large");
      return Stop(any_request ? "malformed response" : "not HTTP", "");
    }
  }

  bool CanParse(Side side) {
    if (side == kRequest) return !paused && !req.closed;
    return resp_parser || answering() != nullptr;
  }

  size_t Consume(Side side, const char* p, size_t n) {
    size_t used = 0;
    while (used < n && !stopped && CanParse(side)) {
      error_code ec;
      size_t k;
      bool done;
      if (side == kRequest) {
        if (!req_parser) {
          req_parser.emplace(*this);
          req.NewMessage();
        }
        k = req_parser->put(boost::asio::const_buffer(p + used, n - used), ec);
        if (requesting) requesting->e->request_bytes += k;
        done = !ec && req_parser->is_done();
      } else {
        Pending& a = *answering();
        if (!resp_parser) {
          resp_parser.emplace(*this);
          resp.NewMessage();
          if (a.head) resp_parser->skip(true);
          if (!a.e->time_to_first_byte) a.e->time_to_first_byte = since(a.t0, now);
        }
        k = resp_parser->put(boost::asio::const_buffer(p + used, n - used), ec);
        a.e->response_bytes += k;
        done = !ec && resp_parser->is_done();
      }
      used += k;
      if (ec == http::error::need_more) break;
      if (ec) {
        Failed(side, ec, std::string_view(p + used, n - used));
        break;
      }
      if (done) {
        side == kRequest ? RequestDone() : ResponseDone();
      } else if (k == 0) {
        break;
      }
    }
    return used;
  }

  void RequestDone() {
    req_parser.reset();
    Pending& p = *requesting;
    requesting = nullptr;
    p.e->request_complete = true;
    p.request_done = true;
    if ((!p.upgrade.empty() || p.connect) && !p.response_done) paused = true;
    Changed(p);
  }

  void ResponseDone() {
    resp_parser.reset();
    if (interim) {
      interim = false;
      return;  // the final answer follows
    }
    Pending& p = *answering();
    p.e->response_complete = true;
    p.e->duration = since(p.t0, now);
    if (p.e->status == 101 || (p.connect && p.e->status / 100 == 2)) {
      const std::string why = UpgradeMark(p);
      if (p.e->note.empty()) p.e->note = why;
      p.response_done = true;
      return Stop(why, why);
    }
    p.response_done = true;
    ++answered;
    paused = false;  // an upgrade or CONNECT refused: requests go on
    Changed(p);
  }

  static std::string UpgradeMark(const Pending& p) {
    if (p.connect) return "CONNECT tunnel";
    if (iequals(p.upgrade, "websocket")) return "upgraded to websocket";
    return "upgraded to " + p.upgrade.substr(0, 64);
  }

  void Failed(Side side, const error_code& ec, std::string_view rest) {
    std::string why = limit_why;
    if (why.empty() && ec == http::error::header_limit) why = "header too large";
    if (why.empty() && (ec == http::error::bad_content_length || ec == http::error::multiple_content_length ||
                        ec == http::error::bad_transfer_encoding)) {
      why = kAmbiguousFraming;
    }
    if (side == kRequest && !any_request) {
      if (why.empty()) why = rest.starts_with(kHttp2Start) ? "HTTP/2" : "not HTTP";
      return Stop(why, "");
    }
    if (why.empty()) why = side == kRequest ? "malformed request" : "malformed response";
    Pending* p = side == kRequest ? requesting : answering();
    if (p != nullptr) {
      if (p->e->note.empty()) p->e->note = why;
      (side == kRequest ? p->e->request_body : p->e->response_body).truncated = true;
    }
    Stop(why, "");
  }

  // Sends the exchanges whose two messages are done, in order.
  void Changed(Pending& p) {
    if (!(p.request_done && p.response_done)) {
      sink->Update(p.e, false);
      return;
    }
    while (!queue.empty() && queue.front().request_done && queue.front().response_done) {
      std::shared_ptr<Exchange> e = std::move(queue.front().e);
      queue.pop_front();
      --answered;
      sink->Update(e, true);
    }
  }

  // Ends every open exchange: `note` tells what became of those left unfinished.
  void FinishAll(const std::string& note) {
    for (Pending& p : queue) {
      Exchange& e = *p.e;
      const bool cut_request = !e.request_complete && !p.request_done;
      const bool cut_response = e.status != 0 && !e.response_complete;
      if (cut_request) e.request_body.truncated = true;
      if (cut_response) e.response_body.truncated = true;
      if (e.note.empty() && (cut_request || !e.response_complete)) {
        e.note = e.status == 0 && !cut_request && note == "connection closed" ? "no response" : note;
      }
      sink->Update(p.e, true);
    }
    queue.clear();
    answered = 0;
    requesting = nullptr;
  }

  // Stops observing for good; `why` is told to the sink unless empty.
  void Stop(const std::string& why, const std::string& note) {
    if (stopped) return;
    stopped = true;
    mark = why;
    req_parser.reset();
    resp_parser.reset();
    req.held = std::string();
    resp.held = std::string();
    FinishAll(note.empty() ? why : note);
    if (!why.empty()) sink->ConnectionMarked(id, why);
  }

  // ---- Ends of the directions ----

  void RequestEnded() {
    if (stopped || req.closed) return;
    req.closed = true;
    if (req_parser && req_parser->got_some() && requesting) {
      Pending& p = *requesting;
      requesting = nullptr;
      p.e->request_body.truncated = true;
      if (p.e->note.empty()) p.e->note = "truncated";
      p.request_done = true;
      Changed(p);
    } else if (!req.held.empty() || (req_parser && req_parser->got_some())) {
      // Bytes of a request line that never ended.
      return Stop(any_request ? "truncated request" : "not HTTP", "");
    }
    req_parser.reset();
    req.held = std::string();
  }

  void ResponseEnded() {
    if (stopped || resp.closed) return;
    resp.closed = true;
    now = clock.Now();
    if (resp_parser && resp_parser->got_some()) {
      error_code ec;
      resp_parser->put_eof(ec);
      if (!ec && resp_parser->is_done()) {
        ResponseDone();
        if (stopped) return;
      } else if (Pending* p = answering()) {
        p->e->response_body.truncated = true;
        if (p->e->note.empty()) p->e->note = "truncated";
      }
    }
    if (!any_request && any_response_bytes) return Stop("not HTTP", "");
    // No more answers can come: what is open ends here.
    stopped = true;
    req_parser.reset();
    resp_parser.reset();
    req.held = std::string();
    resp.held = std::string();
    FinishAll("connection closed");
  }
};

HttpObserver::HttpObserver(uint64_t connection_id, std::shared_ptr<ExchangeSink> sink, const Clock& clock)
    : s_(std::make_unique<State>(connection_id, std::move(sink), clock)) {}

HttpObserver::~HttpObserver() {
  if (s_->stopped) return;
  // A destructor must not throw: a sink that fails here loses its last records only.
  try {
    if (!s_->any_request && (s_->any_response_bytes || !s_->req.held.empty())) {
      s_->Stop("not HTTP", "");
      return;
    }
    s_->stopped = true;
    s_->FinishAll("connection closed");
  } catch (...) {
    s_->stopped = true;
  }
}

void HttpObserver::Request(std::span<const uint8_t> bytes) { s_->Feed(State::kRequest, bytes); }
void HttpObserver::Response(std::span<const uint8_t> bytes) { s_->Feed(State::kResponse, bytes); }
void HttpObserver::RequestEnded() { s_->RequestEnded(); }
void HttpObserver::ResponseEnded() { s_->ResponseEnded(); }
bool HttpObserver::observing() const { return !s_->stopped; }
const std::string& HttpObserver::mark() const { return s_->mark; }

}  // namespace quillmoth::inspect
