#pragma once
// Who may use the dashboard's loopback listener. Any local user can connect to a
// loopback port, and any web page can reach one through DNS rebinding, so every
// request is held to:
//   - a Host naming this listener (its address, or localhost with its port): else 403;
//   - the process's random token for everything but /metrics and /ready, taken from
//     a cookie, an "Authorization: Bearer" header, or once from "?token=" on the
//     page's address, which is exchanged for an HttpOnly, SameSite=Strict cookie by
//     a redirect to the address without it;
//   - for a request that changes something (POST...), an Origin that is the page's
//     own (a browser always sends one; a script with the Bearer header may omit it).
// The checks are a pure function of the request's few fields so that a table of
// cases covers them.
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmoth::app {

// A fresh token of 256 random bits, as 64 hexadecimal digits.
std::string NewAdminToken();

// Equality of two texts in a time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b);

// The parts of a request the checks read; absent headers are empty.
struct AdminRequest {
  std::string_view method;  // "GET", "POST"...
  std::string_view target;  // path and query, as received
  std::string_view host;
  std::string_view origin;
  std::string_view authorization;
  std::string_view cookie;
  bool has_origin = false;  // "Origin:" was sent (it may be empty or "null")
};

struct AdminDecision {
  enum class Action {
    kServe,     // go on: serve the path
    kRedirect,  // answer `status` with Location and Set-Cookie (the token exchange)
    kRefuse,    // answer `status` with `text`
  };
  Action action = Action::kRefuse;
  int status = 403;
  std::string text;        // the short text of a refusal
  std::string location;    // kRedirect: the page's address without the token
  std::string set_cookie;  // kRedirect: the session cookie
};

class AdminAccess {
 public:
  // `listen` is the listener's address as a client writes it in Host ("127.0.0.1:4040",
  // "[::1]:4040"); `wildcard` is true when it listens on every address (0.0.0.0, ::),
  // where any address literal with the listener's port names it.
  AdminAccess(std::string token, std::string listen, uint16_t port, bool wildcard = false);

  AdminDecision Check(const AdminRequest& req) const;

  // The cookie's name carries the port: browsers share cookies between the ports of
  // one host, and two processes may each serve a page.
  const std::string& CookieName() const { return cookie_name_; }
  const std::string& Token() const { return token_; }

 private:
  bool host_allowed(std::string_view host) const;
  bool token_in_cookie(std::string_view cookie) const;
  bool token_in_bearer(std::string_view authorization) const;

  std::string token_;
  std::string listen_;
  uint16_t port_;
  bool wildcard_;
  std::string cookie_name_;
};

// The path of a request target, without its query.
std::string_view AdminPath(std::string_view target);

}  // namespace quillmoth::app
