/*
 * Keeps recent exchanges in memory within a budget of count and bytes, and finds, filters and
 * pages through them. Exchanges are numbered as they first arrive and held in a map ordered by
 * that number, so the beginning is the oldest. The byte total is the sum of the last measured
 * footprints of kept exchanges and of dropped ones still being filled; each change to either map
 * must adjust it by the same figure. Put measures and then evicts, so the limits are applied after
 * each recorded change.
 */
#include "app/operate/inspect/request_store.hpp"

#include <algorithm>
#include <cctype>

namespace quillmoth::app {
namespace {

// What a string costs beyond its object: its heap buffer when it has one.
uint64_t text_bytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// An exchange lives in one allocation with its shared_ptr's counts (make_shared).
constexpr uint64_t kSharedBlock = 2 * sizeof(long) + sizeof(void*);

uint64_t headers_bytes(const std::vector<inspect::Header>& hs) {
  // Capacity, not size, is what the vector occupies: one with room for 4 headers and 3 in use pays
  // for 4.
  uint64_t n = hs.capacity() * sizeof(inspect::Header);
  for (const auto& h : hs) n += text_bytes(h.name) + text_bytes(h.value);
  return n;
}

bool equal_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// `needle` is lower case already.
bool contains_nocase(std::string_view hay, std::string_view needle) {
  // Needed for an empty hay: search would return its begin, which equals its end, and that would
  // read as not found.
  if (needle.empty()) return true;
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char h, char n) {
           return std::tolower(static_cast<unsigned char>(h)) == n;
         }) != hay.end();
}

bool headers_contain(const std::vector<inspect::Header>& hs, std::string_view needle) {
  return std::any_of(hs.begin(), hs.end(), [&](const inspect::Header& h) {
    return contains_nocase(h.name, needle) || contains_nocase(h.value, needle);
  });
}

}  // namespace

// "4xx" and "4XX" give 4, while "404", "6xx" and the empty text give no value.
std::optional<int> ParseStatusClass(std::string_view s) {
  if (s.size() != 3 || s[0] < '1' || s[0] > '5' || (s[1] != 'x' && s[1] != 'X') || (s[2] != 'x' && s[2] != 'X')) {
    return std::nullopt;
  }
  return s[0] - '0';
}

// All the conditions set must hold, with the costly text search last. An exchange without an
// answer has status 0, and 0 / 100 matches no class from 1 to 5.
bool ExchangeFilter::Matches(const inspect::Exchange& e) const {
  if (tunnel && e.tunnel != *tunnel) return false;
  if (method && !equal_nocase(e.method, *method)) return false;
  if (status_class != 0 && e.status / 100 != status_class) return false;
  if (text.empty()) return true;
  std::string needle(text);
  std::transform(needle.begin(), needle.end(), needle.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // One match in any of these is enough. The status is searched as digits, so "40" finds both 403
  // and 404; a status of 0 is left out.
  return contains_nocase(e.host, needle) || contains_nocase(e.target, needle) || contains_nocase(e.method, needle) ||
         contains_nocase(e.reason, needle) || contains_nocase(e.note, needle) ||
         (e.status != 0 && contains_nocase(std::to_string(e.status), needle)) ||
         headers_contain(e.request_headers, needle) || headers_contain(e.response_headers, needle) ||
         contains_nocase(e.request_body.kept, needle) || contains_nocase(e.response_body.kept, needle);
}

uint64_t Footprint(const inspect::Exchange& e) {
  return kSharedBlock + sizeof(inspect::Exchange) + text_bytes(e.tunnel) + text_bytes(e.method) + text_bytes(e.host) +
         text_bytes(e.target) + text_bytes(e.version) + text_bytes(e.reason) + text_bytes(e.note) +
         headers_bytes(e.request_headers) + headers_bytes(e.request_trailers) + headers_bytes(e.response_headers) +
         headers_bytes(e.response_trailers) + text_bytes(e.request_body.kept) + text_bytes(e.response_body.kept);
}

// Must be called again after an exchange has grown, as the total knows just the last measure. If a
// footprint goes from 1000 to 1500, the old 1000 is taken off and 1500 added. Returns whether the
// exchange is still kept.
bool RequestStore::Put(const Ptr& e, bool final) {
  if (e->id == 0) {
    e->id = nextId_++;
    Kept& k = kept_[e->id];
    k.exchange = e;
    k.footprint = Footprint(*e);
    k.open = !final;
    bytes_ += k.footprint;
  } else if (auto it = kept_.find(e->id); it != kept_.end()) {
    const uint64_t now = Footprint(*e);
    bytes_ = bytes_ - it->second.footprint + now;
    it->second.footprint = now;
    it->second.open = !final;
  } else if (auto left = leaving_.find(e->id); left != leaving_.end()) {
    // A dropped exchange stops counting once it is final. Until then its growth still presses on
    // the budget and may push out others.
    const uint64_t now = final ? 0 : Footprint(*e);
    bytes_ = bytes_ - left->second.footprint + now;
    if (final) {
      leaving_.erase(left);
    } else {
      left->second.footprint = now;
      evict();
    }
    return false;
  } else {
    return false;
  }
  evict();
  return kept_.contains(e->id);
}

// The oldest go first; the newest stays even alone over the budget, so that the last
// exchange can always be seen. A dropped one still being filled stays counted.
void RequestStore::evict() {
  // Runs first, so that bytes of exchanges already freed do not push out kept ones.
  forgetLeft();
  while (kept_.size() > 1 && (kept_.size() > limits_.max_exchanges || bytes_ > limits_.max_bytes)) {
    auto oldest = kept_.begin();
    // Dropping an open exchange moves its bytes to leaving_ and lowers nothing, so over the byte
    // limit the loop goes on to the next oldest. A closed one gives its bytes back at once.
    if (oldest->second.open) {
      leaving_[oldest->first] = Leaving{oldest->second.exchange, oldest->second.footprint};
    } else {
      bytes_ -= oldest->second.footprint;
    }
    kept_.erase(oldest);
    ++dropped_;
  }
}

// Covers exchanges whose holders let go without a final update; no later Put would take their
// bytes off the total.
void RequestStore::forgetLeft() {
  for (auto it = leaving_.begin(); it != leaving_.end();) {
    if (it->second.exchange.expired()) {
      bytes_ -= it->second.footprint;
      it = leaving_.erase(it);
    } else {
      ++it;
    }
  }
}

void RequestStore::SetLimits(StoreLimits limits) {
  limits_ = limits;
  if (limits_.max_exchanges == 0) limits_.max_exchanges = 1;
  evict();
}

// Gives null for an exchange that was dropped, even if it is still being filled.
RequestStore::Ptr RequestStore::Find(uint64_t id) const {
  auto it = kept_.find(id);
  return it == kept_.end() ? nullptr : it->second.exchange;
}

// Goes from newest to oldest, and the cursor itself is excluded. With ids 1 to 5 all matching and
// a limit of 2, the pages are 5, 4 (next cursor 4), then 3, 2 (next cursor 2), then 1 with no
// cursor.
RequestStore::Page RequestStore::List(const ExchangeFilter& filter, std::optional<uint64_t> cursor,
                                      size_t limit) const {
  Page page;
  // lower_bound works even when the cursor's exchange has been dropped since the last page.
  auto it = cursor ? kept_.lower_bound(*cursor) : kept_.end();
  while (it != kept_.begin()) {
    --it;
    if (!filter.Matches(*it->second.exchange)) continue;
    // Tested when one more match turns up, so a next cursor is given just when another page has
    // something to show.
    if (page.items.size() == limit) {
      page.next_cursor = page.items.back()->id;
      break;
    }
    page.items.push_back(it->second.exchange);
  }
  return page;
}

// Oldest first, the reverse of List. The pointers are shared, so the exchanges outlive a later
// eviction.
std::vector<RequestStore::Ptr> RequestStore::All() const {
  std::vector<Ptr> all;
  all.reserve(kept_.size());
  for (const auto& [id, k] : kept_) all.push_back(k.exchange);
  return all;
}

}  // namespace quillmoth::app
