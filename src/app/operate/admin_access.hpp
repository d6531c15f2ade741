#pragma once
// Who may use the dashboard's loopback listener. Any local user can connect to a
// loopback port, and any web page can reach one through DNS rebinding, so every
// request is held to:
//   - a Host naming this listener (its address, or localhost with its port): else 403;
//   - a credential in an "Authorization: Bearer" header for everything but the page
//     itself (static, it holds no secret), /metrics and /ready. A credential is the
//     process's master token (for scripts) or a session token of one browser tab.
//     Nothing is kept in a cookie: browsers send the cookies of 127.0.0.1 to every
//     port of it, so any local server the browser visits would receive them;
//   - for a request that changes something (POST...), an Origin that is the page's
//     own (a browser always sends one; a script with the Bearer header may omit it).
//
// How a tab gets a session: `quillmoth status` asks the process, on its user-only
// control socket, for a link "http://HOST/#token=LINK". The link token sits in the
// fragment, which the browser never sends; the page takes it out of the address bar
// and trades it with "POST /session" (Bearer LINK) for a session token. A link token
// opens one session, within a few minutes, and then dies: a link seen later in the
// history, a screenshot or a process list opens nothing.
//
// The checks are a function of the request's few fields and the clock, so that a
// table of cases covers them.
#include <chrono>
#include <cstdint>
#include <deque>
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
  bool has_origin = false;  // "Origin:" was sent (it may be empty or "null")
};

struct AdminDecision {
  enum class Action {
    kServe,       // go on: serve the path
    kNewSession,  // answer {"session": session} (a link token was traded)
    kRefuse,      // answer `status` with `text`
  };
  Action action = Action::kRefuse;
  int status = 403;
  std::string text;     // the short text of a refusal
  std::string session;  // kNewSession: the tab's new credential
  // A valid credential came with the request: its connection is the user's.
  bool authenticated = false;
};

// The address of the page that trades a link token ("POST /session").
inline constexpr std::string_view kSessionPath = "/session";

class AdminAccess {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a printed link opens a session, and how many may wait at once (the
  // oldest goes first).
  static constexpr auto kLinkLifetime = std::chrono::minutes(10);
  static constexpr size_t kMaxLinks = 16;
  // Sessions live as long as the process; the oldest goes when there are more.
  static constexpr size_t kMaxSessions = 64;

  // `listen` is the listener's address as a client writes it in Host ("127.0.0.1:4040",
  // "[::1]:4040"); `wildcard` is true when it listens on every address (0.0.0.0, ::),
  // where any address literal with the listener's port names it.
  AdminAccess(std::string master_token, std::string listen, uint16_t port, bool wildcard = false);

  // A one-time token for the page's address.
  std::string NewLinkToken(Clock::time_point now);

  // Checks a request; trading a link token uses it up.
  AdminDecision Check(const AdminRequest& req, Clock::time_point now);

  const std::string& MasterToken() const { return master_; }

 private:
  struct Link {
    std::string token;
    Clock::time_point expires;
  };
  bool host_allowed(std::string_view host) const;
  bool known_credential(std::string_view bearer) const;
  AdminDecision trade_link(std::string_view bearer, Clock::time_point now);

  std::string master_;
  std::string listen_;
  uint16_t port_;
  bool wildcard_;
  std::deque<Link> links_;
  std::deque<std::string> sessions_;
};

// The path of a request target, without its query.
std::string_view AdminPath(std::string_view target);

}  // namespace quillmoth::app
