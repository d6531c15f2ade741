#pragma once
// Watches the two byte streams of one connection, as a pipe moves them, for HTTP/1.x
// exchanges and hands each to a sink. Sans-I/O: bytes in, records out. It never
// changes the bytes and keeps only what a record holds (heads, the first
// kBodyKeepLimit bytes of each body) plus an unfinished line of a head. Whatever it
// cannot follow (not HTTP, HTTP/2, an upgrade, a parse error, a limit) ends the
// observing, marked with why; the connection itself is not its business.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "inspect/exchange.hpp"

namespace quillmoth::inspect {

// A head (request or status line, fields, or trailers) larger than this, or with more
// field lines than kHeaderLineLimit, ends the observing.
inline constexpr size_t kHeaderSectionLimit = 64 * 1024;
inline constexpr size_t kHeaderLineLimit = 200;
// Pipelined requests waiting for their answers.
inline constexpr size_t kOutstandingLimit = 100;
// Answer bytes held while no request is known to match them (the answer overtook the
// observation of its request): at most one pipe buffer and a head.
inline constexpr size_t kUnmatchedHoldLimit = 320 * 1024;

// Where times come from: the wall clock stamps an exchange's start, the steady one
// measures its durations. Tests pass their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Wall() const = 0;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
};
const Clock& SystemClock();

class HttpObserver {
 public:
  // `clock` must outlive the observer.
  HttpObserver(uint64_t connection_id, std::shared_ptr<ExchangeSink> sink, const Clock& clock = SystemClock());
  // Ends every exchange still open ("connection closed").
  ~HttpObserver();
  HttpObserver(const HttpObserver&) = delete;
  HttpObserver& operator=(const HttpObserver&) = delete;

  // Bytes moved from the public side to the target, and back.
  void Request(std::span<const uint8_t> bytes);
  void Response(std::span<const uint8_t> bytes);
  // A direction ended (cleanly or not): no more bytes come that way.
  void RequestEnded();
  void ResponseEnded();

  // False once the observing stopped; mark() then says why when it was not a
  // plain close ("not HTTP", "HTTP/2", "upgraded to websocket", "malformed request"...).
  bool observing() const;
  const std::string& mark() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace quillmoth::inspect
