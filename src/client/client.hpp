#pragma once
// The tunnel client: keeps one tunnel open to a tunnel server, reconnecting with
// back-off, and runs the local listeners of its forward remotes.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "client/config.hpp"
#include "client/session_probe.hpp"
#include "common/context.hpp"
#include "common/logger.hpp"
#include "common/tasks.hpp"
#include "settings/config.hpp"
#include "ssh/client.hpp"
#include "tunnel/tunnel.hpp"

namespace quillmoth::client {

inline constexpr const char* kTunnelProtocol = "quillmoth-v3";

// What Wait returns when the tunnel ended because it served MaxConnections channels.
const common::Error& ErrLimitReached();

class Client {
 public:
  // Checks `config` (normalising Server and MaxRetryInterval in place) and prepares
  // everything a connection needs; opens nothing.
  static common::Result<std::unique_ptr<Client>> NewClient(Config& config);

  common::Logger& logger() { return logger_; }

  // Starts the connection loop and the local listeners; always succeeds.
  common::Error Start(const Executor& ex, const common::Context& ctx);
  // Waits for both tasks; the first error of either, or ErrLimitReached when the
  // connection limit ended them.
  awaitable<common::Error> Wait();
  common::Error Close();
  // Checks the bound session at once (`reason`: what it ends with when it does not
  // answer in time); while waiting to retry, retries at once instead.
  void CheckPath(common::Error reason);
  // Replaces what happens at the connection limit (by default the client closes
  // itself and Wait returns ErrLimitReached); runs right after the tunnel's line.
  void OnLimitReached(std::function<void()> fn) { onLimit_ = std::move(fn); }

  // What the client reports as it goes, for a supervisor or a metrics reader; each
  // may be empty. All run on the client's executor.
  struct Events {
    std::function<void()> up;                       // the server accepted "config"
    // A wait before attempt n starts (none when the retry goes at once); `reason`: why
    // the last attempt or session ended.
    std::function<void(uint64_t attempt, const std::string& reason)> retrying;
    std::function<void()> alive;                    // the server answered a keep-alive ping
  };
  void SetEvents(Events events) { events_ = std::move(events); }
  const Events& events() const { return events_; }
  // The tunnel as a live view shows it; changes are told to OnStateChange's function.
  enum class State { Connecting, Up, Retrying, Ended };
  struct LiveState {
    State state = State::Connecting;
    std::chrono::steady_clock::time_point retry_at;  // while Retrying
    std::optional<std::string> error;                // the last error
    std::optional<std::string> ended;                // why it ended
    std::optional<std::chrono::system_clock::time_point> up_since;
    // Since the session that was up ended and until the next one is: why it ended
    // ("no reply to keep-alive within 10s") and when.
    std::optional<std::string> lost;
    std::optional<std::chrono::system_clock::time_point> lost_since;
  };
  const LiveState& liveState() const { return live_; }
  void OnStateChange(std::function<void()> fn) { onState_ = std::move(fn); }
  // Cuts the current back-off wait short, as SIGHUP does for every tunnel; false when
  // the client is not waiting to retry.
  bool RetryNow();

  // The tunnel's counters: public connections, bytes, connection state.
  std::shared_ptr<const tunnel::TrafficCounters> counters() const { return counters_; }

  // One connection attempt; (connected for more than 5 s after "config", error).
  awaitable<common::Result<bool>> connectionOnce(common::Context ctx);
  awaitable<common::Error> connectionLoop(common::Context ctx);

  // The back-off wait for attempt counter n.
  static common::Duration Backoff(uint64_t n, common::Duration max);
  // The proxy URL as shown in logs, its password masked.
  std::string RedactedProxy() const;
  const std::string& server() const { return server_; }
  const settings::Config& computed() const { return computed_; }
  const std::shared_ptr<tunnel::Tunnel>& tunnel() const { return tunnel_; }

  common::Error verifyServer(const std::string& host, const std::string& address, std::span<const uint8_t> key) const;

  // The WebSocket dial settings of this client's connections (time-out, buffers,
  // subprotocol, TLS, headers, proxy).
  common::Error DialOptionsFor(ws::DialOptions& dialer) const;
  // One connection for a diagnosis: opened, checked, closed; serves no one.
  awaitable<SessionProbe> ProbeSession(common::Context ctx);

 private:
  Client(Config& config);
  void limitReached();
  common::Error verifyLegacyFingerprint(std::span<const uint8_t> key) const;
  common::Error setProxy(ws::DialOptions& dialer) const;
  // The steps of NewClient, in order.
  common::Error setServer(const std::string& server);  // the WebSocket address
  common::Error setServerTLS(const TLSConfig& t);       // wss:// only
  // The TLS settings of TLS targets; null (the system's roots) when none are given.
  common::Result<std::shared_ptr<const net::TLSClientConfig>> targetTLSConfig(const TLSConfig& t) const;
  common::Error decodeRemotes(const std::vector<std::string>& texts);
  void setSSH(const std::string& auth);
  // The tunnel calls back into this client (host key check, connection limit): the
  // client owns the tunnel and outlives every task that could make those calls.
  void makeTunnel(std::shared_ptr<const net::TLSClientConfig> target_tls);

  common::Logger logger_;
  Config& config_;
  settings::Config computed_;
  // The debug line "Connected in ..." with the round trips of each stage.
  void logConnected(common::Duration took, int ws, int ssh, int config);
  ssh::ClientConfig sshConfig_;
  bool connectedBefore_ = false;  // the "Connected in" line has counted the preparation
  std::shared_ptr<net::TLSClientConfig> tlsConfig_;  // the server connection's
  net::TLSPin tlsPin_;
  std::optional<ws::ProxyURL> proxyURL_;
  std::string server_;
  ws::Endpoint endpoint_;
  std::function<void()> stop_;
  Executor ex_;
  std::function<void()> onLimit_;
  bool limitReached_ = false;
  std::unique_ptr<common::TaskGroup> eg_;
  std::shared_ptr<tunnel::Tunnel> tunnel_;
  std::atomic<uint64_t> attempt_{0};
  bool atOnceTaken_ = false;  // the immediate retry after a dead path, since the last lasting session
  Events events_;
  LiveState live_;
  std::function<void()> onState_;
  std::function<void()> retryNow_;  // set while waiting to retry
  void setState(State s);
  std::shared_ptr<tunnel::TrafficCounters> counters_ = std::make_shared<tunnel::TrafficCounters>();
};

}  // namespace quillmoth::client
