/*
 * Connects to a server the way a real opening would, through the same dial or proxy, and runs a
 * TLS handshake only to record what it meets: timing, peer, certificates, version and cipher, or
 * the bytes that came instead of TLS. `ProbeTLS` puts one deadline over everything and calls
 * `attempt` once, then a second time without verification if the chain was lost. Failures are
 * stored in the returned facts, not reported apart from them.
 */
#include "ws/tls_probe.hpp"

#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/format.hpp"
#include "net/tls_socket.hpp"

namespace quillmoth::ws {
namespace {

using Clock = std::chrono::steady_clock;

// `BIO_get_mem_data` points into the BIO's own buffer, so the text is copied before `BIO_free`.
// With no spaces around the equals sign a name reads like `O=Example, CN=host`.
std::string name_text(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  X509_NAME_print_ex(bio, name, 0, (XN_FLAG_ONELINE & ~XN_FLAG_SPC_EQ) | ASN1_STRFLGS_UTF8_CONVERT);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data != nullptr && n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string());
  BIO_free(bio);
  return out;
}

std::string time_text(const ASN1_TIME* t) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  ASN1_TIME_print(bio, t);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data != nullptr && n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string());
  BIO_free(bio);
  return out;
}

// The chain belongs to `ssl`: it is copied out as text and nothing is freed here. It is null when
// the peer sent no certificate.
void read_chain(SSL* ssl, std::vector<CertificateFacts>& out) {
  out.clear();
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    out.push_back({name_text(X509_get_subject_name(c)), name_text(X509_get_issuer_name(c)), time_text(X509_get0_notAfter(c))});
  }
}

// One handshake on a fresh connection; `verify` false only collects the chain.
awaitable<void> attempt(const common::Context& ctx, const std::string& hostport, const DialOptions& via,
                        const net::TLSClientConfig& tls, const std::string& name, bool verify, TLSFacts& f) {
  auto ex = co_await asio::this_coro::executor;
  net::Tcp::socket sock(ex);
  auto reg = ctx.on_cancel([&sock] {
    ErrorCode ignored;
    sock.close(ignored);
  });
  const auto t0 = Clock::now();
  DialOptions options = via;
  options.trace = &f.trace;
  if (common::Error e = co_await Connect(ctx, hostport, options, sock)) {
    f.connect_err = e;
    co_return;
  }
  // Includes the proxy's dialogue when there is one, not just the TCP connection.
  f.tcp_took = Clock::now() - t0;
  ErrorCode ec;
  auto remote = sock.remote_endpoint(ec);
  if (!ec) f.peer = net::EndpointText(remote);
  auto [sslctx, err] = tls.context();
  if (err) {
    f.handshake_err = err;
    co_return;
  }
  net::TlsSocket stream(std::move(sock), sslctx->native_handle());
  // `sock` was moved into `stream`, so the first callback no longer reaches the connection.
  auto reg2 = ctx.on_cancel([&stream] {
    ErrorCode ignored;
    stream.next_layer().close(ignored);
  });
  SSL* ssl = stream.native_handle();
  if (!verify) SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  net::SetupClientSSL(ssl, name);
  std::vector<uint8_t> received;
  stream.CopyReceivedTo(&received, 512);
  auto [hec] = co_await stream.async_handshake(kUse);
  // `received` is destroyed before `stream`, so the stream must not keep a pointer to it.
  stream.CopyReceivedTo(nullptr, 0);
  read_chain(ssl, f.chain);
  if (!hec) {
    f.version = SSL_get_version(ssl);
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
    f.cipher = c != nullptr ? SSL_CIPHER_get_name(c) : "";
    stream.next_layer().close(ec);
    co_return;
  }
  if (verify) {
    const long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK) f.verify_error = X509_verify_cert_error_string(vr);
    f.handshake_err = net::ClientHandshakeError(ssl, hec);
    // Whatever arrived when no TLS did: a proxy's or a portal's page. A peer that sent
    // it and closed may have failed our first write before any read: its bytes still
    // wait in the socket.
    if (f.chain.empty() && received.empty()) {
      auto& raw = stream.next_layer();
      const size_t waiting = raw.available(ec);
      if (!ec && waiting > 0) {
        received.resize(std::min<size_t>(waiting, 512));
        received.resize(raw.read_some(asio::buffer(received), ec));
      }
    }
    // 0x16 and 0x15 begin a TLS handshake and a TLS alert record, so such bytes are not kept; an
    // HTTP answer begins with `H` (0x48) and is.
    if (f.chain.empty() && !received.empty() && received.front() != 0x16 && received.front() != 0x15) {
      f.before_tls.assign(received.begin(), received.end());
    }
  }
  stream.next_layer().close(ec);
}

}  // namespace

awaitable<TLSFacts> ProbeTLS(const common::Context& ctx, const std::string& host, const std::string& port,
                             const DialOptions& via, const net::TLSClientConfig& tls, common::Duration limit) {
  TLSFacts f;
  const std::string hostport = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  // The name the certificate must match; sent as SNI unless it is an address.
  const std::string name = tls.server_name.empty() ? host : tls.server_name;
  ErrorCode not_address;
  asio::ip::make_address(name, not_address);
  if (not_address) f.sni = name;
  auto [bounded, cancel] = common::Context::WithCancel(ctx);
  auto ex = co_await asio::this_coro::executor;
  auto timed_out = std::make_shared<bool>(false);
  // One timer spans both attempts: the second has only what the first left of `limit`.
  auto timer = std::make_shared<asio::steady_timer>(ex, limit);
  // The handler may still run after the probe has returned, so it shares ownership of the flag.
  // When the timer is cancelled in time, the handler gets an error and the flag stays false.
  timer->async_wait([timed_out, cancel = cancel](const ErrorCode& ec) {
    if (ec) return;
    *timed_out = true;
    cancel();
  });
  co_await attempt(bounded, hostport, via, tls, name, !tls.skip_verify, f);
  // A chain that did not verify may not have been kept: a second handshake without
  // verification shows it.
  if (!f.verify_error.empty() && f.chain.empty() && !bounded.done()) {
    // Only the chain is taken from the second attempt; the times, trace and errors stay those of
    // the first.
    TLSFacts again;
    co_await attempt(bounded, hostport, via, tls, name, false, again);
    f.chain = std::move(again.chain);
  }
  timer->cancel();
  f.timed_out = *timed_out;
  // A handshake error already recorded is kept. A connect error is replaced, since it may tell
  // only that the timer closed the socket.
  if (f.timed_out && !f.connect_err && !f.handshake_err && f.version.empty()) {
    f.handshake_err = common::Errorf("no answer within %s", limit);
  } else if (f.timed_out && f.connect_err) {
    f.connect_err = common::Errorf("no answer within %s", limit);
  }
  cancel();
  co_return f;
}

}  // namespace quillmoth::ws
