/*
 * Talks to the gateway over HTTP with JSON bodies. Requests are encoded from structs, sent with a
 * bearer token, and answers are decoded through tables of field names. The public calls go through
 * post, new_request fills in the URL and headers, and call sends the request and reduces the
 * outcome to a body or an error. AuthToken has to be set before a request is built, since the
 * header copies it then.
 */
#include "gateway/gateway_client.hpp"

#include <cstdlib>

#include "build_settings.hpp"
#include "common/json_writer.hpp"
#include "common/logger.hpp"
#include "gateway/json_decode.hpp"

namespace quillmoth::gateway {

std::string EncodeJSON(const ConfigureTunnelRequest& r) {
  common::JSONWriter w;
  w.BeginObject()
      .Key("expire").Int(r.expire)
      .Key("maxConcurrent").Int(r.maxConcurrent)
      .Key("maxConnections").Int(r.maxConnections)
      .Key("allowList").String(r.allowList)
      .Key("autoCert").Bool(r.autoCert)
      .EndObject();
  return w.str();
}

std::string EncodeJSON(const CertificateRequest& r) {
  common::JSONWriter w;
  w.BeginObject().Key("subdomain").String(r.subdomain).EndObject();
  return w.str();
}

common::Error DecodeResponse(std::string_view body, ConfigureTunnelResponse& out) {
  // Pairs each JSON name with the address of a member of out, so out must outlive the decoding and
  // a renamed JSON key has to be changed here.
  const JSONField fields[] = {
      {"tunnelId", &out.tunnelId}, {"userId", &out.userId}, {"server", &out.server},
      {"subdomain", &out.subdomain}, {"port", &out.port},   {"success", &out.success},
  };
  return DecodeJSONObject(body, "ConfigureTunnelResponse", fields);
}

common::Error DecodeResponse(std::string_view body, CertificateResponse& out) {
  const JSONField fields[] = {{"certificate", &out.certificate}, {"private_key", &out.private_key}};
  return DecodeJSONObject(body, "CertificateResponse", fields);
}

std::string GatewayBaseURL() {
  const char* env = std::getenv("QUILLMOTH_GATEWAY_URL");
  // An empty variable counts as unset. The environment is read anew for each request built.
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(build::kGatewayURL);
}

GatewayClient NewGatewayClient() {
  GatewayClient c;
  c.http = std::make_shared<HttpClient>();
  return c;
}

HttpRequest GatewayClient::new_request(std::string method, std::string_view path, std::string body) const {
  HttpRequest req;
  req.method = std::move(method);
  req.url = GatewayBaseURL() + std::string(path);
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + AuthToken}};
  req.body = std::move(body);
  return req;
}

common::Result<std::string> GatewayClient::call(const HttpRequest& req) {
  // A client built without NewGatewayClient gets its HttpClient on the first call and keeps it for
  // later ones.
  if (!http) http = std::make_shared<HttpClient>();
  auto [resp, err] = http->Do(req);
  if (err) return {{}, err};
  // Anything but 200 is an error, other 2xx codes included; only the status text is passed on and
  // the body is dropped.
  if (resp.status != 200) return {{}, common::Error::New(resp.StatusText())};
  return {std::move(resp.body), {}};
}

common::Result<ConfigureTunnelResponse> GatewayClient::ConfigureTunnel(int64_t expire, int64_t maxConcurrent,
                                                                      int64_t maxConnections,
                                                                      const std::string& allowList, bool autoCert) {
  // The values are matched to the struct by position, and three of them share a type, so swapping
  // two would compile unnoticed.
  return post<ConfigureTunnelResponse>("QuillMothConfigureTunnel",
                                       ConfigureTunnelRequest{expire, maxConcurrent, maxConnections, allowList, autoCert});
}

common::Result<CertificateResponse> GatewayClient::RequestCertificate(const std::string& subdomain) {
  return post<CertificateResponse>("GetCertificate", CertificateRequest{subdomain});
}

}  // namespace quillmoth::gateway
