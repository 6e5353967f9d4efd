// '@EDi': finds the progress pane of an execution for its status displays.
#include "foreman/exdisc.h"

#include <new>

#include "spine/kernel.h"

// Looks up an execution's owner pane by broadcast and keeps the pointer for later requests. 'Setu'
// builds the slice that the other handlers read, so it has to come first. The name has to arrive
// through 'exdn' before 'StFO', because the broadcast passes it along.
ClassData* gExecDiscClass = nullptr;

namespace {

ExecDiscData* dd(ModuleData* self) { return SliceOf<ExecDiscData>(self, gExecDiscClass); }

intptr_t exdiSetup(ModuleData* self) {
  new (dd(self)) ExecDiscData();
  SliceState(self, gExecDiscClass) |= kSliceSetUp;
  return gExecDiscClass->pass("Setu"_fc);
}

intptr_t exdiDispose(ModuleData* self) {
  // Without a finished 'Setu' there is no constructed ExecDiscData here, and running its
  // destructor would work on raw memory.
  if (SliceState(self, gExecDiscClass) & kSliceSetUp) dd(self)->~ExecDiscData();
  SliceState(self, gExecDiscClass) |= kSliceTornDown;
  return gExecDiscClass->pass("Dspo"_fc);
}

intptr_t exdiSetName(ModuleData* self, const TString* name) {
  dd(self)->name = name ? *name : TString();
  return 0;
}

ModuleData* exdiFindOwner(ModuleData* self, intptr_t a) {
  ExecDiscData* d = dd(self);
  // A miss leaves owner null, so the next call broadcasts again. After a hit, a is ignored.
  if (!d->owner) TransBlock("PExH"_fc, "ExPN"_fc, &d->owner, &d->name, a, 0);
  return d->owner;
}

intptr_t exdiCloseOwner(ModuleData*) { return 0; }

void ExecDiscClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<exdiSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<exdiDispose>);
  ModDefine(cls, "exdn"_fc, Hnd<exdiSetName>);
  ModDefine(cls, "StFO"_fc, Hnd<exdiFindOwner>);
  ModDefine(cls, "StCO"_fc, Hnd<exdiCloseOwner>);
}

void ExecDiscBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kExecDiscSig, 0, sizeof(ExecDiscData), ExecDiscClassBuild, &gExecDiscClass);
}

ModuleData* gExecDiscBoot = MakeBoot("@roo"_fc, ExecDiscBootProc);

}  // namespace
