#pragma once
// One connection to the tunnel server made for a diagnosis: the WebSocket opening,
// the SSH handshake, the "config" request and one keep-alive, then closed. It serves
// no one: every channel the server opens meanwhile (a public connection) is refused.
#include <cstdint>
#include <string>

#include "common/duration.hpp"
#include "common/error.hpp"
#include "ws/dial.hpp"

namespace quillmoth::client {

struct SessionProbe {
  // The WebSocket opening.
  bool ws_ok = false;
  common::Error ws_err;
  ws::DialTrace trace;
  common::Duration ws_took{0};
  // The SSH handshake.
  bool ssh_ok = false;
  common::Error ssh_err;
  bool auth_refused = false;
  std::string server_version, kex, host_key, cipher, fingerprint;
  // "config" and one keep-alive.
  bool config_sent = false;
  common::Error config_err;     // no reply
  std::string config_refusal;   // the server's text refusing it
  bool ping_sent = false;
  common::Error ping_err;
  std::string ping_reply;
  common::Duration round_trip{0};
  common::Duration ssh_took{0};
  uint64_t channels_refused = 0;
};

}  // namespace quillmoth::client
