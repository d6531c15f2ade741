// The record of how dials to a tunnel's target fare, and how a failed dial is sorted.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "tunnel/target_health.hpp"

namespace quillmoth::tunnel {
namespace {

using common::Error;
using namespace std::chrono_literals;

// Errors as net::DialTCP and the TLS handshake make them.
Error dial_error(boost::system::error_code ec, const std::string& step = "connect") {
  // Carries both the code and a text naming the step, so a case can vary either; the lookup cases
  // below replace "connect".
  return Error::FromCode(ec, "dial tcp 127.0.0.1:8080: " + step + ": " + ec.message());
}

// Each row pairs an error with the facts known to the dial. Knowing that TLS was wanted does not
// settle the result: a refused connect stays Refused and access_denied is Other, while a failed
// handshake with the same facts is TLS.
TEST(ClassifyDialFailure, SortsByCodeAndByWhatTheDialKnows) {
  namespace ae = boost::asio::error;
  // Built from text alone, with no system code, so the row using it also sets pin_mismatch; that
  // fact wins over tls, which is set too.
  const Error pin = Error::New("client: tun: Invalid certificate for pinned host");
  const Error handshake = Error::New("tls: certificate verify failed: self-signed certificate");
  struct Case {
    const char* name;
    Error err;
    DialFacts facts;
    DialFailure want;
  } cases[] = {
      {"refused", dial_error(ae::connection_refused), {}, DialFailure::Refused},
      {"refused on a TLS dial", dial_error(ae::connection_refused), {.tls = true}, DialFailure::Refused},
      {"system's connect time-out", dial_error(ae::timed_out), {}, DialFailure::TimedOut},
      {"our own limit", Error::New("dial 10.0.0.1:80: no answer within 30s"), {.timed_out = true}, DialFailure::TimedOut},
      {"no route", dial_error(ae::host_unreachable), {}, DialFailure::Unreachable},
      {"network unreachable", dial_error(ae::network_unreachable), {.tls = true}, DialFailure::Unreachable},
      {"name does not resolve", dial_error(ae::host_not_found, "lookup nowhere.invalid"), {}, DialFailure::Unreachable},
      {"lookup failed for now", dial_error(ae::host_not_found_try_again, "lookup x"), {}, DialFailure::Unreachable},
      {"handshake failed", handshake, {.tls = true}, DialFailure::TLS},
      {"reset during the handshake", Error::FromCode(boost::system::error_code(ae::connection_reset), "tls: handshake: reset"), {.tls = true},
       DialFailure::TLS},
      {"pin mismatch", pin, {.tls = true, .pin_mismatch = true}, DialFailure::Pin},
      {"TCP step of a TLS dial, other error", dial_error(ae::access_denied), {.tls = true}, DialFailure::Other},
      {"bad address text", Error::New("dial tcp socks: missing port in address"), {}, DialFailure::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyDialFailure(c.err, c.facts), c.want) << c.name << ": " << c.err.text();
}

// Both clocks advance by the same offset, so one number of seconds in a step fixes the wall time
// and the steady time: at(10s) is 1,800,000,010s on the first and 10s on the second.
TargetHealth::Now at(std::chrono::seconds s) {
  return {TargetHealth::SystemTime(1'800'000'000s + s), TargetHealth::SteadyTime(s)};
}

// A sequence of dials, each with what it changes and the record after it.
TEST(TargetHealth, OneChangeEachWayAndTotalsKept) {
  using Kind = TargetHealth::Change::Kind;
  // The two errors differ in text, which lets last_error show which failure came last.
  const Error refused = dial_error(boost::asio::error::connection_refused);
  const Error timeout = Error::New("dial 127.0.0.1:8080: no answer within 30s");
  struct Step {
    std::optional<DialFailure> failure;  // none: the dial succeeded
    int at_s;
    Kind change;
    bool failing;
    // Failed dials since the last success, unlike the totals checked after the loop.
    uint64_t in_run;
    int since_s;  // of the run, while failing
    std::string last_error;
  } steps[] = {
      {std::nullopt, 0, Kind::None, false, 0, 0, ""},  // healthy: success changes nothing
      {DialFailure::Refused, 10, Kind::StartedFailing, true, 1, 10, refused.text()},
      {DialFailure::Refused, 11, Kind::None, true, 2, 10, refused.text()},
      {DialFailure::TimedOut, 12, Kind::None, true, 3, 10, timeout.text()},  // the reason follows the last
      {std::nullopt, 40, Kind::Recovered, false, 0, 0, ""},
      {std::nullopt, 41, Kind::None, false, 0, 0, ""},
      {DialFailure::Refused, 50, Kind::StartedFailing, true, 1, 50, refused.text()},  // a new run
  };
  // One record goes through all the steps, so each row depends on those before it and their order
  // matters.
  TargetHealth h;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    const auto now = at(std::chrono::seconds(s.at_s));
    // Every failure other than Refused gets the time-out error, so a row with another kind would
    // need its own error here.
    const auto change = s.failure ? h.Failed(*s.failure, *s.failure == DialFailure::Refused ? refused : timeout, now)
                                  : h.Succeeded(now);
    EXPECT_EQ(change.kind, s.change);
    const auto state = h.Snapshot();
    EXPECT_EQ(state.failing, s.failing);
    EXPECT_EQ(h.failing(), s.failing);
    EXPECT_EQ(state.failed_dials, s.in_run);
    EXPECT_EQ(state.last_error, s.last_error);
    // A failing row must have a failure, because the reason check dereferences it. The start stays
    // that of the run's first failure: the dial at 12 still expects 10.
    if (s.failing) {
      EXPECT_EQ(state.since, at(std::chrono::seconds(s.since_s)).wall);
      EXPECT_EQ(state.reason, *s.failure);
    }
    // These numbers belong to the table's single recovery: failures at 10, 11 and 12 make three,
    // and success at 40 ends a run of 40 - 10 = 30 seconds.
    if (change.kind == Kind::Recovered) {
      EXPECT_EQ(change.failed_dials, 3u);
      EXPECT_EQ(change.failed_for, 30s);
    }
  }
  // Recovery clears the run but not the totals: Refused at 10, 11 and 50 gives 3, TimedOut at 12
  // gives 1, together 4, although the current run counts just 1.
  const auto totals = h.Snapshot().failures_total;
  EXPECT_EQ(totals[static_cast<size_t>(DialFailure::Refused)], 3u);
  EXPECT_EQ(totals[static_cast<size_t>(DialFailure::TimedOut)], 1u);
  EXPECT_EQ(h.Snapshot().failed_total(), 4u);
}

}  // namespace
}  // namespace quillmoth::tunnel
