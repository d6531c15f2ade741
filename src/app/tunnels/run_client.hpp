#pragma once
// Runs a tunnel client to its end: construction, statistics task, start with the
// interrupt context, wait. Fatal errors end the process with status 1.
#include <functional>
#include <string>

#include "app/operate/live_view.hpp"
#include "app/tunnels/tunnel_settings.hpp"
#include "client/client.hpp"

namespace quillmoth::app {

// Returns when the client's tasks ended without error; `started` runs right after a
// successful start (for the "Remote tunnel" line). The connection limit ends the
// process with status 0 right after the tunnel's line about it. `tunnel` is what the
// live view (and the supervisor, its public address) shows of the tunnel; `command`
// names the process's command there.
void RunClient(client::Config& config, bool verbose, const std::function<void(client::Client&)>& started = {},
               const std::string& command = "tcp", const TunnelSpec& tunnel = {});

// What the live view shows of a tunnel with these settings.
TunnelSpec ViewTunnel(const TunnelSettings& s, std::string name, const std::string& subdomain, int64_t port);

// Lifts the soft limit of open files to the hard one.
void RaiseOpenFileLimit();

}  // namespace quillmoth::app
