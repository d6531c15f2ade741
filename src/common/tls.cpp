#include "common/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <fstream>
#include <sstream>

#include "common/net_error.hpp"

namespace quillmoth::common {
namespace {

bool read_file(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return false;
  out = ss.str();
  return true;
}

bool is_ip_literal(const std::string& host) {
  ErrorCode ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Calls `fn` for every certificate of a PEM text; returns how many parsed.
template <typename Fn>
int for_each_certificate(const std::string& pem, Fn fn) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    fn(cert);
    X509_free(cert);
    ++n;
  }
  ERR_clear_error();
  return n;
}

int pin_verify_callback(int preverify_ok, X509_STORE_CTX* store);
int g_stream_index = -1;

}  // namespace

std::array<uint8_t, 32> SHA256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> d{};
  ::SHA256(data.data(), data.size(), d.data());
  return d;
}

Error LoadCAFile(const std::string& path, std::string& pem) {
  if (!read_file(path, pem)) return Error::New("Failed to load file: " + path);
  if (for_each_certificate(pem, [](X509*) {}) == 0) return Error::New("Failed to decode PEM: " + path);
  return {};
}

Error LoadKeyPair(const std::string& cert_path, const std::string& key_path, std::string& cert_pem, std::string& key_pem) {
  if (!read_file(cert_path, cert_pem)) return Error::New("open " + cert_path + ": " + ErrorCodeText(ErrorCode(errno, boost::system::system_category())));
  if (!read_file(key_path, key_pem)) return Error::New("open " + key_path + ": " + ErrorCodeText(ErrorCode(errno, boost::system::system_category())));
  Error err;
  MakeServerContext(cert_pem, key_pem, err);
  return err;
}

bool FirstCertificateDER(const std::string& pem, std::vector<uint8_t>& der, std::string* parse_error) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    if (parse_error) *parse_error = "no PEM block";
    return false;
  }
  der.assign(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) {
    if (parse_error) *parse_error = "x509: malformed certificate";
    ERR_clear_error();
    return false;
  }
  X509_free(cert);
  return true;
}

std::shared_ptr<asio::ssl::context> TLSClientConfig::context(Error& err) const {
  std::lock_guard lock(mu_);
  if (ctx_) return ctx_;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  if (skip_verify) {
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    if (!ca_pem.empty()) {
      X509_STORE* store = X509_STORE_new();
      for_each_certificate(ca_pem, [&](X509* cert) { X509_STORE_add_cert(store, cert); });
      SSL_CTX_set_cert_store(c, store);
    } else {
      SSL_CTX_set_default_verify_paths(c);
    }
  }
  if (!cert_pem.empty() || !key_pem.empty()) {
    ErrorCode ec;
    ctx->use_certificate_chain(asio::buffer(cert_pem), ec);
    if (!ec) ctx->use_private_key(asio::buffer(key_pem), asio::ssl::context::pem, ec);
    if (ec) {
      err = Error::FromCode(ec, "tls: " + ErrorCodeText(ec));
      return nullptr;
    }
  }
  ctx_ = ctx;
  return ctx_;
}

std::shared_ptr<asio::ssl::context> MakeServerContext(const std::string& cert_pem, const std::string& key_pem, Error& err) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ErrorCode ec;
  ctx->use_certificate_chain(asio::buffer(cert_pem), ec);
  if (ec) {
    err = Error::FromCode(ec, "tls: failed to find any PEM data in certificate input");
    return nullptr;
  }
  ctx->use_private_key(asio::buffer(key_pem), asio::ssl::context::pem, ec);
  if (ec) {
    err = Error::FromCode(ec, "tls: failed to find any PEM data in key input");
    return nullptr;
  }
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    ERR_clear_error();
    err = Error::New("tls: private key does not match public key");
    return nullptr;
  }
  return ctx;
}

TLSStream::TLSStream(Tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx)
    : shared_(std::make_shared<Shared>(std::move(socket), std::move(ctx))), stream_(shared_->stream) {
  SetNoDelay(stream_.next_layer());
  ErrorCode ec;
  auto l = stream_.next_layer().local_endpoint(ec);
  if (!ec) local_ = EndpointText(l);
  auto r = stream_.next_layer().remote_endpoint(ec);
  if (!ec) remote_ = EndpointText(r);
}

TLSStream::~TLSStream() {
  if (graceful_close_) return;  // the closing task owns the socket now
  ErrorCode ec;
  stream_.next_layer().close(ec);
}

void SetupClientSSL(SSL* ssl, const std::string& server_name) {
  const bool ip = is_ip_literal(server_name);
  if (!server_name.empty() && !ip) SSL_set_tlsext_host_name(ssl, server_name.c_str());
  if (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (ip) X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
    else X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0);
  }
}

Error ClientHandshakeError(SSL* ssl, const ErrorCode& ec) {
  long vr = SSL_get_verify_result(ssl);
  if (vr != X509_V_OK) {
    return Error::FromCode(ec, std::string("tls: failed to verify certificate: x509: ") + X509_verify_cert_error_string(vr));
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return ErrEOF();
  return Error::FromCode(ec, "tls: " + ErrorCodeText(ec));
}

Error TLSStream::handshake_error(const ErrorCode& ec) {
  if (check_ran_ && check_err_) return check_err_;
  if (closed_) return ErrClosed();
  return ClientHandshakeError(stream_.native_handle(), ec);
}

awaitable<Error> TLSStream::ClientHandshake(const std::string& server_name, PeerCheck check) {
  SSL* ssl = stream_.native_handle();
  if (check) {
    if (!server_name.empty() && !is_ip_literal(server_name)) SSL_set_tlsext_host_name(ssl, server_name.c_str());
    check_ = std::move(check);
    if (g_stream_index < 0) g_stream_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    SSL_set_ex_data(ssl, g_stream_index, this);
    SSL_set_verify(ssl, SSL_VERIFY_PEER, pin_verify_callback);
  } else {
    SetupClientSSL(ssl, server_name);
  }
  auto [ec] = co_await stream_.async_handshake(Stream::client, kUse);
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
  ++shared->in_flight;
  auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf.data(), buf.size()), kUse);
  --shared->in_flight;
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
  asio::co_spawn(ex, [](std::shared_ptr<Shared> s) -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; s->in_flight > 0 && i < 100; ++i) co_await asio::post(ex, asio::use_awaitable);
    if (s->in_flight == 0) {
      asio::steady_timer limit(ex, std::chrono::seconds(1));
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
  int len = cert ? i2d_X509(cert, &der) : -1;
  bool ok = self->run_peer_check(len > 0 ? std::span<const uint8_t>(der, static_cast<size_t>(len)) : std::span<const uint8_t>());
  OPENSSL_free(der);
  if (!ok) return 0;
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

}  // namespace

bool TLSStream::run_peer_check(std::span<const uint8_t> der) {
  if (!check_ran_) {
    check_ran_ = true;
    check_err_ = check_(der);
  }
  return !check_err_;
}

std::array<uint8_t, 32> PinAs32(const TLSPin& pin) {
  std::array<uint8_t, 32> p{};
  std::copy_n(pin.begin(), std::min<size_t>(pin.size(), 32), p.begin());
  return p;
}

PeerCheck PinCheck(const TLSPin& pin, Error mismatch) {
  return [want = PinAs32(pin), mismatch](std::span<const uint8_t> der) -> Error {
    if (der.empty() || SHA256(der) != want) return mismatch;
    return {};
  };
}

awaitable<TLSDialResult> DialTLS(const Context& ctx, const std::string& hostport, const TLSClientConfig& config,
                                 PeerCheck check) {
  Error err;
  auto sslctx = config.context(err);
  if (err) co_return TLSDialResult{nullptr, err};
  auto [tcp, derr] = co_await DialTCP(ctx, hostport);
  if (derr) co_return TLSDialResult{nullptr, derr};
  std::string host, port;
  SplitHostPort(hostport, host, port);
  auto conn = std::make_unique<TLSStream>(std::move(tcp->socket()), sslctx);
  auto reg = ctx.on_cancel([c = conn.get()] { c->Close(); });
  std::string name = config.server_name.empty() ? host : config.server_name;
  if (Error e = co_await conn->ClientHandshake(name, std::move(check))) co_return TLSDialResult{nullptr, e};
  co_return TLSDialResult{std::move(conn), {}};
}

}  // namespace quillmoth::common
