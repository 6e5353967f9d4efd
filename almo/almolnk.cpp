// '@PLK': links, providers that stand for another provider, grouped by link type.
#include "almo/almo.h"
#include "almo/almopint.h"
#include "spine/kernel.h"

// Keeps link types and links as records in the store and answers questions about a link by having
// the modeler's provider resolve it to its target. A link type has to exist before a link of it
// can be made, and its record also supplies the text group from which link names are built. The
// class has no data of its own: store and root record come from the base class's data, and callers
// reach the handlers through the selectors bound in ProLinkClassBuild.
ClassData* gProLinkClass = nullptr;

namespace {

constexpr uint32_t kLinkTypeType = "PrLk"_fc;
constexpr uint32_t kLinkTypeTag = "PrL."_fc;
constexpr int kLinkTypeSize = 16;

ModuleData* storeOf(ModuleData* self) { return DbDataOf(self)->store; }
int32_t moduleOf(ModuleData* self) { return DbDataOf(self)->rootRef; }

intptr_t pinkSetup(ModuleData*, ModuleData* store, intptr_t b) {
  return gProLinkClass->pass("Setu"_fc, store, kProLinkSig, b);
}

intptr_t pinkCreateLinkType(ModuleData* self, uint32_t key, uint32_t group) {
  int32_t t = typeRecord(storeOf(self), moduleOf(self), key, kLinkTypeSize, true, kLinkTypeType);
  if (t > 0) writeHeaded(storeOf(self), t, kLinkTypeSize, kLinkTypeTag, group, nullptr);
  return t;
}

// The link type of a link: the thread named by the link's type on the module.
int32_t linkType(ModuleData* self, int32_t link) {
  uint32_t key = uint32_t(storeOf(self)->send("TSDT"_fc, link));
  return typeRecord(storeOf(self), moduleOf(self), key, kLinkTypeSize, false, 0);
}

intptr_t pinkNewLink(ModuleData* self, uint32_t key, const TString* name) {
  ModuleData* st = storeOf(self);
  // The type is only looked up here, not created, so a key that never went through
  // pinkCreateLinkType gives 0 and no record.
  if (!typeRecord(st, moduleOf(self), key, kLinkTypeSize, false, 0)) return 0;
  int32_t link = int32_t(st->send("TSDN"_fc, key, 0, moduleOf(self)));
  if (link <= 0) return 0;
  st->send("TSSS"_fc, link);
  if (name && name->Length() > 0) st->send("TSSs"_fc, link, "Name"_fc, name);
  return link;
}

intptr_t pinkGetAttrib(ModuleData* self, int32_t link) {
  ModuleData* pro = modelerProvider(self);
  int32_t p = link;
  // p goes in as the link and comes back as the resolved provider; a link that can't be resolved
  // has attributes 0, without even the kProIsLink bit.
  if (!pro || pro->send("PRvL"_fc, &p, 1) != 0) return 0;
  return intptr_t(uint32_t(pro->send("PGAb"_fc, p)) | kProIsLink);
}

void pinkGetName(ModuleData* self, int32_t link, TString* out, int32_t kind) {
  ModuleData* st = storeOf(self);
  ModuleData* pro = modelerProvider(self);
  out->Clear();
  int32_t type = linkType(self, link);
  if (!type) return;
  TString tmpl;
  // The word at offset 8 of the type record chooses the text group, kind the template within it.
  loadKindText(int32_t(readWord(st, type, kLinkTypeSize, 8)), "LkN0"_fc, kind, &tmpl);
  int32_t p = link;
  bool resolved = pro && pro->send("PRvL"_fc, &p, 0) == 0;
  TString first, second;
  // The target is asked for kind 3 when the caller wants kind 2; other kinds go through unchanged.
  if (resolved && p != link) pro->send("PGNm"_fc, p, &first, kind == 2 ? 3 : kind);
  int32_t named = resolved && p ? p : link;
  // A stored "Name" wins as the second word, read from the target if there is one, else from the
  // link; without it both words are the target's own name.
  if (st->send("TSSg"_fc, named, "Name"_fc, &second) != 0 || second.Length() == 0) second = first;
  const intptr_t words[kMsgWords] = {ToWord(&first), ToWord(&second)};
  out->SPrintf(tmpl, words);
}

void pinkGetSortName(ModuleData* self, int32_t link, TString* out) { pinkGetName(self, link, out, 0); }

intptr_t pinkGetAbles(ModuleData*, int32_t, intptr_t* out) {
  if (out) *out = 4;
  return 0;
}

intptr_t pinkForget(ModuleData* self, int32_t link) {
  // The provider hears of the link before the store gets TSDR for it.
  if (ModuleData* pro = modelerProvider(self)) pro->send("PmHd"_fc, link);
  storeOf(self)->send("TSDR"_fc, link);
  return 0;
}

void ProLinkClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<pinkSetup>);
  ModDefine(cls, "PLCT"_fc, Hnd<pinkCreateLinkType>);
  ModDefine(cls, "PLNL"_fc, Hnd<pinkNewLink>);
  ModDefine(cls, "PGAb"_fc, Hnd<pinkGetAttrib>);
  ModDefine(cls, "PGNm"_fc, Hnd<pinkGetName>);
  ModDefine(cls, "PGSN"_fc, Hnd<pinkGetSortName>);
  ModDefine(cls, "PAbl"_fc, Hnd<pinkGetAbles>);
  ModDefine(cls, "PFog"_fc, Hnd<pinkForget>);
}

void ProLinkBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@PLK"_fc, 0, 0, ProLinkClassBuild, &gProLinkClass);
}

ModuleData* gProLinkBoot = MakeBoot("@DMD"_fc, ProLinkBootProc);

}  // namespace
