// The tree conversion module 'FSUC': fills a tree from another, of the same class by
// copying its node space, of another through a converter found on pool 'TRCN'.
#include "almo/almodb.h"
#include "spine/kernel.h"
#include "tree/treeclass.h"

ClassData* gTreeConvertClass = nullptr;

int TreeCopyWhole(ModuleData* src, ModuleData* dst) {
  TreeData* s = TreeDataOf(src);
  const int changed = s->changed;
  src->send("Tchg"_fc);
  s->changed = changed;
  auto image = std::make_unique<TMemory>();
  if (s->nodes->Image(image.get()) != 0) return kErrNoMemory;
  if (int e = TreeDataOf(dst)->nodes->Load(std::move(image))) return e;
  if (int e = int(dst->send("Trdm"_fc))) return e;
  dst->send("Tsba"_fc);
  return 0;
}

namespace {
constexpr uint32_t kConvertModule = "FSUC"_fc;
constexpr uint32_t kConverterPool = "TRCN"_fc;

intptr_t fsucSetup(ModuleData*, ModuleData* store) {
  return gTreeConvertClass->pass("Setu"_fc, store, kConvertModule, 0);
}

// 'FStc' (source tree, destination tree, interaction mode): 0, or the code of the
// copy or the converter; kErrNotSupported when no converter bids for the pair.
int fsucConvert(ModuleData*, ModuleData* src, ModuleData* dst, intptr_t) {
  if (!src || !dst || src == dst || !IsKindOf(src->cls, gTreeClass) || !IsKindOf(dst->cls, gTreeClass))
    return kErrBadArgument;
  const uint32_t from = uint32_t(src->send("Tgcs"_fc)), to = uint32_t(dst->send("Tgcs"_fc));
  if (from == to) return TreeCopyWhole(src, dst);
  ClassData* cls = nullptr;
  int32_t bid = 0;
  TransBlock(intptr_t(kConverterPool), "Txco"_fc, from, to, &cls, &bid);
  if (!cls || bid <= 0) return kErrNotSupported;
  ModuleData* cvt = FromWord<ModuleData*>(cls->send("New "_fc));
  if (!cvt) return kErrNoMemory;
  cvt->send("Setu"_fc, src, dst);
  const int r = int(cvt->send("TCon"_fc));
  cvt->send("Dspo"_fc);
  return r;
}

void TreeConvertClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<fsucSetup>);
  ModDefine(cls, "FStc"_fc, Hnd<fsucConvert>);
}
void TreeConvertBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@FSU"_fc, 0, 0, TreeConvertClassBuild, &gTreeConvertClass);
}
ModuleData* gTreeConvertBoot = MakeBoot("@DB "_fc, TreeConvertBootProc);
}  // namespace
