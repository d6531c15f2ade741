#pragma once
// A small blocking HTTPS client (HTTP/1.1 on the WebSocket dial's connection and proxy
// code), shared by the gateway and the identity provider calls. TLS verification is
// always on; proxies come from the environment; redirects are answers, never followed.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace quillmoth::gateway {

// Bounds of every call: the whole exchange, and the connection set-up within it.
inline constexpr long kHttpTimeoutSeconds = 60;
inline constexpr long kHttpConnectTimeoutSeconds = 30;
// Larger answers are a transport error rather than held in memory.
inline constexpr size_t kHttpMaxBody = 32u << 20;

struct HttpLimits {
  std::chrono::milliseconds whole = std::chrono::seconds(kHttpTimeoutSeconds);
  // Name lookup, TCP, proxy and TLS handshake.
  std::chrono::milliseconds connect = std::chrono::seconds(kHttpConnectTimeoutSeconds);
  size_t max_body = kHttpMaxBody;
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;

  // The value of the first header named `name` (any letter case), or "".
  std::string Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // as the server sent it; may be empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(std::string_view name) const;
  // "<code> <reason>", with the standard phrase when the server sent none.
  std::string StatusText() const;
};

// Whether secrets (tokens, a password typed into the page) may go to `url`:
// "https://" anywhere, "http://" only to a loopback host (127.0.0.0/8, ::1,
// localhost). The error names the address.
common::Error CheckServiceURL(const std::string& url);

// The standard reason phrase of an HTTP status code, or "" when unknown.
std::string_view StatusReason(int code);

class HttpClient {
 public:
  explicit HttpClient(HttpLimits limits = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `req` and reads the answer on an event loop of its own, so any thread may
  // call it (also while the program's loop runs). The error is "<METHOD> \"<url>\": "
  // and the reason on a transport failure, or says why the address was refused
  // (CheckServiceURL). Any status is a success here.
  common::Result<HttpResponse> Do(const HttpRequest& req);

  // The calls so far: their time and round trips (connection, proxy, TLS, request).
  struct Figures {
    std::chrono::nanoseconds time{0};
    int round_trips = 0;
  };
  Figures figures() const { return figures_; }

 private:
  struct State;  // the TLS settings, built on first use
  HttpLimits limits_;
  std::unique_ptr<State> state_;
  Figures figures_;
};

}  // namespace quillmoth::gateway
