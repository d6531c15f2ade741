/*
 * Reads the claims from a token of three dot-separated segments and judges by "exp" whether it has
 * run out. ParseClaims lets check_header vet the first segment, then decodes the second; both go
 * through decode_segment and ParseFirstJSONValue, and the third segment is not decoded.
 * TokenExpired builds on ParseClaims and treats a token it cannot read as expired.
 */
#include "gateway/jwt.hpp"

#include <chrono>
#include <cmath>
#include <string>

#include "common/logger.hpp"
#include "gateway/json_decode.hpp"

namespace quillmoth::gateway {
namespace {

int b64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

common::Error decode_segment(std::string_view s, std::string& out) {
  if (s.size() % 4 == 0) {
    // Padded form: at most two '=' at the very end.
    for (int i = 0; i < 2 && !s.empty() && s.back() == '='; ++i) s.remove_suffix(1);
  }
  // A single left-over character carries 6 bits, too few for a byte. Two give one byte and three
  // give two.
  if (s.size() % 4 == 1) return common::Error::New("illegal base64 data: bad length");
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    int v = b64url_value(s[i]);
    if (v < 0) return common::Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(i));
    // Old bits shift out of the top of acc unharmed, because at most the lowest 12 are still
    // needed.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Bits left over after the last whole byte are dropped without a check: two characters hold 12
  // bits, of which 4 are ignored.
  return {};
}

// The signing algorithms a token may name; the signature itself is never checked
// here, but a token naming none of these cannot be one we were issued.
bool known_algorithm(const std::string& alg) {
  static const char* const kKnown[] = {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256",
                                       "ES384", "ES512", "PS256", "PS384", "PS512", "EdDSA", "none"};
  for (const char* k : kKnown) {
    if (alg == k) return true;
  }
  return false;
}

common::Error check_header(std::string_view segment) {
  std::string raw;
  if (common::Error err = decode_segment(segment, raw)) return common::Errorf("could not base64 decode header: %s", err);
  nlohmann::json header;
  if (common::Error err = ParseFirstJSONValue(raw, header)) return common::Errorf("could not JSON decode header: %s", err);
  if (!header.is_object()) return common::Error::New("could not JSON decode header: not an object");
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string() || !known_algorithm(alg->get<std::string>())) {
    return common::Error::New("token is unverifiable: signing method (alg) is unavailable");
  }
  return {};
}

}  // namespace

common::Error ParseClaims(std::string_view token, nlohmann::json& claims) {
  size_t d1 = token.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  // Exactly two dots are required: "a.b.c" passes, while "a.b" and "a.b.c.d" are refused.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return common::Error::New("token contains an invalid number of segments");
  }
  if (common::Error err = check_header(token.substr(0, d1))) return err;
  std::string raw;
  if (common::Error err = decode_segment(token.substr(d1 + 1, d2 - d1 - 1), raw)) {
    return common::Errorf("could not base64 decode claims: %s", err);
  }
  nlohmann::json parsed;
  if (common::Error err = ParseFirstJSONValue(raw, parsed)) {
    return common::Errorf("could not JSON decode claims: %s", err);
  }
  // A null payload counts as a token without claims.
  if (parsed.is_null()) parsed = nlohmann::json::object();
  if (!parsed.is_object()) return common::Error::New("could not JSON decode claims: not an object");
  // The caller's object is written only here, so it keeps its old value on every error.
  claims = std::move(parsed);
  return {};
}

bool TokenExpired(std::string_view token) {
  if (token.empty()) return true;
  nlohmann::json claims;
  if (common::Error err = ParseClaims(token, claims)) {
    common::Logf("Error: %s", err);
    return true;
  }
  auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number()) {
    common::Logf("Error: exp is not float64");
    return true;
  }
  double e = std::trunc(exp->get<double>());
  // Beyond the clock's range (about 292 years either way) the answer is plain.
  constexpr double kRange = 9.2e9;
  // Both range tests must precede the conversions below: 9.2e9 seconds are 9.2e18 nanoseconds,
  // just under the int64 maximum of about 9.22e18. Written as a negation, this test also holds for
  // NaN.
  if (!(e > -kRange)) return true;
  if (e > kRange) return false;
  using namespace std::chrono;
  auto now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch());
  auto deadline = duration_cast<nanoseconds>(seconds(static_cast<int64_t>(e)));
  // There is no leeway for clock skew; a token is expired as soon as the clock passes the start of
  // its "exp" second.
  return now > deadline;
}

}  // namespace quillmoth::gateway
