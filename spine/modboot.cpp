// Class building at load: MakeBoot, '@boo', 'SubC', ModMain and '@ ui'.
#include <new>
#include <vector>

#include "spine/debuglog.h"
#include "spine/kernel.h"

// Creates the object system and builds classes in order of dependence. The first MakeBoot sets up
// the built-in classes; each boot object then waits in pool 'boot' until its parent class is
// announced with 'clsc', and its procedure calls ModBootClass. That announces the new class in
// turn, which wakes the boots waiting for it. ModMain starts the chain by announcing '@roo', and
// ModExit takes everything down.
void modDefineBuiltins(ModGlobs* g);

namespace {

ModGlobs* gGlobs = nullptr;

// A boot object: the awaited parent sig and the boot procedure follow the header.
struct BootData {
  // Must stay the first member: the same address is used as ModuleData and as BootData.
  ModuleData hdr;
  intptr_t parentSig;
  BootProc proc;
};

// Rounds state plus data up to a multiple of kSliceAlign. With a state of 4 and an alignment of 8,
// 1 byte of data would give 8 and 12 bytes would give 16.
int32_t sliceSize(int32_t dataSize) {
  return ((dataSize + kSliceStateSize) + (kSliceAlign - 1)) / kSliceAlign * kSliceAlign;
}

void bootSetup(BootData* self, uint32_t parentSig, BootProc proc) {
  self->parentSig = parentSig;
  self->proc = proc;
  // Joined last, so an announcement finds parentSig and proc already set.
  self->hdr.send("poAd"_fc, "boot"_fc);
}

void bootClassCreated(BootData* self, ClassData* cls, uint32_t sig) {
  if (static_cast<uint32_t>(self->parentSig) == sig && self->proc) self->proc(&self->hdr, cls);
}

// The object system comes into being with the first MakeBoot.
void modSetup() {
  // Comes first because modBuildClass asks Thread() for the owner of each class.
  thdMakeMain();
  auto* g = static_cast<ModGlobs*>(MemAlloc(sizeof(ModGlobs)));
  g->pools = new TDict();
  // Set before the first class is built: modBuildClass takes the '@mcl' address from it.
  gGlobs = g;
  ClassData* roo = &g->root.klass;
  // Not registered yet, so boots waiting for '@roo' stay idle until ModMain.
  modBuildClass(&g->root, "@roo"_fc, nullptr, kClassObjectSize, kModHeaderSize, false);
  modBuildClass(&g->cde, "@cde"_fc, roo, kClassObjectSize, sizeof(ClassData), true);
  modBuildClass(&g->cls, "@cls"_fc, &g->cde.klass, kClassObjectSize, sizeof(ClassData), true);
  modBuildClass(&g->mcl, "@mcl"_fc, &g->cde.klass, kClassObjectSize, 0, true);
  modBuildClass(&g->boo, "@boo"_fc, roo, kClassObjectSize, sizeof(BootData), true);
  // The root's metaclass inherits from '@cls'; every metaclass is an '@mcl'.
  g->root.meta.superclass = &g->cls.klass;
  g->root.meta.methods->SetParent(g->cls.klass.methods);
  for (ModuleClassData* mc : {&g->root, &g->cde, &g->cls, &g->mcl, &g->boo}) mc->meta.cls = &g->mcl.klass;
  modDefineBuiltins(g);
  g->boo.klass.methods->Define("Setu"_fc, ToWord(Hnd<bootSetup>));
  g->boo.klass.methods->Define("clsc"_fc, ToWord(Hnd<bootClassCreated>));
}

}  // namespace

ModGlobs* ModGetGlobs() { return gGlobs; }

void modBuildClass(ModuleClassData* mc, uint32_t sig, ClassData* parent, int32_t classObjSize,
                   int32_t instanceSize, bool registerSig) {
  ClassData& k = mc->klass;
  ClassData& m = mc->meta;
  k.flags = kModIsClass;
  k.cls = &m;
  k.instanceSize = instanceSize;
  k.sig = sig;
  k.superclass = parent;
  // The new table keeps a link to the parent's, so handlers defined there later are found too.
  if (parent && !parent->methods) parent->methods = new TDict();
  if (!k.methods) k.methods = new TDict(parent ? parent->methods : nullptr);

  m.flags = kModIsClass;
  m.cls = gGlobs ? &gGlobs->mcl.klass : nullptr;
  // A metaclass's instance is the class object, hence the class object's size.
  m.instanceSize = classObjSize;
  // Lowers the first character by one: '@DRK' has the metaclass sig '?DRK'.
  m.sig = sig - 0x01000000;
  m.superclass = parent ? parent->cls : nullptr;
  if (!m.methods) m.methods = new TDict(parent ? parent->cls->methods : nullptr);

  if (registerSig) {
    if (SpineLookup(sig)) DEBUG_FAIL();
    Define("TRot"_fc, sig, ToWord(&k));
  }
  // The metaclass shares its class's monitor and owner.
  if (TThread* t = Thread()) {
    t->handler_->SetPtr(&k.owner);
    t->handler_->SetPtr(&m.owner);
  }
  ModKernelEnter();
  k.monitor = new TObjMonitor{};
  k.monitor->shares = 2;
  m.monitor = k.monitor;
  poolAdd(&k, "clss"_fc);
  // The parent's address plus 3 names the pool of its subclasses, apart from the pool named by the
  // address itself.
  if (registerSig && parent) poolAdd(&k, ToWord(parent) + 3);
  ModKernelExit();
}

// New slices follow the inherited ones. With an inherited instance size of 48 and a slice of 16,
// instances take 64 bytes and this class's data starts at 48 plus the state size.
intptr_t modSubclass(ClassData* self, uint32_t sig, int32_t classDataSize, int32_t instanceDataSize) {
  int32_t classObjSize = self->cls->instanceSize + sliceSize(classDataSize);
  int32_t instanceSize = self->instanceSize + sliceSize(instanceDataSize);
  void* mem = MemAlloc(classObjSize);
  if (!mem) {
    DEBUG_FAIL();
    return 0;
  }
  auto* mc = new (mem) ModuleClassData{};
  mc->klass.sliceOffset = self->instanceSize + kSliceStateSize;
  mc->meta.sliceOffset = self->cls->instanceSize + kSliceStateSize;
  modBuildClass(mc, sig, self, classObjSize, instanceSize, true);
  // Set while extLoad runs a library's initialisers; the class then joins that plug-in's pool.
  if (auto* ext = FromWord<ModuleData*>(Lookup("Extn"_fc))) {
    DebugLogf(0x205, "modSubclass: extension <Class '%Y'> derives from <Class '%Y'>", sig, self->sig);
    mc->klass.send("poAd"_fc, ext);
  }
  return ToWord(&mc->klass);
}

// Sets the system up on demand, since static initialisers in different files run in no fixed
// order. If the parent is already registered, its announcement may have passed, so 'clsc' is sent
// to this boot alone.
ModuleData* MakeBoot(uint32_t parentSig, BootProc proc) {
  if (!gGlobs) modSetup();
  auto* b = FromWord<ModuleData*>(gGlobs->boo.klass.send("New "_fc));
  b->send("Setu"_fc, parentSig, proc);
  if (ClassData* parent = SpineLookup(parentSig)) Thread()->TaskSend(0, b, "clsc"_fc, parent, parentSig);
  return b;
}

ClassData* ModBootClass(ModuleData* bootObj, ClassData* parent, uint32_t sig, int32_t classDataSize,
                        int32_t instanceDataSize, ClassBuildProc build, ClassData** out) {
  auto* cls = FromWord<ClassData*>(parent->send("SubC"_fc, sig, classDataSize, instanceDataSize));
  // Stored before the announcement and before build, since handlers reach their data through this
  // variable.
  if (out) *out = cls;
  if (!cls) return nullptr;
  Thread()->TaskCall(0, TransThreadTask, "boot"_fc, "clsc"_fc, cls, sig);
  if (build) build(cls);
  // Scheduled rather than sent, because this normally runs inside the boot object's own 'clsc'
  // handler.
  Thread()->TaskSched(0, bootObj, "Dspo"_fc);
  return cls;
}

void ModExit() {
  ModGlobs* g = gGlobs;
  if (!g) return;
  // Method tables outlive their classes' disposal (lookups run through them).
  std::vector<TDict*> tables;
  // Kept aside, as the pools are still needed when the destructor has finished.
  TDict* pools = g->pools;
  for (ModuleClassData* mc : {&g->root, &g->cde, &g->cls, &g->mcl, &g->boo}) {
    tables.push_back(mc->klass.methods);
    tables.push_back(mc->meta.methods);
  }
  // The built-in classes end in reverse order, the root last: its disposal
  // takes every class built on it along. Their monitors go with them.
  g->~ModGlobs();
  // Cleared only after the destructor, whose disposals still use the globals.
  gGlobs = nullptr;
  for (TDict* t : tables) delete t;
  for (int i = 0, n = pools->Count(); i < n; ++i) delete FromWord<TDict*>(pools->ValueAt(i));
  delete pools;
  MemFree(g);
}

// Registers the root before announcing it, so SpineLookup finds it while the waiting boots run.
void ModMain() {
  ClassData* root = &gGlobs->root.klass;
  Define("TRot"_fc, "@roo"_fc, ToWord(root));
  Thread()->TaskCall(0, TransThreadTask, "boot"_fc, "clsc"_fc, root, "@roo"_fc);
}

// ---- '@ ui': objects of its subclasses live on the user-interface thread ----

ClassData* gModuleUIClass = nullptr;

namespace {

// With an anchor under 'ThUI', 'NwMF' makes the object relative to it; without one, creation is
// the ordinary one. That goes through pass, because sending 'New ' to self would come straight
// back here.
ModuleData* modUINew(ClassData* self) {
  if (intptr_t anchor = Lookup("ThUI"_fc)) return FromWord<ModuleData*>(self->send("NwMF"_fc, anchor));
  return FromWord<ModuleData*>(gModuleUIClass->pass("New "_fc));
}

void ModuleUIClassBuild(ClassData* cls) { ModDefineClass(cls, "New "_fc, Hnd<modUINew>); }

void ModuleUIBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@ ui"_fc, 1, 1, ModuleUIClassBuild, &gModuleUIClass);
}

ModuleData* gModuleUIBoot = MakeBoot("@roo"_fc, ModuleUIBootProc);

}  // namespace
