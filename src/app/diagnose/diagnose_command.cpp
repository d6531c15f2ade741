/*
 * Checks what a tunnel depends on and reports it as a list of steps. Blocking probes come first,
 * because the gateway's answer names the tunnel server that later probes need; the network probes
 * then run one after another in a single coroutine. The facts they leave in local variables are
 * turned into the structures the diagnose checks read, and the checks give the findings. A step
 * whose groundwork failed is reported as skipped with a pointer to the step that explains it.
 * Passwords and tokens met on the way are gathered for the support bundle to redact.
 */
#include "app/diagnose/diagnose_command.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <exception>

#include "app/account/credentials.hpp"
#include "app/diagnose/path_probes.hpp"
#include "app/diagnose/support_bundle.hpp"
#include "app/diagnose/target_probe.hpp"
#include "app/tunnels/header_flags.hpp"
#include "app/tunnels/tunnel_flags.hpp"
#include "app/up/up_file.hpp"
#include "app/usage.hpp"
#include "common/logger.hpp"
#include "gateway/http_exchange.hpp"
#include "settings/env.hpp"
#include "ws/tls_probe.hpp"

namespace quillmoth::app {
namespace {

using diagnose::Finding;
using diagnose::Skipped;
using diagnose::Step;
using diagnose::Verdict;
using Clock = std::chrono::steady_clock;

// What the command line gave. With a config file, `flags` is used only when that file names no
// tunnel.
struct Options {
  TunnelSettings flags;
  std::string config_file;
  bool json = false;
  std::string bundle;
};

// The names of the CAs that issue the service's certificates (parts of an issuer's
// name, comma-separated): any other issuer on the way is TLS interception. Unset, an
// issuer is judged only by whether this machine trusts it.
std::vector<std::string> service_issuers() {
  std::vector<std::string> out;
  const char* env = std::getenv("QUILLMOTH_SERVICE_ISSUERS");
  std::string list = env != nullptr ? env : "";
  // For "A, B,,C" the parts are "A", " B", "" and "C"; blanks are trimmed and the empty one is
  // dropped, which leaves A, B and C. An empty list makes one pass and adds nothing.
  for (size_t at = 0; at <= list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    std::string part = list.substr(at, end - at);
    while (!part.empty() && part.front() == ' ') part.erase(part.begin());
    while (!part.empty() && part.back() == ' ') part.pop_back();
    if (!part.empty()) out.push_back(part);
    at = end + 1;
  }
  return out;
}

// Runs `f` and returns its result by value. `took` is set only after `f` returns, on the steady
// clock, so a change of the system time does not distort it.
template <typename F>
auto timed(common::Duration& took, F&& f) {
  const auto t0 = Clock::now();
  auto out = f();
  took = Clock::now() - t0;
  return out;
}

Step make_step(std::string name, std::string subject, common::Duration took, Finding f) {
  return Step{std::move(name), std::move(subject), took, std::move(f)};
}

// Skipped counts as failed here: either way the step that builds on this one cannot run.
bool failed(const Step& s) { return s.finding.verdict == Verdict::Failed || s.finding.verdict == Verdict::Skipped; }

// What the TLS probe saw, as the check reads it.
diagnose::TLSSeen tls_seen(const std::string& role, const std::string& hostport, const Route& route,
                           const ws::TLSFacts& f) {
  diagnose::TLSSeen t;
  t.role = role;
  t.hostport = hostport;
  t.via = route.shown.proxy;
  // With a route error the probe was not run and `f` is still empty, so the route's own error
  // stands as the reason for no connection.
  if (route.err) t.connect_error = route.err.text();
  if (f.connect_err) t.connect_error = f.connect_err.text();
  t.address = f.peer;
  t.tcp_took = f.tcp_took;
  t.sni = f.sni;
  if (f.handshake_err) t.handshake_error = f.handshake_err.text();
  t.verify_error = f.verify_error;
  t.version = f.version;
  t.cipher = f.cipher;
  for (const auto& c : f.chain) t.chain.push_back({c.subject, c.issuer, c.not_after});
  t.instead = f.before_tls;
  return t;
}

// The proxy's part of a route, from what the probe through it saw.
void fill_proxy(diagnose::ProxyRoute& r, const Route& route, const ws::TLSFacts& f) {
  // An empty proxy means a direct route, which has nothing to fill in.
  if (r.proxy.empty()) return;
  if (route.err) {
    r.connect_error = route.err.text();
    return;
  }
  r.connect_status = f.trace.proxy_status;
  r.connect_reason = f.trace.proxy_reason;
  // A status from the proxy already tells what happened, for example 407, so the error text is
  // kept only when none came. It goes to reach_error when an HTTP proxy was never reached, and to
  // connect_error otherwise.
  if (f.connect_err && f.trace.proxy_status == 0) {
    if (route.dial.http_proxy && !f.trace.proxy_reached) {
      r.reach_error = f.connect_err.text();
    } else {
      r.connect_error = f.connect_err.text();
    }
  }
}

// True when the proxy could not be used or answered with something other than 200. Status 0 means
// that no status was recorded and does not count as a refusal by itself, so a route with no error
// text passes.
bool proxy_refused(const diagnose::ProxyRoute& r) {
  return !r.proxy.empty() && (!r.reach_error.empty() || !r.connect_error.empty() ||
                              (r.connect_status != 0 && r.connect_status != 200));
}

diagnose::WebSocketSeen websocket_seen(const client::Client& cl, const Route& route, const client::SessionProbe& p) {
  diagnose::WebSocketSeen w;
  w.url = cl.server();
  w.via = route.shown.proxy;
  w.expected_subprotocol = client::kTunnelProtocol;
  if (p.ws_err) w.error = p.ws_err.text();
  w.timed_out = p.trace.timed_out;
  w.status = p.trace.upgrade_status;
  w.reason = p.trace.upgrade_reason;
  w.body_start = p.trace.upgrade_body;
  for (const auto& [name, value] : p.trace.upgrade_headers) {
    // Header names have no fixed case, so they are compared in lower case. The cast to unsigned
    // char is needed because tolower is undefined for negative values. If a name comes twice, the
    // last value is kept.
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "content-type") w.content_type = value;
    if (lower == "sec-websocket-protocol") w.subprotocol = value;
  }
  return w;
}

// Copies the session probe's record field by field. The error texts stay empty where the probe had
// no error, so an empty string means that nothing went wrong at that point.
diagnose::SSHSeen ssh_seen(const client::SessionProbe& p) {
  diagnose::SSHSeen s;
  if (p.ssh_err) s.error = p.ssh_err.text();
  s.auth_refused = p.auth_refused;
  s.server_version = p.server_version;
  s.kex = p.kex;
  s.host_key = p.host_key;
  s.cipher = p.cipher;
  s.fingerprint = p.fingerprint;
  s.config_sent = p.config_sent;
  if (p.config_err) s.config_error = p.config_err.text();
  s.config_refusal = p.config_refusal;
  s.ping_sent = p.ping_sent;
  if (p.ping_err) s.ping_error = p.ping_err.text();
  s.ping_reply = p.ping_reply;
  s.round_trip = p.round_trip;
  s.channels_refused = p.channels_refused;
  return s;
}

// Parses the flags; -h and flag errors print the usage (status 0, as tcp and tls do,
// or 2 for an error).
bool parse(const std::vector<std::string>& args, Options& o, int& status) {
  FlagSet f("diagnose", FlagSet::OnError::Continue);
  // Bound to the header list inside `o`, so parsing a header flag writes straight into the
  // settings.
  HeaderFlags headers(&o.flags.headers);
  DeclareTunnelFlags(f, TunnelType::TCP, o.flags, headers);
  f.String("config", &o.config_file, "");
  f.Bool("json", &o.json, false);
  f.String("bundle", &o.bundle, "");
  // The flag set's own usage does nothing, since the code below picks the text and the stream:
  // stdout for help, stderr for an error.
  f.SetUsage([] {});
  common::Error err = f.Parse(args);
  if (err || !f.Args().empty()) {
    // A stray argument leaves `err` empty, so `help` is false and the result is status 2.
    const bool help = err.is(ErrHelp());
    if (!help) std::fprintf(stderr, "quillmoth diagnose: %s\n", err ? err.text().c_str() : "unexpected argument");
    std::fwrite(DiagnoseUsage().data(), 1, DiagnoseUsage().size(), help ? stdout : stderr);
    status = help ? 0 : 2;
    return false;
  }
  return true;
}

}  // namespace

int RunDiagnose(const std::vector<std::string>& args) {
  Options o;
  int status = 0;
  if (!parse(args, o, status)) return status;

  // The tunnels to check: those of the file, or the one the flags describe.
  std::vector<NamedTunnel> tunnels;
  if (!o.config_file.empty()) {
    TunnelsFile file = ReadTunnelsFile(o.config_file);
    for (const auto& p : file.problems) std::fprintf(stderr, "%s\n", p.c_str());
    // The problems are printed together before the end, so one run shows what there is to correct
    // in the file.
    if (!file.problems.empty()) return 1;
    tunnels = std::move(file.tunnels);
  } else {
    // Without a target port the settings are not checked: the rest of the path can still be
    // diagnosed, and the target step is reported as skipped.
    if (o.flags.targetport != 0) {
      if (auto problem = CheckSettings(o.flags)) {
        std::fprintf(stderr, "quillmoth diagnose: %s\n", problem->text.c_str());
        return 2;
      }
    }
    tunnels.push_back({"", o.flags});
  }
  // Keeps the list non-empty, which front() below relies on. `first` refers into the vector, so
  // nothing may be added to `tunnels` after this. The session and the tunnel route are checked for
  // this first tunnel only; the others get a target check.
  if (tunnels.empty()) tunnels.push_back({"", o.flags});
  const TunnelSettings& first = tunnels.front().settings;
  // Names the place where the user would change the proxy, for use in the texts of the proxy step.
  const std::string proxy_source = o.config_file.empty() ? "--proxy" : "proxy in " + o.config_file;
  // Applies to each TLS and target probe on its own, not to the run as a whole.
  const common::Duration limit = settings::EnvDuration("DIAGNOSE_TIMEOUT", std::chrono::seconds(15));
  const auto issuers = service_issuers();
  BundleContents bundle;

  // The steps that block: credentials (and their refresh), the clock, the gateway.
  common::Duration took{0};
  // Must come before the gateway is asked: it loads the tokens into the shared gateway client and
  // renews an expired one.
  auto creds = timed(took, [] { return ProbeCredentials(); });
  Step credentials = make_step("credentials", "", took, diagnose::CheckCredentials(creds));
  auto& account = ProcessGatewayClient();
  // Both tests are needed, since a refresh that failed has emptied the token.
  const bool have_token = credentials.finding.verdict != Verdict::Failed && !account.AuthToken.empty();
  auto clock_seen = timed(took, [] { return ProbeClock(); });
  Step clock = make_step("clock", "", took, diagnose::CheckClock(clock_seen));
  gateway::ConfigureTunnelResponse answer;
  // This finding stands unless a token allows the real request below.
  Step gateway_step = make_step("gateway", "", {}, Skipped("no usable access token (see credentials)"));
  if (have_token) {
    auto seen = timed(took, [&] { return ProbeGateway(first.allowlist, answer); });
    gateway_step = make_step("gateway", "", took, diagnose::CheckGateway(seen));
  }
  const bool configured = gateway_step.finding.verdict == Verdict::Ok;
  // Read after the refresh, so these are the tokens now in use and not the ones they replaced.
  bundle.secrets = {account.AuthToken, account.RefreshToken, answer.tunnelId};

  // The tunnel client as the commands make it, for its dial settings and the session.
  std::unique_ptr<client::Client> cl;
  client::Config config;
  Finding client_problem;
  if (configured) {
    config = NewClientConfig(first, answer);
    // Changed on a copy, so that the 80 put in below does not reach `first`, whose port of 0 still
    // marks a target that was not given.
    TunnelSettings as_tcp = first;
    as_tcp.type = TunnelType::TCP;
    if (as_tcp.targetport == 0) as_tcp.targetport = 80;  // a target is needed to say the remote
    config.Remotes = TunnelRemotes(as_tcp, answer.port, 0);
    auto [made, err] = client::Client::NewClient(config);
    if (err) {
      // Kept for later: it becomes the finding of the websocket step.
      client_problem = Finding{Verdict::Failed, {err.text()}, "Fix the setting named above."};
    } else {
      cl = std::move(made);
      cl->logger().SetInfo(false);
    }
  }
  for (const auto& t : tunnels) {
    if (auto p = ws::ParseProxyURL(t.settings.proxy); !p.err && p.value.has_password) bundle.secrets.push_back(p.value.password);
    // Each header value is treated as a secret whatever the header's name, as any of them may
    // carry a credential.
    for (const auto& [name, values] : t.settings.headers) bundle.secrets.insert(bundle.secrets.end(), values.begin(), values.end());
  }

  auto [gw, gw_err] = gateway::ParseServiceURL(gateway::GatewayBaseURL());
  Route gw_route = GatewayRoute(gw.host, gw.port);
  std::string server_host, server_port;
  // A server address that does not split into host and port is taken as a bare host on port 443.
  if (configured && !net::SplitHostPort(answer.server, server_host, server_port)) {
    server_host = answer.server;
    server_port = "443";
  }
  // The probes want a bare address: "[::1]" has 5 characters, so 3 are taken from position 1,
  // which gives "::1".
  if (!server_host.empty() && server_host.front() == '[') server_host = server_host.substr(1, server_host.size() - 2);
  // Built even when there is no tunnel server, because the proxy step still mentions the proxy
  // that was set.
  Route tun_route = TunnelRoute(first.proxy, answer.server, proxy_source);
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(v);
    // The proxy variables are read whether or not a route uses them, so their passwords are
    // redacted too.
    if (auto p = ws::ParseProxyURL(value ? value : ""); value && !p.err && p.value.has_password) bundle.secrets.push_back(p.value.password);
  }

  // The steps on the loop: TCP and TLS, names, the session, the targets.
  ws::TLSFacts gw_tls, tun_tls;
  common::Duration gw_took{0}, tun_took{0}, dns_took{0}, session_took{0};
  std::vector<diagnose::NameSeen> names;
  std::optional<client::SessionProbe> session;
  std::vector<std::pair<diagnose::TargetSeen, common::Duration>> targets;
  asio::io_context io(1);
  std::exception_ptr thrown;
  // The coroutine writes to the locals around it by reference; this holds because run() below does
  // not return before the coroutine is done. An exception is carried out through `thrown` and
  // raised again after the loop.
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        const common::Context ctx = common::Context::Background();
        static const net::TLSClientConfig service_tls;  // the system's roots, as every call to the service
        auto t0 = Clock::now();
        if (!gw_err && !gw_route.err) gw_tls = co_await ws::ProbeTLS(ctx, gw.host, gw.port, gw_route.dial, service_tls, limit);
        gw_took = Clock::now() - t0;
        if (configured && !tun_route.err) {
          t0 = Clock::now();
          const net::TLSClientConfig* server_tls = &service_tls;
          ws::DialOptions dial;
          // The probe uses the client's own TLS settings when it has some, so it judges the server
          // as a real tunnel would. Otherwise the system's roots apply.
          if (cl && !cl->DialOptionsFor(dial) && dial.tls != nullptr) server_tls = dial.tls;
          tun_tls = co_await ws::ProbeTLS(ctx, server_host, server_port, tun_route.dial, *server_tls, limit);
          tun_took = Clock::now() - t0;
        }
        t0 = Clock::now();
        if (!gw_err) names.push_back(co_await ProbeName(ctx, "gateway", gw.host, !gw_route.shown.proxy.empty()));
        if (configured) names.push_back(co_await ProbeName(ctx, "tunnel server", server_host, !tun_route.shown.proxy.empty()));
        dns_took = Clock::now() - t0;
        // A session is tried only if the TLS probe recorded neither a connection nor a handshake
        // error; without one, `session` stays empty and its steps are skipped below.
        const bool tls_ok = !tun_tls.connect_err && !tun_tls.handshake_err;
        if (cl && tls_ok) {
          t0 = Clock::now();
          session = co_await cl->ProbeSession(ctx);
          session_took = Clock::now() - t0;
        }
        for (const auto& t : tunnels) {
          // Tunnels without a port add no entry, so `targets` can be shorter than `tunnels`. The
          // loop that reads it must skip the same ones.
          if (t.settings.targetport == 0) continue;
          t0 = Clock::now();
          auto seen = co_await ProbeTarget(ctx, t.settings, limit);
          targets.emplace_back(std::move(seen), Clock::now() - t0);
        }
      },
      [&](std::exception_ptr e) { thrown = e; });
  io.run();
  if (thrown) std::rethrow_exception(thrown);

  // Steps are listed from the machine outwards, not in the order they ran: the gateway was asked
  // early but is shown after proxy, dns and tls.
  std::vector<Step> steps;
  steps.push_back(credentials);
  steps.push_back(clock);
  // The proxy of each route, as the probes through it saw it.
  std::vector<diagnose::ProxyRoute> routes;
  // If the gateway address could not be parsed, the text as configured is shown, since there is no
  // host and port to show.
  gw_route.shown.target = gw_err ? gateway::GatewayBaseURL() : gw_route.shown.target;
  fill_proxy(gw_route.shown, gw_route, gw_tls);
  routes.push_back(gw_route.shown);
  if (configured) {
    fill_proxy(tun_route.shown, tun_route, tun_tls);
    routes.push_back(tun_route.shown);
  }
  Finding proxy = diagnose::CheckProxy(routes);
  if (!configured && !first.proxy.empty()) proxy.facts.push_back("tunnel server via " + tun_route.shown.proxy + ": not checked, no tunnel server (see gateway)");
  steps.push_back(make_step("proxy", "", gw_tls.tcp_took + tun_tls.tcp_took, proxy));
  // `names` is empty only when the gateway address is unusable and there is no tunnel server, so
  // gw_err is set whenever its text is used here.
  steps.push_back(make_step("dns", "", dns_took, names.empty() ? Skipped("the gateway address is not usable: " + gw_err.text()) : diagnose::CheckNames(names)));

  auto tls_step = [&](const std::string& role, const std::string& hostport, const Route& route,
                      const ws::TLSFacts& f, common::Duration t) {
    // A refusal by the proxy is already reported in the proxy step; judging TLS as well would
    // blame the server for it.
    if (proxy_refused(route.shown)) {
      return make_step("tls", role, t, Skipped("the proxy did not open the way (see proxy)"));
    }
    return make_step("tls", role, t, diagnose::CheckTLS(tls_seen(role, hostport, route, f), issuers));
  };
  if (gw_err) {
    steps.push_back(make_step("tls", "gateway", {}, Skipped("the gateway address is not usable: " + gw_err.text())));
  } else {
    steps.push_back(tls_step("gateway", gw_route.shown.target, gw_route, gw_tls, gw_took));
  }
  if (configured) {
    steps.push_back(tls_step("tunnel server", answer.server, tun_route, tun_tls, tun_took));
  } else {
    steps.push_back(make_step("tls", "tunnel server", {}, Skipped("no tunnel server (see gateway)")));
  }
  steps.push_back(gateway_step);
  // Each branch adds one websocket step and one ssh step, so the report has the same shape
  // wherever the chain broke. The order matters: a client exists only when configured, and a
  // session only with a client.
  if (!configured) {
    steps.push_back(make_step("websocket", "", {}, Skipped("no tunnel server (see gateway)")));
    steps.push_back(make_step("ssh", "", {}, Skipped("no tunnel server (see gateway)")));
  } else if (!cl) {
    steps.push_back(make_step("websocket", "", {}, client_problem));
    steps.push_back(make_step("ssh", "", {}, Skipped("no WebSocket (see websocket)")));
  } else if (!session) {
    steps.push_back(make_step("websocket", "", {}, Skipped("TLS with the tunnel server failed (see tls)")));
    steps.push_back(make_step("ssh", "", {}, Skipped("no WebSocket (see websocket)")));
  } else {
    steps.push_back(make_step("websocket", "", session->ws_took, diagnose::CheckWebSocket(websocket_seen(*cl, tun_route, *session))));
    if (failed(steps.back())) {
      steps.push_back(make_step("ssh", "", {}, Skipped("no WebSocket (see websocket)")));
    } else {
      steps.push_back(make_step("ssh", "", session->ssh_took, diagnose::CheckSSH(ssh_seen(*session))));
    }
  }
  // Counts probed targets, not tunnels. With ports 0, 3000 and 4000, the first tunnel is skipped
  // and leaves it at 0, so the others read entries 0 and 1.
  size_t i = 0;
  for (const auto& t : tunnels) {
    const std::string subject = t.name.empty() ? "" : t.name;
    if (t.settings.targetport == 0) {
      steps.push_back(make_step("target", subject, {}, Skipped("no --targetport given")));
      continue;
    }
    auto& [seen, t_took] = targets[i++];
    // A tunnel without a name is shown by the address that was probed.
    steps.push_back(make_step("target", subject.empty() ? seen.address : subject, t_took, diagnose::CheckTarget(seen)));
  }

  // The report alone goes to stdout, one line per step; messages about the bundle go to stderr, so
  // JSON output can be piped on.
  for (const auto& s : steps) {
    const std::string line = o.json ? diagnose::StepJSON(s) : diagnose::StepLine(s);
    std::fprintf(stdout, "%s\n", line.c_str());
  }
  // Puts the report out before the bundle is written, ahead of any message about it.
  std::fflush(stdout);
  const int exit_status = diagnose::ExitStatus(steps);
  if (!o.bundle.empty()) {
    bundle.steps = steps;
    bundle.tunnels_file = o.config_file;
    if (common::Error e = WriteSupportBundle(o.bundle, bundle)) {
      std::fprintf(stderr, "quillmoth diagnose: cannot write the bundle: %s\n", e.text().c_str());
      // A bundle that was asked for and not written gives status 1, even if the steps themselves
      // passed.
      return 1;
    }
    std::fprintf(stderr, "Support bundle written to %s (secrets redacted)\n", o.bundle.c_str());
  }
  return exit_status;
}

}  // namespace quillmoth::app
