#pragma once
// One HTTP/1.1 exchange of HttpClient as a coroutine: connection (directly or through
// a proxy), TLS, request, answer, each bounded by the client's limits.
#include <string>

#include "common/asio.hpp"
#include "common/result.hpp"
#include "gateway/http.hpp"
#include "net/tls.hpp"
#include "ws/dial.hpp"

namespace quillmoth::gateway {

// The parts of a service address that the exchange needs.
struct ServiceAddress {
  bool secure = false;      // https
  std::string host;         // as dialled and verified; an IPv6 address without brackets
  std::string port;         // the scheme's default when the URL names none
  std::string target;       // path and query, at least "/"
  std::string host_header;  // host, and ":port" when it is not the default
};

// Takes an absolute http:// or https:// URL apart; the error names the address.
common::Result<ServiceAddress> ParseServiceURL(const std::string& url);

// Sends `req` to `to` (through `via`'s proxy, if any) and reads the final answer,
// interim 1xx answers skipped. The error is the bare reason, without the request.
// `round_trips`, when given, grows by those the exchange took.
awaitable<common::Result<HttpResponse>> Exchange(const HttpRequest& req, const ServiceAddress& to,
                                                 const ws::DialOptions& via, const net::TLSClientConfig& tls,
                                                 const HttpLimits& limits, int* round_trips = nullptr);

}  // namespace quillmoth::gateway
