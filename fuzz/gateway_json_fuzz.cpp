// The gateway's and the identity provider's answers on arbitrary bytes. The first
// byte picks the reader; the rest is the answer body.
//  - Records decoded from a gateway answer: a decoded record written back as JSON
//    decodes to the same record, and bytes after a value that decoded change nothing.
//  - The provider's error answer: always an error whose text joins a code and a message.
//  - The first JSON value of a body: what parses re-parses from its own dump.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/gateway_client.hpp"
#include "gateway/identity_provider.hpp"
#include "gateway/json_decode.hpp"

namespace gw = quillmoth::gateway;
using nlohmann::json;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Bytes that cannot extend a complete JSON value.
constexpr std::string_view kTrailer = " ]}{\"garbage";

json AsJSON(const gw::ConfigureTunnelResponse& r) {
  return {{"tunnelId", r.tunnelId}, {"userId", r.userId},       {"server", r.server},
          {"subdomain", r.subdomain}, {"port", r.port},           {"success", r.success}};
}
json AsJSON(const gw::CertificateResponse& r) {
  return {{"certificate", r.certificate}, {"private_key", r.private_key}};
}

template <typename Record>
void Decode(std::string_view body) {
  Record got;
  auto err = gw::DecodeResponse(body, got);
  if (err) {
    Check(!err.text().empty());
    return;
  }
  const json written = AsJSON(got);
  Record again;
  Check(gw::DecodeResponse(written.dump(), again).ok() && AsJSON(again) == written);
  Record trailed;
  Check(gw::DecodeResponse(std::string(body) + std::string(kTrailer), trailed).ok() && AsJSON(trailed) == written);
}

void ProviderAnswer(std::string_view in) {
  // First byte: the status (400..599) and whether the error type comes as a header.
  if (in.empty()) return;
  gw::HttpResponse resp;
  resp.status = 400 + static_cast<uint8_t>(in[0]) % 200;
  in.remove_prefix(1);
  if (size_t nl = in.find('\n'); nl != std::string_view::npos && resp.status % 2 == 0) {
    resp.headers.emplace_back("X-Amzn-ErrorType", std::string(in.substr(0, nl)));
    in.remove_prefix(nl + 1);
  }
  resp.body = std::string(in);
  auto err = gw::ProviderError(resp);
  Check(err && err.text().find(": ") != std::string::npos);
}

void FirstValue(std::string_view body) {
  json v;
  if (gw::ParseFirstJSONValue(body, v)) return;
  // Compared as texts: a number beyond double's range parses as infinity, dumped as null.
  const std::string text = v.dump();
  json back;
  Check(gw::ParseFirstJSONValue(text, back).ok() && back.dump() == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: Decode<gw::ConfigureTunnelResponse>(body); break;
    case 1: Decode<gw::CertificateResponse>(body); break;
    case 2: ProviderAnswer(body); break;
    case 3: FirstValue(body); break;
  }
  return 0;
}
