// The size grip: drawn in the window's bottom right corner, it claims the window's sizing
// corner on hit tests.
#include "facade/sizer.h"

#include <new>

// Draws diagonal grip lines in the bottom right corner of its rectangle and answers hit tests
// there on behalf of its window. Setup constructs the slice and joins port 'PWSz'. The border
// insets set through 'szsb' shape the drawing only, while the hit test uses the full item
// rectangle.
ClassData* gSizerClass = nullptr;

namespace {

using Obj = ModuleData;

SizerData* Z(Obj* o) { return SliceOf<SizerData>(o, gSizerClass); }

constexpr int32_t kSizerStyle = 75;

intptr_t sizerSetup(Obj* self, Obj* owner) {
  new (Z(self)) SizerData();
  // Marked before the base setup runs, so that disposal knows the slice exists and must be
  // destroyed.
  SliceState(self, gSizerClass) |= kSliceSetUp;
  gSizerClass->pass("Setu"_fc, owner);
  self->send("ISSN"_fc, kSizerStyle);
  return self->send("poAd"_fc, "PWSz"_fc);
}

intptr_t sizerDispose(Obj* self) {
  if (SliceState(self, gSizerClass) & kSliceSetUp) {
    Z(self)->~SizerData();
    SliceState(self, gSizerClass) |= kSliceTornDown;
  }
  return gSizerClass->pass("Dspo"_fc);
}

intptr_t sizerCanBeKeysink(Obj*) { return 0; }

void sizerUpdate(Obj* self, TGraf* graf, TRgn* rgn) {
  if (!itemShown(self)) return;
  self->send("IVlR"_fc, rgn);
  TGrafFact f(self, graf, 0, 0);
  TGraf* g = f();
  self->send("IErs"_fc, g);
  const TRect& b = Z(self)->border;
  const TRect own = itemRect(self);
  const TRect r(own.left + b.left, own.top + b.top, own.right - b.right, own.bottom - b.bottom);
  TPoint p{r.right - 5, r.bottom - 5};
  // Each pass draws one dark and two light lines and steps 4 pixels up and left. With r from 84 to
  // 100 on both axes, p takes 95, 91 and 87, and 83 ends the loop.
  while (r.left + 2 < p.x || r.top + 2 < p.y) {
    g->SetPen(TPen{kSizerDark, 1});
    g->MoveTo(p.x, r.bottom);
    g->LineTo(r.right, p.y);
    g->SetPen(TPen{kSizerLight, 1});
    g->MoveTo(p.x + 1, r.bottom);
    g->LineTo(r.right, p.y + 1);
    g->MoveTo(p.x + 2, r.bottom);
    g->LineTo(r.right, p.y + 2);
    p.x -= 4;
    p.y -= 4;
  }
}

// Every sizer of the thread hears the question; only the one of the asking window may claim.
void sizerWindSizer(Obj* self, const TPoint* p, intptr_t* claim, Obj* window) {
  if (!p || !claim) return;
  if (window && FromWord<Obj*>(self->send("igwd"_fc)) != window) return;
  if (itemShown(self) && itemEnabled(self) && itemRect(self).PtInRect(*p)) *claim = 1;
}

void sizerSetBorder(Obj* self, const TRect* r) {
  // Null keeps the old insets. No redraw is requested, so new insets show at the next 'IUpd'.
  if (r) Z(self)->border = *r;
}

void SizerClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<sizerSetup>);
  ModDefine(c, "Dspo"_fc, Hnd<sizerDispose>);
  ModDefine(c, "ICBK"_fc, Hnd<sizerCanBeKeysink>);
  ModDefine(c, "IUpd"_fc, Hnd<sizerUpdate>);
  ModDefine(c, "MSiz"_fc, Hnd<sizerWindSizer>);
  ModDefine(c, "szsb"_fc, Hnd<sizerSetBorder>);
}

void SizerBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@szr"_fc, 1, sizeof(SizerData), SizerClassBuild, &gSizerClass);
}

Obj* gSizerBoot = MakeBoot("@itm"_fc, SizerBootProc);

}  // namespace

SizerData* SizerDataOf(ModuleData* sizer) { return Z(sizer); }
