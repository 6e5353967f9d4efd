// A test plug-in: '@TPg', which hears 'Intd', answers 'DyRo' with 5 and counts its disposal.
#include "spine/kernel.h"

namespace {

ClassData* gPlugClass = nullptr;

void plugIntd(ClassData*) { ++*FromWord<int*>(Lookup("TPgI"_fc, "TRot"_fc)); }
void plugDyRo(ClassData*, ModuleData*, int* result) { *result = 5; }

void PlugClassBuild(ClassData* cls) {
  ModDefineClass(cls, "Intd"_fc, Hnd<plugIntd>);
  ModDefineClass(cls, "DyRo"_fc, Hnd<plugDyRo>);
}

void PlugBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@TPg"_fc, 0, 0, PlugClassBuild, &gPlugClass);
}

ModuleData* gPlugBoot = MakeBoot("@roo"_fc, PlugBootProc);

}  // namespace
