// Condition lists: '@Cnd' as a platform's list of condition kinds, shown as rows of
// the provider tree under the platform's container; '@CnA', the list of the
// platform-neutral kinds, under 'PFSy' itself; '@TFC', the container 'PFSy'.
#include "almo/almo.h"
#include "almo/almopro.h"
#include "spine/kernel.h"
#include "tree/condint.h"
#include "tree/selector.h"

ClassData* gCondNeutralClass = nullptr;
ClassData* gFileSysRootClass = nullptr;

void CondListAdd(ModuleData* list, uint32_t kind, uint32_t textKey) {
  CondData* d = CondDataOf(list);
  if (!d->kinds) d->kinds = new TDict();
  d->kinds->Define(kind, textKey);
}

namespace {
constexpr uint32_t kRowTag = "SCn."_fc;
constexpr int kRowSize = 16;

ModuleData* storeOf(ModuleData* self) { return DbDataOf(self)->store; }

// The kind a record of the list's module stands for: 0 when it is no row.
uint32_t RowKind(ModuleData* self, int32_t row) {
  ModuleData* st = storeOf(self);
  uint8_t b[kRowSize] = {};
  if (!st || row <= 0 || uint32_t(st->send("TSDT"_fc, row)) != kCondRowType ||
      st->send("TSSD"_fc, row) != kRowSize || st->send("TSCM"_fc, row) != ToWord(self))
    return 0;
  st->send("TSRD"_fc, row, b, kRowSize);
  return _checkpersist(b, kRowTag, 256, 256) == 0 ? GetLE32(b + 8) : 0;
}

// The row of kind, kept as the thread of the kind on the module record; made (shared,
// owned by the module record) when missing. 0 when it cannot be made.
int32_t KindRow(ModuleData* self, uint32_t kind) {
  ModuleData* st = storeOf(self);
  const int32_t module = DbDataOf(self)->rootRef;
  int row = 0;
  if (st->send("TSHG"_fc, module, kind, &row) == 0 && RowKind(self, row) == kind) return row;
  row = int32_t(st->send("TSDN"_fc, kCondRowType, kRowSize, module));
  if (row <= 0) return 0;
  uint8_t b[kRowSize] = {};
  _initpersist(b, kRowTag, 256, 256);
  PutLE32(b + 8, kind);
  st->send("TSWD"_fc, row, b, kRowSize);
  st->send("TSSS"_fc, row);
  return st->send("TSHS"_fc, module, kind, row) == 0 ? row : 0;
}

// 'PmSt' (store, provider): shows a row per kind under the platform's container once
// the provider has it.
intptr_t cndListStart(ModuleData* self, ModuleData* store, ModuleData* provider) {
  const CondData* d = CondDataOf(self);
  if (!provider || store != storeOf(self) || !d->kinds || !d->platform || DbDataOf(self)->rootRef <= 0) return 0;
  const int32_t parent = int32_t(provider->send("PoGG"_fc, d->platform));
  if (parent <= 0) return 0;
  for (int i = 0; i < d->kinds->Count(); ++i) {
    const int32_t row = KindRow(self, uint32_t(d->kinds->KeyAt(i)));
    if (row > 0 && !provider->send("PmS?"_fc, row)) provider->send("PmSR"_fc, parent, row);
  }
  return 0;
}

// 'CnGT' (row): the kind of one of the list's rows, else 0.
intptr_t cndListKind(ModuleData* self, int32_t row) { return RowKind(self, row); }

// 'PGNm' (row, out, name kind): the text (text group, the kind's text key + name kind).
intptr_t cndListName(ModuleData* self, int32_t row, TString* out, int32_t nameKind) {
  if (!out) return kErrBadArgument;
  out->Clear();
  const CondData* d = CondDataOf(self);
  intptr_t key = 0;
  const uint32_t kind = RowKind(self, row);
  if (!kind || !d->kinds || !d->kinds->LookupOwn(kind, &key)) return kAlmoNoKey;
  return FindKString(d->textGroup, uint32_t(key) + uint32_t(nameKind), out) ? 0 : kAlmoNoKey;
}

intptr_t cndListFlags(ModuleData*, int32_t) { return kCondRowFlags; }

// '@CnA': the platform-neutral kinds.
intptr_t cnaSetup(ModuleData* self, ModuleData* owner) {
  const intptr_t r = gCondNeutralClass->pass("Setu"_fc, owner, kNeutralListModule, 0, kCondListRoot);
  CondSetTexts(self, kNeutralListTexts);
  const struct {
    uint32_t kind, key;
  } kinds[] = {{kNameKind, "NmB0"_fc},  {kSizeKind, "SzB0"_fc},     {kAttrKind, "AtB0"_fc},
               {kDateKind, "DtB0"_fc},  {kSavedKind, "SvB0"_fc},    {kSelectorKind, "SlB0"_fc},
               {kFileSysKind, "FSB0"_fc}, {kLoginKind, "LNB0"_fc}, {kRemoteKind, "RmB0"_fc},
               {kVolumeKind, "VNB0"_fc}};
  for (const auto& k : kinds) CondListAdd(self, k.kind, k.key);
  return r;
}

void CondNeutralClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<cnaSetup>);
  cls->send("poAd"_fc, "@ALM"_fc);
}

// '@TFC': makes the container 'PFSy' under the provider tree's root once, when no one
// has set the global, and tells the store's controllers, so that the platforms put
// their containers under it.
intptr_t tfcSetup(ModuleData*, ModuleData* store, intptr_t, intptr_t b) {
  return gFileSysRootClass->pass("Setu"_fc, store, kFileSysRootModule, b);
}

intptr_t tfcStart(ModuleData* self, ModuleData* store, ModuleData* provider) {
  const intptr_t r = gFileSysRootClass->pass("PmSt"_fc, store, provider);
  if (!provider || store != storeOf(self) || provider->send("PoGG"_fc, kCondListRoot)) return r;
  const int32_t c = int32_t(self->send("PoCC"_fc, 0, kCondListRoot, kFileSysRootTexts, kFileSysRootFlags));
  if (c <= 0) return r;
  provider->send("PoSG"_fc, kCondListRoot, c);
  store->send("TSTM"_fc);
  return r;
}

void FileSysRootClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<tfcSetup>);
  ModDefine(cls, "PmSt"_fc, Hnd<tfcStart>);
  cls->send("poAd"_fc, "@ALM"_fc);
}

void CondNeutralBoot(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@CnA"_fc, 0, 0, CondNeutralClassBuild, &gCondNeutralClass);
}
void FileSysRootBoot(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@TFC"_fc, 0, 0, FileSysRootClassBuild, &gFileSysRootClass);
}

ModuleData* gCondNeutralBoot = MakeBoot("@Cnd"_fc, CondNeutralBoot);
ModuleData* gFileSysRootBoot = MakeBoot("@PCO"_fc, FileSysRootBoot);
}  // namespace

void CondListBuild(ClassData* cls) {
  ModDefine(cls, "PmSt"_fc, Hnd<cndListStart>);
  ModDefine(cls, "CnGT"_fc, Hnd<cndListKind>);
  ModDefine(cls, "PGNm"_fc, Hnd<cndListName>);
  ModDefine(cls, "PGAb"_fc, Hnd<cndListFlags>);
}
