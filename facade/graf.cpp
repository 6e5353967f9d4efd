// The graphic item: its drawer paints it.
#include "facade/graf.h"

#include <new>

// Leaves the painting of an item to another object. When shown, the item answers 'IUpd' by sending
// itself 'IVlR' and then handing its drawer a graf and its own rectangle; without a drawer nothing
// more happens.
ClassData* gGrafClass = nullptr;

namespace {

using Obj = ModuleData;

GrafData* G(Obj* o) { return SliceOf<GrafData>(o, gGrafClass); }

intptr_t grafSetup(Obj* self, Obj* owner, Obj* drawer) {
  GrafData* g = new (G(self)) GrafData();
  const intptr_t res = gGrafClass->pass("Setu"_fc, owner);
  // Stored after the superclass's setup; an update during that setup finds null and draws nothing.
  g->drawer = drawer;
  return res;
}

void grafUpdate(Obj* self, TGraf* graf, TRgn* rgn) {
  if (!itemShown(self)) return;
  self->send("IVlR"_fc, rgn);
  Obj* drawer = G(self)->drawer;
  if (!drawer) return;
  TGrafFact f(self, graf, 0, 0);
  TRect r;
  self->send("IGRt"_fc, &r);
  drawer->send("GfDw"_fc, self, f(), &r);
}

void grafItemAdjBorder(Obj*, TRect* r, int keep) {
  if (!r) return;
  if (!keep) {
    r->Clear();
    return;
  }
  // Left and top stay: 0, 0, 100, 20 becomes 0, 0, 98, 18.
  r->right -= 2;
  r->bottom -= 2;
}

void GrafClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<grafSetup>);
  ModDefine(c, "IUpd"_fc, Hnd<grafUpdate>);
  ModDefine(c, "IAdB"_fc, Hnd<grafItemAdjBorder>);
}

void GrafBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@Grf"_fc, 1, sizeof(GrafData), GrafClassBuild, &gGrafClass);
}

Obj* gGrafBoot = MakeBoot("@itm"_fc, GrafBootProc);

}  // namespace

GrafData* GrafDataOf(ModuleData* graf) { return G(graf); }
