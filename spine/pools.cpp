// Pools and broadcasts.
#include <memory>

#include "spine/kernel.h"
#include "spine/synch.h"

namespace {

// Keeps the pools, tables of member objects found by pool key, and sends messages to their
// members. A broadcast copies the members into a linked snapshot under the kernel lock, then walks
// it from the last entry to the first, releasing the lock around each message and retaking it to
// read the next entry. The lower-case pool functions take no lock themselves, so their callers
// must hold it.
TDict* members(intptr_t pool) { return FromWord<TDict*>(ModGetGlobs()->pools->Lookup(pool)); }

// Copies a pool's members into a linked snapshot; kernel lock held.
void snapshot(Translist& tl, TDict* m, int n) {
  for (int i = 0; i < n; ++i) tl.entries[i] = m->KeyAt(i);
  // The closing 0 needs room for n + 1 entries.
  tl.entries[n] = 0;
  tl.AddList();
}

// A fresh entry holds an object's address, so these values mean it was struck out after the
// snapshot.
bool skipped(intptr_t e) { return e == 0 || e == kSilenced; }

}  // namespace

void poolAdd(ModuleData* obj, intptr_t pool) {
  TDict* table = ModGetGlobs()->pools;
  TDict* m = FromWord<TDict*>(table->Lookup(pool));
  if (!m) {
    m = new TDict();
    table->Define(pool, ToWord(m));
  }
  m->Define(ToWord(obj), pool);
  // poolRemove leaves this flag set, as the object may still be in other pools.
  obj->flags |= kModInPool;
}

void poolRemove(ModuleData* obj, intptr_t pool) {
  TDict* table = ModGetGlobs()->pools;
  TDict* m = FromWord<TDict*>(table->Lookup(pool));
  if (!m) return;
  m->Undefine(ToWord(obj));
  if (m->Count() == 0) {
    table->Undefine(pool);
    delete m;
  }
}

intptr_t poolTest(ModuleData* obj, intptr_t pool) {
  TDict* m = members(pool);
  intptr_t v = 0;
  return m && m->LookupOwn(ToWord(obj), &v) ? v : 0;
}

void poolRemoveEverywhere(ModuleData* obj) {
  TDict* table = ModGetGlobs()->pools;
  // Tables emptied here stay in place, which is why broadcasts test for a count of 0.
  for (int i = 0, n = table->Count(); i < n; ++i) FromWord<TDict*>(table->ValueAt(i))->Undefine(ToWord(obj));
}

// The caller owns the detached table and must delete it; null means the pool had no table.
TDict* poolDetach(intptr_t pool) {
  TDict* table = ModGetGlobs()->pools;
  TDict* m = FromWord<TDict*>(table->Lookup(pool));
  if (m) table->Undefine(pool);
  return m;
}

int ModCntPool(intptr_t pool) {
  // The lock is not re-entrant, so this must not be called with it held.
  ModKernelEnter();
  TDict* m = members(pool);
  int n = m ? m->Count() : 0;
  ModKernelExit();
  return n;
}

void TransPostW(intptr_t pool, uint32_t postTypes, uint32_t sel, const intptr_t* w) {
  ModKernelEnter();
  TDict* m = members(pool);
  int n = m ? m->Count() : 0;
  if (n == 0) {
    ModKernelExit();
    return;
  }
  Translist tl(n);
  snapshot(tl, m, n);
  for (int i = n - 1; i >= 0; --i) {
    intptr_t e = tl.entries[i];
    if (skipped(e)) continue;
    kernHandOver();
    FromWord<ModuleData*>(e)->postW(nullptr, postTypes, sel, w);
    ModKernelEnter();
  }
  tl.DelList();
  ModKernelExit();
}

void TransBlockW(intptr_t pool, uint32_t sel, const intptr_t* w) {
  TThread* t = Thread();
  kernTakeOrAccept();
  TDict* m = members(pool);
  int n = m ? m->Count() : 0;
  if (n == 0 || !t) {
    ModKernelExit();
    return;
  }
  Translist tl(n);
  snapshot(tl, m, n);
  MonRelease mr;
  // The monitor stays given up for the whole broadcast, so other threads can enter objects that
  // share it.
  mr.GiveUp(t);

  std::unique_ptr<TSynch[]> synchs;
  int posted = 0;
  for (int i = n - 1; i >= 0; --i) {
    intptr_t e = tl.entries[i];
    if (skipped(e)) continue;
    auto* obj = FromWord<ModuleData*>(e);
    // Another thread's object is posted to if it has no monitor or asks for posting; the rest run
    // directly on this thread.
    if (obj->ownerThread() != t && (!obj->monitor || (obj->flags & kModPostCross))) {
      // Sized at the first post: at i = 3 at most four posts can follow, and the array holds five.
      if (!synchs) synchs.reset(new TSynch[i + 2]);
      kernHandOver();
      obj->postW(&synchs[posted++], 0, sel, w);
      ModKernelEnter();
    } else if (obj->cls) {
      kernHandOver();
      obj->sendW(sel, w);
      ModKernelEnter();
    }
  }
  if (posted) {
    ModKernelExit();
    // Waits for the posted messages only after the direct ones have run, with the lock released.
    BlockList(synchs.get(), posted);
    synchs.reset();
    ModKernelEnter();
  }
  tl.DelList();
  mr.Restore(t);
  ModKernelExit();
}

void TransThreadW(intptr_t pool, uint32_t sel, const intptr_t* w) {
  TThread* t = Thread();
  ModKernelEnter();
  TDict* m = members(pool);
  int n = m ? m->Count() : 0;
  if (n == 0) {
    ModKernelExit();
    return;
  }
  Translist tl(n);
  snapshot(tl, m, n);
  for (int i = n - 1; i >= 0; --i) {
    intptr_t e = tl.entries[i];
    if (skipped(e)) continue;
    auto* obj = FromWord<ModuleData*>(e);
    if (!obj->cls || obj->ownerThread() != t) continue;
    kernHandOver();
    obj->sendW(sel, w);
    ModKernelEnter();
  }
  tl.DelList();
  ModKernelExit();
}

intptr_t TransThreadTask(const intptr_t* w) {
  intptr_t args[kMsgWords] = {};
  // Shifts the arguments past pool and selector: w[2] becomes args[0] and w[9] args[7], while the
  // last two stay 0.
  for (int i = 2; i < kMsgWords; ++i) args[i - 2] = w[i];
  TransThreadW(w[0], static_cast<uint32_t>(w[1]), args);
  return 0;
}
