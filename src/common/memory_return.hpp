#pragma once
// Gives freed heap memory back to the system. After a burst of connections an
// allocator keeps the freed pages (glibc's only shrinks the top of a heap on its own,
// jemalloc returns them over some seconds, and only while it is being used), so
// without this the process would keep its peak size for good.
#include <cstddef>

#include "common/asio.hpp"
#include "common/duration.hpp"

namespace quillmoth::common {

// Every `period`, looks at the free memory the allocator holds and hands it back
// when it exceeds `threshold`. Runs for the life of the loop.
void ReturnFreedMemory(const Executor& ex, Duration period = std::chrono::seconds(2),
                       size_t threshold = 8u << 20);

// Bytes allocated and not freed, as the allocator counts them.
size_t HeapInUse();

}  // namespace quillmoth::common
