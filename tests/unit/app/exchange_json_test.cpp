// How inspected exchanges are shown and sent again: bodies as text, base64 or
// decoded; the HAR log's shape; the request a replay sends.
#include <gtest/gtest.h>
#include <zlib.h>

#include "app/operate/inspect/exchange_json.hpp"
#include "app/operate/inspect/replay.hpp"

namespace quillmoth::app {
namespace {

std::string compress(std::string_view plain, int window) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, plain.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inspect::Body body(std::string bytes, bool truncated = false) {
  inspect::Body b;
  b.size = bytes.size() + (truncated ? 100 : 0);
  b.kept = std::move(bytes);
  b.truncated = truncated;
  return b;
}

TEST(ExchangeJSON, BodiesShownAsTextBase64OrDecoded) {
  const std::string json = R"({"event":"push","n":1})";
  const std::string gz = compress(json, 16 + MAX_WBITS);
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
  EXPECT_FALSE(ShowBody(body(bomb), {{"Content-Encoding", "gzip"}}).decoded);
  auto [back, err] = FromBase64(Base64("any \x01\x02 bytes"));
  EXPECT_FALSE(err);
  EXPECT_EQ(back, "any \x01\x02 bytes");
}

inspect::Exchange webhook() {
  inspect::Exchange e;
  e.id = 7;
  e.tunnel = "web";
  e.started = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797528001123));
  e.method = "POST";
  e.host = "abc.example:40001";
  e.target = "/hook?x=1&y=two";
  e.version = "HTTP/1.1";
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
  e.time_to_first_byte = std::chrono::microseconds(1500);
  e.duration = std::chrono::microseconds(4250);
  e.request_complete = e.response_complete = true;
  return e;
}

TEST(ExchangeJSON, HarLog) {
  auto a = std::make_shared<inspect::Exchange>(webhook());
  auto b = std::make_shared<inspect::Exchange>(webhook());
  b->id = 8;
  b->tunnel = "secure";
  b->replay_of = 7;
  auto nothing = std::make_shared<inspect::Exchange>();  // the request was never understood
  const Json har = HarJson({a, b, nothing}, [](const std::string& t) { return t == "secure" ? "https" : "http"; }, "1.2.3");
  const Json& log = har["log"];
  EXPECT_EQ(log["version"], "1.2");
  EXPECT_EQ(log["creator"]["version"], "1.2.3");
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
  EXPECT_EQ(log["entries"][1]["request"]["url"], "https://abc.example:40001/hook?x=1&y=two");
  EXPECT_EQ(log["entries"][1]["_replayOf"], "7");
}

TEST(Replay, RequestSentAgain) {
  const inspect::Exchange e = webhook();
  auto [same, err] = BuildReplayRequest(e, {});
  ASSERT_FALSE(err) << err.text();
  // Hop-by-hop headers and the old framing go; the length is the body's.
  EXPECT_EQ(same.wire,
            "POST /hook?x=1&y=two HTTP/1.1\r\nHost: abc.example:40001\r\nContent-Type: application/json\r\n"
            "Content-Length: 9\r\nConnection: close\r\n\r\n{\"a\":\"b\"}");

  auto [edits, perr] = ParseReplayEdits(R"({"method":"PUT","path":"/other","headers":{"X-Try":"2"},"body":"changed"})");
  ASSERT_FALSE(perr);
  auto [changed, cerr] = BuildReplayRequest(e, edits);
  ASSERT_FALSE(cerr);
  EXPECT_EQ(changed.wire, "PUT /other HTTP/1.1\r\nHost: abc.example:40001\r\nX-Try: 2\r\nContent-Length: 7\r\nConnection: close\r\n\r\nchanged");

  inspect::Exchange cut = e;
  cut.request_body = body(std::string(100, 'x'), true);
  auto [none, terr] = BuildReplayRequest(cut, {});
  ASSERT_TRUE(terr);
  EXPECT_NE(terr.text().find("not kept whole"), std::string::npos) << terr.text();
  // A new body in its place may be sent.
  EXPECT_FALSE(BuildReplayRequest(cut, ReplayEdits{.body = "new"}).err);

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
  for (const char* json : {"[1]", R"({"body":3})", R"({"headers":"x"})", R"({"body_base64":"***"})", "{"}) {
    EXPECT_TRUE(ParseReplayEdits(json).err) << json;
  }
}

}  // namespace
}  // namespace quillmoth::app
