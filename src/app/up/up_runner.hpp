#pragma once
// The running tunnels of `up` and the reload of its file: Reload() reads and checks
// the whole file again, then stops the tunnels it removed, starts the ones it added,
// replaces the ones it changed and leaves every other one alone (same session, same
// public port, open connections go on). SIGUSR1, the file watcher and the control API
// all call the same Reload(), on the loop.
#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "app/operate/supervision.hpp"
#include "app/up/up_blocking_calls.hpp"
#include "app/up/up_changes.hpp"
#include "app/up/up_file.hpp"
#include "app/up/up_tunnel.hpp"
#include "common/context.hpp"

namespace quillmoth::app {

struct ReloadResult {
  bool ok = false;
  TunnelChanges changes;               // when ok
  std::vector<std::string> problems;   // when not: the file's lines, as at start
};

// The outcome of the latest reload, for a status view.
struct LastReload {
  bool attempted = false;  // no reload yet
  bool ok = false;
  std::chrono::system_clock::time_point time;
  std::string first_problem;  // when it failed
};

class UpRunner {
 public:
  UpRunner(const Executor& ex, std::string path, bool verbose, const common::Context& interrupt, BlockingCalls& calls,
           Supervision& supervision);
  UpRunner(const UpRunner&) = delete;
  UpRunner& operator=(const UpRunner&) = delete;

  // Starts every tunnel of a checked file; the supervision already knows their names
  // (indices 0 to n-1).
  void Start(TunnelsFile file);
  ReloadResult Reload();

  const LastReload& Last() const { return last_; }
  // Tunnels whose task has not ended (those a reload stopped included).
  size_t Running() const { return running_; }
  // No tunnel has failed so far.
  bool AllClean() const { return allClean_; }

 private:
  struct Entry {
    NamedTunnel spec;
    size_t index = 0;  // in the supervision
    std::unique_ptr<UpTunnel> tunnel;
    common::Context stop;
    std::function<void()> cancel;
  };
  void start(NamedTunnel t, size_t index);
  // The tunnel `name` of the running set stops as at Ctrl-C and leaves the set.
  void stop(const std::string& name);
  std::vector<NamedTunnel> runningSpecs() const;
  void applyAdmin(const std::string& admin);
  awaitable<void> run(std::shared_ptr<Entry> e);

  Executor ex_;
  std::string path_;
  bool verbose_;
  common::Context interrupt_;
  BlockingCalls& calls_;
  Supervision& supervision_;
  std::list<std::shared_ptr<Entry>> live_;  // the running set, in the file's order
  std::vector<size_t> ended_;  // supervision indices of tunnels that ended on their own
  std::string admin_;
  size_t running_ = 0;
  bool allClean_ = true;
  LastReload last_;
};

}  // namespace quillmoth::app
