#pragma once
// The running tunnels of `up` and the reload of its file: Reload() reads and checks
// the whole file again, then stops the tunnels it removed, starts the ones it added,
// replaces the ones it changed and leaves every other one alone (same session, same
// public port, open connections go on). A changed tunnel is replaced only once its
// successor came up: the new one starts beside the old one, and when its first
// attempt fails (or takes too long) the new one stops and the old one goes on.
// SIGUSR1, the file watcher and the control API all call the same Reload(), on the
// loop, one reload at a time.
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/operate/live_view.hpp"
#include "app/operate/supervision.hpp"
#include "app/up/up_blocking_calls.hpp"
#include "app/up/up_changes.hpp"
#include "app/up/up_file.hpp"
#include "app/up/up_tunnel.hpp"
#include "common/async_lock.hpp"
#include "common/context.hpp"
#include "common/notifier.hpp"

namespace quillmoth::app {

class UpRunner {
 public:
  // How long a reload waits for the first attempt of a tunnel it started.
  static constexpr std::chrono::seconds kFirstAttemptLimit{20};

  UpRunner(const Executor& ex, std::string path, bool verbose, const common::Context& interrupt, BlockingCalls& calls,
           Supervision& supervision);
  UpRunner(const UpRunner&) = delete;
  UpRunner& operator=(const UpRunner&) = delete;

  // Starts every tunnel of a checked file; the supervision already knows their names
  // (indices 0 to n-1).
  void Start(TunnelsFile file);
  // Applies the file again, after the reload under way if there is one, and logs what
  // it did. Nothing when the process is stopping (nothing is started any more).
  awaitable<std::optional<ReloadState>> Reload();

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
    bool stopped = false;  // by a reload
    bool ended = false;    // its task has returned
    // Its first attempt's outcome, once known: nothing when it came up, else why not.
    std::optional<std::optional<std::string>> first;
  };
  using EntryPtr = std::shared_ptr<Entry>;

  // Starts a tunnel (not yet in the running set).
  EntryPtr launch(NamedTunnel t, size_t index);
  // Stops it as at Ctrl-C; it leaves the running set and the reports.
  void stop(const EntryPtr& e);
  EntryPtr find(const std::string& name) const;
  std::vector<NamedTunnel> runningSpecs() const;
  void applyAdmin(const std::string& admin);
  awaitable<void> run(EntryPtr e);
  // Waits until every one of `fresh` came up, failed a first attempt or ended, for
  // kFirstAttemptLimit at most.
  awaitable<void> firstAttempts(const std::vector<EntryPtr>& fresh);
  awaitable<ReloadState> reload();

  Executor ex_;
  std::string path_;
  bool verbose_;
  common::Context interrupt_;
  BlockingCalls& calls_;
  Supervision& supervision_;
  std::list<EntryPtr> live_;   // the running set, in the file's order
  std::vector<size_t> ended_;  // supervision indices of tunnels that ended on their own
  std::string admin_;
  size_t running_ = 0;
  bool allClean_ = true;
  common::AsyncLock reloading_;
  common::Notifier firstOutcome_;  // a started tunnel's first attempt ended
};

}  // namespace quillmoth::app
