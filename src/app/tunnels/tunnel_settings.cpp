/*
 * Takes a tunnel's settings from checks to client configuration. CheckSettings comes first, as it
 * also fills in the pin; ConfigureAtGateway then obtains the answer from which NewClientConfig
 * takes the server and credentials. TunnelRemotes builds the forwarding texts separately, because
 * they depend on ports that the caller knows.
 */
#include "app/tunnels/tunnel_settings.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "app/account/credentials.hpp"
#include "app/tunnels/pin.hpp"
#include "common/error_text.hpp"
#include "settings/env.hpp"

namespace quillmoth::app {

std::optional<SettingsProblem> CheckSettings(TunnelSettings& s) {
  if (!s.tls_pin_cert.empty()) {
    // The settings are not const because the pin is stored in them here.
    if (common::Error e = ReadPin(s.tls_pin_cert, s.pin)) return SettingsProblem{"tls_pin_cert", e.text()};
  }
  if (!s.allowlist.empty() && !gateway::ValidateAllowList(s.allowlist)) {
    return SettingsProblem{"allowlist", "Invalid CIDR range in --allowlist"};
  }
  if (s.target.empty()) return SettingsProblem{"target", "Target is required"};
  if (s.targetport == 0) return SettingsProblem{"targetport", "Target port is required"};
  return std::nullopt;
}

std::vector<std::string> TunnelRemotes(const TunnelSettings& s, int64_t public_port, int relay_port) {
  if (s.type == TunnelType::TCP) {
    if (s.tls) return {common::Sprintf("R:0.0.0.0:%d/tcp:%s:%d/tls", public_port, s.target, s.targetport)};
    return {common::Sprintf("R:0.0.0.0:%d:%s:%d", public_port, s.target, s.targetport)};
  }
  return {common::Sprintf("R:%d:127.0.0.1:%d", public_port, relay_port),
          common::Sprintf(s.tls ? "127.0.0.1:%d/tls:%s:%d/tls" : "127.0.0.1:%d/tls:%s:%d/tcp", relay_port, s.target,
                          s.targetport)};
}

common::Result<gateway::ConfigureTunnelResponse> ConfigureAtGateway(const TunnelSettings& s) {
  auto answer =
      ProcessGatewayClient().ConfigureTunnel(s.expire, s.max_concurrent, s.max_connections, s.allowlist, false);
  // The error is still returned after logging, so callers need only add their own ending.
  if (answer.err) common::Logf("Error: %s", answer.err);
  return answer;
}

client::Config NewClientConfig(const TunnelSettings& s, const gateway::ConfigureTunnelResponse& answer) {
  client::Config c;
  // QUILLMOTH_KEEPALIVE_INTERVAL shortens it for tests and measurements.
  c.KeepAlive = settings::EnvDuration("KEEPALIVE_INTERVAL", std::chrono::seconds(25));
  c.MaxRetryCount = 10;
  c.MaxRetryInterval = std::chrono::minutes(5);
  c.Proxy = s.proxy;
  c.TargetTLS.CA = s.tls_ca;
  c.TargetTLS.SkipVerify = s.tls_skip_verify;
  c.MaxConcurrent = s.max_concurrent;
  c.MaxConnections = s.max_connections;
  c.Headers = s.headers;
  // Empty unless CheckSettings has already read the pin file.
  c.TLSPin = s.pin;
  c.Auth = common::Sprintf("%s:%s", answer.userId, answer.tunnelId);
  c.Server = common::Sprintf("https://%s", answer.server);
  // Looks up the process's gateway client when called, so the figures are those of that moment;
  // without an HTTP client they are default ones.
  c.Before = [] {
    auto& http = ProcessGatewayClient().http;
    const auto f = http ? http->figures() : gateway::HttpClient::Figures{};
    return client::PreparationFigures{std::chrono::duration_cast<common::Duration>(f.time), f.round_trips};
  };
  return c;
}

void LogRemoteTunnel(client::Client& cl, const TunnelSettings& s, const gateway::ConfigureTunnelResponse& answer) {
  const char* format = s.tls ? "Remote tunnel: tcp://%s:%d -> tls://%s:%d" : "Remote tunnel: tcp://%s:%d -> tcp://%s:%d";
  cl.logger().Infof(format, answer.subdomain, answer.port, s.target, s.targetport);
}

void TunnelLog::write(const std::string& text) const {
  // The name is joined on after formatting, so a percent sign in it is never taken for a
  // conversion by Sprintf.
  common::WriteLogLine(name_.empty() ? text : name_ + ": " + text);
}

}  // namespace quillmoth::app
