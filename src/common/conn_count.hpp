#pragma once
// Numbers connections and counts the open ones; prints as "[open/numbered]".
#include <atomic>
#include <cstdint>
#include <string>

namespace quillmoth::common {

class ConnCount {
 public:
  int32_t New() { return count_.fetch_add(1) + 1; }
  void Open() { open_.fetch_add(1); }
  void Close() { open_.fetch_sub(1); }
  int32_t Count() const { return count_.load(); }
  std::string String() const {
    int32_t open = open_.load();
    int32_t count = count_.load();
    return "[" + std::to_string(open) + "/" + std::to_string(count) + "]";
  }

 private:
  std::atomic<int32_t> count_{0};
  std::atomic<int32_t> open_{0};
};

}  // namespace quillmoth::common
