/*
 * Runs the Cognito sign-in and token refresh of the gateway client against a local canned HTTP
 * server. The endpoint environment variable, overridden for one scope, steers the client to that
 * server, and the requests it recorded are read back afterwards. The first two tests pin the pure
 * helpers that build the URL and the JSON body, and the later ones reuse the body helper to state
 * what must have been sent. Token fields are examined after each call, because a failed call must
 * leave the stored sign-in as it was.
 */
#include "gateway/identity_provider.hpp"

#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "canned_server.hpp"
#include "gateway/gateway_client.hpp"
#include "test_env.hpp"

namespace quillmoth::gateway {
namespace {

using testing::Answer;
using testing::CannedServer;
using testing::LogLines;
using testing::ScopedEnv;

// Ends in CRLF because it is spliced into a header block, in some rows right after an
// x-amzn-ErrorType line.
const std::string kAmz = "Content-Type: application/x-amz-json-1.1\r\n";

TEST(IdentityProviderURL, Precedence) {
  struct Case {
    // nullopt removes the variable, while an empty string sets it to nothing; the last row depends
    // on that difference.
    std::optional<std::string> specific, general;
    std::string want;
  };
  // The service-specific variable beats the general one, and an empty specific value counts as not
  // set. One trailing slash is added where it is missing, so ":6" gives ":6/" and "/idp" gives
  // "/idp/", while ":5/" is not doubled.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::string("https://cognito-idp.") + build::kIdpRegion + ".amazonaws.com/"},
      {std::nullopt, "https://127.0.0.1:5/", "https://127.0.0.1:5/"},
      {"https://127.0.0.1:6", "https://127.0.0.1:5/", "https://127.0.0.1:6/"},
      {"", "https://127.0.0.1:5/idp", "https://127.0.0.1:5/idp/"},
  };
  for (const auto& c : cases) {
    // Both variables are overridden in each round, so values from the machine running the tests
    // cannot leak into a row.
    ScopedEnv a("AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER", c.specific);
    ScopedEnv b("AWS_ENDPOINT_URL", c.general);
    EXPECT_EQ(IdentityProviderURL(), c.want);
  }
}

TEST(InitiateAuthBody, Bytes) {
  EXPECT_EQ(InitiateAuthBody("USER_PASSWORD_AUTH", {{"USERNAME", "alice"}, {"PASSWORD", "p\"w<"}}),
            std::string(R"({"AuthFlow":"USER_PASSWORD_AUTH","ClientId":")") + build::kIdpClientId +
                R"(","AuthParameters":{"USERNAME":"alice","PASSWORD":"p\"w\u003c"}})");
  EXPECT_EQ(InitiateAuthBody("REFRESH_TOKEN_AUTH", {{"REFRESH_TOKEN", "r1"}}),
            std::string(R"({"AuthFlow":"REFRESH_TOKEN_AUTH","ClientId":")") + build::kIdpClientId +
                R"(","AuthParameters":{"REFRESH_TOKEN":"r1"}})");
}

TEST(Authenticate, SuccessStoresBothTokens) {
  CannedServer idp(Answer(
      "HTTP/1.1 200 OK",
      R"({"AuthenticationResult":{"AccessToken":"A1","ExpiresIn":3600,"IdToken":"I1","RefreshToken":"R1","TokenType":"Bearer"},"ChallengeParameters":{}})",
      kAmz));
  // Set before the client is built and kept until the test ends, so the override covers both
  // construction and the call.
  ScopedEnv a("AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER", idp.URL());
  GatewayClient c = NewGatewayClient();
  std::vector<std::string> log;
  common::Error err;
  log = LogLines([&] { err = c.Authenticate("alice", "pw"); });
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(c.AuthToken, "A1");
  EXPECT_EQ(c.RefreshToken, "R1");
  auto reqs = idp.Requests();
  // Must be an ASSERT, since the lines below index reqs[0].
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].head.starts_with("POST / HTTP/1.1\r\n"));
  // The CRLF on both sides makes this match a whole header line, not part of a longer name or
  // value.
  EXPECT_NE(reqs[0].head.find("\r\nX-Amz-Target: AWSCognitoIdentityProviderService.InitiateAuth\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].head.find("\r\nContent-Type: application/x-amz-json-1.1\r\n"), std::string::npos);
  EXPECT_EQ(reqs[0].head.find("Authorization"), std::string::npos);  // the call is not signed
  EXPECT_EQ(reqs[0].body, InitiateAuthBody("USER_PASSWORD_AUTH", {{"USERNAME", "alice"}, {"PASSWORD", "pw"}}));
}

TEST(Authenticate, FailuresLeaveTokens) {
  struct Case {
    const char* name;
    std::string answer;
    std::string error;
  };
  // The error text is "type: message". The type is cut at the colon in the header form and taken
  // after "#" in the body form, and the message is found under either spelling of its key. A 200
  // that carries a challenge is still an error.
  const Case cases[] = {
      {"header and body", Answer("HTTP/1.1 400 Bad Request",
                                 R"({"__type":"NotAuthorizedException","message":"Incorrect username or password."})",
                                 "x-amzn-ErrorType: NotAuthorizedException:http://internal.amazon.com/\r\n" + kAmz),
       "NotAuthorizedException: Incorrect username or password."},
      {"body only, namespaced type, capital Message",
       Answer("HTTP/1.1 400 Bad Request",
              R"({"__type":"com.amazonaws.cognito#UserNotFoundException","Message":"User does not exist."})", kAmz),
       "UserNotFoundException: User does not exist."},
      {"challenge instead of tokens",
       Answer("HTTP/1.1 200 OK", R"({"ChallengeName":"NEW_PASSWORD_REQUIRED","Session":"s","ChallengeParameters":{}})",
              kAmz),
       "challenge NEW_PASSWORD_REQUIRED is not supported"},
  };
  for (const auto& c : cases) {
    CannedServer idp(c.answer);
    ScopedEnv a("AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER", idp.URL());
    GatewayClient client = NewGatewayClient();
    // Preset values make both a cleared and an overwritten token visible after the failure.
    client.AuthToken = "old-a";
    client.RefreshToken = "old-r";
    common::Error err;
    auto log = LogLines([&] { err = client.Authenticate("alice", "s3cret-pw"); });
    EXPECT_EQ(err.text(), c.error) << c.name;
    EXPECT_TRUE(log.empty()) << c.name;  // the caller decides what to say
    EXPECT_EQ(client.AuthToken, "old-a");
    EXPECT_EQ(client.RefreshToken, "old-r");
  }
}

TEST(Refresh, Outcomes) {
  struct Case {
    const char* name;
    std::string answer;
    std::string want_access;
    std::string error;
    bool refused = false;  // the provider said no (the sign-in is over), not a failure to retry
  };
  // A refresh token in the answer (R-new) is not adopted, and a 200 without a result is neither an
  // error nor a change. Only the 400 row counts as a refusal; the 503 row returns an error too,
  // but the caller may try again with the same refresh token.
  const Case cases[] = {
      {"new access token; the refresh token stays",
       Answer("HTTP/1.1 200 OK", R"({"AuthenticationResult":{"AccessToken":"A2","RefreshToken":"R-new"}})", kAmz), "A2",
       ""},
      {"no result changes nothing", Answer("HTTP/1.1 200 OK", R"({"ChallengeName":"SOMETHING"})", kAmz), "A1", ""},
      {"provider error", Answer("HTTP/1.1 400 Bad Request", R"({"__type":"NotAuthorizedException","message":"Invalid Refresh Token"})",
                                "x-amzn-ErrorType: NotAuthorizedException\r\n" + kAmz),
       "A1", "NotAuthorizedException: Invalid Refresh Token", true},
      {"the provider failing is no refusal",
       Answer("HTTP/1.1 503 Service Unavailable", R"({"__type":"ServiceUnavailable","message":"try later"})",
              "x-amzn-ErrorType: ServiceUnavailable\r\n" + kAmz),
       "A1", "ServiceUnavailable: try later", false},
  };
  for (const auto& c : cases) {
    CannedServer idp(c.answer);
    ScopedEnv a("AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER", idp.URL());
    GatewayClient client = NewGatewayClient();
    client.AuthToken = "A1";
    client.RefreshToken = "R1";
    common::Error err;
    auto log = LogLines([&] { err = client.Refresh(); });
    EXPECT_EQ(err.text(), c.error) << c.name;
    // Also holds for the rows without an error, where an empty error must not match the refusal.
    EXPECT_EQ(err.is(ErrProviderRefused()), c.refused) << c.name;
    EXPECT_TRUE(log.empty()) << c.name;  // the caller decides what to say
    EXPECT_EQ(client.AuthToken, c.want_access) << c.name;
    EXPECT_EQ(client.RefreshToken, "R1") << c.name;
    auto reqs = idp.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The stored R1 is what gets sent, in every row.
    EXPECT_EQ(reqs[0].body, InitiateAuthBody("REFRESH_TOKEN_AUTH", {{"REFRESH_TOKEN", "R1"}}));
  }
}

}  // namespace
}  // namespace quillmoth::gateway
