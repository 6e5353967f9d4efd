// '@PTY': names and flags of the records a provider tree holds for no controller.
#include "almo/almopty.h"

#include "footing/footing.h"
#include "spine/kernel.h"

// Answers the name, sort name and flag questions for records that have no controller of their own.
// 'Setu' has to come before any name is asked for, because the naming code takes the record's type
// and its owner module's signature from the store kept there.
ClassData* gProTypeClass = nullptr;

namespace {

// Set once by 'Setu'; read on the store's owner thread.
struct ProTypeData {
  ModuleData* store;
};

ProTypeData* ptd(ModuleData* self) { return SliceOf<ProTypeData>(self, gProTypeClass); }

void ptySetup(ModuleData* self, ModuleData* store) { ptd(self)->store = store; }

void ptyGetName(ModuleData* self, int32_t dl, TString* out) {
  ModuleData* store = ptd(self)->store;
  intptr_t type = store ? store->send("TSDT"_fc, dl) : 0;
  // Without a store both answers are 0, so the name takes the "Controller" form with type 0.
  intptr_t client = store ? store->send("TSCS"_fc, dl) : 0;
  // Both words are passed in either case; the "Controller" format uses just the first.
  const intptr_t words[kMsgWords] = {type, dl};
  out->SPrintf(TString::FromUtf8(client ? "Object <%Y=%~d>" : "Controller <%Y>"), words);
}

void ptyGetSortName(ModuleData*, int32_t, TString* out) { *out = TString::FromUtf8(" "); }

intptr_t ptyGetAttrib(ModuleData*, int32_t) { return kProTypeFlags; }

void ProTypeClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<ptySetup>);
  ModDefine(cls, "PGNm"_fc, Hnd<ptyGetName>);
  ModDefine(cls, "PGSN"_fc, Hnd<ptyGetSortName>);
  ModDefine(cls, "PGAb"_fc, Hnd<ptyGetAttrib>);
}

void ProTypeBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@PTY"_fc, 0, sizeof(ProTypeData), ProTypeClassBuild, &gProTypeClass);
}

ModuleData* gProTypeBoot = MakeBoot("@roo"_fc, ProTypeBootProc);

}  // namespace
