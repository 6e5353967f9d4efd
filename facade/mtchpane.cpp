// The match status pane: a matching pass's name and its counts, in a plain status-display
// container.
#include "facade/statdisp.h"

#include <initializer_list>

// Supplies the title and text of a status pane, reading the counts from the status object on each
// request and keeping no slice data of its own. 'SDFP' offers this class only for the '@SMc'
// status class in a plain container; otherwise out is left untouched, so another class's answer
// survives.
ClassData* gMtchPaneClass = nullptr;

namespace {

using Obj = ModuleData;

void mtcpFind(ClassData* self, ClassData** out, ClassData* statusClass, ClassData* containerClass) {
  if (out && statusClass && statusClass == SpineLookup("@SMc"_fc) && containerClass &&
      containerClass == gSDContClass)
    *out = self;
}

void mtcpName(Obj*, TString* out) {
  if (!out) return;
  TString name;
  gMtchPaneClass->pass("SDGN"_fc, &name);
  const intptr_t w[10] = {ToWord(&name)};
  out->SPrintf(TString(kGroupStatPanes, "MTMt"_fc), w);
}

void mtcpText(Obj* self, TString* out) {
  if (!out) return;
  uint32_t v[7] = {};  // v[1] .. v[6]: the status's six counts in order
  if (Obj* s = SDPaneDataOf(self)->status)
    s->send("StMI"_fc, &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], nullptr, nullptr);
  auto w = [&](std::initializer_list<int> which, intptr_t* out10) {
    int i = 0;
    for (int k : which) out10[i++] = intptr_t(v[k]);
  };
  intptr_t words[10] = {};
  uint32_t key;
  // The order of the tests matters: v[1] = 3 with v[2] = 1 takes 'MTMl', and only v[1] of 0 or 1
  // with v[2] = 1 reaches 'MTMd'. Without a status all counts are 0, which gives 'MTMP' with
  // zeros.
  if (v[2] < v[1]) {
    key = "MTMl"_fc;
    w({5, 6}, words);
  } else if (v[2] != 1) {
    key = "MTMP"_fc;
    w({1, 3, 4, 5, 6}, words);
  } else {
    key = "MTMd"_fc;
    w({3, 4}, words);
  }
  out->SPrintf(TString(kGroupStatPanes, key), words);
}

void MtchPaneClassBuild(ClassData* c) {
  ModDefineClass(c, "SDFP"_fc, Hnd<mtcpFind>);
  ModDefine(c, "SDGN"_fc, Hnd<mtcpName>);
  ModDefine(c, "SDGT"_fc, Hnd<mtcpText>);
  c->send("poAd"_fc, "PDpP"_fc);
}

void MtchPaneBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@MtP"_fc, 1, 1, MtchPaneClassBuild, &gMtchPaneClass);
}

Obj* gMtchPaneBoot = MakeBoot("@PgP"_fc, MtchPaneBootProc);

}  // namespace
