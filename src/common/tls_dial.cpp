// Dialling a TLS server: TCP, then the client handshake.
#include "common/tls.hpp"

namespace quillmoth::common {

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
