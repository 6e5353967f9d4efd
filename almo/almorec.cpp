// Records as a whole: new, type, keep, data, flags, duplication, comparison,
// reachability, swap, extensions and the controller that owns a record.
#include <algorithm>

#include "almo/almoint.h"

namespace {

// Implements the store's handlers for whole records, which callers name by refnum. Duplication,
// reachability and comparison are recursive walks over a record's items; the item kind decides
// what is followed, and kAlmoMaxDepth bounds the recursion. Duplication and comparison both build
// their map in the store's one scratch dictionary, so neither may run inside the other. The second
// pass of a duplication and the reachability walk likewise share the marks of the element space
// and clear them before they start.
intptr_t almoNewDL(ModuleData* self, uint32_t type, int size, int32_t owner) {
  return dlNew(self, type, uint32_t(std::max(size, 0)), uint32_t(owner));
}

intptr_t almoType(ModuleData* self, int32_t dl) {
  DLRec r;
  if (int e = dlOpen(self, dl, &r)) return e;
  return r.type;
}

void almoKeep(ModuleData* self, int32_t dl) { dlKeep(self, dl); }
void almoUnkeep(ModuleData* self, int32_t dl) { dlUnkeep(self, dl); }
// 'TSTk': 1 when dl is kept from collection in this run of the store, else 0.
intptr_t almoTestKept(ModuleData* self, int32_t dl) {
  const auto* keep = ald(self)->keepList;
  return std::find(keep->begin(), keep->end(), dl) != keep->end() ? 1 : 0;
}

// The data of dl for a copy of n bytes; the length asked for must be the data size.
uint8_t* dataFor(ModuleData* self, int32_t dl, int n, uint32_t* len) {
  DLRec r;
  if (dlOpen(self, dl, &r) || n < 0) return nullptr;
  // n is rounded up to a multiple of four before the comparison: n = 5 gives 8, which matches a
  // dataSize of 8, and then 5 bytes are copied.
  if (((uint32_t(n) + 3) & ~3u) != r.dataSize) DEBUG_FAIL();
  *len = std::min(uint32_t(n), r.dataSize);
  return r.data();
}

void almoReadData(ModuleData* self, int32_t dl, void* buf, int n) {
  uint32_t len = 0;
  if (uint8_t* p = dataFor(self, dl, n, &len)) std::memcpy(buf, p, len);
}

void almoWriteData(ModuleData* self, int32_t dl, const void* buf, int n) {
  dlCheckIf(self, dl);
  uint32_t len = 0;
  if (uint8_t* p = dataFor(self, dl, n, &len)) std::memcpy(p, buf, len);
}

intptr_t almoDataSize(ModuleData* self, int32_t dl) {
  DLRec r;
  if (int e = dlOpen(self, dl, &r)) return e;
  return r.dataSize;
}

intptr_t almoDataPtr(ModuleData* self, int32_t dl) {
  DLRec r;
  return dlOpen(self, dl, &r) ? 0 : ToWord(r.data());
}

// ---- Flags ----

void setFlag(ModuleData* self, int32_t dl, uint16_t flag, bool on) {
  dlCheckIf(self, dl);
  DLRec r;
  if (dlOpen(self, dl, &r)) return;
  r.setFlags(on ? (r.flags | flag) : (r.flags & ~flag));
}

// A record that does not open reads as 0, the same as a clear flag.
intptr_t testFlag(ModuleData* self, int32_t dl, uint16_t flag) {
  DLRec r;
  return dlOpen(self, dl, &r) == 0 && (r.flags & flag) ? 1 : 0;
}

void almoSetShared(ModuleData* self, int32_t dl) { setFlag(self, dl, kDLShared, true); }
void almoSetInvisible(ModuleData* self, int32_t dl, int on) { setFlag(self, dl, kDLInvisible, on != 0); }
intptr_t almoTestInvisible(ModuleData* self, int32_t dl) { return testFlag(self, dl, kDLInvisible); }
intptr_t almoTestShared(ModuleData* self, int32_t dl) { return testFlag(self, dl, kDLShared); }

// The answer comes from the pool: 'XTTB' carries the address of busy for a listener to set.
// Without a pool the record is not busy.
intptr_t almoTestBusy(ModuleData* self, int32_t dl) {
  int busy = 0;
  if (ModuleData* pool = ald(self)->pool) TransBlock(pool, "XTTB"_fc, self, dl, &busy);
  return busy ? kAlmoBusy : 0;
}

// ---- Duplication ----

int32_t dupe(ModuleData* self, int32_t d, bool top, int depth) {
  // The copy starts out with the original's items, so its parts are still the original's until the
  // loop replaces their refnums. Blocks, lists and attributes get copies, threads wait for
  // repoint, and weak references keep their refnum. A result of 0 or less from any part ends the
  // whole duplication.
  AlmoData* a = ald(self);
  if (depth > kAlmoMaxDepth) return kAlmoTooDeep;
  DLRec r;
  if (int e = dlOpen(self, d, &r)) return e;
  // Below the top a shared record is used by original and copy alike, so its own refnum is the
  // answer; at the top it is copied even when shared.
  if (!top && (r.flags & kDLShared)) return d;
  intptr_t mapped = 0;
  if (a->scratch->LookupOwn(d, &mapped)) return int32_t(mapped);
  ElementSpace es = almoSpace(self);
  int32_t copy = es.LmDupeAssert(d);
  if (copy <= 0) return copy;
  // Entered before the items are walked, so an attribute chain that leads back to d finds this
  // copy instead of recursing to the depth limit.
  a->scratch->Define(d, copy);
  if (int e = dlOpen(self, copy, &r)) return e;
  for (uint32_t i = r.count; i-- > 0;) {
    if (int e = dlOpen(self, copy, &r)) return e;
    DLItem it = r.item(i);
    if (it.refnum <= 0) {
      int32_t k = it.refnum & kKindMask;
      if (k == kRefImmediate || k == kRefChunk) continue;
      DebugLogf(0x203, "almoDoDupe: DL %~d, item refnum 0x%08x bad", d, uint32_t(it.refnum));
      return kAlmoBadRefnum;
    }
    int32_t kind = itemKind(it);
    if (kind == kKindThread || kind == kKindWeakRef) continue;
    int32_t to = 0;
    if (kind == kKindBlock || kind == kKindWeakList || kind == kKindKeyList) {
      to = es.LmDupeAssert(it.refnum);
      if (to <= 0) return to;
      // A weak list is finished once its bytes are copied and goes on naming the original records;
      // the entries of a key list are duplicated too, each put back at its own index.
      if (kind == kKindKeyList) {
        for (int32_t j = listCount(self, to); j-- > 0;) {
          int32_t e = dupe(self, listEntry(self, to, j), false, depth + 1);
          if (e <= 0) return e;
          listSetEntry(self, to, j, e);
        }
      }
    } else if (kind == kKindAttribute) {
      to = dupe(self, it.refnum, false, depth + 1);
      if (to <= 0) return to;
    } else {
      DebugLogf(0x203, "almoDoDupe: DL %~d, item value 0x%08x bad", d, uint32_t(it.value));
      return kAlmoBadValue;
    }
    if (int e = dlOpen(self, copy, &r)) return e;
    it.refnum = to;
    r.setItem(i, it);
  }
  return copy;
}

// Points the copy's threads at the copies of their targets.
void repoint(ModuleData* self, int32_t d, int depth) {
  TDict* map = ald(self)->scratch;
  ElementSpace es = almoSpace(self);
  DLRec r;
  if (depth > kAlmoMaxDepth || es.LmMark(d) != 1 || dlOpen(self, d, &r) || (r.flags & kDLShared)) return;
  for (uint32_t i = r.count; i-- > 0;) {
    if (dlOpen(self, d, &r)) return;
    DLItem it = r.item(i);
    if (it.refnum <= 0) continue;
    intptr_t mapped = 0;
    switch (itemKind(it)) {
      case kKindThread:
        // A target inside the duplicated tree is replaced by its copy, and any other target stays.
        // If 10 was copied to 25, a copied thread to 10 now names 25, while a thread to an
        // uncopied 40 still names 40.
        if (map->LookupOwn(it.refnum, &mapped)) {
          it.refnum = int32_t(mapped);
          r.setItem(i, it);
        }
        repoint(self, it.refnum, depth + 1);
        break;
      case kKindAttribute:
      case kKindWeakRef:
        repoint(self, it.refnum, depth + 1);
        break;
      case kKindKeyList:
        for (int32_t j = 0, n = listCount(self, it.refnum); j < n; ++j) {
          int32_t e = listEntry(self, it.refnum, j);
          if (map->LookupOwn(e, &mapped)) listSetEntry(self, it.refnum, j, e = int32_t(mapped));
          repoint(self, e, depth + 1);
        }
        break;
      default:
        break;
    }
  }
}

intptr_t almoDuplicate(ModuleData* self, int32_t dl) {
  AlmoData* a = ald(self);
  dlCheckIf(self, dl);
  delete a->scratch;
  a->scratch = new TDict();
  int32_t copy = dupe(self, dl, true, 0);
  if (copy > 0) {
    // The copy carries the original's flags and repoint turns back at a shared record, so the flag
    // has to be cleared first; otherwise the copy's threads would stay on the originals.
    setFlag(self, copy, kDLShared, false);
    // Marks left by an earlier walk would make repoint pass over records it has not visited.
    almoSpace(self).LmUnmark();
    repoint(self, copy, 0);
  }
  delete a->scratch;
  a->scratch = nullptr;
  if (copy > 0) dlKeep(self, copy);
  return copy;
}

// ---- Reachability ----

int reach(ModuleData* self, int32_t d, int32_t target, bool top, int depth) {
  DLRec r;
  if (depth > kAlmoMaxDepth || almoSpace(self).LmMark(d) != 1) return 0;
  // Tested before the shared flag, so a shared record can itself be the target although nothing
  // below it is searched. The starting record is not tested here.
  if (!top && d == target) return 1;
  if (dlOpen(self, d, &r) || (!top && (r.flags & kDLShared))) return 0;
  for (uint32_t i = r.count; i-- > 0;) {
    if (dlOpen(self, d, &r)) return 0;
    DLItem it = r.item(i);
    if (it.refnum <= 0) continue;
    switch (itemKind(it)) {
      case kKindThread:
      case kKindAttribute:
        if (reach(self, it.refnum, target, false, depth + 1)) return 1;
        break;
      case kKindKeyList:
        for (int32_t j = 0, n = listCount(self, it.refnum); j < n; ++j) {
          if (reach(self, listEntry(self, it.refnum, j), target, false, depth + 1)) return 1;
        }
        break;
      case kKindWeakList:
        for (int32_t j = 0, n = listCount(self, it.refnum); j < n; ++j) {
          // Weak lists, weak references and blocks are compared with the target but not entered,
          // so records behind them do not count as reached.
          if (listEntry(self, it.refnum, j) == target) return 1;
        }
        break;
      case kKindBlock:
      case kKindWeakRef:
        if (it.refnum == target) return 1;
        break;
      default:
        break;
    }
  }
  return 0;
}

intptr_t almoReaches(ModuleData* self, int32_t dl, int32_t target) {
  ElementSpace es = almoSpace(self);
  es.LmUnmark();
  es.LmLock();
  int r = reach(self, dl, target, true, 0);
  es.LmUnlock();
  return r;
}

// ---- Comparison ----

bool sameBytes(ModuleData* self, int32_t x, int32_t y) {
  ElementSpace es = almoSpace(self);
  int32_t sx = es.LmSize(x), sy = es.LmSize(y);
  if (sx < 0 || sy < 0) {
    DEBUG_FAIL();
    return false;
  }
  return sx == sy && std::memcmp(es.LmGet(x), es.LmGet(y), size_t(sx)) == 0;
}

// Answers 0 for equal, else a refnum from a's side where the difference was met: a record, or the
// block or list that differs. Items and list entries are matched by position. A record that does
// not open and too great a depth count as differences.
int32_t compare(ModuleData* self, int32_t a, int32_t b, bool top, int depth) {
  if (a == b) return 0;
  TDict* map = ald(self)->scratch;
  intptr_t mapped = 0;
  if (map->LookupOwn(a, &mapped) && mapped == b) return 0;
  // The pair is taken as equal while its items are still being compared, which ends cycles: if 10
  // and 20 each hold a thread to themselves, the pair (10, 20) is found at the second meeting and
  // gives 0.
  map->Define(a, b);
  DLRec ra, rb;
  if (depth > kAlmoMaxDepth || dlOpen(self, a, &ra) || dlOpen(self, b, &rb)) return a;
  // Below the top a shared record equals only itself, and that case has already given 0 above.
  if (!top && ((ra.flags | rb.flags) & kDLShared)) return a;
  if (ra.type != rb.type || ra.dataSize != rb.dataSize || ra.count != rb.count ||
      std::memcmp(ra.data(), rb.data(), ra.dataSize) != 0) {
    return a;
  }
  for (uint32_t i = ra.count; i-- > 0;) {
    if (dlOpen(self, a, &ra) || dlOpen(self, b, &rb)) return a;
    DLItem x = ra.item(i), y = rb.item(i);
    if (x.key != y.key || x.value != y.value) return a;
    if (x.refnum <= 0 || y.refnum <= 0) {
      if (x.refnum != y.refnum) return a;
      continue;
    }
    switch (itemKind(x)) {
      case kKindBlock:
      case kKindWeakList:
        if (!sameBytes(self, x.refnum, y.refnum)) return x.refnum;
        break;
      case kKindKeyList: {
        int32_t n = listCount(self, x.refnum);
        if (n < 0 || n != listCount(self, y.refnum)) return x.refnum;
        for (int32_t j = 0; j < n; ++j) {
          int32_t c = compare(self, listEntry(self, x.refnum, j), listEntry(self, y.refnum, j), false, depth + 1);
          if (c) return c;
        }
        break;
      }
      case kKindThread:
      case kKindAttribute:
        if (int32_t c = compare(self, x.refnum, y.refnum, false, depth + 1)) return c;
        break;
      case kKindWeakRef:
        if (x.refnum != y.refnum) return a;
        break;
      default:
        return a;
    }
  }
  return 0;
}

intptr_t almoCompare(ModuleData* self, int32_t a, int32_t b) {
  AlmoData* d = ald(self);
  delete d->scratch;
  d->scratch = new TDict();
  int32_t r = compare(self, a, b, true, 0);
  delete d->scratch;
  d->scratch = nullptr;
  return r;
}

// ---- Swap ----

void almoSwap(ModuleData* self, int32_t a, int32_t b) {
  AlmoData* d = ald(self);
  // Nobody is told and the keep list is left alone unless the swap can be made.
  if (linkTargetCheck(self, a, true) || linkTargetCheck(self, b, true)) return;
  if (d->pool) TransBlock(d->pool, "XTSW"_fc, a, b);
  // The keep entries trade refnums along with the records, so that what was kept stays kept. The
  // else is needed: in a swap of 5 and 7, two separate tests would turn an entry of 5 into 7 and
  // straight back into 5.
  for (int32_t& k : *d->keepList) {
    if (k == a) {
      k = b;
    } else if (k == b) {
      k = a;
    }
  }
  if (almoSpace(self).LmSwap(a, b)) DEBUG_FAIL();
}

// ---- Extensions ----

// Turns a thread under key into an attribute.
void threadToAttribute(ModuleData* self, int32_t dl, uint32_t key) {
  DLItem it;
  if (dlGetItem(self, dl, key, &it) == 0 && it.refnum > 0 && itemKind(it) == kKindThread) {
    dlLink(self, dl, key, it.refnum, kKindAttribute);
  }
}

int32_t attributeOf(ModuleData* self, int32_t dl, uint32_t key) {
  DLItem it;
  if (dlGetItem(self, dl, key, &it) == 0 && it.refnum > 0 && itemKind(it) == kKindAttribute) return it.refnum;
  return 0;
}

// An extension sits two steps away: dl holds a 'TxL1' record under '_tx1', and that holds one
// 'TEx1' record for each key. Answers its refnum, 0 when it is missing and create is off, or an
// error. Threads are turned into attributes on plain lookups too.
intptr_t almoExtension(ModuleData* self, int32_t dl, uint32_t key, int create) {
  if (create) {
    if (int e = fourCharCheck(key)) return e;
  }
  threadToAttribute(self, dl, "_tx1"_fc);
  int32_t x = attributeOf(self, dl, "_tx1"_fc);
  if (!x) {
    if (!create) return 0;
    x = dlNew(self, "TxL1"_fc, 0, 0);
    if (x <= 0) return x;
    dlLink(self, dl, "_tx1"_fc, x, kKindAttribute);
  }
  threadToAttribute(self, x, key);
  if (int32_t e = attributeOf(self, x, key)) return e;
  if (!create) return 0;
  int32_t e = dlNew(self, "TEx1"_fc, 0, 0);
  if (e <= 0) return e;
  dlLink(self, x, key, e, kKindAttribute);
  return e;
}

// ---- Controllers ----

intptr_t almoModuleSig(ModuleData* self, int32_t dl) {
  // The owner is the refnum of a module record, and that record's type is the signature. No owner,
  // or a record that does not open, gives 0.
  DLRec r, m;
  if (dlOpen(self, dl, &r) || r.owner == 0 || dlOpen(self, int32_t(r.owner), &m)) return 0;
  return m.type;
}

intptr_t almoController(ModuleData* self, int32_t dl) {
  uint32_t sig = uint32_t(almoModuleSig(self, dl));
  return sig ? ald(self)->modules->Lookup(sig) : 0;
}

// Puts dl in front of the caller's arguments. A missing controller also gives 0, which the caller
// cannot tell from a handler's own 0.
intptr_t almoSendToController(ModuleData* self, uint32_t sel, int32_t dl, intptr_t a1, intptr_t a2, intptr_t a3,
                              intptr_t a4, intptr_t a5, intptr_t a6, intptr_t a7, intptr_t a8) {
  auto* c = FromWord<ModuleData*>(almoController(self, dl));
  return c ? c->send(sel, dl, a1, a2, a3, a4, a5, a6, a7, a8) : 0;
}

}  // namespace

void almoDefineRecords(ClassData* cls) {
  ModDefine(cls, "TSDN"_fc, Hnd<almoNewDL>);
  ModDefine(cls, "TSDT"_fc, Hnd<almoType>);
  ModDefine(cls, "TSDK"_fc, Hnd<almoKeep>);
  ModDefine(cls, "TSDU"_fc, Hnd<almoUnkeep>);
  ModDefine(cls, "TSTk"_fc, Hnd<almoTestKept>);
  ModDefine(cls, "TSRD"_fc, Hnd<almoReadData>);
  ModDefine(cls, "TSWD"_fc, Hnd<almoWriteData>);
  ModDefine(cls, "TSSD"_fc, Hnd<almoDataSize>);
  ModDefine(cls, "TSDP"_fc, Hnd<almoDataPtr>);
  ModDefine(cls, "TSDD"_fc, Hnd<almoDuplicate>);
  ModDefine(cls, "TSTW"_fc, Hnd<almoReaches>);
  ModDefine(cls, "TSDC"_fc, Hnd<almoCompare>);
  ModDefine(cls, "TSSw"_fc, Hnd<almoSwap>);
  ModDefine(cls, "TSSS"_fc, Hnd<almoSetShared>);
  ModDefine(cls, "TSSI"_fc, Hnd<almoSetInvisible>);
  ModDefine(cls, "TSTI"_fc, Hnd<almoTestInvisible>);
  ModDefine(cls, "TSTS"_fc, Hnd<almoTestShared>);
  ModDefine(cls, "TSTB"_fc, Hnd<almoTestBusy>);
  ModDefine(cls, "TSEX"_fc, Hnd<almoExtension>);
  ModDefine(cls, "TSCS"_fc, Hnd<almoModuleSig>);
  ModDefine(cls, "TSCM"_fc, Hnd<almoController>);
  ModDefine(cls, "TSND"_fc, Hnd<almoSendToController>);
}
