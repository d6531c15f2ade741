/*
 * Binds the flags of the tunnel commands to the caller's settings; parsing is left to the caller.
 */
#include "app/tunnels/tunnel_flags.hpp"

namespace quillmoth::app {

void DeclareTunnelFlags(FlagSet& f, TunnelType type, TunnelSettings& t, HeaderFlags& headers) {
  if (type == TunnelType::TLS) {
    f.String("cert", &t.cert, "");
    f.String("key", &t.key, "");
  }
  f.String("proxy", &t.proxy, "");
  f.String("tls-ca", &t.tls_ca, "");
  f.Bool("tls-skip-verify", &t.tls_skip_verify, false);
  // The defaults here and below repeat the initializers in TunnelSettings, so change both
  // together. A target port of 0 means not given, and CheckSettings refuses it.
  f.Int("max_concurrent", &t.max_concurrent, 10);
  f.Int("max_connections", &t.max_connections, 100);
  f.String("target", &t.target, "127.0.0.1");
  f.Int("targetport", &t.targetport, 0);
  f.String("allowlist", &t.allowlist, "");
  f.Int("expire", &t.expire, 36000);
  f.Bool("tls", &t.tls, false);
  f.String("tls-pin-cert", &t.tls_pin_cert, "");
  f.Bool("v", &t.verbose, false);
  f.Var("header", &headers);
}

}  // namespace quillmoth::app
