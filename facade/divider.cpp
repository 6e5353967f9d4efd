// The divider: a dragged bar whose moves the owner chain carries out.
#include "facade/divider.h"

#include <new>

// Turns left-button pointer messages on a bar into steps that the owner chain applies. A press
// asks for permission and stores the starting rectangle, each move along the bar's axis erases the
// outline and reports a step, and the release puts the bar back and reports where it started and
// ended. The handlers share one DividerData slice: dragging gates the outline, and lastPoint is
// what the next step is measured from.
ClassData* gDividerClass = nullptr;

namespace {

using Obj = ModuleData;

DividerData* V(Obj* o) { return SliceOf<DividerData>(o, gDividerClass); }
// A bar wider than tall is moved up and down.
bool horizontal(const TRect& r) { return r.Height() < r.Width(); }

intptr_t diviSetup(Obj* self, Obj* owner, Obj* rangeItem) {
  // The slice is constructed before the parent's setup runs, so a message that reaches a handler
  // during it finds default values.
  DividerData* v = new (V(self)) DividerData();
  const intptr_t res = gDividerClass->pass("Setu"_fc, owner);
  v->owner = owner;
  v->rangeItem = rangeItem;
  v->hasRange = 0;
  return res;
}

void diviSetRange(Obj* self, const TRect* r) {
  DividerData* v = V(self);
  if (!r || r->IsEmpty()) {
    v->hasRange = 0;
    return;
  }
  v->range = *r;
  v->hasRange = 1;
}

void diviGetRange(Obj* self, TRect* out) {
  if (!out) return;
  DividerData* v = V(self);
  if (v->hasRange) {
    *out = v->range;
    return;
  }
  if (v->rangeItem) {
    v->rangeItem->send("IGRt"_fc, out);
    return;
  }
  const TRect own = itemRect(self);
  // A bar covering (0, 100, 200, 104) in an owner covering (0, 0, 300, 400) gets the range (0, 0,
  // 200, 400). Without an owner the range is the bar itself.
  const TRect owner = v->owner ? itemRect(v->owner) : own;
  if (horizontal(own)) *out = TRect(own.left, owner.top, own.right, owner.bottom);
  else *out = TRect(owner.left, own.top, owner.right, own.bottom);
}

void diviPinPtToRange(Obj* self, TPoint* p) {
  TRect range;
  // Asking by message instead of calling diviGetRange lets a replaced 'DvGR' handler decide the
  // range here too.
  self->send("DvGR"_fc, &range);
  range.PinRect(p);
}

// The drag outline: the rectangle less 2 pixels on every side, inverted; twice removes it.
void diviDraw(Obj* self, TGraf* graf) {
  if (!V(self)->dragging) return;
  TRect r = itemRect(self);
  r.InflateRect(-2, -2);
  if (r.IsEmpty()) return;
  TGrafFact f(self, graf, 0, 0);
  f()->InvertFrame(r, 1);
}

void diviUpdate(Obj* self, TGraf* graf, TRgn*) { diviDraw(self, graf); }

void diviMouseMoved(Obj* self, const TPoint* point, int, int32_t cursorId, uint32_t) {
  if (!point) return;
  DividerData* v = V(self);
  const TRect own = itemRect(self);
  const bool horz = horizontal(own);
  const int32_t c = horz ? kDividerCursorUpDown : kDividerCursorSideways;
  if (cursorId != c) TCursor(c).Select();
  TPoint p = *point;
  diviPinPtToRange(self, &p);
  if (!v->dragging || (p.x == v->lastPoint.x && p.y == v->lastPoint.y)) return;
  const int32_t step = horz ? p.y - v->lastPoint.y : p.x - v->lastPoint.x;
  // A pointer that moved only across the bar's axis gives step 0, and lastPoint then stays as it
  // was.
  if (!step) return;
  v->lastPoint = p;
  diviDraw(self, nullptr);
  TRect r = own;
  if (horz) r.Offset(0, step);
  else r.Offset(step, 0);
  self->send("ISAb"_fc, "DvMG"_fc, &r);
  // A divider that moved is repainted at its new place, and its update draws the outline
  // there; drawing it now as well would cancel it out.
  if (!self->send("ISRt"_fc, &r)) diviDraw(self, nullptr);
}

void diviClickDown(Obj* self, const TPoint* point, uint32_t flags) {
  DividerData* v = V(self);
  // A second press while dragging would lose where the drag began.
  if (!(flags & ueLeftButton) || !point || v->dragging) return;
  TRect own = itemRect(self);
  if (self->send("ISAb"_fc, "DvSM"_fc, &own) == 0) return;
  // The rectangle is read again because a handler of 'DvSM' may have moved the bar.
  v->startRect = itemRect(self);
  v->lastPoint = *point;
  v->dragging = 1;
  self->send("IMCp"_fc, self);
  diviDraw(self, nullptr);
}

void diviClickUp(Obj* self, const TPoint* point, uint32_t flags) {
  DividerData* v = V(self);
  if (!(flags & ueLeftButton) || !v->dragging) return;
  // This must come before dragging is cleared: diviDraw does nothing without the flag, and the
  // inverted frame would stay on screen.
  diviDraw(self, nullptr);
  v->dragging = 0;
  self->send("IMRl"_fc);
  self->send("IIvl"_fc, 0);
  TRect start = v->startRect;
  TRect end = itemRect(self);
  // The bar is sent back to its start before 'DvMV' goes out, so the final move is left to whoever
  // handles that report.
  self->send("ISRt"_fc, &start);
  if (!(end == start)) self->send("ISAb"_fc, "DvMV"_fc, &start, &end);
  self->send("ISAb"_fc, "RMsM"_fc, point, flags);
}

void DividerClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<diviSetup>);
  ModDefine(c, "DvSR"_fc, Hnd<diviSetRange>);
  ModDefine(c, "DvGR"_fc, Hnd<diviGetRange>);
  ModDefine(c, "IUpd"_fc, Hnd<diviUpdate>);
  ModDefine(c, "IMMv"_fc, Hnd<diviMouseMoved>);
  ModDefine(c, "ICDw"_fc, Hnd<diviClickDown>);
  ModDefine(c, "ICUp"_fc, Hnd<diviClickUp>);
}

void DividerBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@Div"_fc, 1, sizeof(DividerData), DividerClassBuild, &gDividerClass);
}

Obj* gDividerBoot = MakeBoot("@itm"_fc, DividerBootProc);

}  // namespace

DividerData* DividerDataOf(ModuleData* divider) { return V(divider); }
