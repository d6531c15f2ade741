/*
 * Runs the tcp and tls commands, which share everything but the certificate and the relay port.
 * Flags fill the settings, the settings are checked, the gateway is asked for a tunnel, and its
 * answer shapes the client configuration. Each command then adds its remotes and starts the
 * client. A failure at any of these steps before the client starts ends the process.
 */
#include "app/tunnel_commands.hpp"

#include <cstdio>

#include "app/flags.hpp"
#include "app/header_flags.hpp"
#include "app/run_client.hpp"
#include "app/tunnel_certificate.hpp"
#include "app/tunnel_settings.hpp"
#include "app/usage.hpp"
#include "common/logger.hpp"

namespace quillmoth::app {
namespace {

using common::FatalText;
using common::Logf;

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
  // Registered for tls only, so tcp does not know these two flags.
  if (tls) {
    f.String("cert", &t.cert, "");
    f.String("key", &t.key, "");
  }
  const std::string& usage = tls ? TLSUsage() : TCPUsage();
  f.SetUsage([&usage] {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    common::ExitNow(0);
  });
  HeaderFlags headers(&t.headers);
  f.String("proxy", &t.proxy, "");
  f.String("tls-ca", &t.tls_ca, "");
  f.Bool("tls-skip-verify", &t.tls_skip_verify, false);
  f.Int("max_concurrent", &t.max_concurrent, 10);
  f.Int("max_connections", &t.max_connections, 100);
  f.String("target", &t.target, "127.0.0.1");
  f.Int("targetport", &t.targetport, 0);
  f.String("allowlist", &t.allowlist, "");
  f.Int("expire", &t.expire, 36000);
  f.Bool("tls", &t.tls, false);
  f.String("tls-pin-cert", &t.tls_pin_cert, "");
  f.Bool("v", &t.verbose, false);
  f.Var("header", &headers);
  // Comes last, as it needs the flags, the usage hook and the still living headers object.
  f.Parse(args);
}

// Steps shared by both commands: flags, checks, gateway call, client settings.
void setup(TunnelType type, const std::vector<std::string>& args, Setup& s) {
  TunnelSettings& t = s.settings;
  parse_flags(type, args, t);
  if (auto problem = CheckSettings(t)) {
    // Logs the list as given before the problem text.
    if (problem->key == "allowlist") Logf("%s", t.allowlist);
    FatalText(problem->text);
  }
  auto [answer, err] = ConfigureAtGateway(t);
  if (err) FatalText("Could not configure tunnel");
  s.answer = std::move(answer);
  // Reads s.answer, because the local answer was moved from just above.
  s.config = NewClientConfig(t, s.answer);
  Logf("Designated server: %s\n", s.config.Server);
}

void run(Setup& s) {
  // The callback refers to s, which lives in the frame of tcp() or tls() for the whole call.
  RunClient(s.config, s.settings.verbose, [&](client::Client& cl) { LogRemoteTunnel(cl, s.settings, s.answer); });
}

}  // namespace

void tcp(const std::vector<std::string>& args) {
  Setup s;
  setup(TunnelType::TCP, args, s);
  s.config.Remotes = TunnelRemotes(s.settings, s.answer.port, 0);
  run(s);
}

void tls(const std::vector<std::string>& args) {
  Setup s;
  setup(TunnelType::TLS, args, s);
  // Must follow the gateway call, which supplies the subdomain, and precede run(), which uses the
  // Cert and Key filled in here.
  if (common::Error e = ChooseCertificate(s.settings, s.answer.subdomain, TunnelLog(), s.config.Cert, s.config.Key)) {
    FatalText(e.text());
  }
  s.config.Remotes = TunnelRemotes(s.settings, s.answer.port, kTLSRelayPort);
  run(s);
}

}  // namespace quillmoth::app
