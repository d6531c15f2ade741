// A TLS connection over TCP as a byte stream, with an optional check of the peer's
// certificate (pinning) in place of the library's verification.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/error.hpp>

#include "net/io_error.hpp"
#include "net/tls.hpp"
#include "net/tls_detail.hpp"

namespace quillmoth::net {

using namespace common;  // errors and contexts of the core
namespace {

int pin_verify_callback(int preverify_ok, X509_STORE_CTX* store);
// Slot in an SSL's extra data where pin_verify_callback finds its stream; -1 until the first
// handshake with a check reserves it, then reused.
int g_stream_index = -1;

}  // namespace

TLSStream::TLSStream(Tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx)
    : shared_(std::make_shared<Shared>(std::move(socket), std::move(ctx))), stream_(shared_->stream) {
  SetNoDelay(stream_.next_layer());
}

TLSStream::~TLSStream() {
  if (graceful_close_) return;  // the closing task owns the socket now
  ErrorCode ec;
  stream_.next_layer().close(ec);
}

// The check's own error comes first, because OpenSSL would report it just as a failed certificate
// verification; a close on our side comes next.
Error TLSStream::handshake_error(const ErrorCode& ec) {
  if (check_ran_ && check_err_) return check_err_;
  if (closed_) return ErrClosed();
  return ClientHandshakeError(stream_.native_handle(), ec);
}

awaitable<Error> TLSStream::ClientHandshake(const std::string& server_name, PeerCheck check) {
  SSL* ssl = stream_.native_handle();
  if (check) {
    // SNI carries DNS names, not addresses, so an IP literal is left out.
    if (!server_name.empty() && !tls_detail::is_ip_literal(server_name)) SSL_set_tlsext_host_name(ssl, server_name.c_str());
    check_ = std::move(check);
    if (g_stream_index < 0) g_stream_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    // OpenSSL's callback takes no user argument, hence this raw pointer: the object must stay in
    // place until the handshake ends.
    SSL_set_ex_data(ssl, g_stream_index, this);
    SSL_set_verify(ssl, SSL_VERIFY_PEER, pin_verify_callback);
  } else {
    SetupClientSSL(ssl, server_name);
  }
  auto [ec] = co_await stream_.async_handshake(Stream::client, kUse);
  // Set on failure too, so that a later Read or Write gets the stored handshake_err_ instead of
  // starting another handshake.
  handshake_done_ = true;
  if (ec) {
    handshake_err_ = handshake_error(ec);
    co_return handshake_err_;
  }
  co_return Error{};
}

awaitable<Error> TLSStream::ensure_server_handshake() {
  if (!lazy_server_ || handshake_done_) co_return handshake_err_;
  handshake_done_ = true;
  auto [ec] = co_await stream_.async_handshake(Stream::server, kUse);
  if (ec) handshake_err_ = handshake_error(ec);
  co_return handshake_err_;
}

awaitable<IoResult> TLSStream::Read(std::span<uint8_t> buf) {
  if (closed_) co_return IoResult{0, ErrClosed()};
  if (Error e = co_await ensure_server_handshake()) co_return IoResult{0, e};
  if (buf.empty()) co_return IoResult{};
  auto shared = shared_;
  // Counted in Shared, which the closing task holds too, so that task can tell when this read has
  // let go of the stream.
  ++shared->in_flight;
  auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf.data(), buf.size()), kUse);
  --shared->in_flight;
  // Tested before `ec`, so a read that Close cancelled reports ErrClosed rather than an aborted
  // operation.
  if (closed_) co_return IoResult{n, ErrClosed()};
  co_return IoResult{n, ec ? IoError(ec, "read") : Error{}};
}

awaitable<IoResult> TLSStream::Write(std::span<const uint8_t> data) {
  if (closed_) co_return IoResult{0, ErrClosed()};
  if (Error e = co_await ensure_server_handshake()) co_return IoResult{0, e};
  auto shared = shared_;
  ++shared->in_flight;
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()), kUse);
  --shared->in_flight;
  if (closed_) co_return IoResult{n, ErrClosed()};
  co_return IoResult{n, ec ? IoError(ec, "write") : Error{}};
}

Error TLSStream::Close() {
  if (closed_) return ErrClosed();
  closed_ = true;
  if (handshake_done_ && !handshake_err_) {
    close_gracefully();
    return {};
  }
  ErrorCode ec;
  stream_.next_layer().shutdown(Tcp::socket::shutdown_both, ec);
  stream_.next_layer().close(ec);
  return {};
}

// Tells the peer that no more data comes (the TLS close alert), so that it sees a
// clean end rather than a cut connection; bounded to one second, then the socket
// closes whatever happened.
void TLSStream::close_gracefully() {
  graceful_close_ = true;
  ErrorCode ec;
  stream_.next_layer().cancel(ec);  // ends reads and writes under way
  auto ex = stream_.get_executor();
  // The state goes in as an argument, which the coroutine frame keeps; a capture would die with
  // the temporary lambda at the first suspension.
  asio::co_spawn(ex, [](std::shared_ptr<Shared> s) -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    // cancel() only queues the aborted completions. Each post gives the loop a turn to run them
    // and lower in_flight; after 100 turns the alert is skipped, as a shutdown must not overlap
    // another operation on the stream.
    for (int i = 0; s->in_flight > 0 && i < 100; ++i) co_await asio::post(ex, asio::use_awaitable);
    if (s->in_flight == 0) {
      asio::steady_timer limit(ex, std::chrono::seconds(1));
      // async_shutdown also waits for the peer's own close_notify, which may never come; whichever
      // side finishes first cancels the other.
      co_await (s->stream.async_shutdown(kUse) || limit.async_wait(kUse));
    }
    ErrorCode ignored;
    s->stream.next_layer().shutdown(Tcp::socket::shutdown_both, ignored);
    s->stream.next_layer().close(ignored);
  }(shared_), asio::detached);
}

namespace {

int pin_verify_callback(int /*preverify_ok*/, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<TLSStream*>(SSL_get_ex_data(ssl, g_stream_index));
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;  // only the peer's own certificate counts
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  unsigned char* der = nullptr;
  // With `der` null, i2d_X509 allocates the buffer, so it is freed below. A missing certificate or
  // failed encoding reaches the check as an empty span, which PinCheck rejects.
  int len = cert ? i2d_X509(cert, &der) : -1;
  bool ok = self->run_peer_check(len > 0 ? std::span<const uint8_t>(der, static_cast<size_t>(len)) : std::span<const uint8_t>());
  OPENSSL_free(der);
  if (!ok) return 0;
  // Clears a chain error such as a self-signed certificate, which would otherwise remain as the
  // session's verify result.
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

}  // namespace

bool TLSStream::run_peer_check(std::span<const uint8_t> der) {
  // OpenSSL may call back several times for one certificate, once per chain error; the first
  // verdict is kept and repeated.
  if (!check_ran_) {
    check_ran_ = true;
    check_err_ = check_(der);
  }
  return !check_err_;
}

std::array<uint8_t, 32> PinAs32(const TLSPin& pin) {
  // A shorter pin is padded with zeros and a longer one cut: 20 bytes fill p[0] to p[19] and leave
  // 12 zeros.
  std::array<uint8_t, 32> p{};
  std::copy_n(pin.begin(), std::min<size_t>(pin.size(), 32), p.begin());
  return p;
}

PeerCheck PinCheck(const TLSPin& pin, Error mismatch) {
  return [want = PinAs32(pin), mismatch](std::span<const uint8_t> der) -> Error {
    // The hash covers the whole DER certificate, not just its key, so a certificate reissued for
    // the same key no longer matches.
    if (der.empty() || SHA256(der) != want) return mismatch;
    return {};
  };
}

}  // namespace quillmoth::net
