#pragma once
// The exchanges observed on every tunnel of the process, the newest kept: at most so
// many, within a byte budget, the oldest dropped first (and counted). The observer
// keeps changing an exchange until its last update; the store holds the same object,
// so its size is counted again at each update. Plain data: lives on the loop, no I/O.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inspect/exchange.hpp"

namespace quillmoth::app {

struct StoreLimits {
  size_t max_exchanges = 1000;
  uint64_t max_bytes = 32ull << 20;
};

// Which exchanges a listing shows; empty fields match everything.
struct ExchangeFilter {
  std::optional<std::string> tunnel{};
  std::optional<std::string> method{};  // compared without case
  int status_class = 0;               // 1..5 for "1xx".."5xx"; 0: any
  std::string text{};                 // in the URL, the headers or the kept bodies, without case

  bool Matches(const inspect::Exchange& e) const;
};

// "2xx" -> 2; nullopt for anything else.
std::optional<int> ParseStatusClass(std::string_view s);

// The bytes an exchange holds, roughly: what the budget counts (every text, header,
// trailer and kept body, with the containers and the shared object around them).
uint64_t Footprint(const inspect::Exchange& e);

class RequestStore {
 public:
  using Ptr = std::shared_ptr<inspect::Exchange>;

  explicit RequestStore(StoreLimits limits = {}) : limits_(limits) {}

  // Records a new exchange (giving it the next id) or counts a known one again after a
  // change; `final`: the observer is done with it. False when the exchange had already
  // been dropped: it stays out. A dropped exchange the observer still fills is no
  // longer listed but still counted against the budget until its last update (or
  // until the observer lets go of it).
  bool Put(const Ptr& e, bool final = true);

  Ptr Find(uint64_t id) const;

  struct Page {
    std::vector<Ptr> items;              // newest first
    std::optional<uint64_t> next_cursor;  // the id to go on from, when more match
  };
  // The matching exchanges older than `cursor` (all when none), newest first.
  Page List(const ExchangeFilter& filter, std::optional<uint64_t> cursor, size_t limit) const;
  // Every kept exchange, oldest first.
  std::vector<Ptr> All() const;

  void SetLimits(StoreLimits limits);
  const StoreLimits& limits() const { return limits_; }
  size_t size() const { return kept_.size(); }
  uint64_t bytes() const { return bytes_; }
  uint64_t dropped() const { return dropped_; }

 private:
  struct Kept {
    Ptr exchange;
    uint64_t footprint = 0;
    bool open = false;  // its last update was not the final one
  };
  // Dropped but still filled by an observer.
  struct Leaving {
    std::weak_ptr<inspect::Exchange> exchange;
    uint64_t footprint = 0;
  };
  void evict();
  // Forgets the leaving exchanges no observer holds any more.
  void forgetLeft();

  StoreLimits limits_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, Kept> kept_;  // by id: oldest first
  std::map<uint64_t, Leaving> leaving_;
  uint64_t bytes_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace quillmoth::app
