#pragma once
// The HTTP endpoint of QUILLMOTH_METRICS_ADDR: Beast on the program's loop, serving
// GET /metrics (Prometheus text) and GET /ready (200 or 503); other paths are 404.
#include <functional>
#include <string>

#include "common/asio.hpp"

namespace quillmoth::app {

struct MetricsHandlers {
  std::function<std::string()> metrics;  // the body of /metrics
  std::function<bool()> ready;           // /ready: 200 when true, 503 otherwise
};

// Opens the listening socket of QUILLMOTH_METRICS_ADDR ("host:port"; an empty host is
// 127.0.0.1), once per process, so that a malformed address or one that cannot be
// bound ends the process with status 1 before anything goes to the network. Does
// nothing when the variable is unset or empty.
void PrepareMetricsListener();

// Serves the endpoint on `ex` from now on (preparing the listener when that has not
// happened yet) and logs its address. False, and nothing served, when the variable
// is unset.
bool ServeMetrics(const Executor& ex, MetricsHandlers handlers);

}  // namespace quillmoth::app
