#pragma once
// One TCP connection and TLS handshake to a host, made the way the WebSocket dial and
// the HTTPS calls make theirs (same dial, proxy and TLS settings), kept only to
// report what it saw: the way there, the TLS version and cipher, the certificate
// chain, and what came instead of TLS when something else answered.
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/duration.hpp"
#include "net/tls.hpp"
#include "ws/dial.hpp"

namespace quillmoth::ws {

struct CertificateFacts {
  std::string subject, issuer;  // "C=US, O=Example, CN=name"
  std::string not_after;        // "Dec 18 12:00:00 2027 GMT"
};

struct TLSFacts {
  DialTrace trace;           // the proxy's part
  common::Error connect_err;  // TCP or proxy: no TLS was tried
  std::string peer;           // the address connected to
  common::Duration tcp_took{0};
  std::string sni;
  common::Error handshake_err;
  std::string verify_error;  // the chain did not verify: the library's reason
  std::string version, cipher;
  std::vector<CertificateFacts> chain;  // as sent, the server's own first
  std::string before_tls;               // bytes that came instead of a TLS answer
  bool timed_out = false;
};

// Connects to host:port through `via` (its dial and proxy) and runs a client handshake
// with `tls` (SNI and verification as the WebSocket dial sets them; the chain is
// collected also when it does not verify), all within `limit`. Closes at once.
awaitable<TLSFacts> ProbeTLS(const common::Context& ctx, const std::string& host, const std::string& port,
                             const DialOptions& via, const net::TLSClientConfig& tls, common::Duration limit);

}  // namespace quillmoth::ws
