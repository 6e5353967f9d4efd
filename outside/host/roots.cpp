// '@HRC': the provider tree's roots of volumes and storage sets.
#include "roots.h"

#include "almo/almo.h"
#include "almo/almodb.h"
#include "spine/kernel.h"

// Gives the provider tree its two top containers when the store's provider starts. Both handlers
// pass their message to the parent class first, and the start handler then makes what is missing.
// The globals kept by the provider record what exists, so repeated starts add nothing.
ClassData* gHostRootsClass = nullptr;

namespace {

constexpr uint32_t kRootFlags = 0x40000002;

struct Root {
  uint32_t global;
  int32_t texts;
};
constexpr Root kRoots[] = {{"PVol"_fc, kVolumesRootTexts}, {"PArc"_fc, kSetsRootTexts}};

// The module number replaces the caller's third argument.
intptr_t hrcSetup(ModuleData*, ModuleData* store, intptr_t, intptr_t b) {
  return gHostRootsClass->pass("Setu"_fc, store, kHostRootsModule, b);
}

intptr_t hrcStart(ModuleData* self, ModuleData* store, ModuleData* provider) {
  const intptr_t r = gHostRootsClass->pass("PmSt"_fc, store, provider);
  if (!provider || store != DbDataOf(self)->store) return r;
  bool made = false;
  for (const Root& root : kRoots) {
    if (provider->send("PoGG"_fc, root.global)) continue;
    const int32_t c = int32_t(self->send("PoCC"_fc, 0, root.global, root.texts, kRootFlags));
    // A failed container leaves its global unset, so a later start tries again.
    if (c <= 0) continue;
    provider->send("PoSG"_fc, root.global, c);
    made = true;
  }
  // Sent once after the loop, when the globals are set; the start it causes finds them and doesn't
  // send again.
  if (made) store->send("TSTM"_fc);
  return r;
}

void HostRootsClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<hrcSetup>);
  ModDefine(cls, "PmSt"_fc, Hnd<hrcStart>);
}

void HostRootsBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@HRC"_fc, 0, 0, HostRootsClassBuild, &gHostRootsClass);
}

ModuleData* gHostRootsBoot = MakeBoot("@PCO"_fc, HostRootsBootProc);

}  // namespace
