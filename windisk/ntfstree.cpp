// '@tnt', the NTFS catalog tree: '@tft' with its own sig and persist tag 'ntt.', file
// times in universal time, and file-match lists compatible only with NTFS trees.
#include "windisk/pcsubtree.h"

ClassData* gNtFsTreeClass = nullptr;

namespace {
intptr_t tntfsSetup(ModuleData* self) { return pctree::SubSetup<&gNtFsTreeClass>(self, pctree::kNtfsTag); }
uint32_t tntfsGetHashCompatibleSig(ModuleData*) { return "@tnt"_fc; }
// 'TGZI' (GMT offset, time zone, universal-time mark; each may be null): the mark is 1.
int tntfsGetTZInfo(ModuleData*, int32_t* gmt, int32_t* zone, int32_t* universal) {
  const int r = int(gNtFsTreeClass->pass("TGZI"_fc, gmt, zone, universal));
  if (universal) *universal = 1;
  return r;
}

void NtFsTreeClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<tntfsSetup>);
  ModDefine(cls, "Tghc"_fc, Hnd<tntfsGetHashCompatibleSig>);
  ModDefine(cls, "TGZI"_fc, Hnd<tntfsGetTZInfo>);
  pctree::SubClassBuild<&gNtFsTreeClass, "@tnt"_fc>(cls);
}
void NtFsTreeBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@tnt"_fc, 0, 0, NtFsTreeClassBuild, &gNtFsTreeClass);
}
ModuleData* gNtFsTreeBoot = MakeBoot("@tft"_fc, NtFsTreeBootProc);
}  // namespace
