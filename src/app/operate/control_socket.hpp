#pragma once
// The control socket: every running `tcp`, `tls` and `up` process serves the control
// API (control_api.hpp) on a Unix socket only its user can open, <dir>/<pid>.sock in
// a 0700 directory ($XDG_RUNTIME_DIR/quillmoth where set, else ~/.quillmoth/run),
// mode 0600. It is removed at every orderly exit (SIGTERM included); one left by a
// crash (nobody answers) is removed by whoever finds it, and only when it is a socket
// of this user's. A socket that cannot be made leaves the process without one, with a
// warning line.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "common/result.hpp"

namespace quillmoth::app {

class ControlRouter;

// The directory of the control sockets (not created).
common::Result<std::string> ControlSocketDir();

// Serves `router` on this process's control socket from now on. False, after a
// warning line that says why, when the socket cannot be made.
bool ServeControlSocket(const Executor& ex, std::shared_ptr<const ControlRouter> router);

// The control sockets found in the directory whose processes answer; sockets of this
// user's that nobody answers any more are removed on the way. Sorted by path.
std::vector<std::string> LiveControlSockets(const std::string& dir);

}  // namespace quillmoth::app
