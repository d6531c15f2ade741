#include "client/path_watch.hpp"

#include "common/format.hpp"
#include "common/late_timer.hpp"
#include "common/tasks.hpp"
#include "net/network_changes.hpp"
#include "settings/env.hpp"
#include "tunnel/path_loss.hpp"

namespace quillmoth::client {

using common::Context;
using common::Error;

namespace {

// A tick a second costs nothing on the network; lateness below the tolerance is a
// loaded machine, not a sleep.
constexpr auto kTick = std::chrono::seconds(1);
constexpr auto kTolerance = std::chrono::seconds(2);

std::string capitalized(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

awaitable<void> watch_clocks(Context ctx, common::Logger logger, std::function<void(Error)> on_change) {
  common::LateTimer late(kTick, kTolerance);
  late.Tick(common::ReadClocks());
  while (co_await ctx.sleep(kTick)) {
    const auto away = late.Tick(common::ReadClocks());
    if (!away) continue;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*away + std::chrono::milliseconds(500));
    const std::string what = common::Sprintf("resumed after %s", common::Duration(secs));
    logger.Infof("%s: checking the connection", capitalized(what));
    on_change(tunnel::PathLost(tunnel::PathLoss::Resumed, what));
  }
}

awaitable<void> watch_network(Context ctx, common::Logger logger, std::function<void(Error)> on_change) {
  using namespace asio::experimental::awaitable_operators;
  auto [watch, err] = net::NetworkWatch::Open(co_await asio::this_coro::executor);
  if (err) {
    logger.Debugf("Not watching the network: %s", err);
    co_return;
  }
  // One change comes as several announcements (an address goes, its routes go, a new
  // one comes): those within one check's time are covered by the check under way,
  // whose outcome (and any retry) comes after them.
  std::optional<std::chrono::steady_clock::time_point> checked;
  for (;;) {
    auto next = co_await (ctx.wait() || watch->Next());
    if (next.index() == 0) co_return;
    auto& [changes, nerr] = std::get<1>(next);
    if (nerr) {
      logger.Debugf("Stopped watching the network: %s", nerr);
      co_return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (checked && now - *checked < ProbeLimit()) continue;
    checked = now;
    const std::string what = "network changed (" + changes.front().Describe() + ")";
    logger.Infof("%s: checking the connection", capitalized(what));
    on_change(tunnel::PathLost(tunnel::PathLoss::NetworkChanged, what));
  }
}

}  // namespace

common::Duration ProbeLimit() { return settings::EnvDuration("PROBE_TIMEOUT", std::chrono::seconds(3)); }

awaitable<Error> WatchPath(Context ctx, common::Logger logger, std::function<void(Error)> on_change) {
  using namespace asio::experimental::awaitable_operators;
  co_await (watch_clocks(ctx, logger, on_change) && watch_network(ctx, logger, on_change));
  co_return Error{};
}

}  // namespace quillmoth::client
