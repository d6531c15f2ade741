#pragma once
// The open public connections of a tunnel, for a live view: each connection's record
// lives in its handler's frame (touched per chunk only by the pipe's relaxed adds) and
// is listed here from its open to its close. Ids are unique in the process, rising
// with time. The view hears of each open and close; all of it on the tunnel's loop.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "net/pipe.hpp"

namespace quillmoth::tunnel {

struct LiveConnection {
  uint64_t id = 0;
  std::string target;                 // what the channel asked to dial
  std::chrono::system_clock::time_point opened;
  // a = the channel (public side), b = the target.
  net::PipeCounts counts;
  // Ends the connection as if its target had closed; empty until the target answers.
  std::function<void()> close;
  // The view's own: what it saw at its last look and when the bytes last moved.
  uint64_t seen = 0;
  std::chrono::system_clock::time_point last_activity;
};

class LiveConnections {
 public:
  struct Observer {
    std::function<void(LiveConnection&)> opened;
    std::function<void(LiveConnection&)> closed;  // before the record goes
  };
  void SetObserver(Observer o) { observer_ = std::move(o); }

  // Lists `c` (giving it its id) until Remove.
  void Add(LiveConnection& c);
  void Remove(LiveConnection& c);
  // Ends connection `id`; false when it is not open here (or cannot be closed yet).
  bool Close(uint64_t id);
  const std::map<uint64_t, LiveConnection*>& open() const { return open_; }

 private:
  std::map<uint64_t, LiveConnection*> open_;
  Observer observer_;
};

// Keeps a connection listed for the scope's life.
class LiveConnectionScope {
 public:
  LiveConnectionScope(LiveConnections& list, LiveConnection& c) : list_(list), c_(c) { list_.Add(c_); }
  ~LiveConnectionScope() { list_.Remove(c_); }
  LiveConnectionScope(const LiveConnectionScope&) = delete;
  LiveConnectionScope& operator=(const LiveConnectionScope&) = delete;

 private:
  LiveConnections& list_;
  LiveConnection& c_;
};

}  // namespace quillmoth::tunnel
