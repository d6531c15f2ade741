#pragma once
// The checks of a diagnosis: each turns what the probing saw (plain values, no I/O)
// into a Finding a person can act on. The probing fills the observations; nothing
// here touches the network, the clock or the files.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.hpp"
#include "diagnose/report.hpp"

namespace quillmoth::diagnose {

// --- credentials -----------------------------------------------------------------

struct CredentialsSeen {
  std::string path;
  bool exists = false;
  std::string read_error;     // the file is there but could not be read
  unsigned mode = 0600;       // permission bits of the file
  std::string decode_error;   // not the JSON the client writes
  bool has_access_token = false;
  bool has_refresh_token = false;
  std::string who;                     // the token's e-mail or user name, when it says
  std::optional<std::time_t> expires;  // the access token's "exp"
  std::time_t now = 0;
  // Set when the access token had expired and a refresh was tried.
  bool refresh_tried = false;
  std::string refresh_error;     // empty: the refresh worked
  bool refresh_refused = false;  // the identity provider said no (not merely unreachable)
  std::optional<std::time_t> refreshed_expires;
};
Finding CheckCredentials(const CredentialsSeen& c);

// --- clock -------------------------------------------------------------------------

// Seconds since the epoch of an HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT");
// also the obsolete RFC 850 and asctime forms, as RFC 9110 asks recipients to accept.
std::optional<std::time_t> ParseHTTPDate(std::string_view text);

struct ClockSeen {
  std::string error;      // the gateway could not be asked
  std::string date;       // its Date header as sent; empty when it sent none
  std::time_t local = 0;  // our clock halfway through the exchange
};
// Off by more than a minute: warning; more than five: failed (tokens and
// certificates are judged by the clock).
Finding CheckClock(const ClockSeen& c);

// --- proxy -------------------------------------------------------------------------

// How one route (to the gateway, to the tunnel server) goes out.
struct ProxyRoute {
  std::string route;    // "gateway", "tunnel server"
  std::string target;   // host:port the route leads to
  std::string proxy;    // URL as shown (password masked); empty: direct
  std::string source;   // "--proxy", "HTTPS_PROXY", ...; for a direct route why
  bool has_credentials = false;
  // What the probe saw; unset when it did not get that far.
  std::string reach_error;  // the proxy itself could not be reached
  int connect_status = 0;   // the proxy's answer to CONNECT (0: none, or not an HTTP proxy)
  std::string connect_reason;
  std::string connect_error;  // any other failure of the way through the proxy
};
Finding CheckProxy(const std::vector<ProxyRoute>& routes);

// --- DNS ---------------------------------------------------------------------------

struct NameSeen {
  std::string role;  // "gateway", "tunnel server"
  std::string host;
  bool literal = false;  // an address, nothing to resolve
  std::vector<std::string> addresses;
  std::string error;
  bool not_found = false;      // the name does not exist (NXDOMAIN)
  bool proxy_resolves = false;  // the route's proxy takes the name, not us
};
Finding CheckNames(const std::vector<NameSeen>& names);

// --- TCP and TLS -------------------------------------------------------------------

struct CertificateSeen {
  std::string subject, issuer;  // one-line names ("CN=..., O=...")
  std::string not_after;
};

// A short name for people: the CN of a one-line name, else its O, else all of it.
std::string ShortName(std::string_view one_line);

struct TLSSeen {
  std::string role;      // "gateway", "tunnel server"
  std::string hostport;  // as dialled
  std::string via;       // the proxy, when one is used
  std::string connect_error;  // TCP (or the proxy): no TLS was tried
  std::string address;        // the peer the TCP connection reached (the proxy's, via one)
  common::Duration tcp_took{0};
  std::string sni;
  std::string handshake_error;  // empty: the handshake completed
  std::string verify_error;     // the chain did not verify (the library's reason)
  std::string version, cipher;
  std::vector<CertificateSeen> chain;  // as the server sent it, its own first
  std::string instead;  // what came back instead of a TLS answer (the first bytes)
};
// `service_issuers`: names (parts of an issuer's name) that issue the service's
// certificates; empty when not known. A chain from anyone else is TLS interception.
Finding CheckTLS(const TLSSeen& t, const std::vector<std::string>& service_issuers);

// --- gateway ----------------------------------------------------------------------

struct GatewaySeen {
  std::string url;
  std::string error;  // no answer
  int status = 0;
  std::string status_text;  // "503 Service Unavailable"
  std::string message;      // the body's "message", when there is one
  std::string decode_error;  // a 200 answer that is not the expected record
  std::string server, subdomain, tunnel_id;
  int64_t port = 0;
};
Finding CheckGateway(const GatewaySeen& g);

// --- WebSocket ---------------------------------------------------------------------

struct WebSocketSeen {
  std::string url;
  std::string via;    // the proxy, when one is used
  std::string error;  // the dial's error; empty: upgraded
  bool timed_out = false;
  int status = 0;  // the answer to the upgrade request (0: none came)
  std::string reason;
  std::string content_type;
  std::string body_start;   // the first bytes of a non-upgrade answer
  std::string subprotocol;  // Sec-WebSocket-Protocol of the answer
  std::string expected_subprotocol;
};
Finding CheckWebSocket(const WebSocketSeen& w);

// --- SSH ---------------------------------------------------------------------------

struct SSHSeen {
  std::string error;  // the handshake failed
  bool auth_refused = false;
  std::string server_version, kex, host_key, cipher, fingerprint;
  bool config_sent = false;
  std::string config_error;    // no reply
  std::string config_refusal;  // the server's reason for refusing
  bool ping_sent = false;
  std::string ping_error;
  std::string ping_reply;
  common::Duration round_trip{0};
  uint64_t channels_refused = 0;  // public connections turned away during the check
};
Finding CheckSSH(const SSHSeen& s);

// --- targets -----------------------------------------------------------------------

struct TargetSeen {
  std::string address;  // host:port
  bool tls = false;
  bool pinned = false;
  std::string tcp_error;
  bool refused = false;
  bool timed_out = false;
  std::string tls_error;
  bool pin_mismatch = false;
  std::string version;  // TLS version on success
  std::string peer;     // the address that answered
};
Finding CheckTarget(const TargetSeen& t);

}  // namespace quillmoth::diagnose
