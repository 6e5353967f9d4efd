// '@PCO': containers, named groups that modelers put their providers in.
#include "almo/almo.h"
#include "almo/almopint.h"
#include "spine/kernel.h"

// Makes and names container records, which group providers in the tree. A container is a 24-byte
// record with a text group at offset 8 and its flags at 12; one made with a key also hangs from
// the module's root record, where later calls find it. Creation ends by showing the container
// through the modeler's provider, and the name calls turn the text group into host texts.
ClassData* gProConClass = nullptr;

namespace {

constexpr uint32_t kContainerType = "PCnr"_fc;
constexpr uint32_t kContainerTag = "PCn."_fc;
constexpr int kContainerSize = 24;

ModuleData* storeOf(ModuleData* self) { return DbDataOf(self)->store; }

intptr_t pcoSetup(ModuleData*, ModuleData* store, uint32_t sig, intptr_t c) {
  if (sig == 0) DEBUG_FAIL();
  return gProConClass->pass("Setu"_fc, store, sig, c);
}

intptr_t pcoCreateContainer(ModuleData* self, int32_t requested, uint32_t key, uint32_t group, uint32_t flags) {
  ModuleData* st = storeOf(self);
  int32_t module = DbDataOf(self)->rootRef;
  // With a key, a container made earlier is used again and gets the new group and flags below;
  // with key 0 each call makes a new one.
  int32_t c = key ? int32_t(self->send("PoGC"_fc, key)) : 0;
  if (!c) {
    c = int32_t(st->send("TSDN"_fc, kContainerType, kContainerSize, module));
    if (c <= 0) return c;
    st->send("TSSS"_fc, c);
    if (key) st->send("TSHS"_fc, module, key, c);
  }
  writeHeaded(st, c, kContainerSize, kContainerTag, group, &flags);
  // requested becomes the parent the container has to stay under.
  if (ModuleData* pro = modelerProvider(self)) pro->send("PmSR"_fc, requested, c);
  return c;
}

intptr_t pcoGetContainer(ModuleData* self, uint32_t key) {
  int c = 0;
  storeOf(self)->send("TSHG"_fc, DbDataOf(self)->rootRef, key, &c);
  return c > 0 ? c : 0;
}

intptr_t pcoGetAttrib(ModuleData* self, int32_t c) { return readWord(storeOf(self), c, kContainerSize, 12); }

intptr_t pcoGetName(ModuleData* self, int32_t c, TString* out, int32_t kind) {
  return loadKindText(int32_t(readWord(storeOf(self), c, kContainerSize, 8)), "PcN0"_fc, kind, out);
}

intptr_t pcoGetSortName(ModuleData* self, int32_t c, TString* out, int32_t kind) {
  intptr_t r = loadKindText(int32_t(readWord(storeOf(self), c, kContainerSize, 8)), "PsN0"_fc, kind, out);
  // Without a sort text the container sorts by its display name of kind 0, whatever kind was asked
  // for.
  return r == 0 ? 0 : pcoGetName(self, c, out, 0);
}

intptr_t pcoGetAbles(ModuleData*, int32_t, intptr_t* out) {
  if (out) *out = 8;
  return 0;
}

void ProConClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<pcoSetup>);
  ModDefine(cls, "PoCC"_fc, Hnd<pcoCreateContainer>);
  ModDefine(cls, "PoGC"_fc, Hnd<pcoGetContainer>);
  ModDefine(cls, "PGAb"_fc, Hnd<pcoGetAttrib>);
  ModDefine(cls, "PGNm"_fc, Hnd<pcoGetName>);
  ModDefine(cls, "PGSN"_fc, Hnd<pcoGetSortName>);
  ModDefine(cls, "PAbl"_fc, Hnd<pcoGetAbles>);
}

void ProConBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@PCO"_fc, 0, 0, ProConClassBuild, &gProConClass);
}

ModuleData* gProConBoot = MakeBoot("@DMD"_fc, ProConBootProc);

}  // namespace
