#include <gtest/gtest.h>

#include "diagnose/checks.hpp"

namespace quillmoth::diagnose {
namespace {

bool mentions(const Finding& f, std::string_view text) {
  if (f.advice.find(text) != std::string::npos) return true;
  for (const auto& fact : f.facts) {
    if (fact.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string shown(const Finding& f) {
  std::string out = VerdictName(f.verdict);
  for (const auto& fact : f.facts) out += " | " + fact;
  return out + " -- " + f.advice;
}

TEST(ParseHTTPDate, TheThreeForms) {
  // 1994-11-06 08:49:37 UTC in the three forms recipients must accept.
  const std::time_t want = 784111777;
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), want);
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), want);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), want);
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"));
}

TEST(CheckClock, OffsetThresholds) {
  const std::time_t gateway = 784111777;
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  struct Case {
    const char* name;
    ClockSeen seen;
    Verdict want;
    const char* mentions;
  };
  const Case cases[] = {
      {"in step", {"", date, gateway}, Verdict::Ok, "in step"},
      {"30 s ahead", {"", date, gateway + 30}, Verdict::Ok, "30s ahead"},
      {"a minute and a half behind", {"", date, gateway - 90}, Verdict::Warning, "1m behind"},
      {"exactly five minutes", {"", date, gateway + 300}, Verdict::Warning, "5m ahead"},
      {"ten minutes ahead", {"", date, gateway + 600}, Verdict::Failed, "timedatectl"},
      {"no Date header", {"", "", gateway}, Verdict::Skipped, "no Date"},
      {"gateway unreachable", {"connection refused", "", gateway}, Verdict::Skipped, "connection refused"},
      {"not a date", {"", "soon", gateway}, Verdict::Warning, "not a date"},
  };
  for (const auto& c : cases) {
    Finding f = CheckClock(c.seen);
    EXPECT_EQ(f.verdict, c.want) << c.name << ": " << shown(f);
    EXPECT_TRUE(mentions(f, c.mentions)) << c.name << ": " << shown(f);
  }
}

TEST(CheckCredentials, Table) {
  const std::time_t now = 1800000000;
  CredentialsSeen valid;
  valid.path = "/h/.quillmoth/credentials.json";
  valid.exists = true;
  valid.has_access_token = valid.has_refresh_token = true;
  valid.who = "alice@example.com";
  valid.expires = now + 3600;
  valid.now = now;
  struct Case {
    const char* name;
    CredentialsSeen seen;
    Verdict want;
    const char* mentions;
  };
  std::vector<Case> cases;
  cases.push_back({"valid", valid, Verdict::Ok, "1h0m left"});
  CredentialsSeen missing = valid;
  missing.exists = false;
  cases.push_back({"no file", missing, Verdict::Failed, "quillmoth login"});
  CredentialsSeen damaged = valid;
  damaged.decode_error = "invalid character";
  cases.push_back({"damaged", damaged, Verdict::Failed, "quillmoth logout"});
  CredentialsSeen refused = valid;
  refused.expires = now - 10;
  refused.refresh_tried = true;
  refused.refresh_error = "NotAuthorizedException: Invalid Refresh Token";
  refused.refresh_refused = true;
  cases.push_back({"refresh refused", refused, Verdict::Failed, "run `quillmoth login`"});
  CredentialsSeen unreachable = refused;
  unreachable.refresh_refused = false;
  unreachable.refresh_error = "connection refused";
  cases.push_back({"provider unreachable", unreachable, Verdict::Failed, "identity provider could not be reached"});
  CredentialsSeen renewed = refused;
  renewed.refresh_error.clear();
  renewed.refreshed_expires = now + 3600;
  cases.push_back({"renewed", renewed, Verdict::Ok, "renewed"});
  CredentialsSeen open = valid;
  open.mode = 0644;
  cases.push_back({"readable by others", open, Verdict::Warning, "chmod 600"});
  for (const auto& c : cases) {
    Finding f = CheckCredentials(c.seen);
    EXPECT_EQ(f.verdict, c.want) << c.name << ": " << shown(f);
    EXPECT_TRUE(mentions(f, c.mentions)) << c.name << ": " << shown(f);
  }
}

TEST(CheckProxy, Table) {
  auto route = [](std::string proxy, int status, std::string reach = "", bool creds = false) {
    ProxyRoute r;
    r.route = "tunnel server";
    r.target = "tun.example:443";
    r.proxy = std::move(proxy);
    r.source = r.proxy.empty() ? "no --proxy given" : "--proxy";
    r.connect_status = status;
    r.connect_reason = status == 407 ? "Proxy Authentication Required" : status == 403 ? "Forbidden" : "OK";
    r.reach_error = std::move(reach);
    r.has_credentials = creds;
    return r;
  };
  struct Case {
    const char* name;
    ProxyRoute r;
    Verdict want;
    const char* mentions;
  };
  const Case cases[] = {
      {"direct", route("", 0), Verdict::Ok, "direct (no --proxy given)"},
      {"allowed", route("http://p:3128", 200), Verdict::Ok, "CONNECT tun.example:443 allowed"},
      {"wants a password", route("http://p:3128", 407), Verdict::Failed, "http://user:password@host:port"},
      {"refuses the password", route("http://u:***@p:3128", 407, "", true), Verdict::Failed, "refused the user name and password"},
      {"forbids the host", route("http://p:3128", 403), Verdict::Failed, "allow CONNECT"},
      {"unreachable", route("http://p:3128", 0, "connection refused"), Verdict::Failed, "does not answer"},
  };
  for (const auto& c : cases) {
    Finding f = CheckProxy({c.r});
    EXPECT_EQ(f.verdict, c.want) << c.name << ": " << shown(f);
    EXPECT_TRUE(mentions(f, c.mentions)) << c.name << ": " << shown(f);
  }
}

TEST(CheckNames, Table) {
  NameSeen both{"gateway", "gw.example", false, {"192.0.2.1", "2001:db8::1"}, "", false, false};
  NameSeen missing{"gateway", "gw.invalid", false, {}, "Host not found", true, false};
  NameSeen proxied = missing;
  proxied.proxy_resolves = true;
  NameSeen literal{"tunnel server", "127.0.0.1", true, {}, "", false, false};
  EXPECT_TRUE(mentions(CheckNames({both, literal}), "(IPv4, IPv6)"));
  EXPECT_EQ(CheckNames({both, literal}).verdict, Verdict::Ok);
  Finding f = CheckNames({missing});
  EXPECT_EQ(f.verdict, Verdict::Failed) << shown(f);
  EXPECT_TRUE(mentions(f, "NXDOMAIN")) << shown(f);
  EXPECT_EQ(CheckNames({proxied}).verdict, Verdict::Warning);
}

TEST(CheckTLS, InterceptionIsNamed) {
  const std::vector<CertificateSeen> service_chain = {{"CN=gw.example", "O=Service, CN=Service Root CA", ""}};
  const std::vector<CertificateSeen> proxy_chain = {{"CN=gw.example", "O=Acme Corp, CN=Acme Corp Proxy CA", ""}};
  auto seen = [](std::vector<CertificateSeen> chain, std::string verify, std::string instead = "") {
    TLSSeen t;
    t.role = "gateway";
    t.hostport = "gw.example:443";
    t.version = verify.empty() && instead.empty() ? "TLSv1.3" : "";
    t.cipher = "TLS_AES_128_GCM_SHA256";
    t.chain = std::move(chain);
    t.verify_error = verify;
    if (!verify.empty() || !instead.empty()) t.handshake_error = "handshake failed";
    t.instead = std::move(instead);
    return t;
  };
  const std::vector<std::string> service = {"Service Root CA"};
  struct Case {
    const char* name;
    TLSSeen t;
    std::vector<std::string> issuers;
    Verdict want;
    const char* mentions;
  };
  const Case cases[] = {
      {"the service's chain", seen(service_chain, ""), service, Verdict::Ok, "TLSv1.3"},
      {"a trusted proxy CA", seen(proxy_chain, ""), service, Verdict::Warning,
       "issued by Acme Corp Proxy CA, not by the service: your network inspects TLS"},
      {"an untrusted proxy CA", seen(proxy_chain, "unable to get local issuer certificate"), service, Verdict::Failed,
       "SSL_CERT_FILE"},
      {"issuers unknown, untrusted", seen(proxy_chain, "unable to get local issuer certificate"), {}, Verdict::Failed,
       "issued by Acme Corp Proxy CA"},
      {"issuers unknown, trusted", seen(proxy_chain, ""), {}, Verdict::Ok, "Acme Corp Proxy CA"},
      {"the service's expired", seen(service_chain, "certificate has expired"), service, Verdict::Failed, "clock"},
      {"a page instead of TLS", seen({}, "", "HTTP/1.1 403 Forbidden\r\n\r\n<html>"), service, Verdict::Failed,
       "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : cases) {
    Finding f = CheckTLS(c.t, c.issuers);
    EXPECT_EQ(f.verdict, c.want) << c.name << ": " << shown(f);
    EXPECT_TRUE(mentions(f, c.mentions)) << c.name << ": " << shown(f);
  }
  TLSSeen refused;
  refused.hostport = "gw.example:443";
  refused.connect_error = "connection refused";
  EXPECT_EQ(CheckTLS(refused, service).verdict, Verdict::Failed);
}

TEST(ShortName, PicksTheCommonName) {
  EXPECT_EQ(ShortName("C=US, O=Acme Corp, CN=Acme Corp Proxy CA"), "Acme Corp Proxy CA");
  EXPECT_EQ(ShortName("C=US, O=Acme Corp"), "Acme Corp");
  EXPECT_EQ(ShortName("/C=US/O=Acme/CN=Root"), "Root");
  EXPECT_EQ(ShortName("whatever"), "whatever");
}

TEST(CheckGateway, Table) {
  GatewaySeen ok;
  ok.status = 200;
  ok.server = "tun.example:443";
  ok.port = 40001;
  EXPECT_EQ(CheckGateway(ok).verdict, Verdict::Ok);
  EXPECT_TRUE(mentions(CheckGateway(ok), "tun.example:443"));
  struct Case {
    int status;
    const char* mentions;
  };
  for (const Case& c : {Case{503, "try again in a few minutes"}, Case{401, "quillmoth login"}, Case{429, "wait a minute"}}) {
    GatewaySeen g;
    g.status = c.status;
    g.status_text = std::to_string(c.status);
    Finding f = CheckGateway(g);
    EXPECT_EQ(f.verdict, Verdict::Failed) << c.status;
    EXPECT_TRUE(mentions(f, c.mentions)) << c.status << ": " << shown(f);
  }
  GatewaySeen unreachable;
  unreachable.error = "POST \"https://gw\": connection refused";
  EXPECT_EQ(CheckGateway(unreachable).verdict, Verdict::Failed);
}

TEST(CheckWebSocket, NamesWhatAnswered) {
  auto seen = [](std::string error, int status, std::string subprotocol = "", std::string type = "", std::string body = "") {
    WebSocketSeen w;
    w.url = "wss://tun.example:443/";
    w.via = "http://p:3128";
    w.error = std::move(error);
    w.status = status;
    w.reason = status == 400 ? "Bad Request" : "OK";
    w.subprotocol = std::move(subprotocol);
    w.expected_subprotocol = "quillmoth-v3";
    w.content_type = std::move(type);
    w.body_start = std::move(body);
    return w;
  };
  struct Case {
    const char* name;
    WebSocketSeen w;
    Verdict want;
    const char* mentions;
  };
  const Case cases[] = {
      {"upgraded", seen("", 101, "quillmoth-v3"), Verdict::Ok, "subprotocol quillmoth-v3"},
      {"no subprotocol", seen("", 101), Verdict::Warning, "not confirmed"},
      {"upgrade stripped", seen("websocket: bad handshake", 400, "", "text/plain", "Bad Request"), Verdict::Failed,
       "removes it"},
      {"a page", seen("websocket: bad handshake", 200, "", "text/html", "<html>blocked</html>"), Verdict::Failed,
       "web page"},
      {"closed", seen("websocket: bad handshake", 0), Verdict::Failed, "closed before the server answered"},
  };
  for (const auto& c : cases) {
    Finding f = CheckWebSocket(c.w);
    EXPECT_EQ(f.verdict, c.want) << c.name << ": " << shown(f);
    EXPECT_TRUE(mentions(f, c.mentions)) << c.name << ": " << shown(f);
  }
}

TEST(CheckSSH, Table) {
  SSHSeen ok;
  ok.server_version = "SSH-2.0-Go";
  ok.kex = "curve25519-sha256";
  ok.host_key = "ssh-ed25519";
  ok.cipher = "aes128-gcm@openssh.com";
  ok.fingerprint = "SHA256:abc";
  ok.config_sent = ok.ping_sent = true;
  ok.ping_reply = "pong";
  Finding f = CheckSSH(ok);
  EXPECT_EQ(f.verdict, Verdict::Ok) << shown(f);
  EXPECT_TRUE(mentions(f, "config accepted") && mentions(f, "SHA256:abc") && mentions(f, "closed")) << shown(f);
  SSHSeen refused = ok;
  refused.config_refusal = "config refused: bad remote";
  EXPECT_EQ(CheckSSH(refused).verdict, Verdict::Failed);
  SSHSeen auth = ok;
  auth.error = "ssh: handshake failed: unable to authenticate";
  auth.auth_refused = true;
  EXPECT_TRUE(mentions(CheckSSH(auth), "identifiers"));
  SSHSeen silent = ok;
  silent.ping_error = "no reply to ping within 15s";
  EXPECT_EQ(CheckSSH(silent).verdict, Verdict::Failed);
}

TEST(CheckTarget, Table) {
  TargetSeen ok{"127.0.0.1:8080", false, false, "", false, false, "", false, "", "127.0.0.1:8080"};
  EXPECT_EQ(CheckTarget(ok).verdict, Verdict::Ok);
  TargetSeen refused = ok;
  refused.tcp_error = "connection refused";
  refused.refused = true;
  EXPECT_TRUE(mentions(CheckTarget(refused), "Nothing listens on 127.0.0.1:8080"));
  TargetSeen pin = ok;
  pin.tls = pin.pinned = pin.pin_mismatch = true;
  pin.tls_error = "Invalid certificate for pinned host";
  EXPECT_EQ(CheckTarget(pin).verdict, Verdict::Failed);
  EXPECT_TRUE(mentions(CheckTarget(pin), "--tls-pin-cert"));
  TargetSeen untrusted = ok;
  untrusted.tls = true;
  untrusted.tls_error = "certificate verify failed";
  EXPECT_TRUE(mentions(CheckTarget(untrusted), "--tls-ca"));
}

}  // namespace
}  // namespace quillmoth::diagnose
