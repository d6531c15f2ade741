#pragma once
// The probing of `diagnose` before the tunnel server: the stored credentials (with
// the ordinary refresh), the gateway's clock and configure call, how each route goes
// out, and name lookups. Thin I/O: the verdicts are diagnose/checks.
#include <string>
#include <vector>

#include "common/context.hpp"
#include "diagnose/checks.hpp"
#include "gateway/gateway_client.hpp"
#include "ws/dial.hpp"

namespace quillmoth::app {

// Reads the credentials file into the process's gateway client without signing in;
// refreshes an expired access token and saves it as every start does. A refused
// refresh changes nothing on disk.
diagnose::CredentialsSeen ProbeCredentials();

// The gateway's Date against this machine's clock: one GET of the gateway's base
// address (any answer has a Date).
diagnose::ClockSeen ProbeClock();

// The configure call a tunnel command makes, its answer kept whole. The tunnel it
// asks for is short-lived and takes a single connection.
diagnose::GatewaySeen ProbeGateway(const std::string& allowlist, gateway::ConfigureTunnelResponse& answer);

// How the calls to the gateway go out: the proxy the environment names for its host
// and why (variable, NO_PROXY, loopback).
struct Route {
  diagnose::ProxyRoute shown;
  ws::DialOptions dial;  // the dial and proxy to use
  common::Error err;     // the proxy setting is unusable
};
Route GatewayRoute(const std::string& host, const std::string& port);
// The route to the tunnel server: the --proxy flag (or the tunnel's proxy setting).
Route TunnelRoute(const std::string& proxy, const std::string& hostport, const std::string& source);

// Looks up `host` (nothing to do for an address), bounded by `ctx`.
awaitable<diagnose::NameSeen> ProbeName(const common::Context& ctx, std::string role, std::string host,
                                        bool proxy_resolves);

}  // namespace quillmoth::app
