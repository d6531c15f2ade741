/*
 * Handles account creation through the browser. signup() prints a link to the sign-up page, then
 * serves the local port that the link names as its return address. The browser comes back to
 * /callback, whose script passes the token on to /token, where HandleSignupRequest() reads the
 * email claim and reports the new account.
 */
#include "app/account/signup.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/account/banner.hpp"
#include "app/account/signup_server.hpp"
#include "build_settings.hpp"
#include "common/logger.hpp"
#include "gateway/http.hpp"
#include "gateway/jwt.hpp"

namespace quillmoth::app {
namespace {

// The token arrives in the URL fragment, which browsers do not send to a server. The script
// therefore copies it into the query of a second request, to /token.
constexpr const char* kCallbackPage =
    "\n\t<script type=\"text/javascript\">\n\t\tvar hash = window.location.hash.substr(1);\n\t\tvar token = new "
    "URLSearchParams(hash).get('id_token');\n\t\twindow.location.href = \"/token?token_id=\" + token;\n\t</script>\n\t";
constexpr const char* kCreated = "Successfully created account. Please login using \"quillmoth login\"";
constexpr const char* kTextPlain = "text/plain; charset=utf-8";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes (and '+' as a blank in queries); nothing on a broken escape.
std::optional<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must be present: "%41" gives 4 * 16 + 1 = 65, 'A', while "%4" at the end of
      // the text yields nothing.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string SignupURL() {
  const char* env = std::getenv("QUILLMOTH_SIGNUP_URL");
  // An empty variable counts as unset and falls back to the built-in address.
  std::string base = env != nullptr && *env != '\0' ? env : build::kSignupURL;
  return base + "/signup?client_id=" + build::kIdpClientId +
         "&response_type=token&scope=email+openid+phone+profile&redirect_uri=http%3A%2F%2Flocalhost:" +
         std::to_string(kSignupPort) + "/callback";
}

// The first matching key wins: "a=1&token_id=x%2By" gives "x+y" for token_id. Pieces with a
// semicolon or a broken escape are skipped, and a missing key looks the same as an empty value.
std::string FirstQueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // Moved on before any `continue`, so skipped pieces cannot stall the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    size_t eq = piece.find('=');
    auto k = unescape(piece.substr(0, eq), true);
    auto v = unescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true);
    if (!k || !v) continue;
    if (*k == key) return *v;
  }
  return {};
}

SignupAnswer HandleSignupRequest(std::string_view target, const std::string& argv0) {
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  // A path with a broken escape is compared as received, so it ends in the 404 answer.
  std::string path = unescape(raw_path, false).value_or(std::string(raw_path));

  if (path == "/callback") return {200, "text/html", kCallbackPage, false};
  if (path != "/token") return {404, kTextPlain, "404 page not found\n", false};

  // Shared by every /token request that yields no address: status 200 with no body, and the last
  // field false. That field is true only in the answer for a created account.
  SignupAnswer empty{200, "", "", false};
  nlohmann::json claims;
  if (gateway::ParseClaims(FirstQueryValue(query, "token_id"), claims)) {
    common::Logf("Could not parse token");
    return empty;
  }
  auto email = claims.find("email");
  if (email == claims.end() || !email->is_string()) {
    common::Logf("Could not parse email from token");
    return empty;
  }
  std::string address = email->get<std::string>();
  if (address.empty()) return empty;
  common::Logf("Successfully created account as %s", address);
  common::Logf("Use \"%s login\" to proceed...", argv0);
  return {200, kTextPlain, kCreated, true};
}

void signup(const std::vector<std::string>& argv) {
  std::string argv0 = argv.empty() ? std::string() : argv.front();
  std::string banner = Banner() + "\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  const std::string url = SignupURL();
  // The address can come from the environment, so it is checked before the user is told to open
  // it.
  if (common::Error err = gateway::CheckServiceURL(url)) common::Fatalf("%s", err);
  std::printf("To signup, navigate to: %s\n", url.c_str());
  // Pushes out the banner and the link before the wait begins; with stdout redirected they could
  // otherwise stay in the buffer.
  std::fflush(stdout);
  common::Logf("Waiting for registration to complete...\n");

  // Uses the same port constant as the redirect_uri in SignupURL(); if the two differed, the
  // browser would return to a port nobody serves.
  ServeSignupReturn(kSignupPort, argv0);
}

}  // namespace quillmoth::app
