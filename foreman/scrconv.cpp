// '@Scr' conversions: an immediate script saved as a scheduled script of the
// matching type, and a planned run's selection copied into another script.
#include <cstring>
#include <utility>

#include "almo/almocsp.h"
#include "foreman/scrint.h"
#include "vaults/arcrec.h"

namespace {

ScrData* sd(ModuleData* self) { return ScrDataOf(self); }
ModuleData* storeOf(ModuleData* self) { return sd(self)->store; }

// A step's nonzero answer as the answer of a call that gives a record on success.
intptr_t failure(intptr_t code) { return code < 0 ? code : -1; }

// Deletes a record nothing else should keep: its references go, and it goes at the
// next collection with what only it holds.
void deleteRecord(ModuleData* st, int32_t r) {
  st->send("TSDR"_fc, r);
  st->send("TSDU"_fc, r);
}

// A part of script a to copy into script b under one key.
struct PartCopy {
  int32_t from = 0;           // a's part
  ModuleData* mod = nullptr;  // the module of its kind
  int32_t to = 0;             // b's part of that kind, made when missing
};

// 0 with *c filled; 1 when a has no part under key; -1 when its kind has no module
// or b's part cannot be had.
int partPair(ModuleData* self, int32_t a, int32_t b, uint32_t key, PartCopy* c) {
  c->from = ScrPart(self, a, key);
  if (!c->from) return 1;
  const intptr_t kind = storeOf(self)->send("TSDT"_fc, c->from);
  c->mod = kind > 0 ? FromWord<ModuleData*>(self->send("CSDM"_fc, uint32_t(kind))) : nullptr;
  c->to = c->mod ? int32_t(self->send("CSMA"_fc, b, uint32_t(kind), key)) : 0;
  return c->to > 0 ? 0 : -1;
}

// Copies a list part: its entries, then the snapshot chosen (storage-set lists) or the
// destination record (volume lists) when the source has one. 0 or the first code.
intptr_t copyList(ModuleData* self, int32_t a, int32_t b, uint32_t key, bool sets) {
  PartCopy c;
  if (const int found = partPair(self, a, b, key, &c)) return found > 0 ? 0 : -1;
  RNList list;
  if (const intptr_t r = c.mod->send("CSGH"_fc, c.from, &list)) return r;
  if (const intptr_t r = c.mod->send("CSSH"_fc, c.to, &list)) return r;
  if (sets) {
    SnapBlock snap;
    if (c.mod->send("AGSn"_fc, c.from, &snap) != 0) return 0;
    return c.mod->send("ASSn"_fc, c.to, &snap);
  }
  uint8_t record[kCslDestSize];
  std::memset(record, 0, sizeof record);
  if (c.mod->send("VGDs"_fc, c.from, record) != 0) return 0;
  return c.mod->send("VSDs"_fc, c.to, record);
}

// Gives b a duplicate of a's item part; the part b had is deleted. 0 or the code.
intptr_t copyItem(ModuleData* self, int32_t a, int32_t b, uint32_t key) {
  PartCopy c;
  if (const int found = partPair(self, a, b, key, &c)) return found > 0 ? 0 : -1;
  ModuleData* st = storeOf(self);
  const intptr_t copy = c.mod->send("CSDp"_fc, c.from);
  if (copy <= 0) return failure(copy);
  if (const intptr_t r = st->send("TSAS"_fc, b, key, int32_t(copy))) {
    deleteRecord(st, int32_t(copy));
    return failure(r);
  }
  if (c.to != copy) deleteRecord(st, c.to);
  return 0;
}

struct ListPart {
  uint32_t key;
  bool sets;
};
constexpr ListPart kListParts[] = {
    {kScrSourceVols, false}, {kScrSourceSets, true}, {kScrDestVols, false}, {kScrDestSets, true}};

// Copies a's parts into b in their order: 0 or the first step's code.
intptr_t copyParts(ModuleData* self, int32_t a, int32_t b) {
  for (const ListPart& p : kListParts) {
    if (const intptr_t r = copyList(self, a, b, p.key, p.sets)) return r;
  }
  for (uint32_t key : {kScrSelector, kScrOptions}) {
    if (const intptr_t r = copyItem(self, a, b, key)) return r;
  }
  return 0;
}

// Converts s's options to the option type: 0 without options, else 'OpCv''s answer.
intptr_t convertOptions(ModuleData* self, int32_t s, uint32_t optionType) {
  const int32_t opts = ScrPart(self, s, kScrOptions);
  if (!opts) return 0;
  ModuleData* o = sd(self)->options;
  return o ? o->send("OpCv"_fc, opts, optionType) : -1;
}

intptr_t scrConvTest(ModuleData* self, int32_t s) {
  const ScriptTypeInfo* row = ScriptTypeOf(ScrType(self, s));
  return row && row->convertsTo ? 1 : 0;
}

intptr_t scrConvert(ModuleData* self, int32_t a, const TString* name) {
  const ScriptTypeInfo* row = ScriptTypeOf(ScrType(self, a));
  if (!row || !row->convertsTo || !name) return -1;
  const intptr_t made = self->send("CSCr"_fc, row->convertsTo);
  if (made <= 0) return -1;
  const int32_t s = int32_t(made);
  intptr_t r = copyParts(self, a, s);
  if (r == 0) r = convertOptions(self, s, row->convertsOptions);
  const bool enlisting = r == 0;
  if (enlisting) r = self->send("CSEL"_fc, s, name);
  if (r == 0) r = self->send("CSSS"_fc, s, 1);
  if (r == 0) return s;
  // The half-made script goes, with the parts only it holds.
  if (enlisting) self->send("PFog"_fc, s, 0);
  deleteRecord(storeOf(self), s);
  return failure(r);
}

intptr_t scrCopySet(ModuleData* self, ScriptExecBlock* block, int32_t s, RNList* sources, int32_t destination,
                    int32_t actionKind) {
  ScrData* d = sd(self);
  ModuleData* st = d->store;
  const int32_t src = int32_t(self->send("CSMA"_fc, s, "VOL#"_fc, kScrSourceVols));
  if (!src || !d->volumes) return -1;
  if (const intptr_t r = d->volumes->send("CSSH"_fc, src, sources)) return r;
  const int32_t dst = int32_t(self->send("CSMA"_fc, s, "ARC#"_fc, kScrDestSets));
  if (!dst || !d->storageSets) return -1;
  RNList one;
  one.Add(destination);
  if (const intptr_t r = d->storageSets->send("CSSH"_fc, dst, &one)) return r;
  const int32_t from = block->script;
  const int32_t selector = ScrPart(self, from, kScrSelector), options = ScrPart(self, from, kScrOptions);
  if (!selector || !options) return -1;
  for (const auto& [key, item] : {std::pair{kScrSelector, selector}, std::pair{kScrOptions, options}}) {
    if (const intptr_t r = st->send("TSAS"_fc, s, key, item)) return failure(r);
  }
  block->script = s;
  block->runEntry = int32_t(self->send("SStR"_fc, s, &block->when, destination, actionKind));
  return block->runEntry ? 0 : -1;
}

}  // namespace

void ScrDefineConversion(ClassData* cls) {
  ModDefine(cls, "SCv?"_fc, Hnd<scrConvTest>);
  ModDefine(cls, "SCvt"_fc, Hnd<scrConvert>);
  ModDefine(cls, "SCyS"_fc, Hnd<scrCopySet>);
}
