// '@tf3', the FAT32 catalog tree: '@tft' with its own sig and persist tag 'f3t.'.
#include "windisk/pcsubtree.h"

ClassData* gVFat32TreeClass = nullptr;

namespace {
intptr_t tfat32Setup(ModuleData* self) { return pctree::SubSetup<&gVFat32TreeClass>(self, pctree::kFat32Tag); }

void VFat32TreeClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<tfat32Setup>);
  pctree::SubClassBuild<&gVFat32TreeClass, "@tf3"_fc>(cls);
}
void VFat32TreeBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@tf3"_fc, 0, 0, VFat32TreeClassBuild, &gVFat32TreeClass);
}
ModuleData* gVFat32TreeBoot = MakeBoot("@tft"_fc, VFat32TreeBootProc);
}  // namespace
