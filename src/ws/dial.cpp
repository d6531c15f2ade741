/*
 * Opens a WebSocket connection in stages: a TCP connection or a supplied dial function, an
 * optional HTTP proxy CONNECT, TLS for secure endpoints, then the HTTP upgrade. Dial checks the
 * headers, arms the timeout and runs dial_steps, which hands the socket from stage to stage by
 * move. `current` must follow those moves, because cancellation closes the socket it points to.
 * Stages report progress through StageReport and leave details in the optional trace, which also
 * describes failed attempts.
 */
#include "ws/dial.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <openssl/evp.h>

#include "build_settings.hpp"
#include "net/io_error.hpp"
#include "ws/tls_ws_conn.hpp"
#include "ws/ws_conn.hpp"

namespace quillmoth::ws {

using ConnResult = common::Result<std::shared_ptr<common::Conn>>;

namespace {

namespace http = beast::http;
namespace websocket = beast::websocket;
using common::Error;
using net::Tcp;

// A colon in the host marks an IPv6 literal, which needs brackets: ::1 and 443 give [::1]:443.
std::string join_host_port(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string base64(std::string_view in) {
  // EVP_EncodeBlock also writes a closing NUL that its result does not count, hence the extra
  // byte: 5 input bytes need 4 * 2 + 1 = 9, and the resize leaves 8.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Separates a bad or absent upgrade answer from a transport failure. Comparing categories takes in
// every error of the WebSocket library, not just upgrade_declined; the HTTP errors are listed
// singly, and those not listed go through net::IoError in upgrade.
bool is_handshake_refusal(const ErrorCode& ec) {
  return ec.category() == websocket::make_error_code(websocket::error::upgrade_declined).category() ||
         ec == http::error::end_of_stream || ec == http::error::bad_version || ec == http::error::bad_status ||
         ec == http::error::bad_reason || ec == http::error::bad_field || ec == http::error::bad_value;
}

const Error& bad_handshake() {
  static const Error e = Error::New("websocket: bad handshake");
  return e;
}

// Sends CONNECT for `target` on a connection to the proxy and reads the answer.
awaitable<Error> http_connect(Tcp::socket& sock, const ProxyURL& proxy, const std::string& target, DialTrace* trace) {
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nUser-Agent: quillmoth/" +
                    build::kVersion + "\r\n";
  // Credentials are sent only when the proxy URL has both a user and a password.
  if (proxy.has_user && proxy.has_password) {
    req += "Proxy-Authorization: Basic " + base64(proxy.user + ":" + proxy.password) + "\r\n";
  }
  req += "\r\n";
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(req), kUse);
  if (wec) co_return net::IoError(wec, "proxy");
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body
  auto [rec, rn] = co_await http::async_read_header(sock, buf, parser, kUse);
  if (rec) co_return net::IoError(rec, "proxy");
  const auto& res = parser.get();
  // Recorded before the status is judged, so a refusal leaves its status and reason in the trace.
  if (trace) {
    trace->proxy_status = static_cast<int>(res.result_int());
    trace->proxy_reason = std::string(res.reason());
  }
  // Only 200 opens the tunnel; other 2xx answers fail too. The error text is the reason phrase, or
  // the bare number, such as 407, when the proxy sent no phrase.
  if (res.result_int() != 200) {
    std::string reason(res.reason());
    co_return Error::New(reason.empty() ? std::to_string(res.result_int()) : reason);
  }
  co_return Error{};
}

// Reports a stage's beginning now and its end, with its round trips, when End is
// called. A stage that fails has no end: the attempt's error says what happened. (Not
// from a destructor: a frame torn down at exit must not call into its owner.)
class StageReport {
 public:
  StageReport(const StageFunc& f, std::string_view name) : f_(f), name_(name) {
    if (f_) f_(DialStage{name_, false, 0});
  }
  void End(int round_trips) {
    if (f_ && !done_) f_(DialStage{name_, true, round_trips});
    done_ = true;
  }
  StageReport(const StageReport&) = delete;
  StageReport& operator=(const StageReport&) = delete;

 private:
  // Held by reference, so the callback must outlive the report; here it is part of the caller's
  // DialOptions.
  const StageFunc& f_;
  std::string_view name_;
  bool done_ = false;
};

// The opening handshake (the library's); the connection is then framed by WsConn or
// TlsWsConn.
template <typename Next>
awaitable<Error> upgrade(websocket::stream<Next>& ws, const Endpoint& ep, const DialOptions& opts,
                         const std::string& host_header) {
  ws.set_option(websocket::stream_base::decorator([&opts](websocket::request_type& req) {
    // Only the handshake's own fields and the user's: no agent of the library's or ours.
    req.erase(http::field::user_agent);
    if (!opts.subprotocols.empty()) {
      std::string list;
      for (const auto& p : opts.subprotocols) list += (list.empty() ? "" : ", ") + p;
      req.set(http::field::sec_websocket_protocol, list);
    }
    for (const auto& [name, values] : opts.headers) {
      // Host already goes to async_handshake as host_header; inserting it here would send a second
      // Host field.
      if (name == "Host") continue;
      // insert adds one field per value, where set would keep only the last. The library's agent
      // was erased earlier, so a User-Agent among the user's headers survives.
      for (const auto& v : values) req.insert(name, v);
    }
  }));
  websocket::response_type res;
  StageReport stage(opts.on_stage, "WebSocket upgrade");
  auto [ec] = co_await ws.async_handshake(res, host_header, ep.target, kUse);
  // A response that came has header fields; one that never came stays empty (its
  // status is the library's default, not an answer).
  if (opts.trace && res.begin() != res.end()) {
    opts.trace->upgrade_status = static_cast<int>(res.result_int());
    opts.trace->upgrade_reason = std::string(res.reason());
    for (const auto& field : res) opts.trace->upgrade_headers.emplace_back(field.name_string(), field.value());
    opts.trace->upgrade_body = res.body().substr(0, 512);
  }
  if (!ec) {
    stage.End(1);
    co_return Error{};
  }
  if (is_handshake_refusal(ec)) co_return bad_handshake();
  co_return net::IoError(ec);
}

size_t read_max(const DialOptions& opts) { return opts.buffer_size > 0 ? static_cast<size_t>(opts.buffer_size) : 0; }

// A size from 1 to 7 is raised to 8, the least that write_buffer_bytes accepts; zero or a negative
// size selects the default.
size_t frame_max(const DialOptions& opts) {
  return opts.buffer_size > 0 ? std::max<size_t>(8, static_cast<size_t>(opts.buffer_size)) : kDefaultWriteBuffer;
}

awaitable<ConnResult> upgrade_plain(Tcp::socket sock, const Endpoint& ep, const DialOptions& opts,
                                    const std::string& host_header, Tcp::socket*& current) {
  websocket::stream<Tcp::socket> ws(std::move(sock));
  // `sock` has been moved from, so a cancellation during the handshake must close the socket
  // inside ws instead.
  current = &ws.next_layer();
  // The library masks outgoing frames in its write buffer; its 4 KiB would cut every
  // SSH packet batch into 4 KiB writes.
  ws.write_buffer_bytes(frame_max(opts));
  if (Error e = co_await upgrade(ws, ep, opts, host_header)) co_return ConnResult{nullptr, e};
  co_return ConnResult{std::make_shared<WsConn>(std::move(ws), read_max(opts)), {}};
}

// The bytes that came after the server's handshake answer: the library parsed the
// answer out of what it read and keeps the rest to itself.
std::span<const uint8_t> after_answer(const std::vector<uint8_t>& received) {
  static constexpr std::string_view kEnd = "\r\n\r\n";
  // The first blank line ends the answer's header. If it starts at offset 120 of 130 bytes, the
  // rest begins at 124 and is 6 bytes long. The span points into `received` and is valid only
  // while that vector is unchanged.
  auto it = std::search(received.begin(), received.end(), kEnd.begin(), kEnd.end());
  if (it == received.end()) return {};
  return {received.data() + (it - received.begin()) + kEnd.size(), received.end() - it - kEnd.size()};
}

awaitable<ConnResult> upgrade_tls(net::TlsSocket stream, const Endpoint& ep, const DialOptions& opts,
                                  const std::string& host_header, Tcp::socket*& current) {
  websocket::stream<net::TlsSocket> ws(std::move(stream));
  current = &ws.next_layer().next_layer();
  // Frames the server sends right behind its answer may already sit in the buffer of ws. Only the
  // TLS layer below moves on to TlsWsConn, so those bytes would be lost without this copy.
  std::vector<uint8_t> received;
  ws.next_layer().CopyReadsTo(&received);
  Error e = co_await upgrade(ws, ep, opts, host_header);
  // Stopped on both outcomes, before the stream moves into a connection that outlives `received`.
  ws.next_layer().CopyReadsTo(nullptr);
  if (e) co_return ConnResult{nullptr, e};
  co_return ConnResult{std::make_shared<TlsWsConn>(std::move(ws.next_layer()), after_answer(received), read_max(opts),
                                                   frame_max(opts)),
                       {}};
}

awaitable<ConnResult> dial_steps(const common::Context& ctx, const Endpoint& ep, const DialOptions& opts,
                                 const std::string& host_header, Tcp::socket*& current) {
  Tcp::socket sock(co_await asio::this_coro::executor);
  current = &sock;
  if (Error e = co_await Connect(ctx, join_host_port(ep.host, ep.port), opts, sock)) co_return ConnResult{nullptr, e};
  if (!ep.secure) co_return co_await upgrade_plain(std::move(sock), ep, opts, host_header, current);
  static const net::TLSClientConfig defaults;
  const net::TLSClientConfig& tls = opts.tls ? *opts.tls : defaults;
  auto [sslctx, err] = tls.context();
  if (err) co_return ConnResult{nullptr, err};
  net::TlsSocket stream(std::move(sock), sslctx->native_handle());
  current = &stream.next_layer();
  // A configured server name takes precedence over the endpoint's host. ResumeSession below gets
  // it together with host and port, so the same name on two ports gives two different texts.
  const std::string& name = tls.server_name.empty() ? ep.host : tls.server_name;
  net::SetupClientSSL(stream.native_handle(), name);
  if (opts.resume_tls) net::ResumeSession(stream.native_handle(), name + " " + join_host_port(ep.host, ep.port));
  // The copied bytes stay in the trace after a failed handshake and are cleared after a successful
  // one.
  if (opts.trace) stream.CopyReceivedTo(&opts.trace->before_tls, 512);
  StageReport stage(opts.on_stage, "TLS handshake");
  auto [hec] = co_await stream.async_handshake(kUse);
  stream.CopyReceivedTo(nullptr, 0);
  if (hec) co_return ConnResult{nullptr, net::ClientHandshakeError(stream.native_handle(), hec)};
  if (opts.trace) opts.trace->before_tls.clear();
  stage.End(TLSHandshakeRoundTrips(stream.native_handle()));
  // The context must outlive the connection: the TLS stream refers to it.
  auto result = co_await upgrade_tls(std::move(stream), ep, opts, host_header, current);
  // The new pointer has the same address, but its deleter does nothing itself: it holds `keep`,
  // which owns the connection, and sslctx. Both are let go with the last user of the pointer.
  if (result.value) result.value = std::shared_ptr<common::Conn>(result.value.get(), [keep = result.value, sslctx](common::Conn*) {});
  co_return result;
}

}  // namespace

int TLSHandshakeRoundTrips(SSL* ssl) {
  // TLS 1.3 normally takes one round trip, resumed or not; earlier versions take two for a full
  // handshake and one for a resumed session.
  if (SSL_version(ssl) >= TLS1_3_VERSION) return 1;
  return SSL_session_reused(ssl) ? 1 : 2;
}

// With a proxy, the TCP connection goes to the proxy's address, port 80 unless given, and `server`
// appears only in the CONNECT request.
awaitable<Error> Connect(const common::Context& ctx, const std::string& server, const DialOptions& opts,
                         Tcp::socket& sock) {
  std::string address = server;
  if (opts.http_proxy) {
    if (opts.http_proxy->scheme != "http") co_return Error::New("proxy: unknown scheme: " + opts.http_proxy->scheme);
    address = opts.http_proxy->host + ":" + (opts.http_proxy->port.empty() ? "80" : opts.http_proxy->port);
  }
  // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
  TCPDialResult dialed;
  {
    StageReport stage(opts.on_stage, opts.dial ? "proxy dial" : "TCP connection");
    if (opts.dial) {
      dialed = co_await opts.dial(ctx, "tcp", address);
    } else {
      dialed = co_await net::DialTCP(ctx, address);
    }
    if (!dialed.err) stage.End(opts.dial ? opts.dial_round_trips : 1);
  }
  if (dialed.err) co_return dialed.err;
  // The socket now lives in the caller's `sock`, which dial_steps already tracks through
  // `current`, so cancellation can also break off the CONNECT exchange.
  sock = std::move(dialed.value->socket());
  if (opts.user_timeout.count() > 0) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(opts.user_timeout).count();
    // A timeout of 500 microseconds truncates to 0 ms, which this option takes as the system
    // default, so 1 is set instead.
    const unsigned int value = ms > 0 && ms < UINT32_MAX ? static_cast<unsigned int>(ms) : 1;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof value);
  }
  // Set before CONNECT is tried, so the trace tells a proxy that refused from one that was not
  // reached.
  if (opts.trace && opts.http_proxy) opts.trace->proxy_reached = true;
  if (opts.http_proxy) {
    StageReport stage(opts.on_stage, "proxy CONNECT");
    Error e = co_await http_connect(sock, *opts.http_proxy, server, opts.trace);
    if (!e) stage.End(1);
    co_return e;
  }
  co_return Error{};
}

awaitable<ConnResult> Dial(const common::Context& ctx, const Endpoint& ep, const DialOptions& opts) {
  // These fields belong to the handshake itself. Names are compared exactly, so the check relies
  // on header keys in this spelling.
  static const char* const reserved[] = {"Upgrade", "Connection", "Sec-Websocket-Key", "Sec-Websocket-Version",
                                         "Sec-Websocket-Extensions"};
  // The default Host value includes the port, as in example.com:443; the first value of a user's
  // Host header replaces it entirely.
  std::string host_header = join_host_port(ep.host, ep.port);
  for (const auto& [name, values] : opts.headers) {
    if (name == "Host") {
      if (!values.empty()) host_header = values.front();
      continue;
    }
    bool dup = std::find(std::begin(reserved), std::end(reserved), name) != std::end(reserved);
    // A protocol header conflicts only when the subprotocols option would write the same field;
    // otherwise the user's own passes through.
    if (name == "Sec-Websocket-Protocol" && !opts.subprotocols.empty()) dup = true;
    if (dup) co_return ConnResult{nullptr, Error::New("websocket: duplicate header not allowed: " + name)};
  }

  // A child context lets the timer cancel this attempt while the caller's ctx stays untouched,
  // which keeps the two causes apart at the end.
  auto [attempt, cancel] = common::Context::WithCancel(ctx);
  Tcp::socket* current = nullptr;
  // Shared with the timer's handler: one that expired just before the cancel below is
  // still queued, and runs after this frame is gone.
  auto timed_out = std::make_shared<bool>(false);
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, opts.handshake_timeout);
  timer->async_wait([timed_out, cancel = cancel](const ErrorCode& ec) {
    if (ec) return;
    *timed_out = true;
    cancel();
  });
  // Closing the socket makes its pending operation fail, and dial_steps then unwinds with that
  // error. `reg` is declared after `current`, so it is destroyed before the variable its callback
  // refers to.
  auto reg = attempt.on_cancel([&current] {
    if (current) {
      ErrorCode ignored;
      current->close(ignored);
    }
  });
  ConnResult r = co_await dial_steps(attempt, ep, opts, host_header, current);
  // The sockets of the stages are gone or moved into the finished connection, so a later
  // cancellation must find nothing to close.
  current = nullptr;
  timer->cancel();
  if (opts.trace) opts.trace->timed_out = r.err && *timed_out;
  // The raw error after a cancellation merely reflects the closed socket, so it is replaced by the
  // cause. The timeout is tested first and wins when the caller cancelled as well; a successful
  // result is kept even if the timer fired.
  if (r.err && *timed_out) r.err = Error::New("websocket: opening handshake timed out");
  else if (r.err && ctx.done()) r.err = Error::New("context canceled");
  co_return r;
}

}  // namespace quillmoth::ws
