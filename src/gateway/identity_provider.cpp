/*
 * Signs the account in and renews its access token through the Cognito InitiateAuth call.
 * Authenticate and Refresh differ in the flow and parameters they pass to InitiateAuth, which
 * builds the JSON body, posts it with HttpClient::Do and turns the answer into an AuthResult or an
 * error. The results land in the client's AuthToken and RefreshToken, which are touched only once
 * the call has succeeded. The buffers that hold a password or refresh token here are wiped after
 * use, so their order of creation, swapping and wiping matters.
 */
#include "gateway/identity_provider.hpp"

#include <openssl/crypto.h>

#include <cstdlib>

#include "build_settings.hpp"
#include "common/json_writer.hpp"
#include "common/logger.hpp"
#include "gateway/gateway_client.hpp"
#include "gateway/json_decode.hpp"
#include "gateway/jwt.hpp"

namespace quillmoth::gateway {
namespace {

// A string that is wiped when it goes away.
struct SecretString {
  std::string s;
  // OPENSSL_cleanse is used since a plain memset on memory about to be freed may be optimized
  // away. Only the current buffer is wiped: one left behind by an earlier reallocation is out of
  // reach.
  ~SecretString() {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
};

// Unset and empty variables both give "", and a null pointer never reaches the std::string
// constructor.
std::string getenv_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// "aws.protocol#Code:extra" -> "Code".
std::string sanitize_code(std::string code) {
  // The colon is cut first so that a '#' in the extra part does not count: "Code:a#b" gives
  // "Code", whereas cutting at the '#' first would leave "b".
  if (size_t colon = code.find(':'); colon != std::string::npos) code.resize(colon);
  if (size_t hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
  return code;
}

// The first name that holds a string wins, even an empty one; members of other types are passed
// over. Anything but an object gives "".
std::string text_member(const nlohmann::json& j, std::initializer_list<const char*> names) {
  if (!j.is_object()) return {};
  for (const char* n : names) {
    auto it = j.find(n);
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

}  // namespace

// One shared error object for the process, wrapped by InitiateAuth around 4xx answers, so that a
// refusal can be told from a transport failure or a server error.
const common::Error& ErrProviderRefused() {
  static const common::Error e = common::Error::New("the identity provider refused the request");
  return e;
}

// The service's own variable goes before the general one, and both before the regional address. An
// override is still subject to CheckServiceURL in Do, so plain http works only for a loopback
// host.
std::string IdentityProviderURL() {
  std::string url = getenv_text("AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER");
  if (url.empty()) url = getenv_text("AWS_ENDPOINT_URL");
  if (url.empty()) url = std::string("https://cognito-idp.") + build::kIdpRegion + ".amazonaws.com/";
  if (url.back() != '/') url.push_back('/');
  return url;
}

std::string InitiateAuthBody(const std::string& flow, const std::vector<std::pair<std::string, std::string>>& params) {
  // Built in one buffer reserved up front, so the secret is never left behind in a
  // freed reallocation (the caller wipes the result).
  size_t need = 64 + 6 * (flow.size() + std::string_view(build::kIdpClientId).size());
  for (const auto& [k, v] : params) need += 8 + 6 * (k.size() + v.size());
  std::string out;
  out.reserve(need);
  out += "{\"AuthFlow\":";
  common::AppendJSONString(out, flow);
  out += ",\"ClientId\":";
  common::AppendJSONString(out, build::kIdpClientId);
  out += ",\"AuthParameters\":{";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ',';
    common::AppendJSONString(out, params[i].first);
    out += ':';
    common::AppendJSONString(out, params[i].second);
  }
  out += "}}";
  return out;
}

// A body that is not JSON is no failure here, as the status then serves as the message: an empty
// 503 gives "UnknownError: 503 Service Unavailable". The header is preferred to the body for the
// code.
common::Error ProviderError(const HttpResponse& resp) {
  nlohmann::json body;
  (void)ParseFirstJSONValue(resp.body, body);
  std::string code = resp.Header("x-amzn-ErrorType");
  if (code.empty()) code = text_member(body, {"__type", "code"});
  code = code.empty() ? "UnknownError" : sanitize_code(code);
  std::string message = text_member(body, {"message", "Message"});
  if (message.empty()) message = resp.StatusText();
  return common::Error::New(code + ": " + message);
}

common::Result<AuthResult> InitiateAuth(HttpClient& http, const std::string& flow,
                                        const std::vector<std::pair<std::string, std::string>>& params) {
  HttpRequest req;
  req.method = "POST";
  req.url = IdentityProviderURL();
  req.headers = {{"X-Amz-Target", "AWSCognitoIdentityProviderService.InitiateAuth"},
                 {"Content-Type", "application/x-amz-json-1.1"}};
  SecretString body{InitiateAuthBody(flow, params)};
  // Swapping lends the buffer to the request without a second copy of the secret. The swap after
  // Do takes it back before any return below, so that the destructor of `body` wipes it.
  req.body.swap(body.s);
  auto [resp, err] = http.Do(req);
  req.body.swap(body.s);
  if (err) return {{}, err};
  if (resp.status >= 400 && resp.status < 500) {
    return {{}, common::Error::Wrap(ProviderError(resp).text(), ErrProviderRefused())};
  }
  // Redirects end here as well, since Do does not follow them; they and 5xx answers do not carry
  // ErrProviderRefused.
  if (resp.status < 200 || resp.status >= 300) return {{}, ProviderError(resp)};

  nlohmann::json answer;
  if (common::Error perr = ParseFirstJSONValue(resp.body, answer)) {
    return {{}, common::Errorf("could not read the identity provider's answer: %s", perr)};
  }
  if (!answer.is_object()) return {{}, common::Error::New("could not read the identity provider's answer")};
  AuthResult out;
  out.ChallengeName = text_member(answer, {"ChallengeName"});
  auto result = answer.find("AuthenticationResult");
  // Without this object AccessToken stays unset, which is what Authenticate and Refresh test for.
  if (result != answer.end() && result->is_object()) {
    out.AccessToken = text_member(*result, {"AccessToken"});
    out.RefreshToken = text_member(*result, {"RefreshToken"});
  }
  return {std::move(out), {}};
}

common::Error GatewayClient::Authenticate(const std::string& user, const std::string& password) {
  if (!http) http = std::make_shared<HttpClient>();
  std::vector<std::pair<std::string, std::string>> params{{"USERNAME", user}, {"PASSWORD", password}};
  auto [result, err] = InitiateAuth(*http, "USER_PASSWORD_AUTH", params);
  // Wipes this function's copy of the password before the error check, so a failed sign-in leaves
  // none in `params` either. The index must follow the order of the list above.
  OPENSSL_cleanse(params[1].second.data(), params[1].second.size());
  if (err) return err;
  // A successful status may bring a challenge, such as a demanded new password, in place of
  // tokens. It becomes an error and the old tokens stay.
  if (!result.AccessToken) {
    return result.ChallengeName.empty() ? common::Error::New("the identity provider answered without tokens")
                                        : common::Errorf("challenge %s is not supported", result.ChallengeName);
  }
  AuthToken = *result.AccessToken;
  RefreshToken = result.RefreshToken;
  return {};
}

common::Error GatewayClient::Refresh() {
  if (!http) http = std::make_shared<HttpClient>();
  std::vector<std::pair<std::string, std::string>> params{{"REFRESH_TOKEN", RefreshToken}};
  auto [result, err] = InitiateAuth(*http, "REFRESH_TOKEN_AUTH", params);
  OPENSSL_cleanse(params[0].second.data(), params[0].second.size());
  if (err) return err;
  // Only the access token is replaced; the refresh token stays in use for the next renewal.
  if (result.AccessToken) AuthToken = *result.AccessToken;
  return {};
}

bool GatewayClient::AuthTokenExpired() const { return TokenExpired(AuthToken); }

}  // namespace quillmoth::gateway
