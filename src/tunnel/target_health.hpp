#pragma once
// How a tunnel's dials to its target fare: failed dials counted by why they failed,
// and whether the target is failing now (since when, how many dials in a row). A dial
// that succeeds ends a failing run; the totals stay. No I/O here: the dialling code
// reports each dial once, with the time, and logs what the record says changed.
//
// Written from the tunnel's tasks, read by whoever reports it (status, page, metrics):
// one short lock per dial, none per byte; a successful dial while healthy takes none.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quillmoth::tunnel {

// Why a dial to the target failed.
enum class DialFailure : uint8_t { Refused, TimedOut, Unreachable, TLS, Pin, Other };
inline constexpr size_t kDialFailureKinds = 6;

// The label of metrics and the API: "refused", "timeout", "unreachable", "tls", "pin",
// "other".
std::string_view DialFailureName(DialFailure why);
// How the target behaves, for "target %s since ...": "refusing", "not answering",
// "unreachable", "failing TLS", "failing the pin check", "failing".
std::string_view DialFailureVerb(DialFailure why);

// What the dialling code knows of a failed dial besides its error.
struct DialFacts {
  bool tls = false;           // a TLS dial (TCP, then the handshake)
  bool timed_out = false;     // our own limit ended it
  bool pin_mismatch = false;  // the certificate pin check refused the target's certificate
};
// Sorts a failed dial by its error's platform code (refused, timed out, no route, no
// such name); a TLS dial whose TCP connection was made failed in TLS.
DialFailure ClassifyDialFailure(const common::Error& err, DialFacts facts);

class TargetHealth {
 public:
  using SystemTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;
  struct Now {
    SystemTime wall;      // shown ("since 10:42")
    SteadyTime monotonic;  // measures how long it failed
    static Now Current() { return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()}; }
  };

  // What a reported dial changed, for the one log line each way.
  struct Change {
    enum Kind : uint8_t { None, StartedFailing, Recovered } kind = None;
    uint64_t failed_dials = 0;                   // Recovered: the failed dials of the run
    std::chrono::nanoseconds failed_for{0};      // Recovered: from its first failure to now
  };

  // The record at one moment.
  struct State {
    bool failing = false;
    DialFailure reason = DialFailure::Other;  // of the last failed dial of the run
    SystemTime since;                         // the run's first failed dial
    uint64_t failed_dials = 0;                // in the run
    std::string last_error;                   // the run's last failed dial's error
    std::array<uint64_t, kDialFailureKinds> failures_total{};  // every failed dial, by reason
    uint64_t failed_total() const;
  };

  Change Failed(DialFailure why, const common::Error& err, Now now);
  Change Succeeded(Now now);
  State Snapshot() const;
  bool failing() const { return failing_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mu_;
  std::atomic<bool> failing_{false};
  State state_;
  SteadyTime started_;  // monotonic time of the run's first failure
};

}  // namespace quillmoth::tunnel
