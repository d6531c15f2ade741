#pragma once
// HTTP inspection of a process's tunnels: one sink per tunnel feeding one store of
// recent exchanges, the switch that turns a tunnel's inspection on or off (for the
// connections it opens afterwards), `request` events to the live view's subscribers,
// and replays. Lives on the program's loop.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/operate/inspect/request_store.hpp"
#include "app/operate/live_view.hpp"
#include "common/context.hpp"

namespace quillmoth::client {
class Client;
}

namespace quillmoth::app {

struct ReplayEdits;

class RequestInspector : public std::enable_shared_from_this<RequestInspector> {
 public:
  // `broadcast` hands an event to the live view's subscribers; `listening` says
  // whether there are any (events are not built for nobody).
  RequestInspector(std::function<void(const char*, const Json&)> broadcast, std::function<bool()> listening,
                   StoreLimits limits = {});
  ~RequestInspector();

  RequestStore& store() { return store_; }
  const RequestStore& store() const { return store_; }

  // What replay needs of a tunnel, and its type ("tls" tunnels are https).
  struct TunnelInfo {
    std::string type = "tcp";
    std::string target;
    bool target_tls = false;
  };
  // Follows the tunnel `name` whose client is `cl`; inspects its connections when its
  // switch is on. `on` is the tunnel's setting: it sets the switch at the first
  // attachment and when it changed since the last (a reloaded file).
  void Attach(const std::string& name, TunnelInfo info, client::Client& cl, bool on);
  // The tunnel's client `cl` is going: its connections are no longer inspected. A
  // client that already replaced it under the same name (a reload) is left alone.
  void Detach(const std::string& name, client::Client& cl);
  // The tunnel's own setting changed in place (a reloaded file): the switch follows it,
  // for the connections opened from now on.
  void Configure(const std::string& name, bool on);

  enum class SwitchResult { Done, NoSuchTunnel };
  SwitchResult Switch(const std::string& name, bool on);
  bool IsOn(const std::string& name) const;

  // The process-wide figures: which tunnels are inspected, what is kept and dropped.
  Json StatusJson() const;

  // Sends exchange `id` again with `edits`; the answer is recorded and returned.
  struct ReplayOutcome {
    int status = 200;  // 404: no such exchange, 409: cannot replay, 502: the target failed
    std::string error;
    RequestStore::Ptr exchange;
  };
  awaitable<ReplayOutcome> Replay(const common::Context& ctx, uint64_t id, const ReplayEdits& edits);

  // "https" for `tls` tunnels, else "http".
  std::string SchemeOf(const std::string& tunnel) const;

  // From a tunnel's sink.
  void Record(const std::string& tunnel, const std::shared_ptr<inspect::Exchange>& e, bool final);
  void Marked(const std::string& tunnel, uint64_t connection_id, const std::string& why);

 private:
  class Sink;
  struct Tunnel {
    TunnelInfo info;
    client::Client* client = nullptr;
    bool on = false;
    bool configured = false;  // the setting given at the last attachment
    std::shared_ptr<Sink> sink;
  };
  void apply(const std::string& name, Tunnel& t);
  void announce();

  std::function<void(const char*, const Json&)> broadcast_;
  std::function<bool()> listening_;
  RequestStore store_;
  std::map<std::string, Tunnel> tunnels_;
};

}  // namespace quillmoth::app
