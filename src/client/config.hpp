#pragma once
// What the tunnel commands fill to run a tunnel client.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/duration.hpp"
#include "net/tls.hpp"
#include "ws/dial.hpp"

namespace quillmoth::client {

// TLS settings for the connection to the tunnel server.
struct TLSConfig {
  bool SkipVerify = false;
  std::string CA;          // PEM file whose certificates are the only trusted roots
  std::string Cert, Key;   // client certificate and key files
  std::string ServerName;  // name to present and verify instead of the URL's host
};

// The network work done before the first connection (the gateway's calls).
struct PreparationFigures {
  common::Duration time{0};
  int round_trips = 0;
};

// Header name (canonical form) -> values.
using Header = std::map<std::string, std::vector<std::string>>;

struct Config {
  // Leads the client's log prefix when set ("web: client: ..."), so that the lines of
  // several clients in one process can be told apart.
  std::string Name;
  std::string Fingerprint;  // expected SSH host-key fingerprint; empty accepts any
  std::string Auth;         // "user:password"
  common::Duration KeepAlive{0};
  int64_t MaxRetryCount = 0;
  common::Duration MaxRetryInterval{0};
  std::string Server;
  std::string Proxy;
  std::vector<std::string> Remotes;
  net::TLSPin TLSPin;
  Header Headers;
  TLSConfig TLS;
  // TLS targets only (SkipVerify and CA are read): never the connection to the
  // server, which a user's target settings must not weaken.
  TLSConfig TargetTLS;
  ws::DialFunc DialContext;  // replaces the network dial of the WebSocket; empty: TCP
  bool Verbose = false;      // not read: debug output is switched on the client's logger
  std::string Cert, Key;     // local TLS listener's certificate and key files
  int64_t MaxConcurrent = 0;
  int64_t MaxConnections = 0;
  // Asked once, at the first connection, for the "Connected in" debug line; empty: none.
  std::function<PreparationFigures()> Before;
};

}  // namespace quillmoth::client
