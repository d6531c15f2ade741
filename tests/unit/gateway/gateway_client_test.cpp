#include "gateway/gateway_client.hpp"

#include <gtest/gtest.h>

#include "canned_server.hpp"
#include "test_env.hpp"

namespace quillmoth::gateway {
namespace {

using testing::Answer;
using testing::CannedServer;
using testing::LogLines;
using testing::ScopedEnv;

TEST(EncodeJSON, RequestBodiesAreCompactAndOrdered) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {EncodeJSON(ConfigureTunnelRequest{36000, 10, 100, "", false}),
       R"({"expire":36000,"maxConcurrent":10,"maxConnections":100,"allowList":"","autoCert":false})"},
      {EncodeJSON(ConfigureTunnelRequest{-1, 0, 9223372036854775807, "10.0.0.0/8,::/0", true}),
       R"({"expire":-1,"maxConcurrent":0,"maxConnections":9223372036854775807,"allowList":"10.0.0.0/8,::/0","autoCert":true})"},
      {EncodeJSON(ConfigureTunnelRequest{0, 0, 0, "<a&b>\"\\", false}),
       R"({"expire":0,"maxConcurrent":0,"maxConnections":0,"allowList":"\u003ca\u0026b\u003e\"\\","autoCert":false})"},
      {EncodeJSON(CertificateRequest{"blue-moth"}), R"({"subdomain":"blue-moth"})"},
      {EncodeJSON(CertificateRequest{""}), R"({"subdomain":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(GatewayClient, NewRequestAddressAndHeaders) {
  ScopedEnv base("QUILLMOTH_GATEWAY_URL", "https://gw.test/v9/");
  GatewayClient c = NewGatewayClient();
  for (std::string token : {"tok.en.x", ""}) {
    c.AuthToken = token;
    HttpRequest req = c.NewRequest("POST", "GetCertificate", CertificateRequest{"s"});
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.url, "https://gw.test/v9/GetCertificate");
    std::vector<std::pair<std::string, std::string>> want = {{"Content-Type", "application/json"},
                                                             {"Authorization", "Bearer " + token}};
    EXPECT_EQ(req.headers, want);
    EXPECT_EQ(req.body, R"({"subdomain":"s"})");
  }
}

TEST(GatewayBaseURL, EnvironmentOverridesTheBuild) {
  {
    ScopedEnv base("QUILLMOTH_GATEWAY_URL", std::nullopt);
    EXPECT_TRUE(GatewayBaseURL().starts_with("https://")) << GatewayBaseURL();
    EXPECT_TRUE(GatewayBaseURL().ends_with("/"));
  }
  ScopedEnv base("QUILLMOTH_GATEWAY_URL", "https://127.0.0.1:9/gw/");
  EXPECT_EQ(GatewayBaseURL(), "https://127.0.0.1:9/gw/");
}

TEST(DecodeResponse, ConfigureTunnelTable) {
  struct Case {
    const char* name;
    std::string body;
    ConfigureTunnelResponse want;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"exact keys",
       R"({"tunnelId":"t1","userId":"u1","server":"s.test","subdomain":"sd","port":40001,"success":true})",
       {"t1", "u1", "s.test", "sd", 40001, true}, ""},
      {"keys in any letter case", R"({"TunnelID":"t2","USERID":"u2","Server":"s","Port":7,"SUCCESS":true})",
       {"t2", "u2", "s", "", 7, true}, ""},
      {"exact key preferred, later key overwrites", R"({"port":1,"Port":2,"port":3})", {"", "", "", "", 3, false}, ""},
      {"unknown keys and null ignored", R"({"extra":{"a":[1]},"tunnelId":null,"server":"s"})",
       {"", "", "s", "", 0, false}, ""},
      {"empty object", "{}", {}, ""},
      {"null", "null", {}, ""},
      {"bytes after the value ignored", R"( {"port":5} trailing {garbage)", {"", "", "", "", 5, false}, ""},
      {"port as text", R"({"tunnelId":"t","port":"40001"})", {},
       "json: cannot unmarshal string into Go struct field ConfigureTunnelResponse.port of type int64"},
      {"port as fraction", R"({"port":1.5})", {},
       "json: cannot unmarshal number 1.5 into Go struct field ConfigureTunnelResponse.port of type int64"},
      {"port beyond int64", R"({"port":9223372036854775808})", {},
       "json: cannot unmarshal number 9223372036854775808 into Go struct field ConfigureTunnelResponse.port of type "
       "int64"},
      {"success as text", R"({"success":"true"})", {},
       "json: cannot unmarshal string into Go struct field ConfigureTunnelResponse.success of type bool"},
      {"array", "[1]", {}, "json: cannot unmarshal array into Go value of type ConfigureTunnelResponse"},
      {"empty body", "", {}, "EOF"},
      {"blank body", " \n", {}, "EOF"},
      {"cut short", R"({"tunnelId":"t)", {}, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    ConfigureTunnelResponse got;
    common::Error err = DecodeResponse(c.body, got);
    EXPECT_EQ(err.text(), c.error) << c.name;
    if (!c.error.empty()) continue;
    EXPECT_EQ(got.tunnelId, c.want.tunnelId) << c.name;
    EXPECT_EQ(got.userId, c.want.userId) << c.name;
    EXPECT_EQ(got.server, c.want.server) << c.name;
    EXPECT_EQ(got.subdomain, c.want.subdomain) << c.name;
    EXPECT_EQ(got.port, c.want.port) << c.name;
    EXPECT_EQ(got.success, c.want.success) << c.name;
  }
}

TEST(DecodeResponse, WrongTypeStillFillsTheOtherFields) {
  CertificateResponse got;
  common::Error err = DecodeResponse(R"({"certificate":5,"private_key":"k"})", got);
  EXPECT_TRUE(err);
  EXPECT_EQ(got.private_key, "k");
  EXPECT_EQ(got.certificate, "");
}

TEST(DecodeResponse, SyntaxErrorsDoNotQuoteTheBody) {
  CertificateResponse got;
  common::Error err = DecodeResponse(R"({"private_key":"SECRETKEY" oops})", got);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().find("SECRET"), std::string::npos) << err.text();
}

// ConfigureTunnel against a loopback server with canned answers.
TEST(GatewayClient, ConfigureTunnelOutcomes) {
  struct Case {
    const char* name;
    std::string answer;
    bool ok;
    std::string error;  // the error text on failure
  };
  const std::string good = R"({"tunnelId":"t1","userId":"u1","server":"srv","subdomain":"sd","port":4000,"success":true})";
  const Case cases[] = {
      {"success", Answer("HTTP/1.1 200 OK", good), true, ""},
      {"success with empty object", Answer("HTTP/1.1 200 OK", "{}"), true, ""},
      {"created is not success", Answer("HTTP/1.1 201 Created", good), false, "201 Created"},
      {"the server's own phrase", Answer("HTTP/1.1 401 Go Away", "{}"), false, "401 Go Away"},
      {"standard phrase when none sent", Answer("HTTP/1.1 503", "{}"), false, "503 Service Unavailable"},
      {"malformed body", Answer("HTTP/1.1 200 OK", R"({"tunnelId":"t1","port":40)"), false,
       "unexpected end of JSON input"},
      {"wrong type", Answer("HTTP/1.1 200 OK", R"({"port":"4000"})"), false,
       "json: cannot unmarshal string into Go struct field ConfigureTunnelResponse.port of type int64"},
  };
  for (const auto& c : cases) {
    CannedServer server(c.answer);
    ScopedEnv base("QUILLMOTH_GATEWAY_URL", server.URL());
    GatewayClient client = NewGatewayClient();
    client.AuthToken = "access-token";
    common::Result<ConfigureTunnelResponse> got;
    auto log = LogLines([&] { got = client.ConfigureTunnel(36000, 10, 100, "10.0.0.0/8", true); });
    EXPECT_EQ(got.err.text(), c.error) << c.name;
    EXPECT_TRUE(log.empty()) << c.name;  // the caller decides what to say
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_TRUE(reqs[0].head.starts_with("POST /QuillMothConfigureTunnel HTTP/1.1\r\n")) << reqs[0].head;
    EXPECT_NE(reqs[0].head.find("\r\nAuthorization: Bearer access-token\r\n"), std::string::npos) << reqs[0].head;
    EXPECT_NE(reqs[0].head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << reqs[0].head;
    EXPECT_EQ(reqs[0].body,
              R"({"expire":36000,"maxConcurrent":10,"maxConnections":100,"allowList":"10.0.0.0/8","autoCert":true})");
  }
}

TEST(GatewayClient, ConfigureTunnelValues) {
  CannedServer server(Answer("HTTP/1.1 200 OK",
                             R"({"tunnelId":"t1","userId":"u1","server":"srv","subdomain":"sd","port":4000,"success":true})"));
  ScopedEnv base("QUILLMOTH_GATEWAY_URL", server.URL());
  GatewayClient client = NewGatewayClient();
  auto [got, err] = client.ConfigureTunnel(1, 2, 3, "", false);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(got.tunnelId, "t1");
  EXPECT_EQ(got.userId, "u1");
  EXPECT_EQ(got.server, "srv");
  EXPECT_EQ(got.subdomain, "sd");
  EXPECT_EQ(got.port, 4000);
  EXPECT_TRUE(got.success);
  // An empty token still sends the scheme and its blank.
  EXPECT_NE(server.Requests().at(0).head.find("\r\nAuthorization: Bearer \r\n"), std::string::npos);
}

TEST(GatewayClient, RequestCertificate) {
  CannedServer server(Answer("HTTP/1.1 200 OK", R"({"certificate":"C","private_key":"K"})"));
  ScopedEnv base("QUILLMOTH_GATEWAY_URL", server.URL());
  GatewayClient client = NewGatewayClient();
  auto [got, err] = client.RequestCertificate("sd");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(got.certificate, "C");
  EXPECT_EQ(got.private_key, "K");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].head.starts_with("POST /GetCertificate HTTP/1.1\r\n"));
  EXPECT_EQ(reqs[0].body, R"({"subdomain":"sd"})");
}

TEST(GatewayClient, TransportFailureIsAnError) {
  int port;
  {
    CannedServer gone("");
    port = std::stoi(gone.URL().substr(17));
  }
  ScopedEnv base("QUILLMOTH_GATEWAY_URL", "http://127.0.0.1:" + std::to_string(port) + "/");
  GatewayClient client = NewGatewayClient();
  auto [got, err] = client.RequestCertificate("sd");
  EXPECT_NE(err.text().find("127.0.0.1:" + std::to_string(port)), std::string::npos) << err.text();
}

}  // namespace
}  // namespace quillmoth::gateway

namespace quillmoth::gateway {
namespace {

// Tokens travel only over TLS, or over plain HTTP to this machine.
TEST(CheckServiceURL, PlainHTTPOnlyForLoopback) {
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://gateway.example/v1/", true},   {"HTTPS://gateway.example/", true},
      {"http://127.0.0.1:8080/", true},        {"http://127.9.9.9/", true},
      {"http://localhost:1/", true},           {"http://[::1]:9/", true},
      {"http://gateway.example/v1/", false},   {"http://10.0.0.1/", false},
      {"http://127.0.0.1.example/", false},    {"ftp://127.0.0.1/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    common::Error err = CheckServiceURL(c.url);
    EXPECT_EQ(!err, c.ok) << c.url;
    if (err) {
      EXPECT_NE(err.text().find("http:// only for loopback"), std::string::npos) << err.text();
    }
  }
  // Every gateway call checks before anything is sent.
  ScopedEnv base("QUILLMOTH_GATEWAY_URL", "http://gateway.example/");
  GatewayClient client = NewGatewayClient();
  auto [got, err] = client.RequestCertificate("sd");
  EXPECT_NE(err.text().find("insecure address http://gateway.example/"), std::string::npos) << err.text();
}

}  // namespace
}  // namespace quillmoth::gateway
