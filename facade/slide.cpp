// The scrolling view.
#include "facade/slide.h"

#include <new>

#include "facade/scrolbar.h"
#include "facade/sizer.h"
#include "spine/threads.h"
#include "spine/timer.h"

// Shows a movable part of a larger drawing, with optional scroll bars and a size grip. The offset
// counts scroll units and the scale gives pixels per unit, while the extent and view are in
// pixels. Setters mostly just mark the layout stale; 'Sdfu' then decides which bars are needed,
// sets the view and loads the bars' ranges. Scrolling runs through slidScroll2, which pins the
// target to those ranges, then 'Sftr', which moves the offset and shifts the bits on screen.
// Drawing goes through 'Srdw', which clips to the view and moves the origin.
ClassData* gSlideClass = nullptr;

SlideData* SlideDataOf(ModuleData* slide) { return SliceOf<SlideData>(slide, gSlideClass); }

namespace {

using Obj = ModuleData;

#define SLD_FAIL(line) ::Debug("facade/slide", line)

constexpr int32_t kSlideStyle = 46;
constexpr int32_t kSizerBarStyle = 75;
constexpr int32_t kMessageStyle = 62;

SlideData* S(Obj* o) { return SlideDataOf(o); }
ItemData* I(Obj* o) { return ItemDataOf(o); }

// Truncates toward zero to a multiple of 1024.
int32_t base1024(int32_t v) { return v / 1024 * 1024; }

TPoint pixelPos(const SlideData* s) { return TPoint{s->offset.x * s->scale.x, s->offset.y * s->scale.y}; }

void barMetrics(int32_t* sbH, int32_t* sbW) {
  int h = 0, w = 0;
  // Both sizes stay 0 while the scroll bar class is not built.
  if (gScrollBarClass) gScrollBarClass->send("ScGM"_fc, &h, &w);
  *sbH = h;
  *sbW = w;
}

TRect potentialView(Obj* self) {
  TRect r = I(self)->rect;
  const int32_t in = S(self)->frameInset;
  // The inset is negative for a frame, so inflating shrinks: at -2, a width of 100 becomes 96. The
  // two checks below turn crossed edges into an empty rectangle.
  r.InflateRect(in, in);
  if (r.top > r.bottom) r.top = r.bottom;
  if (r.left > r.right) r.left = r.right;
  return r;
}

TRect displayExtent(const SlideData* s) {
  TRect e = s->extent;
  // The added room is one page less one unit, so the last unit can be scrolled to the top. A page
  // of 10 at 16 pixels per unit adds 144 pixels.
  if (s->features & sfVOverscroll) e.bottom += (s->page.y - 1) * s->scale.y;
  if (s->features & sfHOverscroll) e.right += (s->page.x - 1) * s->scale.x;
  return e;
}

TRect sizerRect(Obj* self) {
  int32_t sbH = 0, sbW = 0;
  barMetrics(&sbH, &sbW);
  const TRect r = I(self)->rect;
  TRect z(r.right - sbW, r.bottom - sbH, r.right, r.bottom);
  const int32_t in = S(self)->frameInset;
  z.Offset(in, in);
  return z;
}

// Takes the sizer out of rgn unless the Slide is working on its own rectangle.
void lessSizer(Obj* self, TRgn* rgn) {
  SlideData* s = S(self);
  if (!s->sizer || (s->state & ssSizerInRgn) || !rgn) return;
  TRgn z;
  z.DefineRect(sizerRect(self));
  rgn->Diff(z);
}

// Only notes that the layout is stale. The work waits for 'Sdfu', which 'Ssup' and 'Soff' send
// when they find the mark.
void markFixup(Obj* self) { S(self)->state |= ssFixup; }

// ---- Handlers --------------------------------------------------------------------------------

intptr_t slidSetup(Obj* self, Obj* parent, uint32_t features) {
  SlideData* s = new (S(self)) SlideData();
  SliceState(self, gSlideClass) |= kSliceSetUp;
  const intptr_t res = gSlideClass->pass("Setu"_fc, parent);
  s->features = uint32_t(self->send("Sdsf"_fc, features, 0));
  // The scale must never be zero, since page sizes and bar ranges are divided by it.
  s->line = s->autoStep = s->scale = TPoint{1, 1};
  const TRect r = I(self)->rect;
  // The bars start with the whole item rectangle; slidFixup gives each its real place when it is
  // needed.
  s->vBar = ItemNew(gScrollBarClass, &r, self, 2, self);
  s->hBar = ItemNew(gScrollBarClass, &r, self, 1, self);
  for (Obj* bar : {s->vBar, s->hBar}) {
    if (!bar) continue;
    bar->send("ScST"_fc, (s->features & sfFixedThumb) ? 0 : 1);
    bar->send("ISFl"_fc, iflKeepChildren, iflKeepChildren);
  }
  self->send("ISRt"_fc, &r);
  self->send("ISSN"_fc, kSlideStyle);
  self->send("ISFl"_fc, iflPaneControl, iflPaneControl);
  self->send("ISRz"_fc, 0, iflStretchWidth | iflStretchHeight);
  // Must be set before the sizer is made, because sizerRect shifts the corner by this inset.
  s->frameInset = -2;
  if (s->features & sfSizer) {
    const TRect z = sizerRect(self);
    s->sizer = ItemNew(gSizerClass, &z, self);
    if (s->sizer) s->sizer->send("ISRz"_fc, 0x01101800, 0);
  }
  self->send("poAd"_fc, "PSCh"_fc);
  return res;
}

intptr_t slidPreDispose(Obj* self) {
  // Cleared before the base step, so that code reached from it takes the path for a view without a
  // sizer.
  if (SliceState(self, gSlideClass) & kSliceSetUp) S(self)->sizer = nullptr;
  return gSlideClass->pass("PDsP"_fc);
}

intptr_t slidDispose(Obj* self) {
  int32_t& st = SliceState(self, gSlideClass);
  // The two flags let the slice be destroyed once at most, and only if setup constructed it.
  if ((st & kSliceSetUp) && !(st & kSliceTornDown)) {
    SlideData* s = S(self);
    // The bars are merely forgotten here, whereas the autoscroll timer is owned by the slice and
    // deleted.
    s->hBar = s->vBar = nullptr;
    delete s->autoScroll.timer;
    s->autoScroll.timer = nullptr;
    s->~SlideData();
    st |= kSliceTornDown;
  }
  return gSlideClass->pass("Dspo"_fc);
}

void slidSettingsChange(Obj* self) {
  SlideData* s = S(self);
  self->send("Sdfu"_fc, 0);
  if (s->sizer) {
    const TRect z = sizerRect(self);
    s->sizer->send("ISRt"_fc, &z);
  }
  self->send("IUpd"_fc, 0, 0);
}

intptr_t slidVate(Obj* self, intptr_t flags) {
  const intptr_t res = gSlideClass->pass("IVat"_fc, flags);
  self->send("Sdfu"_fc, 0);
  return res;
}

intptr_t slidSetRect(Obj* self, const TRect* rect) {
  SlideData* s = S(self);
  // While the base changes the rectangle, lessSizer must leave the sizer corner in any region it
  // is given.
  s->state |= ssSizerInRgn;
  const intptr_t res = gSlideClass->pass("ISRt"_fc, rect);
  s->state &= ~ssSizerInRgn;
  if (!res) return 0;
  // The first fixup brings the ranges up to the new size. An axis whose whole extent now fits goes
  // back to 0, for instance an extent of 200 in a view of 300. The second fixup lays out again for
  // the resulting offset.
  self->send("Sdfu"_fc, 0);
  const TRect pv = potentialView(self);
  TPoint to = s->offset;
  if (pv.Width() >= s->extent.Width()) to.x = 0;
  if (pv.Height() >= s->extent.Height()) to.y = 0;
  self->send("Soff"_fc, &to);
  self->send("Sdfu"_fc, 0);
  return 1;
}

void slidAdjBorder(Obj* self, TRect* r) {
  if (!r) return;
  SlideData* s = S(self);
  r->right += s->frameInset;
  r->bottom += s->frameInset;
  // A bar takes room only while shown. With an inset of -2 and a vertical bar 16 wide, a right
  // edge of 100 becomes 82.
  if (s->hBar && itemShown(s->hBar)) r->bottom -= I(s->hBar)->rect.Height();
  if (s->vBar && itemShown(s->vBar)) r->right -= I(s->vBar)->rect.Width();
}

// Mode 0 does the full layout. A positive mode only measures, leaving bestRect, bestRectNoBars and
// fixedView; a negative one also lets the bars refuse their places and sets the view, then stops.
void slidFixup(Obj* self, int32_t mode) {
  SlideData* s = S(self);
  int32_t sbH = 0, sbW = 0;
  barMetrics(&sbH, &sbW);
  if ((s->features & sfZoom) && mode == 0) {
    if (Obj* w = itemWindow(self)) {
      TRect z;
      if (w->send("WGZm"_fc, &z, 0)) w->send("WSRt"_fc, &z, 4);
    }
  }
  // A subclass may narrow the potential view (a list's column header).
  TRect c;
  self->send("SPVw"_fc, &c);
  const TRect b = c;
  const TPoint p = pixelPos(s);
  // The visible part in data pixels, assuming both bars are present; the tests below add a bar's
  // size back to see what fits without it.
  const TRect d(p.x, p.y, p.x + c.Width() - sbW, p.y + c.Height() - sbH);
  const TRect e = displayExtent(s);
  const uint32_t f = s->features;
  int hLocked = 0, vLocked = 0;
  int needH = 0, needV = 0;
  TRect hr, vr;
  // Repeats when a bar refuses its place, since dropping it frees room for the other axis. An axis
  // is locked at most once, so there are at most three passes.
  for (;;) {
    needH = needV = 0;
    if (!vLocked) {
      // The result is 1 when a bar is needed in any case, and -1 when it is needed only if the
      // other bar takes its room. With d.bottom 84 and sbH 16, an extent ending at 90 gives -1 and
      // one ending at 101 gives 1.
      if (f & sfVOverscroll) needV = s->scale.y < s->extent.Height() ? 1 : 0;
      else if (e.top < d.top || e.bottom > d.bottom + sbH) needV = 1;
      else if (e.bottom > d.bottom) needV = -1;
    }
    if (!hLocked) {
      if (f & sfHOverscroll) needH = s->scale.x < s->extent.Width() ? 1 : 0;
      else if (e.left < d.left || e.right > d.right + sbW) needH = 1;
      else if (e.right > d.right) needH = -1;
    }
    s->bestRect = c;
    s->bestRect.right = c.left + s->extent.Width();
    s->bestRect.bottom = c.top + s->extent.Height();
    // Taken before any bar size is added, so slidBestRect can compare against the bare extent.
    s->bestRectNoBars = s->bestRect;
    if (f & sfNoHBar) needH = 0;
    if (f & sfNoVBar) needV = 0;
    if (!hLocked && ((f & sfHBar) || ((f & sfHOverscroll) && s->scale.x < s->extent.Width()))) {
      needH = 1;
      s->bestRect.bottom += sbH;
    }
    if (!vLocked && ((f & sfVBar) || ((f & sfVOverscroll) && s->scale.y < s->extent.Height()))) {
      needV = 1;
      s->bestRect.right += sbW;
    }
    // If each bar is needed only because of the other, neither is. A lone -1 follows the other
    // axis: the bar appears exactly when the other one does.
    if (needH == -1 && needV == -1) needH = needV = 0;
    else if (needH == -1) needH = needV;
    else if (needV == -1) needV = needH;
    if (needV) {
      vr = b;
      vr.left = vr.right - sbW;
      // The vertical bar stops short of the corner when the horizontal bar or the sizer occupies
      // it.
      if (needH || s->sizer) vr.bottom -= sbH;
      vr.Intersection(b);
      // A nonzero answer means the bar cannot use this rectangle. Measuring with a positive mode
      // skips the question.
      if (mode < 1 && s->vBar && s->vBar->send("ScTS"_fc, &vr, &b, sbW)) {
        vLocked = 1;
        continue;
      }
    }
    if (needH) {
      hr = b;
      hr.top = hr.bottom - sbH;
      if (needV || s->sizer) hr.right -= sbW;
      hr.Intersection(c);
      if (mode < 1 && s->hBar && s->hBar->send("ScTS"_fc, &hr, &b, sbH)) {
        hLocked = 1;
        continue;
      }
    }
    break;
  }
  if (vLocked) needV = 0;
  if (hLocked) needH = 0;
  if (needV) {
    c.right -= vr.Width();
    if (mode == 0 && s->vBar) s->vBar->send("ISRt"_fc, &vr);
  }
  if (needH) {
    c.bottom -= hr.Height();
    if (mode == 0 && s->hBar) s->hBar->send("ISRt"_fc, &hr);
  }
  // What the bars leave over. It is stored in every mode because slidBestRect reads it after a
  // measuring pass.
  s->fixedView = c;
  if (mode <= 0) self->send("SSVw"_fc, &c);
  if (mode != 0) return;
  self->send("SSPg"_fc);
  // Joining the current view with the extent keeps the present offset inside the bar ranges even
  // if the extent has shrunk below it.
  TRect u(p.x, p.y, p.x + s->view.Width(), p.y + s->view.Height());
  u.Union(displayExtent(s));
  // The maxima are inclusive: 320 pixels at 16 per unit give units 0 to 19.
  const int32_t hMin = u.left / s->scale.x, hMax = u.right / s->scale.x - 1;
  const int32_t vMin = u.top / s->scale.y, vMax = u.bottom / s->scale.y - 1;
  self->send("SPFp"_fc, needH, needV);
  // Read before the loop below shows or hides bars, as the corner test needs the earlier state.
  const bool hWas = s->hBar && itemShown(s->hBar), vWas = s->vBar && itemShown(s->vBar);
  struct Axis {
    Obj* bar;
    int need;
    int32_t min, max, page, pos;
  } const axes[] = {
      {s->vBar, needV, vMin, vMax, s->view.Height() / s->scale.y, s->offset.y},
      {s->hBar, needH, hMin, hMax, s->view.Width() / s->scale.x, s->offset.x},
  };
  for (const Axis& a : axes) {
    if (!a.bar) continue;
    // A bar that is no longer needed is hidden before its values change, and a needed one is shown
    // only after they are set.
    if (!a.need) a.bar->send("ITTt"_fc, 0);
    a.bar->send("ScSM"_fc, a.min);
    a.bar->send("ScSx"_fc, a.max);
    a.bar->send("ScSP"_fc, a.page);
    a.bar->send("ScSV"_fc, a.pos);
    if (a.need) a.bar->send("ITTt"_fc, 1);
  }
  const bool anyNow = needH || needV, anyWas = hWas || vWas;
  bool corner;
  // With a sizer, its style depends on whether any bar shows, so the corner changes when the first
  // bar appears or the last one goes. Without one, only a switch between both bars and none
  // counts.
  if (s->sizer) {
    s->sizer->send("ISSN"_fc, anyNow ? kSizerBarStyle : I(self)->styleNr);
    corner = (!anyWas && anyNow) || (!anyNow && anyWas);
  } else {
    corner = (!hWas && !vWas && needH && needV) || (hWas && vWas && !needH && !needV);
  }
  if (corner) {
    TRgn z;
    z.DefineRect(sizerRect(self));
    // Without this flag lessSizer would cut the corner out of the very region being invalidated.
    s->state |= ssSizerInRgn;
    self->send("IIvR"_fc, &z, 1);
    s->state &= ~ssSizerInRgn;
  }
  // Cleared this late because 'SSPg' above sets the mark again through slidSetPage.
  s->state &= ~ssFixup;
  // The flag holds back further requests until slidCurReset has run.
  if (!(s->state & ssCurReset) && self->send("IIAt"_fc)) {
    s->state |= ssCurReset;
    gSlideClass->send("SRCR"_fc, self);
  }
}

// Without a proposal the answer is the size that fits the whole extent. With one, the proposed
// size is tried out, trimmed to whole scroll units and reduced by any room beyond the extent.
intptr_t slidBestRect(Obj* self, TRect* out, const TRect* proposed, const TRect* minimum) {
  if (!out) return 0;
  SlideData* s = S(self);
  self->send("Sdfu"_fc, 1);
  int32_t w = 0, h = 0;
  if (proposed) {
    const TRect noBars = s->bestRectNoBars;
    ItemData* d = I(self);
    const TRect savedRect = d->rect;
    const TPoint savedOffset = s->offset;
    const TRect savedView = s->view, savedBest = s->bestRect;
    TRect pr = *proposed;
    pr.MoveTo(savedRect.left, savedRect.top);
    // The trial borrows the item's real rectangle and offset, so both must be restored before
    // anything else uses them. Mode 1 keeps the bars and the view from being changed meanwhile.
    d->rect = pr;
    s->offset = TPoint{};
    self->send("Sdfu"_fc, 1);
    const TRect fv = s->fixedView;
    // Cuts off the partial unit: a fixed view 100 wide at 16 per unit leaves 4, which is taken
    // from the proposal.
    pr.right -= fv.Width() % s->scale.x;
    pr.bottom -= fv.Height() % s->scale.y;
    d->rect = savedRect;
    s->offset = savedOffset;
    s->view = savedView;
    s->bestRect = savedBest;
    s->bestRectNoBars = noBars;
    TRect tv = fv;
    tv.right -= fv.Width() % s->scale.x;
    tv.bottom -= fv.Height() % s->scale.y;
    const int32_t exW = tv.Width() - noBars.Width(), exH = tv.Height() - noBars.Height();
    if (exW > 0) pr.right -= exW;
    if (exH > 0) pr.bottom -= exH;
    w = pr.Width();
    h = pr.Height();
  } else {
    // The inset is negative, so this adds the frame: 200 with an inset of -2 gives 204.
    w = s->bestRect.Width() - 2 * s->frameInset;
    h = s->bestRect.Height() - 2 * s->frameInset;
  }
  TRect res(out->left, out->top, out->left + w, out->top + h);
  if (minimum) {
    TRect m = *minimum;
    // Aligned at the same corner, the union acts as a maximum of the two widths and of the two
    // heights.
    m.MoveTo(res.left, res.top);
    res.Union(m);
  }
  *out = TRect(out->left, out->top, out->left + res.Width(), out->top + res.Height());
  return 1;
}

void slidUpdate(Obj* self, TGraf* graf, TRgn* rgn) {
  if (!itemShown(self)) return;
  SlideData* s = S(self);
  TGrafFact f(self, graf, 1, 0);
  self->send("Srdw"_fc, f(), rgn, 0);
  gSlideClass->pass("IUpd"_fc, f(), rgn);
  // The band is the item rectangle less the potential view, in other words the frame that is drawn
  // last.
  TRgn band, pv;
  band.DefineRect(I(self)->rect);
  pv.DefineRect(potentialView(self));
  band.Diff(pv);
  if (rgn) band.Intersect(*rgn);
  self->send("IVlR"_fc, &band, 0);
  // With both bars shown and no sizer, no child covers the corner, so it is erased here.
  if (!s->sizer && s->hBar && s->vBar && itemShown(s->hBar) && itemShown(s->vBar)) {
    TRgn z;
    z.DefineRect(sizerRect(self));
    self->send("IErR"_fc, f(), &z);
  }
  DrawItemFrame(self, f(), nullptr, 1);
}

void slidRedraw(Obj* self, TGraf* graf, TRgn* rgn, SlideDrawFn fn, intptr_t a0, intptr_t a1, intptr_t a2,
                intptr_t a3, intptr_t a4, intptr_t a5, intptr_t a6) {
  if (!itemShown(self)) return;
  SlideData* s = S(self);
  // During an update bracket nothing is drawn; the region is added to updateRgn, or the whole item
  // if none is given.
  if (s->updateCount > 0) {
    if (rgn) {
      s->updateRgn.Union(*rgn);
    } else {
      TRgn all;
      all.DefineRect(I(self)->rect);
      s->updateRgn.Union(all);
    }
    return;
  }
  TGrafFact f(self, graf, 1, 0);
  if (!graf) f.PrepareItem(self, nullptr, 0);
  TGraf* g = f();
  if (!g) return;
  TRgn clip, gclip;
  clip.DefineRect(s->view);
  if (g->GetClipRgn(&gclip) == 0) clip.Intersect(gclip);
  if (rgn) clip.Intersect(*rgn);
  if (clip.IsEmpty()) return;
  // A nonzero answer replaces the contents with a message.
  if (self->send("SSMs"_fc)) {
    g->TextSetDrawstyle(I(self)->styleNr, 0);
    g->EraseRect(s->view);
    self->send("IVlR"_fc, &clip, 0);
    TRect r = s->view;
    // The text rectangle runs far past the view, while the clip region still confines the drawing
    // to it.
    r.right = MaxRect.right;
    r.bottom = MaxRect.bottom;
    TString text;
    if (self->send("Bmhk"_fc, self, &text, &r)) {
      TRgn saved;
      g->GetClipRgn(&saved);
      g->SetClipRgn(&clip);
      g->TextSetDrawstyle(kMessageStyle, 0);
      g->TextFill(text, r, 0);
      g->SetClipRgn(&saved);
    }
    return;
  }
  TRgn savedClip;
  g->GetClipRgn(&savedClip);
  g->SetClipRgn(&clip);
  TPoint k4{};
  self->send("Scnv"_fc, &k4, scWindowToReduced);
  const TPoint origin = g->GetOrigin();
  // Drawing code works in reduced coordinates, so the origin moves by the same conversion and is
  // put back afterwards.
  g->SetOrigin(TPoint{origin.x + k4.x, origin.y + k4.y});
  if (fn) {
    const intptr_t w[7] = {a0, a1, a2, a3, a4, a5, a6};
    fn(self, g, w);
  } else {
    self->send("Sdrw"_fc, g);
  }
  g->SetOrigin(origin);
  g->SetClipRgn(&savedClip);
}

intptr_t slidRestrictClipRgn(Obj* self, TRgn* rgn, intptr_t flags) {
  if (!rgn) return 0;
  TRgn sup;
  gSlideClass->pass("IRCR"_fc, &sup, flags);
  // Bit 1 of the flags admits the whole item, frame and bars included; otherwise only the view can
  // be drawn in.
  rgn->DefineRect((flags & 1) ? I(self)->rect : S(self)->view);
  lessSizer(self, rgn);
  rgn->Intersect(sup);
  return 1;
}

void slidInvalRgn(Obj* self, TRgn* rgn, intptr_t flags) {
  SlideData* s = S(self);
  TRgn r;
  // Works on a copy, so that removing the sizer does not alter the caller's region.
  if (rgn) r.Union(*rgn);
  else r.DefineRect(I(self)->rect);
  if (s->updateCount > 0) {
    s->updateRgn.Union(r);
    return;
  }
  lessSizer(self, &r);
  gSlideClass->pass("IIvR"_fc, &r, flags);
}

void slidValidRgn(Obj* self, TRgn* rgn, intptr_t flags) {
  TRgn r;
  if (rgn) r.Union(*rgn);
  else r.DefineRect(I(self)->rect);
  lessSizer(self, &r);
  gSlideClass->pass("IVlR"_fc, &r, flags);
}

// A data region in window terms, clipped to the view.
void dataToView(Obj* self, const TRgn* data, TRgn* out) {
  TPoint k1{};
  self->send("Scnv"_fc, &k1, scWindowToData);
  out->Union(*data);
  // The conversion goes from window to data, so it is subtracted here. With a scroll position of
  // 48 and a view starting at 10, it is 38, and data row 50 lands on window row 12.
  out->Offset(-k1.x, -k1.y);
  TRgn v;
  v.DefineRect(S(self)->view);
  out->Intersect(v);
}

void slidInvalData(Obj* self, TRgn* data) {
  if (!data) return;
  TRgn r;
  dataToView(self, data, &r);
  self->send("IIvR"_fc, &r, 1);
}

void slidValData(Obj* self, TRgn* data) {
  if (!data) return;
  TRgn r;
  dataToView(self, data, &r);
  self->send("IVlR"_fc, &r, 0);
}

void slidUpdateData(Obj* self, TRgn* data) {
  TRgn r;
  if (data) {
    dataToView(self, data, &r);
  } else if (Obj* w = itemWindow(self)) {
    w->send("WGRg"_fc, &r);
  }
  self->send("Srdw"_fc, 0, &r, 0);
}

void slidScrollEvent(Obj* self, Obj* bar, int32_t code, int32_t pos) {
  SlideData* s = S(self);
  int32_t line, page, cur;
  if (bar && bar == s->vBar) {
    line = s->line.y;
    page = s->page.y;
    cur = s->offset.y;
  } else if (bar && bar == s->hBar) {
    line = s->line.x;
    page = s->page.x;
    cur = s->offset.x;
  } else {
    return;
  }
  int32_t delta = 0;
  switch (code) {
    case sbcThumbTrack:
      // With this feature the view stays put while the thumb is dragged and moves once, on the
      // final position.
      if (s->features & sfThumbAtEnd) return;
      delta = pos - cur;
      break;
    case sbcThumbPosition: delta = pos - cur; break;
    case sbcPageUp: delta = -page; break;
    case sbcPageDown: delta = page; break;
    case sbcLineDown: delta = line; break;
    case sbcLineUp: delta = -line; break;
    default: return;
  }
  if (bar == s->vBar) slidScroll2(self, 0, delta);
  else slidScroll2(self, delta, 0);
}

void slidShift(Obj* self, int32_t dh, int32_t dv) {
  if (!dh && !dv) return;
  SlideData* s = S(self);
  const bool outline = s->outlineShown != 0;
  // The outline is taken off at the old offset and drawn again after the shift; otherwise its
  // image would move along with the bits.
  if (outline) self->send("Sdwo"_fc, 0, &s->outline, 0);
  const TPoint old = s->offset;
  s->offset.x += dh;
  s->offset.y += dv;
  if (itemShown(self) && s->updateCount == 0) {
    const int32_t dx = dh * s->scale.x, dy = dv * s->scale.y;
    TRect r = s->view;
    if (dy == 0) self->send("SFSV"_fc, &r);
    self->send("ScSB"_fc, &r, dx, dy, 0, &old, dy != 0 ? 1 : 0, 0);
    if (outline) {
      self->send("Sdop"_fc, dx, dy);
      self->send("Sdwo"_fc, 0, &s->outline, 1);
    }
    self->send("SNSf"_fc, dx, dy);
    return;
  }
  self->send("SNSf"_fc, dh, dv);
}

void slidScrollBits(Obj* self, const TRect* rect, int32_t dx, int32_t dy, const TRgn* clip, const TPoint*,
                    intptr_t wholeView, TRgn* uncovered) {
  if (!rect) return;
  SlideData* s = S(self);
  TRect area = s->view;
  if (!wholeView) self->send("SFSV"_fc, &area);
  TRgn region;
  region.DefineRect(area);
  if (clip) region.Intersect(*clip);
  TRect z;
  const bool hasSizer = s->sizer != nullptr;
  if (hasSizer) z = sizerRect(self);
  Obj* w = itemWindow(self);
  if (!w) return;
  TGrafFact f(self, nullptr, 0, 0);
  TRect scroll = *rect;
  // The deltas are negated because a growing offset moves the picture up and to the left.
  w->send("WScr"_fc, -dx, -dy, &scroll, hasSizer ? &z : nullptr, &region, f(), uncovered, self);
}

intptr_t slidSetOffset(Obj* self, const TPoint* pt) {
  if (!pt) return 0;
  SlideData* s = S(self);
  // The bars' ranges bound the offset: bring them up to date first.
  if (s->state & ssFixup) self->send("Sdfu"_fc, 0);
  if (!slidScroll2(self, pt->x - s->offset.x, pt->y - s->offset.y)) return 0;
  markFixup(self);
  return 1;
}

void slidSetLine(Obj* self, const TPoint* p) {
  if (p) S(self)->line = *p;
  markFixup(self);
}
void slidSetAuto(Obj* self, const TPoint* p) {
  if (p) S(self)->autoStep = *p;
  markFixup(self);
}
void slidSetScale(Obj* self, const TPoint* p) {
  // Zero or negative scales are reported and the old one kept, since the scale is used as a
  // divisor.
  if (p && p->x > 0 && p->y > 0) S(self)->scale = *p;
  else SLD_FAIL(__LINE__);
  markFixup(self);
}

void slidSetPage(Obj* self) {
  SlideData* s = S(self);
  // A page is at least one unit, even if the view is smaller: 10 pixels at 16 per unit would
  // otherwise give 0.
  s->page.x = std::max(1, s->view.Width() / s->scale.x);
  s->page.y = std::max(1, s->view.Height() / s->scale.y);
  markFixup(self);
}

void slidSetExtent(Obj* self, const TRect* r) {
  // An unchanged extent leaves the layout mark alone, which saves a needless fixup.
  if (!r || *r == S(self)->extent) return;
  S(self)->extent = *r;
  markFixup(self);
}

void slidScrollbarUpdate(Obj* self) {
  if (S(self)->state & ssFixup) self->send("Sdfu"_fc, 0);
}

void slidPotentialView(Obj* self, TRect* out) {
  if (out) *out = potentialView(self);
}
void slidFullScrollView(Obj* self, TRect* out) {
  if (out) *out = S(self)->view;
}
void slidSetView(Obj* self, const TRect* r) {
  if (r) S(self)->view = *r;
}

// Yields an offset to add to a point, not a converted point. With a scroll position of 2500 and a
// view starting at 20, window to data is 2480, reduce is -2048 and window to reduced is 432.
intptr_t slidConvert(Obj* self, TPoint* out, int32_t kind) {
  if (!out) return 0;
  const SlideData* s = S(self);
  const TPoint p = pixelPos(s);
  const TPoint b{base1024(p.x), base1024(p.y)};
  const TPoint v = s->view.LeftTop();
  switch (kind) {
    case scWindowToData: *out = TPoint{p.x - v.x, p.y - v.y}; return 1;
    case scReduce: *out = TPoint{-b.x, -b.y}; return 1;
    case scWindowToReduced: *out = TPoint{p.x - b.x - v.x, p.y - b.y - v.y}; return 1;
    default:
      SLD_FAIL(2090);
      *out = TPoint{};
      return 0;
  }
}

void slidGetViewShifted(Obj* self, TRect* out) {
  if (!out) return;
  TPoint k1{};
  self->send("Scnv"_fc, &k1, scWindowToData);
  *out = S(self)->view;
  out->Offset(k1.x, k1.y);
}

intptr_t slidGetFeatures(Obj* self) { return intptr_t(S(self)->features); }
intptr_t slidSetFeatures(Obj* self, uint32_t set, uint32_t clear) {
  SlideData* s = S(self);
  // A bit named in both masks ends up cleared.
  s->features = (s->features | set) & ~clear;
  if ((s->features & 0x8000) && !(s->features & 0x4000)) SLD_FAIL(2016);
  return intptr_t(s->features);
}

void slidCurReset(Obj* self, intptr_t pool) {
  S(self)->state &= ~ssCurReset;
  Thread()->CurReset();
  self->send("poRm"_fc, pool);
}

intptr_t slidWheel(Obj* self, const TPoint*, int32_t notches) {
  SlideData* s = S(self);
  const bool vCan = s->vBar && s->vBar->send("ScCS"_fc);
  const bool hCan = s->hBar && s->hBar->send("ScCS"_fc);
  // The wheel scrolls sideways only when the horizontal bar alone can scroll. Positive notches go
  // back: one notch with a line of 3 moves by -3.
  if (vCan || !hCan) return slidScroll2(self, 0, -notches * s->line.y);
  return slidScroll2(self, -notches * s->line.x, 0);
}

intptr_t slidFindPt(Obj*, const TPoint* pt) { return gSlideClass->pass("PNFP"_fc, pt, 1); }

// Class level.
void slidReqCurReset(Obj*, Obj* slide) {
  TThread* t = Thread();
  if (t->taskFind("Msg "_fc)) {
    // The 'Msg ' entry under '@SLD' keeps the task from being scheduled twice, while each slide
    // still joins 'SlCR' to receive its own reset.
    if (!Lookup("@SLD"_fc, "Msg "_fc)) {
      t->TaskSched("Msg "_fc, gSlideClass, "SSCR"_fc);
      Define("Msg "_fc, "@SLD"_fc, 1);
    }
    if (slide) slide->send("poAd"_fc, "SlCR"_fc);
    return;
  }
  // Outside a dispatched message there is no turn to wait for: reset at once.
  if (slide) slide->send("SCrR"_fc, 0);
}

void slidSchedCurReset(Obj*) { TransThread("SlCR"_fc, "SCrR"_fc, "SlCR"_fc); }

void SlideClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<slidSetup>);
  ModDefine(c, "PDsP"_fc, Hnd<slidPreDispose>);
  ModDefine(c, "Dspo"_fc, Hnd<slidDispose>);
  ModDefine(c, "MSch"_fc, Hnd<slidSettingsChange>);
  ModDefine(c, "IVat"_fc, Hnd<slidVate>);
  ModDefine(c, "ISRt"_fc, Hnd<slidSetRect>);
  ModDefine(c, "IAdB"_fc, Hnd<slidAdjBorder>);
  ModDefine(c, "IBRt"_fc, Hnd<slidBestRect>);
  ModDefine(c, "IUpd"_fc, Hnd<slidUpdate>);
  ModDefine(c, "Srdw"_fc, Hnd<slidRedraw>);
  ModDefine(c, "IRCR"_fc, Hnd<slidRestrictClipRgn>);
  ModDefine(c, "IIvR"_fc, Hnd<slidInvalRgn>);
  ModDefine(c, "IVlR"_fc, Hnd<slidValidRgn>);
  ModDefine(c, "SInD"_fc, Hnd<slidInvalData>);
  ModDefine(c, "SVlD"_fc, Hnd<slidValData>);
  ModDefine(c, "SUDt"_fc, Hnd<slidUpdateData>);
  ModDefine(c, "SdSc"_fc, Hnd<slidScrollEvent>);
  ModDefine(c, "Sftr"_fc, Hnd<slidShift>);
  ModDefine(c, "ScSB"_fc, Hnd<slidScrollBits>);
  ModDefine(c, "Soff"_fc, Hnd<slidSetOffset>);
  ModDefine(c, "Slin"_fc, Hnd<slidSetLine>);
  ModDefine(c, "Sato"_fc, Hnd<slidSetAuto>);
  ModDefine(c, "Scal"_fc, Hnd<slidSetScale>);
  ModDefine(c, "SSPg"_fc, Hnd<slidSetPage>);
  ModDefine(c, "Sext"_fc, Hnd<slidSetExtent>);
  ModDefine(c, "Sdfu"_fc, Hnd<slidFixup>);
  ModDefine(c, "Ssup"_fc, Hnd<slidScrollbarUpdate>);
  ModDefine(c, "SPVw"_fc, Hnd<slidPotentialView>);
  ModDefine(c, "SFSV"_fc, Hnd<slidFullScrollView>);
  ModDefine(c, "SSVw"_fc, Hnd<slidSetView>);
  ModDefine(c, "Scnv"_fc, Hnd<slidConvert>);
  ModDefine(c, "Sgvs"_fc, Hnd<slidGetViewShifted>);
  ModDefine(c, "Sdgf"_fc, Hnd<slidGetFeatures>);
  ModDefine(c, "Sdsf"_fc, Hnd<slidSetFeatures>);
  ModDefine(c, "SCrR"_fc, Hnd<slidCurReset>);
  ModDefine(c, "IWhl"_fc, Hnd<slidWheel>);
  ModDefine(c, "PNFP"_fc, Hnd<slidFindPt>);
  SlideDragClassBuild(c);
  ModDefineClass(c, "SRCR"_fc, Hnd<slidReqCurReset>);
  ModDefineClass(c, "SSCR"_fc, Hnd<slidSchedCurReset>);
}

void SlideBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@SLD"_fc, 1, sizeof(SlideData), SlideClassBuild, &gSlideClass);
}

Obj* gSlideBoot = MakeBoot("@pan"_fc, SlideBootProc);

}  // namespace

// Moves by units and answers 1 only if the offset changed. A zero delta leaves its axis unpinned.
int slidScroll2(ModuleData* self, int32_t dh, int32_t dv) {
  if (!dh && !dv) return 0;
  SlideData* s = S(self);
  auto pin = [](Obj* bar, int32_t x) {
    if (!bar) return x;
    const int32_t lo = int32_t(bar->send("ScGM"_fc));
    // The highest offset still shows a full page: a range of 0 to 19 with a page of 5 stops at 15.
    // If the page exceeds the range, the minimum wins.
    const int32_t hi = int32_t(bar->send("ScGx"_fc)) + 1 - int32_t(bar->send("ScGP"_fc));
    return std::max(lo, std::min(x, hi));
  };
  const TPoint old = s->offset;
  const int32_t nh = dh ? pin(s->hBar, old.x + dh) : old.x;
  const int32_t nv = dv ? pin(s->vBar, old.y + dv) : old.y;
  if (nh == old.x && nv == old.y) return 0;
  // The offset moves first, then the bars are told the pinned position.
  self->send("Sftr"_fc, nh - old.x, nv - old.y);
  if (nh != old.x && s->hBar) s->hBar->send("ScSV"_fc, nh);
  if (nv != old.y && s->vBar) s->vBar->send("ScSV"_fc, nv);
  return 1;
}

// Brackets may nest, and each begin needs its own end. While the count is above zero, redraws and
// invalidations collect in updateRgn.
void slidBeginUpdate(ModuleData* self) { ++S(self)->updateCount; }
void slidEndUpdate(ModuleData* self) { --S(self)->updateCount; }
