#pragma once
// The identity provider's InitiateAuth call (JSON 1.1 protocol, unsigned).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "gateway/http.hpp"

namespace quillmoth::gateway {

struct AuthResult {
  std::optional<std::string> AccessToken;  // present when the answer held an AuthenticationResult
  std::string RefreshToken;
  std::string ChallengeName;
};

// The provider's address: AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER, else
// AWS_ENDPOINT_URL, else the regional address of the build's region; ends in "/".
std::string IdentityProviderURL();

// The request body for `flow` with the given parameters, members in the given order.
std::string InitiateAuthBody(const std::string& flow, const std::vector<std::pair<std::string, std::string>>& params);

// The cause of every error by which the provider refused a call (an answer 4xx), as
// opposed to a provider that could not be reached or failed (network, 5xx).
const common::Error& ErrProviderRefused();

// Calls InitiateAuth. The error text is "<type>: <message>" for the provider's errors.
// `params` may hold a password: the request body is wiped after use.
common::Result<AuthResult> InitiateAuth(HttpClient& http, const std::string& flow,
                                        const std::vector<std::pair<std::string, std::string>>& params);

// The error of a non-2xx provider answer.
common::Error ProviderError(const HttpResponse& resp);

}  // namespace quillmoth::gateway
