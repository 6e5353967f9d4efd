// The scrolling view's mouse side: move, size, select, shift and custom drags with their
// outline, grid and pin, and auto-scroll while the mouse is held outside the view.
#include <new>

#include "facade/slide.h"
#include "spine/timer.h"

namespace {

using Obj = ModuleData;

// Turns mouse presses, moves and releases on the view into one drag at a time. A press asks a
// fixed chain of hooks who wants it and records the winner as a state bit, by which later moves
// and the release pick their branch. Move, size and select drags keep an outline in data
// coordinates and redraw it in pairs: phase -1 takes the old one off the screen, the rectangle
// changes, phase 1 shows the new one. By default those drags, and shift drags too, also steer a
// timer that scrolls while the mouse is held outside the view.
#define SLD_FAIL(line) ::Debug("facade/slide", line)

SlideData* S(Obj* o) { return SlideDataOf(o); }

constexpr int32_t kSlop = 80;

// 'Scnv' answers an offset to add, not a converted point, so k does not depend on p.
TPoint toData(Obj* self, TPoint p) {
  TPoint k{};
  self->send("Scnv"_fc, &k, scWindowToData);
  return TPoint{p.x + k.x, p.y + k.y};
}

TRect viewData(Obj* self) {
  TRect r;
  self->send("Sgvs"_fc, &r);
  return r;
}

// Pins q into the pin rectangle and onto the grid.
void gridClip(SlideData* s, TPoint* q) {
  if (s->grid.x == 0) SLD_FAIL(114);
  if (s->grid.y == 0) SLD_FAIL(115);
  s->pinRect.PinRect(q);
  // Snapping goes toward zero and can leave the pin rectangle, hence the second PinRect: the pin
  // wins over the grid. With a pin left of 5 and a grid of 10, x = 17 becomes 10, while x = 7
  // becomes 0 and is pinned back to 5.
  if (s->grid.x) q->x -= q->x % s->grid.x;
  if (s->grid.y) q->y -= q->y % s->grid.y;
  s->pinRect.PinRect(q);
}

// Shared body of the default move, size and select steps. Phases 0 and 1 steer auto-scroll and
// settle dragOut; phase -1 leaves dragOut alone, so a release can still read what the last step
// found.
void dragDo(Obj* self, uint32_t hook, const TPoint* mouse, int32_t phase) {
  SlideData* s = S(self);
  bool inside = false;
  if (phase >= 0) {
    self->send("Scrl"_fc, mouse);
    TRect slop = viewData(self);
    slop.InflateRect(kSlop, kSlop);
    s->dragOut = slop.PtInRect(*mouse) ? 0 : 1;
    inside = s->dragOut == 0;
  }
  // Drawing the outline twice erases it, so 'Sdwo' goes out only when the shown state has to
  // change. At phase -1 inside stays false, which hides a visible outline.
  if ((s->outlineShown != 0) != inside) self->send("Sdwo"_fc, 0, &s->outline, inside ? 1 : 0);
  self->send(hook, (phase == -1 || s->dragOut == 1) ? 0 : 1, mouse);
}

void slidMoveDo(Obj* self, const TPoint* mouse, const TPoint*, TRect*, int32_t phase) {
  dragDo(self, "Smvh"_fc, mouse, phase);
}
void slidSizeDo(Obj* self, const TPoint* mouse, const TPoint*, TRect*, int32_t phase) {
  dragDo(self, "Sszh"_fc, mouse, phase);
}
void slidSelectDo(Obj* self, const TPoint* mouse, const TPoint*, TRect*, int32_t phase) {
  dragDo(self, "Sslh"_fc, mouse, phase);
}

// A function set in SlideData replaces the whole default step. It then has to send 'Scrl', toggle
// the outline and clear dragOut itself; dragOut starts at 1, and left so the release commits 0.
SlideDragDo moveDo(SlideData* s) { return s->moveDo ? s->moveDo : slidMoveDo; }
SlideDragDo sizeDo(SlideData* s) { return s->sizeDo ? s->sizeDo : slidSizeDo; }
SlideDragDo selectDo(SlideData* s) { return s->selectDo ? s->selectDo : slidSelectDo; }

void stopAutoScroll(SlideData* s) {
  s->autoScroll.running = 0;
  delete s->autoScroll.timer;
  s->autoScroll.timer = nullptr;
}

// One step of the running drag at pt (data coordinates).
void dragStep(Obj* self, TPoint pt) {
  SlideData* s = S(self);
  const int32_t st = s->state;
  if (st & (ssMoveDrag | ssSizeDrag)) {
    const bool move = (st & ssMoveDrag) != 0;
    SlideDragDo fn = move ? moveDo(s) : sizeDo(s);
    TPoint q{pt.x - s->dragAnchor.x, pt.y - s->dragAnchor.y};
    gridClip(s, &q);
    // Same place after snapping: phase 0 leaves the outline where it is, but auto-scroll and
    // dragOut still follow the mouse.
    if (q == s->dragLast) {
      fn(self, &pt, &q, &s->outline, 0);
      return;
    }
    // The outline must still hold its old place here, because the erase draws the same rectangle
    // once more.
    fn(self, &pt, &q, &s->outline, -1);
    if (move) {
      s->outline.MoveTo(q.x, q.y);
    } else {
      s->outline.right = q.x;
      s->outline.bottom = q.y;
    }
    s->dragLast = q;
    fn(self, &pt, &q, &s->outline, 1);
  } else if (st & ssSelectDrag) {
    SlideDragDo fn = selectDo(s);
    if (pt == s->dragLast) {
      fn(self, &pt, &pt, &s->outline, 0);
      return;
    }
    fn(self, &pt, &pt, &s->outline, -1);
    s->outline.right = pt.x;
    s->outline.bottom = pt.y;
    s->dragLast = pt;
    fn(self, &pt, &pt, &s->outline, 1);
  } else if (st & ssShiftDrag) {
    self->send("Scrl"_fc, &pt);
    self->send("SShH"_fc, &pt, 0);
  } else if (st & ssCustomDrag) {
    self->send("Scth"_fc, &pt, 0);
  }
}

TPoint centre(const TRect& r) { return TPoint{(r.right - r.left) / 2 + r.left, (r.bottom - r.top) / 2 + r.top}; }

void beginMove(Obj* self, TPoint pt, const TRect& rect) {
  SlideData* s = S(self);
  s->state |= ssMoveDrag;
  s->outlineShown = 0;
  s->dragLast = pt;
  s->outline = rect;
  self->send("Sdpm"_fc, &s->grid, &s->pinRect);
  s->dragOrigRect = rect;
  // The grab point is held within about 8 pixels of the centre, so a large rectangle jumps to
  // bring its middle near the mouse. For a rectangle from x = 0 to 100 pressed at 10, the centre
  // is 50, the point is pinned to 42, and the outline's left becomes 10 - 42 = -32 before
  // gridClip.
  const TPoint c = centre(rect);
  TRect area(c.x, c.y, c.x + 1, c.y + 1);
  area.InflateRect(8, 8);
  TPoint a = pt;
  area.PinRect(&a);
  s->dragAnchor = TPoint{a.x - rect.left, a.y - rect.top};
  moveDo(s)(self, &pt, &pt, &s->outline, 1);
  dragStep(self, pt);
}

void beginSize(Obj* self, TPoint pt, const TRect& rect) {
  SlideData* s = S(self);
  s->state |= ssSizeDrag;
  s->outline = rect;
  self->send("Sdpm"_fc, &s->grid, &s->pinRect);
  s->dragOrigRect = rect;
  s->dragLast = rect.RightBottom();
  // The anchor is the press point relative to the bottom right corner, limited to 13 pixels before
  // it and 3 after. Pressed 2 pixels left of the corner, it is -2, and subtracting it in dragStep
  // gives the corner itself, so the size does not jump.
  TRect area(rect.right, rect.bottom, rect.right, rect.bottom);
  area.InflateRect(8, 8);
  area.Offset(-5, -5);
  TPoint a = pt;
  area.PinRect(&a);
  s->dragAnchor = TPoint{a.x - rect.right, a.y - rect.bottom};
  sizeDo(s)(self, &pt, &pt, &s->outline, 1);
  dragStep(self, pt);
}

// Starts from an empty outline and runs no dragStep; the first mouse move stretches right and
// bottom while left and top stay at the press point.
void beginSelect(Obj* self, TPoint pt) {
  SlideData* s = S(self);
  s->state |= ssSelectDrag;
  s->outlineShown = 0;
  s->dragLast = pt;
  s->outline = TRect(pt.x, pt.y, pt.x, pt.y);
  selectDo(s)(self, &pt, &pt, &s->outline, 1);
}

// ---- Handlers --------------------------------------------------------------------------------

void slidDragParms(Obj* self, TPoint* grid, TRect* pin) {
  SlideData* s = S(self);
  if (grid) *grid = TPoint{1, 1};
  if (pin) {
    TRect e = s->extent;
    // Overscroll lets the view go past the extent, so the pin grows alike: a page of 10 units at 8
    // pixels each adds 9 * 8 = 72 pixels.
    if (s->features & sfVOverscroll) e.bottom += (s->page.y - 1) * s->scale.y;
    if (s->features & sfHOverscroll) e.right += (s->page.x - 1) * s->scale.x;
    *pin = e;
  }
}

void slidOutline(Obj* self, TGraf* graf, const TRect* rect, int32_t show) {
  // Recorded before the early returns, so a call without a rectangle only updates the flag.
  S(self)->outlineShown = show;
  if (!rect) return;
  if (graf) {
    self->send("Sdod"_fc, graf, rect, show);
    return;
  }
  TGrafFact f(self, nullptr, 0, 0);
  TGraf* g = f();
  if (!g) return;
  TPoint k4{};
  self->send("Scnv"_fc, &k4, scWindowToReduced);
  // The origin is moved to reduced coordinates just for this draw and then put back. A graf passed
  // in by the caller skips this and must already be set up that way.
  const TPoint origin = g->GetOrigin();
  g->SetOrigin(TPoint{origin.x + k4.x, origin.y + k4.y});
  self->send("Sdod"_fc, g, rect, show);
  g->SetOrigin(origin);
}

void slidOutlineDraw(Obj* self, TGraf* graf, const TRect* rect, int32_t) {
  if (!graf || !rect) return;
  TRect r = *rect;
  // A selection dragged left or up has its edges reversed: pressed at x = 50 and dragged to 20,
  // left is 50 and right is 20. Only the copy is put in order, so the outline keeps its fixed
  // corner.
  if (r.left > r.right) std::swap(r.left, r.right);
  if (r.top > r.bottom) std::swap(r.top, r.bottom);
  TPoint b{};
  self->send("Scnv"_fc, &b, scReduce);
  r.Offset(b.x, b.y);
  graf->FocusRect(r);
}

void slidOutlinePos(Obj* self, int32_t, int32_t) {
  SlideData* s = S(self);
  const TPoint m = toData(self, s->lastMouse);
  TPoint p{m.x - s->dragAnchor.x, m.y - s->dragAnchor.y};
  gridClip(s, &p);
  const TPoint diff{p.x - s->outline.left, p.y - s->outline.top};
  if (s->state & (ssSizeDrag | ssSelectDrag)) {
    s->outline.left -= diff.x;
    s->outline.top -= diff.y;
    s->dragStart.x -= diff.x;
    s->dragStart.y -= diff.y;
  }
  s->outline.Offset(diff.x, diff.y);
}

// Distance outside lo..hi in scale units, rounded away from zero so a slight overshoot still
// scrolls. With lo = 0 and scale 8, p = -1 gives -8 / 8 = -1 and p = -9 gives -16 / 8 = -2.
int32_t overshoot(int32_t p, int32_t lo, int32_t hi, int32_t scale) {
  if (p < lo) return (p - lo - scale + 1) / scale;
  if (p >= hi) return (p + scale - hi - 1) / scale;
  return 0;
}

void slidAutoScroll(Obj* self, const TPoint* pt) {
  SlideData* s = S(self);
  if (!pt || (s->autoStep.x == 0 && s->autoStep.y == 0)) return;
  const TRect r = viewData(self);
  s->autoScroll.direction.x = overshoot(pt->x, r.left, r.right, s->scale.x);
  s->autoScroll.direction.y = overshoot(pt->y, r.top, r.bottom, s->scale.y);
  // Later calls only change the direction; the timer is made once and keeps its pace. Back inside
  // the view the direction is (0, 0) and ticks move nothing.
  if (!s->autoScroll.running) {
    s->autoScroll.running = 1;
    s->autoScroll.interval = 1;
    delete s->autoScroll.timer;
    s->autoScroll.timer = new (std::nothrow) TTimer(1, self, int("Sast"_fc));
  }
}

void slidAutoScrollTimer(Obj* self) {
  SlideData* s = S(self);
  if (!s->autoScroll.running) return;
  AutoScrollInfo& a = s->autoScroll;
  const bool moved =
      slidScroll2(self, a.direction.x * s->autoStep.x, a.direction.y * s->autoStep.y) != 0;
  // The first move is followed by a 500 ms pause, then 130, 108 and so on, each wait divided by
  // 1.2 until it is 3 or less. A tick that moves nothing resets the wait to 1, so the pause comes
  // again.
  if (!moved) a.interval = 1;
  else if (a.interval == 1) a.interval = 500;
  else if (a.interval == 500) a.interval = 130;
  else if (a.interval > 3) a.interval = int32_t(a.interval / 1.2);
  if (a.timer) a.timer->SetTimer(unsigned(a.interval), self, int("Sast"_fc));
  // The data moved under a mouse that may be still, so the shift hook gets the new data point
  // without waiting for a mouse move.
  if (s->state & ssShiftDrag) {
    const TPoint m = toData(self, s->lastMouse);
    self->send("SShH"_fc, &m, 0);
  }
}

intptr_t slidClickDown(Obj* self, const TPoint* point, uint32_t flags) {
  SlideData* s = S(self);
  if (!point || s->updateCount >= 1 || self->send("SSMs"_fc) || !(flags & ueLeftButton)) return 0;
  s->lastMouse = *point;
  s->clickFlags = int32_t(flags);
  if (!s->view.PtInRect(*point)) return 1;
  const TPoint pt = toData(self, *point);
  // Clears leftovers of an earlier drag, so that one drag bit at most is set for dragStep and the
  // release.
  s->state &= ~ssDragMask;
  s->dragStart = pt;
  s->dragOut = 1;
  TRect rect;
  // The first hook to answer nonzero takes the press, so this order is the priority between drags.
  if (self->send("Smvt"_fc, &pt, &rect)) {
    beginMove(self, pt, rect);
  } else if (self->send("Sszt"_fc, &pt, &rect)) {
    beginSize(self, pt, rect);
  } else if (self->send("Sslt"_fc, &pt)) {
    beginSelect(self, pt);
  } else if (self->send("Scat"_fc, &pt, flags)) {
    // 'Scat' handles the press by itself: no drag bit is set and 'IMCp' is not sent.
    return 1;
  } else if (self->send("Sctt"_fc, &pt, flags)) {
    s->state |= ssCustomDrag;
    self->send("Scth"_fc, &pt, 1);
  } else if (self->send("Ssht"_fc, &pt, flags)) {
    s->state |= ssShiftDrag;
    self->send("SShH"_fc, &pt, 1);
    self->send("Scrl"_fc, &pt);
  } else {
    return 1;
  }
  self->send("IMCp"_fc, self);
  return 1;
}

intptr_t slidMouseMoved(Obj* self, const TPoint* point, intptr_t stayed, intptr_t cursor, intptr_t flags) {
  SlideData* s = S(self);
  if (point && (s->state & ssDragMask)) {
    s->lastMouse = *point;
    dragStep(self, toData(self, *point));
  }
  return gSlideClass->pass("IMMv"_fc, point, stayed, cursor, flags);
}

intptr_t slidClickUp(Obj* self, const TPoint* point, uint32_t flags) {
  SlideData* s = S(self);
  if (!point || !(flags & ueLeftButton)) return 0;
  stopAutoScroll(s);
  s->lastMouse = *point;
  const TPoint pt = toData(self, *point);
  const int32_t st = s->state;
  if (st & ssSelectDrag) {
    self->send("IMRl"_fc);
    // A last step brings the outline to the release point. It must run before the drag bit is
    // cleared, since dragStep chooses its branch by that bit.
    dragStep(self, pt);
    s->state &= ~ssSelectDrag;
    selectDo(s)(self, &pt, &pt, &s->outline, -1);
    self->send("Sslh"_fc, -1, &s->dragStart);
    if (s->dragOut) {
      s->outline.Clear();
    } else {
      const TPoint v = s->view.LeftTop();
      s->outline.Offset(s->offset.x - v.x, s->offset.y - v.y);
    }
    self->send("Ssle"_fc, &s->dragStart, &s->outline, s->dragOut ? 0 : 1);
  } else if (st & ssSizeDrag) {
    self->send("IMRl"_fc);
    dragStep(self, pt);
    s->state &= ~ssSizeDrag;
    sizeDo(s)(self, &pt, &pt, &s->outline, -1);
    self->send("Sszh"_fc, -1, &s->dragStart);
    TPoint delta{};
    // Measured from the snapped and pinned outline, not from the mouse, so the delta obeys grid
    // and pin. A release too far out keeps it at (0, 0).
    if (!s->dragOut)
      delta = TPoint{s->outline.right - s->dragOrigRect.right, s->outline.bottom - s->dragOrigRect.bottom};
    self->send("Ssze"_fc, &s->dragStart, &delta, s->dragOut ? 0 : 1);
  } else if (st & ssMoveDrag) {
    self->send("IMRl"_fc);
    dragStep(self, pt);
    s->state &= ~ssMoveDrag;
    moveDo(s)(self, &pt, &pt, &s->outline, -1);
    self->send("Smvh"_fc, -1, &pt);
    TPoint delta{};
    if (!s->dragOut)
      delta = TPoint{s->outline.left - s->dragOrigRect.left, s->outline.top - s->dragOrigRect.top};
    self->send("Smve"_fc, &pt, &delta, s->dragOut ? 0 : 1);
  } else if (st & ssShiftDrag) {
    s->state &= ~ssShiftDrag;
    self->send("IMRl"_fc);
    self->send("SShH"_fc, &pt, -1);
  } else if (st & ssCustomDrag) {
    s->state &= ~ssCustomDrag;
    self->send("IMRl"_fc);
    self->send("Scth"_fc, &pt, -1);
  }
  return 1;
}

void slidCancelCapture(Obj* self) {
  SlideData* s = S(self);
  const int32_t st = s->state;
  // Cancelling counts as a release outside: the outline is hidden and the end hooks get commit 0,
  // wherever the mouse was last.
  s->dragOut = 1;
  self->send("IMRl"_fc);
  const TPoint zero{};
  TPoint m = toData(self, s->lastMouse);
  if (st & ssSelectDrag) {
    selectDo(s)(self, &m, &m, &s->outline, -1);
    s->outline.Clear();
    self->send("Ssle"_fc, &s->dragStart, &s->outline, 0);
  } else if (st & ssSizeDrag) {
    sizeDo(s)(self, &m, &m, &s->outline, -1);
    self->send("Ssze"_fc, &s->dragStart, &zero, 0);
  } else if (st & ssMoveDrag) {
    moveDo(s)(self, &m, &m, &s->outline, -1);
    self->send("Smvh"_fc, -1, &zero);
    self->send("Smve"_fc, &s->dragStart, &zero, 0);
  } else if (st & ssCustomDrag) {
    self->send("Scth"_fc, &zero, -2);
  } else if (st & ssShiftDrag) {
    self->send("SShH"_fc, &zero, -2);
  }
  stopAutoScroll(s);
  s->state &= ~ssDragMask;
}

}  // namespace

// The code above sends 'Sdpm', 'Sdwo', 'Sdod' and 'Scrl' to the object itself, and the timer is
// given 'Sast', so drags depend on these entries as much as on the mouse ones.
void SlideDragClassBuild(ClassData* c) {
  ModDefine(c, "Sdpm"_fc, Hnd<slidDragParms>);
  ModDefine(c, "Sdwo"_fc, Hnd<slidOutline>);
  ModDefine(c, "Sdod"_fc, Hnd<slidOutlineDraw>);
  ModDefine(c, "Sdop"_fc, Hnd<slidOutlinePos>);
  ModDefine(c, "Scrl"_fc, Hnd<slidAutoScroll>);
  ModDefine(c, "Sast"_fc, Hnd<slidAutoScrollTimer>);
  ModDefine(c, "ICDw"_fc, Hnd<slidClickDown>);
  ModDefine(c, "IMMv"_fc, Hnd<slidMouseMoved>);
  ModDefine(c, "ICUp"_fc, Hnd<slidClickUp>);
  ModDefine(c, "ICCp"_fc, Hnd<slidCancelCapture>);
}
