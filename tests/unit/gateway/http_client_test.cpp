// The HTTP client of the gateway calls against loopback servers: what goes on the wire,
// how answers come back, limits, TLS verification and proxies from the environment.
#include "gateway/http.hpp"

#include <gtest/gtest.h>

#include "canned_server.hpp"
#include "gateway/proxy_environment.hpp"
#include "proxy_fixtures.hpp"
#include "test_env.hpp"

namespace quillmoth::gateway {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::CannedServer;
using testing::Certificate;
using testing::FakeProxy;
using testing::ScopedEnv;

HttpRequest Post(const std::string& url, std::string body = "{}") {
  HttpRequest req;
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}, {"Authorization", "Bearer t"}};
  req.body = std::move(body);
  return req;
}

TEST(HttpClient, RequestOnTheWire) {
  CannedServer server(Answer("HTTP/1.1 204 No Content", ""));
  HttpClient client;
  HttpRequest req = Post(server.URL() + "Call?x=1", "");
  auto [resp, err] = client.Do(req);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(resp.status, 204);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Our headers in order, the empty one kept; an empty POST still states its length.
  EXPECT_EQ(reqs[0].head, "POST /Call?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
                              "\r\nContent-Type: application/json\r\nX-Empty: \r\nAuthorization: Bearer t\r\n"
                              "Content-Length: 0\r\n");
}

TEST(HttpClient, AnswersAsTheServerSentThem) {
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string status_text, body, header, header_value;
  };
  const Case cases[] = {
      {"redirect returned, not followed", Answer("HTTP/1.1 302 Found", "moved", "Location: https://elsewhere.test/\r\n"),
       302, "302 Found", "moved", "location", "https://elsewhere.test/"},
      {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 200,
       "200 OK", "hello world", "Transfer-Encoding", "chunked"},
      {"interim answer skipped", "HTTP/1.1 100 Continue\r\n\r\n" + Answer("HTTP/1.1 200 OK", "{}", "X-A: 1\r\n"), 200,
       "200 OK", "{}", "X-A", "1"},
      {"body until the connection closes", "HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\nbroken", 500, "500 Oops",
       "broken", "Connection", "close"},
      {"no reason: the standard one", "HTTP/1.1 503\r\nContent-Length: 0\r\n\r\n", 503, "503 Service Unavailable", "",
       "Content-Length", "0"},
  };
  for (const auto& c : cases) {
    CannedServer server(c.raw);
    HttpClient client;
    auto [resp, err] = client.Do(Post(server.URL()));
    ASSERT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_EQ(resp.status, c.status) << c.name;
    EXPECT_EQ(resp.StatusText(), c.status_text) << c.name;
    EXPECT_EQ(resp.body, c.body) << c.name;
    EXPECT_EQ(resp.Header(c.header), c.header_value) << c.name;
    EXPECT_EQ(server.Requests().size(), 1u) << c.name;
  }
}

TEST(HttpClient, TransportFailures) {
  int closed;
  {
    CannedServer gone("");
    closed = gone.Port();
  }
  const std::string big(4096, 'x');
  HttpLimits small{.whole = 1500ms, .connect = 500ms, .max_body = 1024};
  struct Case {
    const char* name;
    std::string raw;  // the server's answer; "" holds the connection without one
    std::string scheme;
    std::string error;  // a part of the error text
  };
  const Case cases[] = {
      {"body over the limit", Answer("HTTP/1.1 200 OK", big), "http", "http: response body too large"},
      {"chunked body over the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" + big + "\r\n0\r\n\r\n",
       "http", "http: response body too large"},
      {"no answer", "", "http", "no complete answer within 1500 ms"},
      {"no TLS handshake", "", "https", "no connection within 500 ms"},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", "http", "malformed HTTP response"},
  };
  for (const auto& c : cases) {
    CannedServer server(c.raw);
    HttpClient client(small);
    const std::string url = c.scheme + "://127.0.0.1:" + std::to_string(server.Port()) + "/p";
    auto [resp, err] = client.Do(Post(url));
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.text().starts_with("POST \"" + url + "\": ")) << err.text();
    EXPECT_NE(err.text().find(c.error), std::string::npos) << c.name << ": " << err.text();
  }
  HttpClient client;
  auto [resp, err] = client.Do(Post("http://127.0.0.1:" + std::to_string(closed) + "/"));
  EXPECT_NE(err.text().find("dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused"),
            std::string::npos)
      << err.text();
}

// The service's certificate is always checked, against the system's roots as
// SSL_CERT_FILE replaces them, and against the name dialled.
TEST(HttpClient, TLSVerification) {
  const auto& cert = Certificate();
  CannedServer server(Answer("HTTP/1.1 200 OK", "secure"), cert.server.get());
  const std::string port = std::to_string(server.Port());
  struct Case {
    std::string url, trusted, error;
  };
  const Case cases[] = {
      {"https://127.0.0.1:" + port + "/", cert.cert_file, ""},
      {"https://127.0.0.1:" + port + "/", cert.other_file, "tls: failed to verify certificate: x509:"},
      {"https://localhost:" + port + "/", cert.cert_file, "tls: failed to verify certificate: x509:"},
  };
  for (const auto& c : cases) {
    ScopedEnv roots("SSL_CERT_FILE", c.trusted);
    HttpClient client;
    auto [resp, err] = client.Do(Post(c.url));
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(resp.body, "secure");
    } else {
      EXPECT_NE(err.text().find(c.error), std::string::npos) << c.url << ": " << err.text();
    }
  }
}

// Successive calls resume the session the first one verified (TLS 1.2, where that
// saves a round trip); another name gets no session and the full check, which fails.
TEST(HttpClient, SuccessiveCallsResumeTheVerifiedSession) {
  const auto& cert = Certificate();
  SSL_CTX_set_max_proto_version(cert.server.get(), TLS1_2_VERSION);
  CannedServer server(Answer("HTTP/1.1 200 OK", "secure"), cert.server.get());
  const std::string port = std::to_string(server.Port());
  ScopedEnv roots("SSL_CERT_FILE", cert.cert_file);
  HttpClient client;
  struct Step {
    std::string url;
    int round_trips;  // after the call: TCP, TLS (2 full, 1 resumed), request
    bool ok;
  };
  const Step steps[] = {
      {"https://127.0.0.1:" + port + "/", 4, true},
      {"https://127.0.0.1:" + port + "/", 7, true},
      {"https://localhost:" + port + "/", 7, false},
      {"https://127.0.0.1:" + port + "/", 11, true},  // (the refused call cost its TCP connection)
  };
  for (const auto& st : steps) {
    auto [resp, err] = client.Do(Post(st.url));
    EXPECT_EQ(!err, st.ok) << st.url << ": " << err.text();
    if (st.ok) {
      EXPECT_EQ(resp.body, "secure");
      EXPECT_EQ(client.figures().round_trips, st.round_trips) << st.url;
    } else {
      EXPECT_NE(err.text().find("tls: failed to verify certificate: x509:"), std::string::npos) << err.text();
    }
  }
  SSL_CTX_set_max_proto_version(cert.server.get(), 0);
}

TEST(HttpClient, ProxiesFromTheEnvironment) {
  const auto& cert = Certificate();
  CannedServer server(Answer("HTTP/1.1 200 OK", "via"), cert.server.get());
  FakeProxy proxy(server.Port());
  const std::string at = "127.0.0.1:" + std::to_string(proxy.Port());
  ScopedEnv roots("SSL_CERT_FILE", cert.cert_file);
  struct Case {
    const char* variable;
    std::string value, url, asked;  // asked: what the proxy was asked for, "" for nothing
  };
  const Case cases[] = {
      {"HTTPS_PROXY", "http://" + at, "https://gateway.test/v1/", "CONNECT gateway.test:443"},
      {"https_proxy", at, "https://gateway.test:8443/", "CONNECT gateway.test:8443"},
      {"ALL_PROXY", "socks5h://" + at, "https://gateway.test/", "SOCKS5 gateway.test:443"},
      {"HTTPS_PROXY", "http://" + at, "https://127.0.0.1:" + std::to_string(server.Port()) + "/", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv unset[] = {{"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt},
                         {"all_proxy", std::nullopt},   {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt}};
    ScopedEnv set(c.variable, c.value);
    const size_t before = proxy.Asked().size();
    HttpClient client;
    auto [resp, err] = client.Do(Post(c.url));
    ASSERT_FALSE(err) << c.variable << "=" << c.value << ": " << err.text();
    EXPECT_EQ(resp.body, "via");
    auto asked = proxy.Asked();
    if (c.asked.empty()) {
      EXPECT_EQ(asked.size(), before) << c.url;
    } else {
      ASSERT_EQ(asked.size(), before + 1) << c.url;
      EXPECT_EQ(asked.back(), c.asked);
      EXPECT_EQ(server.Requests().back().server_name, "gateway.test");  // SNI of the service, not the proxy
    }
  }
}

TEST(ProxyFromEnvironment, VariablesAndExemptions) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string scheme, host, want;
  };
  const Case cases[] = {
      {{{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:1"}}, "https", "gw.test", "http://a:1"},
      {{{"HTTPS_PROXY", "http://b:1"}, {"ALL_PROXY", "socks5h://c:1"}}, "https", "gw.test", "http://b:1"},
      {{{"https_proxy", ""}, {"all_proxy", "socks5h://c:1"}}, "https", "gw.test", "socks5h://c:1"},
      {{{"HTTP_PROXY", "http://b:1"}}, "http", "gw.test", ""},  // only the lower-case name for http
      {{{"http_proxy", "http://a:1"}}, "http", "gw.test", "http://a:1"},
      {{{"HTTPS_PROXY", "http://b:1"}}, "https", "localhost", ""},
      {{{"HTTPS_PROXY", "http://b:1"}}, "https", "127.3.4.5", ""},
      {{{"HTTPS_PROXY", "http://b:1"}}, "https", "::1", ""},
      {{{"HTTPS_PROXY", "http://b:1"}, {"NO_PROXY", "other.test, .gw.test"}}, "https", "api.gw.test", ""},
      {{{"HTTPS_PROXY", "http://b:1"}, {"no_proxy", "x.test"}, {"NO_PROXY", "gw.test"}}, "https", "gw.test",
       "http://b:1"},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> vars;
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      vars.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    for (const auto& [name, value] : c.env) vars.push_back(std::make_unique<ScopedEnv>(name, value));
    EXPECT_EQ(ProxyFromEnvironment(c.scheme, c.host), c.want) << c.host;
  }
}

TEST(NoProxyMatches, NamesAddressesAndPrefixes) {
  const struct {
    const char* list;
    const char* host;
    bool want;
  } cases[] = {
      {"*", "any.test", true},
      {"gw.test", "gw.test", true},
      {"gw.test", "API.GW.TEST", true},
      {".gw.test", "gw.test", true},
      {"gw.test", "xgw.test", false},
      {"api.gw.test", "gw.test", false},
      {"a.test,,  gw.test.", "gw.test", true},
      {"10.0.0.0/8", "10.20.30.40", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.7", "192.168.1.7", true},
      {"192.168.1.7", "192.168.1.8", false},
      {"2001:db8::/32", "2001:db8:1::5", true},
      {"2001:db8::/32", "2001:db9::5", false},
      {"10.0.0.0/8", "ten.test", false},
      {"", "gw.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NoProxyMatches(c.list, c.host), c.want) << c.list << " / " << c.host;
}

}  // namespace
}  // namespace quillmoth::gateway
