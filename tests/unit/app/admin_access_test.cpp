#include <gtest/gtest.h>

#include <set>

#include "app/operate/admin_access.hpp"

namespace quillmoth::app {
namespace {

const std::string kToken(64, 'a');
const std::string kCookie = "quillmoth_admin_4040=" + kToken;
const std::string kBearer = "Bearer " + kToken;
const std::string kOther = std::string(63, 'a') + "b";

using Action = AdminDecision::Action;

// A request that owns its texts (AdminRequest only views them).
struct Req {
  std::string method = "GET", target, host = "127.0.0.1:4040", origin, authorization, cookie;
  bool has_origin = false;
  operator AdminRequest() const {
    return AdminRequest{method, target, host, origin, authorization, cookie, has_origin};
  }
};

struct Case {
  const char* what;
  Req req;
  Action action;
  int status;
};

Req get(std::string target, std::string host = "127.0.0.1:4040") {
  Req r;
  r.target = std::move(target);
  r.host = std::move(host);
  return r;
}
Req with_cookie(Req r, std::string cookie = kCookie) {
  r.cookie = std::move(cookie);
  return r;
}
Req post(std::string target, std::string origin, bool has_origin = true) {
  Req r = with_cookie(get(std::move(target)));
  r.method = "POST";
  r.origin = std::move(origin);
  r.has_origin = has_origin;
  return r;
}
Req bearer(Req r, std::string value = kBearer) {
  r.cookie.clear();
  r.authorization = std::move(value);
  return r;
}

TEST(AdminAccess, Table) {
  const Case cases[] = {
      // Host: the listener's address or localhost with its port; nothing else, even
      // with the right token (a rebinding page's requests carry the cookie).
      {"listen address", with_cookie(get("/")), Action::kServe, 0},
      {"localhost", with_cookie(get("/", "localhost:4040")), Action::kServe, 0},
      {"localhost any case", with_cookie(get("/", "LocalHost:4040")), Action::kServe, 0},
      {"foreign name", with_cookie(get("/", "evil.example:4040")), Action::kRefuse, 403},
      {"foreign name, metrics", get("/metrics", "evil.example:4040"), Action::kRefuse, 403},
      {"other port", with_cookie(get("/", "127.0.0.1:4041")), Action::kRefuse, 403},
      {"localhost other port", with_cookie(get("/", "localhost:80")), Action::kRefuse, 403},
      {"no port", with_cookie(get("/", "localhost")), Action::kRefuse, 403},
      {"other loopback", with_cookie(get("/", "127.0.0.2:4040")), Action::kRefuse, 403},
      {"no Host", with_cookie(get("/", "")), Action::kRefuse, 403},
      {"suffix trick", with_cookie(get("/", "localhost:4040.evil.example")), Action::kRefuse, 403},
      // /metrics and /ready need no token; the rest does.
      {"metrics open", get("/metrics"), Action::kServe, 0},
      {"ready open", get("/ready?x=1"), Action::kServe, 0},
      {"page without token", get("/"), Action::kRefuse, 401},
      {"api without token", get("/api/status"), Action::kRefuse, 401},
      {"events without token", get("/api/events"), Action::kRefuse, 401},
      {"wrong cookie", with_cookie(get("/api/status"), "quillmoth_admin_4040=" + kOther), Action::kRefuse, 401},
      {"short cookie", with_cookie(get("/api/status"), "quillmoth_admin_4040=aaaa"), Action::kRefuse, 401},
      {"other port's cookie", with_cookie(get("/api/status"), "quillmoth_admin_4041=" + kToken), Action::kRefuse, 401},
      {"cookie among others", with_cookie(get("/api/status"), "a=b; " + kCookie + "; c=d"), Action::kServe, 0},
      {"bearer", bearer(get("/api/status")), Action::kServe, 0},
      {"bearer any case", bearer(get("/api/status"), "bearer " + kToken), Action::kServe, 0},
      {"wrong bearer", bearer(get("/api/status"), "Bearer " + kOther), Action::kRefuse, 401},
      {"basic is not bearer", bearer(get("/api/status"), "Basic " + kToken), Action::kRefuse, 401},
      {"token in the query of the API", get("/api/status?token=" + kToken), Action::kRefuse, 401},
      // The token in the page's address becomes a cookie.
      {"token exchange", get("/?token=" + kToken), Action::kRedirect, 303},
      {"wrong token", get("/?token=" + kOther), Action::kRefuse, 403},
      {"empty token", get("/?token="), Action::kRefuse, 403},
      // A POST must come from the page's own origin.
      {"post same origin", post("/api/connections/1/close", "http://127.0.0.1:4040"), Action::kServe, 0},
      {"post foreign origin", post("/api/connections/1/close", "http://evil.example"), Action::kRefuse, 403},
      {"post other port", post("/api/connections/1/close", "http://127.0.0.1:4041"), Action::kRefuse, 403},
      {"post https origin", post("/api/connections/1/close", "https://127.0.0.1:4040"), Action::kRefuse, 403},
      {"post null origin", post("/api/connections/1/close", "null"), Action::kRefuse, 403},
      {"post cookie without origin", post("/api/connections/1/close", "", false), Action::kRefuse, 403},
      {"post bearer without origin", bearer(post("/api/connections/1/close", "", false)), Action::kServe, 0},
      {"post bearer foreign origin", bearer(post("/api/connections/1/close", "http://evil.example")), Action::kRefuse, 403},
      {"post without token", bearer(post("/api/tunnels/web/retry", "http://127.0.0.1:4040"), ""), Action::kRefuse, 401},
      {"post to metrics needs token", post("/metrics", "http://127.0.0.1:4040"), Action::kServe, 0},
      {"post to metrics without token", bearer(post("/metrics", "http://127.0.0.1:4040"), ""), Action::kRefuse, 401},
  };
  const AdminAccess access(kToken, "127.0.0.1:4040", 4040);
  for (const Case& c : cases) {
    const AdminDecision d = access.Check(c.req);
    EXPECT_EQ(d.action, c.action) << c.what;
    if (c.action != Action::kServe) {
      EXPECT_EQ(d.status, c.status) << c.what;
    }
  }
}

TEST(AdminAccess, TokenExchangeSetsAStrictCookieAndDropsTheToken) {
  const AdminAccess access(kToken, "127.0.0.1:4040", 4040);
  AdminDecision d = access.Check(get("/?token=" + kToken));
  EXPECT_EQ(d.location, "/");
  EXPECT_EQ(d.set_cookie, kCookie + "; Path=/; HttpOnly; SameSite=Strict");
  // The cookie it sets lets the next request in.
  EXPECT_EQ(access.Check(with_cookie(get("/"), d.set_cookie.substr(0, d.set_cookie.find(';')))).action, Action::kServe);

  d = access.Check(get("/?tunnel=web&token=" + kToken + "&sort=peer"));
  EXPECT_EQ(d.location, "/?tunnel=web&sort=peer");
  // A refusal never repeats the token it was given.
  d = access.Check(get("/?token=" + kOther));
  EXPECT_EQ(d.text.find(kOther), std::string::npos);
}

TEST(AdminAccess, WildcardListenerTakesAddressLiteralsOnly) {
  const AdminAccess access(kToken, "0.0.0.0:4040", 4040, true);
  EXPECT_EQ(access.Check(with_cookie(get("/", "192.0.2.7:4040"))).action, Action::kServe);
  EXPECT_EQ(access.Check(with_cookie(get("/", "[2001:db8::1]:4040"))).action, Action::kServe);
  EXPECT_EQ(access.Check(with_cookie(get("/", "localhost:4040"))).action, Action::kServe);
  EXPECT_EQ(access.Check(with_cookie(get("/", "host.example:4040"))).status, 403);
  EXPECT_EQ(access.Check(with_cookie(get("/", "192.0.2.7:4041"))).status, 403);
}

TEST(AdminAccess, Tokens) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    const std::string t = NewAdminToken();
    EXPECT_EQ(t.size(), 64u);  // 256 bits
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(seen.insert(t).second);
  }
  EXPECT_TRUE(SameSecret(kToken, kToken));
  EXPECT_FALSE(SameSecret(kToken, kOther));
  EXPECT_FALSE(SameSecret(kToken, kToken.substr(1)));
}

}  // namespace
}  // namespace quillmoth::app
