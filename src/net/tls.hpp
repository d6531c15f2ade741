#pragma once
// TLS client settings (trusted roots, verification switch, client certificate, server
// name) turned into OpenSSL contexts, a TLS connection as a Conn, and the certificate
// pin check. Verification is on by default, against the system roots (which honour
// SSL_CERT_FILE / SSL_CERT_DIR) or against the configured roots only.
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <openssl/ssl.h>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/tcp_stream.hpp"

namespace quillmoth::net {

using TLSPin = std::vector<uint8_t>;
// Checks the peer's first certificate (DER) in place of the library's verification.
using PeerCheck = std::function<Error(std::span<const uint8_t> der)>;

struct TLSClientConfig {
  bool skip_verify = false;
  std::string server_name;  // name to present and verify; empty: the dialled host
  std::string ca_pem;       // when set: the only trusted roots
  std::string cert_pem, key_pem;  // client certificate and its key, both or neither
  // Keep the sessions of verified connections and offer them again (ResumeSession).
  // A resumed session skips the certificate check: it was checked when made, under
  // these same settings, for the same name. Never for pinned targets, whose check
  // runs in the handshake.
  bool resume_sessions = false;

  // The shared OpenSSL context for these settings (built once, on first use).
  Result<std::shared_ptr<asio::ssl::context>> context() const;

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<asio::ssl::context> ctx_;
};

// Reads a PEM file of certificates; errors "Failed to load file: <path>" and
// "Failed to decode PEM: <path>" (no certificate in it).
Result<std::string> LoadCAFile(const std::string& path);
// A text with no PEM block in it; its text is "no PEM block".
const Error& ErrNoPEMBlock();
struct KeyPairPEM {
  std::string cert_pem, key_pem;
};
// Reads a certificate chain and key pair; the error carries OpenSSL's reason.
Result<KeyPairPEM> LoadKeyPair(const std::string& cert_path, const std::string& key_path);
// The DER bytes of the first certificate of a PEM text; the error is ErrNoPEMBlock() or
// "x509: malformed certificate".
Result<std::vector<uint8_t>> FirstCertificateDER(const std::string& pem);
std::array<uint8_t, 32> SHA256(std::span<const uint8_t> data);

class TLSStream final : public Conn {
 public:
  using Stream = asio::ssl::stream<Tcp::socket>;

  TLSStream(Tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx);
  ~TLSStream() override;

  // Client handshake presenting and verifying `server_name` (verification as the
  // context says). With a peer check, the library's own verification is off and the
  // peer is accepted only when the check passes its first certificate; the check's
  // error becomes the handshake's.
  awaitable<Error> ClientHandshake(const std::string& server_name, PeerCheck check = {});
  // Server side: the handshake runs at the first Read or Write.
  void SetLazyServerHandshake() { lazy_server_ = true; }

  awaitable<IoResult> Read(std::span<uint8_t> buf) override;
  awaitable<IoResult> Write(std::span<const uint8_t> data) override;
  Error Close() override;
  // Asked of the socket when wanted: most connections never ask, and the two
  // system calls would cost every one of them.
  std::string LocalAddr() const override { return LocalText(stream_.next_layer()); }
  std::string RemoteAddr() const override { return RemoteText(stream_.next_layer()); }

  // Runs the peer check once per handshake (the verify callback may ask repeatedly).
  bool run_peer_check(std::span<const uint8_t> der);

 private:
  awaitable<Error> ensure_server_handshake();
  Error handshake_error(const ErrorCode& ec);

  // Shared with a closing task that sends the TLS close alert after the owner let go.
  struct Shared {
    std::shared_ptr<asio::ssl::context> ctx;
    Stream stream;
    int in_flight = 0;  // reads and writes under way
    Shared(Tcp::socket s, std::shared_ptr<asio::ssl::context> c) : ctx(std::move(c)), stream(std::move(s), *ctx) {}
  };
  void close_gracefully();

  std::shared_ptr<Shared> shared_;
  Stream& stream_;
  bool graceful_close_ = false;
  bool closed_ = false;
  bool lazy_server_ = false;
  bool handshake_done_ = false;
  Error handshake_err_;
  // Peer check state, used by the verify callback.
  PeerCheck check_;
  bool check_ran_ = false;
  Error check_err_;
};

// Dials host:port and completes a client handshake; the server name defaults to the
// host part of the address.
awaitable<Result<std::unique_ptr<TLSStream>>> DialTLS(const Context& ctx, const std::string& hostport, const TLSClientConfig& config,
                                 PeerCheck check = {});
// A peer check accepting only a certificate whose SHA-256 equals `pin` taken as 32
// bytes (a shorter pin padded with zeros, a longer one cut); otherwise `mismatch`.
PeerCheck PinCheck(const TLSPin& pin, Error mismatch);
std::array<uint8_t, 32> PinAs32(const TLSPin& pin);

// Sets SNI (for names, not addresses) and, when the context verifies, the name the
// certificate must match.
void SetupClientSSL(SSL* ssl, const std::string& server_name);
// With a context whose settings resume sessions: offers the session saved under `key`
// (the server name and the address dialled), if any, and saves under it the
// session this handshake makes, once verified. Otherwise nothing.
void ResumeSession(SSL* ssl, const std::string& key);
// The error of a failed client handshake: the verification result when there is one.
Error ClientHandshakeError(SSL* ssl, const ErrorCode& ec);

// A server context holding one certificate chain and key.
Result<std::shared_ptr<asio::ssl::context>> MakeServerContext(const KeyPairPEM& pair);

}  // namespace quillmoth::net
