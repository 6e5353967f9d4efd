// Heap blocks that remember the size asked for.
#include "footing.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The size sits in a header before the block; the header keeps the block
// on a 16-byte boundary since malloc answers 16-byte aligned memory.
constexpr size_t kHeader = 16;
static_assert(sizeof(size_t) <= kHeader, "header too small for the size");

unsigned char* BaseOf(const void* p) {
  return const_cast<unsigned char*>(static_cast<const unsigned char*>(p)) - kHeader;
}

size_t& SizeOf(unsigned char* base) { return *reinterpret_cast<size_t*>(base); }

// A large block asks for huge pages where the system gives them on request: first
// touching fresh memory then costs a fault per 2 MB and not per 4 KB.
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kHugeFrom = 2 * kHugePage;
void AdviseHuge(unsigned char* base, size_t n) {
  if (n < kHugeFrom) return;
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(base) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t hi = (reinterpret_cast<uintptr_t>(base) + n) & ~(kHugePage - 1);
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);  // advice only: no failure
}

}  // namespace

void* MemAlloc(size_t size) {
  if (size > SIZE_MAX - kHeader) return nullptr;
  auto* base = static_cast<unsigned char*>(std::calloc(1, kHeader + size));
  if (!base) return nullptr;
  AdviseHuge(base, kHeader + size);
  SizeOf(base) = size;
  return base + kHeader;
}

void* MemRealloc(void* p, size_t size) {
  if (!p) return MemAlloc(size);
  if (size > SIZE_MAX - kHeader) return nullptr;
  unsigned char* base = BaseOf(p);
  size_t old = SizeOf(base);
  auto* grown = static_cast<unsigned char*>(std::realloc(base, kHeader + size));
  if (!grown) return nullptr;  // the old block stays valid
  if (size > old) std::memset(grown + kHeader + old, 0, size - old);
  SizeOf(grown) = size;
  return grown + kHeader;
}

void MemFree(void* p) {
  if (p) std::free(BaseOf(p));
}

size_t MemSize(const void* p) {
  return p ? SizeOf(BaseOf(p)) : 0;
}

void ZeroFill(void* p, size_t n) {
  if (p && n) std::memset(p, 0, n);
}

void BlockMove(const void* src, void* dst, size_t n) {
  if (src && dst && n) std::memmove(dst, src, n);
}

bool EqualBlock(const void* a, const void* b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

bool TMemory::SetSize(size_t n) {
  if (n == n_) return true;
  if (n == 0) {
    MemFree(p_);
    p_ = nullptr;
    n_ = 0;
    return true;
  }
  void* q = MemRealloc(p_, n);
  if (!q) return false;
  p_ = q;
  n_ = n;
  return true;
}

bool TMemory::Purge() {
  if (!(flags_ & kMemPurgeable)) return false;
  SetSize(0);
  return true;
}
