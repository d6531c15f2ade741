// How inspected exchanges are shown and sent again: bodies as text, base64 or
// decoded; the HAR log's shape; hostile bytes and secret values in every field; the
// request a replay sends.
#include <gtest/gtest.h>
#include <zlib.h>

#include "app/operate/inspect/exchange_json.hpp"
#include "app/operate/inspect/replay.hpp"
#include "app/operate/inspect/secret_headers.hpp"

namespace quillmoth::app {
namespace {

// Makes the encoded bodies. `window` picks the wrapper zlib writes: 16 + MAX_WBITS gives gzip,
// MAX_WBITS the zlib format and -MAX_WBITS raw deflate, the two forms that are met under
// "deflate".
std::string compress(std::string_view plain, int window) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case, so a single deflate call with Z_FINISH can write the whole stream and
  // no loop is needed.
  std::string out(deflateBound(&z, plain.size()) + 32, '\0');
  // next_in may be declared without const, but zlib only reads the input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts off the unused room; otherwise the zeros behind the stream would count as part of the
  // body.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// `size` is the length of the body as it was sent and `kept` is what was recorded of it. A
// truncated body claims 100 bytes more than it keeps: 100 recorded bytes give a size of 200.
inspect::Body body(std::string bytes, bool truncated = false) {
  inspect::Body b;
  // Has to come before the move below, which leaves `bytes` without its content.
  b.size = bytes.size() + (truncated ? 100 : 0);
  b.kept = std::move(bytes);
  b.truncated = truncated;
  return b;
}

TEST(ExchangeJSON, BodiesShownAsTextBase64OrDecoded) {
  const std::string json = R"({"event":"push","n":1})";
  const std::string gz = compress(json, 16 + MAX_WBITS);
  // Data that is not valid UTF-8 comes out as base64, and a body that cannot be decoded whole is
  // shown as it was sent, with `decoded` false. The rows also pin that the header's name matches
  // in either case and that blanks around its value are ignored. The binary row gives its length,
  // 6, because a plain literal would end at the NUL.
  struct Case {
    const char* name;
    inspect::Body body;
    std::vector<inspect::Header> headers;
    std::string want_data;
    bool want_base64, want_decoded;
  } cases[] = {
      {"utf-8 text", body("héllo"), {}, "héllo", false, false},
      {"binary", body(std::string("\x89PNG\0\xff", 6)), {}, Base64(std::string("\x89PNG\0\xff", 6)), true, false},
      {"overlong UTF-8 is binary", body("\xc0\xaf"), {}, Base64("\xc0\xaf"), true, false},
      {"cut UTF-8 sequence is binary", body("ab\xe2\x82"), {}, Base64("ab\xe2\x82"), true, false},
      {"gzip", body(gz), {{"Content-Encoding", "gzip"}}, json, false, true},
      {"deflate, zlib-wrapped", body(compress(json, MAX_WBITS)), {{"content-encoding", "deflate"}}, json, false, true},
      {"deflate, raw", body(compress(json, -MAX_WBITS)), {{"Content-Encoding", " deflate "}}, json, false, true},
      {"gzip cut short stays encoded", body(gz.substr(0, gz.size() / 2)), {{"Content-Encoding", "gzip"}},
       Base64(gz.substr(0, gz.size() / 2)), true, false},
      {"truncated gzip is not decoded", body(gz, true), {{"Content-Encoding", "gzip"}}, Base64(gz), true, false},
  };
  for (const auto& c : cases) {
    const ShownBody shown = ShowBody(c.body, c.headers);
    EXPECT_EQ(shown.data, c.want_data) << c.name;
    EXPECT_EQ(shown.base64, c.want_base64) << c.name;
    EXPECT_EQ(shown.decoded, c.want_decoded) << c.name;
  }
  // A small body that would inflate beyond what is shown stays as it was sent.
  const std::string bomb = compress(std::string(4 << 20, 'z'), 16 + MAX_WBITS);
  // The content is 4 MiB of one plain letter, so it is the size and not the kind of data that
  // stops the decoding.
  EXPECT_FALSE(ShowBody(body(bomb), {{"Content-Encoding", "gzip"}}).decoded);
  // Base64 and FromBase64 must undo each other, control bytes included.
  auto [back, err] = FromBase64(Base64("any \x01\x02 bytes"));
  EXPECT_FALSE(err);
  EXPECT_EQ(back, "any \x01\x02 bytes");
}

// The record the tests below start from, returned by value so that each can change its own copy.
// Ids, times, header positions and body length are all relied on in the expected results.
inspect::Exchange webhook() {
  inspect::Exchange e;
  e.id = 7;
  e.tunnel = "web";
  e.started = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797528001123));
  e.method = "POST";
  e.host = "abc.example:40001";
  e.target = "/hook?x=1&y=two";
  e.version = "HTTP/1.1";
  // The order matters: the masking test reads Content-Type at index 1 and finds the headers it
  // appends from index 5 on. Content-Length says 11 although the body has 9 bytes, so a replay
  // that copied the old length would be caught.
  e.request_headers = {{"Host", "abc.example:40001"},
                       {"Content-Type", "application/json"},
                       {"Content-Length", "11"},
                       {"Connection", "keep-alive"},
                       {"Expect", "100-continue"}};
  e.request_body = body(R"({"a":"b"})");
  e.status = 201;
  e.reason = "Created";
  e.response_headers = {{"Content-Type", "text/plain"}, {"Location", "/items/3"}};
  e.response_body = body("ok");
  // Becomes the HAR's wait of 1.5 ms; the rest of the 4250 µs, 4.25 - 1.5 = 2.75 ms, is its
  // receive time.
  e.time_to_first_byte = std::chrono::microseconds(1500);
  e.duration = std::chrono::microseconds(4250);
  e.request_complete = e.response_complete = true;
  return e;
}

// The HAR document the writer makes of `all`, read back.
Json har_of(const std::vector<std::shared_ptr<inspect::Exchange>>& all, bool secrets = false,
            uint64_t budget = kHarDecodeBudget) {
  // The function turns a tunnel's name into the URL scheme: "secure" gives https, other names
  // http. One writer makes the whole document, so all entries draw on the same decoding budget.
  HarWriter w([](const std::string& t) { return t == "secure" ? "https" : "http"; }, "1.2.3", secrets, budget);
  // Begin, the entries and End are pieces of one JSON text and must be joined in this order. The
  // parse below throws if they do not fit together, for instance after an entry that was left out.
  std::string doc = w.Begin();
  for (const auto& e : all) doc += w.Entry(*e);
  doc += w.End();
  return Json::parse(doc);
}

TEST(ExchangeJSON, HarLog) {
  auto a = std::make_shared<inspect::Exchange>(webhook());
  auto b = std::make_shared<inspect::Exchange>(webhook());
  b->id = 8;
  b->tunnel = "secure";
  b->replay_of = 7;
  auto nothing = std::make_shared<inspect::Exchange>();  // the request was never understood
  const Json har = har_of({a, b, nothing});
  const Json& log = har["log"];
  EXPECT_EQ(log["version"], "1.2");
  EXPECT_EQ(log["creator"]["version"], "1.2.3");
  // Three records go in and two come out: the one without a request is skipped. This has to stop
  // the test on failure, since entries 0 and 1 are read below.
  ASSERT_EQ(log["entries"].size(), 2u);
  const Json& e = log["entries"][0];
  EXPECT_EQ(e["startedDateTime"], "2026-12-17T17:20:01.123Z");
  EXPECT_DOUBLE_EQ(e["time"].get<double>(), 4.25);
  EXPECT_EQ(e["request"]["url"], "http://abc.example:40001/hook?x=1&y=two");
  EXPECT_EQ(e["request"]["queryString"], Json::parse(R"([{"name":"x","value":"1"},{"name":"y","value":"two"}])"));
  EXPECT_EQ(e["request"]["postData"], Json::parse(R"({"mimeType":"application/json","text":"{\"a\":\"b\"}"})"));
  EXPECT_EQ(e["response"]["status"], 201);
  EXPECT_EQ(e["response"]["redirectURL"], "/items/3");
  EXPECT_EQ(e["response"]["content"], Json::parse(R"({"size":2,"mimeType":"text/plain","text":"ok"})"));
  EXPECT_EQ(e["timings"], Json::parse(R"({"send":0,"wait":1.5,"receive":2.75})"));
  for (const char* key : {"cookies", "headers"}) {
    EXPECT_TRUE(e["request"][key].is_array()) << key;
    EXPECT_TRUE(e["response"][key].is_array()) << key;
  }
  // Differs from the first URL only in its scheme, which follows from the tunnel's name.
  EXPECT_EQ(log["entries"][1]["request"]["url"], "https://abc.example:40001/hook?x=1&y=two");
  // The id is a number in the record but a string in the HAR.
  EXPECT_EQ(log["entries"][1]["_replayOf"], "7");
}

// Whatever bytes a client or a target put in any field, every writer makes valid
// JSON of the record (strict encoding would throw otherwise), shows the bad bytes as
// U+FFFD and says the record was not UTF-8.
TEST(ExchangeJSON, HostileBytesInEveryField) {
  using Set = void (*)(inspect::Exchange&, const std::string&);
  // Each setter spoils one field of an otherwise good record, so a failure points to the writer of
  // that field. Lambdas without captures convert to the plain function pointer `Set`.
  const std::pair<const char*, Set> fields[] = {
      {"method", [](inspect::Exchange& e, const std::string& v) { e.method = "GET" + v; }},
      {"path", [](inspect::Exchange& e, const std::string& v) { e.target = "/" + v; }},
      {"host", [](inspect::Exchange& e, const std::string& v) { e.host = v; }},
      {"header name", [](inspect::Exchange& e, const std::string& v) { e.request_headers.push_back({"X-" + v, "1"}); }},
      {"header value", [](inspect::Exchange& e, const std::string& v) { e.request_headers.push_back({"X-A", v}); }},
      {"secret value", [](inspect::Exchange& e, const std::string& v) { e.request_headers.push_back({"Cookie", v}); }},
      {"upgrade", [](inspect::Exchange& e, const std::string& v) { e.request_headers.push_back({"Upgrade", v}); }},
      {"content type", [](inspect::Exchange& e, const std::string& v) { e.response_headers.push_back({"Content-Type", v}); }},
      {"location", [](inspect::Exchange& e, const std::string& v) { e.response_headers.push_back({"Location", v}); }},
      {"reason", [](inspect::Exchange& e, const std::string& v) { e.reason = v; }},
      {"request trailer", [](inspect::Exchange& e, const std::string& v) { e.request_trailers.push_back({"X-T", v}); }},
      {"response trailer", [](inspect::Exchange& e, const std::string& v) { e.response_trailers.push_back({v, "1"}); }},
  };
  // None of these is valid UTF-8, and the plain letters some setters put in front do not mend
  // them. A valid entry would fail the RecordIsUTF8 check below.
  const std::string bytes[] = {"\xff", "\x9b", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80", "ok\x80\x80"};
  for (const auto& [field, set] : fields) {
    for (const std::string& b : bytes) {
      // A fresh record each time, so bad bytes from an earlier round cannot hide a field that is
      // missed.
      auto e = std::make_shared<inspect::Exchange>(webhook());
      set(*e, b);
      // Base64 keeps the failure message printable.
      const std::string what = std::string(field) + " with " + Base64(b);
      EXPECT_FALSE(RecordIsUTF8(*e)) << what;
      const Json summary = ExchangeSummaryJson(*e);
      // `true` asks for the real values. Masked, the Cookie's bytes could be hidden before they
      // ever reached the encoder.
      const Json detail = ExchangeDetailJson(*e, true);
      const Json har = har_of({e}, true);
      for (const Json* j : {&summary, &detail, &har}) {
        // dump() throws on invalid UTF-8 by default, so the strings must already be repaired
        // inside the JSON value, not only while it is being written.
        EXPECT_NO_THROW((void)j->dump()) << what;
        // With the last argument false, bad JSON gives a discarded value instead of an exception,
        // so the failure is reported together with `what`.
        EXPECT_FALSE(Json::parse(DumpJson(*j), nullptr, false).is_discarded()) << what;
      }
      EXPECT_NE(DumpJson(detail).find("\xef\xbf\xbd"), std::string::npos) << what;
      EXPECT_EQ(summary["utf8"], false) << what;
      EXPECT_EQ(har["log"]["entries"][0]["_utf8"], false) << what;
    }
  }
  EXPECT_EQ(ExchangeSummaryJson(webhook())["utf8"], true);
  // One bad byte turns into one replacement character, and the text on both sides of it is kept.
  EXPECT_EQ(ExchangeSummaryJson([] {
              auto e = webhook();
              e.target = "/\xff/x";
              return e;
            }())["path"],
            "/\xef\xbf\xbd/x");
}

// Credentials, cookies and keys are masked unless asked for, in the detail and the
// HAR; a replay edited from the masked view still sends the real values.
TEST(ExchangeJSON, SecretValuesMaskedUnlessAsked) {
  auto e = std::make_shared<inspect::Exchange>(webhook());
  // webhook() has five request headers, so this one lands at index 5, the cookie at 6 and the key
  // at 7; the checks below use these positions.
  e->request_headers.push_back({"Authorization", "Bearer sk_live_51abc"});
  e->request_headers.push_back({"Cookie", "session=s3cr3t"});
  e->request_headers.push_back({"X-Api-Key", "k-123"});
  e->response_headers.push_back({"Set-Cookie", "session=n3w; HttpOnly"});
  const std::string secrets[] = {"sk_live_51abc", "s3cr3t", "k-123", "n3w"};
  // Without the second argument the values are masked; har_of has the same default.
  const std::string masked_detail = DumpJson(ExchangeDetailJson(*e));
  const std::string masked_har = DumpJson(har_of({e}));
  // Looks both ways: hidden by default, present when asked for. The second half matters because a
  // writer that simply dropped these headers would pass the first.
  for (const std::string& s : secrets) {
    EXPECT_EQ(masked_detail.find(s), std::string::npos) << s;
    EXPECT_EQ(masked_har.find(s), std::string::npos) << s;
    EXPECT_NE(DumpJson(ExchangeDetailJson(*e, true)).find(s), std::string::npos) << s;
    EXPECT_NE(DumpJson(har_of({e}, true)).find(s), std::string::npos) << s;
  }
  const Json auth = ExchangeDetailJson(*e)["request"]["headers"][5];
  EXPECT_EQ(auth["name"], "Authorization");
  EXPECT_EQ(auth["value"], MaskedValue("Bearer sk_live_51abc"));
  EXPECT_EQ(auth["masked"], true);
  // The scheme stays readable and only the credential behind it is masked.
  EXPECT_TRUE(auth["value"].get<std::string>().starts_with("Bearer "));
  // An ordinary header has no "masked" key at all, rather than one set to false.
  EXPECT_FALSE(ExchangeDetailJson(*e)["request"]["headers"][1].contains("masked"));  // Content-Type

  // The page sends the headers back as it shows them: masks stand for the real values,
  // a value the user typed is sent as typed.
  Json shown = ExchangeDetailJson(*e)["request"]["headers"];
  // Only the value is replaced; the rest of the entry stays as it was shown. What the user typed
  // must win even in an entry that was masked before.
  shown[7]["value"] = "typed-by-user";
  auto [edits, perr] = ParseReplayEdits(DumpJson(Json{{"headers", shown}}));
  ASSERT_FALSE(perr);
  // The record is passed along with the edits because the edits hold only masks for Authorization
  // and Cookie; the real values can come from nowhere else.
  auto [sent, err] = BuildReplayRequest(*e, edits);
  ASSERT_FALSE(err) << err.text();
  EXPECT_NE(sent.wire.find("Authorization: Bearer sk_live_51abc\r\n"), std::string::npos) << sent.wire;
  EXPECT_NE(sent.wire.find("Cookie: session=s3cr3t\r\n"), std::string::npos) << sent.wire;
  EXPECT_NE(sent.wire.find("X-Api-Key: typed-by-user\r\n"), std::string::npos) << sent.wire;
}

// Zeros are binary (base64, where JSON takes six bytes for each), and one export decodes
// no more than its budget: past it, bodies go as they were sent.
TEST(ExchangeJSON, HarDecodingIsBounded) {
  // 1 << 20 zeros are 1,048,576 bytes once decoded but very few when compressed, so the check
  // depends on the budget counting decoded bytes.
  const std::string zeros = compress(std::string(1 << 20, '\0'), 16 + MAX_WBITS);
  std::vector<std::shared_ptr<inspect::Exchange>> all;
  for (int i = 0; i < 3; ++i) {
    auto e = std::make_shared<inspect::Exchange>(webhook());
    e->response_headers = {{"Content-Encoding", "gzip"}};
    e->response_body = body(zeros);
    all.push_back(e);
  }
  // The budget covers one decoded body and 100 bytes more. The first entry uses 1,048,576 of it,
  // and the 100 left are too few for the second or the third.
  const Json har = har_of(all, false, (1 << 20) + 100);
  const auto& entries = har["log"]["entries"];
  EXPECT_EQ(entries[0]["response"]["content"]["encoding"], "base64");
  // The decoded zeros, not the gzip bytes, are what is encoded here: 1,048,576 bytes make
  // 1,398,104 base64 characters.
  EXPECT_EQ(entries[0]["response"]["content"]["text"].get<std::string>().size(), Base64(std::string(1 << 20, '\0')).size());
  // Past the budget the text is the gzip data as received, and with nothing decoded there is no
  // saving to give as "compression".
  for (int i : {1, 2}) {
    EXPECT_EQ(entries[i]["response"]["content"]["text"], Base64(zeros)) << i;
    EXPECT_FALSE(entries[i]["response"]["content"].contains("compression")) << i;
  }
}

TEST(Replay, RequestSentAgain) {
  const inspect::Exchange e = webhook();
  // Empty edits take everything from the record. Besides keep-alive and the wrong length of 11,
  // `Expect: 100-continue` is dropped too, so the request goes out in one piece with its body.
  auto [same, err] = BuildReplayRequest(e, {});
  ASSERT_FALSE(err) << err.text();
  // Hop-by-hop headers and the old framing go; the length is the body's.
  EXPECT_EQ(same.wire,
            "POST /hook?x=1&y=two HTTP/1.1\r\nHost: abc.example:40001\r\nContent-Type: application/json\r\n"
            "Content-Length: 9\r\nConnection: close\r\n\r\n{\"a\":\"b\"}");

  // Headers may be given as an object as well as a list of name and value pairs. They replace the
  // recorded ones, so Content-Type is gone, yet Host is still taken from the record. "changed" has
  // 7 bytes, which gives the new Content-Length.
  auto [edits, perr] = ParseReplayEdits(R"({"method":"PUT","path":"/other","headers":{"X-Try":"2"},"body":"changed"})");
  ASSERT_FALSE(perr);
  auto [changed, cerr] = BuildReplayRequest(e, edits);
  ASSERT_FALSE(cerr);
  EXPECT_EQ(changed.wire, "PUT /other HTTP/1.1\r\nHost: abc.example:40001\r\nX-Try: 2\r\nContent-Length: 7\r\nConnection: close\r\n\r\nchanged");

  inspect::Exchange cut = e;
  // Keeps 100 bytes of a body of 200. Sending only that part would be a different request, so the
  // builder refuses it.
  cut.request_body = body(std::string(100, 'x'), true);
  auto [none, terr] = BuildReplayRequest(cut, {});
  ASSERT_TRUE(terr);
  EXPECT_NE(terr.text().find("not kept whole"), std::string::npos) << terr.text();
  // A new body in its place may be sent.
  EXPECT_FALSE(BuildReplayRequest(cut, ReplayEdits{.body = "new"}).err);

  // Well-formed edits that would break the request's syntax: a line break or blank in the method,
  // path or header could start another header or split the request line. The parser checks only
  // the shape of the JSON and lets them through; BuildReplayRequest has to refuse them.
  struct Bad {
    const char* json;
  } bad_edits[] = {{R"({"method":"GET /x HTTP/1.1\r\nX:"})"},
                   {R"({"path":"/a b"})"},
                   {R"({"headers":[{"name":"X-A","value":"1\r\nInjected: yes"}]})"},
                   {R"({"headers":[{"name":"Bad Name","value":"1"}]})"}};
  for (const auto& b : bad_edits) {
    auto [parsed, p2] = ParseReplayEdits(b.json);
    ASSERT_FALSE(p2) << b.json;
    EXPECT_TRUE(BuildReplayRequest(e, parsed).err) << b.json;
  }
  // Refused by the parser already: a top level that is not an object, a body that is not a string,
  // headers that are neither object nor list, bad base64 and JSON that is cut short.
  for (const char* json : {"[1]", R"({"body":3})", R"({"headers":"x"})", R"({"body_base64":"***"})", "{"}) {
    EXPECT_TRUE(ParseReplayEdits(json).err) << json;
  }
}

}  // namespace
}  // namespace quillmoth::app
