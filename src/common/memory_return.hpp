#pragma once
// Gives freed heap memory back to the system. After a burst of connections the
// allocator keeps the freed pages inside its heaps (only the top of a heap shrinks on
// its own), so without this the process would keep its peak size for good.
#include <cstddef>

#include "common/asio.hpp"
#include "common/duration.hpp"

namespace quillmoth::common {

// Every `period`, looks at the free bytes held by the allocator and hands them back
// (malloc_trim) when they exceed `threshold`. Runs for the life of the loop.
void ReturnFreedMemory(const Executor& ex, Duration period = std::chrono::seconds(2),
                       size_t threshold = 8u << 20);

}  // namespace quillmoth::common
