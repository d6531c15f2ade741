#pragma once
// One HTTP exchange seen passing through a tunnel's connection (a request and the
// answer the target gave), as the passive observer records it, and the sink that
// receives it. Plain data: no I/O, no Asio.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmoth::inspect {

// How much of each body is kept; the size counts every byte seen.
inline constexpr size_t kBodyKeepLimit = 64 * 1024;

struct Header {
  std::string name;
  std::string value;
};

struct Body {
  std::string kept;        // the first kBodyKeepLimit bytes, as sent (still encoded)
  uint64_t size = 0;       // every body byte seen (after chunked framing is removed)
  bool truncated = false;  // more was seen than kept, or the body never ended
};

struct Exchange {
  uint64_t id = 0;             // given by the sink at the first Update
  std::string tunnel;          // filled by the sink
  uint64_t connection_id = 0;  // the live connection's id (0 for a replay)
  std::chrono::system_clock::time_point started;  // first byte of the request

  // Request.
  std::string method;
  std::string host;     // the Host header, or the authority of an absolute target
  std::string target;   // path and query as sent
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::vector<Header> request_headers;
  Body request_body;
  std::vector<Header> request_trailers;  // after a chunked body
  uint64_t request_bytes = 0;  // head and body on the wire
  bool request_complete = false;

  // Response (status 0 while none has come).
  int status = 0;
  std::string reason;
  std::vector<Header> response_headers;
  Body response_body;
  std::vector<Header> response_trailers;
  uint64_t response_bytes = 0;
  bool response_complete = false;
  std::optional<std::chrono::microseconds> time_to_first_byte;  // from `started`
  std::optional<std::chrono::microseconds> duration;            // until the response ended

  // Why the record is incomplete or special: "truncated", "header too large",
  // "malformed response", "connection closed", "upgraded to websocket"... Empty when
  // nothing is to be said.
  std::string note;
  std::optional<uint64_t> replay_of;  // the id of the exchange this one replays
};

// Receives the records of one tunnel's observed connections, on the tunnel's loop.
class ExchangeSink {
 public:
  virtual ~ExchangeSink() = default;
  // The exchange changed: its request head was read, its request ended, its response
  // ended, or the connection ended it. The same object comes again until `final`; after
  // `final` the observer no longer touches it.
  virtual void Update(const std::shared_ptr<Exchange>& e, bool final) = 0;
  // The connection stopped being observed, and why ("not HTTP", "HTTP/2",
  // "upgraded to websocket", "malformed request"...). Its bytes flow on.
  virtual void ConnectionMarked(uint64_t connection_id, const std::string& why) = 0;
};

}  // namespace quillmoth::inspect
