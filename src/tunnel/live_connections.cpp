#include "tunnel/live_connections.hpp"

#include <atomic>

namespace quillmoth::tunnel {
namespace {
std::atomic<uint64_t> last_id{0};
}

void LiveConnections::Add(LiveConnection& c) {
  c.id = last_id.fetch_add(1, std::memory_order_relaxed) + 1;
  c.opened = std::chrono::system_clock::now();
  c.last_activity = c.opened;
  open_[c.id] = &c;
  if (observer_.opened) observer_.opened(c);
}

void LiveConnections::Remove(LiveConnection& c) {
  if (open_.erase(c.id) == 0) return;
  if (observer_.closed) observer_.closed(c);
}

bool LiveConnections::Close(uint64_t id) {
  auto it = open_.find(id);
  if (it == open_.end() || !it->second->close) return false;
  // The handler's pipe ends on its own turn; the record stays listed until then.
  auto close = it->second->close;
  close();
  return true;
}

}  // namespace quillmoth::tunnel
