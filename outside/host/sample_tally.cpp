// Sample plug-in: '@Tly', a counter that also counts how often it was added to.
#include "spine/kernel.h"

namespace {

ClassData* gTallyClass = nullptr;

struct TallyData {
  intptr_t adds;
};

intptr_t tlyAdd(ModuleData* self, intptr_t n) {
  ++SliceOf<TallyData>(self, gTallyClass)->adds;
  return gTallyClass->pass("Add "_fc, n);
}

intptr_t tlyAdds(ModuleData* self) { return SliceOf<TallyData>(self, gTallyClass)->adds; }

void TallyClassBuild(ClassData* cls) {
  ModDefine(cls, "Add "_fc, Hnd<tlyAdd>);
  ModDefine(cls, "Adds"_fc, Hnd<tlyAdds>);
}

void TallyBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@Tly"_fc, 0, sizeof(TallyData), TallyClassBuild, &gTallyClass);
}

// Its parent comes from the other plug-in, in whichever order they load.
ModuleData* gTallyBoot = MakeBoot("@Cnt"_fc, TallyBootProc);

}  // namespace
