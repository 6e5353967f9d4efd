// Reference list drawing, batched updates and printing.
#include "facade/refdraw.h"

#include <algorithm>
#include <new>

#include "facade/box.h"
#include "facade/header.h"
#include "facade/tprint.h"

namespace {
// Draws an outline list: its lines, tree lines, highlights, cursor frame, drag and drop feedback,
// and printed pages. The functions are handlers bound to four-character message codes in the two
// class builders near the end, and they mostly reach one another by sending those codes, so
// another class can answer a step instead. Each line's drawn bits record the highlight, arrow and
// cursor state last put on screen, and update handlers compare them with the wanted state to
// invalidate only what differs. Between the outermost RbBU and RbEU, snapshots of the shown refs
// let unchanged lines be moved as pixels rather than painted again; the two messages must be
// paired.
constexpr int32_t kHalfMaxRight = 8191;
// Tree lines off the highlight: gray (palette 5 is the selection's white text here).
constexpr int32_t kTreePen = 2;
}

// Filled in by ModBootClass when the class boots. D() needs it to find this class's slice of an
// object, and the handlers need it to pass a message on to the parent class.
ClassData* gRefDrawClass = nullptr;

namespace {

using Obj = ModuleData;

RefBoxData* R(Obj* o) { return RefBoxDataOf(o); }
RefDrawData* D(Obj* o) { return SliceOf<RefDrawData>(o, gRefDrawClass); }
SlideData* S(Obj* o) { return SlideDataOf(o); }
BoxData* B(Obj* o) { return BoxDataOf(o); }
uint32_t features(Obj* self) { return uint32_t(self->send("Sdgf"_fc)); }
bool flat(Obj* self) { return (features(self) & (rbfFlat1 | rbfFlat2)) != 0; }
int32_t lineCount(Obj* self) { return R(self)->items->Count(); }
// Gives null for any index outside the list, so callers can hand over -1 (no cursor, no line being
// drawn) or a position past the end and test only the pointer.
RebItem* lineAt(Obj* self, int32_t i) {
  return i >= 0 && i < lineCount(self) ? R(self)->items->Data(i) : nullptr;
}
int32_t topLine(Obj* self) { return S(self)->offset.y; }
int32_t pageLines(Obj* self) { return S(self)->page.y; }
TPoint conv(Obj* self, int32_t kind) {
  TPoint p{};
  self->send("Scnv"_fc, &p, kind);
  return p;
}
bool activeList(Obj* self) { return self->send("IIAt"_fc) != 0; }
bool focusedList(Obj* self) { return self->send("IIKs"_fc) != 0; }
TRect boundsOf(const TRgn& rgn) {
  TRect r;
  rgn.GetBox(&r);
  return r;
}

// Yields the highlight bits a line should have now: none when it is not selected, otherwise the
// active or inactive form. Comparing this with the drawn bits tells whether a repaint is due.
uint32_t wantedHilite(Obj* self, const RebItem& r) {
  if (!(r.flags & RebSelected)) return 0;
  return activeList(self) ? rdHiliteActive : rdHiliteInactive;
}

// ---- Lines ----------------------------------------------------------------------------------------

intptr_t rdLineRequest(Obj* self, TGraf* graf, int32_t index, TRect* box) {
  self->send("RpIL"_fc, index, graf, box);
  // The cursor frame is drawn by inversion, so it has to come after the line; drawn earlier, the
  // line's own painting would cover it.
  self->send("RbCr"_fc, index, graf);
  return 0;
}

intptr_t rdDrawLine(Obj* self, int32_t index, TGraf* graf, TRect* box) {
  RebItem* r = lineAt(self, index);
  if (!r || r->ref == 0 || !graf || !box) return 0;
  // Records what is about to be painted, so that rdHiliteUpdate and rdArrowUpdate later find no
  // difference. The cursor bit is kept, because rdShowCursor alone changes it.
  r->drawn = (r->drawn & ~(rdHiliteMask | rdArrowMask)) | wantedHilite(self, *r) | RefArrowState(*r);
  const intptr_t indent = self->send("RbGI"_fc, index);
  // RpIm carries only a ref, so the index is left here as a hint that spares rdDrawText a search.
  // It goes back to -1 afterwards, since a stale index could belong to another line once the list
  // changes.
  D(self)->drawIndex = index;
  self->send("RpIm"_fc, r->ref, graf, box, R(self)->context, indent);
  D(self)->drawIndex = -1;
  if (R(self)->outlineColumn >= 0) self->send("RpAD"_fc, index, graf);
  return 0;
}

intptr_t rdDrawText(Obj* self, uint32_t ref, TGraf* graf, TRect* box, int32_t, int32_t) {
  // The line being drawn first; a search through the lines otherwise.
  int32_t index = D(self)->drawIndex;
  // The hint counts only if its line still has the ref asked for. Calls from outside rdDrawLine,
  // such as the one in RefDrawTextRect, find -1 here and take the search.
  if (const RebItem* hint = lineAt(self, index); !hint || hint->ref != ref) index = int32_t(self->send("RbFR"_fc, ref));
  const RebItem* r = lineAt(self, index);
  if (!r || !graf || !box) return 0;
  TString text;
  self->send("RpGD"_fc, &text, index);
  const uint32_t f = features(self);
  int32_t style = 0;
  // Decided by the recorded drawn bits, not by the current selection, so text and record agree.
  // Printed output gets no highlight.
  if ((r->drawn & rdHiliteActive) && !(f & rbfNoHilite) && !graf->Prints()) {
    TRgn rgn;
    self->send("RpHl"_fc, index, &rgn);
    // The highlight region is in data coordinates; this offset brings it to the coordinates the
    // graf draws in.
    const TPoint k2 = conv(self, scReduce);
    rgn.Offset(k2.x, k2.y);
    graf->FillRect(boundsOf(rgn), 44);
    style = (f & rbfFlat1) ? 8 : 4;
  }
  graf->TextSetDrawstyle(style, 0);
  graf->TextFill(text, *box, 0);
  return 0;
}

// Answers from the region cache when it can. Otherwise the owner is asked first, and if it returns
// 0 the list's own RcGH answers, which by default is the whole line box. The result is cached per
// index, so whatever changes the geometry must flush the cache, as rdSetView and rdPrintInit do.
intptr_t rdHiliteRgn(Obj* self, int32_t index, TRgn* out) {
  if (!out) return 0;
  RefBoxData* d = R(self);
  if (d->regionCache.Get(index, out)) return 0;
  // Starts from an empty region, so an answerer that leaves it untouched yields nothing rather
  // than the caller's old contents.
  out->DefineRect(TRect());
  if (!(d->owner && d->owner->send("RcGH"_fc, index, out))) self->send("RcGH"_fc, index, out);
  d->regionCache.Cache(index, *out);
  return 0;
}

intptr_t rdDefaultHiliteRgn(Obj* self, int32_t index, TRgn* out) {
  TRect r;
  self->send("Bgfb"_fc, index, &r);
  if (out) out->DefineRect(r);
  return 1;
}

intptr_t rdHiliteUpdate(Obj* self, int32_t index) {
  RebItem* r = lineAt(self, index);
  if (!r || !itemShown(self)) return 0;
  const uint32_t want = wantedHilite(self, *r);
  if ((r->drawn & rdHiliteMask) == want) return 0;
  // The new state is stored before the invalidation, so a second call ahead of the repaint finds
  // nothing to do.
  r->drawn = (r->drawn & ~rdHiliteMask) | want;
  TRgn rgn;
  self->send("RpHl"_fc, index, &rgn);
  self->send("SInD"_fc, &rgn);
  return 0;
}

// ---- Cursor frame ---------------------------------------------------------------------------------

intptr_t rdShowCursor(Obj* self, int32_t index, int32_t on) {
  RebItem* r = lineAt(self, index);
  if (!r) return 0;
  const uint32_t want = (on && focusedList(self) && activeList(self)) ? rdCursor : 0;
  if ((r->drawn & rdCursor) == want) return 0;
  r->drawn = (r->drawn & ~rdCursor) | want;
  self->send("BInL"_fc, index);
  return 0;
}

intptr_t rdDrawCursor(Obj* self, int32_t index, TGraf* graf) {
  // Nothing is inverted while an update is batched: the pixels may still be moved, and rdEndUpdate
  // invalidates the cursor line when the batch ends.
  if (!graf || !itemShown(self) || S(self)->updateCount > 0 || (features(self) & rbfNoHilite)) return 0;
  const RebItem* r = lineAt(self, index);
  // Focus and activity are tested again because they may have changed since rdShowCursor set the
  // bit.
  if (!r || !(r->drawn & rdCursor) || !focusedList(self) || !activeList(self)) return 0;
  TRgn rgn;
  self->send("RpHl"_fc, index, &rgn);
  const TPoint k2 = conv(self, scReduce);
  rgn.Offset(k2.x, k2.y);
  graf->InvertFrame(boundsOf(rgn), 1);
  return 0;
}

// ---- Outline --------------------------------------------------------------------------------------

intptr_t rdOutlineArea(Obj* self, int32_t index, TRect* out) {
  if (!out) return 0;
  RefBoxData* d = R(self);
  TRect r;
  self->send("Bgfb"_fc, index, &r);
  if (d->header) {
    int32_t left = 0, right = 0;
    // With no outline column (a negative value) column 0 supplies the left edge.
    d->header->send("HGCD"_fc, std::max(d->outlineColumn, 0), &left, &right);
    r.left = left;
  }
  const int32_t indent = int32_t(self->send("RbGI"_fc, index));
  r.right = r.left + (indent + 1) * d->indentSize;
  *out = r;
  return 0;
}

intptr_t rdTextBox(Obj* self, int32_t index, TRect* out, int32_t column) {
  if (!out) return 0;
  RefBoxData* d = R(self);
  TRect r;
  self->send("Bgfb"_fc, index, &r);
  if (d->header) {
    int32_t left = 0, right = 0;
    d->header->send("HGCD"_fc, column, &left, &right);
    r.left = left;
    r.right = right;
  }
  if (column == d->outlineColumn) {
    const int32_t indent = int32_t(self->send("RbGI"_fc, index));
    // Text in the outline column starts where rdOutlineArea's strip ends. The limit keeps the box
    // from turning inside out in a narrow column: for 100 to 130 with a strip of 48, left becomes
    // 130 instead of 148 and the box is empty.
    r.left = std::min(r.right, r.left + (indent + 1) * d->indentSize);
  }
  *out = r;
  return 0;
}

intptr_t rdPlaceOutline(Obj* self, int32_t index, TGraf* graf) {
  TRect area;
  self->send("RpAB"_fc, index, &area);
  const TPoint k2 = conv(self, scReduce);
  area.Offset(k2.x, k2.y);
  const int32_t indent = int32_t(self->send("RbGI"_fc, index));
  // The centre lies 6 pixels into the line's own indent step. With left 0, indent 2 and indentSize
  // 16 that is x = 38, inside the last step from 32 to 48.
  TPoint centre{area.left + indent * R(self)->indentSize + 6, area.top + area.Height() / 2};
  self->send("RpAo"_fc, graf, index, &area, &centre);
  return 0;
}

intptr_t rdArrowUpdate(Obj* self, int32_t index, int32_t) {
  RebItem* r = lineAt(self, index);
  if (!r || !itemShown(self)) return 0;
  const uint32_t want = RefArrowState(*r);
  // Unlike rdHiliteUpdate this leaves the drawn bits alone; rdDrawLine stores the new arrow state
  // when the line is painted.
  if ((r->drawn & rdArrowMask) == want) return 0;
  TRect area;
  self->send("RpAB"_fc, index, &area);
  TRgn rgn;
  rgn.DefineRect(area);
  self->send("SUDt"_fc, &rgn);
  return 0;
}

void line(TGraf* g, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  g->MoveTo(x1, y1);
  g->LineTo(x2, y2);
}

// Draws one line's share of the tree: the branch to its text, the vertical lines passing through
// to later siblings, and the expand box if it has children. Each line draws only within its own
// height, so the pieces of neighbouring lines must meet at area->top and area->bottom.
intptr_t rdDrawOutline(Obj* self, TGraf* g, int32_t index, const TRect* area, const TPoint* c) {
  if (!g || !area || !c || !itemShown(self)) return 0;
  const RebItem* r = lineAt(self, index);
  if (!r) return 0;
  RefBoxData* d = R(self);
  const bool isFlat = flat(self);
  const bool hiActive = (r->drawn & rdHiliteActive) != 0;
  const int32_t root = d->rootLevel;
  // The root counts as shown when the first line sits at the root level. Otherwise lines one level
  // below it have no visible parent, and they get neither connectors nor continuation lines.
  const bool rootShown = lineCount(self) > 0 && lineAt(self, 0)->level == root;
  const bool connectable = rootShown || r->level > root + 1;
  // A square of 9 by 9 pixels round the centre, right and bottom being exclusive: for a centre at
  // 38 it spans 34 to 43.
  const TRect bx(c->x - 4, c->y - 4, c->x + 5, c->y + 5);
  g->SetPen(TPen{hiActive && !isFlat ? 0 : kTreePen, 1});
  const bool kids = (r->flags & RebHasKids) != 0;
  if (kids) {
    line(g, bx.right, c->y, area->right, c->y);
    // A line with children leaves the box's inside free, so its connectors stop at the box edges
    // instead of running to the centre. The first line has nothing above it to connect to.
    if (index > 0 && connectable) line(g, c->x, bx.top, c->x, area->top - 1);
  } else if (connectable) {
    line(g, c->x, c->y, area->right, c->y);
    if (index > 0) line(g, c->x, area->top, c->x, c->y);
  }
  // Continuation lines for later siblings of the line and of its ancestors.
  int32_t bound = r->level;
  const int32_t n = lineCount(self);
  for (int32_t j = index + 1; j < n; ++j) {
    if (bound <= root || (!rootShown && bound == root + 1)) break;
    const int32_t lv = lineAt(self, j)->level;
    if (lv > bound) continue;
    if (rootShown || lv > root + 1) {
      if (lv == r->level) {
        line(g, c->x, kids ? bx.bottom : c->y, c->x, area->bottom);
      } else {
        // An ancestor's vertical line stands one indentSize further left for each level of
        // difference and crosses the full height of this line.
        const int32_t x = c->x - (r->level - lv) * d->indentSize;
        line(g, x, area->top, x, area->bottom);
      }
    }
    bound = lv - 1;
  }
  if (kids) {
    const bool plain = !hiActive || isFlat;
    if (plain) g->SetPen(TPen{13, 1});
    const uint32_t arrow = r->drawn & rdArrowMask;
    // Bit 1 marks a pressed arrow and fills the inside of the box.
    if (arrow & 1) g->FillRect(TRect(bx.left + 2, bx.top + 2, bx.right - 2, bx.bottom - 2), 5);
    g->FrameRect(bx, plain ? 13 : 0);
    if (plain) g->SetPen(TPen{1, 1});
    // The horizontal stroke belongs to both expanded (2, 3) and collapsed (4, 5); the vertical
    // stroke below makes a plus of the collapsed ones. A blank arrow (8, 9) keeps an empty box.
    if (arrow >= 2 && arrow <= 5) line(g, bx.left + 2, c->y, bx.right - 2, c->y);
    if (arrow == 4 || arrow == 5) line(g, c->x, bx.top + 2, c->x, bx.bottom - 2);
  }
  return 0;
}

// Brings highlights and arrows of the visible lines up to date. The range includes the line at top
// + page, which may be only partly visible; both messages do nothing for lines whose drawn bits
// already match.
intptr_t rdDisplayUpdate(Obj* self) {
  if (!itemShown(self)) return 0;
  const int32_t top = topLine(self), last = std::min(top + pageLines(self), lineCount(self) - 1);
  for (int32_t i = top; i <= last; ++i) {
    self->send("RpHI"_fc, i);
    self->send("RpAr"_fc, i, 0);
  }
  return 0;
}

intptr_t rdFixAreas(Obj* self, int32_t index) {
  RefBoxData* d = R(self);
  // Remembers the furthest line asked for, limited to the last existing line, so several requests
  // in a batch merge into one. In an empty list the limit makes it -1, which stands for no
  // request.
  d->outlineFixLine = std::min(std::max(d->outlineFixLine, index), lineCount(self) - 1);
  // A batched update repaints the areas once, at its end.
  if (index < 0 || d->outlineColumn < 0 || S(self)->updateCount > 0) return 0;
  const int32_t top = topLine(self), last = std::min(index, top + pageLines(self));
  TRgn all;
  for (int32_t i = top; i <= last; ++i) {
    TRect a;
    self->send("RpAB"_fc, i, &a);
    TRgn one;
    one.DefineRect(a);
    all.Union(one);
  }
  // One union of all strips from the top line down to index, so the window gets a single
  // invalidation rather than one for each line.
  if (!all.IsEmpty()) self->send("SInD"_fc, &all);
  return 0;
}

// ---- Column widths and the line height ------------------------------------------------------------

intptr_t rdMeasureColumns(Obj* self, int32_t n, TPoint* dims, const int32_t* which) {
  if (!dims || n <= 0) return 0;
  n = std::min(n, kRebColumns);
  RefBoxData* d = R(self);
  for (int32_t k = 0; k < n; ++k) {
    if (which && !which[k]) continue;
    TRect best;
    // A column starts at the best width its header button reports, so the contents can widen it
    // but not make it narrower than its title.
    dims[k] = TPoint{d->header && d->header->send("HBsR"_fc, &best, k, 0) ? best.Width() : 0, 0};
  }
  TGrafFact fact(self, nullptr, 0, 0);
  TGraf* g = fact();
  const int32_t count = lineCount(self);
  for (int32_t i = 0; g && i < count; ++i) {
    // The line's text dimensions are asked for with this graf before its width and height fields
    // are read below.
    self->send("RbFD"_fc, g, i, n, which);
    const RebItem* r = lineAt(self, i);
    if (!r) continue;
    const int32_t indent = r->level - d->rootLevel - 1;
    for (int32_t k = 0; k < n; ++k) {
      if (which && !which[k]) continue;
      // The outline column also has to hold the tree strip. For level 2 under root 0, indent is 1,
      // and with indentSize 16 the text width grows by 32.
      const int32_t w = r->width[k] + (k == d->outlineColumn ? (indent + 1) * d->indentSize : 0);
      dims[k].x = std::max(dims[k].x, w);
      dims[k].y = std::max(dims[k].y, int32_t(r->height[k]));
    }
  }
  if (d->header)
    for (int32_t k = 0; k < n; ++k) {
      // A column with nothing to measure keeps its present width instead of collapsing to zero.
      if ((which && !which[k]) || dims[k].x != 0) continue;
      int32_t left = 0, right = 0;
      d->header->send("HGCD"_fc, k, &left, &right);
      dims[k].x = right - left;
    }
  return 0;
}

// Measures the columns that size themselves to their contents and applies the result. It returns 1
// only when the line height changed and a redraw was requested; rdEndUpdate relies on that to give
// up moving pixels.
intptr_t rdRecalc(Obj* self) {
  RefBoxData* d = R(self);
  const int32_t n = std::min(int32_t(self->send("RpGC"_fc)), kRebColumns);
  int32_t which[kRebColumns] = {};
  bool any = false;
  if (d->header) {
    for (int32_t p = 0; p < n; ++p) {
      Obj* b = FromWord<Obj*>(d->header->send("ICGI"_fc, p));
      if (!b) continue;
      // The header's item keys count from 1 and columns from 0, so key 3 means column 2. Going
      // through the key keeps the column right when the buttons stand in another order than the
      // columns.
      const int32_t col = int32_t(ItemContKeyOf(d->header, b)) - 1;
      // Buttons with hcfAbsolute keep their width and are left out of the measuring.
      if (col < 0 || col >= n || (ButHeadDataOf(b)->colFlags & hcfAbsolute)) continue;
      which[col] = 1;
      any = true;
    }
  } else if (features(self) & rbfMeasureAll) {
    for (int32_t k = 0; k < n; ++k) which[k] = 1;
    any = n > 0;
  }
  if (!any) return 0;
  TPoint dims[kRebColumns];
  self->send("RpMD"_fc, n, dims, which);
  int32_t height = 0;
  for (int32_t k = 0; k < n; ++k) {
    if (!which[k]) continue;
    if (d->header) d->header->send("HdSW"_fc, k, dims[k].x, 0);
    else self->send("Bstd"_fc, &dims[k], 1);
    height = std::max(height, dims[k].y);
  }
  if (height <= 0 || height == B(self)->lineHeight) return 0;
  TPoint dim{};
  self->send("Bgtd"_fc, &dim);
  dim.y = height;
  self->send("Bstd"_fc, &dim, 1);
  self->send("Srdw"_fc, 0, 0, 0);
  return 1;
}

// The cursor frame's right edge follows the view's.
intptr_t rdSetView(Obj* self, const TRect* view) {
  // Cached highlight regions may depend on the view's width, so they go before the new view is
  // set.
  R(self)->regionCache.Flush();
  if (!view || flat(self)) return gRefDrawClass->pass("SSVw"_fc, view);
  const TRect now = S(self)->view;
  // Invalidates the one-pixel column at the right end of the cursor line. It reads the view in
  // force at the time of the call, so calling it before or after the change selects the old or the
  // new edge. A line reaching beyond the view shows no right edge and needs nothing.
  auto repaintEdge = [&] {
    const int32_t cursor = B(self)->cursor;
    TRect box, sv;
    if (cursor < 0 || !self->send("Bgfb"_fc, cursor, &box)) return;
    self->send("Sgvs"_fc, &sv);
    if (box.right > sv.right) return;
    TRgn col;
    col.DefineRect(TRect(sv.right - 1, box.top, sv.right, box.bottom));
    self->send("SInD"_fc, &col);
  };
  if (view->right == now.right) return gRefDrawClass->pass("SSVw"_fc, view);
  // When the view narrows, the frame needs a new right edge inside the old pixels, so the repaint
  // follows the change. When it widens, the old edge would stay behind in the middle, so it is
  // invalidated before the change.
  if (view->right < now.right) {
    const intptr_t res = gRefDrawClass->pass("SSVw"_fc, view);
    repaintEdge();
    return res;
  }
  repaintEdge();
  return gRefDrawClass->pass("SSVw"_fc, view);
}

// ---- Batched updates --------------------------------------------------------------------------------

using Snap = std::vector<uint32_t>;

// Notes which ref stands at each position counted from the top line. Fully visible lines go into
// whole and partly visible ones into clipped, as only whole lines have all their pixels to move.
// In both lists 0 means nothing usable: no line, no ref or the list not shown.
void takeSnapshot(Obj* self, Snap* whole, Snap* clipped, int32_t lines) {
  whole->assign(size_t(std::max(lines, 0)), 0);
  clipped->assign(size_t(std::max(lines, 0)), 0);
  if (!itemShown(self)) return;
  TRect view;
  self->send("Sgvs"_fc, &view);
  const int32_t top = topLine(self);
  for (int32_t i = 0; i < lines; ++i) {
    const RebItem* r = lineAt(self, top + i);
    TRect box;
    if (!r || !r->ref || !self->send("Bgfb"_fc, top + i, &box)) continue;
    if (box.top < view.top || box.bottom > view.bottom) (*clipped)[size_t(i)] = r->ref;
    else (*whole)[size_t(i)] = r->ref;
  }
}

void freeSnapshots(RefDrawData* d) {
  delete d->shownRefs;
  delete d->clippedRefs;
  d->shownRefs = d->clippedRefs = nullptr;
}

// Forgets a ref in both snapshots, so its pixels are neither moved nor kept and the position is
// repainted at the end. A ref of 0 is ignored because 0 already marks an empty position.
void dropRef(RefDrawData* d, uint32_t ref) {
  if (!ref) return;
  for (Snap* s : {d->shownRefs, d->clippedRefs})
    if (s) std::replace(s->begin(), s->end(), ref, uint32_t(0));
}

// Opens a batch. Nested calls only raise the counter; the outermost one takes the snapshots, which
// must happen before the list changes because they describe the pixels now on screen.
intptr_t rdBeginUpdate(Obj* self, TGraf*) {
  slidBeginUpdate(self);
  if (S(self)->updateCount > 1) return 0;
  RefDrawData* d = D(self);
  d->beginCount = lineCount(self);
  if (d->shownRefs || d->clippedRefs) {
    ::Debug("facade/refdraw", __LINE__);
    freeSnapshots(d);
  }
  R(self)->outlineFixLine = -1;
  // One more than a full page, to include the line cut off at the bottom.
  d->snapLines = pageLines(self) + 1;
  d->shownRefs = new (std::nothrow) Snap();
  d->clippedRefs = new (std::nothrow) Snap();
  // Both snapshots or none: updating() tests only one pointer, and without snapshots the batch
  // falls back on ordinary invalidation.
  if (d->shownRefs && d->clippedRefs) takeSnapshot(self, d->shownRefs, d->clippedRefs, d->snapLines);
  else freeSnapshots(d);
  // With snapshots in place this reaches rdInvalLine and drops the cursor line's ref, so the
  // cursor frame is not carried along with moved pixels.
  if (B(self)->cursor >= 0) self->send("BInL"_fc, B(self)->cursor);
  S(self)->updateRgn.DefineRect(TRect());
  return 0;
}

// The window rectangle of a position's line, its whole width.
TRect positionRect(Obj* self, int32_t pos) {
  TRect r;
  self->send("Bgfb"_fc, topLine(self) + pos, &r);
  r.right = kHalfMaxRight;
  const TPoint k1 = conv(self, scWindowToData);
  r.Offset(-k1.x, -k1.y);
  // Only the view's pixels can move.
  const TRect v = S(self)->view;
  r.left = std::max(r.left, v.left);
  r.right = std::min(r.right, v.right);
  return r;
}

// Moves whole lines to the positions that want them: step a of the end of an update.
void moveLines(Obj* self, Snap& oldS, const Snap& newS) {
  const int32_t n = int32_t(newS.size());
  // Only an empty position can receive a line, and each move empties its source, so passes repeat
  // until none helps. With old [A, B, 0] and new [0, A, B], the first pass skips position 1, still
  // held by B, and moves B to 2; the second pass can then move A to 1.
  for (bool moved = true; moved;) {
    moved = false;
    for (int32_t i = 0; i < n; ++i) {
      if (!newS[size_t(i)] || oldS[size_t(i)]) continue;
      const auto it = std::find(oldS.begin(), oldS.end(), newS[size_t(i)]);
      if (it == oldS.end()) continue;
      const int32_t j = int32_t(it - oldS.begin());
      const TRect from = positionRect(self, j);
      const TRect to = positionRect(self, i);
      // The pixels move inside the span of both lines, clipped to the two lines.
      TRect span = from;
      span.Union(to);
      TRgn clip, dest, uncovered;
      clip.DefineRect(from);
      dest.DefineRect(to);
      clip.Union(dest);
      self->send("ScSB"_fc, &span, from.left - to.left, from.top - to.top, &clip, 0, 1, &uncovered);
      TRect data;
      self->send("Bgfb"_fc, topLine(self) + j, &data);
      data.left = 0;
      data.right = kHalfMaxRight;
      TRgn vr;
      vr.DefineRect(data);
      self->send("SVlD"_fc, &vr);
      // The snapshot follows the pixels: the ref now belongs to the target, and the source becomes
      // free for another line.
      oldS[size_t(i)] = *it;
      *it = 0;
      moved = true;
    }
  }
}

// Cyclic moves: a line whose place another line wants goes through an off-screen copy.
void cycleLines(Obj* self, Snap& oldS, const Snap& newS) {
  const int32_t n = int32_t(newS.size());
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t ref = oldS[size_t(i)];
    // After moveLines, a ref still out of place waits for a position that is itself occupied, as
    // with old [A, B] and new [B, A]. Refs wanted nowhere were already cleared by rdEndUpdate.
    if (!ref || ref == newS[size_t(i)]) continue;
    TRect vis;
    self->send("Bgfv"_fc, topLine(self) + i, &vis);
    const TPoint k1 = conv(self, scWindowToData);
    vis.Offset(-k1.x, -k1.y);
    TGrafFact fact(self, nullptr, 0, 0);
    TGraf* screen = fact();
    TGraf off(std::max(vis.Width(), 1), std::max(vis.Height(), 1));
    const bool copied = screen && off.IsOpen() && !vis.IsEmpty() && off.CopyBits(*screen, vis, TPoint{0, 0}) == 0;
    // Freeing this position breaks the cycle. In the example A is saved off screen, moveLines
    // brings B to position 0, and A is then painted at position 1.
    oldS[size_t(i)] = 0;
    moveLines(self, oldS, newS);
    for (int32_t j = 0; j < n; ++j) {
      if (newS[size_t(j)] != ref) continue;
      // If the off-screen copy failed, the target stays 0 in the snapshot and rdEndUpdate repaints
      // it.
      if (copied) {
        TRect at;
        self->send("Bgfv"_fc, topLine(self) + j, &at);
        at.Offset(-k1.x, -k1.y);
        TRgn clip, saved;
        // Drawing is limited to the view, and the graf's former clip is put back afterwards
        // because the graf is used again by others.
        clip.DefineRect(S(self)->view);
        screen->GetClipRgn(&saved);
        screen->SetClipRgn(&clip);
        screen->CopyBits(off, TRect(0, 0, vis.Width(), vis.Height()), at.LeftTop());
        screen->SetClipRgn(&saved);
        TRgn done;
        done.DefineRect(at);
        self->send("IVlR"_fc, &done, 0);
        oldS[size_t(j)] = ref;
      }
    }
    // moveLines may have changed any position, so the scan cannot simply continue from here.
    i = -1;  // the scan starts again
  }
}

// Closes a batch. When the outermost level ends, lines that survived are moved to their new
// positions and the others are collected in repaint. With old [A, B, C] and new [A, C, D], the
// filtered lists are [A, 0, C] and [A, C, 0]; C moves from 2 to 1, A stays, and position 2 is
// repainted.
intptr_t rdEndUpdate(Obj* self, TGraf*) {
  SlideData* s = S(self);
  if (s->updateCount <= 0) {
    ::Debug("facade/refdraw", __LINE__);
    return 0;
  }
  slidEndUpdate(self);
  if (s->updateCount > 0) return 0;
  RefDrawData* d = D(self);
  const bool shown = itemShown(self);
  TRgn repaint;
  const bool emptyBoth = d->beginCount == 0 && lineCount(self) == 0;
  // BRcc returns nonzero when the line height changed. The old pixels then have the wrong height,
  // and a full redraw has been requested, so no moving is tried.
  if (!emptyBoth && shown && d->shownRefs && self->send("BRcc"_fc) == 0) {
    // The page may have changed size during the batch. Only positions covered by both the old
    // snapshot and the present page can be compared; those beyond count as not kept.
    d->snapLines = std::min(d->snapLines, pageLines(self) + 1);
    d->shownRefs->resize(size_t(d->snapLines));
    d->clippedRefs->resize(size_t(d->snapLines));
    // What is to be repainted anyway is not moved.
    {
      TRgn pending;
      // The gathered region is taken out and cleared before it is sent, so the block further down
      // does not send it a second time. It is sent ahead of WGRg, so that the window's region is
      // read after it.
      pending.Union(s->updateRgn);
      s->updateRgn.DefineRect(TRect());
      self->send("IIvR"_fc, &pending, 1);
      TRgn win;
      if (Obj* w = itemWindow(self)) w->send("WGRg"_fc, &win);
      const TPoint k1 = conv(self, scWindowToData);
      win.Offset(k1.x, k1.y);
      for (int32_t i = 0; i < d->snapLines; ++i) {
        TRect box;
        self->send("Bgfb"_fc, topLine(self) + i, &box);
        TRgn b;
        b.DefineRect(box);
        b.Intersect(win);
        // These pixels are out of date, so the position must not serve as a source or count as
        // kept.
        if (!b.IsEmpty()) (*d->shownRefs)[size_t(i)] = (*d->clippedRefs)[size_t(i)] = 0;
      }
    }
    Snap newWhole, newClipped;
    takeSnapshot(self, &newWhole, &newClipped, d->snapLines);
    Snap& oldWhole = *d->shownRefs;
    // Only refs wholly visible both before and after can be moved. Clearing the others on both
    // sides frees their old positions as targets and makes their new positions fail the comparison
    // below.
    for (uint32_t& r : newWhole)
      if (r && std::find(oldWhole.begin(), oldWhole.end(), r) == oldWhole.end()) r = 0;
    for (uint32_t& r : oldWhole)
      if (r && std::find(newWhole.begin(), newWhole.end(), r) == newWhole.end()) r = 0;
    moveLines(self, oldWhole, newWhole);
    cycleLines(self, oldWhole, newWhole);
    const Snap& oldClipped = *d->clippedRefs;
    for (int32_t i = 0; i <= pageLines(self); ++i) {
      const size_t k = size_t(i);
      // A position is kept when something known stands there and both snapshots agree. All four
      // being 0 also compares equal, but it means nothing usable is there, so it is repainted.
      const bool kept = i < d->snapLines && (oldWhole[k] || newWhole[k] || oldClipped[k] || newClipped[k]) &&
                        oldWhole[k] == newWhole[k] && oldClipped[k] == newClipped[k];
      if (kept) continue;
      TRect box;
      self->send("Bgfb"_fc, topLine(self) + i, &box);
      box.left = 0;
      box.right = kHalfMaxRight;
      TRgn b;
      b.DefineRect(box);
      repaint.Union(b);
    }
  }
  // Gathered invalidations not examined above still reach the window.
  if (!s->updateRgn.IsEmpty()) {
    TRgn pending;
    pending.Union(s->updateRgn);
    s->updateRgn.DefineRect(TRect());
    self->send("IIvR"_fc, &pending, 1);
  }
  // rdFixAreas only noted its line during the batch; with the counter back at 0 the request is
  // carried out now. A value of -1 means none was made.
  self->send("RpFA"_fc, R(self)->outlineFixLine);
  // The batch is over, so this now passes through rdInvalLine to the parent and invalidates the
  // cursor line, which restores the frame.
  if (B(self)->cursor >= 0) self->send("BInL"_fc, B(self)->cursor);
  freeSnapshots(d);
  if (shown) {
    self->send("RpDU"_fc);
    self->send("Ssup"_fc);
    if (!repaint.IsEmpty()) self->send("SUDt"_fc, &repaint);
    self->send("RpSU"_fc, "RbS!"_fc);
  }
  return 0;
}

// True only while a batch is open and its snapshots exist. If they could not be allocated, the
// handlers below behave as they do outside a batch.
bool updating(Obj* self) { return S(self)->updateCount > 0 && D(self)->shownRefs; }

// During a batch nothing is invalidated at once: the line's ref is dropped from the snapshots, and
// rdEndUpdate repaints the position where it ends up.
intptr_t rdInvalLine(Obj* self, int32_t index) {
  if (updating(self)) {
    if (const RebItem* r = lineAt(self, index)) dropRef(D(self), r->ref);
    return 0;
  }
  return gRefDrawClass->pass("BInL"_fc, index);
}

intptr_t rdChanged(Obj* self, int32_t index) {
  // Without this the old text of a changed line could be kept or moved as if it were still right.
  if (updating(self)) self->send("BInL"_fc, index);
  self->send("BIDH"_fc, index, 0, 1);
  return gRefDrawClass->pass("Bmod"_fc, index);
}

intptr_t rdNChanged(Obj* self, int32_t index, int32_t n, int32_t top) {
  if (updating(self)) {
    for (int32_t i = 0; i < n; ++i) self->send("BInL"_fc, index + i);
    self->send("BIDH"_fc, index, 0, n);
  }
  return gRefDrawClass->pass("Bnmo"_fc, index, n, top);
}

intptr_t rdInserted(Obj* self, int32_t index) {
  // Drops the ref now at index. It can still be in the snapshots when a line was removed and put
  // back within the same batch.
  if (updating(self)) self->send("BInL"_fc, index);
  return gRefDrawClass->pass("Bins"_fc, index);
}

intptr_t rdNInserted(Obj* self, int32_t index, int32_t n, int32_t top) {
  if (updating(self))
    for (int32_t i = 0; i < n; ++i) self->send("BInL"_fc, index + i);
  return gRefDrawClass->pass("Bnin"_fc, index, n, top);
}

// ---- Drag outline -----------------------------------------------------------------------------------

bool dragged(const RNList* list, uint32_t ref) { return list && ref && list->Find(int32_t(ref)) >= 0; }

// Adds one dragged line to the outline region. The data source may shape it itself by returning
// nonzero; otherwise the whole line box is added.
intptr_t rdOutlineLine(Obj* self, uint32_t ref, int32_t index, TRect* box, int32_t indent) {
  RefBoxData* d = R(self);
  if (d->dataSource && d->dataSource->send("RcIO"_fc, ref, &d->outlineRgn, 0, box, indent)) return 0;
  TRect full;
  self->send("Bgfb"_fc, index, &full);
  TRgn one;
  one.DefineRect(full);
  d->outlineRgn.Union(one);
  return 0;
}

// Draws the outline of the dragged lines and of the visible lines below them in the tree. The
// region is built on the first call, while outlineRgn is empty, and reused afterwards, so it has
// to be emptied before another drag.
intptr_t rdDragOutline(Obj* self, TGraf* graf, const TRect* clip, int32_t flags) {
  RefBoxData* d = R(self);
  if (!graf || !clip) return 0;
  if (d->dataSource && d->dataSource->send("RcOL"_fc, d->dragList, 0, clip, flags)) return 0;
  if (d->outlineRgn.IsEmpty()) {
    const int32_t top = topLine(self), last = std::min(top + pageLines(self), lineCount(self) - 1);
    // The dragged line whose subtree is being walked: the outermost dragged ancestor of the
    // top line (its ref taken as 0), then the last dragged line met.
    int32_t holderLevel = -1;
    uint32_t holderRef = 0;
    if (const RebItem* t = lineAt(self, top)) {
      int32_t level = t->level;
      for (int32_t j = top - 1; j >= 0; --j) {
        const RebItem* a = lineAt(self, j);
        // Walking upwards, only a line with a smaller level than any met so far is an ancestor.
        // From level 3, lines above with levels 3, 2, 2, 1 yield the first 2 and the 1.
        if (a->level >= level) continue;
        level = a->level;
        if (dragged(d->dragList, a->ref)) holderLevel = a->level;
      }
    }
    for (int32_t i = top; i <= last; ++i) {
      const RebItem* r = lineAt(self, i);
      if (!r || !r->ref) continue;
      // A line at the holder's level or above it is outside the holder's subtree.
      if (holderLevel >= 0 && r->level <= holderLevel) holderLevel = -1;
      const bool own = dragged(d->dragList, r->ref);
      const bool inside = !own && holderLevel >= 0 && self->send("RpDK"_fc, holderRef, r->ref) == 0;
      if (own || inside) {
        TRect box;
        self->send("Bgfb"_fc, i, &box);
        self->send("RpIO"_fc, r->ref, i, &box, int32_t(self->send("RbGI"_fc, i)));
      }
      if (own) {
        holderLevel = r->level;
        holderRef = r->ref;
      }
    }
    d->outlineOrigin = clip->LeftTop();
  }
  TRgn shown;
  shown.Union(d->outlineRgn);
  const TPoint k2 = conv(self, scReduce);
  // The region keeps the place it had when it was built; later calls shift it by the distance clip
  // has moved since. Built at top 40 and called with top 70, it is drawn 30 lower.
  shown.Offset(clip->left - d->outlineOrigin.x + k2.x, clip->top - d->outlineOrigin.y + k2.y);
  graf->TextSetDrawstyle(ItemDataOf(self)->styleNr, 0);
  graf->FocusRect(boundsOf(shown));
  return 0;
}

// ---- Where a line's text lands ----------------------------------------------------------------------

}  // namespace

// Finds where a line's text would land by really drawing it and reading the rectangle the text
// code recorded. box is the drawing area on entry and the text's rectangle on return; when nothing
// was recorded the result is false and box is unchanged.
bool RefDrawTextRect(Obj* self, uint32_t ref, TRect* box, int32_t context, int32_t indent) {
  enum { ofBegin = 0, ofMove = 1, ofEnd = 4 };  // the window's 'WOfs'
  if (!self || !box) return false;
  // Into the window's off-screen buffer when it has one, else into a private bitmap: the
  // screen is never touched.
  Obj* win = itemWindow(self);
  TGrafFact screen(win ? self : nullptr, nullptr, 0, 0);
  bool off = false;
  if (win && screen()) {
    const TPoint size{std::max(box->Width(), 1), std::max(box->Height(), 1)};
    off = win->send("WOfs"_fc, ofBegin, &size, screen()) != 0;
    const TPoint at = box->LeftTop();
    if (off) win->send("WOfs"_fc, ofMove, &at, screen());
  }
  TGraf memory(1, 1);
  // Must come right before the drawing, or a rectangle left by earlier text would be taken into
  // the answer.
  TextResetDragRect();
  {
    // A bitmap of 1 by 1 is enough, since only the recorded rectangle matters and not the pixels.
    // The scope ends the use of this graf before the window's buffer is closed.
    TGrafFact fact(self, off ? nullptr : &memory, 0, 0);
    if (TGraf* g = fact()) self->send("RpIm"_fc, ref, g, box, context, indent);
  }
  TRect drawn;
  const bool any = TextDragRect(&drawn);
  if (off) win->send("WOfs"_fc, ofEnd, nullptr, screen());
  if (any) *box = drawn;
  return any;
}

namespace {

// ---- Drop destination -------------------------------------------------------------------------------

intptr_t rdDropFrame(Obj* self, int32_t index, int32_t) {
  SlideData* s = S(self);
  TRect r = s->view;
  if (index >= 0) {
    TRect box;
    self->send("Bgfb"_fc, index, &box);
    const TPoint k1 = conv(self, scWindowToData);
    box.Offset(-k1.x, -k1.y);
    r.top = box.top;
    r.bottom = box.bottom;
  }
  TGrafFact fact(self, nullptr, 0, 0);
  if (TGraf* g = fact()) {
    TRgn clip;
    clip.DefineRect(s->view);
    g->SetClipRgn(&clip);
    g->InvertFrame(r, 1);
    TRect inner = r;
    inner.InflateRect(-2, -2);
    if (!inner.IsEmpty()) g->InvertFrame(inner, 1);
  }
  return 0;
}

// ---- Printing --------------------------------------------------------------------------------------

intptr_t rdPrintCommand(Obj* self) { return self->send("RbPM"_fc, 0, 0); }

intptr_t rdPrint(Obj* self, intptr_t mask, intptr_t value) {
  if (lineCount(self) == 0) return 0;
  TString title;
  if (Obj* w = itemWindow(self)) w->send("WGNa"_fc, &title);
  TPrint job;
  const intptr_t extra[2] = {mask, value};
  return job.Print(self, &title, 0, 0, 0, extra, 2);
}

// Prepares the list for a print job: text scale and caches for lists with a header, then block
// distance, page header and column count. rdPrintDone sets the scale and the gap back.
intptr_t rdPrintInit(Obj* self, TPrint* job) {
  if (!job) return 0;
  RefBoxData* d = R(self);
  if (d->header) {
    const TString sample(18775, "PrSm"_fc);
    TPoint onScreen{}, onPrinter{};
    {
      TGrafFact fact(self, nullptr, 0, 0);
      if (TGraf* g = fact()) {
        g->TextSetDrawstyle(0, 0);
        g->TextDimen(sample, MaxRect, 0, &onScreen);
      }
    }
    if (TGraf* p = job->Graf()) {
      p->TextSetDrawstyle(0, 0);
      p->TextDimen(sample, MaxRect, 0, &onPrinter);
    }
    // Printer width of the sample text in thousandths of its screen width: 200 on screen and 1200
    // on the printer give 6000. The 64-bit product avoids overflow, and 1000 means unscaled when
    // no screen width is known.
    d->printScale = onScreen.x > 0 ? int32_t(int64_t(onPrinter.x) * 1000 / onScreen.x) : 1000;
    d->printGap = 5;
    // Both caches hold results measured for the screen, which do not fit the printer's graf.
    d->textCache.Flush();
    d->regionCache.Flush();
  }
  job->SetBlockDist(TPoint{30, 0});
  job->SetDefaultHeader(self, 15);
  int32_t columns = 1;
  if (features(self) & rbfPrintColumns) {
    TRect page;
    job->GetPageSize(&page);
    TPoint dim{};
    self->send("Bgtd"_fc, &dim);
    // The last column needs no gap, hence the 30 added to the page width. A page of 600 with lines
    // of 150 gives 630 / 180 = 3 columns; the lower bounds prevent a division by zero and a result
    // of no columns.
    columns = std::max(1, (page.Width() + 30) / std::max(dim.x + 30, 1));
  }
  job->SetColumns(columns);
  return 0;
}

// Tells the job how high a block is. A negative index stands for the heading and gets one line
// height; an index past the end returns 0. A line that fails the flag test, or is unselected when
// only the selection is printed, gets height 0 but still returns 1, so the job can go on to the
// next.
intptr_t rdPrintHeight(Obj* self, TPrint* job, int32_t index, int32_t* height, uint32_t mask, uint32_t value) {
  if (!height || index >= lineCount(self)) return 0;
  const int32_t lh = B(self)->lineHeight;
  if (index < 0) {
    *height = lh;
    return 1;
  }
  const RebItem* r = lineAt(self, index);
  const bool wanted = (r->flags & mask) == value && (!(job && job->SelectionOnly()) || (r->flags & RebSelected));
  *height = wanted ? lh : 0;
  return 1;
}

// The print job hands itself; its graf is the printer's.
intptr_t rdPrintBlock(Obj* self, TPrint* job, int32_t index, TRect* box) {
  TGraf* graf = job ? job->Graf() : nullptr;
  if (!graf || !box) return 0;
  if (index < 0) return self->send("RpCH"_fc, graf, box);
  SlideData* s = S(self);
  const TPoint saved = s->offset;
  // offset.y is the top line, so the printed line is treated as the first visible one while it is
  // drawn. It has to be restored, as screen drawing uses the same field.
  s->offset.y = index;
  TRect r;
  self->send("Bgfb"_fc, index, &r);
  const TPoint k2 = conv(self, scReduce);
  r.Offset(k2.x, k2.y);
  // The line's data box, placed by the view mapping, lands on the block.
  const TPoint origin = graf->GetOrigin();
  // Shifts the origin by the difference between line box and block. With the origin at 0, the line
  // at (0, 0) and the block at (50, 300), the origin becomes (-50, -300) and the line appears at
  // the block.
  graf->SetOrigin(TPoint{origin.x + r.left - box->left, origin.y + r.top - box->top});
  r.right = r.left + box->Width();
  self->send("RpIL"_fc, index, graf, &r);
  graf->SetOrigin(origin);
  s->offset = saved;
  return 0;
}

intptr_t rdPrintDone(Obj* self) {
  RefBoxData* d = R(self);
  if (d->header) {
    d->textCache.Flush();
    d->printScale = 1000;
    d->printGap = 0;
  }
  return 0;
}

// ---- Class -----------------------------------------------------------------------------------------

intptr_t rdDispose(Obj* self) {
  int32_t& state = SliceState(self, gRefDrawClass);
  if (!(state & kSliceTornDown)) {
    freeSnapshots(D(self));
    state |= kSliceTornDown;
  }
  return gRefDrawClass->pass("Dspo"_fc);
}

intptr_t rdSetup(Obj* self, Obj* parent, Obj* owner, Obj* source, uint32_t feats) {
  // Constructs the data in place in the object's slice. This comes before the parent's setup, so
  // that handlers reached from there find initialised fields.
  new (D(self)) RefDrawData();
  SliceState(self, gRefDrawClass) |= kSliceSetUp;
  return gRefDrawClass->pass("Setu"_fc, parent, owner, source, feats);
}

// The drawing answers of a list that draws its lines.
void RefDrawingBuild(ClassData* c) {
  ModDefine(c, "Bldr"_fc, Hnd<rdLineRequest>);
  ModDefine(c, "RpIL"_fc, Hnd<rdDrawLine>);
  ModDefine(c, "RpIm"_fc, Hnd<rdDrawText>);
  ModDefine(c, "RpAD"_fc, Hnd<rdPlaceOutline>);
  ModDefine(c, "RbCr"_fc, Hnd<rdDrawCursor>);
  ModDefine(c, "Bscr"_fc, Hnd<rdShowCursor>);
  ModDefine(c, "RpHI"_fc, Hnd<rdHiliteUpdate>);
  ModDefine(c, "RpHl"_fc, Hnd<rdHiliteRgn>);
  ModDefine(c, "RcGH"_fc, Hnd<rdDefaultHiliteRgn>);
  ModDefine(c, "RpAr"_fc, Hnd<rdArrowUpdate>);
  ModDefine(c, "RpAB"_fc, Hnd<rdOutlineArea>);
  ModDefine(c, "RpGI"_fc, Hnd<rdTextBox>);
  ModDefine(c, "RpDU"_fc, Hnd<rdDisplayUpdate>);
  ModDefine(c, "RpFA"_fc, Hnd<rdFixAreas>);
  ModDefine(c, "RpMD"_fc, Hnd<rdMeasureColumns>);
  ModDefine(c, "BRcc"_fc, Hnd<rdRecalc>);
  ModDefine(c, "SSVw"_fc, Hnd<rdSetView>);
}

// Adds the messages for setup, tree drawing, batches, dragging and printing to the drawing answers
// above. A handler's signature must match the arguments its senders pass with the code.
void RefDrawClassBuild(ClassData* c) {
  RefDrawingBuild(c);
  ModDefine(c, "Setu"_fc, Hnd<rdSetup>);
  ModDefine(c, "Dspo"_fc, Hnd<rdDispose>);
  ModDefine(c, "RpAo"_fc, Hnd<rdDrawOutline>);
  ModDefine(c, "RbBU"_fc, Hnd<rdBeginUpdate>);
  ModDefine(c, "RbEU"_fc, Hnd<rdEndUpdate>);
  ModDefine(c, "BInL"_fc, Hnd<rdInvalLine>);
  ModDefine(c, "Bmod"_fc, Hnd<rdChanged>);
  ModDefine(c, "Bnmo"_fc, Hnd<rdNChanged>);
  ModDefine(c, "Bins"_fc, Hnd<rdInserted>);
  ModDefine(c, "Bnin"_fc, Hnd<rdNInserted>);
  ModDefine(c, "RpSD"_fc, Hnd<rdDropFrame>);
  ModDefine(c, "Sdod"_fc, Hnd<rdDragOutline>);
  ModDefine(c, "RpIO"_fc, Hnd<rdOutlineLine>);
  ModDefine(c, "Prnt"_fc, Hnd<rdPrintCommand>);
  ModDefine(c, "RbPM"_fc, Hnd<rdPrint>);
  ModDefine(c, "PrPI"_fc, Hnd<rdPrintInit>);
  ModDefine(c, "PrBH"_fc, Hnd<rdPrintHeight>);
  ModDefine(c, "PrPR"_fc, Hnd<rdPrintBlock>);
  ModDefine(c, "PrDn"_fc, Hnd<rdPrintDone>);
}

void RefDrawBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@RED"_fc, 1, sizeof(RefDrawData), RefDrawClassBuild, &gRefDrawClass);
}

Obj* gRefDrawBoot = MakeBoot("@REB"_fc, RefDrawBootProc);

}  // namespace

RefDrawData* RefDrawDataOf(ModuleData* list) { return D(list); }

// Encodes the arrow as 0 for none, 2 expanded, 4 collapsed and 8 blank, with 1 added while
// pressed, so a pressed collapsed line gives 5. Blank wins over having children, and the pressed
// flag alone gives 0.
uint32_t RefArrowState(const RebItem& r) {
  uint32_t a = 0;
  if (r.flags & RebArrowBlank) a = 8;
  else if (r.flags & RebHasKids) a = (r.flags & RebExpanded) ? 2 : 4;
  if (a && (r.flags & RebArrowPressed)) a |= 1;
  return a;
}
