#pragma once
// The flags of the tunnel commands, declared in one place for the commands and for the
// flag parser's fuzz target.
#include "app/flags.hpp"
#include "app/tunnels/header_flags.hpp"
#include "app/tunnels/tunnel_settings.hpp"

namespace quillmoth::app {

// Declares the flags of `tcp` (type TCP) or `tls` (type TLS: also cert and key) on `f`,
// each writing into `t`; `headers` writes into t.headers and must outlive the parse.
void DeclareTunnelFlags(FlagSet& f, TunnelType type, TunnelSettings& t, HeaderFlags& headers);

}  // namespace quillmoth::app
