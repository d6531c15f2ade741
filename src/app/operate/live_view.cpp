/*
 * Keeps the current picture of the process's tunnels and open connections for status answers and
 * event subscribers. Attach hooks a client's callbacks to the view; they update the connection map
 * or rebuild a tunnel's JSON, and broadcast puts the result into the subscribers' queues, which
 * Next drains. Figures that move constantly go out with a tick once a second. The log history has
 * its own lock, as lines may come from other threads. The view holds raw pointers to clients and
 * connections, so a tunnel must be detached before its client is destroyed.
 */
#include "app/operate/live_view.hpp"

#include <cmath>
#include <ctime>

#include "app/operate/inspect/request_inspector.hpp"
#include "build_origin.hpp"
#include "client/client.hpp"
#include "common/logger.hpp"
#include "common/tasks.hpp"
#include "tunnel/live_connections.hpp"

namespace quillmoth::app {
namespace {

// The log lines kept for subscribers that come later; the oldest goes first.
constexpr size_t kLogHistory = 500;
// A subscriber that lets this much pile up unread is dropped (it may come back).
constexpr size_t kMaxQueuedBytes = 8 << 20;
constexpr auto kTick = std::chrono::seconds(1);

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// A client that is connecting counts as "reconnecting" once it has lost a connection before.
const char* state_name(client::Client::State s, bool lost) {
  switch (s) {
    case client::Client::State::Up:
      return "up";
    case client::Client::State::Retrying:
      return "retrying";
    case client::Client::State::Ended:
      return "ended";
    case client::Client::State::Connecting:
      break;
  }
  return lost ? "reconnecting" : "connecting";
}

// Milliseconds with two decimals, or null when never measured.
Json latency_ms(int64_t ns) {
  if (ns <= 0) return nullptr;
  // Rounded in hundredths of a millisecond: 12345678 ns becomes 1234.57, then 1235, then 12.35.
  return std::round(static_cast<double>(ns) / 1e4) / 100.0;
}

void log_tap(void* arg, common::LogLevel level, std::string_view prefix, std::string_view msg) {
  static_cast<LiveView*>(arg)->Log(common::LevelName(level), prefix, msg);
}

// The view that installed the log tap last. The destructor compares against it, so that an older
// view does not remove the tap of a newer one.
LiveView* tapped = nullptr;

}  // namespace

// UTC with milliseconds, as "2024-05-01T14:03:07.250Z". The milliseconds are appended by hand
// because strftime has no field for them.
std::string TimeText(SystemTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms % 1000));
  return buf;
}

// Log lines and peers can carry invalid UTF-8, on which dump() would throw by default; here such
// bytes are replaced.
std::string DumpJson(const Json& j, int indent) { return j.dump(indent, ' ', false, Json::error_handler_t::replace); }

// The blank line ends the event. JSON escapes line breaks inside strings, so a message of several
// lines cannot end it early.
std::string SSEEvent(const char* event, const Json& data) {
  return std::string("event: ") + event + "\ndata: " + DumpJson(data) + "\n\n";
}

LiveView::Subscriber::Subscriber(const Executor& ex) : wake_(ex) {}

void LiveView::Subscriber::push(std::string event) {
  // Overflow is final: the queue was emptied, so events are missing and later ones are not taken.
  if (overflowed_) return;
  queued_bytes_ += event.size();
  queue_.push_back(std::move(event));
  if (queued_bytes_ > kMaxQueuedBytes) {
    overflowed_ = true;
    queue_.clear();
  }
  // The timer serves as a wake-up signal: cancelling it completes a wait in Next() at once.
  wake_.cancel();
}

// Returns everything queued, waiting up to `wait` if there is nothing yet. An empty result means
// that the time ran out or that the subscriber overflowed.
awaitable<std::deque<std::string>> LiveView::Subscriber::Next(std::chrono::milliseconds wait) {
  if (queue_.empty() && !overflowed_) {
    wake_.expires_after(wait);
    // The result does not matter: whether the timer ran out or was cancelled by push(), the queue
    // tells what there is.
    co_await wake_.async_wait(kUse);
  }
  queued_bytes_ = 0;
  co_return std::exchange(queue_, {});
}

LiveView::LiveView(const Executor& ex, ProcessInfo process)
    : ex_(ex),
      process_(std::move(process)),
      requests_(std::make_shared<RequestInspector>([this](const char* event, const Json& data) { broadcast(event, data); },
                                                   [this] { return !subscribers_.empty(); })) {}

LiveView::~LiveView() {
  if (tapped == this) {
    common::SetLogTap(nullptr, nullptr);
    tapped = nullptr;
  }
  // The clients' callbacks capture `this`, so each must be removed before the view is gone.
  for (Tunnel& t : tunnels_) detach(t);
}

// Undoes Attach while the client still exists; a second call does nothing. Connection entries of
// the tunnel go too, because they point at objects owned elsewhere and closed() will no longer be
// called for them.
void LiveView::detach(Tunnel& t) {
  if (t.client == nullptr) return;
  t.client->OnStateChange(nullptr);
  requests_->Detach(t.spec.name, *t.client);
  t.client->tunnel()->liveConnections().SetObserver({});
  t.client->tunnel()->OnTargetHealthChange(nullptr);
  for (auto it = connections_.begin(); it != connections_.end();) {
    it = it->second.tunnel == t.id ? connections_.erase(it) : std::next(it);
  }
  t.client = nullptr;
}

// Separate from the constructor because weak_from_this() works only once a shared pointer owns the
// view.
void LiveView::Start() {
  tapped = this;
  common::SetLogTap(log_tap, this);
  common::Spawn(ex_, tickLoop(weak_from_this()));
}

// The pointer leads into the vector: adding or removing a tunnel can invalidate it, so callbacks
// keep the id and look it up again.
LiveView::Tunnel* LiveView::find(TunnelId id) {
  for (Tunnel& t : tunnels_) {
    if (t.id == id) return &t;
  }
  return nullptr;
}
const LiveView::Tunnel* LiveView::find(TunnelId id) const { return const_cast<LiveView*>(this)->find(id); }

LiveView::Tunnel* LiveView::findByName(const std::string& name) {
  for (Tunnel& t : tunnels_) {
    if (t.spec.name == name) return &t;
  }
  return nullptr;
}

// Ids count upwards and are not reused, so a late callback for a removed tunnel finds nothing. The
// tunnel has no client until Attach.
LiveView::TunnelId LiveView::AddTunnel(TunnelSpec spec) {
  const TunnelId id = nextId_++;
  tunnels_.push_back(Tunnel{id, std::move(spec), nullptr, std::nullopt, std::nullopt, nullptr});
  stateChanged(id);
  return id;
}

// `cl` must stay alive until Ended, RemoveTunnel or the view's destructor has detached it, since
// detaching calls into it.
void LiveView::Attach(TunnelId id, client::Client& cl) {
  Tunnel* t = find(id);
  if (t == nullptr) return;
  t->client = &cl;
  cl.OnStateChange([this, id] { stateChanged(id); });
  cl.tunnel()->liveConnections().SetObserver(tunnel::LiveConnections::Observer{
      .opened = [this, id](tunnel::LiveConnection& c) { opened(id, c); },
      .closed = [this, id](tunnel::LiveConnection& c) { closed(id, c); },
  });
  // Failing and recovering go out at once; the count of failed dials with the ticks.
  cl.tunnel()->OnTargetHealthChange([this, id] { stateChanged(id); });
  requests_->Attach(t->spec.name, {t->spec.type, t->spec.target, t->spec.target_tls}, cl, t->spec.inspect);
  stateChanged(id);
}

void LiveView::SetInspect(TunnelId id, bool on) {
  Tunnel* t = find(id);
  if (t == nullptr) return;
  // Stored in the spec as well, so a tunnel without a client yet starts with this setting when it
  // is attached.
  t->spec.inspect = on;
  if (t->client != nullptr) requests_->Configure(t->spec.name, on);
}

void LiveView::SetPublicAddress(TunnelId id, std::string address) {
  if (Tunnel* t = find(id)) {
    t->spec.public_address = std::move(address);
    stateChanged(id);
  }
}

void LiveView::Ended(TunnelId id, std::string why) {
  Tunnel* t = find(id);
  // The first reason stays; later calls change nothing.
  if (t == nullptr || t->ended) return;
  t->ended = std::move(why);
  // An ended tunnel's client may be destroyed (a reload drops it): keep its last
  // figures and read it no more.
  t->last = snapshot(*t);
  detach(*t);
  stateChanged(id);
}

void LiveView::RemoveTunnel(TunnelId id) {
  Tunnel* t = find(id);
  if (t == nullptr) return;
  detach(*t);
  // The difference of the two pointers is the tunnel's index.
  tunnels_.erase(tunnels_.begin() + (t - tunnels_.data()));
}

void LiveView::ReloadDone(ReloadState state) {
  process_.reload = std::move(state);
  // Cut out of the full status, so the event and the status answer have the same shape.
  broadcast("reload", StatusJson(false)["process"]["reload"]);
}

// Reason, start and last error are null while the target is healthy; the counts are given either
// way. Each failure kind has its own total, even at zero, so the set of keys does not change.
Json TargetHealthJson(const tunnel::TargetHealth::State& h) {
  Json totals = Json::object();
  for (size_t i = 0; i < tunnel::kDialFailureKinds; ++i) {
    totals[std::string(tunnel::DialFailureName(static_cast<tunnel::DialFailure>(i)))] = h.failures_total[i];
  }
  const auto when_failing = [&h](Json value) { return h.failing ? std::move(value) : Json(nullptr); };
  return Json{{"failing", h.failing},
              {"reason", when_failing(std::string(tunnel::DialFailureName(h.reason)))},
              {"reason_text", when_failing(std::string(tunnel::DialFailureVerb(h.reason)))},
              {"since", when_failing(TimeText(h.since))},
              {"failed_dials", h.failed_dials},
              {"last_error", when_failing(h.last_error)},
              {"failed_total", h.failed_total()},
              {"failures", std::move(totals)}};
}

// Fields that belong to one state are null in the others, so a stale retry time or reason does not
// show.
Json TunnelJson(const TunnelSpec& spec, const TunnelSnapshot& now) {
  Json j;
  j["name"] = spec.name;
  j["type"] = spec.type;
  j["public"] = optional_text(spec.public_address);
  j["target"] = spec.target;
  j["target_tls"] = spec.target_tls;
  j["state"] = now.state;
  // Seconds with one decimal: 2.34 becomes 23.4, then 23, then 2.3.
  j["retry_in"] = now.state == "retrying" && now.retry_in ? Json(std::round(*now.retry_in * 10) / 10) : Json(nullptr);
  j["error"] = optional_text(now.error);
  j["ended"] = now.state == "ended" ? Json(now.ended.value_or("ended")) : Json(nullptr);
  j["up_since"] = now.state == "up" && now.up_since ? Json(TimeText(*now.up_since)) : Json(nullptr);
  const bool down = now.state == "reconnecting" || now.state == "retrying";
  j["reconnect_reason"] = down ? optional_text(now.lost) : Json(nullptr);
  j["reconnecting_since"] = down && now.lost_since ? Json(TimeText(*now.lost_since)) : Json(nullptr);
  j["reconnects"] = now.reconnects;
  j["latency_ms"] = latency_ms(now.latency_ns);
  j["connections_open"] = now.connections_open;
  j["connections_total"] = now.connections_total;
  j["bytes_to_target"] = now.bytes_to_target;
  j["bytes_to_public"] = now.bytes_to_public;
  j["target_health"] = TargetHealthJson(now.target);
  return j;
}

// The moving figures of a tunnel count the closed connections' bytes plus what the
// open ones have moved so far.
TunnelSnapshot LiveView::snapshot(const Tunnel& t) const {
  // An ended tunnel answers from its last figures and never reaches for a client.
  if (t.last) return *t.last;
  TunnelSnapshot s;
  const client::Client* cl = t.client;
  if (cl != nullptr) {
    const client::Client::LiveState& live = cl->liveState();
    s.state = state_name(live.state, live.lost.has_value());
    if (live.state == client::Client::State::Retrying) {
      // A retry time already past gives 0, not a negative wait.
      s.retry_in = std::max(0.0, std::chrono::duration<double>(live.retry_at - std::chrono::steady_clock::now()).count());
    }
    s.error = live.error;
    s.ended = live.ended;
    s.up_since = live.up_since;
    s.lost = live.lost;
    s.lost_since = live.lost_since;
    const auto& c = *cl->counters();
    s.reconnects = c.reconnects.load(std::memory_order_relaxed);
    s.latency_ns = c.last_keepalive_ns.load(std::memory_order_relaxed);
    // Without a keepalive measurement, the other latency figure stands in.
    if (s.latency_ns == 0) s.latency_ns = c.last_latency_ns.load(std::memory_order_relaxed);
    s.connections_open = c.connections_open.load(std::memory_order_relaxed);
    s.connections_total = c.connections_total.load(std::memory_order_relaxed);
    s.bytes_to_target = c.bytes_to_target.load(std::memory_order_relaxed);
    s.bytes_to_public = c.bytes_to_public.load(std::memory_order_relaxed);
    s.target = c.target.Snapshot();
    for (const auto& [id, conn] : cl->tunnel()->liveConnections().open()) {
      s.bytes_to_target += conn->counts.a_to_b.load(std::memory_order_relaxed);
      s.bytes_to_public += conn->counts.b_to_a.load(std::memory_order_relaxed);
    }
  }
  // The view's own reason overrides what the client reported.
  if (t.ended) {
    s.state = "ended";
    s.ended = t.ended;
  }
  return s;
}

Json LiveView::tunnelJson(const Tunnel& t) const { return app::TunnelJson(t.spec, snapshot(t)); }

// What a tick compares with the one before. It carries no current time, which would make every
// tick look like a change.
Json LiveView::tickJson(const Tunnel& t) const {
  const TunnelSnapshot s = snapshot(t);
  return Json{{"name", t.spec.name},
              {"connections_open", s.connections_open},
              {"connections_total", s.connections_total},
              {"bytes_to_target", s.bytes_to_target},
              {"bytes_to_public", s.bytes_to_public},
              {"latency_ms", latency_ms(s.latency_ns)},
              {"target_health", TargetHealthJson(s.target)}};
}

Json LiveView::TunnelJson(TunnelId id) const {
  const Tunnel* t = find(id);
  return t ? tunnelJson(*t) : Json(nullptr);
}

Json LiveView::StatusJson(bool /*private_socket*/) const {
  Json p;
  p["version"] = process_.version;
  // --version prints the version alone; where the executable comes from is told here.
  p["build"] = std::string("commit ") + build::kCommit + ", target " + build::kTarget;
  p["pid"] = process_.pid;
  p["started"] = TimeText(process_.started);
  p["command"] = process_.command;
  p["config"] = optional_text(process_.config);
  p["dashboard"] = optional_text(process_.dashboard);
  if (process_.reload) {
    const ReloadState& r = *process_.reload;
    Json tunnels = Json::array();
    for (const ReloadTunnel& t : r.tunnels) {
      tunnels.push_back(
          Json{{"name", t.name}, {"change", t.change}, {"outcome", t.outcome}, {"error", optional_text(t.error)}});
    }
    p["reload"] = Json{{"state", r.state},
                       {"at", TimeText(r.at)},
                       {"error", optional_text(r.error)},
                       {"tunnels", std::move(tunnels)}};
  } else {
    p["reload"] = nullptr;
  }
  p["inspect"] = requests_->StatusJson();
  Json tunnels = Json::array();
  for (const Tunnel& t : tunnels_) tunnels.push_back(tunnelJson(t));
  return Json{{"process", std::move(p)}, {"tunnels", std::move(tunnels)}};
}

Json LiveView::connectionJson(const std::string& tunnel, const tunnel::LiveConnection& c) const {
  // The server's channel open names only the target: the public peer is not known.
  return Json{{"id", std::to_string(c.id)},
              {"tunnel", tunnel},
              {"peer", nullptr},
              {"peer_address", nullptr},
              {"peer_port", nullptr},
              {"target", c.target},
              {"opened", TimeText(c.opened)},
              {"last_activity", TimeText(c.last_activity)},
              {"bytes_to_target", c.counts.a_to_b.load(std::memory_order_relaxed)},
              {"bytes_to_public", c.counts.b_to_a.load(std::memory_order_relaxed)}};
}

// Walks from the highest id down, starting just below `cursor`. `limit` must be at least 1,
// because next_cursor is taken from an entry above the current one.
Json LiveView::ConnectionsJson(const std::optional<std::string>& tunnel, std::optional<uint64_t> cursor,
                               size_t limit) const {
  Json list = Json::array();
  Json next = nullptr;
  auto it = cursor ? connections_.lower_bound(*cursor) : connections_.end();
  while (it != connections_.begin()) {
    --it;
    const Tunnel* t = find(it->second.tunnel);
    if (t == nullptr || (tunnel && t->spec.name != *tunnel)) continue;
    if (list.size() == limit) {
      // Set only when a further match exists, to the id just above it. With ids 3, 5, 8, 9 and
      // limit 2 the page holds 9 and 8, the cursor is 8, and the next call goes on with 5, even if
      // 8 has closed by then.
      next = std::to_string(std::next(it)->first);
      break;
    }
    list.push_back(connectionJson(t->spec.name, *it->second.conn));
  }
  return Json{{"connections", std::move(list)}, {"next_cursor", std::move(next)}};
}

bool LiveView::CloseConnection(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return false;
  const Tunnel* t = find(it->second.tunnel);
  // The entry is not erased here; that happens in closed(), which the observer calls.
  return t && t->client && t->client->tunnel()->liveConnections().Close(id);
}

LiveView::RetryResult LiveView::RetryTunnel(const std::string& name) {
  Tunnel* t = findByName(name);
  if (t == nullptr) return RetryResult::NoSuchTunnel;
  // An ended tunnel, one without a client, and one whose client declines to retry all give the
  // same answer.
  if (t->ended || t->client == nullptr || !t->client->RetryNow()) return RetryResult::NotWaiting;
  return RetryResult::Done;
}

void LiveView::opened(TunnelId id, tunnel::LiveConnection& c) {
  // Holds the address of the connection, which is valid only until closed() erases the entry.
  connections_[c.id] = ConnRef{id, &c};
  if (const Tunnel* t = find(id)) broadcast("conn_open", connectionJson(t->spec.name, c));
}

void LiveView::closed(TunnelId id, tunnel::LiveConnection& c) {
  // Erased before the tunnel lookup, so the pointer goes even when the tunnel is no longer known.
  connections_.erase(c.id);
  const Tunnel* t = find(id);
  if (t == nullptr) return;
  broadcast("conn_close", Json{{"id", std::to_string(c.id)},
                               {"tunnel", t->spec.name},
                               {"bytes_to_target", c.counts.a_to_b.load(std::memory_order_relaxed)},
                               {"bytes_to_public", c.counts.b_to_a.load(std::memory_order_relaxed)}});
}

void LiveView::stateChanged(TunnelId id) {
  if (const Tunnel* t = find(id)) broadcast("tunnel", tunnelJson(*t));
}

void LiveView::broadcast(const char* event, const Json& data) {
  // Returns before any JSON is turned into text when nobody listens.
  if (subscribers_.empty()) return;
  // Formatted once and copied into each queue. Subscribers that no longer exist are taken off the
  // list along the way.
  const std::string text = SSEEvent(event, data);
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    if (auto s = it->lock()) {
      s->push(text);
      ++it;
    } else {
      it = subscribers_.erase(it);
    }
  }
}

// The view keeps only a weak pointer: the subscriber lives as long as the caller holds the result.
// It first gets the log history and the full status, and joins the list after that, so live events
// follow the state they change.
std::shared_ptr<LiveView::Subscriber> LiveView::Subscribe() {
  auto s = std::make_shared<Subscriber>(ex_);
  {
    std::lock_guard lock(logMu_);
    for (const std::string& line : logHistory_) s->push(line);
  }
  s->push(SSEEvent("status", StatusJson(false)));
  subscribers_.push_back(s);
  return s;
}

void LiveView::Unsubscribe(const std::shared_ptr<Subscriber>& s) {
  // Expired entries are cleared out on the same pass.
  subscribers_.remove_if([&s](const std::weak_ptr<Subscriber>& w) { return w.lock() == s || w.expired(); });
}

// The history is stored as finished event texts, so each line's JSON is cut out again and parsed.
Json LiveView::LogHistoryJson() {
  Json lines = Json::array();
  std::lock_guard lock(logMu_);
  for (const std::string& event : logHistory_) {
    const size_t at = event.find("\ndata: ");
    if (at == std::string::npos) continue;
    // 7 is the length of "\ndata: "; the JSON runs from there to the next line break.
    const size_t start = at + 7;
    Json line = Json::parse(event.substr(start, event.find('\n', start) - start), nullptr, false);
    if (!line.is_discarded()) lines.push_back(std::move(line));
  }
  return Json{{"lines", std::move(lines)}};
}

// May run on any thread. The history is changed under the lock, while the subscribers are reached
// only by the task posted to the loop, which holds the view weakly and does nothing if it has
// gone.
void LiveView::Log(const char* level, std::string_view prefix, std::string_view msg) {
  std::string event = SSEEvent("log", Json{{"time", TimeText(std::chrono::system_clock::now())},
                                           {"level", level},
                                           {"prefix", std::string(prefix)},
                                           {"msg", std::string(msg)}});
  {
    std::lock_guard lock(logMu_);
    logHistory_.push_back(event);
    if (logHistory_.size() > kLogHistory) logHistory_.pop_front();
  }
  // Lines may come from other threads (blocking calls): subscribers live on the loop.
  asio::post(ex_, [weak = weak_from_this(), event = std::move(event)]() mutable {
    auto self = weak.lock();
    if (!self || self->subscribers_.empty()) return;
    for (auto& w : self->subscribers_) {
      if (auto s = w.lock()) s->push(event);
    }
  });
}

// Once a second: notes which connections moved (their last activity) and sends a
// tick with the figures of every tunnel when one of them moved.
void LiveView::tick() {
  const auto now = std::chrono::system_clock::now();
  for (auto& [id, ref] : connections_) {
    tunnel::LiveConnection& c = *ref.conn;
    const uint64_t moved =
        c.counts.a_to_b.load(std::memory_order_relaxed) + c.counts.b_to_a.load(std::memory_order_relaxed);
    // The sum of both directions is compared with the one noted a tick ago, so last_activity is
    // exact to about a second.
    if (moved != c.seen) {
      c.seen = moved;
      c.last_activity = now;
    }
  }
  Json list = Json::array();
  bool moved = false;
  for (Tunnel& t : tunnels_) {
    Json j = tickJson(t);
    // last_tick starts as null, so a new tunnel counts as moved on its first tick.
    if (j != t.last_tick) moved = true;
    t.last_tick = j;
    list.push_back(std::move(j));
  }
  if (moved) broadcast("tick", Json{{"time", TimeText(now)}, {"tunnels", std::move(list)}});
}

// Holds the view only while a tick runs, so the loop does not keep it alive; once the view has
// gone, the next wake-up ends the loop.
awaitable<void> LiveView::tickLoop(std::weak_ptr<LiveView> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kTick);
    auto [ec] = co_await timer.async_wait(kUse);
    auto self = weak.lock();
    if (ec || !self) co_return;
    self->tick();
  }
}

}  // namespace quillmoth::app
