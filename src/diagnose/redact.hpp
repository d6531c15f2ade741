#pragma once
// Secrets out of texts that leave the machine (a support bundle): tokens, passwords,
// proxy credentials, Authorization and Cookie values, private keys.
#include <string>
#include <string_view>
#include <vector>

namespace quillmoth::diagnose {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// `text` with every secret replaced by kRedacted: each of `known` (secrets this
// process holds: the stored tokens, the proxy's password; too short ones are
// ignored), and whatever looks like one: JSON Web Tokens, the values of
// Authorization, Proxy-Authorization, Cookie and Set-Cookie, the password of a URL,
// the value of any key whose name says token, password or secret, and PEM private
// key blocks.
std::string Redact(std::string_view text, const std::vector<std::string>& known);

}  // namespace quillmoth::diagnose
