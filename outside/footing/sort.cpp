// Sort: a stable sort of fixed-size records through a caller's comparison.
#include "footing.h"

#include <algorithm>
#include <cstring>

int Sort(void* base, int32_t count, int32_t size, void* context, SortCompareFn compare) {
  if (count < 0 || size <= 0 || !compare || (count > 0 && !base)) return kErrBadArgument;
  if (count < 2) return 0;
  auto* recs = static_cast<uint8_t*>(base);
  size_t n = static_cast<size_t>(count), sz = static_cast<size_t>(size);
  if (n > SIZE_MAX / sz) return kErrNoMemory;
  // The order is worked out on positions, then the records move once.
  auto* order = static_cast<int32_t*>(MemAlloc(n * sizeof(int32_t)));
  auto* copy = static_cast<uint8_t*>(MemAlloc(n * sz));
  if (!order || !copy) {
    MemFree(order);
    MemFree(copy);
    return kErrNoMemory;
  }
  for (int32_t i = 0; i < count; ++i) order[i] = i;
  std::stable_sort(order, order + n, [&](int32_t a, int32_t b) {
    return compare(context, recs + size_t(a) * sz, recs + size_t(b) * sz) < 0;
  });
  std::memcpy(copy, recs, n * sz);
  for (size_t i = 0; i < n; ++i) std::memcpy(recs + i * sz, copy + size_t(order[i]) * sz, sz);
  MemFree(order);
  MemFree(copy);
  return 0;
}
