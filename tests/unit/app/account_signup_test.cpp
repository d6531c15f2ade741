/*
 * Checks the local side of creating an account in a browser: the address of the sign-up page, the
 * answers to the requests that come back to localhost, and the query parsing that finds the token.
 * HandleSignupRequest takes the request target as text, so no server has to run, and LogLines
 * collects what it logs during the call. The callback page hands the token on from the URL
 * fragment to a /token query, which the handler then reads.
 */
#include <gtest/gtest.h>

#include "app/account/signup.hpp"
#include "build_settings.hpp"
#include "unit/gateway/test_env.hpp"

namespace quillmoth::app {
namespace {

using gateway::testing::Base64URL;
using gateway::testing::LogLines;
using gateway::testing::MakeToken;
using gateway::testing::ScopedEnv;

// Compared byte for byte with the served page, so blanks and line feeds count. The script is
// needed because browsers do not send the fragment to the server. Without an id_token, get returns
// null and the page asks for /token?token_id=null, which is why the table has that case.
const std::string kCallback =
    "\n\t<script type=\"text/javascript\">\n\t\tvar hash = window.location.hash.substr(1);\n\t\tvar token = new "
    "URLSearchParams(hash).get('id_token');\n\t\twindow.location.href = \"/token?token_id=\" + token;\n\t</script>\n\t";

TEST(SignupURL, AddressOfTheSignupPage) {
  // The redirect address is escaped only in part: the colon and slashes of the scheme are, the
  // colon before the port and the slash after it are not. The comparison is exact.
  const std::string rest = std::string("/signup?client_id=") + build::kIdpClientId +
                           "&response_type=token&scope=email+openid+phone+profile&redirect_uri=http%3A%2F%2Flocalhost:"
                           "8099/callback";
  {
    // Clears the override for this block, so a value in the environment of the test run cannot
    // replace the built-in address.
    ScopedEnv e("QUILLMOTH_SIGNUP_URL", std::nullopt);
    EXPECT_EQ(SignupURL(), build::kSignupURL + rest);
  }
  ScopedEnv e("QUILLMOTH_SIGNUP_URL", "https://127.0.0.1:4443");
  EXPECT_EQ(SignupURL(), "https://127.0.0.1:4443" + rest);
}

TEST(HandleSignupRequest, Routes) {
  const std::string good = MakeToken(R"({"email":"new@example.com","exp":1})");
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string content_type, body;
    bool created;
    std::vector<std::string> log;
  };
  const std::string not_found = "404 page not found\n";
  const std::string plain = "text/plain; charset=utf-8";
  // A token that cannot be used still gets status 200; the failure shows in the empty body, the
  // log and account_created. An email that is present but empty is a case of its own: nothing is
  // created and nothing is logged.
  const Case cases[] = {
      {"callback page", "/callback", 200, "text/html", kCallback, false, {}},
      {"callback page with a query", "/callback?a=b", 200, "text/html", kCallback, false, {}},
      {"other paths", "/favicon.ico", 404, plain, not_found, false, {}},
      {"no prefix matching", "/callbackx", 404, plain, not_found, false, {}},
      {"no trailing slash matching", "/token/", 404, plain, not_found, false, {}},
      {"root", "/", 404, plain, not_found, false, {}},
      {"no token", "/token", 200, "", "", false, {"Could not parse token"}},
      {"token null", "/token?token_id=null", 200, "", "", false, {"Could not parse token"}},
      {"email a number", "/token?token_id=" + MakeToken(R"({"email":5})"), 200, "", "", false,
       {"Could not parse email from token"}},
      {"no email", "/token?token_id=" + MakeToken(R"({"sub":"x"})"), 200, "", "", false,
       {"Could not parse email from token"}},
      {"empty email", "/token?token_id=" + MakeToken(R"({"email":""})"), 200, "", "", false, {}},
      {"garbage header", "/token?token_id=" + Base64URL("junk") + "." + Base64URL(R"({"email":"a@b.c"})") + ".s", 200,
       "", "", false, {"Could not parse token"}},
      {"first token_id wins", "/token?token_id=bad&token_id=" + good, 200, "", "", false, {"Could not parse token"}},
      {"good token", "/token?x=1&token_id=" + good, 200, plain,
       "Successfully created account. Please login using \"quillmoth login\"", true,
       {"Successfully created account as new@example.com", "Use \"./bin/qm login\" to proceed..."}},
      {"escaped path", "/%74oken?token_id=" + good, 200, plain,
       "Successfully created account. Please login using \"quillmoth login\"", true,
       {"Successfully created account as new@example.com", "Use \"./bin/qm login\" to proceed..."}},
  };
  for (const auto& c : cases) {
    SignupAnswer a;
    // The program name passed in comes back in the login hint: "./bin/qm" gives Use "./bin/qm
    // login" to proceed.
    auto log = LogLines([&] { a = HandleSignupRequest(c.target, "./bin/qm"); });
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.content_type, c.content_type) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
    EXPECT_EQ(a.account_created, c.created) << c.name;
    EXPECT_EQ(log, c.log) << c.name;
  }
  EXPECT_EQ(std::string("Successfully created account. Please login using \"quillmoth login\"").size(), 66u);
}

// Names and values are unescaped. In the second row a=1 is passed over, x%2Ey+z becomes "x.y z"
// (%2E is a dot, the plus a blank), and the later token_id=2 is ignored. A missing name and an
// empty value both give "", so a caller cannot tell them apart.
TEST(FirstQueryValue, Table) {
  struct Case {
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      {"token_id=abc", "abc"},
      {"a=1&token_id=x%2Ey+z&token_id=2", "x.y z"},
      {"token_id", ""},
      {"token_id=", ""},
      {"token_id=%zz&token_id=ok", "ok"},  // a broken escape drops that pair
      {"token_id=a;b&token_id=c", "c"},    // so does a semicolon
      {"tok%65n_id=e", "e"},
      {"", ""},
      {"other=1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstQueryValue(c.query, "token_id"), c.want) << c.query;
}

}  // namespace
}  // namespace quillmoth::app
