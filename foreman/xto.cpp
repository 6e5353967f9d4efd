// '@XTO': the backup execution: its set-up, the loop over the pairs of source and
// destination, logins, items, summaries and the end of the run.
#include <new>

#include "foreman/scripts.h"
#include "foreman/xtoint.h"

ClassData* gExtoClass = nullptr;

namespace {

ExtoData* xd(ModuleData* self) { return ExtoDataOf(self); }

intptr_t extoSetup(ModuleData* self, ModuleData* store, int32_t script, int32_t run) {
  new (xd(self)) ExtoData();
  SliceState(self, gExtoClass) |= kSliceSetUp;
  return gExtoClass->pass("Setu"_fc, store, script, run);
}

intptr_t extoDispose(ModuleData* self) {
  if (SliceState(self, gExtoClass) & kSliceSetUp) {
    ExtoData* d = xd(self);
    delete d->sources;
    d->~ExtoData();
  }
  SliceState(self, gExtoClass) |= kSliceTornDown;
  return gExtoClass->pass("Dspo"_fc);
}

intptr_t extoXFind(ClassData*, uint32_t type, ClassData** out) {
  if (type == kScrBackup || type == kScrArchive) *out = gExtoClass;
  return 0;
}

void ExtoClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<extoSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<extoDispose>);
  ModDefine(cls, "Esgt"_fc, Hnd<extoGetTree>);
  ModDefineClass(cls, "XEFd"_fc, Hnd<extoXFind>);
  cls->send("poAd"_fc, gExecClass);
}

void ExtoBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kExtoSig, 0, sizeof(ExtoData), ExtoClassBuild, &gExtoClass);
}

ModuleData* gExtoBoot = MakeBoot(kExecSig, ExtoBootProc);

}  // namespace
