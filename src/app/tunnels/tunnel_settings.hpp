#pragma once
// One tunnel as the user describes it: filled from the flags of `tcp` and `tls`, or
// from a [[tunnel]] table of the file of `up`. Both go through the same checks and
// become the same client settings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.hpp"
#include "client/config.hpp"
#include "common/format.hpp"
#include "common/logger.hpp"
#include "net/tls.hpp"
#include "gateway/gateway_client.hpp"

namespace quillmoth::app {

enum class TunnelType { TCP, TLS };

struct TunnelSettings {
  TunnelType type = TunnelType::TCP;
  std::string target = "127.0.0.1";
  int64_t targetport = 0;
  bool tls = false;  // the target is reached by TLS
  std::string tls_pin_cert;
  std::string tls_ca;
  bool tls_skip_verify = false;
  std::string allowlist;  // as written: the gateway gets it unchanged
  client::Header headers;
  int64_t expire = 36000;
  int64_t max_concurrent = 10;
  int64_t max_connections = 100;
  std::string proxy;
  std::string cert, key;  // `tls` only: the local TLS listener's files
  bool verbose = false;
  bool inspect = false;  // observe the HTTP of its public connections
  net::TLSPin pin;  // read from tls_pin_cert by CheckSettings
};

// A setting that fails a check: its name as a file spells it, and the text.
struct SettingsProblem {
  std::string key;
  std::string text;
};

// The checks of both the flags and the file, in this order: the pin file (its pin
// is read into `pin`), the allow-list, the target, the target port. The first
// problem found, or none.
std::optional<SettingsProblem> CheckSettings(TunnelSettings& s);


// The local TLS listener of the `tls` command: public connections arrive through the
// reverse remote at this fixed loopback port, where the listener ends the public TLS
// with the tunnel's certificate and passes the plain stream on to the target. `up`
// reserves a free port per tls tunnel instead, so that several run side by side.
inline constexpr int kTLSRelayPort = 31337;

// The remote texts for public port `public_port`; `relay_port` is the local TLS
// listener's port (`tls` tunnels only).
std::vector<std::string> TunnelRemotes(const TunnelSettings& s, int64_t public_port, int relay_port);

// Asks the gateway to configure the tunnel; a failure is logged here as "Error: ...".
common::Result<gateway::ConfigureTunnelResponse> ConfigureAtGateway(const TunnelSettings& s);

// The client settings of the tunnel with the commands' fixed values, and the server
// and credentials of the gateway's answer; Remotes, Cert and Key are left to the caller.
client::Config NewClientConfig(const TunnelSettings& s, const gateway::ConfigureTunnelResponse& answer);

// Logs "Remote tunnel: tcp://HOST:PORT -> tcp://TARGET:PORT" (tls:// for a TLS target).
void LogRemoteTunnel(client::Client& cl, const TunnelSettings& s, const gateway::ConfigureTunnelResponse& answer);

// Process-log lines about one tunnel: led by its name and ": " in `up`, bare for the
// commands (an empty name).
class TunnelLog {
 public:
  explicit TunnelLog(std::string name = {}) : name_(std::move(name)) {}
  template <typename... Args>
  void Logf(std::string_view format, const Args&... args) const {
    write(common::Sprintf(format, args...));
  }
  const std::string& name() const { return name_; }

 private:
  void write(const std::string& text) const;
  std::string name_;
};

}  // namespace quillmoth::app
