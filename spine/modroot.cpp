// The built-in classes: the root '@roo', '@cde', '@cls' and '@mcl'.
#include "spine/debuglog.h"
#include "spine/kernel.h"

// Handlers for the built-in classes live here, and modDefineBuiltins writes them straight into the
// class tables. Creation has two steps: modInit allocates the object with its class and flags,
// then modSetMonitorAndHandler gives it a monitor and settles its owner. The root 'Dspo' undoes
// both, dropping the monitor share and the owner reference before it frees the memory. Pool tables
// and monitor share counts are shared between threads, so they are changed under the kernel lock.
intptr_t ModEmptyHandler(ModuleData*, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
                         intptr_t, intptr_t, intptr_t) {
  return 0;
}

namespace {

// A null handler is stored as the empty one, because 0 in a table lookup means "not found";
// reportedHandler turns it back into 0 for callers.
Handler storedHandler(Handler h) { return h ? h : &ModEmptyHandler; }
intptr_t reportedHandler(intptr_t h) { return h == ToWord(&ModEmptyHandler) ? 0 : h; }

// A class object's own table serves its instances, so messages to the class itself are looked up
// in its metaclass's table. Other objects use their own table if they have one, else the class's.
TDict* lookupTable(ModuleData* r) {
  if (r->flags & kModIsClass) return r->cls ? r->cls->methods : nullptr;
  return r->methods ? r->methods : (r->cls ? r->cls->methods : nullptr);
}

// ---- Root: instance methods of every object ----

void modUnwind(ModuleData* self, ClassData* cls) {
  // Subclass instances do not react: only an exact match of the class disposes the receiver.
  if (self->cls == cls) self->send("Dspo"_fc);
}

ClassData* modClass(ModuleData* self) { return self->cls; }

void modAddPool(ModuleData* self, intptr_t pool) {
  ModKernelEnter();
  poolAdd(self, pool);
  ModKernelExit();
}

void modRemPool(ModuleData* self, intptr_t pool) {
  ModKernelEnter();
  poolRemove(self, pool);
  ModKernelExit();
}

void modSetPool(ModuleData* self, intptr_t pool, intptr_t on) {
  ModKernelEnter();
  if (on) {
    poolAdd(self, pool);
  } else {
    poolRemove(self, pool);
  }
  ModKernelExit();
}

intptr_t modTstPool(ModuleData* self, intptr_t pool) {
  ModKernelEnter();
  intptr_t r = poolTest(self, pool);
  ModKernelExit();
  return r;
}

void modEnum(ModuleData* self, int* counter, ModuleData** out) {
  // Counts down over a broadcast: with *counter at 3 the third receiver stores itself, and later
  // ones see a negative count and leave *out alone.
  if (--*counter == 0) *out = self;
}

intptr_t modLookup(ModuleData* self, uint32_t sel) {
  TDict* t = lookupTable(self);
  return t ? reportedHandler(t->Lookup(sel)) : 0;
}

intptr_t modSetFlags(ModuleData* self, uint32_t set, uint32_t clear) {
  // Clearing comes last, so a bit in both masks ends up clear: flags 0x01, set 0x06, clear 0x02
  // give 0x05.
  self->flags = static_cast<uint16_t>((self->flags | set) & ~clear);
  return self->flags;
}

intptr_t modClone(ModuleData* self, ModuleData** out) {
  *out = nullptr;
  ModuleData* copy = nullptr;
  intptr_t r = self->cls->send("NwCl"_fc, self, &copy);
  if (r) return r;
  // A nonzero answer to 'ClFu' rejects the copy. The result is still 0 then, so callers must test
  // *out and not only the return value.
  if (copy->send("ClFu"_fc, self)) {
    copy->send("Dspo"_fc);
  } else {
    *out = copy;
  }
  return 0;
}

void modDefine(ModuleData* self, uint32_t sel, Handler h) {
  if (!self->methods) {
    // Once this table exists lookupTable no longer asks the class's, so it is built on top of the
    // class's table.
    self->methods = new TDict(self->cls->methods);
    DebugLogf(0x201, "Deprecation warning: DefineMethod('%Y') on an instance is bad.", sel);
  }
  self->methods->Define(sel, ToWord(storedHandler(h)));
}

void modUndefine(ModuleData* self, uint32_t sel) {
  if (self->methods) self->methods->Undefine(sel);
}

// Final teardown: runs last in every 'Dspo' chain.
intptr_t modDispose(ModuleData* self) {
  ModGlobs* g = ModGetGlobs();
  for (ClassData* c = self->cls; c && c != &g->root.klass; c = c->superclass) {
    if (c->sliceOffset < kModHeaderSize) continue;  // no state word of its own
    // Each slice must be untouched (0) or both set up and torn down (2 + 1 = 3); a 2 here means a
    // teardown was skipped.
    int32_t s = SliceState(self, c) & 3;
    DEBUG_CHECK(s == 0 || s == 3);
  }
  ModKernelEnter();
  TObjMonitor* m = self->monitor;
  bool dropMonitor = false;
  if (m) {
    DEBUG_CHECK(m->shares > 0);
    // The share is dropped under the lock, but the monitor is deleted only after the lock is
    // released.
    dropMonitor = --m->shares <= 0;
  }
  ThreadDisposeCleanup(self, true, m);
  TDict* watchers = poolDetach(ToWord(self));
  ModKernelExit();
  if (dropMonitor) delete m;
  self->monitor = nullptr;
  delete watchers;
  TObjHandler* h = self->owner;
  // The slot is cleared first, since DelRef may delete the handler it points at.
  self->owner = nullptr;
  if (h) h->DelRef();
  // Only memory that came from modInit carries this flag; an embedded object's memory belongs to
  // its container.
  if (self->flags & kModAllocated) MemFree(self);
  return 0;
}

// ---- '@cde': class methods of every class ----

void cdeDefine(ModuleData* self, uint32_t sel, Handler h) {
  if (!self->methods) self->methods = new TDict();
  self->methods->Define(sel, ToWord(storedHandler(h)));
}

void cdeUndefine(ModuleData* self, uint32_t sel) {
  if (self->methods) self->methods->Undefine(sel);
}

intptr_t modFindKey(ModuleData* self, uint32_t sel) {
  intptr_t v = 0;
  if (self->methods && self->methods->LookupOwn(sel, &v)) return reportedHandler(v);
  return 0;
}

intptr_t modFindData(ModuleData* self, Handler h) {
  // Searching for null finds methods that were defined with a null handler.
  return self->methods ? self->methods->Find(ToWord(storedHandler(h))) : 0;
}

intptr_t modFindCount(ModuleData* self) { return self->methods ? self->methods->Count() : 0; }

intptr_t modFindEnum(ModuleData* self, int index) {
  return self->methods ? self->methods->KeyAt(index) : 0;
}

ClassData* modSuperclass(ClassData* self) { return self->superclass; }
intptr_t modClassSig(ClassData* self) { return self->sig; }

ModuleData* modNew(ClassData* self) {
  ModuleData* obj = modInit(self);
  if (!obj) return nullptr;
  modSetMonitorAndHandler(obj, 0);
  auto* sv = FromWord<TThread*>(Lookup("ThSv"_fc));
  if (sv && obj->ownerThread() == sv)
    DebugLogf(0x205, "Warning: M_New on <class '%Y'> shares server monitor", self->sig);
  return obj;
}

ModuleData* modNewUnique(ClassData* self) {
  ModuleData* obj = modInit(self);
  if (obj) modSetMonitorAndHandler(obj, kSrcOwnMonitor);
  return obj;
}

ModuleData* modNewFrom(ClassData* self, intptr_t source) {
  ModuleData* obj = modInit(self);
  if (obj) modSetMonitorAndHandler(obj, source);
  return obj;
}

ModuleData* modNewHandlerFrom(ClassData* self, ModuleData* from) {
  ModuleData* obj = modInit(self);
  if (!obj) return nullptr;
  modSetMonitorAndHandler(obj, kSrcOwnMonitor);
  if (!from) from = FromWord<ModuleData*>(Lookup("ObSv"_fc));
  DEBUG_CHECK(from);
  if (from && from->owner) {
    ModKernelEnter();
    TObjHandler* h = from->owner;
    ModKernelExit();
    // Replaces the owner set during creation; SetPtr moves the reference, so the counts stay
    // right.
    h->SetPtr(&obj->owner);
  }
  return obj;
}

intptr_t modNewClone(ClassData* self, ModuleData* source, ModuleData** out) {
  ModuleData* obj = modInit(self);
  if (!obj) return -625;
  int32_t size = self->instanceSize;
  // A source of a smaller class gives only the bytes it has.
  if (source->cls && source->cls->instanceSize < size) size = source->cls->instanceSize;
  // The header is not copied, so the new object keeps its own class, flags and owner. With a
  // 40-byte header, a 96-byte class and a 64-byte source, 24 bytes are copied.
  if (size > kModHeaderSize)
    BlockMove(reinterpret_cast<char*>(source) + kModHeaderSize, reinterpret_cast<char*>(obj) + kModHeaderSize,
              size - kModHeaderSize);
  modSetMonitorAndHandler(obj, 0);
  *out = obj;
  return 0;
}

// ---- '@cls': handled for class objects ----

intptr_t modClassDispose(ClassData* self) {
  ModGlobs* g = ModGetGlobs();
  // Must come first: receivers that depend directly on this class dispose themselves while it is
  // still published and its tables still work.
  TransBlock(ToWord(self) + 3, "unwd"_fc, self);
  DebugLogf(0x205, "modClassDispose: <Class '%Y'> is going away", self->sig);
  Undefine("TRot"_fc, self->sig);
  ModKernelEnter();
  TDict* subs = poolDetach(ToWord(self) + 3);
  ModKernelExit();
  delete subs;
  return g->cls.klass.pass("Dspo"_fc);
}

void modClassExtDispose(ClassData* self) { self->send("Dspo"_fc); }

void modClassUnwind(ClassData* self, ClassData* cls) {
  // Only direct subclasses react; their own 'Dspo' then broadcasts in turn, which reaches the
  // deeper levels.
  if (self->superclass == cls) self->send("Dspo"_fc);
}

}  // namespace

intptr_t modSubclass(ClassData* self, uint32_t sig, int32_t classDataSize, int32_t instanceDataSize);

// Handlers of the built-ins go straight into their tables: 'Defn' itself is one of them.
static void put(ClassData* c, uint32_t sel, Handler h) { c->methods->Define(sel, ToWord(h)); }

// The three method tables must exist before this runs, as put writes through them unchecked.
void modDefineBuiltins(ModGlobs* g) {
  ClassData* roo = &g->root.klass;
  put(roo, "Dspo"_fc, Hnd<modDispose>);
  put(roo, "unwd"_fc, Hnd<modUnwind>);
  put(roo, "GCls"_fc, Hnd<modClass>);
  put(roo, "poAd"_fc, Hnd<modAddPool>);
  put(roo, "poRm"_fc, Hnd<modRemPool>);
  put(roo, "poSt"_fc, Hnd<modSetPool>);
  put(roo, "poTs"_fc, Hnd<modTstPool>);
  put(roo, "Enum"_fc, Hnd<modEnum>);
  put(roo, "LkUp"_fc, Hnd<modLookup>);
  put(roo, "MdFl"_fc, Hnd<modSetFlags>);
  put(roo, "Clne"_fc, Hnd<modClone>);
  put(roo, "Defn"_fc, Hnd<modDefine>);
  put(roo, "UnDf"_fc, Hnd<modUndefine>);

  ClassData* cde = &g->cde.klass;
  put(cde, "Defn"_fc, Hnd<cdeDefine>);
  put(cde, "UnDf"_fc, Hnd<cdeUndefine>);
  put(cde, "FdKy"_fc, Hnd<modFindKey>);
  put(cde, "FdDa"_fc, Hnd<modFindData>);
  put(cde, "FdCt"_fc, Hnd<modFindCount>);
  put(cde, "FdEn"_fc, Hnd<modFindEnum>);
  put(cde, "GScs"_fc, Hnd<modSuperclass>);
  put(cde, "GCSg"_fc, Hnd<modClassSig>);
  put(cde, "New "_fc, Hnd<modNew>);
  put(cde, "NwMU"_fc, Hnd<modNewUnique>);
  put(cde, "NwMF"_fc, Hnd<modNewFrom>);
  put(cde, "NwHF"_fc, Hnd<modNewHandlerFrom>);
  put(cde, "NwCl"_fc, Hnd<modNewClone>);

  ClassData* cls = &g->cls.klass;
  put(cls, "SubC"_fc, Hnd<modSubclass>);
  put(cls, "Dspo"_fc, Hnd<modClassDispose>);
  put(cls, "ExDs"_fc, Hnd<modClassExtDispose>);
  put(cls, "unwd"_fc, Hnd<modClassUnwind>);
}

ModuleData::~ModuleData() {
  if (cls && !(flags & (kModDisposing | kModDisposed))) send("Dspo"_fc);
}

// Falls back to the '----' handler and reports that through dflt. A method defined with null
// yields the empty handler, so it does nothing and does not reach the fallback.
Handler modFindHandler(ModuleData* r, uint32_t sel, bool* dflt) {
  *dflt = false;
  TDict* t = lookupTable(r);
  if (!t) return nullptr;
  if (intptr_t h = t->Lookup(sel)) return FromWord<Handler>(h);
  intptr_t h = t->Lookup("----"_fc);
  *dflt = h != 0;
  return FromWord<Handler>(h);
}

ClassData* ModuleData::sigClass(uint32_t sig) const {
  for (ClassData* c = cls; c; c = c->superclass)
    if (c->sig == sig) return c;
  DEBUG_FAIL();
  return nullptr;
}

ModuleData* modInit(ClassData* cls) {
  auto* obj = static_cast<ModuleData*>(MemAlloc(cls->instanceSize));
  if (!obj) return nullptr;
  obj->cls = cls;
  obj->flags = kModAllocated;
  if (TThread* t = Thread()) t->handler_->SetPtr(&obj->owner);
  return obj;
}

// The source is 0 for the thread's defaults, kSrcNoMonitor, kSrcOwnMonitor, or else the address of
// an object whose monitor and owner are shared.
void modSetMonitorAndHandler(ModuleData* obj, intptr_t source) {
  TThread* t = Thread();
  TObjMonitor* mon = nullptr;
  TObjHandler* owner = t ? t->handler_ : nullptr;
  ModKernelEnter();
  if (source == kSrcNoMonitor) {
  } else if (source == kSrcOwnMonitor) {
    mon = new TObjMonitor{};
    if (t && t->defOwner_) owner = t->defOwner_->handler_;
  } else if (source) {
    auto* src = FromWord<ModuleData*>(source);
    mon = src->monitor;
    owner = src->owner;
  } else if (t) {
    // A default owner, when set, supplies both monitor and handler, so the two belong to the same
    // thread.
    TThread* d = t->defOwner_ ? t->defOwner_ : t;
    mon = d->defMonitor_;
    owner = d->handler_;
  }
  // This share is the one modDispose gives back.
  if (mon) ++mon->shares;
  obj->monitor = mon;
  ModKernelExit();
  if (owner) owner->SetPtr(&obj->owner);
}
