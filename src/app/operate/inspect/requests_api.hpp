#pragma once
// The API of HTTP inspection, served beside the rest of /api/:
//   GET  /api/requests            newest first; filters tunnel, method, status (2xx), q;
//                                 cursor and limit as /api/connections
//   GET  /api/requests/{id}       everything kept of one exchange (secrets=1: secret
//                                 header values in full, else masked)
//   GET  /api/requests.har        a HAR 1.2 log of what is kept (the same filters,
//                                 secrets=1), streamed in chunks
//   POST /api/requests/{id}/replay  optional JSON edits; answers the recorded replay
//   POST /api/tunnels/{name}/inspect {"on": true|false}
#include <optional>

#include "app/operate/control_api.hpp"

namespace quillmoth::app {

// Serves the request when it is one of these paths (`handled`): its answer, or none
// when it wrote the answer itself on `stream` (the HAR export). `handled` false: some
// other path, for the rest of the router.
awaitable<std::optional<HTTPResponse>> RouteRequests(HTTPStream& stream, LiveView& view, const HTTPRequest& req,
                                                    bool& handled);

}  // namespace quillmoth::app
