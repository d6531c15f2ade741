// Test driver: runs the tunnel client against a tunnel server given on the command
// line, without the gateway, so that tests can reach every client setting.
//   qm_tunnel_driver --server URL --auth USER:TUNNEL [--remote R]... [--ca FILE]
//     [--skip-verify] [--proxy URL] [--keepalive DUR] [--max-retry-count N]
//     [--max-retry-interval DUR] [--fingerprint FP] [--header "Name: value"]...
//     [--pin-cert FILE] [--cert FILE --key FILE] [--client-cert FILE --client-key FILE]
//     [--server-name NAME] [--max-connections N] [-v]
// With QUILLMOTH_INSPECT=1 the tunnel's connections are inspected from the start and
// the last 1,000 finished exchanges kept, so that a benchmark can compare the client
// with inspection on and off.
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/flags.hpp"
#include "app/tunnels/header_flags.hpp"
#include "app/tunnels/inspect_settings.hpp"
#include "app/tunnels/pin.hpp"
#include "app/tunnels/run_client.hpp"
#include "common/logger.hpp"
#include "common/signals.hpp"
#include "inspect/exchange.hpp"

using namespace quillmoth;

namespace {
struct ListFlag : app::FlagValue {
  std::vector<std::string> items;
  common::Error Set(std::string_view s) override {
    items.emplace_back(s);
    return {};
  }
  std::string String() const override { return {}; }
};
struct DurationFlag : app::FlagValue {
  common::Duration* target;
  explicit DurationFlag(common::Duration* t) : target(t) {}
  common::Error Set(std::string_view s) override {
    auto d = common::ParseDuration(s);
    if (!d) return common::Error::New("invalid duration");
    *target = *d;
    return {};
  }
  std::string String() const override { return common::FormatDuration(*target); }
};
// Holds the last finished exchanges, as a store within its count budget would.
class KeptExchanges final : public inspect::ExchangeSink {
 public:
  void Update(const std::shared_ptr<inspect::Exchange>& e, bool final) override {
    if (!final) return;
    kept_.push_back(e);
    if (kept_.size() > kKept) kept_.pop_front();
  }
  void ConnectionMarked(uint64_t, const std::string&) override {}

 private:
  static constexpr size_t kKept = 1000;
  std::deque<std::shared_ptr<inspect::Exchange>> kept_;
};
}  // namespace

int main(int argc, char** argv) {
  common::InitProcessSignals();
  client::Config c;
  c.KeepAlive = std::chrono::seconds(25);
  c.MaxRetryCount = 10;
  c.MaxRetryInterval = std::chrono::minutes(5);
  app::FlagSet f("qm_tunnel_driver", app::FlagSet::OnError::Exit);
  ListFlag remotes;
  app::HeaderFlags headers(&c.Headers);
  DurationFlag keepalive(&c.KeepAlive), retry_interval(&c.MaxRetryInterval);
  std::string pin_cert;
  bool verbose = false;
  f.String("server", &c.Server, "");
  f.String("auth", &c.Auth, "");
  f.Var("remote", &remotes);
  f.String("ca", &c.TLS.CA, "");
  f.Bool("skip-verify", &c.TLS.SkipVerify, false);
  f.String("server-name", &c.TLS.ServerName, "");
  f.String("client-cert", &c.TLS.Cert, "");
  f.String("client-key", &c.TLS.Key, "");
  f.String("proxy", &c.Proxy, "");
  f.Var("keepalive", &keepalive);
  f.Int("max-retry-count", &c.MaxRetryCount, 10);
  f.Var("max-retry-interval", &retry_interval);
  f.String("fingerprint", &c.Fingerprint, "");
  f.Var("header", &headers);
  f.String("pin-cert", &pin_cert, "");
  f.String("cert", &c.Cert, "");
  f.String("key", &c.Key, "");
  f.Int("max-connections", &c.MaxConnections, 0);
  f.Bool("v", &verbose, false);
  f.Parse(std::vector<std::string>(argv + 1, argv + argc));
  c.Remotes = remotes.items;
  if (!pin_cert.empty()) c.TLSPin = app::pemToKeyPin(pin_cert);
  std::function<void(client::Client&)> started;
  if (app::InspectFromEnvironment()) {
    started = [](client::Client& cl) { cl.tunnel()->SetInspection(std::make_shared<KeptExchanges>()); };
  }
  app::RunClient(c, verbose, started);
  return 0;
}
