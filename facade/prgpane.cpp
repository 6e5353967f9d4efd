// The generic status pane: shows generic status objects in any container, and stands in
// when no pane class claims a status.
#include "facade/statdisp.h"

ClassData* gPrgPaneClass = nullptr;

namespace {

using Obj = ModuleData;

void prgpFind(ClassData* self, ClassData** out, ClassData* statusClass, ClassData*) {
  if (out && statusClass && statusClass == SpineLookup("@SGn"_fc)) *out = self;
}

void PrgPaneClassBuild(ClassData* c) {
  ModDefineClass(c, "SDFP"_fc, Hnd<prgpFind>);
  c->send("poAd"_fc, "PDpP"_fc);
}

void PrgPaneBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@PgP"_fc, 1, 1, PrgPaneClassBuild, &gPrgPaneClass);
}

Obj* gPrgPaneBoot = MakeBoot("@SDP"_fc, PrgPaneBootProc);

}  // namespace
