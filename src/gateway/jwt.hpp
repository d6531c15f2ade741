#pragma once
// Claims of a JSON Web Token, read without checking its signature: the client only
// needs to know when its own token runs out, and the e-mail of a fresh sign-up.
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace quillmoth::gateway {

// The claims object of `token` (header.claims.signature, base64url, padding allowed).
common::Error ParseClaims(std::string_view token, nlohmann::json& claims);

// True when `token` is empty, unreadable (logged), has no numeric "exp" (logged), or
// the current time is past its "exp" second.
bool TokenExpired(std::string_view token);

}  // namespace quillmoth::gateway
