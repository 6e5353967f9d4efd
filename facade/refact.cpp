// What a reference list does with the mouse, the keys and the menus: selection gestures,
// the keyboard cursor, type-ahead, key-order stepping, outline boxes, find, dragging lines
// onto lines, cut and paste of references and the context menu. User-interface thread only.
#include <algorithm>
#include <climits>

#include "facade/box.h"
#include "facade/menu.h"
#include "facade/refbox.h"
#include "facade/tclipbrd.h"
#include "facade/wind.h"
#include "spine/progress.h"
#include "spine/threads.h"

namespace {

using Obj = ModuleData;

// Turns clicks, drags, keys and menu commands into changes of a list's selection, cursor and open
// lines. Mouse gestures and movement keys meet in selectHandler, which gets its set and clear bits
// from 'RpDV' and applies them through 'RpSR', 'RpIS' and 'RpSH'. The toggled bits of a line
// record what changed since the last 'RpCm', so a shrinking range can be undone. A drag runs from
// 'Smvt' through 'Smvh' to 'Smve' and owns dragList meanwhile. Drop and paste leave the move
// itself to the data source: 'RcMT' may refuse it, 'RcMv' carries it out.
constexpr int32_t kDragCursor = 18400;
constexpr int32_t kTextGroup = 18800;
constexpr int32_t kFindMax = 256;
constexpr uint32_t rbfDoubleSelect2 = 0x10000;
constexpr uint32_t rbfEdit = 0x20000;
constexpr uint32_t rbfToggleClick = 0x80000;
constexpr uint32_t rbfDropOnNothing = 0x200000;
constexpr uint32_t rbfPrint = 0x800000;
constexpr uint32_t rbfNoFind = 0x80000000u;
constexpr int kCancelled = -1201;

// Search options.
constexpr int32_t foStrip = 1, foKids = 2, foBackward = 4, foSkipName = 8;

RefBoxData* D(Obj* o) { return RefBoxDataOf(o); }
BoxData* B(Obj* o) { return BoxDataOf(o); }
SlideData* S(Obj* o) { return SlideDataOf(o); }
// Asked anew on each call rather than stored. The cast to unsigned lets the top bit, rbfNoFind, be
// tested like the others.
uint32_t features(Obj* self) { return uint32_t(self->send("Sdgf"_fc)); }
bool single(Obj* self) { return (features(self) & rbfSingle) != 0; }
int32_t lineCount(Obj* self) { return D(self)->items ? D(self)->items->Count() : 0; }
// Null for an index outside the list. Do not keep the pointer across a send that may change the
// lines; look it up again, as rebSetHook does.
RebItem* line(Obj* self, int32_t i) {
  return i >= 0 && i < lineCount(self) ? D(self)->items->Data(i) : nullptr;
}
uint32_t refAt(Obj* self, int32_t i) {
  const RebItem* r = line(self, i);
  return r ? r->ref : 0;
}
// Reference 0 stands for "no reference" and is answered with -1 without a search.
int32_t indexOf(Obj* self, uint32_t ref) { return ref ? int32_t(self->send("RbFR"_fc, ref)) : -1; }
bool isLine(Obj* self, int32_t i) { return i >= 0 && i < lineCount(self); }
void notifySelection(Obj* self) { self->send("RpSU"_fc, "RbS!"_fc, self); }

TPoint toData(Obj* self, const TPoint& p) {
  TPoint k{};
  self->send("Scnv"_fc, &k, scWindowToData);
  return TPoint{p.x + k.x, p.y + k.y};
}

// The line under a point in data coordinates: its index, or -1.
int32_t lineAt(Obj* self, const TPoint* pt, uint32_t* ref) {
  // 'RpFP' resets index and reference before it looks, so a miss leaves -1 and 0 here.
  TPoint off{};
  int32_t index = -1, r = 0;
  self->send("RpFP"_fc, pt, &off, &index, &r);
  if (ref) *ref = uint32_t(r);
  return index;
}

// ---- Selection ---------------------------------------------------------------------------------

intptr_t rebSetHook(Obj* self, int32_t index, uint32_t oldBits, uint32_t newBits, int32_t record) {
  RebItem* r = line(self, index);
  if (!r) return 0;
  if (r->ref) {
    // The listener may refuse with a non-zero answer, or change newBits through the pointer. It
    // may also change the list, so the line is fetched again afterwards.
    if (self->send("RpSU"_fc, "Rbs?"_fc, self, r->ref, oldBits, &newBits)) return 0;
    r = line(self, index);
    if (!r) return 0;
  }
  newBits &= RebSelectMask;
  r->flags = (r->flags & ~RebSelectMask) | newBits;
  // XOR makes the record cancel itself: a bit set and later cleared again counts as unchanged
  // since the last 'RpCm'.
  if (record) r->toggled ^= (oldBits ^ newBits) & RebSelectMask;
  self->send("RpHI"_fc, index);
  return 1;
}

intptr_t rebItemSelect(Obj* self, int32_t index, uint32_t set, uint32_t clear) {
  const RebItem* r = line(self, index);
  if (!r) return 0;
  const uint32_t old = r->flags & RebSelectMask;
  uint32_t nw;
  int32_t record;
  // With bits given, clear wins over set, and the change is recorded. With neither, the toggled
  // bits are flipped back to their state at the last commit; record 0 then leaves the toggled bits
  // themselves as they are.
  if ((set | clear) & RebSelectMask) {
    nw = ((old | set) & ~clear) & RebSelectMask;
    record = 1;
  } else {
    if (!(r->toggled & RebSelectMask)) return 0;
    nw = old ^ (r->toggled & RebSelectMask);
    record = 0;
  }
  if (nw == old) return 0;
  return self->send("RpSH"_fc, index, old, nw, record);
}

intptr_t rebSelectRange(Obj* self, int32_t first, int32_t last, uint32_t set, uint32_t clear, int32_t moveCursor) {
  const int32_t n = lineCount(self);
  // The range is cut to the lines that exist. In an empty list last becomes -1 and nothing is
  // done. Otherwise the answer is that of the last line, unless the cursor moved.
  first = std::max(first, 0);
  last = std::min(last, n - 1);
  if (last < first) return first;
  intptr_t res = 0;
  for (int32_t i = first; i <= last; ++i) res = self->send("RpIS"_fc, i, set, clear);
  // Only a call that selects moves the cursor. It also overwrites the shift anchor and end, which
  // is why selectHandler keeps its own copy of the anchor.
  if (moveCursor && (set & RebSelected)) {
    self->send("RbSw"_fc, first);
    B(self)->shiftAnchor = first;
    B(self)->shiftEnd = last;
    return first;
  }
  return res;
}

// Clears RebSelected directly in the lines, so no 'Rbs?' is asked and no line can refuse. The
// change is still recorded in toggled, and only lines within the visible page, with one more for a
// partly shown line, are redrawn.
intptr_t rebSelectNone(Obj* self) {
  const int32_t top = int32_t(self->send("Bgtp"_fc));
  const int32_t page = S(self)->page.y;
  for (int32_t i = lineCount(self) - 1; i >= 0; --i) {
    RebItem* r = line(self, i);
    if (!(r->flags & RebSelected)) continue;
    r->flags &= ~RebSelected;
    r->toggled ^= RebSelected;
    if (i >= top && i <= top + page) self->send("RpHI"_fc, i);
  }
  return 0;
}

// Makes the present selection the new base: from here on toggled describes only what the next
// gesture changes.
intptr_t rebCommit(Obj* self) {
  for (int32_t i = 0, n = lineCount(self); i < n; ++i) line(self, i)->toggled &= ~RebSelectMask;
  return 0;
}

intptr_t rebDefaultValues(Obj* self, int32_t index, uint32_t* set, uint32_t* clear, intptr_t exclusive,
                          uint32_t flags) {
  if (!set || !clear) return 0;
  *set |= RebSelected;
  const RebItem* r = line(self, index);
  // A non-exclusive click on a selected line swaps the bits, so the gesture deselects: set =
  // RebSelected, clear = 0 becomes set = 0, clear = RebSelected. Shift and single-selection lists
  // keep selecting.
  if (!exclusive && r && (r->flags & RebSelected) && !(flags & ueShift) && !single(self)) std::swap(*set, *clear);
  return 0;
}

intptr_t rebGetSelected(Obj* self) {
  for (int32_t i = 0, n = lineCount(self); i < n; ++i) {
    const RebItem* r = line(self, i);
    if ((r->flags & RebSelected) && r->ref) return r->ref;
  }
  return 0;
}

intptr_t rebSelectRef(Obj* self, uint32_t ref) {
  self->send("RpDp"_fc, 1);
  if (single(self) && ref && uint32_t(self->send("RbGS"_fc)) == ref) return ref;
  // The count is read on each pass because the sends inside may change the list. The matching line
  // is selected and takes the cursor; other selected lines are cleared. Reference 0 matches
  // nothing and so clears the selection.
  for (int32_t i = 0; i < lineCount(self); ++i) {
    const RebItem* r = line(self, i);
    if (ref && r->ref == ref) self->send("RpSR"_fc, i, i, RebSelected, 0, 1);
    else if (r->flags & RebSelected) self->send("RpSR"_fc, i, i, 0, RebSelected, 1);
  }
  self->send("RbSI"_fc, ref);
  notifySelection(self);
  return ref;
}

// Lines in the list get inBits set and outBits cleared; the other lines get the reverse. With
// inBits RebSelected and outBits 0, exactly the listed lines are asked to be selected. Unlike
// rebSelectRef, this sends no 'RbS!'.
intptr_t rebSelectList(Obj* self, const RNList* refs, uint32_t inBits, uint32_t outBits) {
  if (!refs) return -1;
  self->send("RpDp"_fc, 1);
  for (int32_t i = 0; i < lineCount(self); ++i) {
    const uint32_t ref = refAt(self, i);
    bool in = false;
    for (int32_t k = 0, n = refs->Count(); k < n && !in; ++k) in = uint32_t(refs->Enum(k)) == ref;
    if (in) self->send("RpSR"_fc, i, i, inBits, outBits, 1);
    else self->send("RpSR"_fc, i, i, outBits, inBits, 1);
  }
  return 0;
}

intptr_t rebSelectFlags(Obj* self, uint32_t ref, uint32_t set, uint32_t clear) {
  const int32_t i = indexOf(self, ref);
  if (i < 0) return -1;
  return self->send("RpSR"_fc, i, i, set, clear, 1);
}

intptr_t rebSwitchCursor(Obj* self, int32_t index) {
  BoxData* b = B(self);
  if (index == b->cursor) return 0;
  // The cursor is drawn only while 'IIKs' answers yes. The old mark is removed before the new one
  // appears, and the old index may no longer be a line.
  if (self->send("IIKs"_fc)) {
    if (isLine(self, b->cursor)) self->send("Bscr"_fc, b->cursor, 0);
    self->send("Bscr"_fc, index, 1);
  }
  b->cursor = index;
  return 0;
}

intptr_t rebSelectAll(Obj* self) {
  if (single(self)) return 0;
  self->send("RpCm"_fc);
  self->send("RpSR"_fc, 0, lineCount(self) - 1, RebSelected, 0, 1);
  notifySelection(self);
  return 1;
}

// The selection gesture on a line (phase 1 begins it).
intptr_t selectHandler(Obj* self, int32_t index, uint32_t flags, int32_t phase) {
  // Phase 1 starts a gesture, commits the old selection and fixes the set and clear bits; later
  // phases reuse those bits for the line now under the mouse. Alt is left to others, and an empty
  // list has nothing to select.
  if (flags & ueAlt) return 0;
  const int32_t n = lineCount(self);
  if (n == 0) return 0;
  RefBoxData* d = D(self);
  BoxData* b = B(self);
  // A pointer above or below the lines counts as the first or last line, so a drag can run past
  // the ends.
  index = std::clamp(index, 0, n - 1);
  int32_t end = b->shiftEnd;
  bool exclusive = false;
  if (phase == 1) {
    self->send("RpCm"_fc);
    // The bits must start at 0, because 'RpDV' adds RebSelected to what it finds.
    d->selectSet = d->selectClear = 0;
    if (!single(self)) {
      if (flags & ueShift) {
        int32_t anchor = b->shiftAnchor;
        // Without an anchor the first selected line serves as one. If nothing is selected either,
        // the click goes on below as an ordinary one.
        if (anchor < 0)
          for (int32_t i = 0; i < n && anchor < 0; ++i)
            if (line(self, i)->flags & RebSelected) anchor = i;
        if (anchor >= 0) {
          self->send("RpDV"_fc, index, &d->selectSet, &d->selectClear, 0, flags);
          const int32_t lo = std::min(anchor, index), hi = std::max(anchor, index);
          if (d->shiftActive && b->shiftAnchor >= 0 && b->shiftEnd >= 0) {
            const int32_t plo = std::min(b->shiftAnchor, b->shiftEnd), phi = std::max(b->shiftAnchor, b->shiftEnd);
            for (int32_t i = plo; i <= phi; ++i)
              if (i < lo || i > hi) self->send("RpIS"_fc, i, 0, RebSelected);
          }
          // moveCursor is 0 so that 'RpSR' leaves the anchor alone; anchor, end and cursor are set
          // by hand below.
          self->send("RpSR"_fc, lo, hi, d->selectSet, d->selectClear, 0);
          d->shiftActive = 1;
          b->shiftEnd = index;
          b->shiftAnchor = anchor;
          if (d->selectSet & RebSelected) self->send("RbSw"_fc, index);
          self->send("SUDt"_fc, 0);
          return 1;
        }
      }
      // A plain click replaces the selection and ueControl adds to it; rbfToggleClick turns the
      // two around.
      exclusive = !(flags & ueControl);
      if (features(self) & rbfToggleClick) exclusive = !exclusive;
      // Anchor and end start on the clicked line, so the loops below have nothing to undo and the
      // range is that one line.
      end = b->shiftEnd = b->shiftAnchor = index;
      d->shiftActive = 0;
    } else {
      exclusive = true;
    }
    self->send("RpDV"_fc, index, &d->selectSet, &d->selectClear, exclusive ? 1 : 0, flags);
    d->toggleMode = exclusive ? 1 : 0;
  }
  if (single(self)) {
    const uint32_t sel = uint32_t(self->send("RbGS"_fc));
    const uint32_t ref = refAt(self, index);
    // A line without a reference clears the selection only where the list may be empty. Set and
    // clear are swapped for the old line, which is deselected before the new one is selected.
    if (ref != sel && (ref != 0 || !(features(self) & rbfNeverEmpty))) {
      const int32_t si = indexOf(self, sel);
      if (si >= 0) self->send("RpSR"_fc, si, si, d->selectClear, d->selectSet, 1);
      if (ref) self->send("RpSR"_fc, index, index, d->selectSet, d->selectClear, 1);
    }
    self->send("RbSw"_fc, index);
  } else {
    const int32_t anchor = b->shiftAnchor;
    // Takes a line out of the range by reversing the bits the gesture toggled. A line that was
    // selected before an added range began has no toggled bit and stays selected; in an exclusive
    // gesture RebSelected is cleared regardless.
    auto undo = [&](int32_t i) {
      const uint32_t t = line(self, i)->toggled;
      self->send("RpSR"_fc, i, i, d->selectClear & t, d->selectSet & (t | (d->toggleMode ? RebSelected : 0)), 1);
    };
    while (end < index && end < anchor) undo(end++);
    while (index < end && anchor < end) undo(end--);
    // exclusive is true only in phase 1, so the other lines are cleared once, when the gesture
    // begins.
    if (exclusive && (d->selectSet & RebSelected)) self->send("RpSZ"_fc);
    if (index >= end && end >= anchor) self->send("RpSR"_fc, end, index, d->selectSet, d->selectClear, 0);
    else if (end >= index && anchor >= end) self->send("RpSR"_fc, index, end, d->selectSet, d->selectClear, 0);
    // Undoing a line may have set the anchor through 'RpSR'; the value from the start of the step
    // is put back.
    b->shiftAnchor = anchor;
    self->send("RbSw"_fc, index);
    b->shiftEnd = index;
  }
  self->send("SUDt"_fc, 0);
  return 1;
}

// ---- Mouse -------------------------------------------------------------------------------------

intptr_t rebClickDown(Obj* self, const TPoint* point, uint32_t flags) {
  RefBoxData* d = D(self);
  if (!point || !(flags & ueLeftButton) || S(self)->updateCount > 0) return 0;
  // Counts 1, 2, 1, 2 for a run of quick clicks. A second click on another line counts as a first
  // one. The count is stored before the parent gets the click, since 'Sctt' and 'Scat' read it.
  d->clickCount = (flags & ueDouble) ? d->clickCount + 1 : 1;
  if (d->clickCount > 2) d->clickCount = 1;
  d->toggleMode = 0;
  const TPoint p = toData(self, *point);
  uint32_t ref = 0;
  lineAt(self, &p, &ref);
  if (d->clickCount == 2 && ref != d->lastClickRef) d->clickCount = 1;
  d->lastClickRef = ref;
  return gRefBoxClass->pass("ICDw"_fc, point, flags);
}

intptr_t rebClickUp(Obj* self, const TPoint* point, uint32_t flags) {
  if (!(flags & ueLeftButton)) return 0;
  const intptr_t r = gRefBoxClass->pass("ICUp"_fc, point, flags);
  // Listeners hear of the selection when the button goes up, after the parent has finished the
  // gesture, not on each step of a drag.
  notifySelection(self);
  return r;
}

intptr_t rebFindPoint(Obj* self, const TPoint* pt, TPoint* offset, int32_t* index, int32_t* ref) {
  if (index) *index = -1;
  if (ref) *ref = 0;
  if (!pt) return 0;
  TPoint p = *pt, off{};
  int32_t i = -1;
  // A line with reference 0 counts as a miss. The results were preset to -1 and 0; offset is
  // written only on a hit.
  if (!self->send("Bwhr"_fc, &p, &off, &i) || !isLine(self, i) || refAt(self, i) == 0) return 0;
  if (offset) *offset = off;
  if (index) *index = i;
  if (ref) *ref = int32_t(refAt(self, i));
  return 1;
}

intptr_t rebCustomAction(Obj* self, const TPoint* pt, uint32_t flags) {
  RefBoxData* d = D(self);
  uint32_t ref = 0;
  const int32_t i = lineAt(self, pt, &ref);
  // A click on empty space clears the selection, except where clicks toggle or the list must keep
  // a selected line.
  if ((i < 0 || !ref) && !(features(self) & (rbfToggleClick | rbfNeverEmpty))) self->send("RpSZ"_fc);
  if (d->clickCount == 2 && i >= 0 && ref) return self->send("RpDC"_fc, ref, pt, flags);
  return 0;
}

intptr_t rebDoubleClick(Obj* self, uint32_t ref, const TPoint* pt, uint32_t flags) {
  if (indexOf(self, ref) < 0) return 0;
  // A non-zero answer means a listener has dealt with the double click, so the second selection
  // bit is left alone.
  if (self->send("RpSU"_fc, "RbH!"_fc, self, ref, flags)) return 1;
  if (features(self) & rbfDoubleSelect2) D(self)->selectSet |= RebSelected2;
  (void)pt;
  return 0;
}

bool inOutlineBox(Obj* self, int32_t i, const TPoint* pt) {
  TRect box;
  self->send("RpAB"_fc, i, &box);
  return !box.IsEmpty() && box.PtInRect(*pt);
}

intptr_t rebTrackTest(Obj* self, const TPoint* pt, uint32_t) {
  RefBoxData* d = D(self);
  // Only a first click can press an outline box. The line is remembered by reference, not index,
  // because lines may move before the button is released.
  if (d->clickCount != 1 || !pt) return 0;
  uint32_t ref = 0;
  const int32_t i = lineAt(self, pt, &ref);
  if (i < 0 || !(line(self, i)->flags & RebHasKids) || !inOutlineBox(self, i, pt)) return 0;
  d->pressedArrow = ref;
  return 1;
}

// Clicks the outline box of a line: opens or closes it (all: the whole subtree).
intptr_t clickBox(Obj* self, int32_t index, bool all) {
  const RebItem* r = line(self, index);
  if (!r || !r->ref) return 0;
  const uint32_t ref = r->ref;
  const int32_t open = (r->flags & RebExpanded) ? 0 : 1;
  // The data source hears of the click first, and a non-zero answer stops the list from opening or
  // closing the line itself. Reference and wanted state were read beforehand, as this call may
  // change the lines.
  if (Obj* ds = D(self)->dataSource; ds && ds->send("RcDC"_fc, ref, open)) return 0;
  self->send("RpAr"_fc, index, 0);
  if (!all) self->send("RbDS"_fc, ref, open);
  else if (self->send("RbDC"_fc, ref, 0, 0) == 1) self->send("RbDM"_fc, ref, 0, 0, 12);
  else self->send("RbDM"_fc, ref, 0, 0, 3);
  notifySelection(self);
  return 1;
}

intptr_t rebTrackHook(Obj* self, const TPoint* pt, int32_t phase) {
  RefBoxData* d = D(self);
  const int32_t index = indexOf(self, d->pressedArrow);
  if (index < 0) return index;
  uint32_t under = 0;
  bool inside = false;
  if (pt) {
    const int32_t i = lineAt(self, pt, &under);
    inside = i >= 0 && under == d->pressedArrow && inOutlineBox(self, i, pt);
  }
  RebItem* r = line(self, index);
  // The pressed look follows the mouse: it shows only while the mouse is inside the same box, and
  // goes in phases -1 and -2.
  r->flags &= ~RebArrowPressed;
  if (inside && phase != -1 && phase != -2) r->flags |= RebArrowPressed;
  // Phase -1 is the release, and only one inside the box acts. ueControl without ueShift or ueAlt
  // applies it to the whole subtree.
  if (phase == -1 && inside) {
    const uint32_t cf = uint32_t(S(self)->clickFlags);
    const bool all = (cf & ueControl) && !(cf & (ueShift | ueAlt));
    clickBox(self, index, all);
    if (Obj* w = itemWindow(self)) w->send("WMCR"_fc);
  }
  // Opening or closing may have moved or removed the line, so its index is looked up once more
  // before it is redrawn.
  const int32_t now = indexOf(self, d->pressedArrow);
  return now < 0 ? now : self->send("RpAr"_fc, now, 0);
}

intptr_t rebShiftTest(Obj* self, const TPoint* pt, uint32_t) {
  if (!pt) return 0;
  const int32_t h = B(self)->lineHeight > 0 ? B(self)->lineHeight : 1;
  const int32_t i = pt->y >= 0 ? pt->y / h : -1;
  return isLine(self, i) ? 1 : 0;
}

intptr_t rebShiftHook(Obj* self, const TPoint* pt, int32_t phase) {
  if (phase == -2 || !pt) return 0;
  const int32_t h = B(self)->lineHeight > 0 ? B(self)->lineHeight : 1;
  const int32_t y = pt->y;
  const int32_t i = y >= 0 ? y / h : -1;
  return selectHandler(self, i, uint32_t(S(self)->clickFlags), phase);
}

intptr_t rebShift(Obj* self, int32_t dh, int32_t dv) {
  RefBoxData* d = D(self);
  const bool shown = d->destShown && d->dragging;
  const uint32_t target = d->dragTarget;
  // The destination mark is taken off before the content moves and put back afterwards; otherwise
  // it would be shifted along with the lines. The target is found again by reference.
  if (shown) self->send("RpDT"_fc, -1, 0, -1);
  const intptr_t r = gRefBoxClass->pass("Sftr"_fc, dh, dv);
  // While a drag runs, the uncovered part is drawn before the destination shows again.
  if (Obj* w = itemWindow(self); w && (dh || dv) && (S(self)->state & ssDragMask)) {
    TRgn rgn;
    w->send("WGRg"_fc, &rgn);
    if (!rgn.IsEmpty()) self->send("IUpd"_fc, 0, &rgn);
  }
  if (shown) {
    const int32_t i = indexOf(self, target);
    if (i >= 0) self->send("RpDT"_fc, 1, target, i);
  }
  return r;
}

intptr_t rebOutlinePos(Obj* self, int32_t dh, int32_t dv) {
  // A dragged line's outline moves only up and down.
  return gRefBoxClass->pass("Sdop"_fc, D(self)->dragging ? 0 : dh, dv);
}

intptr_t rebDragParms(Obj*, TPoint* grid, TRect* pin) {
  const intptr_t r = gRefBoxClass->pass("Sdpm"_fc, grid, pin);
  // A pin of no width keeps the drag from moving sideways.
  if (pin) pin->right = pin->left;
  return r;
}

intptr_t rebMouseMoved(Obj* self, const TPoint* point, intptr_t stayed, intptr_t cursor, intptr_t flags) {
  // A cursor of -2 is passed on untouched. Otherwise the drag cursor shows during a drag, and also
  // over a spot where 'RpDF' says one could begin; that test changes no state of the list.
  if (point && cursor != -2) {
    bool drag = D(self)->dragging != 0;
    if (!drag && (features(self) & rbfEdit)) {
      const TPoint p = toData(self, *point);
      uint32_t ref = 0;
      const int32_t i = lineAt(self, &p, &ref);
      drag = i >= 0 && ref && self->send("RpDF"_fc, ref, &p, i);
    }
    if (drag) cursor = kDragCursor;
  }
  return gRefBoxClass->pass("IMMv"_fc, point, stayed, cursor, flags);
}

// ---- Dragging lines ------------------------------------------------------------------------------

intptr_t rebDragTest(Obj* self, uint32_t ref, const TPoint* pt, int32_t index) {
  TRect box;
  if (!pt || !self->send("Bgfb"_fc, index, &box)) return 0;
  Obj* ds = D(self)->dataSource;
  const int32_t indent = int32_t(self->send("RbGI"_fc, index));
  // A data source that answers may refuse the line and narrows the box; else the full box.
  if (ds && ds->send("LkUp"_fc, "RcDP"_fc) && !ds->send("RcDP"_fc, ref, 0, &box, D(self)->context, indent)) return 0;
  return box.PtInRect(*pt) ? 1 : 0;
}

intptr_t rebDragStart(Obj* self, int32_t index) {
  RefBoxData* d = D(self);
  const RebItem* r = line(self, index);
  if (!r) return 0;
  // Dragging an unselected line selects it first, so the list of dragged references below includes
  // what the user grabbed.
  if (!(r->flags & RebSelected)) selectHandler(self, index, uint32_t(S(self)->clickFlags), 1);
  // A list still present belongs to a drag that has not ended. Overwriting the pointer would lose
  // it, so the new drag is turned down.
  if (d->dragList) {
    ::Debug("facade/refbox", __LINE__);
    return 0;
  }
  d->dragList = new RNList();
  const intptr_t n = self->send("RbGL"_fc, d->dragList, 0, 1, RebSelected, RebSelected);
  Obj* ds = d->dataSource;
  // On 1 the list stays with the drag until rebMoveEnd deletes it. If nothing is selected or the
  // data source refuses, it is deleted here.
  if (n > 0 && !(ds && ds->send("RcMF"_fc, d->dragList))) return 1;
  delete d->dragList;
  d->dragList = nullptr;
  return 0;
}

intptr_t rebMoveTest(Obj* self, const TPoint* pt, TRect* box) {
  RefBoxData* d = D(self);
  d->dropOk = 0;
  if (!(features(self) & rbfEdit) || !pt) return 0;
  uint32_t ref = 0;
  const int32_t i = lineAt(self, pt, &ref);
  // 'RpDS' must come last: it may change the selection and creates dragList, so it runs only when
  // the point is known to start a drag.
  if (i < 0 || !ref || !self->send("RpDF"_fc, ref, pt, i) || self->send("RpDS"_fc, i) != 1) return 0;
  if (box) self->send("Bgfb"_fc, i, box);
  d->dragMoved = 0;
  d->dragging = 1;
  d->dragSource = ref;
  return 1;
}

intptr_t rebFindTarget(Obj* self, const TPoint* pt, int32_t* index, int32_t* ref) {
  RefBoxData* d = D(self);
  int32_t i = -1, r = 0;
  TPoint off{};
  if (index) *index = -1;
  if (ref) *ref = 0;
  if (!pt || !self->send("RpFP"_fc, pt, &off, &i, &r)) return 0;
  // Any line but the dragged one is the target as it stands. Over its own line, the horizontal
  // position picks a level instead, so a line can be moved out to one of its ancestors.
  if (uint32_t(r) != d->dragSource) {
    if (index) *index = i;
    if (ref) *ref = r;
    return 1;
  }
  const int32_t size = d->indentSize > 0 ? d->indentSize : 1;
  // With indentSize 16, rootLevel 0 and x = 40 the level is 2. If the dragged line is at level 4,
  // 'RpGA' is asked for the line above it at level 2; at or right of its own level, the line
  // itself is the target.
  const int32_t level = pt->x / size + d->rootLevel;
  if (level <= d->rootLevel) return 0;
  const int32_t own = line(self, i)->level;
  if (level < own) {
    const int32_t above = int32_t(self->send("RpGA"_fc, i, level));
    if (above < 0) {
      if (index) *index = i;
      if (ref) *ref = r;
      return 1;
    }
    i = above;
    r = int32_t(refAt(self, i));
  }
  if (index) *index = i;
  if (ref) *ref = r;
  return 1;
}

intptr_t rebDestination(Obj* self, int32_t show, uint32_t target, int32_t index) {
  RefBoxData* d = D(self);
  // Moving within the same target does nothing, so the data source is not asked again and the mark
  // does not flicker.
  if (show >= 0 && d->destShown && target == d->dragTarget) return 0;
  if (d->destShown) {
    self->send("RpSD"_fc, indexOf(self, d->dragTarget), 0);
    d->destShown = 0;
  }
  // Hiding leaves dropOk and dragTarget as they are. 'Smvh' with -1 may take the mark away before
  // the drop, and rebDrop still needs both.
  if (show < 0 || (target == 0 && !(features(self) & rbfDropOnNothing))) return 0;
  Obj* ds = d->dataSource;
  // Refusal by the data source clears dropOk, so releasing the button here moves nothing.
  if (ds && ds->send("RcMT"_fc, d->dragList, target)) {
    d->dropOk = 0;
    return 0;
  }
  d->destShown = 1;
  d->dragTarget = target;
  d->dropOk = 1;
  self->send("RpSD"_fc, index, 1);
  return 1;
}

intptr_t rebMoveHook(Obj* self, int32_t ok, const TPoint* pt) {
  RefBoxData* d = D(self);
  if (ok == 0 || !d->dragging) return 0;
  if (ok == -1) return self->send("RpDT"_fc, -1, 0, -1);
  int32_t i = -1, r = 0;
  const intptr_t found = self->send("RpFn"_fc, pt, &i, &r);
  // While the first move is still on the clicked line, no destination shows. After that dragMoved
  // is set, and the clicked line can become a target like the others.
  if (!(found && !d->dragMoved && uint32_t(r) == d->lastClickRef)) self->send("RpDT"_fc, found ? 1 : 0, r, i);
  d->dragMoved = 1;
  return 0;
}

intptr_t rebDrop(Obj* self, uint32_t target, int32_t) {
  RefBoxData* d = D(self);
  // The drop must hit the very target that 'RcMT' last accepted; a different line under the mouse
  // at release is refused.
  if (!d->dropOk || target != d->dragTarget) return 0;
  Obj* ds = d->dataSource;
  return ds ? ds->send("RcMv"_fc, d->dragList, target) : 0;
}

intptr_t rebMoveEnd(Obj* self, const TPoint* pt, const TPoint*, int32_t commit) {
  RefBoxData* d = D(self);
  // The target is worked out afresh from the release point. The drop uses dragList, so it has to
  // come before the clean-up, which runs for a cancelled drag as well.
  if (commit) {
    int32_t i = -1, r = 0;
    self->send("RpFn"_fc, pt, &i, &r);
    self->send("RpDD"_fc, r, i);
  }
  delete d->dragList;
  d->dragList = nullptr;
  d->dragging = 0;
  d->outlineRgn.DefineRect(TRect());
  return 0;
}

// ---- Keys --------------------------------------------------------------------------------------

TString keyText(Obj* self, uint32_t ref) {
  TString k;
  // The key stays empty for reference 0 or when there is no data source.
  if (ref && D(self)->dataSource) D(self)->dataSource->send("RcKT"_fc, ref, &k, D(self)->context);
  return k;
}

intptr_t rebKeyFind(Obj* self, const TString* text) {
  if (!text || !text->Length()) return -1;
  int32_t best = -1;
  TString bestKey;
  for (int32_t i = 0; i < lineCount(self); ++i) {
    const uint32_t ref = refAt(self, i);
    if (!ref) continue;
    TString k = keyText(self, ref);
    if (!k.Length() || k.Compare(*text, 0) < 0) continue;
    // Finds the smallest key not below the typed text, wherever it stands, so the lines need not
    // be sorted. Among "Delta", "Alpha" and "Beta", the text "Be" finds "Beta". Equal keys keep
    // the earlier line.
    if (best < 0 || k.Compare(bestKey, 0) < 0) {
      best = i;
      bestKey = k;
    }
  }
  return best;
}

intptr_t stepKeyOrder(Obj* self, uint32_t ref, bool next) {
  const int32_t n = lineCount(self);
  if (n == 0) return -1;
  const int32_t at = ref ? indexOf(self, ref) : -1;
  const bool hasKey = ref != 0;
  const TString key = keyText(self, ref);
  int32_t best = -1;
  TString bestKey;
  int32_t start = next ? (at < 0 ? 0 : at + 1) : (at < 0 ? n - 1 : at - 1);
  for (int32_t step = 0; step < n; ++step) {
    const int32_t i = next ? (start + step) % n : ((start - step) % n + n) % n;
    const bool wrapped = next ? (at >= 0 && start + step >= n) : (at >= 0 && start - step < 0);
    if (i == at) continue;
    const uint32_t r = refAt(self, i);
    if (!r) continue;
    TString k = keyText(self, r);
    if (hasKey) {
      const int c = k.Compare(key, 0);
      // Equal keys are visited in list order, so the first one met before the scan wraps is the
      // answer. After wrapping they are skipped, or stepping would circle among them.
      if (c == 0 && !wrapped) return i;
      if (next ? c <= 0 : c >= 0) continue;
    }
    if (best < 0) {
      best = i;
      bestKey = k;
      continue;
    }
    const int c = k.Compare(bestKey, 0);
    // On a tie, going forward takes the upper line and going back the lower one, so both
    // directions pass equal keys in matching order.
    if (next ? (c < 0 || (c == 0 && i < best)) : (c > 0 || (c == 0 && i > best))) {
      best = i;
      bestKey = k;
    }
  }
  return best;
}

intptr_t rebNextKey(Obj* self, uint32_t ref) { return stepKeyOrder(self, ref, true); }
intptr_t rebPrevKey(Obj* self, uint32_t ref) { return stepKeyOrder(self, ref, false); }

intptr_t rebKey(Obj* self, uint32_t, int32_t ch) {
  RefBoxData* d = D(self);
  // Control characters are not text. The first typed character commits the selection; each further
  // one searches again with the longer text. Without a match the selection stays and the character
  // is still kept.
  if (ch < 32) return 0;
  if (!d->typeAhead.Length()) self->send("RpCm"_fc);
  d->typeAhead.Append(char16_t(ch));
  const int32_t i = int32_t(self->send("RpKF"_fc, &d->typeAhead));
  if (i >= 0) self->send("RbSt"_fc, refAt(self, i));
  notifySelection(self);
  return 1;
}

intptr_t rebScroll(Obj* self, int32_t byLine, int32_t up, int32_t toEnd) {
  const int32_t count = lineCount(self);
  const int32_t page = std::max(1, S(self)->page.y);
  const int32_t step = byLine ? 1 : page;
  const int32_t top = int32_t(self->send("Bgtp"_fc));
  int32_t nt = toEnd ? (up ? 0 : count - step) : (up ? top - step : top + step);
  // The top stays between 0 and count - page: with 100 lines, a page of 20 and top 70, a page down
  // aims at 90 and stops at 80. A list shorter than the page stays at 0.
  nt = std::max(0, std::min(nt, count - page));
  if (up ? nt >= top : nt <= top) return 0;
  self->send("Bstp"_fc, nt, 1);
  return 1;
}

intptr_t rebOpKey(Obj* self, uint32_t flags, int32_t key) {
  RefBoxData* d = D(self);
  BoxData* b = B(self);
  if ((flags & ueKeyUp) || !self->send("IIKs"_fc)) return 0;
  // A key without ueDouble ends the typed text, so the next character starts a new search.
  if (!(flags & ueDouble)) d->typeAhead = TString();
  const uint32_t mods = flags & (ueShift | ueControl | ueAlt);
  if (key == 27 && !mods) {
    if (!(features(self) & rbfNeverEmpty)) {
      self->send("RpSZ"_fc);
      notifySelection(self);
    }
    // 0 is answered even after clearing, so the key is not reported as used.
    return 0;
  }
  const int32_t n = lineCount(self);
  if (!isLine(self, b->cursor) || key < 32 || key > 40) return 0;
  if (key == 32) {
    // While text is being typed, the key is left over so that it can become part of that text.
    if (d->typeAhead.Length()) return 0;
    selectHandler(self, b->cursor, flags, 1);
    notifySelection(self);
    return 1;
  }
  if (key == 37 || key == 39) {
    if (flags & ueAlt) {
      if (flags & (ueShift | ueControl)) return 0;
      const uint32_t ref = refAt(self, b->cursor);
      const uint32_t sel = key == 39 ? "RpTN"_fc : "RpTP"_fc;
      int32_t i = int32_t(self->send(sel, ref));
      // No neighbour in key order: asking again with reference 0 starts from the other end, so the
      // step wraps around.
      if (i < 0) i = int32_t(self->send(sel, 0));
      if (i >= 0) self->send("RbSt"_fc, refAt(self, i));
      notifySelection(self);
      return 1;
    }
    // References are gathered before anything opens or closes, since that shifts the line indexes.
    // With ueShift the selected lines are taken, otherwise the cursor line.
    RNList lines;
    if (flags & ueShift) self->send("RbGL"_fc, &lines, 0, 1, RebSelected, RebSelected);
    else lines.Add(int32_t(refAt(self, b->cursor)));
    TGrafFact f(self, nullptr, 0, 0);
    self->send("RbBU"_fc, 0);
    for (int32_t k = 0; k < lines.Count(); ++k) {
      const uint32_t ref = uint32_t(lines.Enum(k));
      if (!ref) continue;
      if (flags & ueControl) self->send("RbDM"_fc, ref, 0, 0, key == 39 ? 3 : 12);
      else self->send("RbDS"_fc, ref, key == 39 ? 1 : 0);
    }
    self->send("RbEU"_fc, 0);
    return 1;
  }
  const int32_t page = S(self)->page.y;
  int32_t target = b->cursor;
  switch (key) {
    // A page step is one line short, so one line of the old page stays in view: with a page of 20
    // and the cursor at 50, the targets are 31 and 69.
    case 33: target = b->cursor - page + 1; break;
    case 34: target = b->cursor + page - 1; break;
    case 35: target = n - 1; break;
    case 36: target = 0; break;
    case 38: target = b->cursor - 1; break;
    case 40: target = b->cursor + 1; break;
    default: return 0;
  }
  target = std::clamp(target, 0, n - 1);
  if (single(self) && mods) return 0;
  // ueControl alone moves the cursor and leaves the selection. Otherwise the move acts like a
  // click on the target line, so ueShift extends the range from the anchor.
  if (mods == ueControl) {
    self->send("RbSw"_fc, target);
    return 1;
  }
  if (!selectHandler(self, target, flags, 1)) return 0;
  self->send("Bexp"_fc, target, -1, 1);
  notifySelection(self);
  return 1;
}

// ---- Find --------------------------------------------------------------------------------------

// The text without its markup ("$[...]" sequences).
TString stripMarkup(const TString& s) {
  std::u16string out;
  const char16_t* p = s.GetBuffer();
  const intptr_t n = s.Length();
  for (intptr_t i = 0; i < n; ++i) {
    if (p[i] == u'$' && i + 1 < n && p[i + 1] == u'[') {
      intptr_t j = i + 2;
      while (j < n && p[j] != u']') ++j;
      // j stands on the closing bracket and the loop's ++i steps past it, so "A$[b]C" becomes
      // "AC". Without a closing bracket the rest of the text is dropped.
      i = j;
      continue;
    }
    out.push_back(p[i]);
  }
  return TString(out);
}

// State of one search. path holds the parents between a listed line and the hit, outermost first;
// list, text and progress belong to the caller.
struct Search {
  Obj* list;
  const TString* text;
  Obj* progress;
  uint32_t counter = 0;
  std::vector<uint32_t> path;
};

// 0 no hit, the ref on a hit, -1201 when the user stopped.
intptr_t matchRef(Search& s, uint32_t ref, int32_t options) {
  Obj* self = s.list;
  // The stop button is polled on every 16384th reference, and waiting messages are let through on
  // every 1024th. The latter may change the list during the search.
  const uint32_t before = s.counter++;
  if ((before & 0x3FFF) == 0x3FFF && s.progress && s.progress->send("PgPl"_fc, 0)) return kCancelled;
  if (s.counter % 1024 == 0) Thread()->MsgPoll(0);
  auto nameTest = [&]() -> bool {
    if (options & foSkipName) return false;
    TString name;
    rebGetName(self, &name, ref);
    if (options & foStrip) name = stripMarkup(name);
    return name.FindSubstring(*s.text, 0) >= 0;
  };
  const bool backward = (options & foBackward) != 0;
  // Forward tests a name before its children, backward after them and with the children reversed,
  // so the two directions visit the same order from opposite ends.
  if (!backward && nameTest()) return ref;
  if (options & foKids) {
    Obj* ds = D(self)->dataSource;
    RNList scratch;
    const int32_t n = ds ? int32_t(ds->send("RcBE"_fc, ref, &scratch)) : 0;
    s.path.push_back(ref);
    intptr_t hit = 0;
    for (int32_t k = 0; k < n && !hit; ++k) {
      const int32_t i = backward ? n - 1 - k : k;
      RebItem rec{};
      if (self->send("RpEn"_fc, i, &rec, ref, &scratch)) break;
      // foSkipName concerns only the reference the search starts on; its children are tested by
      // name.
      int32_t opts = options & ~foSkipName;
      if (rec.flags & RebExpanded) opts &= ~foKids;
      if (!(rec.flags & RebHasKids)) opts &= ~foKids;
      hit = matchRef(s, rec.ref, opts);
    }
    // Closes the enumeration begun by 'RcBE' on a hit, a miss or a stop alike. After that a hit
    // keeps its parents in path, while a miss takes this one off.
    if (ds) ds->send("RcEE"_fc, ref, &scratch);
    if (hit) return hit;
    s.path.pop_back();
  }
  if (backward && nameTest()) return ref;
  return 0;
}

intptr_t rebFindSearch(Obj* self, const TString* text, int32_t options) {
  if (!text) return 0;
  const TString srch = LoadKString(kTextGroup, "Srch"_fc), title = LoadKString(kTextGroup, "SrTt"_fc);
  Obj* progress = NewProgress(self, int("LOGB"_fc), 16, &srch, &title);
  if (progress) {
    const TString fmt = LoadKString(kTextGroup, "FnTx"_fc);
    progress->send("PgTx"_fc, &fmt, text);
    progress->send("PgSd"_fc, 1000);
    progress->send("PgSH"_fc, 1);
  }
  Search s{self, text, progress, 0, {}};
  const int32_t count = lineCount(self);
  const bool backward = (options & foBackward) != 0;
  const uint32_t selRef = uint32_t(self->send("RbGS"_fc));
  const int32_t start = selRef ? indexOf(self, selRef) : -1;
  intptr_t hit = 0;
  if (count > 0) {
    // Without a selection a forward search starts at line 0 and tests every name.
    int32_t first;
    int32_t firstOpts = options;
    if (start < 0) {
      first = backward ? count - 1 : 0;
    } else {
      first = backward ? start - 1 : start;
      if (!backward) firstOpts |= foSkipName;
    }
    first = ((first % count) + count) % count;
    for (int32_t k = 0; k < count && !hit; ++k) {
      const int32_t i = ((first + (backward ? -k : k)) % count + count) % count;
      const RebItem* r = line(self, i);
      if (!r) break;  // lines removed while the search let messages through
      int32_t opts = k == 0 ? firstOpts : options;
      // Children of an open line have lines of their own; those of a closed one can only be
      // reached through the data source.
      if ((r->flags & RebHasKids) && !(r->flags & RebExpanded)) opts |= foKids;
      s.path.clear();
      hit = matchRef(s, r->ref, opts);
    }
  }
  if (progress) progress->send("PgCl"_fc);
  if (hit == kCancelled) return kCancelled;
  if (hit != 0) {
    // The outermost parent is opened first, since each inner one gets a line only once its parent
    // is open. Only then can 'RbSt' find the hit.
    for (uint32_t p : s.path) self->send("RbDS"_fc, p, 1);
    self->send("RbSt"_fc, uint32_t(hit));
    return 1;
  }
  SignalBeep();
  return 0;
}

intptr_t rebFind(Obj* self, int32_t type) {
  RefBoxData* d = D(self);
  // Types 1 and 2 ask for the text, 4 and 3 repeat with the stored one, forward and backward in
  // each pair. With nothing stored, a repeat turns into asking.
  if (!d->findText.Length()) {
    if (type == 4) type = 1;
    else if (type == 3) type = 2;
  }
  const int32_t options = foStrip | ((type == 2 || type == 3) ? foBackward : 0);
  if (type == 1 || type == 2) {
    // A copy is edited, so cancelling the question leaves the stored text unchanged.
    TString entry = d->findText;
    TString prompt = LoadKString(kTextGroup, type == 1 ? "AskF"_fc : "AkFB"_fc);
    const intptr_t words[3] = {ToWord(&entry), kFindMax, ToWord(&prompt)};
    if (Queryf(kQueryTextEntry, words) != kQueryAccepted) return 0;
    d->findText = entry;
  }
  return self->send("RbFS"_fc, &d->findText, options);
}

intptr_t rebFindCmd(Obj* self) { return self->send("RbFd"_fc, 1); }
intptr_t rebFindNext(Obj* self) { return self->send("RbFd"_fc, 4); }
intptr_t rebFindPrev(Obj* self) { return self->send("RbFd"_fc, 3); }

// ---- Clipboard and menus -----------------------------------------------------------------------

Obj* clipStore(Obj* self) { return FromWord<Obj*>(self->send("RpGT"_fc)); }

// Puts the selected references on the clipboard and removes no line; the move happens when
// rebPaste hands them to the data source.
intptr_t rebCut(Obj* self) {
  Obj* store = clipStore(self);
  if (!store) return 0;
  RNList refs;
  self->send("RbGL"_fc, &refs, 0, 1, RebSelected, RebSelected);
  TClipboard clip;
  if (clip.Open(1)) return 0;
  const int rc = clip.Put(&refs, store);
  clip.Close();
  return rc == 0 ? 1 : 0;
}

intptr_t rebPaste(Obj* self) {
  Obj* store = clipStore(self);
  if (!store) return 0;
  RNList refs;
  TClipboard clip;
  if (clip.Open(0)) return 0;
  const int rc = clip.Get(&refs, store);
  clip.Close();
  if (rc || refs.Count() == 0) return 0;
  // The cursor line receives the references. A refusal from 'RcMT' is returned as it came, and
  // nothing is moved.
  const uint32_t target = refAt(self, B(self)->cursor);
  Obj* ds = D(self)->dataSource;
  if (!ds) return 0;
  if (const intptr_t refused = ds->send("RcMT"_fc, &refs, target)) return refused;
  return ds->send("RcMv"_fc, &refs, target);
}

// Keeps the menu and the list's own context menu in step; a null target turns the command off.
void enableBoth(Obj* self, uint32_t sig, Obj* target) {
  MenuEnable(sig, target);
  if (Obj* m = D(self)->contextMenu) m->send("Iens"_fc, sig, target);
}

intptr_t rebMenuFix(Obj* self) {
  if (!(features(self) & rbfEdit) || !self->send("IIAt"_fc) || !self->send("IIKs"_fc)) return 0;
  Obj* store = clipStore(self);
  if (!store) return 0;
  const int32_t cur = B(self)->cursor;
  Obj* ds = D(self)->dataSource;
  bool paste = false, cut = false;
  if (isLine(self, cur) && ds) {
    RNList refs;
    TClipboard clip;
    if (clip.Open(0) == 0) {
      // A trial paste: the clipboard is read and 'RcMT' asked, but nothing is moved. Cut is tried
      // in the same way with the reference on the cursor line.
      const int rc = clip.Get(&refs, store);
      clip.Close();
      paste = rc == 0 && refs.Count() > 0 && ds->send("RcMT"_fc, &refs, refAt(self, cur)) == 0;
    }
    RNList one;
    one.Add(int32_t(refAt(self, cur)));
    cut = ds->send("RcMF"_fc, &one) == 0;
  }
  enableBoth(self, "Pste"_fc, paste ? self : nullptr);
  enableBoth(self, " Cut"_fc, cut ? self : nullptr);
  return 0;
}

// Vouches only for cut and paste, and only with rbfEdit; other commands, "Copy" among them, get 0
// and so no entry in rebContextBind.
intptr_t rebContextEdit(Obj* self, uint32_t command) {
  if (command == " Cut"_fc || command == "Pste"_fc) return (features(self) & rbfEdit) ? 1 : 0;
  return 0;
}

intptr_t rebContextBind(Obj* self, Obj* menu, int32_t fill) {
  D(self)->contextMenu = menu;
  if (!menu || !fill) return 0;
  TString text;
  // Entries are joined by line feeds, with none before the first.
  auto add = [&](uint32_t key) {
    if (text.Length()) text.Append(u'\n');
    text.Append(LoadKString(kTextGroup, key));
  };
  bool any = false;
  int edits = 0;
  add("CxSp"_fc);
  // The comma operator puts the count under the same condition as the entry. Two or more editing
  // entries get a closing separator, and if no command was added at all, the text with its lone
  // separator is never sent.
  if (self->send("RpCE"_fc, " Cut"_fc)) add("CxCt"_fc), ++edits;
  if (self->send("RpCE"_fc, "Copy"_fc)) add("CxCp"_fc), ++edits;
  if (self->send("RpCE"_fc, "Pste"_fc)) add("CxPs"_fc), ++edits;
  if (!single(self)) add("CxSA"_fc), ++edits;
  any = edits > 0;
  if (edits >= 2) add("CxSp"_fc);
  if (!(features(self) & rbfNoFind)) add("CxFd"_fc), any = true;
  if (features(self) & rbfPrint) add("CxPt"_fc), any = true;
  if (any) menu->send("Mafx"_fc, &text, 0);
  return 0;
}

intptr_t rebContextMenu(Obj* self, const TPoint* point, uint32_t flags, Obj* b) {
  Obj* menu = D(self)->contextMenu;
  if (!menu || self->send("IGEn"_fc) < 0 || !point) return gRefBoxClass->pass("ICxM"_fc, point, flags, b);
  const TPoint p = toData(self, *point);
  uint32_t ref = 0;
  const int32_t i = lineAt(self, &p, &ref);
  // A click outside the selection is played as a left click first, so the menu acts on the line
  // under the mouse. On a selected line this is skipped, which keeps a multiple selection whole.
  if (i < 0 || !(line(self, i)->flags & RebSelected)) {
    self->send("ICDw"_fc, point, ueLeftButton);
    self->send("ICUp"_fc, point, ueLeftButton);
  }
  menu->send("MPop"_fc, point->x, point->y, self, flags);
  return 1;
}

intptr_t rebActivate(Obj* self, int32_t active) {
  const intptr_t r = gRefBoxClass->pass("IVat"_fc, active);
  // Commands point at this list while it is active and at nothing when it is not.
  Obj* target = active ? self : nullptr;
  if (!single(self)) enableBoth(self, "SelA"_fc, target);
  if (features(self) & rbfPrint) enableBoth(self, "Prnt"_fc, target);
  self->send("RpDU"_fc);
  return r;
}

intptr_t rebKeysink(Obj* self, Obj* keysink, intptr_t flags, intptr_t b) {
  BoxData* bx = B(self);
  if (lineCount(self) > 0 && !isLine(self, bx->cursor)) bx->cursor = bx->shiftAnchor = bx->shiftEnd = 0;
  const bool mine = keysink == self;
  if (isLine(self, bx->cursor)) self->send("Bscr"_fc, bx->cursor, mine ? 1 : 0);
  if (!(features(self) & rbfNoFind)) {
    enableBoth(self, "Find"_fc, mine ? self : nullptr);
    MenuEnable("FdNx"_fc, mine ? self : nullptr);
    MenuEnable("FdPv"_fc, mine ? self : nullptr);
  }
  self->send("SUDt"_fc, 0);
  // Cut and paste start switched off; 'MFix' turns them on after asking the clipboard and the data
  // source.
  MenuEnable("Pste"_fc, nullptr);
  MenuEnable(" Cut"_fc, nullptr);
  return gRefBoxClass->pass("IKVt"_fc, keysink, flags, b);
}

intptr_t rebSetVis(Obj* self, int32_t vis) {
  if (!gRefBoxClass->pass("ISVs"_fc, vis)) return 0;
  const uint32_t sel = uint32_t(self->send("RbGS"_fc));
  const int32_t i = indexOf(self, sel);
  if (i >= 0) {
    SlideData* s = S(self);
    // updateCount is lowered just for the 'Bsit' call and then restored, so the holder of the
    // count sees no change.
    --s->updateCount;
    self->send("Bsit"_fc, i);
    ++s->updateCount;
  }
  return 1;
}

}  // namespace

// Ties the handlers to their selectors. Handlers mostly reach each other by sending these, so
// argument order and answers are a contract for other classes too; selectHandler and clickBox are
// called directly and have no selector.
void RefActClassBuild(ClassData* c) {
  ModDefine(c, "RpIS"_fc, Hnd<rebItemSelect>);
  ModDefine(c, "RpSH"_fc, Hnd<rebSetHook>);
  ModDefine(c, "RpSR"_fc, Hnd<rebSelectRange>);
  ModDefine(c, "RpSZ"_fc, Hnd<rebSelectNone>);
  ModDefine(c, "RpCm"_fc, Hnd<rebCommit>);
  ModDefine(c, "RpDV"_fc, Hnd<rebDefaultValues>);
  ModDefine(c, "RbGS"_fc, Hnd<rebGetSelected>);
  ModDefine(c, "RbSt"_fc, Hnd<rebSelectRef>);
  ModDefine(c, "RbSL"_fc, Hnd<rebSelectList>);
  ModDefine(c, "RbSF"_fc, Hnd<rebSelectFlags>);
  ModDefine(c, "RbSw"_fc, Hnd<rebSwitchCursor>);
  ModDefine(c, "SelA"_fc, Hnd<rebSelectAll>);
  ModDefine(c, "ICDw"_fc, Hnd<rebClickDown>);
  ModDefine(c, "ICUp"_fc, Hnd<rebClickUp>);
  ModDefine(c, "RpFP"_fc, Hnd<rebFindPoint>);
  ModDefine(c, "Smvt"_fc, Hnd<rebMoveTest>);
  ModDefine(c, "Smvh"_fc, Hnd<rebMoveHook>);
  ModDefine(c, "Smve"_fc, Hnd<rebMoveEnd>);
  ModDefine(c, "Scat"_fc, Hnd<rebCustomAction>);
  ModDefine(c, "Sctt"_fc, Hnd<rebTrackTest>);
  ModDefine(c, "Scth"_fc, Hnd<rebTrackHook>);
  ModDefine(c, "Ssht"_fc, Hnd<rebShiftTest>);
  ModDefine(c, "SShH"_fc, Hnd<rebShiftHook>);
  ModDefine(c, "Sftr"_fc, Hnd<rebShift>);
  ModDefine(c, "Sdop"_fc, Hnd<rebOutlinePos>);
  ModDefine(c, "Sdpm"_fc, Hnd<rebDragParms>);
  ModDefine(c, "IMMv"_fc, Hnd<rebMouseMoved>);
  ModDefine(c, "RpDC"_fc, Hnd<rebDoubleClick>);
  ModDefine(c, "RpDF"_fc, Hnd<rebDragTest>);
  ModDefine(c, "RpDS"_fc, Hnd<rebDragStart>);
  ModDefine(c, "RpFn"_fc, Hnd<rebFindTarget>);
  ModDefine(c, "RpDT"_fc, Hnd<rebDestination>);
  ModDefine(c, "RpDD"_fc, Hnd<rebDrop>);
  ModDefine(c, "IKey"_fc, Hnd<rebKey>);
  ModDefine(c, "IOpK"_fc, Hnd<rebOpKey>);
  ModDefine(c, "RpKF"_fc, Hnd<rebKeyFind>);
  ModDefine(c, "RpTN"_fc, Hnd<rebNextKey>);
  ModDefine(c, "RpTP"_fc, Hnd<rebPrevKey>);
  ModDefine(c, "RpSc"_fc, Hnd<rebScroll>);
  ModDefine(c, "Find"_fc, Hnd<rebFindCmd>);
  ModDefine(c, "FdNx"_fc, Hnd<rebFindNext>);
  ModDefine(c, "FdPv"_fc, Hnd<rebFindPrev>);
  ModDefine(c, "RbFd"_fc, Hnd<rebFind>);
  ModDefine(c, "RbFS"_fc, Hnd<rebFindSearch>);
  ModDefine(c, " Cut"_fc, Hnd<rebCut>);
  ModDefine(c, "Pste"_fc, Hnd<rebPaste>);
  ModDefine(c, "MFix"_fc, Hnd<rebMenuFix>);
  ModDefine(c, "RbCx"_fc, Hnd<rebContextBind>);
  ModDefine(c, "RpCE"_fc, Hnd<rebContextEdit>);
  ModDefine(c, "ICxM"_fc, Hnd<rebContextMenu>);
  ModDefine(c, "IVat"_fc, Hnd<rebActivate>);
  ModDefine(c, "IKVt"_fc, Hnd<rebKeysink>);
  ModDefine(c, "ISVs"_fc, Hnd<rebSetVis>);
}
