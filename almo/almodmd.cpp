// '@DMD': the controller of the provider model. It follows its store's provider
// object and routes provider messages to the member of its module's pool that
// claims them.
#include "almo/almodb.h"

#include "spine/kernel.h"

ClassData* gModelerClass = nullptr;

namespace {

// The modeler's data; guarded, as its controller data, by the store's monitor.
struct ModelerData {
  ModuleData* provider;  // the store's provider object, null when none
};

ModelerData* mdd(ModuleData* self) { return SliceOf<ModelerData>(self, gModelerClass); }

intptr_t modelerSetup(ModuleData* self, ModuleData* store, uint32_t sig, int32_t size) {
  *mdd(self) = ModelerData{};
  return gModelerClass->pass("Setu"_fc, store, sig, size);
}

void modelerStart(ModuleData* self, ModuleData*, ModuleData* provider) { mdd(self)->provider = provider; }

void modelerEnd(ModuleData* self, ModuleData* provider) {
  if (mdd(self)->provider == provider) mdd(self)->provider = nullptr;
}

ModuleData* modelerProvider(ModuleData* self) { return mdd(self)->provider; }

intptr_t modelerRoute(ModuleData* self, intptr_t p, uint32_t sel, intptr_t a0, intptr_t a1, intptr_t a2,
                      intptr_t a3, intptr_t a4, intptr_t a5, intptr_t a6) {
  DbData* d = DbDataOf(self);
  ModuleData* responder = nullptr;
  int found = 0;
  TransBlock(intptr_t(d->moduleSig), "FdRs"_fc, d->store, self, &responder, &found, sel, p, a0, a1, a2, a3);
  if (!responder) return kDbNoResponder;
  return responder->send(sel, d->store, self, p, a0, a1, a2, a3, a4, a5, a6);
}

void ModelerClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<modelerSetup>);
  ModDefine(cls, "PmSt"_fc, Hnd<modelerStart>);
  ModDefine(cls, "PmEd"_fc, Hnd<modelerEnd>);
  ModDefine(cls, "PmGP"_fc, Hnd<modelerProvider>);
  ModDefine(cls, "PmFR"_fc, Hnd<modelerRoute>);
}

void ModelerBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@DMD"_fc, 0, sizeof(ModelerData), ModelerClassBuild, &gModelerClass);
}

ModuleData* gModelerBoot = MakeBoot("@DB "_fc, ModelerBootProc);

}  // namespace
