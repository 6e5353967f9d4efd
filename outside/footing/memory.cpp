// Memory blocks that remember the size asked for.
#include "footing.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(p, n) ((void)(p), (void)(n))
#define ASAN_UNPOISON_MEMORY_REGION(p, n) ((void)(p), (void)(n))
#endif

namespace {

// The header before each block: the size asked for, then the length of the block's own
// mapping (0 for a heap block). It keeps the block on a 16-byte boundary since malloc
// and mappings answer 16-byte aligned memory.
constexpr size_t kHeader = 16;
static_assert(2 * sizeof(size_t) <= kHeader, "header too small");

unsigned char* BaseOf(const void* p) {
  return const_cast<unsigned char*>(static_cast<const unsigned char*>(p)) - kHeader;
}

size_t& SizeOf(unsigned char* base) { return reinterpret_cast<size_t*>(base)[0]; }
size_t& MapLengthOf(unsigned char* base) { return reinterpret_cast<size_t*>(base)[1]; }

// Large blocks are mappings of their own, on 2 MB boundaries and advised to take huge
// pages where the system gives them on request: first touching fresh memory then
// costs a fault per 2 MB and not per 4 KB. A mapping grows by half as much again and
// moves by remapping its pages, never by copying them. Its bytes past the size asked
// for are zero, so growing within it writes nothing.
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kMapFrom = 2 * kHugePage;  // blocks of this many bytes and more are mapped
constexpr size_t kPage = 4096;
constexpr size_t kMapMost = SIZE_MAX / 4;  // lengths stay far from overflow

size_t RoundUp(size_t n, size_t step) { return (n + step - 1) / step * step; }

// Keeps the sanitizer's view in step: the block's bytes usable, the slack after it not.
void ShowBlock(unsigned char* base, size_t length) {
  ASAN_UNPOISON_MEMORY_REGION(base, length);
  const size_t used = kHeader + SizeOf(base);
  ASAN_POISON_MEMORY_REGION(base + used, length - used);
}

// A fresh zero mapping of length bytes (a multiple of kHugePage) on a 2 MB boundary,
// or null.
unsigned char* MapAligned(size_t length) {
  if (length > SIZE_MAX - kHugePage) return nullptr;
  void* p = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = RoundUp(at, kHugePage);
  if (aligned > at) munmap(p, aligned - at);
  munmap(reinterpret_cast<void*>(aligned + length), kHugePage - (aligned - at));
  auto* base = reinterpret_cast<unsigned char*>(aligned);
  madvise(base, length, MADV_HUGEPAGE);  // advice only: without it the pages are small
  return base;
}

void Unmap(unsigned char* base) {
  const size_t length = MapLengthOf(base);
  ASAN_UNPOISON_MEMORY_REGION(base, length);
  munmap(base, length);
}

// The mapping of base grown to length bytes: in place when the addresses after it are
// free, else moved to a fresh aligned range. Null when it cannot (base stays valid).
unsigned char* GrowMapping(unsigned char* base, size_t length) {
  const size_t old = MapLengthOf(base);
  if (mremap(base, old, length, 0) != MAP_FAILED) return base;
  unsigned char* to = MapAligned(length);
  if (!to) return nullptr;
  ASAN_UNPOISON_MEMORY_REGION(base, old);
  if (mremap(base, old, length, MREMAP_MAYMOVE | MREMAP_FIXED, to) == MAP_FAILED) {
    munmap(to, length);
    return nullptr;
  }
  madvise(to, length, MADV_HUGEPAGE);
  return to;
}

// Zeroes the bytes of a mapping from..to (dropped from its block): whole pages are
// given back and read as zero again.
void ZeroMapped(unsigned char* from, unsigned char* to) {
  unsigned char* page = reinterpret_cast<unsigned char*>(RoundUp(reinterpret_cast<uintptr_t>(from), kPage));
  if (page >= to) {
    std::memset(from, 0, size_t(to - from));
    return;
  }
  std::memset(from, 0, size_t(page - from));
  unsigned char* end = reinterpret_cast<unsigned char*>(reinterpret_cast<uintptr_t>(to) & ~(kPage - 1));
  if (end > page && madvise(page, size_t(end - page), MADV_DONTNEED) != 0) std::memset(page, 0, size_t(end - page));
  std::memset(end, 0, size_t(to - end));
}

// A new mapped block of size bytes, or null.
unsigned char* NewMapped(size_t size) {
  if (size > kMapMost) return nullptr;
  const size_t length = RoundUp(kHeader + size, kHugePage);
  unsigned char* base = MapAligned(length);
  if (!base) return nullptr;
  SizeOf(base) = size;
  MapLengthOf(base) = length;
  ShowBlock(base, length);
  return base;
}

// A mapped block resized to size bytes: null when it cannot grow (the old one stays).
unsigned char* ResizeMapped(unsigned char* base, size_t size) {
  const size_t old = SizeOf(base), length = MapLengthOf(base), need = kHeader + size;
  if (need < kMapFrom / 2) {
    // Small again (only a shrink gets here): back to the heap.
    if (auto* heap = static_cast<unsigned char*>(std::malloc(need))) {
      std::memcpy(heap, base, need);
      MapLengthOf(heap) = 0;
      Unmap(base);
      SizeOf(heap) = size;
      return heap;
    }
  }
  if (need > length) {
    if (size > kMapMost) return nullptr;
    const size_t grown = RoundUp(std::max(need, length + length / 2), kHugePage);
    unsigned char* to = GrowMapping(base, grown);
    if (!to) return nullptr;
    base = to;
    MapLengthOf(base) = grown;
  } else if (size < old) {
    // Past the size the mapping stays zero; a mapping less than half used shrinks.
    const size_t keep = RoundUp(need, kHugePage);
    ASAN_UNPOISON_MEMORY_REGION(base, length);
    ZeroMapped(base + need, base + kHeader + old);
    if (keep <= length / 2 && mremap(base, length, keep, 0) != MAP_FAILED) MapLengthOf(base) = keep;
  }
  SizeOf(base) = size;
  ShowBlock(base, MapLengthOf(base));
  return base;
}

}  // namespace

void* MemAlloc(size_t size) {
  if (size > SIZE_MAX - kHeader) return nullptr;
  unsigned char* base = kHeader + size >= kMapFrom ? NewMapped(size) : nullptr;
  if (!base) {
    base = static_cast<unsigned char*>(std::calloc(1, kHeader + size));
    if (!base) return nullptr;
    SizeOf(base) = size;
  }
  return base + kHeader;
}

void* MemRealloc(void* p, size_t size) {
  if (!p) return MemAlloc(size);
  if (size > SIZE_MAX - kHeader) return nullptr;
  unsigned char* base = BaseOf(p);
  if (MapLengthOf(base) != 0) {
    unsigned char* to = ResizeMapped(base, size);
    return to ? to + kHeader : nullptr;
  }
  const size_t old = SizeOf(base);
  if (kHeader + size >= kMapFrom) {
    // Large now: into a mapping of its own.
    if (unsigned char* to = NewMapped(size)) {
      std::memcpy(to + kHeader, p, std::min(old, size));
      std::free(base);
      return to + kHeader;
    }
  }
  auto* grown = static_cast<unsigned char*>(std::realloc(base, kHeader + size));
  if (!grown) return nullptr;  // the old block stays valid
  if (size > old) std::memset(grown + kHeader + old, 0, size - old);
  SizeOf(grown) = size;
  return grown + kHeader;
}

void MemFree(void* p) {
  if (!p) return;
  unsigned char* base = BaseOf(p);
  if (MapLengthOf(base) != 0)
    Unmap(base);
  else
    std::free(base);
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

// ---- Memory the process may use ----

namespace {

constexpr int64_t kAvailCap = 0x7FFFFFFF;
constexpr int64_t kNoLimit = INT64_MAX;
std::atomic<int64_t> gAvailOverride{-1};

bool ReadText(const std::string& path, std::string* out) {
  std::ifstream f(path);
  if (!f) return false;
  std::stringstream s;
  s << f.rdbuf();
  *out = s.str();
  return true;
}

// MemAvailable of meminfo in bytes, or kNoLimit.
int64_t SystemAvailable(const std::string& proc) {
  std::ifstream f(proc + "/meminfo");
  std::string key;
  int64_t kb = 0;
  std::string unit;
  while (f >> key >> kb) {
    std::getline(f, unit);
    if (key == "MemAvailable:") return kb * 1024;
  }
  return kNoLimit;
}

// A number file of a cgroup: its value, or kNoLimit for "max" or no file.
int64_t CgroupNumber(const std::string& path) {
  std::string text;
  if (!ReadText(path, &text) || text.compare(0, 3, "max") == 0) return kNoLimit;
  return std::strtoll(text.c_str(), nullptr, 10);
}

// The least room under the limits of the process's cgroup and those above it.
int64_t CgroupRoom(const std::string& proc, const std::string& root) {
  std::string text;
  if (!ReadText(proc + "/self/cgroup", &text)) return kNoLimit;
  const size_t at = text.find("0::");
  if (at == std::string::npos) return kNoLimit;
  std::string group = text.substr(at + 3);
  group = group.substr(0, group.find('\n'));
  int64_t room = kNoLimit;
  for (;;) {
    const std::string dir = root + (group == "/" ? "" : group);
    const int64_t limit = CgroupNumber(dir + "/memory.max");
    if (limit != kNoLimit) {
      const int64_t used = CgroupNumber(dir + "/memory.current");
      const int64_t left = used == kNoLimit ? limit : limit - used;
      if (left < room) room = left;
    }
    if (group.empty() || group == "/") break;
    const size_t slash = group.rfind('/');
    group = slash == 0 || slash == std::string::npos ? "/" : group.substr(0, slash);
  }
  return room;
}

int64_t Capped(int64_t bytes) { return bytes < 0 ? 0 : bytes > kAvailCap ? kAvailCap : bytes; }

}  // namespace

int64_t MemAvailIn(const char* procRoot, const char* cgroupRoot) {
  const int64_t system = SystemAvailable(procRoot);
  const int64_t room = CgroupRoom(procRoot, cgroupRoot);
  return Capped(room < system ? room : system);
}

int64_t MemAvail(int, int) {
  const int64_t forced = gAvailOverride.load();
  if (forced >= 0) return Capped(forced);
  return MemAvailIn("/proc", "/sys/fs/cgroup");
}

void MemAvailOverride(int64_t bytes) { gAvailOverride.store(bytes < 0 ? -1 : bytes); }
