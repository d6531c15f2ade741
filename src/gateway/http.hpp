#pragma once
// A small blocking HTTPS client on libcurl, shared by the gateway and the identity
// provider calls. TLS verification is always on; proxies come from the environment.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace quillmoth::gateway {

// Bounds of every call: the whole exchange, and the connection set-up within it.
inline constexpr long kHttpTimeoutSeconds = 60;
inline constexpr long kHttpConnectTimeoutSeconds = 30;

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
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `req`; the error carries libcurl's text on a transport failure, or says why
  // the address was refused (CheckServiceURL). Any status is a success here.
  common::Result<HttpResponse> Do(const HttpRequest& req);

 private:
  struct Handle;
  std::mutex mu_;  // one transfer at a time on the shared handle
  std::unique_ptr<Handle> handle_;
};

}  // namespace quillmoth::gateway
