#pragma once
// What a running client shows of itself while it runs: the process, its tunnels (each
// with an id of its own, so that tunnels come and go while the process runs), their
// open public connections, and a stream of changes and log lines for subscribers.
// Lives on the program's loop; every method runs there.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/asio.hpp"
#include "tunnel/target_health.hpp"

namespace quillmoth::client {
class Client;
}
namespace quillmoth::tunnel {
struct LiveConnection;
}

namespace quillmoth::app {

class RequestInspector;

using SystemTime = std::chrono::system_clock::time_point;
using Json = nlohmann::ordered_json;

// "2026-12-17T17:20:01.123Z"
std::string TimeText(SystemTime t);

// What a reload of an `up` file did to one tunnel.
struct ReloadTunnel {
  std::string name;
  std::string change;   // "added" | "removed" | "changed" | "kept"
  std::string outcome;  // "up" | "stopped" | "kept" | "failed"
  std::optional<std::string> error;  // why it failed
};

// The last reload of an `up` file.
struct ReloadState {
  // "ok"; "failed": the file was refused and nothing changed; "partial": the file was
  // applied but a tunnel it added or changed failed.
  std::string state = "ok";
  SystemTime at;
  std::optional<std::string> error;  // the first problem line, or the first tunnel's failure
  std::vector<ReloadTunnel> tunnels;  // in the file's order, then the removed ones
};

struct ProcessInfo {
  std::string version;
  int pid = 0;
  SystemTime started;
  std::string command;                // "tcp" | "tls" | "up"
  std::optional<std::string> config;  // the `up` file
  std::optional<std::string> dashboard;                 // the page's address, without token
  // Makes a one-time link to the page (its address with "#token=..."); handed out on
  // the control socket only (POST /api/dashboard/link).
  std::function<std::string()> new_dashboard_link;
  std::string dashboard_token;  // the page's master token, for scripts; the same socket only
  std::optional<ReloadState> reload;
  // Set by `up` when it can reload its file; POST /api/reload answers 404 without it.
  // Nothing when the process is stopping and reloads no more (503).
  std::function<awaitable<std::optional<ReloadState>>()> reload_now;
};

// What a tunnel is, as the user set it up.
struct TunnelSpec {
  std::string name;                   // `up`: the tunnel's name; else the command's
  std::string type = "tcp";           // "tcp" | "tls"
  std::optional<std::string> public_address;  // "tcp://host:port"
  std::string target;                 // host:port
  bool target_tls = false;
  bool inspect = false;  // its HTTP exchanges are recorded from the start
};

// A tunnel's state and figures at one moment.
struct TunnelSnapshot {
  // "connecting" | "up" | "reconnecting" (a session was lost, a new attempt runs) |
  // "retrying" (waiting before the next attempt) | "ended"
  std::string state = "connecting";
  std::optional<double> retry_in;    // seconds left of the back-off wait
  std::optional<std::string> error, ended;
  std::optional<SystemTime> up_since;
  // Since the last session ended and until the next is up: why, and when.
  std::optional<std::string> lost;
  std::optional<SystemTime> lost_since;
  uint64_t reconnects = 0;
  int64_t latency_ns = 0;  // 0: never measured
  int64_t connections_open = 0;
  uint64_t connections_total = 0, bytes_to_target = 0, bytes_to_public = 0;
  tunnel::TargetHealth::State target;  // how dials to the target fare
};

// The "target_health" object of a tunnel (the API, the tick event).
Json TargetHealthJson(const tunnel::TargetHealth::State& h);

// A tunnel object of the API (/api/status, the "tunnel" event).
Json TunnelJson(const TunnelSpec& spec, const TunnelSnapshot& now);

class LiveView : public std::enable_shared_from_this<LiveView> {
 public:
  using TunnelId = uint64_t;

  LiveView(const Executor& ex, ProcessInfo process);
  ~LiveView();
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;

  // Starts the once-a-second sampling (activity, tick events) and takes log lines.
  void Start();

  ProcessInfo& process() { return process_; }
  // The HTTP inspection of the tunnels: their recorded exchanges and switches.
  RequestInspector& requests() { return *requests_; }

  TunnelId AddTunnel(TunnelSpec spec);
  // Follows the tunnel's client from now on; the client outlives the attachment
  // (Detach or Ended before it goes).
  void Attach(TunnelId id, client::Client& cl);
  void SetPublicAddress(TunnelId id, std::string address);
  // The tunnel's `inspect` setting changed while it runs (a reloaded file): applied in
  // place, for the connections it opens from now on.
  void SetInspect(TunnelId id, bool on);
  // The tunnel ended (`why`: a short text); its client is no longer read.
  void Ended(TunnelId id, std::string why);
  void RemoveTunnel(TunnelId id);
  void ReloadDone(ReloadState state);

  // The bodies of the API.
  Json StatusJson(bool private_socket) const;
  Json TunnelJson(TunnelId id) const;
  // Newest first; `cursor` is the id after which to go on (exclusive).
  Json ConnectionsJson(const std::optional<std::string>& tunnel, std::optional<uint64_t> cursor, size_t limit) const;
  // False: no such open connection.
  bool CloseConnection(uint64_t id);
  enum class RetryResult { Done, NoSuchTunnel, NotWaiting };
  RetryResult RetryTunnel(const std::string& name);

  // A subscriber of the events stream: events as SSE text, in order.
  class Subscriber {
   public:
    explicit Subscriber(const Executor& ex);
    // The next events, waiting up to `wait` for one; empty when none came.
    awaitable<std::deque<std::string>> Next(std::chrono::milliseconds wait);
    bool overflowed() const { return overflowed_; }

   private:
    friend class LiveView;
    void push(std::string event);
    std::deque<std::string> queue_;
    size_t queued_bytes_ = 0;
    bool overflowed_ = false;
    asio::steady_timer wake_;
  };
  // Registers a subscriber, with the log history and a status event queued first.
  std::shared_ptr<Subscriber> Subscribe();
  void Unsubscribe(const std::shared_ptr<Subscriber>& s);

  // A log line, from any thread.
  void Log(const char* level, std::string_view prefix, std::string_view msg);
  // The log lines kept for new subscribers, oldest first: {"lines":[{time, level, prefix, msg}...]}.
  Json LogHistoryJson();

 private:
  struct Tunnel {
    TunnelId id;
    TunnelSpec spec;
    client::Client* client = nullptr;
    std::optional<std::string> ended;
    // The figures when it ended: its client may be gone after that.
    std::optional<TunnelSnapshot> last;
    // What the last tick sent, to send only what moved.
    Json last_tick;
  };
  struct ConnRef {
    TunnelId tunnel;
    tunnel::LiveConnection* conn;
  };

  Tunnel* find(TunnelId id);
  const Tunnel* find(TunnelId id) const;
  Tunnel* findByName(const std::string& name);
  // Stops following the tunnel's client and drops its open connections from the list.
  void detach(Tunnel& t);
  Json tunnelJson(const Tunnel& t) const;
  TunnelSnapshot snapshot(const Tunnel& t) const;
  Json connectionJson(const std::string& tunnel, const tunnel::LiveConnection& c) const;
  Json tickJson(const Tunnel& t) const;
  void opened(TunnelId id, tunnel::LiveConnection& c);
  void closed(TunnelId id, tunnel::LiveConnection& c);
  void stateChanged(TunnelId id);
  void broadcast(const char* event, const Json& data);
  awaitable<void> tickLoop(std::weak_ptr<LiveView> weak);
  void tick();

  Executor ex_;
  ProcessInfo process_;
  TunnelId nextId_ = 1;
  std::vector<Tunnel> tunnels_;
  // Open public connections by their process-wide id (ascending: oldest first).
  std::map<uint64_t, ConnRef> connections_;
  std::list<std::weak_ptr<Subscriber>> subscribers_;
  std::mutex logMu_;
  std::deque<std::string> logHistory_;  // SSE "log" events, the last 500
  std::shared_ptr<RequestInspector> requests_;
};

// Compact JSON text that cannot fail: a string that is not valid UTF-8 (peer bytes that
// missed the conversion) is written with U+FFFD rather than throwing.
std::string DumpJson(const Json& j, int indent = -1);

// One SSE event: "event: NAME\ndata: JSON\n\n".
std::string SSEEvent(const char* event, const Json& data);

}  // namespace quillmoth::app
