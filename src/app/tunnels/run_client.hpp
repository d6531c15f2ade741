#pragma once
// Runs a tunnel client to its end: construction, statistics task, start with the
// interrupt context, wait. Fatal errors end the process with status 1.
#include <functional>
#include <string>

#include "client/client.hpp"

namespace quillmoth::app {

// Returns when the client's tasks ended without error; `started` runs right after a
// successful start (for the "Remote tunnel" line). The connection limit ends the
// process with status 0 right after the tunnel's line about it. `public_address`
// ("tcp://host:port", when known) is what the supervisor is told once the tunnel is up.
void RunClient(client::Config& config, bool verbose, const std::function<void(client::Client&)>& started = {},
               const std::string& public_address = {});

// Lifts the soft limit of open files to the hard one.
void RaiseOpenFileLimit();

}  // namespace quillmoth::app
