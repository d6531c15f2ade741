#pragma once
// The WebSocket opening over HTTP/1.1 (plain or TLS), optionally through an HTTP
// CONNECT proxy or a replaced network dial (the SOCKS5 dialer), bounded by one
// time-out; the result is the WebSocket as a byte stream.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include "common/context.hpp"
#include "common/duration.hpp"
#include "net/tcp_stream.hpp"
#include "net/tls.hpp"

namespace quillmoth::ws {

// Where to open the WebSocket: scheme ws or wss, host (IPv6 without brackets), port,
// and the request target (path and query, at least "/").
struct Endpoint {
  bool secure = false;
  std::string host;
  std::string port;
  std::string target = "/";
};

// A proxy URL taken apart.
struct ProxyURL {
  std::string scheme;
  std::string host;  // as written, IPv6 in brackets
  std::string port;  // may be empty
  bool has_user = false;
  std::string user;
  bool has_password = false;
  std::string password;
};

// Replaces the TCP dial: (context, network, "host:port") -> connection.
using TCPDialResult = common::Result<std::unique_ptr<net::TcpStream>>;
using DialFunc = std::function<awaitable<TCPDialResult>(const common::Context&, const std::string&, const std::string&)>;

inline constexpr size_t kDefaultWriteBuffer = 256 * 1024;

// What an opening saw on its way, for a diagnosis: the proxy's answer, what came
// instead of TLS, and the answer to the upgrade request.
struct DialTrace {
  bool proxy_reached = false;  // the TCP connection to the proxy stood
  int proxy_status = 0;        // the answer to CONNECT (0: none)
  std::string proxy_reason;
  std::vector<uint8_t> before_tls;  // bytes read during a TLS handshake that failed
  int upgrade_status = 0;           // the answer to the upgrade request (0: none)
  std::string upgrade_reason;
  std::vector<std::pair<std::string, std::string>> upgrade_headers;
  std::string upgrade_body;  // its first bytes
  bool timed_out = false;
};

// A stage of the opening ("TCP connection", "proxy CONNECT", "TLS handshake",
// "WebSocket upgrade"), reported when it begins and when it has ended, then with the
// round trips it took: one per exchange that had to wait for the other side.
struct DialStage {
  std::string_view name;
  bool ended = false;
  int round_trips = 0;
};
using StageFunc = std::function<void(const DialStage&)>;

struct DialOptions {
  common::Duration handshake_timeout = std::chrono::seconds(45);
  // Read and write buffer bytes: the most one read takes from the connection, and the
  // masking buffer of writes (at least 8, the library's smallest). 0 or less: reads as
  // large as the caller's buffer, kDefaultWriteBuffer for writes.
  int64_t buffer_size = 0;
  std::vector<std::string> subprotocols;
  // Extra request headers, names in canonical form; "Host" sets the request host.
  std::vector<std::pair<std::string, std::vector<std::string>>> headers;
  const net::TLSClientConfig* tls = nullptr;  // for wss; null: default settings
  DialFunc dial;                                 // null: plain TCP
  int dial_round_trips = 1;                      // of `dial` (a SOCKS5 proxy adds its own)
  std::optional<ProxyURL> http_proxy;            // CONNECT proxy for every request
  DialTrace* trace = nullptr;                    // filled as the opening goes, when set
  StageFunc on_stage;                            // optional
  // Offer TLS sessions saved from earlier connections made with `tls` to the same
  // server name and address (see TLSClientConfig::resume_sessions).
  bool resume_tls = false;
  // TCP_USER_TIMEOUT of the connection: how long sent data may stay unacknowledged
  // before the kernel ends it; 0: the system's default.
  common::Duration user_timeout{0};
};

// The round trips of a finished client handshake: TLS 1.2 takes two, one when the
// session was resumed; TLS 1.3 takes one (two after a HelloRetryRequest, which the
// library does not tell, so counted as one).
int TLSHandshakeRoundTrips(SSL* ssl);

awaitable<common::Result<std::shared_ptr<common::Conn>>> Dial(const common::Context& ctx, const Endpoint& endpoint, const DialOptions& options);

// A TCP connection to `server` ("host:port"), made by `options.dial` or plainly, then
// through `options.http_proxy` with CONNECT when one is set. `sock` holds the connection
// from the moment it exists, so that the caller's cancel can close it while a proxy answers.
awaitable<common::Error> Connect(const common::Context& ctx, const std::string& server, const DialOptions& options,
                                 net::Tcp::socket& sock);

// Takes a proxy URL apart: scheme in lower case, user information decoded. The error is
// the URL parser's.
common::Result<ProxyURL> ParseProxyURL(const std::string& text);
// The URL as shown to people, its password masked.
std::string RedactedProxyURL(const ProxyURL& proxy);
// Sets `options` to go through `proxy`: a SOCKS5 dial for socks:// and socks5h://, HTTP
// CONNECT for the rest (Connect refuses schemes other than http).
common::Error UseProxy(const ProxyURL& proxy, DialOptions& options);

// A network dial that goes through a SOCKS5 proxy at `proxy_hostport` (names are sent
// for the proxy to resolve; user/password per RFC 1929 when `auth` is set).
DialFunc SOCKS5Dialer(std::string proxy_hostport, std::optional<std::pair<std::string, std::string>> auth);

}  // namespace quillmoth::ws
