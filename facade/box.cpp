// The line list.
#include "facade/box.h"

#include <algorithm>
#include <new>
#include <vector>

// Implements a column of equal-height lines as handlers that callers reach by four-character
// selectors. The vertical scroll offset is counted in lines, because 'Bfix' sets the scale to (1,
// lineHeight), so offset.y is also the number of the top line. Notices about inserted, deleted,
// changed or moved lines end in boxInsDel or boxNXfer: they update count, marks and offset, then
// compare each view row with the row its line had before to choose between scrolling and
// redrawing. While the Box is hidden or updateCount is above zero, both keep the state and send
// their hooks but do no screen work. Drawing walks the lines in the clip box and sends 'Bldr' for
// each.
ClassData* gBoxClass = nullptr;

BoxData* BoxDataOf(ModuleData* box) { return SliceOf<BoxData>(box, gBoxClass); }

namespace {

using Obj = ModuleData;

// Operations of the window's 'WOfs'.
enum { ofBegin = 0, ofMove = 1, ofFlush = 3, ofEnd = 4 };

constexpr int32_t kDefaultLineHeight = 16;
constexpr int32_t kDefaultLineWidth = 50;
constexpr int32_t kHalfMaxRight = 8191;

BoxData* B(Obj* o) { return BoxDataOf(o); }
SlideData* S(Obj* o) { return SlideDataOf(o); }

int32_t topLine(Obj* self) { return S(self)->offset.y; }
int32_t pageLines(Obj* self) { return S(self)->page.y; }

// ---- Setup and metrics -------------------------------------------------------------------------

intptr_t boxSetup(Obj* self, Obj* parent, uint32_t features) {
  // The slice is constructed before the base setup runs, so any Box handler reached during the
  // pass finds initialized fields instead of raw memory.
  new (B(self)) BoxData();
  SliceState(self, gBoxClass) |= kSliceSetUp;
  const intptr_t res = gBoxClass->pass("Setu"_fc, parent, features);
  BoxData* b = B(self);
  b->lineHeight = kDefaultLineHeight;
  b->lineWidth = -1;
  b->count = 0;
  self->send("Bntc"_fc);
  self->send("Bfix"_fc, 0);
  // In slide units x is a pixel and y is a line, so this is a step of 10 pixels sideways and one
  // line down.
  const TPoint step{10, 1};
  self->send("Slin"_fc, &step);
  self->send("Sato"_fc, &step);
  // A copy, so that the handler of 'ISRt' does not get a pointer into the item data that it may
  // itself change.
  const TRect r = ItemDataOf(self)->rect;
  self->send("ISRt"_fc, &r);
  // Format 0 replaces the default line size only if 'Bfth' supplies a sample text; otherwise
  // height 16 and width -1 stay.
  self->send("Bsft"_fc, 0);
  self->send("SSPg"_fc);
  self->send("ISAt"_fc, 0);
  return res;
}

intptr_t boxDispose(Obj* self) {
  int32_t& st = SliceState(self, gBoxClass);
  // Only a slice that finished its construction is marked, and only once; the pass below happens
  // either way. BoxData holds plain integers, so nothing has to be freed.
  if ((st & kSliceSetUp) && !(st & kSliceTornDown)) st |= kSliceTornDown;
  return gBoxClass->pass("Dspo"_fc);
}

void boxFix(Obj* self, intptr_t now) {
  BoxData* b = B(self);
  // The scale must follow every change of lineHeight, since offsets in lines become pixels by it.
  // The extent is in pixels: 12 lines of height 16 reach 192 below its top.
  const TPoint scale{1, b->lineHeight};
  self->send("Scal"_fc, &scale);
  TRect e = S(self)->extent;
  e.bottom = e.top + b->count * b->lineHeight;
  // An empty Box gets zero width unless 'BSWE' answers nonzero. In the other cases the width is
  // lineWidth, or 50 while that is negative.
  if (b->count == 0 && !self->send("BSWE"_fc)) e.right = e.left;
  else e.right = e.left + (b->lineWidth < 0 ? kDefaultLineWidth : b->lineWidth);
  self->send("Sext"_fc, &e);
  if (now) self->send("Ssup"_fc);
}

void boxSetCount(Obj* self, int32_t count, intptr_t now) {
  // A negative count becomes 0. Unlike boxInsDel, this does not adjust the cursor marks and does
  // not send 'BIDH'.
  B(self)->count = std::max(0, count);
  self->send("Bfix"_fc, now);
}
intptr_t boxGetCount(Obj* self) { return B(self)->count; }

void boxSetTop(Obj* self, int32_t line, intptr_t now) {
  // The line is passed on unclamped; boxShowItem and boxExpose limit it themselves before they
  // send 'Bstp'.
  const TPoint to{0, line};
  self->send("Soff"_fc, &to);
  self->send("Bfix"_fc, now);
}
intptr_t boxGetTop(Obj* self) { return topLine(self); }

void boxSetDimen(Obj* self, const TPoint* wh, intptr_t now) {
  if (!wh) return;
  BoxData* b = B(self);
  b->lineWidth = wh->x;
  // The height must stay positive because boxWhere and boxDraw divide by it. The width is stored
  // as given, and a negative one selects the default in boxFix.
  b->lineHeight = wh->y > 0 ? wh->y : kDefaultLineHeight;
  self->send("Bfix"_fc, now);
}
void boxGetDimen(Obj* self, TPoint* out) {
  if (out) *out = TPoint{B(self)->lineWidth, B(self)->lineHeight};
}

void boxSetFormat(Obj* self, int32_t index) {
  TString sample;
  self->send("Bfth"_fc, &sample, index);
  // An empty sample means there is nothing to measure, and the present line size is kept.
  if (!sample.Length()) return;
  // This one-pixel graf serves only to measure the sample in the item's own style; the result
  // becomes both line width and line height.
  TGraf g(1, 1);
  g.TextSetDrawstyle(ItemDataOf(self)->styleNr, 0);
  TPoint size{};
  g.TextDimen(sample, MaxRect, 0, &size);
  self->send("Bstd"_fc, &size, 0);
}

void boxInitCursor(Obj* self) {
  BoxData* b = B(self);
  // -1 stands for no line. adjMark turns it into 0 at the next notice that leaves the Box with
  // lines.
  b->cursor = b->shiftAnchor = b->shiftEnd = -1;
}

// ---- Changes -----------------------------------------------------------------------------------

void adjMark(int32_t* mark, int32_t line, int32_t change, int32_t count) {
  if (*mark >= line) *mark = std::max(line, *mark + change);
  // The mark ends within 0 to count - 1, or at -1 when no lines are left.
  if (*mark > count - 1) *mark = count - 1;
  if (*mark < 0 && count > 0) *mark = 0;
}

// The run of n lines starting at a ends up starting at b, and the lines it passes shift by n the
// other way. With a 2, b 5 and n 2, a mark on 3 goes to 6 and a mark on 5 goes to 3. Other marks
// stay.
void adjMarkOnMove(int32_t* mark, int32_t a, int32_t b, int32_t n) {
  const int32_t m = *mark;
  if (m >= a && m < a + n) *mark = m + (b - a);
  else if (b > a && m >= a + n && m < b + n) *mark = m - n;
  else if (b < a && m >= b && m < a) *mark = m + n;
}

// The window rectangle of view row j.
TRect rowRect(Obj* self, int32_t j) {
  const TRect v = S(self)->view;
  const int32_t lh = B(self)->lineHeight;
  // Rows count from 0 at the top of the view. The bottom is cut at the view's edge, for a last row
  // that only partly fits.
  return TRect(v.left, v.top + j * lh, v.right, std::min(v.bottom, v.top + (j + 1) * lh));
}

void addRow(Obj* self, TRgn* rgn, int32_t j) {
  TRgn r;
  r.DefineRect(rowRect(self, j));
  rgn->Union(r);
}

// Rows that moved by one amount: how many, and the span of their old and new rows.
struct MovedRows {
  int32_t count = 0, amount = 0, lo = 0, hi = 0;
  void add(int32_t row, int32_t oldRow) {
    // The first row fixes the amount; callers must add only rows with the same shift. A row that
    // went from 4 to 6 gives amount 2, lo 4 and hi 6.
    if (!count) {
      amount = row - oldRow;
      lo = std::min(row, oldRow);
      hi = std::max(row, oldRow);
    } else {
      lo = std::min({lo, row, oldRow});
      hi = std::max({hi, row, oldRow});
    }
    ++count;
  }
};

// Scrolls the band of the moved rows by their amount; the uncovered part joins redraw.
void scrollRows(Obj* self, const MovedRows& m, TRgn* redraw) {
  const TRect v = S(self)->view;
  const int32_t lh = B(self)->lineHeight;
  // The band holds both the old and the new places of the rows, because pixels are copied inside
  // it. With lo 3, hi 7 and height 16 it runs from 48 to 128 below the view's top.
  TRect band(v.left, v.top + m.lo * lh, v.right, std::min(v.bottom, v.top + (m.hi + 1) * lh));
  if (band.IsEmpty()) return;
  TRgn clip, uncovered;
  clip.DefineRect(band);
  // Rows that moved down have a positive amount and are passed as a negative distance: amount 2 at
  // height 16 gives -32.
  self->send("ScSB"_fc, &band, 0, -m.amount * lh, &clip, 0, 1, &uncovered);
  redraw->Union(uncovered);
}

void redrawRgn(Obj* self, TRgn* rgn) {
  if (rgn->IsEmpty()) return;
  self->send("Srdw"_fc, 0, rgn, 0);
}

// Common path of the notices: dir is 1 for insertion, -1 for deletion and 0 for changed content,
// and a is the first of n lines. A negative d asks for a new top to be worked out here. The old
// top and old count must be kept until the row comparison is done, since they tell what the screen
// still shows.
void boxInsDel(Obj* self, int32_t a, int32_t dir, int32_t n, int32_t d) {
  BoxData* b = B(self);
  // A deletion never takes more lines than the Box holds.
  if (dir < 0) n = std::min(n, b->count - std::max(0, a));
  // Deleting 5 lines at 8 of 10 was cut to 2 above; deleting at 10 leaves 0 and ends here, before
  // anything is changed.
  if (n <= 0) return;
  SlideData* s = S(self);
  const bool shown = itemShown(self);
  const bool wasEmpty = b->count == 0;
  // Without lines, the view shows no rows that could be scrolled, so all of it is invalidated;
  // scrollRows is skipped further down for the same reason.
  if (shown && wasEmpty) {
    TRgn v;
    v.DefineRect(s->view);
    self->send("IIvR"_fc, &v, 1);
  }
  const int32_t change = dir > 0 ? n : dir < 0 ? -n : 0;
  const int32_t oldCount = b->count;
  b->count = std::max(0, b->count + change);
  const int32_t oldTop = s->offset.y;
  for (int32_t* m : {&b->cursor, &b->shiftAnchor, &b->shiftEnd}) adjMark(m, a, change, b->count);
  const int32_t page = pageLines(self);
  if (d < 0) {
    // Changes wholly above the top keep the same lines in view: top 20 and 3 lines inserted at 5
    // gives 23. A deletion that starts above the top and reaches it makes a the top. A deletion
    // from the top downwards pulls the top up to fill the page: top 20, page 10 and 25 lines left
    // gives 15.
    if (change != 0 && a + n < oldTop) d = oldTop + change;
    else if (change < 0 && a < oldTop) d = a;
    else if (change < 0) d = std::min(oldTop, std::max(0, b->count - page));
    else d = oldTop;
    // A top worked out here is limited to the held lines, or 0 for an empty Box. A top given by
    // the caller is used as it is.
    d = std::max(0, std::min(d, b->count - 1));
  }
  // Written directly instead of through 'Bstp', which would set the horizontal offset to 0.
  s->offset.y = d;
  const bool moved = d != oldTop || b->count != oldCount;
  // With no screen to keep in step, the extent is fixed without 'Ssup', and the hooks are still
  // sent so that their handlers learn of the change.
  if (!shown || s->updateCount > 0) {
    if (moved) self->send("Bfix"_fc, 0);
    self->send("BIDH"_fc, a, change, n);
    self->send("Bscr"_fc, b->cursor, 1);
    return;
  }
  TRgn redraw;
  MovedRows rows;
  // The loop includes row number page, the one after the last full line, which can be partly
  // visible.
  for (int32_t j = 0; j <= page; ++j) {
    const int32_t line = d + j;
    int32_t oldLine;
    if (change < 0) oldLine = line >= a ? line + n : line;
    else if (change > 0) oldLine = line >= a + n ? line - n : (line >= a ? -1 : line);
    else oldLine = (line >= a && line < a + n) ? -1 : line;
    const bool blankNow = line >= b->count, blankBefore = oldTop + j >= oldCount;
    if (blankNow) {
      // A row past the end needs erasing only if it held a line before.
      if (!blankBefore) addRow(self, &redraw, j);
      continue;
    }
    const int32_t oldRow = oldLine < 0 ? -1 : oldLine - oldTop;
    if (oldLine >= 0 && oldRow == j) continue;
    // No pixels can be reused for a line that is new, was out of view, or moved by another
    // distance than the rows already collected, since only one band is scrolled.
    if (oldLine < 0 || oldRow < 0 || oldRow > page || (rows.count && j - oldRow != rows.amount)) {
      addRow(self, &redraw, j);
      continue;
    }
    rows.add(j, oldRow);
  }
  // The scroll comes before the hooks and before 'Bfix' with now set, while the screen still shows
  // the old rows it copies.
  if (rows.count && !wasEmpty) scrollRows(self, rows, &redraw);
  self->send("BIDH"_fc, a, change, n);
  self->send("BRcc"_fc);
  if (moved) self->send("Bfix"_fc, 1);
  self->send("Bscr"_fc, b->cursor, 1);
  // The last line is gone, so the row regions no longer matter and the whole view is drawn as that
  // of an empty Box.
  if (b->count == 0) {
    TRgn v;
    v.DefineRect(s->view);
    self->send("Srdw"_fc, 0, &v, 0);
  } else {
    redrawRgn(self, &redraw);
  }
}

// The single-line notices pass -1 as top, leaving the choice to boxInsDel.
void boxInsert(Obj* self, int32_t line) { boxInsDel(self, line, 1, 1, -1); }
void boxDelete(Obj* self, int32_t line) { boxInsDel(self, line, -1, 1, -1); }
void boxChanged(Obj* self, int32_t line) { boxInsDel(self, line, 0, 1, -1); }
void boxNInsert(Obj* self, int32_t line, int32_t n, int32_t top) { boxInsDel(self, line, 1, n, top); }
void boxNDelete(Obj* self, int32_t line, int32_t n, int32_t top) { boxInsDel(self, line, -1, n, top); }
void boxNChanged(Obj* self, int32_t line, int32_t n, int32_t top) {
  if (line < 0) return;
  boxInsDel(self, line, 0, n, top);
}

// Moves n lines so that the first of them ends at number to, counted after the move: from 2 to 5
// with n 2 turns the order 0 1 2 3 4 5 6 into 0 1 4 5 6 2 3. The count stays the same, and a
// negative d keeps the present top.
void boxNXfer(Obj* self, int32_t a, int32_t to, int32_t n, int32_t d, intptr_t preferOutside) {
  if (a == to || n <= 0) return;
  BoxData* b = B(self);
  SlideData* s = S(self);
  const int32_t oldTop = s->offset.y;
  if (d < 0) d = oldTop;
  s->offset.y = d;
  for (int32_t* m : {&b->cursor, &b->shiftAnchor, &b->shiftEnd}) adjMarkOnMove(m, a, to, n);
  // The last line whose number changed, 6 for a move of 2 lines from 2 to 5.
  const int32_t last = std::max(a, to) + n - 1;
  if (!itemShown(self) || s->updateCount > 0) {
    if (d != oldTop) self->send("Bfix"_fc, 0);
    self->send("BXfH"_fc, last);
    return;
  }
  const int32_t page = pageLines(self);
  TRgn redraw;
  // Two groups can move by different distances: the run itself, and the lines that made way for
  // it. Only one is scrolled.
  MovedRows run, others;
  std::vector<int32_t> runRows, otherRows;
  for (int32_t j = 0; j <= page; ++j) {
    const int32_t line = d + j;
    int32_t oldLine = line;
    bool inRun = false;
    if (line >= to && line < to + n) {
      oldLine = a + (line - to);
      inRun = true;
    } else if (to > a && line >= a && line < to) {
      oldLine = line + n;
    } else if (to < a && line >= to + n && line < a + n) {
      oldLine = line - n;
    }
    const int32_t oldRow = oldLine - oldTop;
    if (oldRow == j) continue;
    if (oldRow < 0 || oldRow > page) {
      addRow(self, &redraw, j);
      continue;
    }
    // Lines outside the move also land in others when a new top shifts their rows.
    MovedRows& g = inRun ? run : others;
    if (g.count && j - oldRow != g.amount) {
      addRow(self, &redraw, j);
      continue;
    }
    g.add(j, oldRow);
    (inRun ? runRows : otherRows).push_back(j);
  }
  // Scrolling the larger group leaves less to draw, and a tie goes to the others. With 1 row in
  // the run and 3 others, three rows are copied and one is redrawn.
  const bool useOthers = preferOutside || others.count >= run.count;
  const MovedRows& big = useOthers ? others : run;
  if (big.count) scrollRows(self, big, &redraw);
  // The other group's rows are drawn anew wherever they now stand.
  for (int32_t j : useOthers ? runRows : otherRows) addRow(self, &redraw, j);
  self->send("BXfH"_fc, last);
  if (d != oldTop) self->send("Bfix"_fc, 1);
  redrawRgn(self, &redraw);
}

void boxXfer(Obj* self, int32_t from, int32_t to) { boxNXfer(self, from, to, 1, -1, 0); }

// ---- Showing lines -----------------------------------------------------------------------------

intptr_t boxShowItem(Obj* self, int32_t line) {
  BoxData* b = B(self);
  const int32_t top = topLine(self), page = pageLines(self);
  line = std::min(line, b->count - 1);
  int32_t t = top;
  if (line >= 0 && !(line >= top && line < top + page)) t = line - page / 2;
  if (t + page > b->count) t = b->count - page;
  t = std::max(0, t);
  if (t != top) self->send("Bstp"_fc, t, 1);
  return topLine(self);
}

intptr_t boxExpose(Obj* self, int32_t a, int32_t other, intptr_t fill) {
  BoxData* b = B(self);
  const int32_t top = topLine(self), page = pageLines(self);
  int32_t delta = 0;
  if (a < 0) delta = 0;
  else if (a < top) delta = a - top;
  else if (a < top + page) delta = 0;
  else delta = a + 1 - top - page;
  if (other >= 0) {
    delta = std::max(delta, (other - top) - page + 1);
    delta = std::min(delta, other - top);
  }
  int32_t t = top + delta;
  // With fill set, blank rows after the last line are avoided: 20 lines, page 5 and top 18 gives
  // 15. The limit at 0 comes last, so an empty or short Box gets top 0.
  if (fill && b->count - t < page) t = b->count - page;
  t = std::min(t, b->count - 1);
  t = std::max(0, t);
  if (t != top) self->send("Bstp"_fc, t, 1);
  return topLine(self);
}

intptr_t boxGetFullBox(Obj* self, int32_t line, TRect* out) {
  BoxData* b = B(self);
  const TRect e = S(self)->extent;
  TRect r(e.left, line * b->lineHeight, e.right, (line + 1) * b->lineHeight);
  TRect sv;
  self->send("Sgvs"_fc, &sv);
  // A line reaches at least to the right edge of the visible area, so a narrow extent leaves no
  // unpainted strip beside it.
  if (sv.right > r.right) r.right = sv.right;
  if (out) *out = r;
  // The rectangle is filled in for lines outside the list too; the result alone tells whether the
  // line exists.
  return line >= 0 && line < b->count ? 1 : 0;
}

intptr_t boxGetFullVisBox(Obj* self, int32_t line, TRect* out) {
  TRect r;
  // Asked by selector and not by a direct call, so a derived class with its own 'Bgfb' is
  // respected.
  const intptr_t res = self->send("Bgfb"_fc, line, &r);
  TRect sv;
  self->send("Sgvs"_fc, &sv);
  r.Intersection(sv);
  if (out) *out = r;
  return res;
}

void boxInvalLine(Obj* self, int32_t line) {
  const int32_t lh = B(self)->lineHeight;
  TRgn r;
  // Reaches far to the right, beyond the line width, because boxGetFullBox may widen a line to the
  // visible area.
  r.DefineRect(TRect(0, line * lh, kHalfMaxRight, (line + 1) * lh));
  self->send("SInD"_fc, &r);
}

intptr_t boxWhere(Obj* self, const TPoint* pt, TPoint* offset, int32_t* line) {
  if (!pt) return 0;
  BoxData* b = B(self);
  const int32_t lh = b->lineHeight;
  const int32_t l = pt->y >= 0 ? pt->y / lh : -((-pt->y + lh - 1) / lh);
  if (l < 0 || l >= b->count) {
    if (offset) *offset = TPoint{};
    if (line) *line = -1;
    return 0;
  }
  TRect r;
  self->send("Bgfb"_fc, l, &r);
  if (offset) *offset = TPoint{pt->x - r.left, pt->y - r.top};
  if (line) *line = l;
  return 1;
}

// ---- Drawing -----------------------------------------------------------------------------------

void boxDraw(Obj* self, TGraf* graf) {
  if (!graf) return;
  BoxData* b = B(self);
  SlideData* s = S(self);
  const int32_t style = ItemDataOf(self)->styleNr;
  // Zero points sent through 'Scnv' come back as plain offsets: adding k1 takes window to data, k2
  // data to reduced, and k4 window to reduced coordinates.
  TPoint k1{}, k2{}, k4{};
  self->send("Scnv"_fc, &k1, scWindowToData);
  self->send("Scnv"_fc, &k2, scReduce);
  self->send("Scnv"_fc, &k4, scWindowToReduced);
  TRgn clip;  // reduced coordinates
  graf->GetClipRgn(&clip);
  {
    TRgn win;
    win.Union(clip);
    win.Offset(-k4.x, -k4.y);
    self->send("IVlR"_fc, &win, 0);
  }
  TRect box;
  clip.GetBox(&box);
  box.Offset(-k4.x + k1.x, -k4.y + k1.y);  // reduced -> window -> data
  const int32_t lh = b->lineHeight;
  int32_t line = std::max(0, box.top / lh);
  const TPoint origin = graf->GetOrigin();
  Obj* win = itemWindow(self);
  bool buffered = false;
  // Lines are buffered only if bfDirect is off, a window exists and it accepts ofBegin. On refusal
  // the origin is put back and the lines go straight to graf.
  if (!(s->features & bfDirect) && win) {
    graf->SetOrigin(TPoint{origin.x - k4.x, origin.y - k4.y});
    const TPoint size{s->view.Width(), lh};
    buffered = win->send("WOfs"_fc, ofBegin, &size, graf) != 0;
    if (!buffered) graf->SetOrigin(origin);
  }
  TRgn drawn;
  {
    // The second context draws into the window's line buffer while it is open.
    TGrafFact lineFact(buffered ? self : nullptr, nullptr, 0, 0);
    TGraf* lg = buffered && lineFact() ? lineFact() : graf;
    for (; line < b->count; ++line) {
      TRect r;
      self->send("Bgfb"_fc, line, &r);
      // Tested before the offset below, because box is in data coordinates like the rectangle from
      // 'Bgfb'.
      if (r.top >= box.bottom) break;
      r.Offset(k2.x, k2.y);
      if (buffered) {
        const TPoint at{s->view.left, line * lh - s->offset.y * s->scale.y + s->view.top};
        win->send("WOfs"_fc, ofMove, &at, graf);
        lg->SetOrigin(TPoint{k4.x, k4.y});
        lg->SetClipRgn(&clip);
      }
      // Set again for each line, since a 'Bldr' handler may leave another style behind.
      lg->TextSetDrawstyle(style, 0);
      lg->EraseRect(r);
      self->send("Bldr"_fc, lg, line, &r);
      if (buffered) {
        const TPoint at{s->view.left, line * lh - s->offset.y * s->scale.y + s->view.top};
        win->send("WOfs"_fc, ofFlush, &at, graf);
      }
      TRgn lr;
      lr.DefineRect(r);
      drawn.Union(lr);
    }
  }
  // The inner block has ended, so the second context is destroyed before ofEnd is sent. The origin
  // must be back before the rest is erased in reduced coordinates.
  if (buffered) {
    win->send("WOfs"_fc, ofEnd, nullptr, graf);
    graf->SetOrigin(origin);
  }
  // What no line covered, such as the space below the last one, is erased here; lines erase their
  // own rectangles, so nothing is cleared twice.
  TRgn rest;
  rest.Union(clip);
  rest.Diff(drawn);
  if (!rest.IsEmpty()) {
    graf->TextSetDrawstyle(style, 0);
    graf->EraseRgn(rest);
  }
  // Comes last, since erasing the lines would wipe the outline.
  if (s->outlineShown) self->send("Sdwo"_fc, graf, &s->outline, 1);
}

void boxLineDraw(Obj*, TGraf* graf, int32_t line, const TRect* rect) {
  if (!graf || !rect) return;
  TString text;
  const intptr_t w[10] = {line};
  text.SPrintf(TString(u"%d"), w);
  graf->TextFill(text, *rect, 1);
}

intptr_t boxShowMsg(Obj* self) { return B(self)->count == 0 ? 1 : 0; }

intptr_t boxMsgHook(Obj* self, Obj* who, TString* text, TRect* rect) {
  const intptr_t r = self->send("ISAb"_fc, "Bmhk"_fc, who, text, rect);
  // Negative answers are reported as 0.
  return r > 0 ? r : 0;
}

intptr_t boxBestRect(Obj* self, TRect* out, const TRect* proposed, const TRect* minimum) {
  // boxInsDel leaves out 'BRcc' while the Box is hidden, so it is sent here before the base works
  // out the size.
  if (!itemShown(self)) self->send("BRcc"_fc);
  return gBoxClass->pass("IBRt"_fc, out, proposed, minimum);
}

// Arguments reach handlers by position, so changing a handler's parameters means changing each
// send of its selector.
void BoxClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<boxSetup>);
  ModDefine(c, "Dspo"_fc, Hnd<boxDispose>);
  ModDefine(c, "Bfix"_fc, Hnd<boxFix>);
  ModDefine(c, "Bsct"_fc, Hnd<boxSetCount>);
  ModDefine(c, "Bgct"_fc, Hnd<boxGetCount>);
  ModDefine(c, "Bstp"_fc, Hnd<boxSetTop>);
  ModDefine(c, "Bgtp"_fc, Hnd<boxGetTop>);
  ModDefine(c, "Bstd"_fc, Hnd<boxSetDimen>);
  ModDefine(c, "Bgtd"_fc, Hnd<boxGetDimen>);
  ModDefine(c, "Bsft"_fc, Hnd<boxSetFormat>);
  ModDefine(c, "Bntc"_fc, Hnd<boxInitCursor>);
  ModDefine(c, "Bins"_fc, Hnd<boxInsert>);
  ModDefine(c, "Bdel"_fc, Hnd<boxDelete>);
  ModDefine(c, "Bmod"_fc, Hnd<boxChanged>);
  ModDefine(c, "Bnin"_fc, Hnd<boxNInsert>);
  ModDefine(c, "Bnde"_fc, Hnd<boxNDelete>);
  ModDefine(c, "Bnmo"_fc, Hnd<boxNChanged>);
  ModDefine(c, "Bxfr"_fc, Hnd<boxXfer>);
  ModDefine(c, "Bnxf"_fc, Hnd<boxNXfer>);
  ModDefine(c, "Bsit"_fc, Hnd<boxShowItem>);
  ModDefine(c, "Bexp"_fc, Hnd<boxExpose>);
  ModDefine(c, "Bgfb"_fc, Hnd<boxGetFullBox>);
  ModDefine(c, "Bgfv"_fc, Hnd<boxGetFullVisBox>);
  ModDefine(c, "BInL"_fc, Hnd<boxInvalLine>);
  ModDefine(c, "Bwhr"_fc, Hnd<boxWhere>);
  ModDefine(c, "Sdrw"_fc, Hnd<boxDraw>);
  ModDefine(c, "Bldr"_fc, Hnd<boxLineDraw>);
  ModDefine(c, "SSMs"_fc, Hnd<boxShowMsg>);
  ModDefine(c, "Bmhk"_fc, Hnd<boxMsgHook>);
  ModDefine(c, "IBRt"_fc, Hnd<boxBestRect>);
}

void BoxBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@BOX"_fc, 1, sizeof(BoxData), BoxClassBuild, &gBoxClass);
}

Obj* gBoxBoot = MakeBoot("@SLD"_fc, BoxBootProc);

}  // namespace
