// The scan status pane: a scan's name and its counts, in a plain status-display container.
#include "facade/statdisp.h"

// Adapts the status-display pane to scans: it offers itself for their status class in a plain
// container and formats the inherited name and the two counts through resource texts.
ClassData* gScnPaneClass = nullptr;

namespace {

using Obj = ModuleData;

void scnpFind(ClassData* self, ClassData** out, ClassData* statusClass, ClassData* containerClass) {
  // Any other pair of classes leaves *out as it was.
  if (out && statusClass && statusClass == SpineLookup("@SSc"_fc) && containerClass && containerClass == gSDContClass)
    *out = self;
}

void scnpName(Obj*, TString* out) {
  if (!out) return;
  TString name;
  gScnPaneClass->pass("SDGN"_fc, &name);
  const intptr_t w[10] = {ToWord(&name)};
  out->SPrintf(TString(kGroupStatPanes, "SNSc"_fc), w);
}

void scnpText(Obj* self, TString* out) {
  if (!out) return;
  uint32_t first = 0, second = 0, fifth = 0;
  uint64_t quantity = 0;
  // Without a status object the counts stay 0 and the text is still built.
  if (Obj* s = SDPaneDataOf(self)->status) s->send("StSI"_fc, &first, &second, &quantity, &fifth);
  const intptr_t w[10] = {intptr_t(first), intptr_t(second)};
  out->SPrintf(TString(kGroupStatPanes, "SNSn"_fc), w);
  // A non-zero fifth value puts the 'SNTt' text in front of the counts.
  if (fifth) {
    TString t(kGroupStatPanes, "SNTt"_fc);
    t.Append(*out);
    *out = t;
  }
}

void ScnPaneClassBuild(ClassData* c) {
  ModDefineClass(c, "SDFP"_fc, Hnd<scnpFind>);
  ModDefine(c, "SDGN"_fc, Hnd<scnpName>);
  ModDefine(c, "SDGT"_fc, Hnd<scnpText>);
  c->send("poAd"_fc, "PDpP"_fc);
}

void ScnPaneBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@ScP"_fc, 1, 1, ScnPaneClassBuild, &gScnPaneClass);
}

Obj* gScnPaneBoot = MakeBoot("@PgP"_fc, ScnPaneBootProc);

}  // namespace
