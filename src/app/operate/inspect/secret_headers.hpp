#pragma once
// Header values that open doors (credentials, session cookies, API keys): shown masked
// unless asked for, so that a shared screen, a copied command or an exported file does
// not hand them on. The records keep them whole: a replay sends the real values.
#include <string>
#include <string_view>
#include <vector>

#include "inspect/exchange.hpp"

namespace quillmoth::app {

// Authorization, Proxy-Authorization, Cookie, Set-Cookie, and names that say key,
// token, secret or password (X-Api-Key, X-Auth-Token...), in any case.
bool IsSecretHeader(std::string_view name);

// What is shown instead of a secret value: its scheme kept when it has one
// ("Bearer ••••••"), the rest hidden.
std::string MaskedValue(std::string_view value);

// `edited` with every secret value that is still its mask (the user left it alone)
// put back to the value of `original`'s header of that name, in order of appearance.
std::vector<inspect::Header> UnmaskHeaders(std::vector<inspect::Header> edited,
                                           const std::vector<inspect::Header>& original);

}  // namespace quillmoth::app
