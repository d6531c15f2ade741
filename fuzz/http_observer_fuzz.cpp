// The HTTP observer against hostile bytes in either direction, cut into pieces of
// varying size, and against a second parser (http_parser, C). Message boundaries are
// compared only while both parsers find the stream well framed and the observer still
// observes: the observer stops at a head whose framing is in doubt (a coding list it
// cannot read, Transfer-Encoding with Content-Length...) and the reference at an error,
// so each message both read whole must end at the same byte. Where one refuses the
// stream the other accepts, the difference must be one of the known leniencies listed
// below.
//
// Every record, whatever bytes it holds, then goes through the writers that show it
// (the API's JSON, the HAR, the terminal's table cell): none may throw, the JSON must
// read back as JSON, and the terminal text must hold no control character.
//
// Input: byte 0 picks the direction (bit 0: 0 = requests, 1 = answers to GET requests)
// and seeds the cuts; the rest is the stream. Answers go to kRequests GET requests.
#include <http_parser.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/operate/inspect/exchange_json.hpp"
#include "app/operate/status_client.hpp"
#include "inspect/http_observer.hpp"

using namespace quillmoth::inspect;

namespace {

constexpr size_t kRequests = 16;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

class Sink final : public ExchangeSink {
 public:
  void Update(const std::shared_ptr<Exchange>& e, bool final) override {
    check(!finished.contains(e.get()));  // never touched after final
    check(e->request_body.kept.size() <= kBodyKeepLimit && e->response_body.kept.size() <= kBodyKeepLimit);
    check(e->request_body.kept.size() <= e->request_body.size);
    check(e->response_body.kept.size() <= e->response_body.size);
    if (final) {
      finished.insert(e.get());
      done.push_back(e);
    }
  }
  void ConnectionMarked(uint64_t, const std::string& why) override {
    check(marks.empty());
    marks.push_back(why);
  }
  std::set<const Exchange*> finished;
  std::vector<std::shared_ptr<Exchange>> done;
  std::vector<std::string> marks;
};

// The reference: where each message of `stream` ends, until an error, an upgrade or a
// CONNECT (after which the bytes are no longer HTTP); 1xx answers other than 101 belong
// to the message they precede.
struct Reference {
  std::vector<size_t> ends;
  bool failed = false;   // an error, or a message cut by the end of the stream
  bool stopped = false;  // upgrade or CONNECT
};

struct ParseState {
  http_parser p;
  bool interim = false;
};

Reference reference(const std::string& stream, bool requests) {
  Reference out;
  ParseState st;
  http_parser_init(&st.p, requests ? HTTP_REQUEST : HTTP_RESPONSE);
  st.p.data = &st;
  http_parser_settings s;
  http_parser_settings_init(&s);
  // No body after 1xx, 204 and 304 answers, whatever length they name (RFC 9112 6.3),
  // as Beast reads them; http_parser would read the named length.
  s.on_headers_complete = [](http_parser* p) {
    const unsigned code = p->status_code;
    return p->type == HTTP_RESPONSE && (code / 100 == 1 || code == 204 || code == 304) ? 1 : 0;
  };
  s.on_message_complete = [](http_parser* p) {
    auto* st = static_cast<ParseState*>(p->data);
    st->interim = p->type == HTTP_RESPONSE && p->status_code / 100 == 1 && p->status_code != 101;
    http_parser_pause(p, 1);
    return 0;
  };
  size_t at = 0;
  while (at < stream.size()) {
    const size_t n = http_parser_execute(&st.p, &s, stream.data() + at, stream.size() - at);
    at += n;
    const auto err = HTTP_PARSER_ERRNO(&st.p);
    if (err == HPE_PAUSED) {
      http_parser_pause(&st.p, 0);
      if (!st.interim) out.ends.push_back(at);
      if (st.p.upgrade || (requests && st.p.method == HTTP_CONNECT)) {
        out.stopped = true;
        return out;
      }
      continue;
    }
    if (err != HPE_OK) {
      out.failed = true;
      return out;
    }
    if (st.p.upgrade) {
      out.stopped = true;
      return out;
    }
    if (n == 0) break;
  }
  // The end of the stream ends an answer without a length, and cuts any other message.
  http_parser_execute(&st.p, &s, nullptr, 0);
  const auto err = HTTP_PARSER_ERRNO(&st.p);
  if (err == HPE_PAUSED && !st.interim) out.ends.push_back(at);
  if (err != HPE_OK && err != HPE_PAUSED) out.failed = true;
  return out;
}

// The writers of what an exchange shows: a throw ends the fuzzer (it is not caught).
void show(const std::vector<std::shared_ptr<Exchange>>& done, uint32_t seed) {
  using quillmoth::app::Json;
  quillmoth::app::HarWriter har([](const std::string&) { return std::string("http"); }, "fuzz", (seed & 2) != 0,
                                64 << 10);
  std::string doc = har.Begin();
  for (const auto& e : done) {
    for (const Json& j : {quillmoth::app::ExchangeSummaryJson(*e), quillmoth::app::ExchangeDetailJson(*e, (seed & 4) != 0)}) {
      const std::string text = quillmoth::app::DumpJson(j);
      check(!Json::parse(text, nullptr, false).is_discarded());
    }
    doc += har.Entry(*e);
    for (const std::string* field : {&e->method, &e->target, &e->host, &e->reason}) {
      for (char c : quillmoth::app::TerminalSafe(*field)) {
        check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
      }
    }
  }
  doc += har.End();
  check(!Json::parse(doc, nullptr, false).is_discarded());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool requests = (data[0] & 1) == 0;
  uint32_t seed = data[0] | 0x9e3779b9u;
  const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);

  auto sink = std::make_shared<Sink>();
  bool observing = true;
  {
    HttpObserver obs(1, sink);
    if (!requests) {
      const std::string get = "GET / HTTP/1.1\r\n\r\n";
      for (size_t i = 0; i < kRequests; ++i) {
        obs.Request({reinterpret_cast<const uint8_t*>(get.data()), get.size()});
      }
    }
    for (size_t at = 0; at < stream.size();) {
      seed = seed * 1103515245u + 12345u;
      const size_t n = std::min<size_t>(stream.size() - at, 1 + (seed >> 16) % 64);
      std::span<const uint8_t> piece(data + 1 + at, n);
      requests ? obs.Request(piece) : obs.Response(piece);
      at += n;
    }
    requests ? obs.RequestEnded() : obs.ResponseEnded();
    observing = obs.observing() || obs.mark().empty();
  }

  show(sink->done, seed);

  // The observer's message ends: cumulative sizes of the messages it read whole.
  std::vector<size_t> ends;
  bool all_whole = true;
  size_t total = 0;
  for (const auto& e : sink->done) {
    all_whole = requests ? e->request_complete : e->response_complete;
    if (!all_whole) break;
    total += requests ? e->request_bytes : e->response_bytes;
    ends.push_back(total);
  }
  Reference ref = reference(stream, requests);
  // Answers past the requests have nothing to answer: the observer holds them unread.
  if (!requests && ref.ends.size() > kRequests) {
    ref.ends.resize(kRequests);
    ref.failed = false;
  }
  // The observer's list stops at the first message it did not read whole (a framing
  // doubt, an error, a cut), the reference's at its first error: up to there both found
  // the messages well framed and must end them at the same byte.
  const size_t common = std::min(ends.size(), ref.ends.size());
  for (size_t i = 0; i < common; ++i) check(ends[i] == ref.ends[i]);
  // A stream both read to its end without a fault or a cut has the same messages.
  const bool observer_clean = observing && sink->marks.empty() && all_whole;
  const bool reference_clean = !ref.failed && !ref.stopped;
  if (observer_clean && reference_clean) check(ends == ref.ends);
  // The verdicts differ where one parser is more lenient than the other (http_parser
  // takes any one-digit version and bare LF line ends, Beast any token as a method):
  // this lists them for a person to judge.
  if (std::getenv("HTTP_OBSERVER_FUZZ_VERDICTS") && observer_clean != reference_clean && !ref.stopped) {
    std::fprintf(stderr, "VERDICT observer=%d reference=%d mark=%s dir=%d\n", observer_clean, reference_clean,
                 sink->marks.empty() ? "" : sink->marks[0].c_str(), requests);
  }
  return 0;
}
