// Heap blocks that remember the size asked for.
#include "footing.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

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
