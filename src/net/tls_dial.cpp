// Dialling a TLS server: TCP, then the client handshake.
#include "net/tls.hpp"

namespace quillmoth::net {

using namespace common;  // errors and contexts of the core

// Each step that fails ends the dial with a null stream and that step's error; the stream reaches
// the caller only once its handshake has succeeded.
awaitable<Result<std::unique_ptr<TLSStream>>> DialTLS(const Context& ctx, const std::string& hostport, const TLSClientConfig& config,
                                 PeerCheck check) {
  // Comes before the dial, so a configuration that yields no context costs no connection.
  auto [sslctx, err] = config.context();
  if (err) co_return Result<std::unique_ptr<TLSStream>>{nullptr, err};
  auto [tcp, derr] = co_await DialTCP(ctx, hostport);
  if (derr) co_return Result<std::unique_ptr<TLSStream>>{nullptr, derr};
  std::string host, port;
  SplitHostPort(hostport, host, port);
  auto conn = std::make_unique<TLSStream>(std::move(tcp->socket()), sslctx);
  // Declared after `conn`, so destroyed before it: on a failed handshake the registration goes
  // while the raw pointer it captured is still valid.
  auto reg = ctx.on_cancel([c = conn.get()] { c->Close(); });
  // A configured name wins over the dialled host, so an address can be dialled under another
  // server name.
  std::string name = config.server_name.empty() ? host : config.server_name;
  if (Error e = co_await conn->ClientHandshake(name, std::move(check))) co_return Result<std::unique_ptr<TLSStream>>{nullptr, e};
  co_return Result<std::unique_ptr<TLSStream>>{std::move(conn), {}};
}

}  // namespace quillmoth::net
