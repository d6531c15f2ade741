#pragma once
// What the program tells a supervisor and a metrics reader about its tunnels, both
// only when asked: systemd's notification socket (NOTIFY_SOCKET: READY=1 once the
// tunnels are up, STATUS= lines, WATCHDOG=1, STOPPING=1) and the HTTP endpoint of
// QUILLMOTH_METRICS_ADDR (/metrics, /ready). With neither set it sends nothing,
// serves nothing, logs nothing and starts no task.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "app/operate/live_view.hpp"
#include "app/operate/metrics_server.hpp"
#include "client/client.hpp"
#include "common/context.hpp"

namespace quillmoth::app {

class Supervision {
 public:
  // `names`: the tunnels of `up` in the file's order, reported with their names;
  // empty: the one tunnel of `tcp` and `tls`, reported without one. Serves the
  // metrics endpoint when it is set; STOPPING=1 goes out when `interrupt` ends.
  Supervision(const Executor& ex, std::vector<std::string> names, const common::Context& interrupt);
  Supervision(const Supervision&) = delete;
  Supervision& operator=(const Supervision&) = delete;

  // Follows tunnel `i`'s client from now on, before it connects; `address` is its
  // public address ("tcp://host:port"), empty when unknown.
  void Attach(size_t i, client::Client& cl, std::string address);
  // Shows tunnel i in `view` as its entry ids[i] from now on (Attach and Ended pass on).
  void ShowIn(std::shared_ptr<LiveView> view, std::vector<LiveView::TunnelId> ids);
  // Tunnel `i` has ended (`up`): readiness no longer waits for it.
  void Ended(size_t i);
  // Tunnel `i` waits before another gateway call: for a reload, it is settled.
  void Retrying(size_t i);

  // Reloads of `up`. A tunnel started by a reload gets the index Add returns; the
  // tunnels a reload stops or replaces are removed (no longer reported at all).
  // `view` is how the live view shows it.
  size_t Add(std::string name, TunnelSpec view);
  void Remove(size_t i);
  // Tunnel `i`'s `inspect` setting changed in place.
  void SetInspect(size_t i, bool on);
  // RELOADING=1 when a reload begins; READY=1 again once the tunnels it started
  // (`started`) are up, waiting to retry, or ended. A failed reload: READY=1 at once,
  // with its first problem as the status.
  void Reloading();
  void Reloaded(std::vector<size_t> started);
  void ReloadFailed(const std::string& first_problem);
  // STOPPING=1, once.
  void Stopping();
  // What /metrics and /ready answer, for the dashboard's listener that serves them too.
  MetricsHandlers Handlers() const {
    return MetricsHandlers{[this] { return metrics(); }, [this] { return ready(); }};
  }

 private:
  struct Tunnel {
    std::string name;
    std::string address;
    std::shared_ptr<const tunnel::TrafficCounters> counters;  // null until attached
    bool ended = false;
    bool removed = false;
    bool up() const { return !ended && counters && counters->up; }
  };

  // Every tunnel that still runs is up, and one at least runs.
  bool ready() const;
  std::string summary() const;
  std::string metrics() const;
  void changed(const std::string& status);
  void notify(const std::string& message) const;

  Executor ex_;
  std::shared_ptr<LiveView> view_;
  std::vector<LiveView::TunnelId> viewIds_;
  bool labelled_;
  std::vector<Tunnel> tunnels_;
  bool notify_ = false;    // NOTIFY_SOCKET is set
  bool watchdog_ = false;  // the supervisor asked for WATCHDOG=1
  bool readySent_ = false;
  bool stoppingSent_ = false;
  common::CancelRegistration onInterrupt_;
  // RELOADING=1 went out: the reload is being applied, then waits for `pending_`
  // before READY=1.
  enum class Reload { None, Applying, Waiting };
  Reload reload_ = Reload::None;
  std::vector<size_t> pending_;   // what the reload's READY=1 still waits for
  void settled(size_t i);
  void readyAfterReload();
};

}  // namespace quillmoth::app
