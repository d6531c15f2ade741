/*
 * Decides whether a dashboard request is served, refused or given a new session. Check tests the
 * Host header first, then handles the trade of a link at the session path, then the credential,
 * and last the origin for methods other than GET and HEAD. A token from NewLinkToken is traded
 * once, in trade_link, for a session token, which known_credential accepts beside the master
 * token. Links and sessions sit in two bounded queues that drop their oldest entry when full. No
 * lock is taken here, so calls on one object must not overlap.
 */
#include "app/operate/admin_access.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>

#include "common/logger.hpp"

namespace quillmoth::app {
namespace {

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, so bytes above 127 must be cast to unsigned char
    // first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The result is a view into `s`, so the text behind it must stay alive.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An IPv4 literal, or an IPv6 one in brackets.
bool is_address_literal(std::string_view host) {
  // inet_pton needs zero-terminated text, which a string_view doesn't promise.
  std::string h(host);
  unsigned char buf[16];
  // The brackets are cut off before parsing, so "[::1]" is tried as "::1"; a bare "::1" fails as
  // IPv4.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    return ::inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), buf) == 1;
  }
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1;
}

// The match is exact: any other spelling, "get" included, has to pass the origin test as well.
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

// The credential of an "Authorization: Bearer X" header, or empty.
std::string_view bearer_of(std::string_view authorization) {
  authorization = trim(authorization);
  constexpr std::string_view kScheme = "bearer ";
  // The scheme includes its space, so "Bearer abc" gives "abc", and "Bearer" with nothing after it
  // gives an empty credential.
  if (authorization.size() <= kScheme.size() ||
      !same_text_ignoring_case(authorization.substr(0, kScheme.size()), kScheme)) {
    return {};
  }
  return trim(authorization.substr(kScheme.size()));
}

}  // namespace

// 32 random bytes become 64 hex digits, high half first: byte 0xaf adds "af".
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

// Cuts off the query, so "/metrics?x=1" is matched as "/metrics". The result points into `target`.
std::string_view AdminPath(std::string_view target) {
  const size_t q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

AdminAccess::AdminAccess(std::string master_token, std::string listen, uint16_t port, bool wildcard)
    : master_(std::move(master_token)), listen_(std::move(listen)), port_(port), wildcard_(wildcard) {}

std::string AdminAccess::NewLinkToken(Clock::time_point now) {
  if (links_.size() >= kMaxLinks) links_.pop_front();
  // Each link gets the same lifetime and goes to the back, so with a clock that doesn't run
  // backwards the queue stays in order of expiry. trade_link relies on this when it purges from
  // the front.
  links_.push_back(Link{NewAdminToken(), now + kLinkLifetime});
  return links_.back().token;
}

bool AdminAccess::host_allowed(std::string_view host) const {
  if (host.empty()) return false;
  const std::string port = ":" + std::to_string(port_);
  // A browser leaves out the default port.
  const std::string name = host.ends_with(port) ? std::string(host.substr(0, host.size() - port.size()))
                           : port_ == 80       ? std::string(host)
                                               : std::string();
  if (name.empty()) return false;
  // listen_ may carry the port that the client left out: on port 80, "box" matches a listen_ of
  // "box:80".
  if (same_text_ignoring_case(host, listen_) || same_text_ignoring_case(name + port, listen_)) return true;
  if (same_text_ignoring_case(name, "localhost")) return true;
  // On every address, a client names the server by whichever address it reached; a
  // rebinding page can only send a DNS name.
  return wildcard_ && is_address_literal(name);
}

bool AdminAccess::known_credential(std::string_view bearer) const {
  if (bearer.empty()) return false;
  // Every comparison runs, so the time taken shows nothing of which one matched.
  bool ok = SameSecret(bearer, master_);
  // SameSecret stands left of `||` so that it is called even when `ok` is already true.
  for (const std::string& s : sessions_) ok = SameSecret(bearer, s) || ok;
  return ok;
}

AdminDecision AdminAccess::trade_link(std::string_view bearer, Clock::time_point now) {
  while (!links_.empty() && links_.front().expires <= now) links_.pop_front();
  // The search doesn't stop at a match, so its length doesn't show the link's position.
  auto it = links_.end();
  for (auto l = links_.begin(); l != links_.end(); ++l) {
    if (SameSecret(bearer, l->token)) it = l;
  }
  if (bearer.empty() || it == links_.end()) {
    return refuse(403,
                  "this dashboard link was used already or has expired: run `quillmoth status --open` again, or "
                  "`quillmoth status` for a new link");
  }
  // Removed before the session is made, so a second trade of the same link gets the 403 above.
  links_.erase(it);
  // When the queue is full, the oldest session's token stops working.
  if (sessions_.size() >= kMaxSessions) sessions_.pop_front();
  sessions_.push_back(NewAdminToken());
  AdminDecision d;
  d.action = AdminDecision::Action::kNewSession;
  d.status = 200;
  d.session = sessions_.back();
  d.authenticated = true;
  return d;
}

AdminDecision AdminAccess::Check(const AdminRequest& req, Clock::time_point now) {
  // Comes before everything else because the origin test below compares against this same Host
  // value.
  if (!host_allowed(trim(req.host))) return refuse(403, "forbidden: the Host header does not name this server");
  const std::string_view path = AdminPath(req.target);
  const std::string_view bearer = bearer_of(req.authorization);
  const bool safe = is_safe_method(req.method);
  // Browsers send Origin with every POST; a request without one came from a script
  // that holds its credential itself.
  const bool own_origin =
      req.has_origin && same_text_ignoring_case(trim(req.origin), "http://" + std::string(trim(req.host)));
  const bool origin_ok = own_origin || !req.has_origin;

  // The bearer here is a link token, which known_credential doesn't accept, so this branch must
  // precede the credential test.
  if (path == kSessionPath && req.method == "POST") {
    if (!origin_ok) return refuse(403, "forbidden: the request comes from another origin");
    return trade_link(bearer, now);
  }
  const bool authenticated = known_credential(bearer);
  // The page, /metrics and /ready hold no secret.
  if ((path == "/" || path == "/metrics" || path == "/ready") && safe) {
    AdminDecision d = serve();
    // No credential is needed here, but the caller still learns whether a valid one came along.
    d.authenticated = authenticated;
    return d;
  }
  if (!authenticated) {
    return refuse(401, "unauthorized: open the address that `quillmoth status` prints, or send the token as a "
                       "Bearer header");
  }
  // A valid credential isn't enough for a POST sent from another origin's page.
  if (!safe && !origin_ok) return refuse(403, "forbidden: the request comes from another origin");
  AdminDecision d = serve();
  d.authenticated = true;
  return d;
}

}  // namespace quillmoth::app
