// '@MVR' MacVRem: a Mac client volume opened for an operation; its set-up and disposal.
#include <new>

#include "hfsdisk/macvrem.h"
#include "spine/kernel.h"

// Creates the class at boot and builds and destroys its slice of each object. The boot procedure
// fills gMacVRemClass, through which MacVRemOf finds the slice, and the class build gathers the
// methods of the other modules. Set-up makes this slice before passing to the parent, and disposal
// goes the other way round.
ClassData* gMacVRemClass = nullptr;

MacVRemData* MacVRemOf(ModuleData* self) { return SliceOf<MacVRemData>(self, gMacVRemClass); }

namespace {

MacVRemData* vd(ModuleData* self) { return MacVRemOf(self); }

intptr_t mvrSetup(ModuleData* self, ModuleData* store, int32_t station, int32_t volume, ModuleData* connection) {
  MacVRemData* d = new (vd(self)) MacVRemData();
  // Marked before the parent's set-up, so that disposal still destroys this slice if the parent
  // fails.
  SliceState(self, gMacVRemClass) = kSliceSetUp;
  const intptr_t r = gMacVRemClass->pass("Setu"_fc, store, station, volume, connection, 0, 0);
  d->dataHeader = macfetch::kDataHeader;
  d->rsrcHeader = macfetch::kRsrcHeader;
  d->infoHeader = macfetch::kInfoHeader;
  d->trailer = macfetch::kTrailer;
  return r;
}

intptr_t mvrDispose(ModuleData* self) {
  if (SliceState(self, gMacVRemClass) == kSliceSetUp) {
    MacVRemData* d = vd(self);
    if (ModuleData* f = d->stateFile) {
      d->stateFile = nullptr;
      f->send("Dspo"_fc);
    }
    d->~MacVRemData();
    // The changed state keeps a second 'Dspo' from running the destructor again.
    SliceState(self, gMacVRemClass) |= kSliceTornDown;
  }
  return gMacVRemClass->pass("Dspo"_fc);
}

void MacVRemClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<mvrSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<mvrDispose>);
  MacVScanBuild(cls);
  MacVPrivBuild(cls);
  MacVDelBuild(cls);
  MacVOpsBuild(cls);
  MacVDumpBuild(cls);
  MacVStateBuild(cls);
  MacVFetchBuild(cls);
}

void MacVRemBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kMacVRemSig, 0, sizeof(MacVRemData), MacVRemClassBuild, &gMacVRemClass);
}

ModuleData* gMacVRemBoot = MakeBoot(kMacVRemTrackSig, MacVRemBootProc);

}  // namespace
