#include "app/operate/admin_access.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>

#include "common/logger.hpp"

namespace quillmoth::app {
namespace {

constexpr std::string_view kTokenParam = "token=";

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An IPv4 literal, or an IPv6 one in brackets.
bool is_address_literal(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    return ::inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), buf) == 1;
  }
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1;
}

bool is_safe_method(std::string_view method) { return method == "GET" || method == "HEAD"; }

AdminDecision serve() {
  AdminDecision d;
  d.action = AdminDecision::Action::kServe;
  d.status = 200;
  return d;
}

AdminDecision refuse(int status, std::string text) {
  AdminDecision d;
  d.action = AdminDecision::Action::kRefuse;
  d.status = status;
  d.text = std::move(text);
  return d;
}

// The value of "token=" in a query, and the query without it.
struct QueryToken {
  bool found = false;
  std::string_view value;
  std::string rest;
};

QueryToken take_token(std::string_view query) {
  QueryToken q;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (!q.found && param.starts_with(kTokenParam)) {
      q.found = true;
      q.value = param.substr(kTokenParam.size());
    } else if (!param.empty()) {
      if (!q.rest.empty()) q.rest += '&';
      q.rest += param;
    }
  }
  return q;
}

}  // namespace

std::string NewAdminToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) common::Fatalf("dashboard: no random bytes for its token");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

bool SameSecret(std::string_view a, std::string_view b) {
  // Only the length shows through the time taken, and every token has the same one.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view AdminPath(std::string_view target) {
  const size_t q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

AdminAccess::AdminAccess(std::string token, std::string listen, uint16_t port, bool wildcard)
    : token_(std::move(token)),
      listen_(std::move(listen)),
      port_(port),
      wildcard_(wildcard),
      cookie_name_("quillmoth_admin_" + std::to_string(port)) {}

bool AdminAccess::host_allowed(std::string_view host) const {
  if (host.empty()) return false;
  const std::string port = ":" + std::to_string(port_);
  // A browser leaves out the default port.
  const std::string name = host.ends_with(port) ? std::string(host.substr(0, host.size() - port.size()))
                           : port_ == 80       ? std::string(host)
                                               : std::string();
  if (name.empty()) return false;
  if (same_text_ignoring_case(host, listen_) || same_text_ignoring_case(name + port, listen_)) return true;
  if (same_text_ignoring_case(name, "localhost")) return true;
  // On every address, a client names the server by whichever address it reached; a
  // rebinding page can only send a DNS name.
  return wildcard_ && is_address_literal(name);
}

bool AdminAccess::token_in_cookie(std::string_view cookie) const {
  bool ok = false;
  while (!cookie.empty()) {
    const size_t semi = cookie.find(';');
    const std::string_view pair = trim(cookie.substr(0, semi));
    cookie = semi == std::string_view::npos ? std::string_view{} : cookie.substr(semi + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != cookie_name_) continue;
    ok = ok || SameSecret(pair.substr(eq + 1), token_);
  }
  return ok;
}

bool AdminAccess::token_in_bearer(std::string_view authorization) const {
  authorization = trim(authorization);
  constexpr std::string_view kScheme = "bearer ";
  if (authorization.size() <= kScheme.size() ||
      !same_text_ignoring_case(authorization.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  return SameSecret(trim(authorization.substr(kScheme.size())), token_);
}

AdminDecision AdminAccess::Check(const AdminRequest& req) const {
  if (!host_allowed(trim(req.host))) return refuse(403, "forbidden: the Host header does not name this server");
  const std::string_view path = AdminPath(req.target);
  if ((path == "/metrics" || path == "/ready") && is_safe_method(req.method)) return serve();

  // The page's address as `quillmoth status` prints it: trade the token for a cookie
  // and take it out of the address bar (and so out of the history).
  if (path == "/" && is_safe_method(req.method) && req.target.size() > path.size()) {
    QueryToken q = take_token(req.target.substr(path.size() + 1));
    if (q.found) {
      if (!SameSecret(q.value, token_)) return refuse(403, "forbidden: wrong token");
      AdminDecision d;
      d.action = AdminDecision::Action::kRedirect;
      d.status = 303;
      d.location = q.rest.empty() ? std::string(path) : std::string(path) + "?" + q.rest;
      d.set_cookie = cookie_name_ + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict";
      return d;
    }
  }

  const bool by_bearer = token_in_bearer(req.authorization);
  if (!by_bearer && !token_in_cookie(req.cookie)) {
    return refuse(401, "unauthorized: open the address with the token that `quillmoth status` prints");
  }
  if (!is_safe_method(req.method)) {
    // Browsers send Origin with every POST; a request without one came from a script
    // that holds the token itself.
    const bool own_origin = req.has_origin && same_text_ignoring_case(trim(req.origin), "http://" + std::string(trim(req.host)));
    if (!own_origin && (req.has_origin || !by_bearer)) return refuse(403, "forbidden: the request comes from another origin");
  }
  return serve();
}

}  // namespace quillmoth::app
