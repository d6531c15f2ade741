#pragma once
// A byte vector whose growth leaves the new bytes as they are: for output buffers that
// are written right after they grow (sealed records), where the zero-fill of a plain
// vector's resize would be one more pass over every byte sent.
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace quillmoth::common {

template <typename T>
struct NoZeroAllocator : std::allocator<T> {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = NoZeroAllocator<U>;
  };
  NoZeroAllocator() = default;
  template <typename U>
  NoZeroAllocator(const NoZeroAllocator<U>&) noexcept {}

  // Value-initialisation (what resize asks for) becomes default-initialisation.
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using UninitializedBytes = std::vector<uint8_t, NoZeroAllocator<uint8_t>>;

}  // namespace quillmoth::common
