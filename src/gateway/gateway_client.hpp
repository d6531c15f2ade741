#pragma once
// The client of the service's HTTPS gateway and of its identity provider. One per
// process: it holds the account's tokens and the HTTP client.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/logger.hpp"
#include "gateway/http.hpp"

namespace quillmoth::gateway {

struct ConfigureTunnelRequest {
  int64_t expire = 0;
  int64_t maxConcurrent = 0;
  int64_t maxConnections = 0;
  std::string allowList;
  bool autoCert = false;
};

struct ConfigureTunnelResponse {
  std::string tunnelId;
  std::string userId;
  std::string server;
  std::string subdomain;
  int64_t port = 0;
  bool success = false;
};

struct CertificateRequest {
  std::string subdomain;
};

struct CertificateResponse {
  std::string certificate;
  std::string private_key;
};

// Compact JSON of the records, members in declaration order.
std::string EncodeJSON(const ConfigureTunnelRequest& r);
std::string EncodeJSON(const CertificateRequest& r);

// Reads a gateway answer body into `out` (see json_decode.hpp for the rules).
common::Error DecodeResponse(std::string_view body, ConfigureTunnelResponse& out);
common::Error DecodeResponse(std::string_view body, CertificateResponse& out);

// The gateway base address: QUILLMOTH_GATEWAY_URL when set, else the build's.
std::string GatewayBaseURL();

struct GatewayClient {
  std::string AuthToken;
  std::string RefreshToken;
  std::shared_ptr<HttpClient> http;

  // A gateway call: `body` encoded as JSON, sent to base + path with the bearer token.
  template <typename Body>
  HttpRequest NewRequest(std::string method, std::string_view path, const Body& body) const {
    return new_request(std::move(method), path, EncodeJSON(body));
  }

  // The tunnel's configuration. Nothing is logged here: callers log "Error: <err>".
  common::Result<ConfigureTunnelResponse> ConfigureTunnel(int64_t expire, int64_t maxConcurrent, int64_t maxConnections,
                                                          const std::string& allowList, bool autoCert);
  // A certificate for the subdomain. Nothing is logged here.
  common::Result<CertificateResponse> RequestCertificate(const std::string& subdomain);

  // Signs in with a name and password. Nothing is logged here.
  common::Error Authenticate(const std::string& user, const std::string& password);
  // Trades the refresh token for a new access token; the error is not logged.
  common::Error Refresh();
  bool AuthTokenExpired() const;

 private:
  HttpRequest new_request(std::string method, std::string_view path, std::string body) const;
  // A gateway call: POST `body` to `path`, decode the 200 answer.
  template <typename Response, typename Body>
  common::Result<Response> post(std::string_view path, const Body& body) {
    auto [answer, err] = call(NewRequest("POST", path, body));
    Response out;
    if (!err) err = DecodeResponse(answer, out);
    if (err) return {{}, err};
    return {std::move(out), {}};
  }
  // Sends `req`; the body of a 200 answer, else the error.
  common::Result<std::string> call(const HttpRequest& req);
};

GatewayClient NewGatewayClient();

// True when each comma-separated piece of `text` is a CIDR block.
bool ValidateAllowList(std::string_view text);
// True for "address/prefix" with an IPv4 or IPv6 address and a prefix within its size.
bool ValidateCIDR(std::string_view text);

}  // namespace quillmoth::gateway
