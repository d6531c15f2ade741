#pragma once
// One tunnel of `up`, from its configuration at the gateway to its end: its own
// gateway call (retried with back-off), certificate, client, connection and log lines
// (led by its name). Nothing that happens to it ends the process or another tunnel.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/up/up_blocking_calls.hpp"
#include "app/operate/supervision.hpp"
#include "app/up/up_file.hpp"
#include "client/client.hpp"
#include "common/context.hpp"

namespace quillmoth::app {

class UpTunnel {
 public:
  UpTunnel(NamedTunnel tunnel, bool verbose);

  // Runs the tunnel until it ends. True when it ended as a `tcp` or `tls` command
  // ends with status 0 (interrupted, given up after failed connections, connection
  // limit); false when such a command would have failed.
  // Its client is reported to `supervision` as tunnel `index`. `stop` ends it as the
  // first SIGINT does (a reload that removes or replaces it): "Cancelled" lines.
  awaitable<bool> Run(BlockingCalls& calls, common::Context stop, Supervision& supervision, size_t index);

  // Called once, on the loop, when the first attempt has ended: with nothing when the
  // tunnel came up (the server serves its public port), else with why it did not (a
  // failed gateway call or connection; the tunnel goes on trying as it would anyway).
  // Not called when the tunnel ends before that; set before Run.
  void OnFirstOutcome(std::function<void(std::optional<std::string> error)> fn) { first_ = std::move(fn); }

 private:
  // Where a stage leaves the tunnel: on to the next stage, or ended.
  enum class Step { Next, EndedCleanly, Failed };
  enum class Wait { Retry, GiveUp, Interrupted };
  // The back-off after a failed gateway call, cut short by SIGHUP.
  awaitable<Wait> waitToRetry(uint64_t& attempt, const common::Context& interrupt);
  // The gateway's configuration of the tunnel.
  awaitable<Step> configure(BlockingCalls& calls, const common::Context& interrupt);
  // The local TLS listener's certificate files (tls only).
  awaitable<Step> chooseCertificate(BlockingCalls& calls, const common::Context& interrupt);
  // A line about an error that ended the tunnel.
  void logEnd(const common::Error& err) const;
  void firstOutcome(std::optional<std::string> error);
  // Passes the client's events on to the first outcome too.
  void followFirstAttempt();

  NamedTunnel t_;
  bool verbose_;
  TunnelLog log_;
  gateway::ConfigureTunnelResponse answer_;
  client::Config config_;  // outlives client_, which refers to it
  std::unique_ptr<client::Client> client_;
  Supervision* supervision_ = nullptr;  // set by Run
  size_t index_ = 0;
  std::function<void(std::optional<std::string>)> first_;
};

}  // namespace quillmoth::app
