// OpenSSL contexts for clients and servers, and the client's name checks.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/error.hpp>
#include <map>
#include <mutex>

#include "common/error_text.hpp"
#include "net/tls.hpp"
#include "net/tls_detail.hpp"
#include "net/tls_socket.hpp"

namespace quillmoth::net {

using namespace common;  // errors and contexts of the core

namespace {

// Sessions of one context by server name and address: one each (the newest), a
// bounded number of servers.
struct SessionCache {
  static constexpr size_t kMaxServers = 64;
  std::mutex mu;
  std::map<std::string, SSL_SESSION*> sessions;
  ~SessionCache() {
    for (auto& [k, s] : sessions) SSL_SESSION_free(s);
  }
};

void free_key(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

int cache_index() {
  // No free callback: the context's owner frees the cache after the context (see
  // context()). A callback would not run for a context freed after OpenSSL's own
  // clean-up at exit, and the cache would be lost.
  static const int i = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return i;
}
int key_index() {
  static const int i = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_key);
  return i;
}

// Called by OpenSSL with each session a handshake (or a later ticket) gives us. The
// cache keeps a copy of its own: OpenSSL marks a connection's session unusable when
// the connection ends without a close_notify, as a dropped tunnel does.
int save_session(SSL* ssl, SSL_SESSION* session) {
  auto* cache = static_cast<SessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), cache_index()));
  auto* key = static_cast<std::string*>(SSL_get_ex_data(ssl, key_index()));
  if (!cache || !key || !SSL_SESSION_is_resumable(session)) return 0;
  // Only what passed the full check is offered again.
  if ((SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) == 0 || SSL_get_verify_result(ssl) != X509_V_OK) return 0;
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (!copy) return 0;
  std::lock_guard lock(cache->mu);
  auto it = cache->sessions.find(*key);
  if (it != cache->sessions.end()) {
    SSL_SESSION_free(it->second);
    it->second = copy;
    return 0;
  }
  if (cache->sessions.size() >= SessionCache::kMaxServers) {
    SSL_SESSION_free(cache->sessions.begin()->second);
    cache->sessions.erase(cache->sessions.begin());
  }
  cache->sessions.emplace(*key, copy);
  return 0;
}

}  // namespace

void ResumeSession(SSL* ssl, const std::string& key) {
  auto* cache = static_cast<SessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), cache_index()));
  if (!cache) return;
  SSL_set_ex_data(ssl, key_index(), new std::string(key));
  std::lock_guard lock(cache->mu);
  auto it = cache->sessions.find(key);
  if (it == cache->sessions.end()) return;
  // A copy for this connection (see save_session). An expired session is the
  // server's to refuse: the handshake is then a full one.
  if (SSL_SESSION* copy = SSL_SESSION_dup(it->second)) {
    SSL_set_session(ssl, copy);
    SSL_SESSION_free(copy);
  }
}

Result<std::shared_ptr<asio::ssl::context>> TLSClientConfig::context() const {
  std::lock_guard lock(mu_);
  if (ctx_) return {ctx_, {}};
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  TlsSocket::PrepareContext(c);
  if (skip_verify) {
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    if (!ca_pem.empty()) {
      X509_STORE* store = X509_STORE_new();
      tls_detail::for_each_certificate(ca_pem, [&](X509* cert) { X509_STORE_add_cert(store, cert); });
      SSL_CTX_set_cert_store(c, store);
    } else {
      SSL_CTX_set_default_verify_paths(c);
    }
  }
  std::shared_ptr<SessionCache> cache;
  if (resume_sessions && !skip_verify) {
    // Our own store, keyed by name and address: OpenSSL's internal one is for servers.
    cache = std::make_shared<SessionCache>();
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_set_ex_data(c, cache_index(), cache.get());
    SSL_CTX_sess_set_new_cb(c, save_session);
  }
  if (!cert_pem.empty() || !key_pem.empty()) {
    ErrorCode ec;
    ctx->use_certificate_chain(asio::buffer(cert_pem), ec);
    if (!ec) ctx->use_private_key(asio::buffer(key_pem), asio::ssl::context::pem, ec);
    if (ec) return {nullptr, Error::FromCode(ec, "tls: " + ErrorCodeText(ec))};
  }
  if (cache) {
    // The cache lives exactly as long as the context that refers to it, and goes after it.
    ctx_ = std::shared_ptr<asio::ssl::context>(ctx.get(), [ctx, cache](asio::ssl::context*) mutable {
      ctx.reset();
      cache.reset();
    });
  } else {
    ctx_ = ctx;
  }
  return {ctx_, {}};
}

Result<std::shared_ptr<asio::ssl::context>> MakeServerContext(const KeyPairPEM& pair) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ErrorCode ec;
  ctx->use_certificate_chain(asio::buffer(pair.cert_pem), ec);
  if (ec) return {nullptr, Error::FromCode(ec, "tls: failed to find any PEM data in certificate input")};
  ctx->use_private_key(asio::buffer(pair.key_pem), asio::ssl::context::pem, ec);
  if (ec) return {nullptr, Error::FromCode(ec, "tls: failed to find any PEM data in key input")};
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    ERR_clear_error();
    return {nullptr, Error::New("tls: private key does not match public key")};
  }
  return {ctx, {}};
}

void SetupClientSSL(SSL* ssl, const std::string& server_name) {
  const bool ip = tls_detail::is_ip_literal(server_name);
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

}  // namespace quillmoth::net
