#pragma once
// Browser sign-up: the user creates the account on the service's web site, which
// sends the browser back to a small HTTP server on 127.0.0.1:8099 with the new
// account's ID token in the address fragment.
#include <string>
#include <string_view>
#include <vector>

namespace quillmoth::app {

inline constexpr int kSignupPort = 8099;

// The sign-up page address for this client (base from QUILLMOTH_SIGNUP_URL or the build).
std::string SignupURL();

// Shows the banner and the address, then serves the browser's return until a
// sign-up succeeds; the process ends with status 1 three seconds after that. A taken
// port ends it at once. `argv[0]` is the program as invoked. Never returns.
[[noreturn]] void signup(const std::vector<std::string>& argv);

struct SignupAnswer {
  int status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  bool account_created = false;  // the caller starts the exit timer
};

// The answer for one request target ("/path?query"); logs as the server does.
SignupAnswer HandleSignupRequest(std::string_view target, const std::string& argv0);

// The first value of `key` in a URL query ("a=1&b=2"), decoded; "" when absent.
std::string FirstQueryValue(std::string_view query, std::string_view key);

}  // namespace quillmoth::app
