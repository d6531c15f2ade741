#include "common/memory_return.hpp"

#include <malloc.h>

#include <boost/asio/steady_timer.hpp>
#include <cstdint>

#include "common/tasks.hpp"

// jemalloc's control interface: there when the program is linked with jemalloc (see
// QUILLMOTH_JEMALLOC), else null and glibc's interface is used.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));
// glibc's, used only without jemalloc. Weak, so that a static link with jemalloc does
// not pull the C library's allocator in beside it for them (its malloc and free would
// clash with jemalloc's); where they are used, glibc's allocator is linked anyway.
#pragma weak mallinfo2
#pragma weak malloc_trim

namespace quillmoth::common {
namespace {

bool jemalloc() { return mallctl != nullptr; }

// jemalloc's statistics are a snapshot, taken anew by writing the epoch.
void refresh_stats() {
  uint64_t epoch = 1;
  size_t n = sizeof epoch;
  mallctl("epoch", &epoch, &n, &epoch, n);
}

// A size_t statistic, or nothing when this jemalloc keeps none.
bool read_size(const char* name, size_t& value) {
  size_t n = sizeof value;
  return mallctl(name, &value, &n, nullptr, 0) == 0;
}

// Free memory the allocator holds on to: the dirty and muzzy pages of every arena
// ("4096" is all of them); or, with no statistics, as much as could be there.
size_t free_held() {
  if (!jemalloc()) return mallinfo2().fordblks;
  refresh_stats();
  size_t dirty = 0, muzzy = 0, page = 0;
  if (!read_size("stats.arenas.4096.pdirty", dirty) || !read_size("stats.arenas.4096.pmuzzy", muzzy) ||
      !read_size("arenas.page", page))
    return SIZE_MAX;
  return (dirty + muzzy) * page;
}

void give_back() {
  if (!jemalloc()) {
    malloc_trim(0);
    return;
  }
  mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

}  // namespace

void ReturnFreedMemory(const Executor& ex, Duration period, size_t threshold) {
  Spawn(ex, [](Executor ex, Duration period, size_t threshold) -> awaitable<void> {
    asio::steady_timer timer(ex);
    for (;;) {
      timer.expires_after(period);
      auto [ec] = co_await timer.async_wait(kUse);
      if (ec) co_return;
      if (free_held() > threshold) give_back();
    }
  }(ex, period, threshold));
}

size_t HeapInUse() {
  if (!jemalloc()) return mallinfo2().uordblks;
  refresh_stats();
  size_t allocated = 0;
  return read_size("stats.allocated", allocated) ? allocated : 0;
}

}  // namespace quillmoth::common
