// The line list.
#include "facade/box.h"

#include <new>

ClassData* gBoxClass = nullptr;

BoxData* BoxDataOf(ModuleData* box) { return SliceOf<BoxData>(box, gBoxClass); }

namespace {
using Obj = ModuleData;
void BoxClassBuild(ClassData*) {}
void BoxBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@BOX"_fc, 1, sizeof(BoxData), BoxClassBuild, &gBoxClass);
}
Obj* gBoxBoot = MakeBoot("@SLD"_fc, BoxBootProc);
}  // namespace
