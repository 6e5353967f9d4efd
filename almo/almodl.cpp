// Record access: opening and checking records, linking and unlinking items,
// owned elements, key-list entries, new and kept records, counted changes.
#include <algorithm>

#include "almo/almoint.h"

// Reads and edits records, each a single element holding a header, a data area and an array of
// items in ascending signed key order. dlOpen checks the sizes and fills a DLRec, a snapshot that
// has to be taken again after a resize. A record from dlNew sits on the keep list until dlLink
// attaches it to another one. Items of an owning kind take their element along when they are
// replaced or unlinked. dlNew and dlUnlink count as changes, and enough of them start a
// collection. The first damage code set is the one that stays.
int almoSetDamage(ModuleData* self, int code) {
  AlmoData* d = ald(self);
  if (d->damage == 0) d->damage = code;
  return d->damage;
}

int dlOpen(ModuleData* self, int32_t dl, DLRec* r) {
  ElementSpace es = almoSpace(self);
  int32_t size = es.LmSize(dl);
  if (size < 0) {
    DebugLogf(0x203, "almoCheckDL: DL %~d: LmSize reports error %E", dl, size);
    return kAlmoDamaged;
  }
  auto* p = static_cast<uint8_t*>(es.LmGet(dl));
  // Refused, not recorded: a caller's stale refnum may name any element. The
  // marker records what it meets through stored links.
  if (uint32_t(size) < kDLHeaderSize) {
    DebugLogf(0x203, "almoCheckDL: DL %~d appears too small", dl);
    return kAlmoDamaged;
  }
  r->refnum = dl;
  r->p = p;
  r->size = uint32_t(size);
  r->type = GetLE32(p + kDLType);
  r->flags = GetLE16(p + kDLFlags);
  r->owner = GetLE32(p + kDLOwner);
  r->dataSize = GetLE32(p + kDLDataSize);
  r->count = GetLE32(p + kDLCount);
  // Summed in 64 bits, so a huge stored dataSize or count cannot wrap round to a small total and
  // pass.
  if (uint64_t(kDLHeaderSize) + r->dataSize + uint64_t(kDLItemSize) * r->count > r->size) {
    DebugLogf(0x203, "almoCheckDL: DL %~d appears too small", dl);
    return kAlmoDamaged;
  }
  return 0;
}

// Carries on after a bad item so that one call logs every problem, then fails once at the end.
// Chunk problems are logged but do not make the record bad.
int dlCheck(ModuleData* self, int32_t dl) {
  AlmoData* d = ald(self);
  ElementSpace es = almoSpace(self);
  bool bad = false;
  int32_t size = es.LmSize(dl);
  if (size < 0) {
    DebugLogf(0x203, "almoCheckDL: DL %~d: LmSize reports error %E", dl, size);
    bad = true;
  } else {
    auto* p = static_cast<uint8_t*>(es.LmGet(dl));
    // An element under 4 bytes has no full type word, so 0 is used instead of reading past its
    // end.
    uint32_t type = uint32_t(size) >= 4 ? GetLE32(p) : 0;
    if (!fourCharOk(type)) {
      DebugLogf(0x203, "almoCheckDL: DL %~d uType '%Y' bad", dl, type);
      bad = true;
    }
    DLRec r;
    if (dlOpen(self, dl, &r)) {
      bad = true;
    } else {
      for (uint32_t i = 0; i < r.count; ++i) {
        DLItem it = r.item(i);
        if (!fourCharOk(it.key)) {
          DebugLogf(0x203, "almoCheckDL: DL %~d key '%Y' bad", dl, it.key);
          bad = true;
        }
        // The sign of refnum picks the case: a positive one names an element and value carries its
        // kind, otherwise the masked bits tell an immediate from a chunk.
        if (it.refnum > 0) {
          if (!kindKnown(itemKind(it))) {
            DebugLogf(0x203, "almoCheckDL: DL %~d item '%Y' bad refnum type 0x%08x", dl, it.key, uint32_t(it.value));
            bad = true;
          }
        } else if ((it.refnum & kKindMask) == kRefImmediate) {
        } else if ((it.refnum & kKindMask) == kRefChunk) {
          // A missing chunk is reported and the check goes on.
          if (!d->file) {
            DebugLogf(0x203, "almoCheckDL: DL %~d item '%Y' no file for chunk %~d", dl, it.key, it.value);
          } else if (intptr_t s = d->file->send("HSiz"_fc, kChunkValueType, it.value); s < 0) {
            DebugLogf(0x203, "almoCheckDL: DL %~d item '%Y' bad chunk %~d, %E", dl, it.key, it.value, s);
          }
        } else {
          DebugLogf(0x203, "almoCheckDL: DL %~d item '%Y' bad value type 0x%08x", dl, it.key, uint32_t(it.refnum));
          bad = true;
        }
      }
    }
  }
  if (!bad) return 0;
  DEBUG_FAIL();
  return kAlmoDamaged;
}

void almoCountChange(ModuleData* self) {
  AlmoData* d = ald(self);
  if (++d->changeCount < kAlmoCollectEvery) return;
  // Reset before 'TSGC', so changes counted during the collection do not start another one at
  // once.
  d->changeCount = 0;
  intptr_t r = self->send("TSGC"_fc);
  DebugLogf(0x207, "almoGCCheck: periodic GC, %E", r);
}

// The flag on the record and the entry in keepList go together. The search keeps a record kept
// twice from being listed twice.
void dlKeep(ModuleData* self, int32_t dl) {
  DLRec r;
  if (dlOpen(self, dl, &r)) return;
  r.setFlags(r.flags | kDLKept);
  auto* keep = ald(self)->keepList;
  if (std::find(keep->begin(), keep->end(), dl) == keep->end()) keep->push_back(dl);
}

void dlUnkeep(ModuleData* self, int32_t dl) {
  DLRec r;
  if (dlOpen(self, dl, &r)) return;
  // The list is searched only when the flag is set, so dlLink can call this for a record that was
  // never kept.
  if (r.flags & kDLKept) {
    auto* keep = ald(self)->keepList;
    keep->erase(std::remove(keep->begin(), keep->end(), dl), keep->end());
    r.setFlags(r.flags & ~kDLKept);
  }
  dlCheckIf(self, dl);
}

bool elementExists(ModuleData* self, int32_t n) { return n > 0 && almoSpace(self).LmTest(n) == 0; }

int fourCharCheck(uint32_t c) {
  if (fourCharOk(c)) return 0;
  DebugLogf(0x203, "almoCheckKey: key or type 0x%08x bad", c);
  DEBUG_FAIL();
  return kAlmoDamaged;
}

int linkTargetCheck(ModuleData* self, int32_t refnum, bool record) {
  // A link to nothing would stop every later collection, and so every save.
  if (!elementExists(self, refnum)) {
    DEBUG_FAIL();
    return kErrBadArgument;
  }
  // Owned plain elements only have to exist; a record must also open and carry a valid type.
  if (!record) return 0;
  DLRec r;
  if (dlOpen(self, refnum, &r)) {
    DEBUG_FAIL();
    return kAlmoDamaged;
  }
  return fourCharCheck(r.type);
}

// Sets the item for key, replacing an existing one in place or inserting a new one in order. A
// failure returns before any item is changed.
int dlLink(ModuleData* self, int32_t dl, uint32_t key, int32_t refnum, int32_t value) {
  if (int e = fourCharCheck(key)) return e;
  dlCheckIf(self, dl);
  ElementSpace es = almoSpace(self);
  if (refnum != kRefImmediate && refnum != kRefChunk) {
    if (int e = linkTargetCheck(self, refnum, kindNamesDL(value & kKindMask))) return e;
  }
  // A linked record leaves the keep list once the link is made, not before: a
  // failed link must not leave it to the next collection.
  bool unkeep = refnum > 0 && kindNamesDL(value & kKindMask);
  DLRec r;
  if (int e = dlOpen(self, dl, &r)) return e;
  int at = r.find(key);
  if (at >= 0) {
    DLItem old = r.item(uint32_t(at));
    r.setItem(uint32_t(at), DLItem{refnum, value, key});
    // The old element goes only after the item no longer points to it. Relinking the same refnum
    // must skip this, or the element just linked would be removed.
    if (old.refnum > 0 && old.refnum != refnum && kindOwns(itemKind(old))) es.LmRemove(old.refnum);
    if (unkeep) dlUnkeep(self, refnum);
    return 0;
  }
  uint32_t used = kDLHeaderSize + r.dataSize + kDLItemSize * r.count;
  if (int e = es.LmSet(dl, used + kDLItemSize)) return e;
  // The resize leaves r.p and r.size out of date, so the record is opened again before items move.
  if (int e = dlOpen(self, dl, &r)) return e;
  uint32_t pos = 0;
  while (pos < r.count && int32_t(r.item(pos).key) <= int32_t(key)) ++pos;
  // With keys 10, 20 and 40, inserting 30 stops at pos 2, shifts one item up and stores a count of
  // 4. Signed comparison puts keys with the top bit set first.
  std::memmove(r.itemPtr(pos + 1), r.itemPtr(pos), kDLItemSize * (r.count - pos));
  r.setItem(pos, DLItem{refnum, value, key});
  PutLE32(r.p + kDLCount, r.count + 1);
  if (unkeep) dlUnkeep(self, refnum);
  return 0;
}

void dlUnlink(ModuleData* self, int32_t dl, uint32_t key) {
  dlCheckIf(self, dl);
  DLRec r;
  if (dlOpen(self, dl, &r)) return;
  int at = r.find(key);
  if (at < 0) return;
  // Copied out first, because removing the item overwrites its slot.
  DLItem old = r.item(uint32_t(at));
  dlRemoveItemAt(self, dl, uint32_t(at));
  ElementSpace es = almoSpace(self);
  if (old.refnum > 0 && kindOwns(itemKind(old))) es.LmRemove(old.refnum);
  // Counted last, since this can start a collection and the record should be consistent by then.
  almoCountChange(self);
}

void dlRemoveItemAt(ModuleData* self, int32_t dl, uint32_t at) {
  DLRec r;
  if (dlOpen(self, dl, &r) || at >= r.count) return;
  // r.count keeps the old number throughout. Removing item 1 of 3 moves one item down, stores 2
  // and then cuts the element to two items.
  std::memmove(r.itemPtr(at), r.itemPtr(at + 1), kDLItemSize * (r.count - at - 1));
  PutLE32(r.p + kDLCount, r.count - 1);
  almoSpace(self).LmSet(dl, kDLHeaderSize + r.dataSize + kDLItemSize * (r.count - 1));
}

void listRemoveAt(ModuleData* self, int32_t elem, int32_t i) {
  ElementSpace es = almoSpace(self);
  int32_t n = listCount(self, elem);
  // Also catches a failed listCount, whose negative result makes any i out of range.
  if (i < 0 || i >= n) return;
  auto* p = static_cast<uint8_t*>(es.LmGet(elem));
  std::memmove(p + 4 * i, p + 4 * (i + 1), size_t(4) * (n - i - 1));
  es.LmSet(elem, uint32_t(4 * (n - 1)));
}

int dlGetItem(ModuleData* self, int32_t dl, uint32_t key, DLItem* out) {
  DLRec r;
  if (int e = dlOpen(self, dl, &r)) return e;
  int at = r.find(key);
  // A missing key gives find's negative result, which dlWriteOwned tells apart from kAlmoDamaged
  // to decide whether to add the item.
  if (at < 0) return at;
  *out = r.item(uint32_t(at));
  return 0;
}

int32_t dlOwned(ModuleData* self, int32_t dl, uint32_t key, int32_t kind) {
  DLItem it;
  if (int e = dlGetItem(self, dl, key, &it)) return e;
  if (it.refnum <= 0 || itemKind(it) != kind) return kAlmoWrongKind;
  return it.refnum;
}

// Stores n bytes in the element owned under key, zeroed when buf is null. An existing element of
// the same kind is resized and keeps its refnum; otherwise a new one is linked, and dlLink removes
// the owned element it replaces.
int dlWriteOwned(ModuleData* self, int32_t dl, uint32_t key, int32_t kind, const void* buf, uint32_t n,
                 int32_t* elem) {
  if (int e = fourCharCheck(key)) return e;
  ElementSpace es = almoSpace(self);
  DLItem it;
  int e = dlGetItem(self, dl, key, &it);
  if (e == kAlmoDamaged) return e;
  int32_t el;
  if (e == 0 && it.refnum > 0 && itemKind(it) == kind && es.LmTest(it.refnum) == 0) {
    dlCheckIf(self, dl);
    el = it.refnum;
    if (int r = es.LmSet(el, n)) return r;
  } else {
    el = es.LmAddAssert(n);
    if (el <= 0) return el;
    if (int r = dlLink(self, dl, key, el, kind)) {
      // Without a link nothing would refer to the new element, so it is taken back.
      es.LmRemove(el);
      return r;
    }
  }
  auto* p = static_cast<uint8_t*>(es.LmGet(el));
  if (n) {
    if (buf) {
      std::memcpy(p, buf, n);
    } else {
      std::memset(p, 0, n);
    }
  }
  if (elem) *elem = el;
  return 0;
}

int32_t dlNew(ModuleData* self, uint32_t type, uint32_t dataSize, uint32_t owner) {
  if (int e = fourCharCheck(type)) return e;
  // Runs before the element is made, so a collection started here cannot meet the unfinished
  // record.
  almoCountChange(self);
  // Rounds up to whole words, which keeps the items after the data aligned: 5 becomes 8, and 8
  // stays 8.
  dataSize = (dataSize + 3) & ~3u;
  ElementSpace es = almoSpace(self);
  int32_t dl = es.LmAddAssert(kDLHeaderSize + dataSize);
  if (dl <= 0) return dl;
  auto* p = static_cast<uint8_t*>(es.LmGet(dl));
  PutLE32(p + kDLType, type);
  PutLE32(p + kDLOwner, owner);
  PutLE32(p + kDLDataSize, dataSize);
  // Nothing links to the record yet; the keep list holds it through collections until dlLink
  // succeeds.
  dlKeep(self, dl);
  return dl;
}

int32_t listCount(ModuleData* self, int32_t elem) {
  int32_t size = almoSpace(self).LmSize(elem);
  return size < 0 ? size : size / 4;
}

// An index out of range and an unreadable element both give 0, the same as a stored 0.
int32_t listEntry(ModuleData* self, int32_t elem, int32_t i) {
  ElementSpace es = almoSpace(self);
  int32_t size = es.LmSize(elem);
  if (i < 0 || size < 0 || i >= size / 4) return 0;
  return int32_t(GetLE32(static_cast<uint8_t*>(es.LmGet(elem)) + 4 * i));
}

void listSetEntry(ModuleData* self, int32_t elem, int32_t i, int32_t v) {
  ElementSpace es = almoSpace(self);
  int32_t size = es.LmSize(elem);
  if (i < 0 || size < 0 || i >= size / 4) return;
  PutLE32(static_cast<uint8_t*>(es.LmGet(elem)) + 4 * i, uint32_t(v));
}

// Returns a copy in list order, so a caller may change the stored list while walking the result. A
// missing or wrong-kind list gives an empty vector.
std::vector<int32_t> almoModules(ModuleData* self) {
  std::vector<int32_t> out;
  int32_t list = dlOwned(self, kRootRefnum, "mods"_fc, kKindKeyList);
  if (list <= 0) return out;
  for (int32_t i = 0, n = listCount(self, list); i < n; ++i) out.push_back(listEntry(self, list, i));
  return out;
}
