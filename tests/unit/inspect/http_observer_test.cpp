// The passive HTTP observer: byte streams of a connection in, exchange records out.
#include <gtest/gtest.h>

#include <zlib.h>

#include <set>

#include "inspect/body_decode.hpp"
#include "inspect/http_observer.hpp"

namespace quillmoth::inspect {
namespace {

using namespace std::chrono_literals;

// Time stands still until a test calls Advance, which makes the measured durations exact.
class FakeClock final : public Clock {
 public:
  // Derived from the same reading as Now, so the two clocks move together: at the start it is 1000
  // seconds after the system clock's epoch.
  std::chrono::system_clock::time_point Wall() const override { return std::chrono::system_clock::time_point(now_ - std::chrono::steady_clock::time_point()); }
  std::chrono::steady_clock::time_point Now() const override { return now_; }
  void Advance(std::chrono::microseconds d) { now_ += d; }

 private:
  // Starts away from zero, so a real reading differs from a default-constructed time point.
  std::chrono::steady_clock::time_point now_{std::chrono::seconds(1000)};
};

// Keeps what the observer hands over and checks the sink's contract on the way.
class RecordingSink final : public ExchangeSink {
 public:
  // An exchange may be updated many times but finished once, and nothing may follow the final
  // update. Updates that are not final are only tested against that rule and otherwise dropped.
  void Update(const std::shared_ptr<Exchange>& e, bool final) override {
    EXPECT_FALSE(finished_.contains(e.get())) << "updated after final: " << e->method << " " << e->target;
    if (final) {
      // The address is a sound key because the shared pointer stored next to it keeps the exchange
      // alive, so no later exchange can be given the same address.
      finished_.insert(e.get());
      exchanges.push_back(e);
    }
  }
  // Keeps the reasons in order of arrival; the connection id is ignored, as Observe watches one
  // connection at a time.
  void ConnectionMarked(uint64_t, const std::string& why) override { marks.push_back(why); }

  std::vector<std::shared_ptr<Exchange>> exchanges;
  std::vector<std::string> marks;

 private:
  std::set<const Exchange*> finished_;
};

// One line per finished exchange: what a reader of the records would check first.
std::string Summary(const Exchange& e) {
  // An answer cut after 9 bytes reads "GET /a 200 req=0 resp=9+ [truncated]". The sizes are the
  // counted ones, not the length of the kept text, "+" stands for the truncated flag, and a status
  // of 0 appears where no status was recorded.
  std::string s = e.method + " " + e.target + " " + std::to_string(e.status);
  s += " req=" + std::to_string(e.request_body.size) + (e.request_body.truncated ? "+" : "");
  s += " resp=" + std::to_string(e.response_body.size) + (e.response_body.truncated ? "+" : "");
  if (!e.note.empty()) s += " [" + e.note + "]";
  return s;
}

// One event on the connection: bytes in one direction, or the end of one direction. The end kinds
// carry no bytes.
struct Step {
  enum Kind { kRequest, kResponse, kRequestEnd, kResponseEnd } kind;
  std::string bytes;
};
Step Req(std::string b) { return {Step::kRequest, std::move(b)}; }
Step Resp(std::string b) { return {Step::kResponse, std::move(b)}; }
const Step kReqEnd{Step::kRequestEnd, {}};
const Step kRespEnd{Step::kResponseEnd, {}};

// A view that owns nothing: the text has to live until the observer's call returns, which a
// temporary in the same expression does.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

struct Outcome {
  std::vector<std::string> exchanges;
  std::vector<std::string> marks;
};

// Runs the steps; each step's bytes go in two pieces cut at `split` (0: whole), and the
// observer is destroyed at the end as a pipe's end does.
Outcome Observe(const std::vector<Step>& steps, size_t split = 0) {
  // Held here as well as by the observer, so the records can still be read once the observer is
  // gone.
  auto sink = std::make_shared<RecordingSink>();
  // Declared outside the block below, so the clock outlives the observer that uses it.
  FakeClock clock;
  {
    // Lives only inside this block. Its destruction closes the exchanges still open, which is how
    // a lone request without any end step comes out as "[no response]"; the results may be read
    // only after that.
    HttpObserver obs(7, sink, clock);
    for (const Step& s : steps) {
      auto feed = [&](std::string_view part) {
        // Skips empty pieces, so a split of 0 delivers the step in a single call instead of an
        // empty one followed by the whole.
        if (part.empty()) return;
        s.kind == Step::kRequest ? obs.Request(Bytes(part)) : obs.Response(Bytes(part));
      };
      switch (s.kind) {
        case Step::kRequestEnd: obs.RequestEnded(); break;
        case Step::kResponseEnd: obs.ResponseEnded(); break;
        default: {
          // Clamped because substr throws when it starts past the end. With a split of 10, the 5
          // bytes "hello" go whole in the first piece and the second is empty.
          const size_t cut = std::min(split, s.bytes.size());
          feed(std::string_view(s.bytes).substr(0, cut));
          feed(std::string_view(s.bytes).substr(cut));
        }
      }
    }
  }
  Outcome o;
  for (auto& e : sink->exchanges) o.exchanges.push_back(Summary(*e));
  o.marks = sink->marks;
  return o;
}

std::string Gzip(std::string_view text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // compressBound allows for the smaller zlib wrapper, so the extra 32 bytes make room for the
  // gzip one. The single deflate call below needs space for the whole output.
  std::string out(compressBound(text.size()) + 32, '\0');
  // The cast is needed because next_in may be declared non-const; deflate only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the buffer to the bytes really written, or the zero filling would trail the stream.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

const std::string kGetA = "GET /a HTTP/1.1\r\nHost: example.test\r\n\r\n";
// The length matches "hello" exactly, so an answer appended in the same step starts right at the
// next byte.
const std::string kOkHello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
// Two chunks, 4 and 5 bytes, give a body of 9 ("wikipedia"). The chunk extension and the trailer
// field must not be counted in it.
const std::string kChunkedPost =
    "POST /hook HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
    "4;ext=1\r\nwiki\r\n5\r\npedia\r\n0\r\nX-Sum: 9\r\n\r\n";
const std::string kChunkedAnswer =
    "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n";
// Used with both a 101 and a 400 answer: asking for the upgrade changes nothing by itself, the
// answer decides.
const std::string kUpgradeRequest =
    "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
// What follows this answer is no longer HTTP in either direction. The row using it feeds WebSocket
// frames afterwards and expects no further exchange from them.
const std::string kSwitching = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
// Head only. The 4 body bytes arrive as a later step, after the interim 100 answer, which must not
// be taken for the final one.
const std::string kContinuePost = "POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> exchanges;
  // Defaulted so that a row expecting no mark can leave it out.
  std::vector<std::string> marks = {};
  bool split_everywhere = false;  // also cut every step at every position
};

// Each row pairs a conversation with its finished exchanges, in the order they finish, and with
// the reason the observing stopped, if it did. When one message cannot be followed, the other open
// exchanges end with the same note: a bad second request also closes the unanswered GET /a with
// status 0, and the answer fed afterwards is not recorded.
std::vector<Case> Cases() {
  // Body length depends on more than the answer's own head. A HEAD answer naming 1000 bytes and a
  // 304 naming 7 both have size 0, so the next answer starts right after the blank line. In the
  // row with clear framing, gzip and Chunked in separate fields join into a list ending in
  // chunked, and the lengths "5, 5" and "5" agree on 5, so both answers are accepted.
  return {
      {"keep-alive",
       {Req(kGetA), Resp(kOkHello), Req("GET /b?q=1 HTTP/1.1\r\nHost: h\r\n\r\n"), Resp(kOkHello), kReqEnd, kRespEnd},
       {"GET /a 200 req=0 resp=5", "GET /b?q=1 200 req=0 resp=5"},
       {},
       true},
      {"pipelined requests answered in order",
       {Req(kGetA + "POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzDELETE /d HTTP/1.1\r\n\r\n"),
        Resp(kOkHello + "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nnoHTTP/1.1 204 No Content\r\n\r\n")},
       {"GET /a 200 req=0 resp=5", "POST /p 404 req=3 resp=2", "DELETE /d 204 req=0 resp=0"},
       {},
       true},
      {"chunked bodies with trailers", {Req(kChunkedPost), Resp(kChunkedAnswer)}, {"POST /hook 201 req=9 resp=3"}, {}, true},
      {"100 Continue before the final answer",
       {Req(kContinuePost), Resp("HTTP/1.1 100 Continue\r\n\r\n"), Req("data"), Resp(kOkHello)},
       {"POST /up 200 req=4 resp=5"},
       {},
       true},
      {"HEAD answer has no body though it names a length",
       {Req("HEAD /f HTTP/1.1\r\n\r\n" + kGetA),
        Resp("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + kOkHello)},
       {"HEAD /f 200 req=0 resp=0", "GET /a 200 req=0 resp=5"}},
      {"304 has no body",
       {Req(kGetA + kGetA), Resp("HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n" + kOkHello)},
       {"GET /a 304 req=0 resp=0", "GET /a 200 req=0 resp=5"}},
      {"answer ended by close", {Req(kGetA), Resp("HTTP/1.0 200 OK\r\n\r\nstreamed"), kRespEnd}, {"GET /a 200 req=0 resp=8"}},
      {"answer cut short",
       {Req(kGetA), Resp("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"), kRespEnd},
       {"GET /a 200 req=0 resp=9+ [truncated]"}},
      {"request cut short", {Req("PUT /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"), kReqEnd},
       {"PUT /x 0 req=3+ resp=0 [truncated]"}},
      {"no answer before close", {Req(kGetA)}, {"GET /a 0 req=0 resp=0 [no response]"}},
      {"malformed answer", {Req(kGetA), Resp("HTTP/1.1 2x0 OK\r\n\r\n")}, {"GET /a 0 req=0 resp=0+ [malformed response]"},
       {"malformed response"}},
      {"malformed second request",
       {Req(kGetA + "GET /b HTTP/1.1\r\nBad Header\r\n\r\n"), Resp(kOkHello)},
       {"GET /a 0 req=0 resp=0 [malformed request]", "GET /b 0 req=0+ resp=0 [malformed request]"},
       {"malformed request"}},
      {"websocket upgrade ends the observing",
       {Req(kUpgradeRequest), Resp(kSwitching), Resp("\x81\x05hello"), Req("\x81\x85\x01\x02\x03\x04xxxxx")},
       {"GET /ws 101 req=0 resp=0 [upgraded to websocket]"},
       {"upgraded to websocket"},
       true},
      {"refused upgrade: requests go on",
       {Req(kUpgradeRequest + kGetA), Resp("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n" + kOkHello)},
       {"GET /ws 400 req=0 resp=0", "GET /a 200 req=0 resp=5"}},
      {"CONNECT", {Req("CONNECT db:5432 HTTP/1.1\r\n\r\n"), Resp("HTTP/1.1 200 OK\r\n\r\n"), Req("\x00\x01")},
       {"CONNECT db:5432 200 req=0 resp=0 [CONNECT tunnel]"},
       {"CONNECT tunnel"}},
      {"refused CONNECT: its answer has a body",
       {Req("CONNECT db:5432 HTTP/1.1\r\n\r\n"),
        Resp("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 4\r\n\r\ndeny"), Req(kGetA),
        Resp(kOkHello)},
       {"CONNECT db:5432 407 req=0 resp=4", "GET /a 200 req=0 resp=5"}},
      {"CONNECT with a length", {Req("CONNECT db:5432 HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd")},
       {"CONNECT db:5432 0 req=0+ resp=0 [ambiguous framing]"},
       {"ambiguous framing"}},
      {"HTTP/2 preface", {Req("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x12\x04")}, {}, {"HTTP/2"}, true},
      {"TLS handshake is not HTTP", {Req(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11))}, {}, {"not HTTP"}},
      {"a server that speaks first is not HTTP", {Resp("SSH-2.0-Server\r\n"), kRespEnd}, {}, {"not HTTP"}},
      {"too many header lines", {Req("GET /many HTTP/1.1\r\n" + [] {
                                   std::string h;
                                   // 201 fields of at most 10 bytes stay under 2,100 bytes
                                   // together, so it is their number that stops the observing and
                                   // not their size.
                                   for (int i = 0; i < 201; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
                                   return h + "\r\n";
                                 }())},
       {"GET /many 0 req=0+ resp=0 [too many header lines]"},
       {"too many header lines"}},
      {"header section too large", {Req("GET /big HTTP/1.1\r\n" + [] {
                                      std::string h;
                                      // Here the number stays at 100, below the row above, while
                                      // the lines add up to a little over 100,000 bytes, so the
                                      // size is what trips. The row after this one reaches the
                                      // same note with a single unfinished line of 70,000 bytes.
                                      for (int i = 0; i < 100; ++i) h += "X-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
                                      return h + "\r\n";
                                    }())},
       {"GET /big 0 req=0+ resp=0 [header too large]"},
       {"header too large"}},
      {"one header line without end", {Req("GET /line HTTP/1.1\r\nX: " + std::string(70000, 'v'))},
       {"GET /line 0 req=0+ resp=0 [header too large]"},
       {"header too large"}},
      // Heads whose message length two readers could see differently: each ends the
      // observing rather than record a boundary one of them would not draw.
      {"coding list with a stray byte after chunked",
       {Req(kGetA + kGetA), Resp("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\xff\r\n\r\n0\r\n\r\n" + kOkHello)},
       {"GET /a 200 req=0 resp=0+ [ambiguous framing]", "GET /a 0 req=0 resp=0 [ambiguous framing]"},
       {"ambiguous framing"}},
      {"codings not ending in chunked",
       {Req("POST /t HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n")},
       {"POST /t 0 req=0+ resp=0 [ambiguous framing]"},
       {"ambiguous framing"}},
      {"chunked twice",
       {Req(kGetA), Resp("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n")},
       {"GET /a 200 req=0 resp=0+ [ambiguous framing]"},
       {"ambiguous framing"}},
      {"Transfer-Encoding with Content-Length",
       {Req("POST /t HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")},
       {"POST /t 0 req=0+ resp=0 [ambiguous framing]"},
       {"ambiguous framing"}},
      {"chunked in HTTP/1.0",
       {Req("POST /t HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")},
       {"POST /t 0 req=0+ resp=0 [ambiguous framing]"},
       {"ambiguous framing"}},
      {"differing Content-Length values",
       {Req(kGetA), Resp("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 50\r\n\r\nhello")},
       {"GET /a 200 req=0 resp=0+ [ambiguous framing]"},
       {"ambiguous framing"}},
      {"Content-Length that is not plain digits",
       {Req("POST /t HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc")},
       {"POST /t 0 req=0+ resp=0 [ambiguous framing]"},
       {"ambiguous framing"}},
      {"framing field folded over two lines",
       {Req(kGetA), Resp("HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n")},
       {"GET /a 200 req=0 resp=0+ [ambiguous framing]"},
       {"ambiguous framing"},
       true},
      {"folded value hides a framing field",
       {Req(kGetA), Resp("HTTP/1.1 200 OK\r\nX-Note: a\r\n Content-Length: 1\r\nContent-Length: 5\r\n\r\nhello")},
       {"GET /a 200 req=0 resp=0+ [ambiguous framing]"},
       {"ambiguous framing"}},
      {"clear framing spread over fields goes on",
       {Req(kGetA + kGetA),
        Resp("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\ntransfer-encoding:  Chunked \r\n\r\n0\r\n\r\n"
             "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\nContent-Length: 5\r\n\r\nhello")},
       {"GET /a 200 req=0 resp=0", "GET /a 200 req=0 resp=5"},
       {},
       true},
      {"chunk size that overflows",
       {Req("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nfffffffffffffffffffff\r\n")},
       {"POST /c 0 req=3+ resp=0 [malformed request]"},
       {"malformed request"}},
  };
}

TEST(HttpObserver, StreamsBecomeTheExpectedExchanges) {
  for (const Case& c : Cases()) {
    // Adds the row's name to each failure message, since the comparisons below don't print it.
    SCOPED_TRACE(c.name);
    Outcome whole = Observe(c.steps);
    EXPECT_EQ(whole.exchanges, c.exchanges);
    EXPECT_EQ(whole.marks, c.marks);
    if (!c.split_everywhere) continue;
    size_t longest = 0;
    // Taken over all steps of the row, as one cut position is applied to every step. Steps shorter
    // than the cut are simply sent whole.
    for (const Step& s : c.steps) longest = std::max(longest, s.bytes.size());
    // Stops short of the longest length, because a cut there would repeat the unsplit run. Each
    // position gets a fresh observer, so no parser state carries over.
    for (size_t cut = 1; cut < longest; ++cut) {
      Outcome split = Observe(c.steps, cut);
      // ASSERT ends the test at the first bad position; otherwise one mistake could be reported
      // for every remaining cut.
      ASSERT_EQ(split.exchanges, c.exchanges) << "cut at " << cut;
      ASSERT_EQ(split.marks, c.marks) << "cut at " << cut;
    }
  }
}

TEST(HttpObserver, RecordsTheFieldsOfAnExchange) {
  auto sink = std::make_shared<RecordingSink>();
  FakeClock clock;
  // Stays alive to the end of the test, so the exchange must be finished by the last bytes of its
  // answer and not by the observer's destruction.
  HttpObserver obs(42, sink, clock);
  obs.Request(Bytes(kChunkedPost));
  clock.Advance(3ms);
  // The first ten bytes are "HTTP/1.1 2", not even a full status line, yet they already count as
  // the first byte of the answer.
  obs.Response(Bytes(kChunkedAnswer.substr(0, 10)));
  clock.Advance(5ms);
  obs.Response(Bytes(kChunkedAnswer.substr(10)));
  ASSERT_EQ(sink->exchanges.size(), 1u);
  const Exchange& e = *sink->exchanges[0];
  EXPECT_EQ(e.connection_id, 42u);
  EXPECT_EQ(e.method, "POST");
  EXPECT_EQ(e.host, "h");
  EXPECT_EQ(e.target, "/hook");
  EXPECT_EQ(e.version, "HTTP/1.1");
  // Host and Transfer-Encoding only: the X-Sum trailer is kept in its own list and not merged into
  // the headers.
  ASSERT_EQ(e.request_headers.size(), 2u);
  EXPECT_EQ(e.request_headers[1].name, "Transfer-Encoding");
  EXPECT_EQ(e.request_body.kept, "wikipedia");
  ASSERT_EQ(e.request_trailers.size(), 1u);
  EXPECT_EQ(e.request_trailers[0].value, "9");
  // Counts everything sent, including head, chunk sizes and trailers, and so exceeds the 9 bytes
  // of body.
  EXPECT_EQ(e.request_bytes, kChunkedPost.size());
  EXPECT_TRUE(e.request_complete);
  EXPECT_EQ(e.status, 201);
  EXPECT_EQ(e.reason, "Created");
  EXPECT_EQ(e.response_body.kept, "abc");
  ASSERT_EQ(e.response_trailers.size(), 1u);
  EXPECT_EQ(e.response_trailers[0].name, "X-Trailer");
  EXPECT_EQ(e.response_bytes, kChunkedAnswer.size());
  EXPECT_TRUE(e.response_complete);
  EXPECT_EQ(e.time_to_first_byte, 3ms);
  // Measured from the request to the end of the answer: 3 ms until the first piece plus 5 ms until
  // the rest.
  EXPECT_EQ(e.duration, 8ms);
  EXPECT_TRUE(e.note.empty());
}

TEST(HttpObserver, AbsoluteTargetNamesTheHost) {
  auto out = std::make_shared<RecordingSink>();
  {
    HttpObserver obs(1, out);
    // No Host field is sent, so the host can only come from the target, and its port is kept.
    obs.Request(Bytes("GET http://origin.test:8080/p?x=1 HTTP/1.0\r\n\r\n"));
    obs.Response(Bytes(kOkHello));
  }
  ASSERT_EQ(out->exchanges.size(), 1u);
  EXPECT_EQ(out->exchanges[0]->host, "origin.test:8080");
  // The version is that of the request; the answer in kOkHello says HTTP/1.1.
  EXPECT_EQ(out->exchanges[0]->version, "HTTP/1.0");
}

// A body that never ends: the first 64 KiB are kept, every byte counted, and the
// record says it was cut when the connection goes.
TEST(HttpObserver, LongBodiesAreKeptBoundedAndCounted) {
  auto sink = std::make_shared<RecordingSink>();
  {
    HttpObserver obs(1, sink);
    // The announced length is larger than 32 bits can hold, so it has to be kept in a wider type.
    obs.Request(Bytes("POST /upload HTTP/1.1\r\nContent-Length: 100000000000\r\n\r\n"));
    const std::string piece(256 * 1024, 'x');
    for (int i = 0; i < 16; ++i) obs.Request(Bytes(piece));
    // Passing the keep limit must not end the observing; only the storing stops.
    EXPECT_TRUE(obs.observing());
  }
  ASSERT_EQ(sink->exchanges.size(), 1u);
  const Exchange& e = *sink->exchanges[0];
  EXPECT_EQ(e.request_body.kept.size(), kBodyKeepLimit);
  // 16 pieces of 256 KiB make 4 MiB, counted in full although only the beginning is kept.
  EXPECT_EQ(e.request_body.size, 16u * 256 * 1024);
  EXPECT_TRUE(e.request_body.truncated);
  EXPECT_FALSE(e.request_complete);
  // The observer was destroyed without a RequestEnded call, hence this note and not the
  // "truncated" that an ended direction gives.
  EXPECT_EQ(e.note, "connection closed");
}

TEST(HttpObserver, PipelinedRequestsBeyondTheLimitStopTheObserving) {
  std::string many;
  // The <= sends one request more than the limit allows.
  for (size_t i = 0; i <= kOutstandingLimit; ++i) many += kGetA;
  Outcome o = Observe({Req(many)});
  // The request over the limit gets no record of its own, while those already open are still
  // finished.
  EXPECT_EQ(o.exchanges.size(), kOutstandingLimit);
  EXPECT_EQ(o.marks, std::vector<std::string>{"too many pipelined requests"});
}

TEST(BodyDecode, InflatesGzipAndDeflateForDisplay) {
  // 5,011 bytes, nearly all one letter, so the compressed form is far shorter than the text.
  const std::string text = std::string(5000, 'a') + "{\"ok\":true}";
  const std::string gz = Gzip(text);
  auto d = DecodeForDisplay(gz, "gzip");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->text, text);
  EXPECT_TRUE(d->complete);

  // A kept body cut short gives what it holds, marked incomplete.
  auto cut = DecodeForDisplay(std::string_view(gz).substr(0, gz.size() / 2), "identity, GZIP");
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->complete);
  // Input that merely stops early is no error; complete being false is the only sign of it. The
  // coding list before it also shows that identity is passed over and that case does not matter.
  EXPECT_TRUE(cut->error.empty());
  EXPECT_TRUE(text.starts_with(cut->text));

  // A bomb stops at the limit.
  auto bomb = DecodeForDisplay(Gzip(std::string(10 << 20, '0')), "gzip", 1 << 20);
  ASSERT_TRUE(bomb);
  // 10 MiB of zeros would come out, but the output stops at exactly the 1 MiB passed as the limit.
  EXPECT_EQ(bomb->text.size(), 1u << 20);
  EXPECT_FALSE(bomb->complete);

  // Holds the buffer's capacity going into compress and the real length coming out, which is why
  // the string is resized afterwards.
  uLongf n = compressBound(text.size());
  std::string zlib(n, '\0');
  compress(reinterpret_cast<Bytef*>(zlib.data()), &n, reinterpret_cast<const Bytef*>(text.data()), text.size());
  zlib.resize(n);
  auto deflated = DecodeForDisplay(zlib, "deflate");
  ASSERT_TRUE(deflated);
  EXPECT_EQ(deflated->text, text);
  // Dropping the 2-byte zlib header leaves raw deflate data with the zlib checksum still at the
  // end, so only the start of the text is compared.
  auto raw = DecodeForDisplay(zlib.substr(2), "deflate");  // raw deflate, as some servers send
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->text.starts_with("aaaa"));

  // An unsupported coding, or none, gives no result at all, whereas damaged gzip data below gives
  // a result with its error set.
  EXPECT_FALSE(DecodeForDisplay("plain", "br"));
  EXPECT_FALSE(DecodeForDisplay("plain", ""));
  auto bad = DecodeForDisplay("not gzip at all", "gzip");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->error.empty());
}

TEST(BodyDecode, FindsHeadersInAnyCase) {
  const std::vector<Header> h{{"Content-Type", "text/plain"}, {"content-encoding", "gzip"}};
  EXPECT_EQ(FindHeader(h, "Content-Encoding"), "gzip");
  EXPECT_EQ(FindHeader(h, "CONTENT-TYPE"), "text/plain");
  // A missing field yields an empty optional, which differs from a field present with an empty
  // value.
  EXPECT_FALSE(FindHeader(h, "Content-Length"));
}

}  // namespace
}  // namespace quillmoth::inspect
