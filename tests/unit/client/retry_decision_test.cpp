// The wait before the next attempt, by why the last one ended and how many came before.
#include <gtest/gtest.h>

#include "client/retry_decision.hpp"
#include "common/error.hpp"
#include "tunnel/path_loss.hpp"

using namespace quillmoth;
using namespace std::chrono_literals;
using client::DropReason;

TEST(RetryDecision, WaitByReasonAndAttempt) {
  struct Case {
    DropReason reason;
    uint64_t n;
    bool at_once_taken;
    common::Duration want;
    bool at_once;
  };
  const Case cases[] = {
      // The client found the path dead after a lasting session: once at once...
      {DropReason::KeepAlive, 0, false, 0s, true},
      {DropReason::Resumed, 0, false, 0s, true},
      {DropReason::NetworkChanged, 0, false, 0s, true},
      {DropReason::SocketTimeout, 0, false, 0s, true},
      // ...and when that retry fails too, the schedule from its start.
      {DropReason::Error, 0, true, 30s, false},
      {DropReason::KeepAlive, 0, true, 30s, false},
      {DropReason::Error, 1, true, 1min, false},
      // A path that dies again before the session lasted keeps the schedule.
      {DropReason::NetworkChanged, 2, false, 2min, false},
      // Failures the server causes, and everything else, never skip the wait.
      {DropReason::Error, 0, false, 30s, false},
      {DropReason::Disconnected, 0, false, 30s, false},
      {DropReason::Error, 3, false, 4min, false},
      {DropReason::Disconnected, 9, false, 5min, false},
  };
  for (const Case& c : cases) {
    const auto step = client::NextRetry(c.reason, c.n, c.at_once_taken, 5min);
    const std::string what = std::string(client::ReasonLabel(c.reason)) + " n=" + std::to_string(c.n) +
                             (c.at_once_taken ? " (taken)" : "");
    EXPECT_EQ(step.wait, c.want) << what;
    EXPECT_EQ(step.at_once, c.at_once) << what;
  }
  // A maximum below the minimum is every scheduled wait.
  EXPECT_EQ(client::NextRetry(DropReason::Error, 0, false, 20s).wait, 20s);
  EXPECT_EQ(client::NextRetry(DropReason::KeepAlive, 0, false, 20s).wait, 0s);
}

TEST(RetryDecision, ReasonOfAnError) {
  using tunnel::PathLoss;
  const std::pair<common::Error, DropReason> cases[] = {
      {tunnel::PathLost(PathLoss::KeepAlive, "no reply to keep-alive within 10s"), DropReason::KeepAlive},
      {tunnel::PathLost(PathLoss::Resumed, "resumed after 40s"), DropReason::Resumed},
      {tunnel::PathLost(PathLoss::NetworkChanged, "network changed (wlan0 address)"), DropReason::NetworkChanged},
      {tunnel::PathLost(PathLoss::SocketTimeout, "no acknowledgement"), DropReason::SocketTimeout},
      // Wrapped further on its way up, it is still the client's finding.
      {common::Error::Wrap("ssh: x", tunnel::PathLost(PathLoss::KeepAlive, "y")), DropReason::KeepAlive},
      {common::ErrEOF(), DropReason::Disconnected},
      {common::ErrClosed(), DropReason::Disconnected},
      {common::Error::New("config refused: maintenance"), DropReason::Error},
      // The text alone never makes a path loss.
      {common::Error::New("no reply to keep-alive within 10s"), DropReason::Error},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(client::ReasonOf(err), want) << err.text();
  EXPECT_EQ(tunnel::PathLost(PathLoss::Resumed, "resumed after 40s").text(), "resumed after 40s");
}
