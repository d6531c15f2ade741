/*
 * Passes built requests and chosen times to AdminAccess::Check and compares the decision: serve,
 * refuse with a status, or open a session. The master token is accepted as a bearer credential. A
 * token from NewLinkToken can only be traded, and only once, for a session token, which is then
 * accepted as a bearer credential as well. Links and sessions stay in the AdminAccess object
 * between calls, so the tests that use one build their own, and the order of calls inside them
 * matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "app/operate/admin_access.hpp"

namespace quillmoth::app {
namespace {

const std::string kToken(64, 'a');
const std::string kBearer = "Bearer " + kToken;
// As long as kToken and different only in the last character, so a comparison of lengths or of a
// prefix would wrongly accept it.
const std::string kOther = std::string(63, 'a') + "b";
// The time is an argument of Check and NewLinkToken, so expiry is tested by adding to this value
// and not by waiting.
const auto kNow = AdminAccess::Clock::time_point{} + std::chrono::hours(1);

using Action = AdminDecision::Action;

// A request that owns its texts (AdminRequest only views them).
struct Req {
  std::string method = "GET", target, host = "127.0.0.1:4040", origin, authorization;
  bool has_origin = false;
  // The result refers to this object's strings, so the Req must outlive it. A temporary Req passed
  // straight to Check lasts until the end of the full expression, which covers the call.
  operator AdminRequest() const { return AdminRequest{method, target, host, origin, authorization, has_origin}; }
};

struct Case {
  const char* what;
  Req req;
  Action action;
  // Compared only when the action is not kServe; rows that are served leave it 0.
  int status;
};

Req get(std::string target, std::string host = "127.0.0.1:4040") {
  Req r;
  r.target = std::move(target);
  r.host = std::move(host);
  return r;
}
// Takes and returns the request by value, so calls can be nested. An empty value removes the
// credential again, as the rows for a post without a token do.
Req bearer(Req r, std::string value = kBearer) {
  r.authorization = std::move(value);
  return r;
}
// Starts out with the master token, so a refused row fails for its origin unless the token is
// taken away. A false has_origin means that the header is absent, which is accepted with a bearer
// token, while the header value "null" is refused.
Req post(std::string target, std::string origin, bool has_origin = true) {
  Req r = bearer(get(std::move(target)));
  r.method = "POST";
  r.origin = std::move(origin);
  r.has_origin = has_origin;
  return r;
}
// The page's trade of a link token.
Req trade(std::string link, std::string origin = "http://127.0.0.1:4040") {
  Req r = post(std::string(kSessionPath), std::move(origin));
  // Replaces the master token that post has set; the link token travels in the same header.
  r.authorization = "Bearer " + link;
  return r;
}

// A 401 in these rows means a missing or wrong credential, a 403 a Host, Origin or link that is
// not accepted. The Host rule holds for the open paths too: /metrics needs no token, yet under a
// foreign name it gets 403.
TEST(AdminAccess, Table) {
  const Case cases[] = {
      // Host: the listener's address or localhost with its port; nothing else, even
      // with the right token.
      {"listen address", bearer(get("/api/status")), Action::kServe, 0},
      {"localhost", bearer(get("/api/status", "localhost:4040")), Action::kServe, 0},
      {"localhost any case", bearer(get("/api/status", "LocalHost:4040")), Action::kServe, 0},
      {"foreign name", bearer(get("/", "evil.example:4040")), Action::kRefuse, 403},
      {"foreign name, metrics", get("/metrics", "evil.example:4040"), Action::kRefuse, 403},
      {"other port", bearer(get("/", "127.0.0.1:4041")), Action::kRefuse, 403},
      {"localhost other port", bearer(get("/", "localhost:80")), Action::kRefuse, 403},
      {"no port", bearer(get("/", "localhost")), Action::kRefuse, 403},
      {"other loopback", bearer(get("/", "127.0.0.2:4040")), Action::kRefuse, 403},
      {"no Host", bearer(get("/", "")), Action::kRefuse, 403},
      {"suffix trick", bearer(get("/", "localhost:4040.evil.example")), Action::kRefuse, 403},
      // The page (static, no secret), /metrics and /ready need no credential; the rest does.
      {"page open", get("/"), Action::kServe, 0},
      {"metrics open", get("/metrics"), Action::kServe, 0},
      {"ready open", get("/ready?x=1"), Action::kServe, 0},
      {"api without token", get("/api/status"), Action::kRefuse, 401},
      {"events without token", get("/api/events"), Action::kRefuse, 401},
      {"wrong bearer", bearer(get("/api/status"), "Bearer " + kOther), Action::kRefuse, 401},
      {"short bearer", bearer(get("/api/status"), "Bearer aaaa"), Action::kRefuse, 401},
      {"bearer any case", bearer(get("/api/status"), "bearer " + kToken), Action::kServe, 0},
      {"basic is not bearer", bearer(get("/api/status"), "Basic " + kToken), Action::kRefuse, 401},
      {"token in the query", get("/api/status?token=" + kToken), Action::kRefuse, 401},
      // A POST must come from the page's own origin, or from a script without one.
      {"post same origin", post("/api/connections/1/close", "http://127.0.0.1:4040"), Action::kServe, 0},
      {"post foreign origin", post("/api/connections/1/close", "http://evil.example"), Action::kRefuse, 403},
      {"post other port", post("/api/connections/1/close", "http://127.0.0.1:4041"), Action::kRefuse, 403},
      {"post https origin", post("/api/connections/1/close", "https://127.0.0.1:4040"), Action::kRefuse, 403},
      {"post null origin", post("/api/connections/1/close", "null"), Action::kRefuse, 403},
      {"post bearer without origin", post("/api/connections/1/close", "", false), Action::kServe, 0},
      {"post without token", bearer(post("/api/tunnels/web/retry", "http://127.0.0.1:4040"), ""), Action::kRefuse, 401},
      {"post to the page needs token", bearer(post("/", "http://127.0.0.1:4040"), ""), Action::kRefuse, 401},
      // The master token is no link token.
      {"master token traded", trade(kToken), Action::kRefuse, 403},
      {"empty link", trade(""), Action::kRefuse, 403},
  };
  // One object is enough for all rows, since none of them makes a link or opens a session that a
  // later row could notice.
  AdminAccess access(kToken, "127.0.0.1:4040", 4040);
  for (const Case& c : cases) {
    const AdminDecision d = access.Check(c.req, kNow);
    EXPECT_EQ(d.action, c.action) << c.what;
    if (c.action != Action::kServe) {
      EXPECT_EQ(d.status, c.status) << c.what;
    }
  }
}

TEST(AdminAccess, ALinkOpensOneSessionOnce) {
  AdminAccess access(kToken, "127.0.0.1:4040", 4040);
  const std::string link = access.NewLinkToken(kNow);
  // Not a credential by itself: it only trades.
  EXPECT_EQ(access.Check(bearer(get("/api/status"), "Bearer " + link), kNow).status, 401);
  // From another origin it is not traded, and stays good.
  EXPECT_EQ(access.Check(trade(link, "http://evil.example"), kNow).status, 403);

  // Uses the link that was just refused twice, so it also shows that neither refusal used the link
  // up.
  const AdminDecision d = access.Check(trade(link), kNow);
  ASSERT_EQ(d.action, Action::kNewSession);
  EXPECT_EQ(d.session.size(), 64u);
  // A session token equal to the link would turn the one-use link into a lasting credential.
  EXPECT_NE(d.session, link);
  EXPECT_NE(d.session, kToken);
  const Req with_session = bearer(get("/api/events"), "Bearer " + d.session);
  EXPECT_EQ(access.Check(with_session, kNow).action, Action::kServe);
  // The action alone does not tell this, because open paths such as / are served without a
  // credential.
  EXPECT_TRUE(access.Check(with_session, kNow).authenticated);

  // A second use opens nothing, and says what to do.
  const AdminDecision again = access.Check(trade(link), kNow);
  EXPECT_EQ(again.action, Action::kRefuse);
  EXPECT_EQ(again.status, 403);
  EXPECT_NE(again.text.find("quillmoth status --open"), std::string::npos);
  // The refusal text may be shown or logged, so it must not repeat the token it was sent.
  EXPECT_EQ(again.text.find(link), std::string::npos);
}

TEST(AdminAccess, LinksExpireAndLinksAndSessionsAreBounded) {
  AdminAccess access(kToken, "127.0.0.1:4040", 4040);
  const std::string late = access.NewLinkToken(kNow);
  // The end of the lifetime is exclusive: at exactly kNow + kLinkLifetime the link is already
  // refused.
  EXPECT_EQ(access.Check(trade(late), kNow + AdminAccess::kLinkLifetime).status, 403);

  // Links beyond the few that may wait push out the oldest.
  const std::string first = access.NewLinkToken(kNow);
  // With first this makes kMaxLinks + 1 links, one more than may wait. If the bound were 4, first
  // would be gone after the fourth pass. The check that follows uses kNow again, so the refusal
  // cannot come from expiry.
  for (size_t i = 0; i < AdminAccess::kMaxLinks; ++i) access.NewLinkToken(kNow);
  EXPECT_EQ(access.Check(trade(first), kNow).status, 403);

  // Sessions beyond the bound push out the oldest.
  std::string oldest;
  // The <= gives kMaxSessions + 1 trades, so the last one goes over the bound and drops the
  // session kept from pass 0. Each link is traded as soon as it is made, before later links could
  // push it out.
  for (size_t i = 0; i <= AdminAccess::kMaxSessions; ++i) {
    const AdminDecision d = access.Check(trade(access.NewLinkToken(kNow)), kNow);
    ASSERT_EQ(d.action, Action::kNewSession);
    if (i == 0) oldest = d.session;
  }
  EXPECT_EQ(access.Check(bearer(get("/api/status"), "Bearer " + oldest), kNow).status, 401);
  // The master token goes on working for scripts.
  EXPECT_EQ(access.Check(bearer(get("/api/status")), kNow).action, Action::kServe);
}

// The last constructor argument is for a listener on all addresses, where the Host cannot be
// compared with one fixed address. An IPv4 or bracketed IPv6 literal is then accepted, and
// localhost still is, but another name is refused. The port must match as before: 4041 gets 403.
TEST(AdminAccess, WildcardListenerTakesAddressLiteralsOnly) {
  AdminAccess access(kToken, "0.0.0.0:4040", 4040, true);
  EXPECT_EQ(access.Check(bearer(get("/api/status", "192.0.2.7:4040")), kNow).action, Action::kServe);
  EXPECT_EQ(access.Check(bearer(get("/api/status", "[2001:db8::1]:4040")), kNow).action, Action::kServe);
  EXPECT_EQ(access.Check(bearer(get("/api/status", "localhost:4040")), kNow).action, Action::kServe);
  EXPECT_EQ(access.Check(bearer(get("/api/status", "host.example:4040")), kNow).status, 403);
  EXPECT_EQ(access.Check(bearer(get("/api/status", "192.0.2.7:4041")), kNow).status, 403);
}

TEST(AdminAccess, Tokens) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    // Each hexadecimal digit carries 4 bits, so 64 digits make 256.
    const std::string t = NewAdminToken();
    EXPECT_EQ(t.size(), 64u);  // 256 bits
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    // insert reports false when the value is already in the set, so a repeated token fails here.
    EXPECT_TRUE(seen.insert(t).second);
  }
  EXPECT_TRUE(SameSecret(kToken, kToken));
  EXPECT_FALSE(SameSecret(kToken, kOther));
  // The shorter value has 63 characters that all match the start of kToken, so only the difference
  // in length can make this false.
  EXPECT_FALSE(SameSecret(kToken, kToken.substr(1)));
}

}  // namespace
}  // namespace quillmoth::app
