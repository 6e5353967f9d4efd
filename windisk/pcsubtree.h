// What the FAT32 and NTFS trees add to '@tft': their class sig and persist tag. The
// root record, node forms and top header then carry the tag through '@tft's own
// handlers; the top form keeps 'vft.'.
#pragma once

#include "windisk/treefat.h"

namespace pctree {
template <ClassData** Cls>
intptr_t SubSetup(ModuleData* self, uint32_t tag) {
  SliceState(self, *Cls) |= kSliceSetUp;
  const intptr_t r = (*Cls)->pass("Setu"_fc);
  VFatTreeSetTag(self, tag);
  return r;
}
template <ClassData** Cls>
intptr_t SubDispose(ModuleData* self) {
  SliceState(self, *Cls) |= kSliceTornDown;
  return (*Cls)->pass("Dspo"_fc);
}
template <uint32_t Sig>
uint32_t SubClassSig(ModuleData*) {
  return Sig;
}
template <uint32_t Sig>
int SubXFindClass(ModuleData* cls, uint32_t sig, ClassData** out) {
  if (sig == Sig && out) *out = static_cast<ClassData*>(cls);
  return 0;
}
// Defines 'Dspo', 'Tgcs', the class-level 'Txfc' and the pools of a PC tree subclass
// whose sig is Sig; 'Setu' is the subclass's own (it names the tag).
template <ClassData** Cls, uint32_t Sig>
void SubClassBuild(ClassData* cls) {
  ModDefine(cls, "Dspo"_fc, Hnd<SubDispose<Cls>>);
  ModDefine(cls, "Tgcs"_fc, Hnd<SubClassSig<Sig>>);
  ModDefineClass(cls, "Txfc"_fc, Hnd<SubXFindClass<Sig>>);
  cls->send("poAd"_fc, intptr_t("Main"_fc));
  cls->send("poAd"_fc, intptr_t("Tree"_fc));
}
}  // namespace pctree
