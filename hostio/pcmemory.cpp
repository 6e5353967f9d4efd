// Memory block and dictionary.
#include "hostio/pcmemory.h"

#include <climits>
#include <cstring>

#include "hostio/internal.h"

namespace hostio {

// Implements a byte block that starts inside its own object and moves to the heap when it outgrows
// that room, and a pair table searched linearly from its last entry down to a sentinel. Block size
// changes go through Allocate, which also zeroes stale bytes, and table size changes go through
// Room. Searches write the sentinel into pair 0 even in const methods, so threads sharing one
// TPCDict need a lock even for lookups.
std::atomic<int64_t> gPCMemoryHeapBytes{0};

// ---- TPCMemory --------------------------------------------------------------

TPCMemory::TPCMemory(short priority) : ptr_(inline_), priority_(priority) { Allocate(0); }

TPCMemory::TPCMemory(const TPCMemory& other) : ptr_(inline_), priority_(other.priority_) {
  // If allocation fails the copy stays at size 0 and CheckError tells.
  if (Allocate(other.size_) == 0) std::memcpy(ptr_, other.ptr_, other.size_);
}

TPCMemory& TPCMemory::operator=(const TPCMemory& other) {
  if (this != &other) {
    priority_ = other.priority_;
    if (Allocate(other.size_) == 0) std::memcpy(ptr_, other.ptr_, other.size_);
  }
  return *this;
}

TPCMemory::~TPCMemory() { error_ = Release(); }

int TPCMemory::Allocate(unsigned size) {
  // Rounding up would wrap past this limit: UINT_MAX + 7 comes out as 6, giving a tiny block for a
  // huge size.
  if (size > UINT_MAX - 7) return error_ = kHioMemFailed;
  unsigned aligned = size == 0 ? 8 : (size + 7) & ~7u;
  // Sizes are rounded up to 8, so 1025 needs 1032 bytes and leaves the object. Once on the heap a
  // block stays there even when shrunk to 0; only Release returns it to inline_.
  if (!IsInline() || aligned > kInlineBytes) {
    unsigned char* p;
    if (!IsInline()) {
      p = static_cast<unsigned char*>(MemRealloc(ptr_, aligned));
    } else {
      p = static_cast<unsigned char*>(MemRealloc(nullptr, aligned));
      if (p) std::memcpy(p, inline_, size_ < aligned ? size_ : aligned);
    }
    if (!p) return error_ = kHioMemFailed;
    // Bytes a shrink left past the old size, inside the old block, are new again.
    unsigned oldBlock = size_ == 0 ? 8 : (size_ + 7) & ~7u;
    // Growing from 1500 to 2000 bytes clears 1500 to 1503 here, the tail of the old 1504-byte
    // block; what lies beyond is left to MemRealloc.
    unsigned stale = oldBlock < aligned ? oldBlock : aligned;
    if (stale > size_) std::memset(p + size_, 0, stale - size_);
    gPCMemoryHeapBytes += aligned;
    ptr_ = p;
  } else if (aligned > size_) {
    // Clears what an earlier, larger size left behind: growing from 5 to 20 zeroes bytes 5 to 23.
    std::memset(inline_ + size_, 0, aligned - size_);
  }
  size_ = size;
  return error_ = 0;
}

int TPCMemory::Release() {
  if (!IsInline()) MemFree(ptr_);
  ptr_ = inline_;
  size_ = 0;
  return 0;
}

int TPCMemory::SetSize(unsigned size, short priority) {
  if (priority != -1) priority_ = priority;
  return Allocate(size);
}

unsigned TPCMemory::AllocBuffer(unsigned low, unsigned high, unsigned step) {
  if (high < low) {
    unsigned t = low;
    low = high;
    high = t;
  }
  if (high > unsigned(INT_MAX)) high = INT_MAX;
  if (step == 0) {
    error_ = kHioMemBad;
    return 0;
  }
  // Tried sizes are multiples of step: 1000 with step 300 starts at 900, then 600, then 300.
  high -= high % step;
  if (high < low) {
    error_ = kHioMemBad;
    return 0;
  }
  // Freed first, so the old block neither takes up memory nor gets copied during the attempts.
  Release();
  for (unsigned size = high; size >= low; size -= step) {
    if (Allocate(size) == 0) return size;
    // Below step, size is 0, and subtracting would wrap it to a huge value that still passes the
    // loop test.
    if (size < step) break;
  }
  Allocate(0);
  // Set after Allocate(0), which resets error_ to 0 on success.
  error_ = kHioMemFailed;
  return 0;
}

void TPCMemory::Zero() { std::memset(ptr_, 0, size_); }

uint8_t TPCMemory::SetFlags(uint8_t set, uint8_t clear) {
  // A bit in both arguments ends up cleared.
  flags_ = uint8_t((flags_ | set) & ~clear);
  return flags_;
}

// ---- TPCDict ----------------------------------------------------------------

namespace {
constexpr int kPair = int(sizeof(HIOPair));
constexpr int kGranule = 10 * kPair;  // the initial room of ten entries
}  // namespace

bool TPCDict::Room(int entries) {
  int bytes = entries * kPair + kPair;
  bytes += bytes % kGranule;
  if (bytes == tableBytes_) return true;
  auto* p = static_cast<HIOPair*>(MemRealloc(table_, unsigned(bytes)));
  if (!p) return false;
  table_ = p;
  tableBytes_ = bytes;
  return true;
}

TPCDict::TPCDict() { Room(10); }

TPCDict::TPCDict(const TPCDict& other) { *this = other; }

TPCDict& TPCDict::operator=(const TPCDict& other) {
  if (this == &other) return *this;
  parent_ = other.parent_;
  if (!Room(other.count_ > 10 ? other.count_ : 10)) {
    count_ = 0;
    return *this;
  }
  count_ = other.count_;
  // Pair 0 is not copied, since each search rewrites its half of it.
  if (count_) std::memcpy(table_ + 1, other.table_ + 1, size_t(count_) * kPair);
  return *this;
}

TPCDict::~TPCDict() { MemFree(table_); }

void TPCDict::Define(intptr_t key, intptr_t data) {
  int i = LookupKeydex(key);
  if (i >= 0) {
    table_[i + 1].data = data;
    return;
  }
  // Room comes before count_ is raised, so a failed growth leaves the entries as they were and the
  // pair is not added.
  if (!Room(count_ + 1)) return;
  table_[++count_] = HIOPair{key, data};
}

void TPCDict::Undefine(intptr_t key) {
  int i = LookupKeydex(key);
  if (i < 0) return;
  // Reorders the table: removing 5 from keys 5, 6, 7 leaves 7, 6. A loop by index must look at the
  // same index again.
  table_[i + 1] = table_[count_];
  --count_;
  Room(count_);
}

int TPCDict::LookupKeydex(intptr_t key) const {
  if (!table_) return -1;
  table_[0].key = key;  // the sentinel stops the scan
  // A hit in pair 3 gives index 2; stopping at the sentinel gives -1.
  return int(LongSearchKey(table_ + count_, key) - table_) - 1;
}

intptr_t TPCDict::Lookup(intptr_t key) const {
  // The parent chain must end in null, as a cycle would loop forever on an absent key.
  for (const TPCDict* d = this; d; d = d->parent_) {
    int i = d->LookupKeydex(key);
    if (i >= 0) return d->table_[i + 1].data;
  }
  return 0;
}

intptr_t TPCDict::Find(intptr_t data) const {
  if (!table_) return 0;
  table_[0].data = data;
  HIOPair* p = LongSearchData(table_ + count_, data);
  // Looks at this table only, not the parents; a stored key of 0 reads the same as no match.
  return p == table_ ? 0 : p->key;
}

intptr_t TPCDict::GetIndKey(int index) const {
  return index >= 0 && index < count_ ? table_[index + 1].key : 0;
}

intptr_t TPCDict::GetIndData(int index) const {
  return index >= 0 && index < count_ ? table_[index + 1].data : 0;
}

void TPCDict::Reset() {
  count_ = 0;
  parent_ = nullptr;
  Room(10);
}

}  // namespace hostio
