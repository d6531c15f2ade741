/*
 * Sorts failed dials by reason and records whether a target is failing now. ClassifyDialFailure
 * picks the reason, Failed counts it and opens a run of failures, and Succeeded closes that run.
 * Both report a change only when the state flips. A mutex guards the record, while an atomic copy
 * of the failing flag spares successful dials to a healthy target the lock.
 */
#include "tunnel/target_health.hpp"

#include <cerrno>
#include <cstring>
#include <numeric>

namespace quillmoth::tunnel {

// There is no default case, so a compiler that checks enum switches can point out a reason left
// without a label.
std::string_view DialFailureName(DialFailure why) {
  switch (why) {
    case DialFailure::Refused:
      return "refused";
    case DialFailure::TimedOut:
      return "timeout";
    case DialFailure::Unreachable:
      return "unreachable";
    case DialFailure::TLS:
      return "tls";
    case DialFailure::Pin:
      return "pin";
    case DialFailure::Other:
      break;
  }
  return "other";
}

std::string_view DialFailureVerb(DialFailure why) {
  switch (why) {
    case DialFailure::Refused:
      return "refusing";
    case DialFailure::TimedOut:
      return "not answering";
    case DialFailure::Unreachable:
      return "unreachable";
    case DialFailure::TLS:
      return "failing TLS";
    case DialFailure::Pin:
      return "failing the pin check";
    case DialFailure::Other:
      break;
  }
  return "failing";
}

namespace {

bool has_errno(const std::error_code& code, std::initializer_list<int> values) {
  for (int v : values) {
    if (code == std::error_condition(v, std::generic_category())) return true;
  }
  return false;
}

// Name lookups fail with the resolver's own codes (Asio's netdb and addrinfo
// categories), not with errno values.
bool lookup_failed(const std::error_code& code) {
  const char* name = code.category().name();
  return std::strcmp(name, "asio.netdb") == 0 || std::strcmp(name, "asio.addrinfo") == 0;
}

}  // namespace

// The order decides. What the dialling code knows outranks the error's code, so a dial ended by
// our limit is TimedOut whatever code the cancelled step left. Codes come before the TLS test, so
// a TLS dial refused at the TCP step is Refused, not TLS.
DialFailure ClassifyDialFailure(const common::Error& err, DialFacts facts) {
  if (facts.pin_mismatch) return DialFailure::Pin;
  if (facts.timed_out) return DialFailure::TimedOut;
  const std::error_code code = err.code();
  if (code) {
    if (has_errno(code, {ECONNREFUSED})) return DialFailure::Refused;
    if (has_errno(code, {ETIMEDOUT})) return DialFailure::TimedOut;
    if (has_errno(code, {EHOSTUNREACH, ENETUNREACH, ENETDOWN, EHOSTDOWN, EADDRNOTAVAIL}) || lookup_failed(code)) {
      return DialFailure::Unreachable;
    }
  }
  // The TCP step's errors all read "dial tcp ..." (net::DialTCP); anything else that a
  // TLS dial returns came from the handshake on a connection that was made.
  if (facts.tls && !err.text().starts_with("dial tcp ")) return DialFailure::TLS;
  return DialFailure::Other;
}

uint64_t TargetHealth::State::failed_total() const {
  return std::accumulate(failures_total.begin(), failures_total.end(), uint64_t{0});
}

TargetHealth::Change TargetHealth::Failed(DialFailure why, const common::Error& err, Now now) {
  std::lock_guard lock(mu_);
  // The enumerator's value is the index, so kDialFailureKinds must grow with the enum.
  ++state_.failures_total[static_cast<size_t>(why)];
  ++state_.failed_dials;
  state_.reason = why;
  state_.last_error = err.text();
  // Later failures of a run update the counts, reason and error above, but keep the start time.
  // Three in a row return StartedFailing, None, None.
  if (state_.failing) return {};
  state_.failing = true;
  state_.since = now.wall;
  started_ = now.monotonic;
  failing_.store(true, std::memory_order_relaxed);
  return {Change::StartedFailing, 0, {}};
}

TargetHealth::Change TargetHealth::Succeeded(Now now) {
  // A failure recorded at this very moment may be missed; the run then ends with a later success.
  if (!failing_.load(std::memory_order_relaxed)) return {};
  std::lock_guard lock(mu_);
  // Two successes can both pass the check above; the one that gets the lock second must not report
  // a recovery again.
  if (!state_.failing) return {};
  // Filled before the run's fields are reset. The caller read `now` before the lock was taken, so
  // it can lie before started_; the difference is then held at zero.
  Change change{Change::Recovered, state_.failed_dials, std::max(now.monotonic - started_, SteadyTime::duration::zero())};
  state_.failing = false;
  state_.failed_dials = 0;
  state_.last_error.clear();
  state_.since = {};
  failing_.store(false, std::memory_order_relaxed);
  return change;
}

TargetHealth::State TargetHealth::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

}  // namespace quillmoth::tunnel
