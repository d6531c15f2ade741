/*
 * Gathers raw facts about the way to the service: stored credentials, the local clock against the
 * gateway's, the gateway's answer, proxy routes and name lookups. The probes record failures in
 * the structures they return and leave the verdict to the caller. Those that talk to the gateway
 * share the process-wide client, so ProbeCredentials has to run before ProbeGateway to put the
 * tokens in it. The route functions open no connection; they work out the dial options that later
 * probes use.
 */
#include "app/diagnose/path_probes.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/account/credentials.hpp"
#include "common/error_text.hpp"
#include "common/small_file.hpp"
#include "gateway/http_exchange.hpp"
#include "gateway/identity_provider.hpp"
#include "gateway/jwt.hpp"
#include "gateway/proxy_environment.hpp"

namespace quillmoth::app {
namespace {

using diagnose::CredentialsSeen;

// The token's expiry and whom it names.
void read_claims(const std::string& token, CredentialsSeen& c, std::optional<std::time_t>& expires) {
  // Claims that do not parse leave `expires` and `c.who` as they were.
  nlohmann::json claims;
  if (gateway::ParseClaims(token, claims)) return;
  // Read as a double, so a fractional time is accepted and cut: 1700000000.5 becomes 1700000000.
  if (claims.contains("exp") && claims["exp"].is_number()) expires = static_cast<std::time_t>(claims["exp"].get<double>());
  for (const char* key : {"email", "username", "cognito:username"}) {
    // The first non-empty name wins, in the order of the list. A second call for a renewed token
    // keeps the name already found.
    if (c.who.empty() && claims.contains(key) && claims[key].is_string()) c.who = claims[key].get<std::string>();
  }
}

// OPENSSL_cleanse is used because a plain overwrite of memory that is not read again may be
// optimized away.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace

CredentialsSeen ProbeCredentials() {
  CredentialsSeen c;
  c.now = std::time(nullptr);
  std::string home;
  if (common::Error e = HomeDir(home)) {
    c.path = "$HOME/.quillmoth/credentials.json";
    c.read_error = e.text();
    // Sets this outcome apart from the missing file below, which leaves `exists` false: here the
    // path itself could not be worked out.
    c.exists = true;
    return c;
  }
  c.path = home + "/.quillmoth/credentials.json";
  struct stat st {};
  // lstat looks at the path itself, so for a symbolic link the mode is the link's and not its
  // target's.
  if (::lstat(c.path.c_str(), &st) != 0) return c;
  c.exists = true;
  // Drops the file type and keeps the permission bits: 0100600 becomes 0600.
  c.mode = st.st_mode & 07777;
  std::string data;
  if (common::Error e = common::ReadSmallFile(c.path, data, 1u << 20)) {
    c.read_error = e.text();
    return c;
  }
  auto& client = ProcessGatewayClient();
  std::string auth, refresh;
  if (common::Error e = DecodeCredentials(data, auth, refresh)) c.decode_error = e.text();
  wipe(data);
  // Noted before the moves below, which take the strings' contents.
  c.has_access_token = !auth.empty();
  c.has_refresh_token = !refresh.empty();
  client.AuthToken = std::move(auth);
  client.RefreshToken = std::move(refresh);
  if (!c.decode_error.empty() || !c.has_access_token) return c;
  read_claims(client.AuthToken, c, c.expires);
  if (!client.AuthTokenExpired()) return c;
  // The ordinary refresh, as every start does it; only a new token is written.
  c.refresh_tried = true;
  if (common::Error e = client.Refresh()) {
    c.refresh_error = e.text();
    c.refresh_refused = e.is(gateway::ErrProviderRefused());
    // Without a token RunDiagnose does not ask the gateway, and reports that step as skipped.
    client.AuthToken.clear();
    return c;
  }
  saveCredentials();
  // Kept apart so that `c.expires` still tells when the old token ran out.
  std::optional<std::time_t> renewed;
  read_claims(client.AuthToken, c, renewed);
  c.refreshed_expires = renewed;
  return c;
}

diagnose::ClockSeen ProbeClock() {
  diagnose::ClockSeen c;
  gateway::HttpRequest req;
  req.method = "GET";
  req.url = gateway::GatewayBaseURL();
  auto& client = ProcessGatewayClient();
  const std::time_t before = std::time(nullptr);
  auto [resp, err] = client.http->Do(req);
  const std::time_t after = std::time(nullptr);
  // The server stamps its date somewhere between sending and receiving, so the midpoint is the
  // fairest local time to compare: 100 before and 104 after give 102. The response's status does
  // not matter, only its Date header.
  c.local = before + (after - before) / 2;
  if (err) {
    c.error = err.text();
    return c;
  }
  c.date = resp.Header("Date");
  return c;
}

diagnose::GatewaySeen ProbeGateway(const std::string& allowlist, gateway::ConfigureTunnelResponse& answer) {
  diagnose::GatewaySeen g;
  auto& client = ProcessGatewayClient();
  // A minute and one connection: enough to be checked, too little to be of use.
  const gateway::ConfigureTunnelRequest ask{60, 1, 1, allowlist, false};
  gateway::HttpRequest req = client.NewRequest("POST", "QuillMothConfigureTunnel", ask);
  g.url = req.url;
  auto [resp, err] = client.http->Do(req);
  if (err) {
    g.error = err.text();
    return g;
  }
  g.status = resp.status;
  g.status_text = resp.StatusText();
  if (resp.status != 200) {
    // Parsing without exceptions: a body that is not JSON gives a discarded value, for which
    // is_object() is false, and the message stays empty.
    auto body = nlohmann::json::parse(resp.body, nullptr, false);
    if (body.is_object() && body.contains("message") && body["message"].is_string()) {
      g.message = common::Printable(body["message"].get<std::string>(), 200);
    }
    return g;
  }
  // `answer` is filled only from a 200 response; the earlier returns leave it as the caller passed
  // it.
  if (common::Error e = gateway::DecodeResponse(resp.body, answer)) {
    g.decode_error = e.text();
    return g;
  }
  g.server = answer.server;
  g.subdomain = answer.subdomain;
  g.tunnel_id = answer.tunnelId;
  g.port = answer.port;
  return g;
}

Route GatewayRoute(const std::string& host, const std::string& port) {
  Route r;
  r.shown.route = "gateway";
  // A host with a colon is an IPv6 address and needs brackets to keep the port apart: "::1" and
  // "443" give "[::1]:443".
  r.shown.target = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  const std::string proxy = gateway::ProxyFromEnvironment("https", host);
  if (proxy.empty()) {
    bool any = false;
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      const char* value = std::getenv(v);
      any = any || (value != nullptr && *value != '\0');
    }
    // Says why the route is direct. Loopback is tested first because it explains the result even
    // when a proxy variable is set.
    r.shown.source = gateway::IsLoopbackHost(host) ? "a loopback address goes direct"
                     : any                          ? "NO_PROXY matches " + host
                                                    : "no proxy variable set";
    return r;
  }
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(v);
    // The chosen proxy is traced back to its variable by value; if two hold the same text, the
    // first in the list is named.
    if (value != nullptr && proxy == value) {
      r.shown.source = v;
      break;
    }
  }
  // A value such as "proxy:3128" gets a scheme only to be parsed for display; the dial options are
  // made from the original text.
  const std::string url = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  auto [parts, perr] = ws::ParseProxyURL(url);
  r.shown.proxy = perr ? std::string("(unreadable URL)") : ws::RedactedProxyURL(parts);
  r.shown.has_credentials = !perr && parts.has_user;
  auto [options, oerr] = gateway::ProxyDialOptions(proxy);
  r.dial = std::move(options);
  r.err = oerr;
  return r;
}

Route TunnelRoute(const std::string& proxy, const std::string& hostport, const std::string& source) {
  Route r;
  r.shown.route = "tunnel server";
  r.shown.target = hostport;
  if (proxy.empty()) {
    // A direct route still says which setting was looked at, for example "no --proxy given".
    r.shown.source = "no " + source + " given";
    return r;
  }
  r.shown.source = source;
  auto [parts, perr] = ws::ParseProxyURL(proxy);
  if (perr) {
    r.shown.proxy = "(unreadable URL)";
    r.err = common::Error::New("Invalid proxy URL (" + perr.text() + ")");
    return r;
  }
  r.shown.proxy = ws::RedactedProxyURL(parts);
  r.shown.has_credentials = parts.has_user;
  // Fills in `r.dial`; the error, if any, travels with the route, and RunDiagnose then leaves out
  // the TLS probe.
  r.err = ws::UseProxy(parts, r.dial);
  return r;
}

// The strings are taken by value because the coroutine may be suspended after the caller's
// temporaries are gone.
awaitable<diagnose::NameSeen> ProbeName(const common::Context& ctx, std::string role, std::string host,
                                        bool proxy_resolves) {
  diagnose::NameSeen n;
  n.role = std::move(role);
  n.host = std::move(host);
  n.proxy_resolves = proxy_resolves;
  ErrorCode ec;
  // A literal address needs no lookup, so it ends here with no entries in `addresses`.
  asio::ip::make_address(n.host, ec);
  if (!ec) {
    n.literal = true;
    co_return n;
  }
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  // Held until the coroutine ends. Declared after the resolver, it is destroyed first, so the
  // callback cannot outlive what it refers to.
  auto reg = ctx.on_cancel([&resolver] { resolver.cancel(); });
  auto [rec, found] = co_await resolver.async_resolve(n.host, "", kUse);
  if (rec) {
    n.error = common::ErrorCodeText(rec);
    n.not_found = rec == asio::error::host_not_found;
    co_return n;
  }
  for (const auto& entry : found) {
    const std::string a = entry.endpoint().address().to_string();
    // The resolver may give an address more than once; it is listed once, in the order of first
    // appearance.
    if (std::find(n.addresses.begin(), n.addresses.end(), a) == n.addresses.end()) n.addresses.push_back(a);
  }
  co_return n;
}

}  // namespace quillmoth::app
