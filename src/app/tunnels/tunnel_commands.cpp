/*
 * Carries a tunnel command from its arguments to a running client. Both commands share setup,
 * which parses and checks the settings, asks the gateway for a tunnel and builds the client
 * configuration. Each then adds its own remotes, and `tls` its certificate files, before run hands
 * everything to RunClient. Failures along the way end the process.
 */
#include "app/tunnels/tunnel_commands.hpp"

#include <cstdio>

#include "app/operate/admin_server.hpp"
#include "app/operate/metrics_server.hpp"
#include "app/tunnels/inspect_settings.hpp"
#include "app/tunnels/run_client.hpp"
#include "app/tunnels/tunnel_certificate.hpp"
#include "app/tunnels/tunnel_flags.hpp"
#include "app/tunnels/tunnel_settings.hpp"
#include "app/usage.hpp"
#include "common/logger.hpp"

namespace quillmoth::app {
namespace {

using common::FatalText;
using common::Logf;

// Lives on the stack of tcp or tls for the whole run, so callbacks may refer to it.
struct Setup {
  TunnelSettings settings;
  gateway::ConfigureTunnelResponse answer;
  client::Config config;
};

// Fills the settings from the flags; -h, --help and flag errors end the process with
// the usage text and status 0.
void parse_flags(TunnelType type, const std::vector<std::string>& args, TunnelSettings& t) {
  const bool tls = type == TunnelType::TLS;
  FlagSet f(tls ? "tls" : "tcp", FlagSet::OnError::Continue);
  t.type = type;
  const std::string& usage = tls ? TLSUsage() : TCPUsage();
  f.SetUsage([&usage] {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    common::ExitNow(0);
  });
  // Holds a pointer to t.headers and is itself registered with `f`, so it has to stay alive until
  // Parse returns.
  HeaderFlags headers(&t.headers);
  DeclareTunnelFlags(f, type, t, headers);
  f.Parse(args);
}

// Steps shared by both commands: flags, checks, gateway call, client settings.
void setup(TunnelType type, const std::vector<std::string>& args, Setup& s) {
  TunnelSettings& t = s.settings;
  parse_flags(type, args, t);
  t.inspect = InspectFromEnvironment();
  // Only the error matters here: a bad budget stops the command before the gateway is asked.
  // RunClient reads the values again.
  if (common::Error e = InspectBudgetFromEnvironment().err) FatalText(e.text());
  if (auto problem = CheckSettings(t)) {
    if (problem->key == "allowlist") Logf("%s", t.allowlist);
    FatalText(problem->text);
  }
  PrepareMetricsListener();  // a bad QUILLMOTH_METRICS_ADDR ends the command before the gateway call
  PrepareAdminListener();    // and so does a bad QUILLMOTH_ADMIN_ADDR
  auto [answer, err] = ConfigureAtGateway(t);
  if (err) FatalText("Could not configure tunnel");
  // `answer` is moved from here, so the lines after it must use s.answer.
  s.answer = std::move(answer);
  s.config = NewClientConfig(t, s.answer);
  Logf("Designated server: %s\n", s.config.Server);
}

void run(Setup& s) {
  const std::string command = s.settings.type == TunnelType::TLS ? "tls" : "tcp";
  RunClient(s.config, s.settings.verbose, [&](client::Client& cl) { LogRemoteTunnel(cl, s.settings, s.answer); },
            command, ViewTunnel(s.settings, command, s.answer.subdomain, s.answer.port));
}

}  // namespace

void tcp(const std::vector<std::string>& args) {
  Setup s;
  setup(TunnelType::TCP, args, s);
  // The relay port is 0 because TunnelRemotes ignores it for TCP tunnels.
  s.config.Remotes = TunnelRemotes(s.settings, s.answer.port, 0);
  run(s);
}

void tls(const std::vector<std::string>& args) {
  Setup s;
  setup(TunnelType::TLS, args, s);
  // Has to follow setup, since the certificate is chosen by the host name in the gateway's answer.
  if (common::Error e = ChooseCertificate(s.settings, s.answer.subdomain, TunnelLog(), s.config.Cert, s.config.Key)) {
    FatalText(e.text());
  }
  s.config.Remotes = TunnelRemotes(s.settings, s.answer.port, kTLSRelayPort);
  run(s);
}

}  // namespace quillmoth::app
