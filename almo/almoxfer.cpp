// Export of a record's subtree as a byte stream, and import of such a stream.
#include <algorithm>

#include "almo/almoint.h"

namespace {

// ---- Export ----

struct ExportCtx {
  TMemory* m;
  uint32_t used = 0;
  uint32_t capacity = 0;
  TDict written;  // store refnum -> record index
  // Number of the last record or block written. Lists take no number of their own, and importDL
  // must count the same way for the indices to match.
  int32_t counter = 0;
};

// Appends n bytes (a u32 size first when sized); *at = where the bytes went.
int append(ExportCtx& x, const void* bytes, uint32_t n, bool sized, uint32_t* at) {
  uint32_t total = n + (sized ? 4 : 0);
  // Summed in 64 bits so that it cannot wrap. The 4096 spare bytes let small records that follow
  // go in without another resize.
  if (uint64_t(x.used) + total > x.capacity) {
    uint64_t cap = uint64_t(x.used) + total + 4096;
    if (cap > 0x7FFFFFFF || !x.m->SetSize(size_t(cap))) return kErrNoMemory;
    x.capacity = uint32_t(cap);
  }
  auto* p = static_cast<uint8_t*>(x.m->MemPtr()) + x.used;
  if (sized) PutLE32(p, n);
  if (n) std::memcpy(p + (sized ? 4 : 0), bytes, n);
  // Points past the size word, at the bytes themselves, since callers patch fields there.
  if (at) *at = x.used + (sized ? 4 : 0);
  x.used += total;
  return 0;
}

// The pointer holds until the next append, which may resize the buffer; callers keep offsets
// across one.
uint8_t* at(ExportCtx& x, uint32_t offset) { return static_cast<uint8_t*>(x.m->MemPtr()) + offset; }

// Writes d's records; answers d's record index or an error.
int32_t exportDL(ModuleData* self, ExportCtx& x, int32_t d, bool top, int depth) {
  if (depth > kAlmoMaxDepth) return kAlmoTooDeep;
  DLRec r;
  if (int e = dlOpen(self, d, &r)) return e;
  if (top && (r.flags & kDLShared)) DEBUG_FAIL();
  intptr_t index = 0;
  // A record met before is named by its index and not written again, which keeps shared records
  // shared and ends cycles.
  if (x.written.LookupOwn(d, &index)) return int32_t(index);
  uint32_t rec = 0;
  if (int e = append(x, r.p, r.size, true, &rec)) return e;
  int32_t mine = ++x.counter;
  // Entered before the items are visited, so an item leading back to this record finds it. The top
  // record is number 1.
  x.written.Define(d, mine);
  PutLE32(at(x, rec) + kDLOwner, 0);
  ElementSpace es = almoSpace(self);
  for (uint32_t i = 0; i < r.count; ++i) {
    // Worked out anew each round, because appends for the previous item may have resized the
    // buffer.
    uint8_t* item = at(x, rec) + kDLHeaderSize + r.dataSize + kDLItemSize * i;
    int32_t refnum = int32_t(GetLE32(item));
    int32_t kind = int32_t(GetLE32(item + 4)) & kKindMask;
    uint32_t itemAt = uint32_t(item - at(x, 0));
    if (refnum <= 0) {
      // Immediates were copied with the record and need no index.
      if ((refnum & kKindMask) == kRefImmediate) continue;
      DEBUG_FAIL();  // chunk values and bad refnums cannot travel
      return kAlmoBadRefnum;
    }
    if (kind == kKindBlock) {
      int32_t size = es.LmSize(refnum);
      if (size < 0) return size;
      if (int e = append(x, es.LmGet(refnum), uint32_t(size), true, nullptr)) return e;
      // Blocks are numbered too, but without a lookup: one named twice is written twice.
      x.written.Define(refnum, ++x.counter);
      PutLE32(at(x, itemAt), uint32_t(x.counter));
    } else if (kindNamesDL(kind)) {
      int32_t idx = exportDL(self, x, refnum, false, depth + 1);
      if (idx <= 0) return idx;
      PutLE32(at(x, itemAt), uint32_t(idx));
    } else if (kindIsList(kind)) {
      int32_t size = es.LmSize(refnum);
      if (size < 0) return size;
      uint32_t list = 0;
      // Bytes beyond whole words are left out, so a list of 10 bytes travels as 8, two refnums.
      // The importer refuses a length that is not a multiple of 4.
      if (int e = append(x, es.LmGet(refnum), uint32_t(size) & ~3u, true, &list)) return e;
      for (int32_t j = 0; j < size / 4; ++j) {
        // The list goes out first and its records after it; each word is then overwritten with the
        // index its record got.
        int32_t idx = exportDL(self, x, int32_t(GetLE32(at(x, list) + 4 * j)), false, depth + 1);
        if (idx <= 0) return idx;
        PutLE32(at(x, list) + 4 * j, uint32_t(idx));
      }
    } else {
      DEBUG_FAIL();
      return kAlmoBadValue;
    }
  }
  return mine;
}

intptr_t almoExport(ModuleData* self, int32_t dl, TMemory* m) {
  if (!m) {
    DEBUG_FAIL();
    return kErrBadArgument;
  }
  if (!m->SetSize(kExportHeaderSize)) return kErrNoMemory;
  _initpersist(m->MemPtr(), kExportTag, kExportVersion, kExportVersion);
  ExportCtx x;
  x.m = m;
  x.used = x.capacity = kExportHeaderSize;
  int32_t r = exportDL(self, x, dl, true, 0);
  // A failed export leaves the memory empty instead of holding a partial stream. On success the
  // SetSize below trims the spare capacity.
  if (r < 0) x.used = 0;
  m->SetSize(x.used);
  return r < 0 ? r : 0;
}

// ---- Import ----

// Reads the stream twice: a dry pass that checks every size, kind and index
// without touching the store, then the pass that builds the records.
struct ImportCtx {
  const uint8_t* p = nullptr;
  size_t left = 0;
  bool dry = true;
  // In the dry pass an index maps to itself, as no refnum exists yet.
  TDict map;  // record index -> new refnum
  int32_t counter = 0;
};

// The next sized record: its bytes and size; kAlmoShortStream past the end.
int takeRecord(ImportCtx& x, const uint8_t** bytes, uint32_t* n) {
  if (x.left < 4) return kAlmoShortStream;
  *n = GetLE32(x.p);
  // left is known to be at least 4, so the subtraction cannot wrap: with 10 bytes left, a size of
  // 7 fails against 6.
  if (*n > x.left - 4) return kAlmoShortStream;
  *bytes = x.p + 4;
  x.p += 4 + *n;
  x.left -= 4 + size_t(*n);
  return 0;
}

// A record's own sizes, type, keys (ascending, unique) and item kinds. Weak
// references are refused: the collector cannot walk them.
bool recordOk(const uint8_t* b, uint32_t n) {
  if (n < kDLHeaderSize || !fourCharOk(GetLE32(b + kDLType))) return false;
  uint32_t ds = GetLE32(b + kDLDataSize), count = GetLE32(b + kDLCount);
  // 64-bit arithmetic keeps a huge count from wrapping to a small total, so the item offsets below
  // lie within the n bytes.
  if (uint64_t(kDLHeaderSize) + ds + uint64_t(kDLItemSize) * count > n) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* it = b + kDLHeaderSize + ds + kDLItemSize * i;
    int32_t refnum = int32_t(GetLE32(it));
    int32_t kind = int32_t(GetLE32(it + 4)) & kKindMask;
    uint32_t key = GetLE32(it + 8);
    // The address it - kDLItemSize + 8 is the previous item's key. Keys compare as signed numbers,
    // and an equal key fails too.
    if (!fourCharOk(key) || (i > 0 && int32_t(key) <= int32_t(GetLE32(it - kDLItemSize + 8)))) return false;
    if (refnum > 0 ? !kindKnown(kind) || kind == kKindWeakRef : (refnum & kKindMask) != kRefImmediate) return false;
  }
  return true;
}

// A new element holding n bytes (the real pass), or a stand-in number (the dry pass).
int32_t newElement(ModuleData* self, ImportCtx& x, const uint8_t* bytes, uint32_t n) {
  // Must be positive, since importDL takes 0 or less as a failure.
  if (x.dry) return x.counter + 1;
  ElementSpace es = almoSpace(self);
  int32_t el = es.LmAddAssert(n);
  if (el > 0 && n) std::memcpy(es.LmGet(el), bytes, n);
  return el;
}

// Takes an element number and looks its address up on each call, so no pointer is held while
// nested imports add elements.
void setWord(ModuleData* self, int32_t el, uint32_t offset, int32_t v) {
  auto* p = static_cast<uint8_t*>(almoSpace(self).LmGet(el));
  if (p) PutLE32(p + offset, uint32_t(v));
}

// Reads one record and then, item by item, what it names, in the order exportDL wrote them.
// Returns the new refnum, or the index in the dry pass; 0 or less is a failure.
int32_t importDL(ModuleData* self, ImportCtx& x, int32_t parent, int32_t index, bool top, int depth) {
  if (depth > kAlmoMaxDepth) return kAlmoTooDeep;
  intptr_t mapped = 0;
  if (!top) {
    // An index already read yields its element, which restores shared records and cycles. Block
    // numbers are counted but not mapped, so an item naming one as a record is refused below.
    if (x.map.LookupOwn(index, &mapped)) return int32_t(mapped);
    // A record is first named right where it follows in the stream.
    if (index != x.counter + 1) return kAlmoDamaged;
  }
  const uint8_t* b = nullptr;
  uint32_t n = 0;
  if (int e = takeRecord(x, &b, &n)) return e;
  if (!recordOk(b, n)) return kAlmoDamaged;
  int32_t mine = ++x.counter;
  int32_t ref = mine;
  ElementSpace es = almoSpace(self);
  if (!x.dry) {
    if (top) {
      DLRec old;
      uint16_t kept = dlOpen(self, parent, &old) == 0 ? (old.flags & kDLKept) : 0;
      // The top record is replaced in place, so dl keeps its refnum. Its kDLKept flags are read
      // before this step and put back after the copy.
      if (int e = es.LmSet(parent, n)) return e;
      std::memcpy(es.LmGet(parent), b, n);
      ref = parent;
      DLRec r;
      if (dlOpen(self, ref, &r) == 0) r.setFlags(uint16_t((r.flags & ~kDLKept) | kept));
    } else {
      DLRec owner;
      uint32_t ownerModule = dlOpen(self, parent, &owner) == 0 ? owner.owner : 0;
      ref = es.LmAddAssert(n);
      if (ref <= 0) return ref;
      std::memcpy(es.LmGet(ref), b, n);
      DLRec r;
      if (dlOpen(self, ref, &r) == 0) {
        r.setOwner(ownerModule);
        r.setFlags(r.flags & ~kDLKept);
      }
    }
  }
  // Entered before the items, as in exportDL, so that references back to this record resolve.
  x.map.Define(mine, ref);
  // Read from the stream's bytes, because setWord overwrites the stored copy's indices with
  // refnums.
  uint32_t ds = GetLE32(b + kDLDataSize), count = GetLE32(b + kDLCount);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t itemAt = kDLHeaderSize + ds + kDLItemSize * i;
    int32_t refnum = int32_t(GetLE32(b + itemAt));
    int32_t kind = int32_t(GetLE32(b + itemAt + 4)) & kKindMask;
    if (refnum <= 0) continue;
    int32_t to = 0;
    if (kind == kKindBlock) {
      const uint8_t* bb = nullptr;
      uint32_t bn = 0;
      if (int e = takeRecord(x, &bb, &bn)) return e;
      to = newElement(self, x, bb, bn);
      ++x.counter;
    } else if (kindNamesDL(kind)) {
      to = importDL(self, x, ref, refnum, false, depth + 1);
    } else {
      const uint8_t* lb = nullptr;
      uint32_t ln = 0;
      if (int e = takeRecord(x, &lb, &ln)) return e;
      if (ln % 4) return kAlmoDamaged;
      to = newElement(self, x, lb, ln);
      // List elements get ref as their parent, so they take their owner from it as direct items
      // do.
      for (uint32_t j = 0; to > 0 && j < ln / 4; ++j) {
        int32_t e = importDL(self, x, ref, int32_t(GetLE32(lb + 4 * j)), false, depth + 1);
        if (e <= 0) return e;
        if (!x.dry) setWord(self, to, 4 * j, e);
      }
    }
    if (to <= 0) return to;
    if (!x.dry) setWord(self, ref, itemAt, to);
  }
  return ref;
}

intptr_t almoImport(ModuleData* self, int32_t dl, TMemory* m) {
  if (!m) {
    DEBUG_FAIL();
    return kErrBadArgument;
  }
  if (m->GetSize() < kExportHeaderSize) return kAlmoShortStream;
  const auto* p = static_cast<const uint8_t*>(m->MemPtr());
  if (int e = _checkpersist(p, kExportTag, uint16_t(kExportVersion), uint16_t(kExportVersion))) return e;
  DLRec top;
  if (int e = dlOpen(self, dl, &top)) return e;
  // Each pass has a new ImportCtx, so counter and map start empty and the second pass numbers
  // records like the first.
  for (bool dry : {true, false}) {
    ImportCtx x;
    x.p = p + kExportHeaderSize;
    x.left = m->GetSize() - kExportHeaderSize;
    x.dry = dry;
    int32_t r = importDL(self, x, dl, 0, true, 0);
    if (r <= 0) {
      if (!dry) DEBUG_FAIL();  // the dry pass found the stream sound
      return r;
    }
  }
  return 0;
}

}  // namespace

void almoDefineTransfer(ClassData* cls) {
  ModDefine(cls, "TSEx"_fc, Hnd<almoExport>);
  ModDefine(cls, "TSIm"_fc, Hnd<almoImport>);
}
