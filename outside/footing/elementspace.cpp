// Numbered elements in one memory block (layout: ELEMENTSPACE.md).
#include <algorithm>
#include <cstring>
#include <vector>

#include "footing.h"
#include "memvector.h"
#include "spaceimage.h"

namespace {

constexpr uint8_t kMagic[4] = {'L', 'm', 'S', 'p'};
constexpr uint16_t kVersion = 1;
// Four magic bytes, two each for version and mode, and six 32-bit fields: 4 + 2 + 2 + 24 = 32. The
// slot table starts right behind.
constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kSlotSize = 16;
constexpr uint32_t kSlotUsed = 0x1;
constexpr uint32_t kSlotMarked = 0x2;
constexpr uint32_t kMaxBlock = 0x7FFFFF00;  // block sizes stay within a positive int
constexpr uint32_t kMinSlots = 8;
// The lock count lives in the kMemLockMask bits of the memory's flags, and this is one lock in
// that count.
constexpr uint32_t kLockUnit = 0x01000000;


// The sum is taken in 64 bits and then cut to 32, so the caller must keep the result in range. In
// Reserve both n and step are at most kMaxBlock, and twice that still fits. RoundUp(5, 4) is 8; a
// step of 0 would divide by zero, which is why a zero quantum is refused everywhere.
uint32_t RoundUp(uint64_t n, uint32_t step) { return uint32_t((n + step - 1) / step * step); }

// The header decoded into native integers. All offsets count from the start of the block, so they
// survive a move of the block. Slots 1 to count may be in use, slots up to capacity exist, and
// element bytes lie from dataStart up to dataEnd.
struct Header {
  uint16_t mode;
  uint32_t quantum, count, capacity, dataStart, dataEnd;
  uint32_t firstFree;  // no number below it is free; 1 to count + 1
};

// Element n is described by slot n. size is what the caller asked for, room is what is set aside
// for it in the data area, and the bytes between the two are kept zero.
struct Slot {
  uint32_t offset, size, room, flags;
};

// kMagic read as a little-endian word, so that ReadHeader needs one compare. WriteHeader writes
// the bytes of kMagic, so the two constants must change together.
constexpr uint32_t kMagicWord = 'L' | 'm' << 8 | 'S' << 16 | uint32_t('p') << 24;

// The header of block b (n bytes): 0, kErrCorrupt or kErrNotSupported. Every
// element access reads it: kept inline.
[[gnu::always_inline]] inline int ReadHeader(const uint8_t* b, size_t n, Header* h) {
  if (!b || n < kHeaderSize || GetLE32(b) != kMagicWord) return kErrCorrupt;
  if (GetLE16(b + 4) != kVersion) return GetLE16(b + 4) > kVersion ? kErrNotSupported : kErrCorrupt;
  h->mode = GetLE16(b + 6);
  h->quantum = GetLE32(b + 8);
  h->count = GetLE32(b + 12);
  h->capacity = GetLE32(b + 16);
  h->dataStart = GetLE32(b + 20);
  h->dataEnd = GetLE32(b + 24);
  h->firstFree = GetLE32(b + 28);
  if (h->mode > 1 || h->quantum == 0 || h->quantum > kMaxBlock) return kErrCorrupt;
  // This bound also keeps the multiplication in the next check from wrapping: the largest capacity
  // gives a dataStart of exactly kMaxBlock.
  if (h->count > h->capacity || h->capacity > (kMaxBlock - kHeaderSize) / kSlotSize) return kErrCorrupt;
  if (h->dataStart != kHeaderSize + kSlotSize * h->capacity) return kErrCorrupt;
  // With dataStart already tied to capacity, this puts the whole slot table inside the block.
  // ReadSlot relies on that for every number up to capacity.
  if (h->dataEnd < h->dataStart || h->dataEnd > n) return kErrCorrupt;
  if (h->firstFree == 0 || h->firstFree > h->count + 1) return kErrCorrupt;
  return 0;
}

void WriteHeader(uint8_t* b, const Header& h) {
  std::memcpy(b, kMagic, 4);
  PutLE16(b + 4, kVersion);
  PutLE16(b + 6, h.mode);
  PutLE32(b + 8, h.quantum);
  PutLE32(b + 12, h.count);
  PutLE32(b + 16, h.capacity);
  PutLE32(b + 20, h.dataStart);
  PutLE32(b + 24, h.dataEnd);
  PutLE32(b + 28, h.firstFree);
}

// Numbers start at 1, so slot 3 lies at 32 + 16 * 2 = 64. Nothing is checked here: n must be from
// 1 to the capacity of a header that ReadHeader accepted.
[[gnu::always_inline]] inline Slot ReadSlot(const uint8_t* b, uint32_t n) {
  const uint8_t* p = b + kHeaderSize + kSlotSize * (n - 1);
  return Slot{GetLE32(p), GetLE32(p + 4), GetLE32(p + 8), GetLE32(p + 12)};
}

void WriteSlot(uint8_t* b, uint32_t n, const Slot& s) {
  uint8_t* p = b + kHeaderSize + kSlotSize * (n - 1);
  PutLE32(p, s.offset);
  PutLE32(p + 4, s.size);
  PutLE32(p + 8, s.room);
  PutLE32(p + 12, s.flags);
}

// A slot that keeps within the header's data area (a free slot is all zero).
[[gnu::always_inline]] inline bool SlotSound(const Header& h, const Slot& s) {
  if (!(s.flags & kSlotUsed)) return s.offset == 0 && s.size == 0 && s.room == 0 && s.flags == 0;
  if (s.flags & ~(kSlotUsed | kSlotMarked)) return false;
  if (s.offset % 4 || s.room % 4 || s.size > s.room) return false;
  // Added in 64 bits so that a huge offset or room cannot wrap round and pass. An empty element
  // has room 0 and may therefore sit exactly at dataEnd.
  return s.offset >= h.dataStart && uint64_t(s.offset) + s.room <= h.dataEnd;
}

}  // namespace

// One operation's view of the block. The header is decoded once into h and changed there, and
// reaches the block only through Save, while slots are written straight to the block. A method
// that changes h must therefore call Save before it returns, and nothing may use h or b while err
// is set.
struct ElementSpace::Access {
  TMemory* m;
  uint8_t* b;
  Header h;
  int err;

  explicit Access(TMemory* mem) : m(mem), b(nullptr), h{}, err(kErrCorrupt) {
    if (!m) return;
    b = static_cast<uint8_t*>(m->MemPtr());
    err = ReadHeader(b, m->GetSize(), &h);
  }
  bool Locked() const { return (m->GetFlags() & kMemLockMask) != 0; }
  void Save() { WriteHeader(b, h); }

  // Slot n when it names a sound element in use: 0, kErrBadArgument or kErrCorrupt.
  int Get(int32_t n, Slot* s) const {
    if (err) return err;
    if (n <= 0 || uint32_t(n) > h.count) return kErrBadArgument;
    *s = ReadSlot(b, uint32_t(n));
    // The order separates two cases: a damaged slot is kErrCorrupt, while a properly free one,
    // being all zero, passes here and becomes kErrBadArgument on the next line.
    if (!SlotSound(h, *s)) return kErrCorrupt;
    return (s->flags & kSlotUsed) ? 0 : kErrBadArgument;
  }

  // Mode 1 rounds rooms up to 16 bytes, mode 0 to 4, so 5 bytes take 16 or 8. Size 0 gets room 0
  // in both.
  uint32_t Room(uint64_t size) const { return RoundUp(size, h.mode ? 16 : 4); }

  // Makes the block hold at least need bytes, in steps of the quantum.
  int Reserve(uint64_t need) {
    if (need <= m->GetSize()) return 0;
    if (need > kMaxBlock) return kErrNoMemory;
    // The lock matters only once the block has to grow; a request that fits the present size was
    // already granted above.
    if (Locked()) return kErrLocked;
    // With a quantum of 1024, a need of 1500 gives 2048. The cap applies after rounding, since a
    // large quantum could carry an allowed need past kMaxBlock.
    uint64_t size = std::min<uint64_t>(RoundUp(need, h.quantum), kMaxBlock);
    if (!m->SetSize(size_t(size))) return kErrNoMemory;
    // Resizing may move the block, so b is fetched again. Pointers a caller made from the old b
    // are stale after Reserve or anything that calls it.
    b = static_cast<uint8_t*>(m->MemPtr());
    return 0;
  }

  // Room at the end of the data area for bytes more: the offset where they go.
  int Append(uint32_t bytes, uint32_t* at) {
    // dataEnd moves only after the space is secured, so a failure leaves the header as it was. The
    // bytes handed out are not cleared here.
    if (int r = Reserve(uint64_t(h.dataEnd) + bytes)) return r;
    *at = h.dataEnd;
    h.dataEnd += bytes;
    return 0;
  }

  // The lowest free number, growing the slot table when every slot is taken.
  int FreeNumber(uint32_t* out) {
    // The number is claimed only in h; the slot itself stays free until the caller writes it. A
    // caller that fails afterwards must put count and firstFree back, as LmAdd does.
    for (uint32_t i = h.firstFree; i <= h.count; ++i) {
      if (!(ReadSlot(b, i).flags & kSlotUsed)) {
        *out = i;
        h.firstFree = i + 1;
        return 0;
      }
    }
    if (h.count == h.capacity) {
      // The slot table grows over the start of the data area: the elements lying there
      // move to the data end, and the rest stay where they are (an unsound slot stays
      // as it is).
      uint32_t cap = std::max(kMinSlots, h.capacity * 2);
      if (cap > (kMaxBlock - kHeaderSize) / kSlotSize) return kErrNoMemory;
      const uint32_t start = kHeaderSize + kSlotSize * cap;
      uint64_t moving = 0;
      uint32_t cleared = start;  // the old rooms below here are zeroed
      for (uint32_t i = 1; i <= h.count; ++i) {
        const Slot s = ReadSlot(b, i);
        // This test must match the one in the second pass, because moving has to equal the bytes
        // copied there. An element that straddles start moves whole, and cleared then reaches past
        // start to cover its old tail.
        if ((s.flags & kSlotUsed) && s.offset < start && SlotSound(h, s)) {
          moving += s.room;
          cleared = std::max(cleared, s.offset + s.room);
        }
      }
      // The first add to a new space shows why: dataEnd is 32, but 8 slots push start to 32 + 16 *
      // 8 = 160, so data must begin at 160 and not at the old end.
      const uint32_t end = std::max(h.dataEnd, start);
      // All the space is secured before anything moves, so a failure here leaves slots and
      // elements untouched.
      if (int r = Reserve(uint64_t(end) + moving)) return r;
      uint32_t at = end;
      for (uint32_t i = 1; i <= h.count; ++i) {
        Slot s = ReadSlot(b, i);
        if (!(s.flags & kSlotUsed) || s.offset >= start || !SlotSound(h, s)) continue;
        // The target begins at or beyond the old data end, so source and target never overlap.
        std::memcpy(b + at, b + s.offset, s.room);
        s.offset = at;
        at += s.room;
        WriteSlot(b, i, s);
      }
      // The new slots must read as all zero, which is what marks them free. This has to follow the
      // copying, since the bytes cleared are the old places of the moved elements.
      std::memset(b + h.dataStart, 0, cleared - h.dataStart);
      // h takes the new layout only now because SlotSound in both passes judges slots against the
      // old dataStart; with the new one, the elements to be moved would count as unsound.
      h.capacity = cap;
      h.dataStart = start;
      h.dataEnd = at;
    }
    *out = ++h.count;
    h.firstFree = h.count + 1;
    return 0;
  }

  // The data end cut back to from, but never below an element still in use
  // (an empty element may sit anywhere up to the old end).
  uint32_t EndAbove(uint32_t from) const {
    uint32_t end = from;
    for (uint32_t i = 1; i <= h.count; ++i) {
      Slot s = ReadSlot(b, i);
      // Empty elements count too: if dataEnd fell below the offset of one, SlotSound would reject
      // it.
      if ((s.flags & kSlotUsed) && SlotSound(h, s)) end = std::max(end, s.offset + s.room);
    }
    return end;
  }

  // Frees slot n and zeroes its bytes; the slot table and data end shrink past free
  // tails (trim false leaves the data end to the caller).
  void Free(uint32_t n, const Slot& s, bool trim = true) {
    std::memset(b + s.offset, 0, s.room);
    WriteSlot(b, n, Slot{});
    // Only the room at the very end lets dataEnd fall, and no lower than that room's own start.
    // With rooms at 160 and 168, freeing 168 brings the end to 168; a hole left earlier at 160
    // stays until the space is packed.
    if (trim && s.room && s.offset + s.room == h.dataEnd) h.dataEnd = EndAbove(s.offset);
    while (h.count > 0 && !(ReadSlot(b, h.count).flags & kSlotUsed)) --h.count;
    // Trimming may have taken count below n, so firstFree is also held to count + 1, the limit
    // ReadHeader enforces.
    h.firstFree = std::min(std::min(h.firstFree, n), h.count + 1);
  }
};

int ElementSpace::LmInit(TMemory* m, uint32_t quantum, uint32_t mode) {
  if (!m || quantum == 0 || quantum > kMaxBlock || mode > 1) return kErrBadArgument;
  if ((m->GetFlags() & kMemLockMask) != 0) return kErrLocked;
  // Going through size 0 drops whatever the memory held before, so earlier elements do not
  // survive.
  if (!m->SetSize(0) || !m->SetSize(kHeaderSize)) return kErrNoMemory;
  // Count and capacity 0, data start and end both right behind the header, first free number 1.
  // The slot table comes into being with the first LmAdd.
  Header h{uint16_t(mode), quantum, 0, 0, kHeaderSize, kHeaderSize, 1};
  WriteHeader(static_cast<uint8_t*>(m->MemPtr()), h);
  return 0;
}

// The new values apply to later growth and later rooms; existing elements keep the room they have.
int ElementSpace::LmSetParms(uint32_t quantum, uint32_t mode) {
  Access a(m_);
  if (a.err) return a.err;
  if (quantum == 0 || quantum > kMaxBlock || mode > 1) return kErrBadArgument;
  a.h.quantum = quantum;
  a.h.mode = uint16_t(mode);
  a.Save();
  return 0;
}

// This is the highest number in use, not how many elements exist: after adding three and removing
// number 2 it is still 3. A space that cannot be read counts as 0.
int32_t ElementSpace::LmCount() const {
  Access a(m_);
  return a.err ? 0 : int32_t(a.h.count);
}

int ElementSpace::LmTest(int32_t n) const {
  Slot s;
  return Access(m_).Get(n, &s);
}

// Errors share the return value with sizes, and LmDupe tells them apart by the sign.
int32_t ElementSpace::LmSize(int32_t n) const {
  Slot s;
  if (int r = Access(m_).Get(n, &s)) return r;
  return int32_t(s.size);
}

// The pointer leads into the block itself, so it must be fetched again after any call that may
// resize the block or move elements, such as LmAdd, LmSet or LmCompress.
void* ElementSpace::LmGet(int32_t n) const {
  Access a(m_);
  Slot s;
  if (a.Get(n, &s)) return nullptr;
  return a.b + s.offset;
}

void* ElementSpace::LmGet(int32_t n, uint32_t* size) const {
  Access a(m_);
  Slot s;
  if (a.Get(n, &s)) return nullptr;
  *size = s.size;
  return a.b + s.offset;
}

int ElementSpace::LmSet(int32_t n, uint32_t size) {
  Access a(m_);
  Slot s;
  if (int r = a.Get(n, &s)) return r;
  if (size > kMaxBlock) return kErrNoMemory;
  // Within its room an element changes size without moving, even in a locked block. With room 8,
  // sizes up to 8 end here, while 9 needs a new room.
  if (size <= s.room) {
    // The bytes cut off are zeroed so that growing again within the room shows zeros and not old
    // content.
    if (size < s.size) std::memset(a.b + s.offset + size, 0, s.size - size);
    s.size = size;
    WriteSlot(a.b, uint32_t(n), s);
    return 0;
  }
  uint32_t room = a.Room(size);
  if (s.offset + s.room == a.h.dataEnd) {
    // The last element grows where it lies.
    if (int r = a.Reserve(uint64_t(s.offset) + room)) return r;
    // Every offset stays the same; only the data end moves out to the wider room.
    a.h.dataEnd = s.offset + room;
  } else {
    uint32_t at = 0;
    if (int r = a.Append(room, &at)) return r;
    // Append may have moved the block, but s.offset is relative and still finds the old bytes
    // through the refreshed a.b. The old room becomes a zeroed hole, since new rooms are taken
    // only at the data end.
    std::memcpy(a.b + at, a.b + s.offset, s.size);
    std::memset(a.b + s.offset, 0, s.room);
    s.offset = at;
  }
  std::memset(a.b + s.offset + s.size, 0, room - s.size);
  s.size = size;
  s.room = room;
  WriteSlot(a.b, uint32_t(n), s);
  a.Save();
  return 0;
}

int32_t ElementSpace::LmAdd(uint32_t size) {
  Access a(m_);
  if (a.err) return a.err;
  if (size > kMaxBlock) return kErrNoMemory;
  // Kept for the failure path: FreeNumber may succeed and claim a number before Append fails.
  Header saved = a.h;
  uint32_t n = 0, at = 0, room = a.Room(size);
  int r = a.FreeNumber(&n);
  if (r == 0) r = a.Append(room, &at);
  if (r) {
    // The grown slot table stays (it holds no element); the count does not.
    a.h.count = saved.count;
    a.h.firstFree = saved.firstFree;
    // Saving matters even on failure, because a grown table has already moved elements and the old
    // header would no longer match their slots.
    a.Save();
    return r;
  }
  std::memset(a.b + at, 0, room);
  WriteSlot(a.b, n, Slot{at, size, room, kSlotUsed});
  a.Save();
  return int32_t(n);
}

int32_t ElementSpace::LmAddAssert(uint32_t size) {
  int32_t n = LmAdd(size);
  if (n <= 0) DEBUG_FAIL();
  return n;
}

int32_t ElementSpace::LmDupe(int32_t n) {
  int32_t size = LmSize(n);
  if (size < 0) return size;
  int32_t copy = LmAdd(uint32_t(size));
  if (copy <= 0) return copy;
  // Both pointers are taken after LmAdd, which may move the block. The copy starts unmarked even
  // when n is marked.
  std::memcpy(LmGet(copy), LmGet(n), size_t(size));
  return copy;
}

int32_t ElementSpace::LmDupeAssert(int32_t n) {
  int32_t copy = LmDupe(n);
  if (copy <= 0) DEBUG_FAIL();
  return copy;
}

// The number becomes free for a later LmAdd, so callers must drop any reference to it. The block
// keeps its size.
int ElementSpace::LmRemove(int32_t n) {
  Access a(m_);
  Slot s;
  if (int r = a.Get(n, &s)) return r;
  a.Free(uint32_t(n), s);
  a.Save();
  return 0;
}

// Only the slots change places, so no element bytes move and a mark travels with its element. A
// pointer got earlier for x now belongs to number y.
int ElementSpace::LmSwap(int32_t x, int32_t y) {
  Access a(m_);
  Slot sx, sy;
  if (int r = a.Get(x, &sx)) return r;
  if (int r = a.Get(y, &sy)) return r;
  WriteSlot(a.b, uint32_t(x), sy);
  WriteSlot(a.b, uint32_t(y), sx);
  return 0;
}

// Returns 1 when this call set the mark and 0 when it was already there, so a caller that follows
// references can stop at elements it has seen.
int ElementSpace::LmMark(int32_t n) {
  Access a(m_);
  Slot s;
  if (int r = a.Get(n, &s)) return r;
  if (s.flags & kSlotMarked) return 0;
  s.flags |= kSlotMarked;
  WriteSlot(a.b, uint32_t(n), s);
  return 1;
}

int ElementSpace::LmUnmark() {
  Access a(m_);
  if (a.err) return a.err;
  for (uint32_t i = 1; i <= a.h.count; ++i) {
    Slot s = ReadSlot(a.b, i);
    if (s.flags & kSlotMarked) {
      s.flags &= ~kSlotMarked;
      WriteSlot(a.b, i, s);
    }
  }
  return 0;
}

// Frees every sound element without a mark and returns how many. Survivors keep their marks, so
// LmUnmark has to run before a new round of marking.
int ElementSpace::LmCollect() {
  Access a(m_);
  if (a.err) return a.err;
  int freed = 0;
  uint32_t lowest = a.h.dataEnd;  // the lowest offset of a freed room
  // Free may pull count below i as it trims; the numbers then passed over are zeroed slots, which
  // the used test skips.
  for (uint32_t i = a.h.count; i >= 1; --i) {
    Slot s = ReadSlot(a.b, i);
    if ((s.flags & kSlotUsed) && !(s.flags & kSlotMarked) && SlotSound(a.h, s)) {
      if (s.room) lowest = std::min(lowest, s.offset);
      // Leaving dataEnd alone here replaces a scan of all slots for each freed element with the
      // single one after the loop.
      a.Free(i, s, false);
      ++freed;
    }
  }
  // With rooms of 8 at 160, 168 and 176, freeing the last two gives 168. Freeing only the middle
  // one leaves 184, the end of the survivor.
  if (freed) a.h.dataEnd = a.EndAbove(std::max(lowest, a.h.dataStart));
  a.Save();
  return freed;
}

int ElementSpace::LmValid() const {
  Access a(m_);
  if (a.err) return a.err;
  MemVector<std::pair<uint32_t, uint32_t>> spans;
  spans.reserve(a.h.count);
  uint32_t lowestFree = a.h.count + 1;
  for (uint32_t i = 1; i <= a.h.count; ++i) {
    Slot s = ReadSlot(a.b, i);
    if (!SlotSound(a.h, s)) return kErrCorrupt;
    if ((s.flags & kSlotUsed) && s.room) spans.emplace_back(s.offset, s.offset + s.room);
    if (!(s.flags & kSlotUsed)) lowestFree = std::min(lowestFree, i);
  }
  // firstFree may lie below the lowest free number, which only costs FreeNumber a longer search.
  // Above it, that number would never be found.
  if (a.h.firstFree > lowestFree) return kErrCorrupt;
  if (a.h.count > 0 && !(ReadSlot(a.b, a.h.count).flags & kSlotUsed)) return kErrCorrupt;
  for (uint32_t i = a.h.count + 1; i <= a.h.capacity; ++i) {
    Slot s = ReadSlot(a.b, i);
    if (s.offset || s.size || s.room || s.flags) return kErrCorrupt;
  }
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) {
    // Once sorted by start, comparing neighbours is enough to rule out every overlap. Touching is
    // allowed: 160 to 168 followed by 168 to 176 passes.
    if (spans[i].first < spans[i - 1].second) return kErrCorrupt;
  }
  return 0;
}

int ElementSpace::LmRepair() {
  Access a(m_);
  if (a.err == kErrCorrupt && m_ && a.b && m_->GetSize() >= kHeaderSize && std::memcmp(a.b, kMagic, 4) == 0 &&
      GetLE16(a.b + 4) == kVersion) {
    // A header whose table is whole but whose counts or ends overreach is cut back.
    Header h{};
    h.mode = GetLE16(a.b + 6) > 1 ? 1 : GetLE16(a.b + 6);
    h.quantum = GetLE32(a.b + 8);
    if (h.quantum == 0 || h.quantum > kMaxBlock) h.quantum = 1024;
    h.capacity = GetLE32(a.b + 16);
    h.dataStart = GetLE32(a.b + 20);
    // The table can be trusted only if dataStart agrees with capacity and lies within the block.
    // Otherwise there is no telling where slots end and data begins, and repair gives up.
    if (h.dataStart != kHeaderSize + uint64_t(kSlotSize) * h.capacity || h.dataStart > m_->GetSize()) {
      return kErrCorrupt;
    }
    h.count = std::min(GetLE32(a.b + 12), h.capacity);
    h.dataEnd = GetLE32(a.b + 24);
    if (h.dataEnd < h.dataStart || h.dataEnd > m_->GetSize()) h.dataEnd = uint32_t(m_->GetSize());
    WriteHeader(a.b, h);
    // firstFree is still 0 at this point; it is worked out from the cleaned slots below, before
    // the final Save.
    a.h = h;
    a.err = 0;
  }
  if (a.err) return a.err;
  // Unsound slots are dropped, and so is the later of two overlapping elements.
  MemVector<std::pair<uint32_t, uint32_t>> spans;  // offset, number
  spans.reserve(a.h.count);
  // Runs to capacity and not just to count, so that leftovers in slots beyond count are cleared as
  // well.
  for (uint32_t i = 1; i <= a.h.capacity; ++i) {
    Slot s = ReadSlot(a.b, i);
    if (i > a.h.count || !SlotSound(a.h, s) || !(s.flags & kSlotUsed)) {
      WriteSlot(a.b, i, Slot{});
      continue;
    }
    s.flags &= ~kSlotMarked;
    WriteSlot(a.b, i, s);
    if (s.room) spans.emplace_back(s.offset, i);
  }
  // A packed space has its elements in number order already.
  if (!std::is_sorted(spans.begin(), spans.end())) std::sort(spans.begin(), spans.end());
  uint32_t end = 0;
  for (auto [offset, n] : spans) {
    Slot s = ReadSlot(a.b, n);
    // In offset order, end is where the last kept element stops. With 160 to 176 kept, one at 168
    // is dropped and one at 176 stays. At equal offsets the lower number wins, because it sorts
    // first.
    if (offset < end) {
      WriteSlot(a.b, n, Slot{});
    } else {
      end = offset + s.room;
    }
  }
  while (a.h.count > 0 && !(ReadSlot(a.b, a.h.count).flags & kSlotUsed)) --a.h.count;
  a.h.firstFree = a.h.count + 1;
  // Walking downwards leaves the lowest free number as the last one assigned.
  for (uint32_t i = a.h.count; i >= 1; --i) {
    if (!(ReadSlot(a.b, i).flags & kSlotUsed)) a.h.firstFree = i;
  }
  a.Save();
  return 0;
}

// Writes a packed copy of the space into out: the same numbers, no holes, no spare slots, no
// marks, and rooms rounded to 4 whatever the mode. out must not be the memory of es, because it is
// emptied while src is still being read.
int LmImage(const ElementSpace& es, TMemory* out) {
  const TMemory* m = es.Memory();
  const auto* src = m ? static_cast<const uint8_t*>(m->MemPtr()) : nullptr;
  Header hd{};
  if (int e = ReadHeader(src, m ? m->GetSize() : 0, &hd)) return e;
  if (!out) return kErrBadArgument;
  uint32_t count = hd.count;
  uint64_t total = kHeaderSize + uint64_t(kSlotSize) * count;
  for (uint32_t i = 1; i <= count; ++i) {
    Slot s = ReadSlot(src, i);
    if (!SlotSound(hd, s)) return kErrCorrupt;
    // Sizes 5, free and 4 give 32 + 48 + 8 + 0 + 4 = 92; the elements then land at 80 and 88.
    total += RoundUp(s.size, 4);
  }
  // Fresh bytes are zero: free slots and the padding of each room stay so.
  if (!out->SetSize(0) || !out->SetSize(size_t(total))) return kErrNoMemory;
  auto* o = static_cast<uint8_t*>(out->MemPtr());
  Header h = hd;
  h.capacity = count;
  h.dataStart = kHeaderSize + kSlotSize * count;
  h.firstFree = count + 1;
  uint32_t at = h.dataStart;
  for (uint32_t i = 1; i <= count; ++i) {
    Slot s = ReadSlot(src, i);
    if (!(s.flags & kSlotUsed)) {
      h.firstFree = std::min(h.firstFree, i);
      continue;
    }
    std::memcpy(o + at, src + s.offset, s.size);
    uint32_t room = RoundUp(s.size, 4);
    WriteSlot(o, i, Slot{at, s.size, room, kSlotUsed});
    at += room;
  }
  h.dataEnd = at;
  WriteHeader(o, h);
  return 0;
}

// Packs through a separate memory, so an unsound slot or a failed allocation in LmImage leaves
// this space as it was. Spare slots go too, so the next new number grows the table again.
int ElementSpace::LmCompress() {
  Access a(m_);
  if (a.err) return a.err;
  if (a.Locked()) return kErrLocked;
  TMemory packed;
  if (int r = LmImage(*this, &packed)) return r;
  if (!m_->SetSize(packed.GetSize())) return kErrNoMemory;
  std::memcpy(m_->MemPtr(), packed.MemPtr(), packed.GetSize());
  return 0;
}

int ElementSpace::LmLock() {
  if (!m_) return kErrBadArgument;
  uint32_t flags = m_->GetFlags();
  // A full count is refused, since one more unit would carry out of the mask.
  if ((flags & kMemLockMask) == kMemLockMask) return kErrBusy;
  m_->SetFlags((flags & kMemLockMask) + kLockUnit, kMemLockMask);
  return 0;
}

int ElementSpace::LmUnlock() {
  if (!m_) return kErrBadArgument;
  uint32_t flags = m_->GetFlags();
  if ((flags & kMemLockMask) == 0) return kErrBadArgument;
  m_->SetFlags((flags & kMemLockMask) - kLockUnit, kMemLockMask);
  return 0;
}

int ElementSpace::LmLockCount() const { return m_ ? int((m_->GetFlags() & kMemLockMask) / kLockUnit) : 0; }
