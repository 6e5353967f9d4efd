// '@ATR': the storage-set tracker, its set-up and the provider's record of each set.
#include "vaults/atra.h"

#include <atomic>
#include <new>

#include "spine/kernel.h"
#include "vaults/atraint.h"

ClassData* gAtraClass = nullptr;

namespace {

// The provider of the last tracker made; read by the class-level hooks on any thread.
std::atomic<ModuleData*> gClassProvider{nullptr};

// ---- Handlers ----

intptr_t atraSetup(ModuleData* self, ModuleData* mainStore, ModuleData* provider) {
  AtraData* d = new (AtraDataOf(self)) AtraData();
  SliceState(self, gAtraClass) |= kSliceSetUp;
  gAtraClass->pass("Setu"_fc);
  d->mainStore = mainStore;
  d->provider = provider;
  self->send("poAd"_fc, "Main"_fc);
  if (mainStore) self->send("poAd"_fc, ToWord(mainStore));
  return 0;
}

intptr_t atraDispose(ModuleData* self) {
  if ((SliceState(self, gAtraClass) & (kSliceSetUp | kSliceTornDown)) == kSliceSetUp) {
    AtraData* d = AtraDataOf(self);
    ModuleData* mine = d->provider;
    gClassProvider.compare_exchange_strong(mine, nullptr);
    d->~AtraData();
    SliceState(self, gAtraClass) |= kSliceTornDown;
  }
  return gAtraClass->pass("Dspo"_fc);
}

ModuleData* atraStart(ClassData* cls, ModuleData* mainStore, ModuleData* provider) {
  auto* t = FromWord<ModuleData*>(cls->send("NwMU"_fc));
  if (!t) return nullptr;
  t->send("Setu"_fc, mainStore, provider);
  gClassProvider.store(provider);
  return t;
}

void AtraClassBuild(ClassData* cls) {
  ModDefineClass(cls, kAtraStart, Hnd<atraStart>);
  ModDefine(cls, "Setu"_fc, Hnd<atraSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<atraDispose>);
  cls->send("poAd"_fc, kAtraClassPool);
}

void AtraBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kAtraSig, 0, sizeof(AtraData), AtraClassBuild, &gAtraClass);
}

ModuleData* gAtraBoot = MakeBoot("@roo"_fc, AtraBootProc);

}  // namespace

ModuleData* AtraClassProvider() { return gClassProvider.load(); }
