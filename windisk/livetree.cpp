// The live tree classes '@VFL', '@F3L' and '@NLT': one set of handlers over the
// three catalog tree classes; their instance data, the volume reference, and the
// permission answers. The scans live in livescan.cpp and livenodes.cpp.
#include <new>

#include "spine/debuglog.h"
#include "windisk/livetreeint.h"
#include "tree/treeclass.h"
#include "windisk/pcvolrec.h"
#include "windisk/treefat.h"

ClassData* gVFatLvTreeClass = nullptr;
ClassData* gVFat32LvTreeClass = nullptr;
ClassData* gNtFsLvTreeClass = nullptr;

ClassData* LvTreeClass(ModuleData* self) {
  for (ClassData* c = self->cls; c; c = c->superclass)
    if (c == gVFatLvTreeClass || c == gVFat32LvTreeClass || c == gNtFsLvTreeClass) return c;
  return nullptr;
}

LiveTreeInstanceData* LvTreeData(ModuleData* self) {
  ClassData* c = LvTreeClass(self);
  if (!c || SliceState(self, c) != kSliceSetUp) return nullptr;
  return *SliceOf<LiveTreeInstanceData*>(self, c);
}

namespace {

constexpr uint32_t kCachedSels[kHCount] = {"tndr"_fc, "Tmph"_fc, "Tpth"_fc, "Tnid"_fc,
                                           "Tadd"_fc, "tadf"_fc, "Tfen"_fc, "Tdln"_fc};

// 'Setu': passed on; then the instance data, and the handlers scans call directly.
// Without memory for the instance data the tree answers -625 and stays unusable.
intptr_t lvtrSetup(ModuleData* self) {
  ClassData* cls = LvTreeClass(self);
  const intptr_t r = cls->pass("Setu"_fc);
  auto* d = new (std::nothrow) LiveTreeInstanceData();
  if (!d) return lvtr::kErrLowMemory;
  *SliceOf<LiveTreeInstanceData*>(self, cls) = d;
  SliceState(self, cls) = kSliceSetUp;
  for (int i = 0; i < kHCount; ++i) d->handlers[i] = FromWord<Handler>(self->send("LkUp"_fc, kCachedSels[i]));
  return r;
}

// Frees the error records left unreported.
void FreeErrors(LiveTreeInstanceData* d) {
  while (LvTreeError* e = d->errors) {
    d->errors = e->next;
    delete e;
  }
}

intptr_t lvtrDispose(ModuleData* self) {
  ClassData* cls = LvTreeClass(self);
  if (LiveTreeInstanceData* d = LvTreeData(self)) {
    if (d->provider) self->send("poRm"_fc, d->provider);
    FreeErrors(d);
    delete d;
    *SliceOf<LiveTreeInstanceData*>(self, cls) = nullptr;
    SliceState(self, cls) |= kSliceTornDown;
  }
  return cls->pass("Dspo"_fc);
}

// 'Tsrn' (provider, refnum): leaves the old provider's pool, joins the new one's;
// with both, the time-zone words of the volume record.
intptr_t lvtrSetVolRef(ModuleData* self, ModuleData* provider, int32_t refnum) {
  LiveTreeInstanceData* d = LvTreeData(self);
  if (!d) return lvtr::kErrLowMemory;
  if (d->provider) self->send("poRm"_fc, d->provider);
  d->provider = provider;
  if (provider) self->send("poAd"_fc, provider);
  d->refnum = refnum;
  if (provider && refnum) {
    DbvData rec;
    if (provider->send("VpFc"_fc, refnum, &rec) == 0) self->send("TSZI"_fc, rec.bias, rec.standardBias);
  }
  return 0;
}

// 'Tnew' (provider, refnum): an empty tree of kind 'Disk' for the volume.
intptr_t lvtrNew(ModuleData* self, ModuleData* provider, int32_t refnum) {
  TTreeDate date;
  if (intptr_t r = LvTreeClass(self)->pass("Tnew"_fc, "Disk"_fc, &date)) return r;
  return lvtrSetVolRef(self, provider, refnum);
}

// 'Tred' (provider, refnum, the four words of the catalog read).
intptr_t lvtrRead(ModuleData* self, ModuleData* provider, int32_t refnum, intptr_t a, intptr_t b, intptr_t c,
                  intptr_t e) {
  if (intptr_t r = LvTreeClass(self)->pass("Tred"_fc, a, b, c, e)) return r;
  return lvtrSetVolRef(self, provider, refnum);
}

// 'PoXD' (-, -, refnum): the keyed-store entry of the tree's volume went: the tree
// is left without a volume and its pool is told, each member heard.
intptr_t lvtrVolDel(ModuleData* self, intptr_t, intptr_t, int32_t refnum) {
  LiveTreeInstanceData* d = LvTreeData(self);
  if (!d || !d->refnum || refnum != d->refnum) return 0;
  lvtrSetVolRef(self, nullptr, 0);
  TransBlock(self, "XTMd"_fc, self, 0, self);
  return 0;
}

// 'TBCL' (list): the parent's columns, without the backup date before any backup.
intptr_t lvtrBrGetColList(ModuleData* self, RNList* list) {
  if (intptr_t r = LvTreeClass(self)->pass("TBCL"_fc, list)) return r;
  if (list && TreeNodeSpace(self)->TopWide(treefmt::kTopBackupDate) == 0) list->Del(int32_t("tbbd"_fc));
  return 0;
}

intptr_t lvtrGetVolRef(ModuleData* self) {
  LiveTreeInstanceData* d = LvTreeData(self);
  return d ? d->refnum : 0;
}

intptr_t lvtrAllow(ModuleData*) { return 1; }
intptr_t lvtrAllowSubvolume(ModuleData* self, int32_t node) {
  return node != int32_t(self->send("Troo"_fc)) ? 1 : 0;
}

void LiveTreeClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<lvtrSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<lvtrDispose>);
  ModDefine(cls, "Tnew"_fc, Hnd<lvtrNew>);
  ModDefine(cls, "Tred"_fc, Hnd<lvtrRead>);
  ModDefine(cls, "PoXD"_fc, Hnd<lvtrVolDel>);
  ModDefine(cls, "TBCL"_fc, Hnd<lvtrBrGetColList>);
  ModDefine(cls, "TGVR"_fc, Hnd<lvtrGetVolRef>);
  ModDefine(cls, "Tsrn"_fc, Hnd<lvtrSetVolRef>);
  ModDefine(cls, "TAOp"_fc, Hnd<lvtrAllow>);
  ModDefine(cls, "TASe"_fc, Hnd<lvtrAllow>);
  ModDefine(cls, "TASV"_fc, Hnd<lvtrAllowSubvolume>);
  LiveTreeParts().Build(cls);
}

template <ClassData** Out, uint32_t Sig>
void LiveTreeBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, Sig, 0, int32_t(sizeof(LiveTreeInstanceData*)), LiveTreeClassBuild, Out);
}
ModuleData* gVFatLvTreeBoot = MakeBoot("@tft"_fc, LiveTreeBootProc<&gVFatLvTreeClass, "@VFL"_fc>);
ModuleData* gVFat32LvTreeBoot = MakeBoot("@tf3"_fc, LiveTreeBootProc<&gVFat32LvTreeClass, "@F3L"_fc>);
ModuleData* gNtFsLvTreeBoot = MakeBoot("@tnt"_fc, LiveTreeBootProc<&gNtFsLvTreeClass, "@NLT"_fc>);

}  // namespace
