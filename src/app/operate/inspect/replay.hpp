#pragma once
// Sends a kept request again, straight to its tunnel's target (as a public connection
// reaches it: TCP, or TLS with the tunnel's roots, skip-verify and pin), optionally
// changed, and records the answer as a new exchange marked as a replay.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "inspect/exchange.hpp"

namespace quillmoth::tunnel {
struct Config;
}

namespace quillmoth::app {

// What the user changed before sending again; what is not set is sent as it was.
struct ReplayEdits {
  std::optional<std::string> method{};
  std::optional<std::string> path{};
  std::optional<std::vector<inspect::Header>> headers{};
  std::optional<std::string> body{};
};

// The JSON body of a replay request: {"method", "path", "headers": [{"name","value"}]
// or {name: value}, "body" (text) or "body_base64"}; empty means no change.
common::Result<ReplayEdits> ParseReplayEdits(std::string_view json);

// The request bytes to send: the original with the edits, framed by Content-Length,
// hop-by-hop headers dropped and "Connection: close". An error when the body to send
// was not kept whole, or when an edit is not valid HTTP.
struct ReplayRequest {
  std::string method, path;
  std::vector<inspect::Header> headers;  // as sent
  std::string body;
  std::string wire;  // head and body
};
common::Result<ReplayRequest> BuildReplayRequest(const inspect::Exchange& original, const ReplayEdits& edits);

struct ReplayTarget {
  const tunnel::Config* config = nullptr;  // the tunnel's TLS settings
  std::string address;                     // host:port
  bool tls = false;
};

// Sends `request` to the target and reads its answer (bounded in time; the first
// body bytes kept as the observer keeps them). The exchange has no id yet.
awaitable<common::Result<std::shared_ptr<inspect::Exchange>>> SendReplay(const common::Context& ctx,
                                                                         const ReplayTarget& target,
                                                                         const inspect::Exchange& original,
                                                                         const ReplayRequest& request);

}  // namespace quillmoth::app
