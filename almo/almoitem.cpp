// Items of a record: immediates, threads, attributes, blocks, strings, dates,
// intervals, date steps, stored objects, key lists and chunk values.
#include <algorithm>

#include "almo/almoint.h"

namespace {

// ---- Item walks and lookups ----

void almoUnlinkSel(ModuleData* self, int32_t dl, uint32_t key) { dlUnlink(self, dl, key); }

// An error comes back in place of the count, so callers must test the sign before looping.
intptr_t almoCount(ModuleData* self, int32_t dl) {
  DLRec r;
  if (int e = dlOpen(self, dl, &r)) return e;
  return r.count;
}

// Key 0 marks the end, which is unambiguous because each byte of a stored key is at least 0x20. A
// record that does not open looks the same as an empty one.
intptr_t almoEnumKey(ModuleData* self, int32_t dl, int n) {
  DLRec r;
  if (dlOpen(self, dl, &r) || n < 0 || uint32_t(n) >= r.count) return 0;
  return r.item(uint32_t(n)).key;
}

// Answers the record that holds key, not its value: dl itself when it has the key, else the
// nearest record up the 'Pare' threads. If 30 lacks the key and its parent 12 has it, the answer
// is 12.
intptr_t almoLookUp(ModuleData* self, int32_t dl, uint32_t key) {
  // A chain of parents longer than the deepest nesting is a loop: nobody has the key.
  for (int steps = 0; dl > 0 && steps <= kAlmoMaxDepth; ++steps) {
    DLRec r;
    if (dlOpen(self, dl, &r)) return 0;
    if (r.find(key) >= 0) return dl;
    int at = r.find("Pare"_fc);
    // Without a 'Pare' item the empty DLItem has refnum 0, which ends the climb just as a 'Pare'
    // of another kind does.
    DLItem it = at >= 0 ? r.item(uint32_t(at)) : DLItem{};
    dl = it.refnum > 0 && itemKind(it) == kKindThread ? it.refnum : 0;
  }
  return 0;
}

// ---- Immediates, threads, attributes ----

// The getters' common steps: *out = 0, then the value when the item passes test.
template <bool (*Test)(const DLItem&), bool Refnum>
intptr_t getTyped(ModuleData* self, int32_t dl, uint32_t key, int* out) {
  if (out) *out = 0;
  DLItem it;
  if (int e = dlGetItem(self, dl, key, &it)) return e;
  if (!Test(it)) return kAlmoWrongKind;
  // A link keeps its target in refnum and its kind in value; an immediate is the other way round,
  // with its kind in refnum and the number in value.
  if (out) *out = Refnum ? it.refnum : it.value;
  return 0;
}
// Tests the kind bits of refnum, unlike the two below, which need a positive refnum before the
// kind in value means anything.
bool isImmediate(const DLItem& it) { return (it.refnum & kKindMask) == kRefImmediate; }
bool isThread(const DLItem& it) { return it.refnum > 0 && itemKind(it) == kKindThread; }
bool isAttribute(const DLItem& it) { return it.refnum > 0 && itemKind(it) == kKindAttribute; }

intptr_t almoGetValue(ModuleData* self, int32_t dl, uint32_t key, int* out) {
  return getTyped<isImmediate, false>(self, dl, key, out);
}
intptr_t almoGetThread(ModuleData* self, int32_t dl, uint32_t key, int* out) {
  return getTyped<isThread, true>(self, dl, key, out);
}
intptr_t almoGetAttribute(ModuleData* self, int32_t dl, uint32_t key, int* out) {
  return getTyped<isAttribute, true>(self, dl, key, out);
}

// Whatever the key held is replaced, and dlLink frees an element the old item owned.
intptr_t almoSetValue(ModuleData* self, int32_t dl, uint32_t key, int value) {
  return dlLink(self, dl, key, kRefImmediate, value);
}
intptr_t almoSetThread(ModuleData* self, int32_t dl, uint32_t key, int32_t ref) {
  return dlLink(self, dl, key, ref, kKindThread);
}
// Differs from a thread when the target is removed: a thread item is simply dropped, but the
// record holding an attribute is removed along with it.
intptr_t almoSetAttribute(ModuleData* self, int32_t dl, uint32_t key, int32_t ref) {
  return dlLink(self, dl, key, ref, kKindAttribute);
}

// ---- Blocks ----

intptr_t almoBlockSize(ModuleData* self, int32_t dl, uint32_t key) {
  int32_t el = dlOwned(self, dl, key, kKindBlock);
  // An empty block gives size 0; a missing key or a wrong kind gives the error from dlOwned.
  if (el <= 0) return el;
  return almoSpace(self).LmSize(el);
}

// Hands out a pointer into the space itself, good only until the space next changes. All errors
// become 0, so the caller cannot tell a missing key from damage.
intptr_t almoBlockPtr(ModuleData* self, int32_t dl, uint32_t key) {
  int32_t el = dlOwned(self, dl, key, kKindBlock);
  return el > 0 ? ToWord(almoSpace(self).LmGet(el)) : 0;
}

// Copies up to n bytes of the element of key (of kind) to buf.
intptr_t readOwned(ModuleData* self, int32_t dl, uint32_t key, int32_t kind, void* buf, int n) {
  int32_t el = dlOwned(self, dl, key, kind);
  if (el <= 0) return el;
  ElementSpace es = almoSpace(self);
  int32_t size = es.LmSize(el);
  if (size < 0) return size;
  // Copies the shorter of the two lengths and does not report it: with n = 16 and a 10-byte block,
  // the last 6 bytes of buf stay as they were and the answer is still 0.
  if (n > 0 && buf) std::memcpy(buf, es.LmGet(el), size_t(std::min(n, size)));
  return 0;
}

intptr_t almoBlockRead(ModuleData* self, int32_t dl, uint32_t key, void* buf, int n) {
  return readOwned(self, dl, key, kKindBlock, buf, n);
}

// Counts the change only after a successful write, so a collection started by the count finds the
// item in place. A null buf writes zeros.
intptr_t writeCounted(ModuleData* self, int32_t dl, uint32_t key, int32_t kind, const void* buf, int n) {
  if (n < 0) return kErrBadArgument;
  int r = dlWriteOwned(self, dl, key, kind, buf, uint32_t(n), nullptr);
  if (r == 0) almoCountChange(self);
  return r;
}

intptr_t almoBlockWrite(ModuleData* self, int32_t dl, uint32_t key, const void* buf, int n) {
  return writeCounted(self, dl, key, kKindBlock, buf, n);
}

// The element of key into a new memory block: 0 or an error (*out null).
intptr_t ownedToBlock(ModuleData* self, int32_t dl, uint32_t key, int32_t kind, void** out) {
  *out = nullptr;
  int32_t el = dlOwned(self, dl, key, kind);
  if (el <= 0) return el;
  int32_t size = almoSpace(self).LmSize(el);
  if (size < 0) return size;
  void* p = MemAlloc(size_t(size));
  if (!p) {
    DEBUG_FAIL();
    return kErrNoMemory;
  }
  // The result can be ignored: the same lookup has just succeeded and nothing has changed the
  // space since.
  readOwned(self, dl, key, kind, p, size);
  *out = p;
  return 0;
}

// The element of key into a TMemory.
intptr_t ownedToMemory(ModuleData* self, int32_t dl, uint32_t key, int32_t kind, TMemory* m) {
  if (!m) {
    DEBUG_FAIL();
    return kErrBadArgument;
  }
  // The lookup comes before SetSize, so m keeps its contents when the key is missing or of the
  // wrong kind.
  int32_t el = dlOwned(self, dl, key, kind);
  if (el <= 0) return el;
  int32_t size = almoSpace(self).LmSize(el);
  if (size < 0) return size;
  if (!m->SetSize(size_t(size))) return kErrNoMemory;
  return readOwned(self, dl, key, kind, m->MemPtr(), size);
}

intptr_t almoBlockGet(ModuleData* self, int32_t dl, uint32_t key, void** out) {
  return ownedToBlock(self, dl, key, kKindBlock, out);
}
intptr_t almoBlockSet(ModuleData* self, int32_t dl, uint32_t key, const void* mem) {
  return almoBlockWrite(self, dl, key, mem, int(MemSize(mem)));
}
intptr_t almoBlockTo(ModuleData* self, int32_t dl, uint32_t key, TMemory* m) {
  return ownedToMemory(self, dl, key, kKindBlock, m);
}
intptr_t almoBlockFrom(ModuleData* self, int32_t dl, uint32_t key, TMemory* m) {
  if (!m) {
    DEBUG_FAIL();
    return kErrBadArgument;
  }
  return almoBlockWrite(self, dl, key, m->MemPtr(), int(m->GetSize()));
}

// ---- Strings, dates, intervals and date steps (footing's stored forms in blocks) ----

// The block of key: its bytes and size, or an error.
int32_t blockBytes(ModuleData* self, int32_t dl, uint32_t key, const void** bytes) {
  int32_t el = dlOwned(self, dl, key, kKindBlock);
  // On an error *bytes is not set, which is why callers start it at null. On success it points
  // into the space, so it must be used before anything changes the space.
  if (el <= 0) return el;
  ElementSpace es = almoSpace(self);
  *bytes = es.LmGet(el);
  return es.LmSize(el);
}

// s is cleared first, so it is empty on every error. A null s is accepted and turns the call into
// a test for the block.
intptr_t almoStringGet(ModuleData* self, int32_t dl, uint32_t key, TString* s) {
  if (s) s->Clear();
  const void* p = nullptr;
  int32_t size = blockBytes(self, dl, key, &p);
  if (size < 0) return size;
  // A form neither reading knows leaves the text empty.
  if (s && s->Import(p, size) < 0) s->OldImport(p, size);
  return 0;
}

intptr_t almoStringSet(ModuleData* self, int32_t dl, uint32_t key, const TString* s) {
  int size = s ? s->StoreSize() : 0;
  if (size < 0) return size;
  // Checked ahead of the count, so a refused key neither counts as a change nor starts a
  // collection.
  if (int e = fourCharCheck(key)) return e;
  // Counted before the write, so the collection this may run cannot fall between making the block
  // and filling it. A write that then fails has still been counted.
  almoCountChange(self);
  int32_t el = 0;
  // A null buffer makes a zeroed block of the right size, which Export then fills in place. With a
  // null s the size is 0, and the key ends up with an empty block.
  if (int r = dlWriteOwned(self, dl, key, kKindBlock, nullptr, uint32_t(size), &el)) return r;
  if (!s) return 0;
  int n = s->Export(almoSpace(self).LmGet(el), size);
  // The old value is already gone at this point; the new block stays under key even though Export
  // failed.
  if (n <= 0) {
    DEBUG_FAIL();
    return n < 0 ? n : kErrBadArgument;
  }
  return 0;
}

// Reads value T from the block of key: 0, or the error with *v reset.
template <class T>
intptr_t getStored(ModuleData* self, int32_t dl, uint32_t key, T* v) {
  if (!v) {
    DEBUG_FAIL();
    return kErrBadArgument;
  }
  const void* p = nullptr;
  int32_t r = blockBytes(self, dl, key, &p);
  // r carries the block size in and the result of Import out, so one test below covers a missing
  // key, a wrong kind and bytes that do not parse.
  if (r >= 0) r = v->Import(p, r);
  if (r >= 0) return 0;
  v->Reset();
  return r;
}

// Writes value T as the block of key (no change counted): the bytes written, or an error.
template <class T>
intptr_t setStored(ModuleData* self, int32_t dl, uint32_t key, const T* v) {
  if (!v) {
    DEBUG_FAIL();
    return kErrBadArgument;
  }
  int size = v->StoreSize();
  int32_t el = 0;
  if (int r = dlWriteOwned(self, dl, key, kKindBlock, nullptr, uint32_t(size), &el)) return r;
  // LmGet must come after dlWriteOwned, which can change the space and make an earlier pointer
  // stale.
  int n = v->Export(almoSpace(self).LmGet(el), size);
  if (n <= 0) DEBUG_FAIL();
  return n;
}

// ---- Stored objects ----

intptr_t almoObjectGet(ModuleData* self, int32_t dl, uint32_t key, ModuleData* obj) {
  TMemory m;
  // The object reads from a copy, because its handler may do anything, including changing the
  // store, which would pull a pointer into the space from under it.
  if (intptr_t r = ownedToMemory(self, dl, key, kKindBlock, &m)) return r;
  intptr_t r = obj->send("Impt"_fc, m.MemPtr(), m.GetSize());
  return r < 0 ? r : 0;
}

intptr_t almoObjectSet(ModuleData* self, int32_t dl, uint32_t key, ModuleData* obj) {
  intptr_t n = obj->send("StSz"_fc);
  // An object that reports no size has nothing to store, so its key is removed instead of keeping
  // an old value. Size 0 is answered as -1, a negative size as it is.
  if (n < 1) {
    dlUnlink(self, dl, key);
    return n == 0 ? -1 : n;
  }
  TMemory m;
  if (!m.SetSize(size_t(n))) return kErrNoMemory;
  // Exporting to memory of its own first means that a failing object leaves the stored value
  // untouched.
  intptr_t r = obj->send("Expt"_fc, m.MemPtr(), n);
  if (r < 0) return r;
  return almoBlockFrom(self, dl, key, &m);
}

// ---- Key lists ----

intptr_t almoListNew(ModuleData* self, int32_t dl, uint32_t key) {
  // Zero bytes make an empty list; a list already under key is emptied in the same way.
  return writeCounted(self, dl, key, kKindKeyList, nullptr, 0);
}

// The key list of key, made empty first when absent; 0 (with a Debug report)
// when the key holds something else.
int32_t listFor(ModuleData* self, int32_t dl, uint32_t key) {
  DLItem it;
  int e = dlGetItem(self, dl, key, &it);
  if (e == kAlmoNoKey) {
    // The result is not needed: if making the list failed, dlOwned below finds none and the
    // failure is reported there.
    almoListNew(self, dl, key);
  } else if (e == 0) {
    dlCheckIf(self, dl);
  } else {
    return 0;
  }
  int32_t el = dlOwned(self, dl, key, kKindKeyList);
  if (el <= 0 || almoSpace(self).LmTest(el) != 0) {
    DEBUG_FAIL();
    return 0;
  }
  return el;
}

void almoListInsert(ModuleData* self, int32_t dl, uint32_t key, int32_t ref, int index) {
  // Tested before listFor, so a bad ref does not leave a new empty list behind.
  if (linkTargetCheck(self, ref, true)) return;
  int32_t el = listFor(self, dl, key);
  if (el <= 0) return;
  ElementSpace es = almoSpace(self);
  int32_t n = listCount(self, el);
  // The list is grown first and its pointer fetched afterwards, since resizing may move the
  // element.
  if (es.LmSet(el, uint32_t(4 * (n + 1)))) {
    DEBUG_FAIL();
    return;
  }
  // Any index outside 0..n means the end; almoListAppend passes -1 for this.
  if (index < 0 || index > n) index = n;
  auto* p = static_cast<uint8_t*>(es.LmGet(el));
  // Inserting 6 at index 1 of [5, 7, 9]: n is 3, the element grows to 16 bytes, the 8 bytes of 7
  // and 9 move up by 4, and 6 goes to offset 4, giving [5, 6, 7, 9].
  std::memmove(p + 4 * (index + 1), p + 4 * index, size_t(4) * (n - index));
  PutLE32(p + 4 * index, uint32_t(ref));
  // The list now keeps the record alive when the collector marks, so its place on the keep list is
  // given up last.
  dlUnkeep(self, ref);
}

void almoListAppend(ModuleData* self, int32_t dl, uint32_t key, int32_t ref) {
  almoListInsert(self, dl, key, ref, -1);
}

// Removes each entry equal to ref, not just the first. A missing list or another kind is reported,
// but damage returns without a further report.
void almoListDelete(ModuleData* self, int32_t dl, uint32_t key, int32_t ref) {
  dlCheckIf(self, dl);
  int32_t el = dlOwned(self, dl, key, kKindKeyList);
  if (el <= 0) {
    if (el != kAlmoDamaged) DEBUG_FAIL();
    return;
  }
  ElementSpace es = almoSpace(self);
  int32_t n = listCount(self, el);
  if (n < 0) return;
  auto* p = static_cast<uint8_t*>(es.LmGet(el));
  int32_t kept = n;
  for (int32_t i = n; i-- > 0;) {
    if (int32_t(GetLE32(p + 4 * i)) == ref) {
      // For ref 4 in [4, 7, 4]: at i = 2 nothing lies behind it and kept drops to 2; at i = 0 one
      // entry (4 bytes) moves down and kept is 1, leaving [7].
      std::memmove(p + 4 * i, p + 4 * (i + 1), size_t(4) * (kept - i - 1));
      --kept;
    }
  }
  // Shrinking waits until the loop is over, because p must stay valid while entries move.
  es.LmSet(el, uint32_t(4 * kept));
  // This may run a collection, so if nothing else reaches ref, its record can be gone when the
  // call returns.
  almoCountChange(self);
}

// The list element of key when its kind is 0x7xx.
int32_t listOf(ModuleData* self, int32_t dl, uint32_t key) {
  DLItem it;
  if (int e = dlGetItem(self, dl, key, &it)) return e;
  if (it.refnum <= 0 || itemKind(it) != kKindKeyList) return kAlmoWrongKind;
  return it.refnum;
}

// The answer is an index from 0, so 0 is a hit and failures are negative. kAlmoNoKey stands both
// for a missing list and for a list without ref.
intptr_t almoListFind(ModuleData* self, int32_t dl, uint32_t key, int32_t ref) {
  int32_t el = listOf(self, dl, key);
  if (el <= 0) return el;
  int32_t n = listCount(self, el);
  if (n < 0) return n;
  for (int32_t i = 0; i < n; ++i) {
    if (listEntry(self, el, i) == ref) return i;
  }
  return kAlmoNoKey;
}

intptr_t almoListEntry(ModuleData* self, int32_t dl, uint32_t key, int index) {
  int32_t el = listOf(self, dl, key);
  return el > 0 ? listEntry(self, el, index) : 0;
}

// Errors count as 0 here, unlike in almoCount, so a loop over a missing list simply does not run.
intptr_t almoListCount(ModuleData* self, int32_t dl, uint32_t key) {
  int32_t el = listOf(self, dl, key);
  if (el <= 0) return 0;
  int32_t n = listCount(self, el);
  return n < 0 ? 0 : n;
}

// The caller gets the entries as stored, 4 little-endian bytes each, in a block of its own.
intptr_t almoListGet(ModuleData* self, int32_t dl, uint32_t key, void** out) {
  return ownedToBlock(self, dl, key, kKindKeyList, out);
}
intptr_t almoListTo(ModuleData* self, int32_t dl, uint32_t key, TMemory* m) {
  return ownedToMemory(self, dl, key, kKindKeyList, m);
}

intptr_t replaceList(ModuleData* self, int32_t dl, uint32_t key, const uint8_t* p, size_t n) {
  std::vector<int32_t> refs;
  // A tail shorter than an entry is ignored: 10 bytes give the entries at 0 and 4, and 8 bytes are
  // written.
  for (size_t i = 0; i + 4 <= n; i += 4) {
    refs.push_back(int32_t(GetLE32(p + i)));
    // All entries are tested before the write, so one bad refnum leaves the old list as it was.
    if (int e = linkTargetCheck(self, refs.back(), true)) return e;
  }
  // Entries leave the keep list only once the list holds them.
  intptr_t r = writeCounted(self, dl, key, kKindKeyList, p, int(n & ~size_t(3)));
  if (r == 0) {
    for (int32_t ref : refs) dlUnkeep(self, ref);
  }
  return r;
}
intptr_t almoListSet(ModuleData* self, int32_t dl, uint32_t key, const uint32_t* mem) {
  return replaceList(self, dl, key, reinterpret_cast<const uint8_t*>(mem), MemSize(mem));
}
intptr_t almoListFrom(ModuleData* self, int32_t dl, uint32_t key, TMemory* m) {
  if (!m) {
    DEBUG_FAIL();
    return kErrBadArgument;
  }
  return replaceList(self, dl, key, static_cast<const uint8_t*>(m->MemPtr()), m->GetSize());
}

intptr_t almoListSort(ModuleData* self, int32_t dl, uint32_t key, void* context, AlmoCompareFn compare) {
  dlCheckIf(self, dl);
  DLItem it;
  // Sorting a list that is not there is no error; only an item of the wrong kind, a lost element
  // or a null compare is reported below.
  if (dlGetItem(self, dl, key, &it)) return 0;
  ElementSpace es = almoSpace(self);
  if (it.refnum <= 0 || itemKind(it) != kKindKeyList || es.LmTest(it.refnum) != 0 || !compare) {
    DEBUG_FAIL();
    return 0;
  }
  int32_t el = it.refnum;
  es.LmLock();
  // Sorts a copy, so a compare that reads the stored list sees the old order until the sort is
  // done.
  std::vector<int32_t> v;
  for (int32_t i = 0, n = listCount(self, el); i < n; ++i) v.push_back(listEntry(self, el, i));
  // Entries that compare equal keep their order. compare must be consistent, negative only when a
  // goes before b, as std::stable_sort requires.
  std::stable_sort(v.begin(), v.end(), [&](int32_t a, int32_t b) { return compare(context, a, b) < 0; });
  for (size_t i = 0; i < v.size(); ++i) listSetEntry(self, el, int32_t(i), v[i]);
  return es.LmUnlock();
}

// Records with a 'Name' block first, in the order of their names (case counts;
// a name that does not read is empty); the others by refnum.
int compareNames(void* context, int32_t p, int32_t q) {
  auto* self = static_cast<ModuleData*>(context);
  const void* bp = nullptr;
  const void* bq = nullptr;
  int32_t sp = blockBytes(self, p, "Name"_fc, &bp);
  int32_t sq = blockBytes(self, q, "Name"_fc, &bq);
  // Two records without a name need a fixed order among themselves: 8 against 3 gives 1, so 3
  // comes first.
  if (sp < 0 && sq < 0) return p < q ? -1 : p > q ? 1 : 0;
  if (sq < 0) return -1;
  if (sp < 0) return 1;
  TString np, nq;
  np.Import(bp, sp);
  nq.Import(bq, sq);
  return np.Compare(nq, 1);
}

// Passes the store itself as the context, since compareNames needs it to read the names.
intptr_t almoSortByName(ModuleData* self, int32_t dl, uint32_t key) {
  return almoListSort(self, dl, key, self, compareNames);
}

// ---- Chunk values ----

// The chunk id of the chunk value of key: the id, or an error.
intptr_t chunkIdOf(ModuleData* self, int32_t dl, uint32_t key, int32_t* id) {
  DLItem it;
  if (int e = dlGetItem(self, dl, key, &it)) return e;
  // A chunk value shows its kind in refnum and keeps the chunk id in value; the bytes are in the
  // file and not in the space.
  if ((it.refnum & kKindMask) != kRefChunk) return kAlmoWrongKind;
  *id = it.value;
  return 0;
}

intptr_t almoChunkRead(ModuleData* self, int32_t dl, uint32_t key, TMemory** out, int readOnly) {
  if (out) *out = nullptr;
  ModuleData* file = ald(self)->file;
  if (!file) return kErrInvalidFile;
  int32_t id = 0;
  if (intptr_t e = chunkIdOf(self, dl, key, &id)) return e;
  if (intptr_t r = file->send("HRed"_fc, kChunkValueType, id, out, readOnly)) return r;
  file->send("HDet"_fc, *out);
  return 0;
}

// Writes the value under a fresh id and links it only once it is in the file, so the key keeps its
// old value if a step fails. This function does not remove the chunk a replaced item named;
// almoCollect removes chunk values that no item names.
intptr_t almoChunkWrite(ModuleData* self, int32_t dl, uint32_t key, TMemory* m, int compress) {
  // Comes before any chunk is created, as dlLink would refuse the key only after the bytes had
  // been written.
  if (int e = fourCharCheck(key)) return e;
  dlCheckIf(self, dl);
  ModuleData* file = ald(self)->file;
  if (!file) return kErrInvalidFile;
  intptr_t id = file->send("HUId"_fc, kChunkValueType, kChunkValueHint);
  if (id < 0) return id;
  if (intptr_t r = file->send("HCrt"_fc, m, kChunkValueType, id)) return r;
  // The -1 means not written yet: it sends an uncompressed value on to HWrt, and so does any
  // failure of HCmp.
  intptr_t r = compress ? file->send("HCmp"_fc, m) : -1;
  if (r != 0) r = file->send("HWrt"_fc, m);
  if (r == 0) r = dlLink(self, dl, key, kRefChunk, int32_t(id));
  file->send("HDet"_fc, m);
  // Takes the new chunk back out when writing or linking failed, since no item names it.
  if (r != 0) file->send("HRmv"_fc, kChunkValueType, id);
  return r;
}

intptr_t almoChunkSize(ModuleData* self, int32_t dl, uint32_t key) {
  ModuleData* file = ald(self)->file;
  if (!file) return kErrInvalidFile;
  int32_t id = 0;
  if (intptr_t e = chunkIdOf(self, dl, key, &id)) return e;
  return file->send("HSiz"_fc, kChunkValueType, id);
}

}  // namespace

// almoChunkTransfer sends 'TSEn' and 'TSRW' by selector, so their arguments and results have to
// stay in step with it.
void almoDefineItems(ClassData* cls) {
  ModDefine(cls, "TSUk"_fc, Hnd<almoUnlinkSel>);
  ModDefine(cls, "TSCt"_fc, Hnd<almoCount>);
  ModDefine(cls, "TSEn"_fc, Hnd<almoEnumKey>);
  ModDefine(cls, "TSLU"_fc, Hnd<almoLookUp>);
  ModDefine(cls, "TSVG"_fc, Hnd<almoGetValue>);
  ModDefine(cls, "TSVS"_fc, Hnd<almoSetValue>);
  ModDefine(cls, "TSHG"_fc, Hnd<almoGetThread>);
  ModDefine(cls, "TSHS"_fc, Hnd<almoSetThread>);
  ModDefine(cls, "TSAG"_fc, Hnd<almoGetAttribute>);
  ModDefine(cls, "TSAS"_fc, Hnd<almoSetAttribute>);
  ModDefine(cls, "TSBz"_fc, Hnd<almoBlockSize>);
  ModDefine(cls, "TSBP"_fc, Hnd<almoBlockPtr>);
  ModDefine(cls, "TSBR"_fc, Hnd<almoBlockRead>);
  ModDefine(cls, "TSBW"_fc, Hnd<almoBlockWrite>);
  ModDefine(cls, "TSBG"_fc, Hnd<almoBlockGet>);
  ModDefine(cls, "TSBS"_fc, Hnd<almoBlockSet>);
  ModDefine(cls, "TSBT"_fc, Hnd<almoBlockTo>);
  ModDefine(cls, "TSBF"_fc, Hnd<almoBlockFrom>);
  ModDefine(cls, "TSSg"_fc, Hnd<almoStringGet>);
  ModDefine(cls, "TSSs"_fc, Hnd<almoStringSet>);
  // One pair of templates serves all three types; a further type needs StoreSize, Export, Import
  // and Reset.
  ModDefine(cls, "TDtG"_fc, Hnd<getStored<TDate>>);
  ModDefine(cls, "TDtS"_fc, Hnd<setStored<TDate>>);
  ModDefine(cls, "TInG"_fc, Hnd<getStored<TInterval>>);
  ModDefine(cls, "TInS"_fc, Hnd<setStored<TInterval>>);
  ModDefine(cls, "TDsG"_fc, Hnd<getStored<TDateStep>>);
  ModDefine(cls, "TDsS"_fc, Hnd<setStored<TDateStep>>);
  ModDefine(cls, "TMoG"_fc, Hnd<almoObjectGet>);
  ModDefine(cls, "TMoS"_fc, Hnd<almoObjectSet>);
  ModDefine(cls, "TSLN"_fc, Hnd<almoListNew>);
  ModDefine(cls, "TSLC"_fc, Hnd<almoListCount>);
  ModDefine(cls, "TSLE"_fc, Hnd<almoListEntry>);
  ModDefine(cls, "TSLF"_fc, Hnd<almoListFind>);
  ModDefine(cls, "TSLA"_fc, Hnd<almoListAppend>);
  ModDefine(cls, "TSLI"_fc, Hnd<almoListInsert>);
  ModDefine(cls, "TSLD"_fc, Hnd<almoListDelete>);
  ModDefine(cls, "TSLG"_fc, Hnd<almoListGet>);
  ModDefine(cls, "TSLH"_fc, Hnd<almoListSet>);
  ModDefine(cls, "TSLt"_fc, Hnd<almoListTo>);
  ModDefine(cls, "TSLf"_fc, Hnd<almoListFrom>);
  ModDefine(cls, "TSLS"_fc, Hnd<almoListSort>);
  ModDefine(cls, "TSSN"_fc, Hnd<almoSortByName>);
  ModDefine(cls, "TSRR"_fc, Hnd<almoChunkRead>);
  ModDefine(cls, "TSRW"_fc, Hnd<almoChunkWrite>);
  ModDefine(cls, "TSRS"_fc, Hnd<almoChunkSize>);
}
