// The control API: the tunnel objects it shows, the paging of the connection list,
// and the answers of the router to good and bad requests.
#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "app/operate/control_api.hpp"
#include "app/operate/live_view.hpp"
#include "client/client.hpp"
#include "common/tasks.hpp"
#include "tunnel/live_connections.hpp"

using namespace quillmoth;
using namespace quillmoth::app;

namespace {

// The one tunnel spec behind both the per-state JSON table and ViewFixture. Its name, public
// address and target reappear word for word in the expected JSON, in the "web" filter of the
// connection list and in the /api/tunnels/web routes, so a change here has to be made there as
// well.
TunnelSpec web() {
  TunnelSpec s;
  s.name = "web";
  s.public_address = "tcp://abc.example:40001";
  s.target = "localhost:8080";
  return s;
}

// Counts milliseconds from the Unix epoch. at(1797528001123) is the moment the expected JSON
// prints as 2026-12-17T17:20:01.123Z: the last three digits become the fraction, so a writer that
// cut times to whole seconds would fail.
SystemTime at(int64_t ms) { return SystemTime(std::chrono::milliseconds(ms)); }

}  // namespace

// Each snapshot fills the fields its state may show, and some also carry left-over values. The
// expected JSON has null for those left-overs, so the state decides what is printed, not whether a
// field happens to be set.
TEST(ControlAPI, TunnelInEachState) {
  TunnelSnapshot connecting;
  TunnelSnapshot up;
  up.state = "up";
  up.up_since = at(1797528001123);
  // 1,254,000 ns is 1.254 ms and is expected as 1.25, which pins both the unit change and the two
  // decimals.
  up.latency_ns = 1'254'000;
  up.connections_open = 1;
  up.connections_total = 7;
  up.bytes_to_target = 1234;
  up.bytes_to_public = 5678;
  TunnelSnapshot retrying;
  retrying.state = "retrying";
  // Expected as 3.2: the wait is shown with one decimal.
  retrying.retry_in = 3.249;
  retrying.error = "dial tcp: connection refused";
  retrying.up_since = at(1);  // stale: only an up tunnel has one
  retrying.reconnects = 2;
  retrying.lost = "no reply to keep-alive within 10s";
  retrying.lost_since = at(1797528001123);
  // The copy keeps retry_in at 3.249 and the old up_since, and both must come out null in this
  // state. The loss reason, its time and the count of 2 reconnects stay visible, as they do while
  // retrying.
  TunnelSnapshot reconnecting = retrying;
  reconnecting.state = "reconnecting";
  reconnecting.error = "no reply to keep-alive within 10s";
  TunnelSnapshot ended;
  ended.state = "ended";
  ended.ended = "gave up after 3 attempts";
  ended.retry_in = 1.0;  // stale: only a retrying tunnel waits
  ended.lost = "disconnected";  // stale: an ended tunnel reconnects no more

  // `want` is the whole object except target_health, which the loop takes out before it compares.
  struct Case {
    const char* name;
    TunnelSnapshot snap;
    const char* want;
  } cases[] = {
      {"connecting", connecting,
       R"({"name":"web","type":"tcp","public":"tcp://abc.example:40001","target":"localhost:8080","target_tls":false,)"
       R"("state":"connecting","retry_in":null,"error":null,"ended":null,"up_since":null,)"
       R"("reconnect_reason":null,"reconnecting_since":null,"reconnects":0,)"
       R"("latency_ms":null,"connections_open":0,"connections_total":0,"bytes_to_target":0,"bytes_to_public":0})"},
      {"up", up,
       R"({"name":"web","type":"tcp","public":"tcp://abc.example:40001","target":"localhost:8080","target_tls":false,)"
       R"("state":"up","retry_in":null,"error":null,"ended":null,"up_since":"2026-12-17T17:20:01.123Z",)"
       R"("reconnect_reason":null,"reconnecting_since":null,"reconnects":0,)"
       R"("latency_ms":1.25,"connections_open":1,"connections_total":7,"bytes_to_target":1234,"bytes_to_public":5678})"},
      {"retrying", retrying,
       R"({"name":"web","type":"tcp","public":"tcp://abc.example:40001","target":"localhost:8080","target_tls":false,)"
       R"("state":"retrying","retry_in":3.2,"error":"dial tcp: connection refused","ended":null,"up_since":null,)"
       R"("reconnect_reason":"no reply to keep-alive within 10s","reconnecting_since":"2026-12-17T17:20:01.123Z",)"
       R"("reconnects":2,"latency_ms":null,"connections_open":0,"connections_total":0,"bytes_to_target":0,)"
       R"("bytes_to_public":0})"},
      {"reconnecting", reconnecting,
       R"({"name":"web","type":"tcp","public":"tcp://abc.example:40001","target":"localhost:8080","target_tls":false,)"
       R"("state":"reconnecting","retry_in":null,"error":"no reply to keep-alive within 10s","ended":null,)"
       R"("up_since":null,"reconnect_reason":"no reply to keep-alive within 10s",)"
       R"("reconnecting_since":"2026-12-17T17:20:01.123Z","reconnects":2,"latency_ms":null,"connections_open":0,)"
       R"("connections_total":0,"bytes_to_target":0,"bytes_to_public":0})"},
      {"ended", ended,
       R"({"name":"web","type":"tcp","public":"tcp://abc.example:40001","target":"localhost:8080","target_tls":false,)"
       R"("state":"ended","retry_in":null,"error":null,"ended":"gave up after 3 attempts","up_since":null,)"
       R"("reconnect_reason":null,"reconnecting_since":null,"reconnects":0,)"
       R"("latency_ms":null,"connections_open":0,"connections_total":0,"bytes_to_target":0,)"
       R"("bytes_to_public":0})"},
  };
  for (const Case& c : cases) {
    Json j = TunnelJson(web(), c.snap);
    // Compared as a JSON value against the default health state, since none of the snapshots sets
    // one. It has to be checked before the erase below removes it.
    EXPECT_EQ(j["target_health"], TargetHealthJson({})) << c.name;  // its own test below
    j.erase("target_health");
    // Comparing the dumped text fixes the order of the keys and the form of the numbers as well as
    // the values, so a field that is added, moved or renamed in TunnelJson shows up here.
    EXPECT_EQ(j.dump(), c.want) << c.name;
  }
}

TEST(ControlAPI, TargetHealthHealthyAndFailing) {
  tunnel::TargetHealth::State recovered;
  // failures_total is indexed by the numeric value of DialFailure, hence the cast. Each slot
  // appears in the JSON under its own name, zeros included.
  recovered.failures_total[static_cast<size_t>(tunnel::DialFailure::Refused)] = 5;
  // Starts from the recovered state so the 5 refused dials carry over. With the 2 pin failures
  // added below, failed_total becomes 5 + 2 = 7, while failed_dials stays at 2.
  tunnel::TargetHealth::State failing = recovered;
  failing.failing = true;
  failing.reason = tunnel::DialFailure::Pin;
  failing.since = at(1797528001123);
  failing.failed_dials = 2;
  failing.last_error = "unknown certificate";
  failing.failures_total[static_cast<size_t>(tunnel::DialFailure::Pin)] = 2;
  struct Case {
    const char* name;
    tunnel::TargetHealth::State state;
    const char* want;
  } cases[] = {
      {"recovered: totals only", recovered,
       R"({"failing":false,"reason":null,"reason_text":null,"since":null,"failed_dials":0,"last_error":null,)"
       R"("failed_total":5,"failures":{"refused":5,"timeout":0,"unreachable":0,"tls":0,"pin":0,"other":0}})"},
      {"failing", failing,
       R"({"failing":true,"reason":"pin","reason_text":"failing the pin check","since":"2026-12-17T17:20:01.123Z",)"
       R"("failed_dials":2,"last_error":"unknown certificate","failed_total":7,)"
       R"("failures":{"refused":5,"timeout":0,"unreachable":0,"tls":0,"pin":2,"other":0}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(TargetHealthJson(c.state).dump(), c.want) << c.name;
}

// A view with one attached client (which never connects) and `n` open connections.
struct ViewFixture : ::testing::Test {
  // Declared first and so destroyed last: the view is built on this context's executor and must
  // not outlive it.
  asio::io_context io;
  client::Config config;
  std::unique_ptr<client::Client> cl;
  std::shared_ptr<LiveView> view;
  // Kept in the order of opening, so the newest is at the back. Each connection sits behind a
  // pointer because the client's list works with the object itself: its address must not change
  // when this vector grows.
  std::vector<std::unique_ptr<tunnel::LiveConnection>> conns;

  // Nothing here runs the io_context or starts the client, so the tunnel stays in its first state,
  // connecting. That is what the router's 409 for a retry rests on. A failed ASSERT leaves before
  // `cl` is set, and `conns` is then still empty.
  void SetUp() override {
    config.Server = "http://127.0.0.1:1";
    config.Remotes = {"R:0.0.0.0:40001:localhost:8080"};
    auto [c, err] = client::Client::NewClient(config);
    ASSERT_FALSE(err) << err.text();
    cl = std::move(c);
    ProcessInfo info;
    info.version = "v0";
    info.pid = 1;
    info.command = "tcp";
    view = std::make_shared<LiveView>(io.get_executor(), std::move(info));
    view->Attach(view->AddTunnel(web()), *cl);
  }
  // Members are destroyed in reverse order, `conns` before `cl`, so the connections are taken off
  // the client's list while both sides still exist. The paging test has already removed one of
  // them, so Remove is called twice for that one.
  void TearDown() override {
    for (auto& c : conns) cl->tunnel()->liveConnections().Remove(*c);
  }
  void open(int n) {
    for (int i = 0; i < n; ++i) {
      conns.push_back(std::make_unique<tunnel::LiveConnection>());
      conns.back()->target = "localhost:8080";
      cl->tunnel()->liveConnections().Add(*conns.back());
    }
  }
  // The raw answer of the router to one request (`request`: its first line).
  std::string ask(const ControlRouter& router, const std::string& request) {
    // Static, so the handler below can use it without capturing it.
    static const RequestContext kPrivate{.private_socket = true};
    // `theirs` moves into the HTTP server and `ours` plays the client, so the router is reached
    // through real HTTP parsing with no socket file or port.
    asio::local::stream_protocol::socket ours(io), theirs(io);
    asio::local::connect_pair(ours, theirs);
    common::Spawn(io.get_executor(),
                  ServeHTTPRequests(HTTPStream(asio::generic::stream_protocol::socket(std::move(theirs))), HTTPLimits{},
                                    [&router](HTTPStream& s, const HTTPRequest& req) {
                                      return router.Route(s, req, kPrivate);
                                    }));
    // `Connection: close` makes the server end the stream after one answer, and the read below
    // relies on that end to know the answer is whole. `Content-Length: 0` gives the POST requests
    // an explicit empty body.
    const std::string req = request + "\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    // A blocking write before the context runs works because so short a request fits in the
    // socket's buffer.
    asio::write(ours, asio::buffer(req));
    // A context that has run out of work counts as stopped, and run_for would then return at once.
    // Tests call ask() several times, so it is restarted before each run.
    io.restart();
    // Returns as soon as no work is left; five seconds is only the limit for a handler that hangs.
    io.run_for(std::chrono::seconds(5));
    std::string answer;
    ErrorCode ec;
    // Reads until the server's end is closed. That end is reported as an error (eof), so `ec` is
    // passed to keep the normal case from throwing.
    asio::read(ours, asio::dynamic_buffer(answer), ec);
    return answer;
  }
  // The ids are strings in the JSON, and get<std::string> throws if one ever turns into a number.
  std::vector<std::string> ids(const Json& page) {
    std::vector<std::string> out;
    for (const auto& c : page["connections"]) out.push_back(c["id"].get<std::string>());
    return out;
  }
};

TEST_F(ViewFixture, ConnectionListPagesNewestFirstWithoutGapsOrRepeats) {
  open(5);
  std::vector<std::string> all;
  // Walks `conns` backwards because the list is expected newest first: all[0] is the id of
  // conns[4] and all[4] that of conns[0].
  for (auto it = conns.rbegin(); it != conns.rend(); ++it) all.push_back(std::to_string((*it)->id));

  std::vector<std::string> seen;
  std::optional<uint64_t> cursor;
  int pages = 0;
  // The break leaves before ++pages, so `pages` counts only the pages that came with a cursor.
  for (;; ++pages) {
    Json page = view->ConnectionsJson(std::nullopt, cursor, 2);
    for (auto& id : ids(page)) seen.push_back(id);
    if (page["next_cursor"].is_null()) break;
    cursor = std::stoull(page["next_cursor"].get<std::string>());
  }
  EXPECT_EQ(seen, all);
  EXPECT_EQ(pages, 2);  // 2 + 2 + 1: the third page has no cursor

  // A connection that closes between two pages does not shift the next page.
  Json first = view->ConnectionsJson(std::nullopt, std::nullopt, 2);
  // The first page held conns[4] and conns[3], so this closes the very connection that would have
  // opened the second page. The cursor must still work, and the page goes on with conns[1] and
  // conns[0], which are all[3] and all[4].
  cl->tunnel()->liveConnections().Remove(*conns[2]);
  Json second = view->ConnectionsJson(std::nullopt, std::stoull(first["next_cursor"].get<std::string>()), 2);
  EXPECT_EQ(ids(second), (std::vector<std::string>{all[3], all[4]}));

  // Five were opened and one removed, which leaves 4. A tunnel name nobody has gives an empty
  // list, not an error.
  EXPECT_EQ(ids(view->ConnectionsJson(std::string("web"), std::nullopt, 1000)).size(), 4u);
  EXPECT_TRUE(ids(view->ConnectionsJson(std::string("api"), std::nullopt, 1000)).empty());
}

TEST_F(ViewFixture, OpenConnectionsCountInTheTunnelsBytes) {
  open(2);
  // Changed after the connection joined the list, so the view has to read the live counters rather
  // than numbers noted at Add. The a_to_b direction is shown as bytes_to_target, b_to_a as
  // bytes_to_public.
  conns[0]->counts.a_to_b += 10;
  conns[1]->counts.b_to_a += 20;
  Json t = view->TunnelJson(1);
  EXPECT_EQ(t["bytes_to_target"], 10);
  EXPECT_EQ(t["bytes_to_public"], 20);
  // A page of one holds the newest connection, conns[1], the one with 20 bytes towards the public
  // side.
  Json c = view->ConnectionsJson(std::nullopt, std::nullopt, 1)["connections"][0];
  EXPECT_EQ(c["bytes_to_public"], 20);
  // open() sets no peer, and an unset peer is shown as null.
  EXPECT_TRUE(c["peer"].is_null());
}

// The router behind a real stream: each request's status and, for errors, a JSON body.
TEST_F(ViewFixture, RouterAnswers) {
  open(1);
  bool closed = false;
  // Only sets the flag: the connection stays on the list until TearDown. The flag shows that the
  // 204 came from a close that was really asked for.
  conns[0]->close = [&closed] { closed = true; };
  const std::string open_id = std::to_string(conns[0]->id);
  // The rows share one router and one view and run in order. The limits 0 and 1001 lie just
  // outside the accepted range, and a known path with the wrong method gives 405 where an unknown
  // path gives 404.
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /api/status HTTP/1.1", 200},
      {"HEAD /api/status HTTP/1.1", 200},
      {"GET /api/connections?limit=1 HTTP/1.1", 200},
      {"GET /api/connections?limit=0 HTTP/1.1", 400},
      {"GET /api/connections?limit=1001 HTTP/1.1", 400},
      {"GET /api/connections?cursor=x HTTP/1.1", 400},
      {"GET /api/nothing HTTP/1.1", 404},
      {"POST /api/status HTTP/1.1", 405},
      {"GET /api/tunnels/web/retry HTTP/1.1", 405},
      {"DELETE /api/connections HTTP/1.1", 405},
      {"POST /api/connections/999999/close HTTP/1.1", 404},
      {"POST /api/connections/" + open_id + "/close HTTP/1.1", 204},
      {"POST /api/tunnels/nope/retry HTTP/1.1", 404},
      {"POST /api/tunnels/web/retry HTTP/1.1", 409},  // connecting, not waiting
      {"POST /api/reload HTTP/1.1", 404},             // `tcp`: nothing to reload
  };
  ControlRouter router(view);
  for (const Case& c : cases) {
    const std::string answer = ask(router, c.request);
    // "HTTP/1.1 " takes nine characters and the status the next three, so a shorter answer has no
    // status to read and substr could throw.
    ASSERT_GT(answer.size(), 12u) << c.request;
    EXPECT_EQ(std::stoi(answer.substr(9, 3)), c.status) << c.request << "\n" << answer;
    // An answer to HEAD has no body, so there would be no JSON error to look for.
    if (c.status >= 400 && !c.request.starts_with("HEAD")) {
      EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos) << answer;
      EXPECT_NE(answer.find("{\"error\":"), std::string::npos) << answer;
    }
  }
  EXPECT_TRUE(closed);
}

// POST /api/reload answers with the reload it ran, each tunnel's outcome included;
// while the process stops it runs none and must not pass the last one off as new.
TEST_F(ViewFixture, ReloadAnswersItsOwnOutcomeAndRefusesWhileStopping) {
  ReloadState partial;
  partial.state = "partial";
  partial.at = at(1797528001123);
  partial.error = "web: proxyconnect tcp: connection refused; the old one goes on";
  // Only the failed tunnel has an error text; the two without one must show "error":null rather
  // than leave the key out.
  partial.tunnels = {{"web", "changed", "failed", "proxyconnect tcp: connection refused; the old one goes on"},
                     {"db", "kept", "kept", std::nullopt},
                     {"old", "removed", "stopped", std::nullopt}};
  std::optional<ReloadState> next = partial;
  // `next` is captured by reference, so resetting it later changes the outcome without a new
  // handler. The coroutine reads its capture through the stored lambda, which therefore has to
  // stay in place until the coroutine ends. Setting this hook is also what turns the 404 for a
  // reload in RouterAnswers into a 200 here.
  view->process().reload_now = [&next]() -> awaitable<std::optional<ReloadState>> { co_return next; };
  ControlRouter router(view);

  std::string answer = ask(router, "POST /api/reload HTTP/1.1");
  ASSERT_GT(answer.size(), 12u);
  EXPECT_EQ(answer.substr(9, 3), "200") << answer;
  // The body starts four characters after the first "\r\n\r\n". Parsing and dumping it again evens
  // out the spacing but keeps the order of the keys.
  EXPECT_EQ(Json::parse(answer.substr(answer.find("\r\n\r\n") + 4)).dump(),
            R"({"reload":{"state":"partial","at":"2026-12-17T17:20:01.123Z",)"
            R"("error":"web: proxyconnect tcp: connection refused; the old one goes on","tunnels":[)"
            R"({"name":"web","change":"changed","outcome":"failed",)"
            R"("error":"proxyconnect tcp: connection refused; the old one goes on"},)"
            R"({"name":"db","change":"kept","outcome":"kept","error":null},)"
            R"({"name":"old","change":"removed","outcome":"stopped","error":null}]}})");

  next.reset();  // stopping
  answer = ask(router, "POST /api/reload HTTP/1.1");
  ASSERT_GT(answer.size(), 12u);
  EXPECT_EQ(answer.substr(9, 3), "503") << answer;
  EXPECT_EQ(answer.find("partial"), std::string::npos) << answer;
  // The test never writes the process's reload state itself, so "partial" can only be there
  // because the first request's outcome was stored, and the refused request left it alone.
  EXPECT_EQ(view->StatusJson(false)["process"]["reload"]["state"], "partial");  // the last one stays shown
}
