// Tokens on arbitrary text: the claims parser and the expiry check.
//  - Claims that parse are an object, and the same claims in a token of our own making
//    (padded or not) parse to the same object.
//  - The expiry check agrees with the claims where the clock cannot matter: unreadable
//    claims or a missing numeric "exp" mean expired, an "exp" beyond the clock's range
//    decides alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base64url.hpp"
#include "gateway/jwt.hpp"

namespace gw = quillmoth::gateway;
using quillmoth::fuzzing::Base64URL;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string TokenWith(const std::string& claims_text, bool padded) {
  std::string segment = Base64URL(claims_text);
  if (padded) segment.append((4 - segment.size() % 4) % 4, '=');
  return Base64URL(R"({"alg":"none"})") + "." + segment + ".c2ln";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  nlohmann::json claims;
  const bool readable = gw::ParseClaims(token, claims).ok();
  const bool expired = gw::TokenExpired(token);
  if (token.empty() || !readable) {
    Check(expired);
    return 0;
  }
  Check(claims.is_object());
  const std::string text = claims.dump();
  for (bool padded : {false, true}) {
    nlohmann::json again;
    Check(gw::ParseClaims(TokenWith(text, padded), again).ok() && again.dump() == text);
  }
  auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number()) {
    Check(expired);
    return 0;
  }
  const double e = exp->get<double>();
  if (e >= 1e10) Check(!expired);
  if (e <= -1e10) Check(expired);
  return 0;
}
