// Standard containers over footing's memory blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "footing/footing.h"

// A standard allocator over MemAlloc, for containers that grow large (a block of
// megabytes then lies on huge pages). Throws std::bad_alloc when out of memory.
template <class T>
struct MemAllocator {
  static_assert(alignof(T) <= 16, "MemAlloc aligns blocks to 16 bytes");
  using value_type = T;
  MemAllocator() = default;
  template <class U>
  MemAllocator(const MemAllocator<U>&) {}
  T* allocate(size_t n) {
    void* p = n > SIZE_MAX / sizeof(T) ? nullptr : MemAlloc(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { MemFree(p); }
  template <class U>
  bool operator==(const MemAllocator<U>&) const { return true; }
};
template <class T>
using MemVector = std::vector<T, MemAllocator<T>>;
