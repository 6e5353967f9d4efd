// Keeping a store sound: marking, garbage collection, checks, removal of
// references and keys, referrers, and the copy of chunk values between files.
#include <algorithm>

#include "almo/almoint.h"

// Walks the records of a store from its root to mark, tidy, unlink or count them. The walks rely
// on the space's mark bits: LmMark answers 1 when it first reaches an element and 0 once it is
// marked, so a record reached twice or through a loop is handled once, and marks must be cleared
// before a walk and after it. almoCollect marks, frees, then drops stale links; removeAll and
// almoReferrers run their own walks over the same bits. Damage a mark walk finds is kept in
// AlmoData, and later collections, checks and transfers then refuse to run.
int almoMark(ModuleData* self, int32_t d, int depth, MarkMode mode) {
  AlmoData* a = ald(self);
  if (depth > kAlmoMaxDepth) {
    DebugLogf(0x203, "almoDoMark: DL %~d, too deep, depth > %~d", d, kAlmoMaxDepth);
    return kAlmoTooDeep;
  }
  ElementSpace es = almoSpace(self);
  int m = es.LmMark(d);
  if (m < 0) {
    DebugLogf(0x203, "almoDoMark: DL %~d, LmMark/1 failed, %E", d, m);
    return m;
  }
  if (m == 0) return 0;
  // Only a raised checkDepth, as in almoCheck, pays for the full check of each record; otherwise
  // dlOpen's check of the counts has to do.
  if (a->checkDepth > 0 && dlCheck(self, d)) return kAlmoDamaged;
  DLRec r;
  if (int e = dlOpen(self, d, &r)) return e;
  bool full = mode == MarkMode::kFull;
  // Marking moves nothing, so r stays valid through the walk.
  for (uint32_t i = 0; i < r.count; ++i) {
    DLItem it = r.item(i);
    if (it.refnum <= 0) {
      int32_t k = it.refnum & kKindMask;
      if (k == kRefChunk) {
        // Crosses the id off the removal candidates almoCollect gathered, because an item still
        // names it.
        if (a->liveChunks) a->liveChunks->Undefine(it.value);
      } else if (k != kRefImmediate) {
        DebugLogf(0x203, "almoDoMark: DL %~d, item refnum 0x%08x bad", d, uint32_t(it.refnum));
        return kAlmoBadRefnum;
      }
      continue;
    }
    switch (itemKind(it)) {
      case kKindBlock:
        // Full mode must mark the block, or LmCollect would free it. kLinks leaves it unmarked, so
        // that almoChunkTransfer finds records and not blocks among the marked elements.
        if (full && (m = es.LmMark(it.refnum)) < 0) {
          DebugLogf(0x203, "almoDoMark: DL %~d, LmMark/2 failed, %E", d, m);
          return m;
        }
        break;
      case kKindThread:
      case kKindAttribute:
        if (int e = almoMark(self, it.refnum, depth + 1, mode)) return e;
        break;
      case kKindKeyList:
      case kKindWeakList: {
        if (full && (m = es.LmMark(it.refnum)) < 0) {
          DebugLogf(0x203, "almoDoMark: DL %~d, LmMark/3 failed, %E", d, m);
          return m;
        }
        int32_t n = es.LmSize(it.refnum);
        if (n < 0) {
          DebugLogf(0x203, "almoDoMark: DL %~d, LmSize failed, %E", d, n);
          return n;
        }
        if (itemKind(it) == kKindKeyList) {
          // Entries take 4 bytes, so a 12-byte element names 3 records. A weak list gets its own
          // element marked but not its entries: being listed there keeps no record alive.
          for (int32_t j = 0; j < n / 4; ++j) {
            if (int e = almoMark(self, listEntry(self, it.refnum, j), depth + 1, mode)) return e;
          }
        }
        break;
      }
      default:
        DebugLogf(0x203, "almoDoMark: DL %~d, item value 0x%08x bad", d, uint32_t(it.value));
        return kAlmoBadValue;
    }
  }
  return 0;
}

namespace {

// After a collection: drops owners, list entries and weak references whose
// records are gone.
void weakCollect(ModuleData* self, int32_t d, int depth) {
  ElementSpace es = almoSpace(self);
  DLRec r;
  if (depth > kAlmoMaxDepth || es.LmMark(d) != 1 || dlOpen(self, d, &r)) return;
  // almoMark does not follow the owner field, so an owner can be collected while its record lives
  // on; the stale refnum is cleared here.
  if (r.owner && es.LmTest(int32_t(r.owner)) != 0) r.setOwner(0);
  // Running from the last item down keeps the indices still to come right after a removal. The
  // record is reopened on each turn because a removal, here or in a nested call, changes the space
  // and makes r stale.
  for (uint32_t i = r.count; i-- > 0;) {
    if (dlOpen(self, d, &r) || i >= r.count) return;
    DLItem it = r.item(i);
    if (it.refnum <= 0) continue;
    switch (itemKind(it)) {
      case kKindThread:
      case kKindAttribute:
        weakCollect(self, it.refnum, depth + 1);
        break;
      case kKindKeyList:
      case kKindWeakList:
        for (int32_t j = listCount(self, it.refnum); j-- > 0;) {
          int32_t e = listEntry(self, it.refnum, j);
          // LmTest answers 0 for an element that exists; anything else means the entry outlived
          // its record.
          if (es.LmTest(e) != 0) {
            listRemoveAt(self, it.refnum, j);
          } else {
            weakCollect(self, e, depth + 1);
          }
        }
        break;
      case kKindWeakRef:
        if (es.LmTest(it.refnum) != 0) dlRemoveItemAt(self, d, i);
        break;
      default:
        break;
    }
  }
}

}  // namespace

int almoCollect(ModuleData* self) {
  AlmoData* a = ald(self);
  if (a->damage) return kAlmoDamaged;
  ElementSpace es = almoSpace(self);
  // Tested before anything is freed and again after LmCollect, so a broken space is not collected
  // and a collection that breaks it is recorded.
  if ((a->damage = es.LmValid()) != 0) {
    DebugLogf(0x203, "almoCollect: LmValid/1 failed, code %~d", a->damage);
    return kAlmoDamaged;
  }
  // Holds the chunk ids to remove, despite its name. It starts with all ids of the file and
  // marking takes out those in use: with 3, 4 and 9 in the file and items naming 3 and 9, only 4
  // is left to remove.
  a->liveChunks = new TDict();
  if (a->file) {
    intptr_t n = a->file->send("HCId"_fc, kChunkValueType);
    for (intptr_t i = 1; i <= n; ++i) a->liveChunks->Define(a->file->send("HEId"_fc, kChunkValueType, i), 1);
  }
  es.LmUnmark();
  int r = almoMark(self, kRootRefnum, 0, MarkMode::kFull);
  std::vector<int32_t> keep = *a->keepList;
  // Records on the keep list count as roots too. A new record is put there until something links
  // it, and would be freed here otherwise.
  for (size_t i = 0; r == 0 && i < keep.size(); ++i) r = almoMark(self, keep[i], 0, MarkMode::kFull);
  // After a failed mark nothing may be freed: an unmarked element may be one the walk did not get
  // to.
  if (r) {
    a->damage = r;
  } else {
    es.LmCollect();
    if ((a->damage = es.LmValid()) != 0) {
      DebugLogf(0x203, "almoCollect: LmValid/2 failed, code %~d", a->damage);
    } else {
      // weakCollect enters a record only when LmMark answers 1, so marks left from the first walk
      // would stop it at the root.
      es.LmUnmark();
      weakCollect(self, kRootRefnum, 0);
      for (int i = 0; a->file && i < a->liveChunks->Count(); ++i) {
        a->file->send("HRmv"_fc, kChunkValueType, a->liveChunks->KeyAt(i));
      }
    }
  }
  es.LmUnmark();
  delete a->liveChunks;
  a->liveChunks = nullptr;
  return a->damage ? kAlmoDamaged : 0;
}

namespace {

intptr_t almoCollectSel(ModuleData* self) { return almoCollect(self); }

intptr_t almoCheck(ModuleData* self) {
  AlmoData* a = ald(self);
  if (a->damage) return kAlmoDamaged;
  ElementSpace es = almoSpace(self);
  if ((a->damage = es.LmValid()) != 0) return kAlmoDamaged;
  // Makes almoMark run dlCheck on each record it enters. No return may come between this and the
  // decrement, or the checks would stay on.
  ++a->checkDepth;
  es.LmUnmark();
  a->damage = almoMark(self, kRootRefnum, 0, MarkMode::kFull);
  --a->checkDepth;
  es.LmUnmark();
  if (a->damage) return kAlmoDamaged;
  if (a->pool) TransBlock(a->pool, "XTSH"_fc, self);
  return self->send("HTsv"_fc) == 0 ? 1 : 0;
}

// ---- Removing references and keys ----

struct RemoveWalk {
  int32_t target;  // 0: none
  uint32_t key;    // 0: none
};

// Unlinks whatever names w.target or sits under w.key. Plain links are removed on the spot, but an
// attribute condemns the record holding it: that record goes into scratch for a later round of
// removeAll, and the rest of its items are left alone.
void removeWalk(ModuleData* self, int32_t d, const RemoveWalk& w, int depth) {
  ElementSpace es = almoSpace(self);
  DLRec r;
  if (depth > kAlmoMaxDepth || es.LmMark(d) != 1 || dlOpen(self, d, &r)) return;
  for (uint32_t i = r.count; i-- > 0;) {
    if (dlOpen(self, d, &r) || i >= r.count) return;
    DLItem it = r.item(i);
    if (it.refnum <= 0) continue;
    bool goes = w.key && it.key == w.key;
    switch (itemKind(it)) {
      case kKindThread:
      case kKindAttribute:
      case kKindWeakRef:
        if (goes || it.refnum == w.target) {
          if (itemKind(it) == kKindAttribute) {
            // The holder goes with its attribute; its own referrers go next.
            ald(self)->scratch->Define(d, 1);
            return;
          }
          dlRemoveItemAt(self, d, i);
        } else {
          removeWalk(self, it.refnum, w, depth + 1);
        }
        break;
      case kKindKeyList:
      case kKindWeakList:
        for (int32_t j = listCount(self, it.refnum); j-- > 0;) {
          int32_t e = listEntry(self, it.refnum, j);
          if (e == w.target) {
            listRemoveAt(self, it.refnum, j);
          } else {
            removeWalk(self, e, w, depth + 1);
          }
        }
        break;
      case kKindBlock:
        if (goes) dlRemoveItemAt(self, d, i);
        break;
      default:
        break;
    }
  }
}

// Repeats the walk until no condemned record is left. If record 20 holds 12 as an attribute,
// removing 12 puts 20 into scratch, and the next round removes the links to 20. The records
// themselves are only unlinked; freeing them is left to a collection.
void removeAll(ModuleData* self, int32_t target, uint32_t key) {
  AlmoData* a = ald(self);
  ElementSpace es = almoSpace(self);
  delete a->scratch;
  a->scratch = new TDict();
  TDict done;
  for (;;) {
    if (target) done.Define(target, 1);
    es.LmUnmark();
    removeWalk(self, kRootRefnum, RemoveWalk{target, key}, 0);
    target = 0;
    while (a->scratch->Count() > 0 && !target) {
      int32_t next = int32_t(a->scratch->KeyAt(0));
      a->scratch->Undefine(next);
      intptr_t seen = 0;
      // A record already handled may be condemned again; skipping it lets the loop end, since each
      // further round needs a new target.
      if (!done.LookupOwn(next, &seen)) target = next;
    }
    if (!target) break;
  }
  es.LmUnmark();
  delete a->scratch;
  a->scratch = nullptr;
}

void almoRemoveRefs(ModuleData* self, int32_t dl) {
  if (dl > 0) removeAll(self, dl, 0);
}

void almoTrimKey(ModuleData* self, uint32_t key) {
  if (key) removeAll(self, 0, key);
}

// ---- Referrers ----

struct Referrers {
  int32_t dl;
  uint32_t key;
  int count;
  int32_t* first;
};

// Counts the shared records that lead to f.dl. An unshared record passes its sum up to its holder,
// while a shared one counts itself and answers 0. If shared 10 has unshared 11 as an attribute and
// 11 names 12, then 11 returns 1 and 10 is the one referrer of 12. With a key set, the shared
// record itself must have an item under it.
int refs(ModuleData* self, int32_t d, Referrers& f, int depth) {
  ElementSpace es = almoSpace(self);
  DLRec r;
  if (depth > kAlmoMaxDepth || es.LmMark(d) != 1 || dlOpen(self, d, &r)) return 0;
  bool hit = f.key == 0;
  int sum = 0;
  for (uint32_t i = r.count; i-- > 0;) {
    if (dlOpen(self, d, &r)) return 0;
    DLItem it = r.item(i);
    if (it.key == f.key) hit = true;
    if (it.refnum <= 0) continue;
    if (it.refnum == f.dl) {
      ++sum;
    } else if (itemKind(it) == kKindAttribute) {
      sum += refs(self, it.refnum, f, depth + 1);
    } else if (itemKind(it) == kKindKeyList) {
      for (int32_t j = 0, n = listCount(self, it.refnum); j < n; ++j) {
        int32_t e = listEntry(self, it.refnum, j);
        sum += e == f.dl ? 1 : refs(self, e, f, depth + 1);
      }
    }
  }
  if (dlOpen(self, d, &r)) return 0;
  bool shared = (r.flags & kDLShared) != 0;
  if (sum > 0 && hit && shared && !(r.flags & kDLInvisible)) {
    ++f.count;
    if (f.first && *f.first == 0) *f.first = d;
  }
  return shared ? 0 : sum;
}

intptr_t almoReferrers(ModuleData* self, int32_t dl, uint32_t key, int32_t* first) {
  if (first) *first = 0;
  Referrers f{dl, key, 0, first};
  ElementSpace es = almoSpace(self);
  es.LmUnmark();
  refs(self, kRootRefnum, f, 0);
  es.LmUnmark();
  return f.count;
}

// ---- Chunk values from another file ----

intptr_t almoChunkTransfer(ModuleData* self, ModuleData* other) {
  AlmoData* a = ald(self);
  if (!almoMem(self) || !a->pool) return kAlmoNotInstalled;
  if (a->damage) return kAlmoDamaged;
  ElementSpace es = almoSpace(self);
  es.LmUnmark();
  a->damage = almoMark(self, kRootRefnum, 0, MarkMode::kLinks);
  if (a->damage) {
    es.LmUnmark();
    return kAlmoDamaged;
  }
  std::vector<int32_t> mods = almoModules(self);
  std::vector<int32_t> reached;
  // The mark bits serve as the result of the walk: LmMark answers 0 for what was already marked.
  // It also marks the others it probes, hence the LmUnmark after the loop. Module records are left
  // out.
  for (int32_t i = 2, n = es.LmCount(); i <= n; ++i) {
    if (es.LmMark(i) == 0 && std::find(mods.begin(), mods.end(), i) == mods.end()) reached.push_back(i);
  }
  es.LmUnmark();
  int result = 0;
  for (int32_t i : reached) {
    // b advances only past an item that stays. With keys A, B, C and B unlinked at b = 1, C moves
    // down to 1 and is read next.
    for (int b = 0;;) {
      uint32_t k = uint32_t(self->send("TSEn"_fc, i, b));
      if (!k) break;
      DLItem it;
      if (dlGetItem(self, i, k, &it)) {
        if (!result) result = kAlmoDamaged;
        DebugLogf(0x203, "almoVHandXfer: DL %~d key '%Y' missing", i, k);
        ++b;
        continue;
      }
      if ((it.refnum & kKindMask) != kRefChunk) {
        ++b;
        continue;
      }
      TMemory* m = nullptr;
      // The item's value is still an id of the other file here; TSRW writes the bytes to this
      // store's file and relinks the key to a new id.
      int r = int(other->send("HRed"_fc, kChunkValueType, it.value, &m, 0));
      if (r) {
        if (!result) result = r;
        DebugLogf(0x203, "almoVHandXfer: can't read vhandle %~d, %E", it.value, r);
        // Left in place, the item would name an id that belongs to the other file. The transfer
        // goes on, and the first error is what it finally returns.
        dlUnlink(self, i, k);
        continue;
      }
      other->send("HDet"_fc, m);
      r = int(self->send("TSRW"_fc, i, k, m, 1));
      delete m;
      if (r) {
        if (!result) result = r;
        DebugLogf(0x203, "almoVHandXfer: can't write vhandle %~d key '%Y', %E", it.value, k, r);
        dlUnlink(self, i, k);
        continue;
      }
      ++b;
    }
  }
  return result;
}

}  // namespace

void almoDefineMaintenance(ClassData* cls) {
  ModDefine(cls, "TSGC"_fc, Hnd<almoCollectSel>);
  ModDefine(cls, "TSCk"_fc, Hnd<almoCheck>);
  ModDefine(cls, "TSDR"_fc, Hnd<almoRemoveRefs>);
  ModDefine(cls, "TSTK"_fc, Hnd<almoTrimKey>);
  ModDefine(cls, "TSFR"_fc, Hnd<almoReferrers>);
  ModDefine(cls, "TSHX"_fc, Hnd<almoChunkTransfer>);
}
