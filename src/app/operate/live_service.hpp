#pragma once
// The live view of a running `tcp`, `tls` or `up` process, served on its control
// socket from the start (see control_socket.hpp); a dashboard listener serves the
// same view through a ControlRouter of its own.
#include <memory>
#include <optional>
#include <string>

#include "app/operate/live_view.hpp"

namespace quillmoth::app {

// Makes the process's view (`command`: "tcp", "tls" or "up"; `config`: the `up`
// file) and serves it on the control socket; a socket that cannot be made is told in
// a warning line.
std::shared_ptr<LiveView> OpenLiveView(const Executor& ex, std::string command, std::optional<std::string> config);

}  // namespace quillmoth::app
