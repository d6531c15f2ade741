#pragma once
// The API of HTTP inspection, served beside the rest of /api/:
//   GET  /api/requests            newest first; filters tunnel, method, status (2xx), q;
//                                 cursor and limit as /api/connections
//   GET  /api/requests/{id}       everything kept of one exchange
//   GET  /api/requests.har        a HAR 1.2 log of what is kept (the same filters)
//   POST /api/requests/{id}/replay  optional JSON edits; answers the recorded replay
//   POST /api/tunnels/{name}/inspect {"on": true|false}
#include <optional>

#include "app/operate/control_api.hpp"

namespace quillmoth::app {

// The answer when the request is one of these paths; nullopt for any other path.
awaitable<std::optional<HTTPResponse>> RouteRequests(LiveView& view, const HTTPRequest& req);

}  // namespace quillmoth::app
