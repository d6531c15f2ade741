#pragma once
// The local target of a tunnel, dialled as a public connection's would be: TCP, then
// TLS with the tunnel's roots, skip-verify and pin when it asks for TLS.
#include "app/tunnels/tunnel_settings.hpp"
#include "common/context.hpp"
#include "diagnose/checks.hpp"

namespace quillmoth::app {

awaitable<diagnose::TargetSeen> ProbeTarget(const common::Context& ctx, const TunnelSettings& s, common::Duration limit);

}  // namespace quillmoth::app
