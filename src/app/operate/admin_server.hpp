#pragma once
// The dashboard's listener (QUILLMOTH_ADMIN_ADDR, or the `admin` key of an `up` file):
// Beast on the program's loop, serving the page at /, the control API under /api/,
// and /metrics and /ready as the metrics endpoint does. Every request passes the
// checks of admin_access.hpp first; a tab trades its link for a session with
// POST /session. Loopback unless another address is named, and then with a warning
// line.
#include <memory>
#include <optional>
#include <string>

#include "app/operate/metrics_server.hpp"
#include "common/asio.hpp"

namespace quillmoth::app {

class ControlRouter;

// Opens the listening socket of QUILLMOTH_ADMIN_ADDR ("host:port", "[v6]:port", or
// ":port" for 127.0.0.1), once per process, so that a malformed address or one that
// cannot be bound ends the process with status 1 before anything goes to the network.
// Does nothing when the variable is unset or empty.
void PrepareAdminListener();
// The same for an address given otherwise (the `admin` key of an `up` file), which
// takes the variable's place; `origin` names where it came from in messages.
void PrepareAdminListener(const std::string& address, const std::string& origin);

// The page's addresses once it is served.
struct AdminAddress {
  std::string url;  // "http://127.0.0.1:4040/", what the log shows
};

// Serves the page on `ex` from now on (preparing the listener when that has not
// happened yet), logs its address and enters it in the router's process information,
// with the maker of one-time links that the control socket hands out. Nothing, and
// nothing served, when no address is set.
std::optional<AdminAddress> ServeAdmin(const Executor& ex, std::shared_ptr<const ControlRouter> router,
                                       MetricsHandlers metrics);

}  // namespace quillmoth::app
