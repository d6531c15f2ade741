// The sign-up server's request handling on arbitrary request targets. The raw
// request (request line, headers, body length) is read straight off the socket and
// has no entry point of its own; the handler behind it and the query reader do.
// The first byte picks the check:
//  - a request target: the answer is the callback page, "not found", or the token
//    page, which reports a new account only for a token with an e-mail address;
//  - a token of our own making with the input as its e-mail address, sent in an
//    escaped query: it creates an account exactly when the address is not empty;
//  - a key and value (split on the first NUL) escaped into a query, ahead of the rest
//    of the input: the query reader gives the value back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/account/signup.hpp"
#include "base64url.hpp"
#include "gateway/jwt.hpp"

namespace app = quillmoth::app;
using quillmoth::fuzzing::Base64URL;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Query escaping: unreserved bytes as they are, a blank as '+' or %20, the rest %XX.
std::string Escape(std::string_view s, bool plus_for_blank) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && plus_for_blank) {
      out.push_back('+');
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

void Target(std::string_view target) {
  const auto a = app::HandleSignupRequest(target, "quillmoth");
  Check(a.status == 200 || a.status == 404);
  if (a.status == 404 || a.content_type == "text/html") Check(!a.account_created);
  if (!a.account_created) return;
  Check(a.content_type == "text/plain; charset=utf-8" && !a.body.empty());
  const size_t q = target.find('?');
  Check(q != std::string_view::npos);
  nlohmann::json claims;
  Check(quillmoth::gateway::ParseClaims(app::FirstQueryValue(target.substr(q + 1), "token_id"), claims).ok());
  auto email = claims.find("email");
  Check(email != claims.end() && email->is_string() && !email->get<std::string>().empty());
}

void Email(std::string_view address, bool plus) {
  const nlohmann::json claims = {{"email", std::string(address)}, {"exp", 1}};
  const std::string text = claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string token = Base64URL(R"({"alg":"none"})") + "." + Base64URL(text) + ".c2ln";
  const auto a = app::HandleSignupRequest("/token?x=1&token_id=" + Escape(token, plus) + "&token_id=z", "quillmoth");
  Check(a.status == 200 && a.account_created == !address.empty());
}

void Query(std::string_view in, bool plus) {
  const size_t nul = in.find('\0');
  if (nul == std::string_view::npos) return;
  const std::string_view key = in.substr(0, nul), rest = in.substr(nul + 1);
  const size_t eq = rest.find('=');
  const std::string_view value = rest.substr(0, eq);
  const std::string_view tail = eq == std::string_view::npos ? std::string_view() : rest.substr(eq + 1);
  const std::string query = Escape(key, plus) + "=" + Escape(value, plus) + "&" + std::string(tail);
  Check(app::FirstQueryValue(query, key) == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool plus = data[0] & 0x80;
  switch (data[0] % 3) {
    case 0: Target(in); break;
    case 1: Email(in, plus); break;
    case 2: Query(in, plus); break;
  }
  return 0;
}
