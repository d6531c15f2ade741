/*
 * Connects running tunnels to the store of recorded exchanges and to the live view's events. For a
 * tunnel that is switched on, a sink is handed to its client; what the sink receives goes into the
 * store, and subscribers are told if the store still holds it. The switch, the configured setting
 * and the client pointer live in one entry per tunnel name, which outlasts the client. Replays
 * take an exchange from the store, send it with the tunnel's current settings and record the
 * answer the same way.
 */
#include "app/operate/inspect/request_inspector.hpp"

#include "app/operate/inspect/exchange_json.hpp"
#include "app/operate/inspect/replay.hpp"
#include "client/client.hpp"
#include "common/format.hpp"
#include "common/logger.hpp"

namespace quillmoth::app {
namespace {

// Turns the observing of the tunnel's new connections on (a sink) or off (null).
void observe(client::Client& cl, std::shared_ptr<inspect::ExchangeSink> sink) { cl.tunnel()->SetInspection(std::move(sink)); }

}  // namespace

// A tunnel's sink: the tunnel and its connections may hold it after the inspector is
// gone, so it holds the inspector weakly. It runs inside the pipe of a public
// connection: whatever goes wrong in recording one exchange is logged and stays there.
class RequestInspector::Sink final : public inspect::ExchangeSink {
 public:
  Sink(std::weak_ptr<RequestInspector> owner, std::string tunnel) : owner_(std::move(owner)), tunnel_(std::move(tunnel)) {}
  void Update(const std::shared_ptr<inspect::Exchange>& e, bool final) override {
    try {
      // The lock also keeps the inspector alive until Record returns. Once the inspector is gone,
      // the update is dropped silently.
      if (auto o = owner_.lock()) o->Record(tunnel_, e, final);
    } catch (const std::exception& x) {
      failed(x);
    }
  }
  void ConnectionMarked(uint64_t connection_id, const std::string& why) override {
    try {
      if (auto o = owner_.lock()) o->Marked(tunnel_, connection_id, why);
    } catch (const std::exception& x) {
      failed(x);
    }
  }

 private:
  void failed(const std::exception& x) const {
    common::WriteLogLine(common::Sprintf("Error: %s: recording an HTTP exchange failed: %s", tunnel_, common::Printable(x.what())),
                         common::LogLevel::Error);
  }

  std::weak_ptr<RequestInspector> owner_;
  std::string tunnel_;
};

RequestInspector::RequestInspector(std::function<void(const char*, const Json&)> broadcast,
                                   std::function<bool()> listening, StoreLimits limits)
    : broadcast_(std::move(broadcast)), listening_(std::move(listening)), store_(limits) {}

// Calls into the clients still attached, so a client must be detached before it is destroyed.
RequestInspector::~RequestInspector() {
  for (auto& [name, t] : tunnels_) {
    if (t.client != nullptr) observe(*t.client, nullptr);
  }
}

// Example: the setting is off and the user switches inspection on. Attaching again with off leaves
// it on, since the setting did not change; attaching with on and later with off turns it off.
void RequestInspector::Attach(const std::string& name, TunnelInfo info, client::Client& cl, bool on) {
  auto [it, fresh] = tunnels_.try_emplace(name);
  Tunnel& t = it->second;
  t.info = std::move(info);
  t.client = &cl;
  // A switch set at run time holds until the tunnel's own setting changes.
  if (fresh || on != t.configured) t.on = on;
  t.configured = on;
  apply(name, t);
}

// The entry stays, so the switch survives until the next Attach. In a reload the new client may be
// attached before the old one is detached; comparing the pointers keeps the new one in place.
void RequestInspector::Detach(const std::string& name, client::Client& cl) {
  observe(cl, nullptr);
  auto it = tunnels_.find(name);
  if (it != tunnels_.end() && it->second.client == &cl) it->second.client = nullptr;
}

void RequestInspector::Configure(const std::string& name, bool on) {
  auto it = tunnels_.find(name);
  if (it == tunnels_.end()) return;
  Tunnel& t = it->second;
  // Stored even when the switch already agrees, because the next Attach compares its setting with
  // this one.
  t.configured = on;
  if (t.on == on) return;
  t.on = on;
  apply(name, t);
  announce();
}

// Without a client just the flag is kept, and Attach applies it later. The sink is made at the
// first switching on and reused afterwards. weak_from_this needs the inspector to be owned by a
// shared_ptr, otherwise the sink could never lock it.
void RequestInspector::apply(const std::string& name, Tunnel& t) {
  if (t.client == nullptr) return;
  if (t.on && !t.sink) t.sink = std::make_shared<Sink>(weak_from_this(), name);
  observe(*t.client, t.on ? t.sink : nullptr);
}

// Leaves the configured setting alone, which is how Attach can tell a run-time switch from a
// changed file.
RequestInspector::SwitchResult RequestInspector::Switch(const std::string& name, bool on) {
  auto it = tunnels_.find(name);
  if (it == tunnels_.end()) return SwitchResult::NoSuchTunnel;
  if (it->second.on != on) {
    it->second.on = on;
    apply(name, it->second);
    announce();
  }
  return SwitchResult::Done;
}

bool RequestInspector::IsOn(const std::string& name) const {
  auto it = tunnels_.find(name);
  return it != tunnels_.end() && it->second.on;
}

Json RequestInspector::StatusJson() const {
  Json on = Json::array();
  for (const auto& [name, t] : tunnels_) {
    if (t.on) on.push_back(name);
  }
  const StoreLimits& l = store_.limits();
  return Json{{"tunnels", std::move(on)},
              {"kept", store_.size()},
              {"kept_bytes", store_.bytes()},
              {"dropped", store_.dropped()},
              {"max_exchanges", l.max_exchanges},
              {"max_bytes", l.max_bytes}};
}

void RequestInspector::announce() {
  if (listening_()) broadcast_("inspect", StatusJson());
}

void RequestInspector::Record(const std::string& tunnel, const std::shared_ptr<inspect::Exchange>& e, bool final) {
  // An id of 0 means the store has not seen the exchange. The name is set before Put because it
  // counts towards the footprint.
  if (e->id == 0) e->tunnel = tunnel;
  // False means the exchange is no longer kept, so no event is sent for something that cannot be
  // looked up.
  if (!store_.Put(e, final)) return;
  if (listening_()) broadcast_("request", ExchangeSummaryJson(*e));
}

void RequestInspector::Marked(const std::string& tunnel, uint64_t connection_id, const std::string& why) {
  if (listening_()) {
    // The id goes out as text, since a reader that holds numbers as doubles loses digits above
    // 2^53.
    broadcast_("inspect_stop", Json{{"tunnel", tunnel}, {"connection", std::to_string(connection_id)}, {"why", why}});
  }
}

std::string RequestInspector::SchemeOf(const std::string& tunnel) const {
  auto it = tunnels_.find(tunnel);
  return it != tunnels_.end() && it->second.info.type == "tls" ? "https" : "http";
}

awaitable<RequestInspector::ReplayOutcome> RequestInspector::Replay(const common::Context& ctx, uint64_t id,
                                                                    const ReplayEdits& edits) {
  // Holding the pointer keeps the original alive during the send, even if the store drops it
  // meanwhile.
  RequestStore::Ptr original = store_.Find(id);
  if (!original) co_return ReplayOutcome{404, "no such exchange (it may have been dropped)", nullptr};
  if (original->method.empty()) co_return ReplayOutcome{409, "the request was not understood: nothing to replay", nullptr};
  auto [request, err] = BuildReplayRequest(*original, edits);
  if (err) co_return ReplayOutcome{409, err.text(), nullptr};
  auto it = tunnels_.find(original->tunnel);
  if (it == tunnels_.end() || it->second.client == nullptr) {
    co_return ReplayOutcome{409, "the tunnel " + original->tunnel + " is not running", nullptr};
  }
  // The tunnel may go while the replay runs: its settings are copied first.
  const tunnel::Config config = it->second.client->tunnel()->config();
  const ReplayTarget target{&config, it->second.info.target, it->second.info.target_tls};
  // Keeps the inspector alive across the wait, as Record uses its store afterwards. The tunnel
  // iterator is not used after this point, because the map may change while the replay runs.
  auto self = shared_from_this();
  auto [answer, serr] = co_await SendReplay(ctx, target, *original, request);
  if (serr) co_return ReplayOutcome{502, serr.text(), nullptr};
  // The answer still has id 0, so the store numbers it here. A failed send has returned above and
  // leaves nothing in the store.
  Record(answer->tunnel, answer, true);
  co_return ReplayOutcome{200, "", answer};
}

}  // namespace quillmoth::app
