#pragma once
// The tunnel engine: owns the bound SSH connection of the moment, keeps it alive,
// answers the server's requests, serves the channels the server opens, runs the local
// listeners, counts accepted channels and reports the connection limit to its owner.
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "common/conn_count.hpp"
#include "common/context.hpp"
#include "common/logger.hpp"
#include "net/tls.hpp"
#include "settings/remote.hpp"
#include "ssh/client.hpp"
#include "tunnel/inspection.hpp"
#include "tunnel/live_connections.hpp"
#include "tunnel/path_loss.hpp"
#include "tunnel/published_targets.hpp"
#include "tunnel/traffic_counters.hpp"
#include "tunnel/wait_group.hpp"

namespace quillmoth::tunnel {

class Socks5Server;

// How long a keep-alive ping waits for its reply: QUILLMOTH_KEEPALIVE_TIMEOUT, 10 s.
common::Duration KeepAliveReplyLimit();

struct Config {
  common::Logger logger = common::Logger::NewLogger("tunnel");
  bool Inbound = false;
  bool Outbound = false;
  bool Socks = false;
  common::Duration KeepAlive{0};
  std::shared_ptr<const net::TLSClientConfig> TLSConfig;  // TLS targets; null: defaults
  PublishedTargets Published;  // what server-opened channels may ask to dial
  net::TLSPin TLSPin;
  std::string Cert, Key;
  int64_t MaxConnections = 0;
  int64_t MaxConcurrent = 0;  // kept; the server enforces it
  // Called once MaxConnections channels have been accepted (after the line "Max
  // connections reached... Exiting"); the owner decides what ends.
  std::function<void()> LimitReached;
  // Where the channel handlers count public connections and bytes; the tunnel makes
  // one when none is given.
  std::shared_ptr<TrafficCounters> Counters;
  // Called on every keep-alive ping the server answers.
  std::function<void()> KeepAliveAnswered;
  // The local TLS listeners ("host:port") that end the TLS of public connections: a
  // channel to one of them carries TLS, so its HTTP is inspected at the listener.
  std::set<std::string> TerminatedTLS;
};

// The one operation local listeners need of the tunnel.
class SSHTunnel {
 public:
  virtual ~SSHTunnel() = default;
  // The bound SSH connection, waiting for one (up to QUILLMOTH_SSH_WAIT) before the
  // first bind; null when none comes or ctx ends.
  virtual awaitable<std::shared_ptr<ssh::Connection>> getSSH(const common::Context& ctx) = 0;
  // Whether a connection was ever bound: after that, no connection means the tunnel
  // is between two connections rather than never coming up.
  virtual bool hasBound() const = 0;
  // Where the exchanges of inspected connections go; null while inspection is off.
  virtual std::shared_ptr<inspect::ExchangeSink> inspection() const { return nullptr; }
  // The public connections on their way to a local TLS listener, by local address.
  virtual const RelayedConnections* relayedConnections() const { return nullptr; }
  // Reports one dial to the target of a public connection: `err` empty when it
  // connected. Once per dial, never per byte.
  virtual void TargetDialed(const std::string& /*address*/, const common::Error& /*err*/, DialFacts /*facts*/) {}
};

class Tunnel final : public SSHTunnel, public std::enable_shared_from_this<Tunnel> {
 public:
  static std::shared_ptr<Tunnel> New(Config c);

  // Serves `conn` until it ends; returns why it ended. The caller cancels `ctx` after
  // this returns (which closes the connection if still open).
  awaitable<common::Error> BindSSH(common::Context ctx, std::shared_ptr<ssh::Connection> conn);
  // Runs one local listener per remote until ctx ends or one fails.
  awaitable<common::Error> BindRemotes(common::Context ctx, settings::Remotes remotes);
  awaitable<std::shared_ptr<ssh::Connection>> getSSH(const common::Context& ctx) override;
  bool hasBound() const override { return hasBound_; }
  // Asks the bound connection for a keep-alive reply within `deadline` and closes it
  // with `reason` (a PathLost error) when none comes; a connection that answers goes on
  // untouched. Nothing happens while none is bound or a probe is already out.
  void Probe(const Executor& ex, common::Error reason, common::Duration deadline);

  // Switches inspection of the HTTP that passes on (a sink for the exchanges) or off
  // (null), for the public connections opened from now on; open ones go on as they are.
  void SetInspection(std::shared_ptr<inspect::ExchangeSink> sink) { inspection_ = std::move(sink); }
  std::shared_ptr<inspect::ExchangeSink> inspection() const override { return inspection_; }
  const RelayedConnections* relayedConnections() const override { return &relayed_; }
  RelayedConnections& relayed() { return relayed_; }
  // Keeps the target's health (TrafficCounters::target) and logs when dials start
  // failing and when they succeed again.
  void TargetDialed(const std::string& address, const common::Error& err, DialFacts facts) override;
  // Called after a dial changed whether the target is failing; empty: nobody asks.
  void OnTargetHealthChange(std::function<void()> fn) { onTargetHealth_ = std::move(fn); }

  const Config& config() const { return c_; }
  const common::Logger& logger() const { return c_.logger; }
  common::ConnCount& connStats() { return connStats_; }
  TrafficCounters& counters() { return *c_.Counters; }
  // The public connections open now.
  LiveConnections& liveConnections() { return live_; }
  Socks5Server* socksServer() const { return socksServer_.get(); }
  // Channels accepted whose target has not answered yet.
  size_t& waitingChannels() { return waitingChannels_; }

  explicit Tunnel(Config c);
  ~Tunnel();

 private:
  awaitable<void> keepAliveLoop(std::weak_ptr<ssh::Connection> conn);
  awaitable<void> probe(std::weak_ptr<ssh::Connection> weak, common::Error reason, common::Duration deadline);
  awaitable<void> handleSSHRequests(std::shared_ptr<ssh::Connection> conn);
  awaitable<void> handleSSHChannels(std::shared_ptr<ssh::Connection> conn);

  Config c_;
  std::shared_ptr<ssh::Connection> activeConn_;
  bool hasBound_ = false;
  bool probing_ = false;
  WaitGroup activatingConn_;
  int proxyCount_ = 0;
  common::ConnCount connStats_;
  size_t waitingChannels_ = 0;
  LiveConnections live_;
  std::shared_ptr<inspect::ExchangeSink> inspection_;
  RelayedConnections relayed_;
  std::unique_ptr<Socks5Server> socksServer_;
  std::function<void()> onTargetHealth_;
};

}  // namespace quillmoth::tunnel
