// Column header buttons: a push button with a sizer area at its right edge; sizing and moving
// drags report to the header.
#include <algorithm>
#include <new>

#include "facade/controls.h"
#include "facade/header.h"
#include "facade/wind.h"

// Turns mouse input on a column's button into sizing and moving drags, and reports them to the
// header without changing the button's own rectangle. A press picks the drag mode, each move takes
// the old mark away and shows a new one through 'BShD', and the release sends 'BSzC' for a width
// or 'BDBT' for a move. The handlers share dragMode, dragPos, grabOffset and markPending. The mark
// has to be removed before dragMode and markPending are cleared, because removeLine reads both.
ClassData* gButHeadClass = nullptr;

namespace {

#define BHD_FAIL() ::Debug("facade/header", __LINE__)

using Obj = ModuleData;

constexpr int32_t kDragSizing = 1, kDragMoving = 2;
constexpr int32_t kCaptionStyle = 1;
constexpr int32_t kCaptionPad = 6;
constexpr int32_t kArrowCursor = 1;

ButHeadData* BH(Obj* o) { return SliceOf<ButHeadData>(o, gButHeadClass); }
ItemData* I(Obj* o) { return ItemDataOf(o); }

template <class... A>
void tellHeader(Obj* self, uint32_t sel, A... a) {
  // Without a header the notice is dropped, so callers need no check of their own.
  if (Obj* h = BH(self)->header) h->send(sel, a...);
}

// x kept within the column's limits as a right edge.
int32_t clipRight(Obj* self, int32_t x) {
  const ButHeadData* d = BH(self);
  const int32_t l = I(self)->rect.left;
  // A negative limit means none, though the edge still cannot pass the left side. With left 100,
  // minimum 20 and maximum 80, x 105 becomes 120 and x 200 becomes 180. The maximum is applied
  // last and wins if the two conflict.
  x = std::max(x, d->minWidth < 0 ? l : l + d->minWidth);
  if (d->maxWidth >= 0) x = std::min(x, l + d->maxWidth);
  return x;
}

int32_t dragPosition(Obj* self, int32_t x) {
  // grabOffset keeps the distance between pointer and edge: gripped at 197 with the edge at 200, a
  // pointer at 210 means position 213. Only sizing is limited to the column's widths.
  const int32_t pos = x + BH(self)->grabOffset;
  return BH(self)->dragMode == kDragSizing ? clipRight(self, pos) : pos;
}

void removeLine(Obj* self) {
  ButHeadData* d = BH(self);
  // While markPending is set no mark has been shown, so there is none to remove. The 0 after the
  // position takes a mark off, and 1 shows it.
  if (d->dragMode && !d->markPending) tellHeader(self, "BShD"_fc, d->dragPos, 0, self, d->dragMode);
}

// ---- Handlers ---------------------------------------------------------------------------------

void bhSetFlags(Obj* self, uint32_t flags, intptr_t object) {
  ButHeadData* d = BH(self);
  // Compared before storing, so the header hears of real changes only.
  const bool changed = d->colFlags != flags || d->object != object;
  d->colFlags = flags;
  d->object = object;
  if (flags & hcfNoClick) ButtonDataOf(self)->btnFlags |= bfNoClick;
  else ButtonDataOf(self)->btnFlags &= ~bfNoClick;
  if (changed) tellHeader(self, "BFlC"_fc, self);
}

intptr_t bhSetup(Obj* self, Obj* owner, Obj* header, uint32_t id, int32_t def, int32_t min, int32_t max,
                 uint32_t flags, intptr_t object) {
  ButHeadData* d = new (BH(self)) ButHeadData();
  const intptr_t res = gButHeadClass->pass("Setu"_fc, owner);
  // The header must be stored before bhSetFlags, which may report 'BFlC' to it.
  d->header = header;
  d->id = id;
  bhSetFlags(self, flags, object);
  // The order differs from this function's own parameters: here the default comes last.
  self->send("BSMM"_fc, min, max, def);
  return res;
}

void bhSetMinMax(Obj* self, int32_t min, int32_t max, int32_t def) {
  ButHeadData* d = BH(self);
  d->minWidth = min;
  d->maxWidth = max;
  d->defaultWidth = def;
  // A default outside the limits is reported but stays stored. A negative max means no upper
  // limit.
  if (def < min || (max >= 0 && def > max)) BHD_FAIL();
}

void bhGetMinMax(Obj* self, int32_t* min, int32_t* max, int32_t* def) {
  const ButHeadData* d = BH(self);
  if (min) *min = d->minWidth;
  if (max) *max = d->maxWidth;
  if (def) *def = d->defaultWidth;
}

intptr_t bhGetRelWidth(Obj* self) { return BH(self)->relWidth; }

intptr_t bhInSizerArea(Obj* self, const TPoint* p) {
  if (!p || (BH(self)->colFlags & hcfFixed)) return 0;
  const int32_t right = I(self)->rect.right;
  // The area extends to both sides of the right edge, with its outer bounds excluded. A fixed
  // column has none.
  return p->x > right - kHeadSizerArea && p->x < right + kHeadSizerArea ? 1 : 0;
}

void bhClickDown(Obj* self, const TPoint* p, uint32_t flags) {
  ButHeadData* d = BH(self);
  // Other buttons, and presses during a running drag, go to the base unchanged.
  if (!p || !(flags & ueLeftButton) || d->dragMode) {
    gButHeadClass->pass("ICDw"_fc, p, flags);
    return;
  }
  if (self->send("BISA"_fc, p)) {
    if (flags & ueDouble) {
      // A double click restores a width and starts no drag. An absolute column returns to its
      // default; another one gives up its relative part, so width 130 with relWidth 30 becomes
      // 100.
      const int32_t width = (d->colFlags & hcfAbsolute) ? d->defaultWidth : I(self)->rect.Width() - d->relWidth;
      d->relWidth = 0;
      tellHeader(self, "BSzC"_fc, self, width, 0);
      return;
    }
    d->dragMode = kDragSizing;
  } else if (d->colFlags & hcfMovable) {
    d->dragMode = kDragMoving;
  }
  if (d->dragMode) {
    const int32_t right = I(self)->rect.right;
    const int32_t pos = d->dragMode == kDragSizing ? clipRight(self, right) : right;
    // The window is brought up to date before the first mark is shown, so that late painting does
    // not run over it.
    if (Obj* w = itemWindow(self)) w->send("WUpd"_fc);
    self->send("IMCp"_fc, self);
    d->grabOffset = pos - p->x;
    d->dragPos = pos;
    // Sizing shows its mark at once and keeps the click from the base. Moving waits with
    // markPending and passes the click on, so a press without movement still works as a button
    // click.
    if (d->dragMode == kDragSizing) {
      d->markPending = 0;
      tellHeader(self, "BShD"_fc, pos, 1, self, kDragSizing);
      return;
    }
    d->markPending = 1;
  }
  gButHeadClass->pass("ICDw"_fc, p, flags);
}

void bhMouseMoved(Obj* self, const TPoint* p, int same, int32_t cursorId, uint32_t flags) {
  ButHeadData* d = BH(self);
  if (p && d->dragMode) {
    const int32_t pos = dragPosition(self, p->x);
    // Moves that leave the position unchanged, for instance at a width limit, send nothing, which
    // spares the mark from flickering.
    if (pos != d->dragPos) {
      if (!d->markPending) tellHeader(self, "BShD"_fc, d->dragPos, 0, self, d->dragMode);
      d->markPending = 0;
      d->dragPos = pos;
      tellHeader(self, "BShD"_fc, pos, 1, self, d->dragMode);
    }
    cursorId = d->dragMode == kDragSizing ? kHeadSizeCursor : kHeadMoveCursor;
  } else if (p && !(flags & ueLeftButton) && self->send("BISA"_fc, p)) {
    cursorId = kHeadSizeCursor;
  }
  gButHeadClass->pass("IMMv"_fc, p, same, cursorId, flags);
}

void bhClickUp(Obj* self, const TPoint* p, uint32_t flags) {
  ButHeadData* d = BH(self);
  if ((flags & ueLeftButton) && d->dragMode) {
    // Saved before the reset below. A moving drag whose mark was never shown counts as a click and
    // reports no move.
    const int32_t mode = d->dragMode;
    const bool shown = mode == kDragSizing || !d->markPending;
    removeLine(self);
    d->dragMode = 0;
    d->markPending = 0;
    self->send("IMRl"_fc);
    if (shown && p) {
      const int32_t pos = p->x + d->grabOffset;
      // Sizing reports the width from the left side to the limited edge: left 100 and edge 180
      // gives 80. Moving reports the pointer's own x, without grabOffset.
      if (mode == kDragSizing)
        tellHeader(self, "BSzC"_fc, self, clipRight(self, pos) - I(self)->rect.left,
                   (d->colFlags & hcfAbsolute) ? 0 : 1);
      else
        tellHeader(self, "BDBT"_fc, self, p->x);
    }
    gButHeadClass->pass("ICUp"_fc, p, flags);
    TCursor(kArrowCursor).Select();
    return;
  }
  gButHeadClass->pass("ICUp"_fc, p, flags);
}

void bhCancelCapture(Obj* self) {
  ButHeadData* d = BH(self);
  // Lost capture ends the drag with no size or move reported, so the column stays as it was.
  removeLine(self);
  if (d->dragMode) self->send("IMRl"_fc);
  d->dragMode = 0;
  d->markPending = 0;
  gButHeadClass->pass("ICCp"_fc);
}

intptr_t bhCanBeKeysink(Obj*) { return 0; }

intptr_t bhBestRect(Obj* self, TRect* out, const TRect* max, const TRect* min) {
  if (!out) return 0;
  const TString* name = ButtonDataOf(self)->name;
  TGrafFact f(self, nullptr, 0, 0);
  f()->TextSetDrawstyle(kCaptionStyle, 0);
  TPoint size{};
  f()->TextDimen(name ? *name : TString(), MaxRect, 0, &size);
  const TRect& r = I(self)->rect;
  // The padding counts on both sides: a caption of 40 by 12 gives 52 by 24. The minimum is applied
  // after the maximum and wins over it.
  int32_t w = size.x + 2 * kCaptionPad, h = size.y + 2 * kCaptionPad;
  if (max) {
    w = std::min(w, max->Width());
    h = std::min(h, max->Height());
  }
  if (min) {
    w = std::max(w, min->Width());
    h = std::max(h, min->Height());
  }
  *out = TRect(r.left, r.top, r.left + w, r.top + h);
  return 1;
}

void ButHeadClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<bhSetup>);
  ModDefine(c, "bhSF"_fc, Hnd<bhSetFlags>);
  ModDefine(c, "BSMM"_fc, Hnd<bhSetMinMax>);
  ModDefine(c, "BGMM"_fc, Hnd<bhGetMinMax>);
  ModDefine(c, "BGRW"_fc, Hnd<bhGetRelWidth>);
  ModDefine(c, "BISA"_fc, Hnd<bhInSizerArea>);
  ModDefine(c, "ICDw"_fc, Hnd<bhClickDown>);
  ModDefine(c, "IMMv"_fc, Hnd<bhMouseMoved>);
  ModDefine(c, "ICUp"_fc, Hnd<bhClickUp>);
  ModDefine(c, "ICCp"_fc, Hnd<bhCancelCapture>);
  ModDefine(c, "ICBK"_fc, Hnd<bhCanBeKeysink>);
  ModDefine(c, "IBRt"_fc, Hnd<bhBestRect>);
}

void ButHeadBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@bhd"_fc, 1, sizeof(ButHeadData), ButHeadClassBuild, &gButHeadClass);
}

Obj* gButHeadBoot = MakeBoot("@pbn"_fc, ButHeadBootProc);

}  // namespace

ButHeadData* ButHeadDataOf(ModuleData* button) { return BH(button); }
