// '@DB ': a module's controller in a keyed store, with its instances counted per
// key; '@Ins': the default instance.
#include "almo/almodb.h"

#include "almo/almo.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/synch.h"

// Runs a controller that ties one module record in a keyed store to a set of counted instances,
// one per open key. dbSetup creates the two tables and hands the controller to the store; the
// store's broadcasts then fill in rootRef, through dbLoaded when the record exists or dbLoadDone
// when it has to be made. dbOpen and dbClose work inside a per-key gate and reach the instance
// through 'PmIM' and 'PmID', which a subclass can replace. The methods share the DbData slice, so
// it has to be set up before the others run and is cleared by dbDispose.
ClassData* gDbClass = nullptr;
ClassData* gInstClass = nullptr;

namespace {

DbInstance* recordOf(DbData* d, intptr_t key) {
  intptr_t v = 0;
  return d->instances->LookupOwn(key, &v) ? FromWord<DbInstance*>(v) : nullptr;
}

TBlockState* stateOf(DbData* d, intptr_t key) {
  intptr_t v = 0;
  return d->blockStates->LookupOwn(key, &v) ? FromWord<TBlockState*>(v) : nullptr;
}

// Takes or makes the gate of key and enters it with blocker: one open or close of
// a key at a time.
void enterKey(DbData* d, intptr_t key, TBlocker& blocker) {
  // The gate stays in blockStates from here until leaveKey, which makes dbBusy answer 1 for the
  // key even before its instance is recorded.
  TBlockState* s = stateOf(d, key);
  if (!s) {
    s = new TBlockState();
    d->blockStates->Define(key, ToWord(s));
  }
  blocker.Set(s);
  blocker.Enter();
}

// Leaves the gate of key; the gate goes when nobody else waits on it.
void leaveKey(DbData* d, intptr_t key, TBlocker& blocker) {
  if (blocker.Exit() > 0) DEBUG_FAIL();
  blocker.Set(nullptr);
  // The state is looked up again by key, since the blocker has already let go of it. With a waiter
  // left, Usage is above 0 and the same gate passes on to that waiter.
  TBlockState* s = stateOf(d, key);
  if (s && s->Usage() == 0) {
    d->blockStates->Undefine(key);
    delete s;
  }
}

// Returns the store's answer to 'TSAM', or 0 without a store. 'poAd' is sent whatever that answer
// was.
intptr_t dbSetup(ModuleData* self, ModuleData* store, uint32_t sig, int32_t size) {
  gDbClass->pass("Setu"_fc);
  DbData* d = DbDataOf(self);
  *d = DbData{};
  // The fields and both tables are filled before 'TSAM', because that call gives self to the store
  // and a message coming back may need them.
  d->store = store;
  d->moduleSig = sig;
  d->moduleSize = size;
  d->blockStates = new TDict();
  d->instances = new TDict();
  SliceState(self, gDbClass) |= kSliceSetUp;
  intptr_t r = store ? store->send("TSAM"_fc, self, sig) : 0;
  self->send("poAd"_fc, ToWord(store));
  return r;
}

intptr_t dbDispose(ModuleData* self) {
  DbData* d = DbDataOf(self);
  // The tables exist only after dbSetup, so a controller disposed before its set-up goes straight
  // on to the parent's 'Dspo'.
  if (SliceState(self, gDbClass) & kSliceSetUp) {
    if (d->instances->Count() > 0) DEBUG_FAIL();
    for (int i = 0; i < d->instances->Count(); ++i) delete FromWord<DbInstance*>(d->instances->ValueAt(i));
    for (int i = 0; i < d->blockStates->Count(); ++i) delete FromWord<TBlockState*>(d->blockStates->ValueAt(i));
    // The store would otherwise keep a controller that is gone.
    if (d->store && d->rootRef > 0) d->store->send("TSUM"_fc, d->moduleSig, self);
    delete d->instances;
    delete d->blockStates;
    *d = DbData{};
  }
  SliceState(self, gDbClass) |= kSliceTornDown;
  return gDbClass->pass("Dspo"_fc);
}

// The broadcast covers modules of other controllers too, so a differing sig is ignored. Wherever
// rootRef is set, 'TSRM' follows; dbDispose relies on this when it takes a positive rootRef as the
// sign that 'TSUM' is due.
void dbLoaded(ModuleData* self, ModuleData* store, uint32_t sig, int32_t dl) {
  DbData* d = DbDataOf(self);
  if (sig != d->moduleSig) return;
  d->store = store;
  d->rootRef = dl;
  store->send("TSRM"_fc, sig, self);
}

intptr_t dbLoadDone(ModuleData* self, ModuleData* store) {
  DbData* d = DbDataOf(self);
  if (store != d->store) return d->rootRef;
  // Still 0 here means 'XTSL' brought no record for this sig, so one of moduleSize bytes is
  // requested. On failure rootRef stays 0, and a later 'XTSD' tries again.
  if (d->rootRef == 0) {
    int32_t dl = int32_t(store->send("TSNM"_fc, d->moduleSig, d->moduleSize));
    if (dl <= 0) return dl;
    d->rootRef = dl;
    store->send("TSRM"_fc, d->moduleSig, self);
  }
  return d->rootRef;
}

void dbStoreClosing(ModuleData* self, ModuleData* store) {
  if (store == DbDataOf(self)->store) self->send("Dspo"_fc);
}

// Sets the flag but never clears it, so a yes from another receiver of the same broadcast
// survives.
void dbTestBusy(ModuleData* self, ModuleData*, int32_t dl, int* busy) {
  if (self->send("PInB"_fc, dl)) *busy = 1;
}

// Opening a key twice sends 'PmIM' once: the first open leaves the count at 1, the second raises
// it to 2 and ignores a0 to a7. Each successful open needs its own 'PInC'.
intptr_t dbOpen(ModuleData* self, intptr_t key, ModuleData** out, intptr_t a0, intptr_t a1, intptr_t a2,
                intptr_t a3, intptr_t a4, intptr_t a5, intptr_t a6, intptr_t a7) {
  DbData* d = DbDataOf(self);
  TBlocker blocker;
  enterKey(d, key, blocker);
  if (out) *out = nullptr;
  DbInstance* rec = recordOf(d, key);
  if (!rec) {
    // The record enters the table only after 'PmIM' succeeds, so a failed open has nothing to undo
    // there. Meanwhile dbGetInstance answers 0 and dbBusy 1, both because of the gate.
    rec = new DbInstance{};
    intptr_t r = self->send("PmIM"_fc, key, rec, a0, a1, a2, a3, a4, a5, a6, a7);
    if (r) {
      delete rec;
      leaveKey(d, key, blocker);
      return r;
    }
    d->instances->Define(key, ToWord(rec));
  }
  ++rec->w[kDbInstCount];
  if (out) *out = FromWord<ModuleData*>(rec->w[kDbInstObject]);
  leaveKey(d, key, blocker);
  return 0;
}

void dbClose(ModuleData* self, intptr_t key) {
  DbData* d = DbDataOf(self);
  TBlocker blocker;
  enterKey(d, key, blocker);
  DbInstance* rec = recordOf(d, key);
  if (!rec || rec->w[kDbInstCount] < 1) {
    DEBUG_FAIL();
  } else if (--rec->w[kDbInstCount] == 0) {
    // The key leaves the table before 'PmID' runs, which works on a stack copy. The gate is held
    // until the instance is destroyed, so an open waiting on it finds no record and makes a fresh
    // instance.
    d->instances->Undefine(key);
    DbInstance copy = *rec;
    delete rec;
    self->send("PmID"_fc, key, &copy);
  }
  leaveKey(d, key, blocker);
}

intptr_t dbGetInstance(ModuleData* self, intptr_t key) {
  DbData* d = DbDataOf(self);
  TBlockState* s = stateOf(d, key);
  // An entered gate means the instance may be half made or half destroyed, so it is not given out.
  if (s && s->Entered() > 0) return 0;
  DbInstance* rec = recordOf(d, key);
  return rec ? rec->w[kDbInstObject] : 0;
}

intptr_t dbBusy(ModuleData* self, intptr_t key) {
  DbData* d = DbDataOf(self);
  return stateOf(d, key) || recordOf(d, key) ? 1 : 0;
}

// An error returned here makes dbOpen delete rec, so rec must not be kept anywhere before success.
intptr_t dbMakeInstance(ModuleData*, intptr_t, DbInstance* rec) {
  auto* inst = FromWord<ModuleData*>(gInstClass->send("New "_fc));
  if (!inst) return kAlmoNoMemory;
  inst->send("Setu"_fc);
  rec->w[kDbInstObject] = ToWord(inst);
  return 0;
}

void dbDestroyInstance(ModuleData*, intptr_t, DbInstance* rec) {
  if (auto* inst = FromWord<ModuleData*>(rec->w[kDbInstObject])) inst->send("Dspo"_fc);
}

// Replaces the whole record, count included: a given count of 3 means three 'PInC' before 'PmID'.
// A count of 0 or less would leave a record that dbClose could not bring down to zero.
void dbSetInstance(ModuleData* self, intptr_t key, const DbInstance* given) {
  if (given->w[kDbInstCount] <= 0) {
    DEBUG_FAIL();
    return;
  }
  DbData* d = DbDataOf(self);
  DbInstance* rec = recordOf(d, key);
  if (!rec) {
    rec = new DbInstance{};
    d->instances->Define(key, ToWord(rec));
  }
  *rec = *given;
}

intptr_t dbRootRef(ModuleData* self) { return DbDataOf(self)->rootRef; }
intptr_t dbModuleSig(ModuleData* self) { return DbDataOf(self)->moduleSig; }
ModuleData* dbStore(ModuleData* self) { return DbDataOf(self)->store; }

// Class methods.
ModuleData* dbNew(ClassData* self, ModuleData* store, intptr_t a0, intptr_t a1, intptr_t a2, intptr_t a3,
                  intptr_t a4, intptr_t a5, intptr_t a6) {
  auto* c = FromWord<ModuleData*>(self->send("NwMF"_fc, store));
  if (!c) return nullptr;
  // 'Setu' goes before 'TSTM', so the controller can already take the module broadcasts when the
  // store sends them.
  c->postBlock("Setu"_fc, store, 0, 0, a0, a1, a2, a3, a4, a5, a6);
  store->postBlock("TSTM"_fc);
  return c;
}

// Goes through 'SdNw' by message, so a class with its own 'SdNw' is created by that one.
intptr_t dbInit(ClassData* self, ModuleData* store) { return self->send("SdNw"_fc, store); }

void DbClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<dbSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<dbDispose>);
  ModDefine(cls, "XTSL"_fc, Hnd<dbLoaded>);
  ModDefine(cls, "XTSD"_fc, Hnd<dbLoadDone>);
  ModDefine(cls, "XTSC"_fc, Hnd<dbStoreClosing>);
  ModDefine(cls, "XTTB"_fc, Hnd<dbTestBusy>);
  ModDefine(cls, "PInO"_fc, Hnd<dbOpen>);
  ModDefine(cls, "PInC"_fc, Hnd<dbClose>);
  ModDefine(cls, "PInG"_fc, Hnd<dbGetInstance>);
  ModDefine(cls, "PInB"_fc, Hnd<dbBusy>);
  ModDefine(cls, "PmIM"_fc, Hnd<dbMakeInstance>);
  ModDefine(cls, "PmID"_fc, Hnd<dbDestroyInstance>);
  ModDefine(cls, "PmIS"_fc, Hnd<dbSetInstance>);
  ModDefine(cls, "SdRR"_fc, Hnd<dbRootRef>);
  ModDefine(cls, "SdMS"_fc, Hnd<dbModuleSig>);
  ModDefine(cls, "PGTy"_fc, Hnd<dbStore>);
  ModDefineClass(cls, "SdNw"_fc, Hnd<dbNew>);
  ModDefineClass(cls, "TIni"_fc, Hnd<dbInit>);
}

void DbBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@DB "_fc, 0, sizeof(DbData), DbClassBuild, &gDbClass);
}

// No build procedure is given, so '@Ins' answers with what it inherits from its parent.
void InstBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@Ins"_fc, 0, sizeof(int32_t), nullptr, &gInstClass);
}

ModuleData* gDbBoot = MakeBoot("@roo"_fc, DbBootProc);
ModuleData* gInstBoot = MakeBoot("@roo"_fc, InstBootProc);

}  // namespace
