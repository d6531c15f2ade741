/*
 * Exercises the reading of JWT claims and the expiry decision built on it, with tokens assembled
 * on the spot from claims JSON. Expiry is judged from the exp claim against the current time, and
 * the signature plays no part. A token that cannot be read counts as expired and leaves one line
 * in the process log, which the tests capture from stderr.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "gateway/gateway_client.hpp"
#include "gateway/jwt.hpp"
#include "test_env.hpp"

namespace quillmoth::gateway {
namespace {

using testing::LogLines;
using testing::MakeToken;

// Claims whose exp lies the given number of seconds from now; a negative number puts it in the
// past. At time 1700000000, exp_in(-1) gives "exp":1699999999.
std::string exp_in(long seconds) { return R"({"sub":"u1","exp":)" + std::to_string(std::time(nullptr) + seconds) + "}"; }

TEST(TokenExpired, Table) {
  struct Case {
    const char* name;
    std::string token;
    bool expired;
    std::vector<std::string> log;
  };
  // The exp values are fixed when this table is built, so the row with 5 seconds has to be reached
  // within that time. 1e300 does not fit a 64-bit integer and must still read as the far future.
  // An empty token is expired without a log line, unlike an unreadable one.
  const Case cases[] = {
      {"one hour ahead", MakeToken(exp_in(3600)), false, {}},
      // A few seconds ahead is still valid: there is no safety margin (a second would race a
      // loaded machine).
      {"seconds ahead", MakeToken(exp_in(5)), false, {}},
      {"one second ago", MakeToken(exp_in(-1)), true, {}},
      {"fractional exp is cut to the second", MakeToken(R"({"exp":)" + std::to_string(std::time(nullptr) + 3600) + ".9}"),
       false, {}},
      {"exp far in the future", MakeToken(R"({"exp":1e300})"), false, {}},
      {"signature is not checked", MakeToken(exp_in(3600)) + "tampered", false, {}},
      {"exp as text", MakeToken(R"({"exp":"4102444800"})"), true, {"Error: exp is not float64"}},
      {"exp missing", MakeToken(R"({"sub":"u1"})"), true, {"Error: exp is not float64"}},
      {"exp null", MakeToken(R"({"exp":null})"), true, {"Error: exp is not float64"}},
      {"empty", "", true, {}},
  };
  for (const auto& c : cases) {
    bool expired = false;
    auto log = LogLines([&] { expired = TokenExpired(c.token); });
    EXPECT_EQ(expired, c.expired) << c.name;
    // Compares the whole log, so a row with an empty list also demands silence.
    EXPECT_EQ(log, c.log) << c.name;
  }
}

TEST(TokenExpired, UnreadableTokensLogOneErrorLine) {
  // In order: too few segments, too many, a claims segment outside the alphabet, claims that are
  // not JSON, and claims that are JSON but not an object. The rest spoil only the header.
  const std::string bad[] = {
      "abc",
      "a.b",
      "a.b.c.d",
      "x.!!!.y",
      "x." + testing::Base64URL("not json") + ".y",
      "x." + testing::Base64URL("[1,2]") + ".y",
      // A header that is not base64url JSON, or names no known algorithm, spoils an
      // otherwise current token.
      "!!!." + testing::Base64URL(exp_in(3600)) + ".s",
      testing::Base64URL("not json") + "." + testing::Base64URL(exp_in(3600)) + ".s",
      testing::Base64URL(R"({"typ":"JWT"})") + "." + testing::Base64URL(exp_in(3600)) + ".s",
      testing::Base64URL(R"({"alg":"XX999"})") + "." + testing::Base64URL(exp_in(3600)) + ".s",
  };
  for (const auto& token : bad) {
    bool expired = false;
    auto log = LogLines([&] { expired = TokenExpired(token); });
    EXPECT_TRUE(expired) << token;
    ASSERT_EQ(log.size(), 1u) << token;
    EXPECT_TRUE(log[0].starts_with("Error: ")) << log[0];
    // "Error: " is 7 characters long, so anything above that means a reason follows the prefix.
    EXPECT_GT(log[0].size(), 7u) << token;
  }
}

TEST(ParseClaims, PaddedAndUnpaddedSegments) {
  // {"email":"a@b.c"} encodes to 24 characters without padding; a 2-byte longer
  // text needs padding, which is accepted as well.
  const std::string h = testing::Base64URL(R"({"alg":"RS256"})");
  // The texts are 17, 18 and 19 bytes long and encode to 23, 24 and 26 characters, which covers
  // padding of one, none and two.
  for (std::string claims : {R"({"email":"a@b.c"})", R"({"email":"ab@b.c"})", R"({"email":"abc@b.c"})"}) {
    std::string seg = testing::Base64URL(claims);
    // The outer % 4 turns a padding of 4 into 0 when the length is already a multiple of four.
    std::string padded = seg + std::string((4 - seg.size() % 4) % 4, '=');
    for (const std::string& s : {seg, padded}) {
      nlohmann::json got;
      // A returned error is truthy, so false here means the claims were parsed.
      ASSERT_FALSE(ParseClaims(h + "." + s + ".s", got)) << s;
      EXPECT_EQ(got.dump(), nlohmann::json::parse(claims).dump());
    }
  }
  nlohmann::json got;
  // "{}" encodes to three characters and needs a single "=", so three of them are refused.
  EXPECT_TRUE(ParseClaims(h + "." + testing::Base64URL("{}") + "===.s", got));
  EXPECT_TRUE(ParseClaims(h + ".e+8=.s", got));  // standard, not URL, alphabet
}

TEST(ParseClaims, NumbersAreDoubles) {
  nlohmann::json got;
  ASSERT_FALSE(ParseClaims(MakeToken(R"({"exp":1700000000,"email":7})"), got));
  EXPECT_TRUE(got["exp"].is_number());
  EXPECT_DOUBLE_EQ(got["exp"].get<double>(), 1700000000.0);
  // A claim of an unexpected type does not fail the parse; whoever reads the claim has to test its
  // type.
  EXPECT_FALSE(got["email"].is_string());
}

TEST(GatewayClient, AuthTokenExpiredLooksAtTheAccessToken) {
  GatewayClient c;
  // With no access token set, the client already counts as expired.
  EXPECT_TRUE(c.AuthTokenExpired());
  c.AuthToken = MakeToken(exp_in(600));
  // Not a readable token at all, which must not influence the answer.
  c.RefreshToken = "whatever";
  EXPECT_FALSE(c.AuthTokenExpired());
}

}  // namespace
}  // namespace quillmoth::gateway
