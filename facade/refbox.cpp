// The reference list: its lines, the outline, the change notices of its data source.
#include "facade/refbox.h"

#include <algorithm>
#include <new>

#include "facade/box.h"
#include "facade/columninfo.h"

// The list is one flat array of RebItem records whose tree shape lies in order and level: a line's
// shown descendants are the deeper lines right below it. RefBoxClassBuild binds message codes to
// the handlers, which find lines by ref, edit the array and then tell Box through Bins, Bnin, Bnde
// or Bnxf, so the array already has its new form when Box hears of it. Lines are read from the
// data source between RcBE and RcEE, with one scratch list passed through the whole run. Before a
// removal, RpAC moves marks off the lines while their levels can still be read.
ClassData* gRefBoxClass = nullptr;

#define REB_FAIL() ::Debug("facade/refbox", __LINE__)

// ---- RebItemList ------------------------------------------------------------------------------

RebItem* RebItemList::Data(int32_t index) {
  // Shares the range check of the const overload; casting the result back is sound because this
  // object is not const here.
  return const_cast<RebItem*>(static_cast<const RebItemList*>(this)->Data(index));
}

const RebItem* RebItemList::Data(int32_t index) const {
  // An empty list answers null without a report, whatever the index. With lines present, an index
  // outside them is reported as well as answered with null.
  const int32_t n = Count();
  if (n == 0) return nullptr;
  if (index < 0 || index >= n) {
    REB_FAIL();
    return nullptr;
  }
  return static_cast<const RebItem*>(mem_.MemPtr()) + index;
}

// Moves n records so that the first lands at index to, without changing the count. The two ranges
// may overlap, as they do for removeLines and insertRoom. Whatever the move leaves behind is still
// old data for the caller to overwrite or cut off.
void RebItemList::Move(int32_t from, int32_t to, int32_t n) {
  if (n <= 0) return;
  const int32_t count = Count();
  // Comparing with count - n rather than adding n to an index keeps the sum from overflowing. If n
  // exceeds count, the right side is negative and the test fails as it must.
  if (from < 0 || to < 0 || from > count - n || to > count - n) {
    REB_FAIL();
    return;
  }
  RebItem* base = static_cast<RebItem*>(mem_.MemPtr());
  BlockMove(base + from, base + to, size_t(n) * sizeof(RebItem));
}

// Counts are in records, sizes in bytes. A negative count is refused before the conversion to
// size_t could turn it into a huge size.
int RebItemList::SetCount(int32_t n) {
  if (n < 0) {
    REB_FAIL();
    return kErrBadArgument;
  }
  if (!mem_.SetSize(size_t(n) * sizeof(RebItem))) {
    REB_FAIL();
    return kErrNoMemory;
  }
  return 0;
}

namespace {

using Obj = ModuleData;

// RefBoxData is this class's slice of the object and BoxData is Box's; the handlers below read
// both from the same self.
RefBoxData* D(Obj* o) { return SliceOf<RefBoxData>(o, gRefBoxClass); }
BoxData* B(Obj* o) { return BoxDataOf(o); }
uint32_t features(Obj* self) { return uint32_t(self->send("Sdgf"_fc)); }

int32_t lineCount(Obj* self) { return D(self)->items->Count(); }
// The record of line i; the caller keeps i inside the lines.
RebItem* line(Obj* self, int32_t i) { return D(self)->items->Data(i); }
bool isRootRef(Obj* self, uint32_t ref) { return ref == 0 || ref == D(self)->rootRef; }

void flushCaches(Obj* self) {
  D(self)->textCache.Flush();
  D(self)->regionCache.Flush();
}

// The line showing ref: line 0 first, then from the last upward; -1 when ref is 0 or not shown.
int32_t findRef(Obj* self, uint32_t ref) {
  // Ref 0 marks an empty line, so looking it up must not find one.
  if (ref == 0) return -1;
  RebItemList& l = *D(self)->items;
  const int32_t n = l.Count();
  if (n == 0) return -1;
  if (l.Data(0)->ref == ref) return 0;
  for (int32_t i = n - 1; i > 0; --i)
    if (l.Data(i)->ref == ref) return i;
  return -1;
}

// Number of lines below line index with a deeper level (its shown descendants, empty
// lines included).
int32_t subtreeSize(Obj* self, int32_t index) {
  const int32_t n = lineCount(self);
  const int32_t level = line(self, index)->level;
  int32_t i = index + 1;
  while (i < n && line(self, i)->level > level) ++i;
  return i - index - 1;
}

// Removes n lines at first (the caller keeps them inside the list).
void removeLines(Obj* self, int32_t first, int32_t n) {
  RebItemList& l = *D(self)->items;
  // The tail slides down over the removed lines before the count shrinks; the other way round
  // would cut off lines that still have to move. Removing at the very end gives a move of zero
  // lines, which Move ignores.
  l.Move(first + n, first, l.Count() - first - n);
  l.AddCount(-n);
}

// Opens room for n zeroed lines at index: 0 or an error code.
int insertRoom(Obj* self, int32_t index, int32_t n) {
  RebItemList& l = *D(self)->items;
  const int32_t old = l.Count();
  // The list grows first so that the tail has somewhere to go. On failure nothing has been
  // shifted. The caller keeps index within 0 to the old count and n above 0.
  if (const int rc = l.AddCount(n)) return rc;
  l.Move(index, index + n, old - index);
  // After the shift the gap still holds old records; zeroing gives them ref 0, so findRef cannot
  // match them while they wait to be filled.
  ZeroFill(l.Data(index), size_t(n) * sizeof(RebItem));
  return 0;
}

// The index where child n of parent goes (Change notices): the n-th direct child, or the
// index after parent's last shown descendant. key's own line is not counted. The parent
// must be 0, rootRef or shown.
int32_t childPosition(Obj* self, uint32_t parent, int32_t n, uint32_t key) {
  const int32_t count = lineCount(self);
  int32_t i = 0, parentLevel = D(self)->rootLevel;
  if (!isRootRef(self, parent)) {
    const int32_t p = findRef(self, parent);
    if (p < 0) return count;
    parentLevel = line(self, p)->level;
    i = p + 1;
  }
  int32_t k = 0, pos = -1, keyAt = -1;
  for (; i < count; ++i) {
    const RebItem* r = line(self, i);
    if (r->level <= parentLevel) break;
    // Deeper lines belong to some child and are stepped over uncounted. With child levels 1, 2, 1
    // under the root, n = 1 yields index 2, not 1.
    if (r->level != parentLevel + 1) continue;
    if (key && r->ref == key) {
      keyAt = i;
      continue;
    }
    if (n >= 0 && k == n) {
      pos = i;
      break;
    }
    ++k;
  }
  // A negative n, or one past the last child, ends here with i just behind the parent's subtree,
  // so the new line is appended.
  if (pos < 0) pos = i;
  // The key may sit under another parent or beyond the point where the scan stopped. It matters
  // only when it lies above pos, because taking it out would then move pos up by one.
  if (key && keyAt < 0) {
    const int32_t f = findRef(self, key);
    if (f >= 0 && f < pos) keyAt = f;
  }
  if (keyAt >= 0 && keyAt < pos) --pos;
  return pos;
}

// ---- Traversal ----------------------------------------------------------------------------------

struct Walk {
  // With include set, start's own line is handed to fn without any mask test. A value of 0 matches
  // every line, and invert flips the outcome of the test.
  uint32_t start;
  int deep;
  uint32_t mask, value;
  bool include, invert;
};

// Visits the matching lines of start's subtree in line order; fn(index) answers false to
// stop. Answers -1 when start is neither the root nor shown, else 0.
template <class F>
int walk(Obj* self, const Walk& w, F fn) {
  RefBoxData* d = D(self);
  int32_t i = 0, base = d->rootLevel;
  if (!isRootRef(self, w.start)) {
    const int32_t s = findRef(self, w.start);
    if (s < 0) return -1;
    base = line(self, s)->level;
    i = s + 1;
    if (w.include && !fn(s)) return 0;
  }
  // The count and the record are read afresh on each step. The first line no deeper than base ends
  // the subtree; empty lines are passed over even when invert is set.
  for (; i < lineCount(self); ++i) {
    const RebItem* r = line(self, i);
    if (r->level <= base) break;
    if (!w.deep && r->level != base + 1) continue;
    if (r->ref == 0) continue;
    bool match = r->ref == w.start || w.value == 0 || (r->flags & w.mask) == w.value;
    if (w.invert) match = !match;
    if (match && !fn(i)) break;
  }
  return 0;
}

// ---- Set-up -------------------------------------------------------------------------------------

intptr_t rebSetup(Obj* self, Obj* parent, Obj* owner, Obj* dataSource, uint32_t feats) {
  // Constructs the slice's fields in place in memory the object already has, which is why
  // rebDispose calls the destructor by hand instead of deleting d.
  RefBoxData* d = new (D(self)) RefBoxData();
  d->items = new (std::nothrow) RebItemList();
  // Set before the memory check so that rebDispose still destroys the slice when the item list
  // could not be made.
  SliceState(self, gRefBoxClass) |= kSliceSetUp;
  if (!d->items) return kErrNoMemory;
  d->owner = owner;
  d->dataSource = dataSource;
  d->outlineColumn = (feats & rbfOutline) ? 0 : -1;
  self->send("poAd"_fc, "PMNy"_fc);
  // Owner, data source and outline column are stored before the pass, so messages sent during the
  // inherited set-up already find them.
  const intptr_t res = gRefBoxClass->pass("Setu"_fc, parent, feats);
  ItemData* item = ItemDataOf(self);
  // Done after the pass, so this bit of feats has the last word over what the inherited set-up
  // left in the item flag.
  if (feats & 0x40000) item->flags |= iflKeysinkable;
  else item->flags &= ~iflKeysinkable;
  return res;
}

intptr_t rebDispose(Obj* self) {
  int32_t& state = SliceState(self, gRefBoxClass);
  // Tears down only a slice that was set up and not yet torn down, so a second Dspo frees nothing
  // twice. The items, column info and drag list are owned here; owner and dataSource are borrowed
  // and left alone.
  if ((state & (kSliceSetUp | kSliceTornDown)) == kSliceSetUp) {
    RefBoxData* d = D(self);
    delete d->items;
    delete[] d->columnInfo;
    delete d->dragList;
    d->~RefBoxData();
    state |= kSliceTornDown;
  }
  return gRefBoxClass->pass("Dspo"_fc);
}

// ---- Filling ---------------------------------------------------------------------------------------

void redrawAll(Obj* self) {
  if (!itemShown(self)) return;
  self->send("BRcc"_fc);
  self->send("Srdw"_fc, 0, 0, 0);
}

// Rebuilds all lines from the direct answers of the data source for parent. A missing source or a
// negative count gives an empty list, and the view is still reset and redrawn.
intptr_t rebFill(Obj* self, uint32_t parent) {
  RefBoxData* d = D(self);
  self->send("Bntc"_fc);
  RNList scratch;
  int32_t n = d->dataSource ? int32_t(d->dataSource->send("RcBE"_fc, parent, &scratch)) : 0;
  if (n < 0) n = 0;
  int rc = d->items->SetCount(0);
  // Dropping to zero first discards the old lines, then the list grows to the announced number. If
  // either step fails, n becomes 0 and the error is returned only after RcEE and the redraw.
  if (!rc) rc = d->items->SetCount(n);
  if (rc) n = 0;
  for (int32_t i = 0; i < n; ++i) {
    // A nonzero answer ends the filling and trims the list to the lines already filled: if 10 were
    // announced and entry 6 refuses, 6 lines remain, 0 to 5.
    if (self->send("RpEn"_fc, i, line(self, i), parent, &scratch)) {
      n = i;
      d->items->SetCount(n);
      break;
    }
  }
  // Sent even after an early stop or a failed SetCount, so that each RcBE gets its RcEE with the
  // same scratch list.
  if (d->dataSource) d->dataSource->send("RcEE"_fc, parent, &scratch);
  TPoint zero;
  self->send("Soff"_fc, &zero);
  self->send("Bsct"_fc, n, 1);
  redrawAll(self);
  return rc;
}

// Fills the list from plain refs without asking the data source. Each line becomes a top-level one
// at rootLevel + 1, and a null refs empties the list.
intptr_t rebListSet(Obj* self, const RNList* refs) {
  RefBoxData* d = D(self);
  const int32_t n = refs ? refs->Count() : 0;
  int rc = d->items->SetCount(0);
  if (!rc) rc = d->items->SetCount(n);
  const int32_t got = rc ? 0 : n;
  for (int32_t i = 0; i < got; ++i) {
    RebItem* r = line(self, i);
    r->ref = uint32_t(refs->Enum(i));
    r->level = d->rootLevel + 1;
  }
  TPoint zero;
  self->send("Soff"_fc, &zero);
  self->send("Bsct"_fc, got, 1);
  redrawAll(self);
  return rc;
}

// ---- Queries --------------------------------------------------------------------------------------

intptr_t rebEnumCopy(Obj* self, int32_t index, RebItem* out) {
  RebItem scratch;
  RebItem* o = out ? out : &scratch;
  // Cleared before the range check, so the caller gets a zeroed record for a bad index or an empty
  // line, together with the answer 0.
  ZeroFill(o, sizeof(RebItem));
  if (index < 0 || index >= lineCount(self)) return 0;
  const RebItem* r = line(self, index);
  if (r->ref == 0) return 0;
  *o = *r;
  return r->ref;
}

intptr_t rebGetRef(Obj* self, int32_t index) {
  if (index < 0 || index >= lineCount(self)) return 0;
  return line(self, index)->ref;
}

intptr_t rebFindRef(Obj* self, uint32_t ref) { return findRef(self, ref); }

intptr_t rebGetIndent(Obj* self, int32_t index) {
  const RebItem* r = D(self)->items->Data(index);
  // Top-level lines have level rootLevel + 1 and so indent 0; with rootLevel 0 a line of level 3
  // answers 2. A bad index also gives 0.
  return r ? r->level - D(self)->rootLevel - 1 : 0;
}

// A ref that is not shown answers 0, the same as a shown line with no flags set.
intptr_t rebGetFlags(Obj* self, uint32_t ref) {
  const int32_t i = findRef(self, ref);
  return i < 0 ? 0 : line(self, i)->flags;
}

intptr_t rebGetCount(Obj* self, uint32_t start, int deep, uint32_t mask, uint32_t value) {
  int32_t n = 0;
  if (walk(self, Walk{start, deep, mask, value, false, false}, [&](int32_t) { return ++n, true; }) < 0) return -1;
  return n;
}

// Answers the number of refs found, -1 for a null out or a start that is not shown, or the list's
// own error code.
intptr_t rebGetList(Obj* self, RNList* out, uint32_t start, int deep, uint32_t mask, uint32_t value) {
  if (!out) return -1;
  RNList found;
  int rc = 0;
  if (walk(self, Walk{start, deep, mask, value, false, false}, [&](int32_t i) {
        // Refs gather in a local list and reach out only once the walk is complete, so a failed
        // Add leaves out untouched.
        rc = found.Add(int32_t(line(self, i)->ref));
        return rc == 0;
      }) < 0)
    return -1;
  if (rc) return rc;
  if (const int c = found.Copy(out)) return c;
  return found.Count();
}

// Answers 1 unless start or a matching line below it has kids and is closed; the walk stops at the
// first such line. Lines without kids count as open.
intptr_t rebAllOpen(Obj* self, uint32_t start, uint32_t mask, uint32_t value) {
  intptr_t all = 1;
  if (walk(self, Walk{start, 1, mask, value, true, false}, [&](int32_t i) {
        const uint32_t f = line(self, i)->flags;
        if ((f & RebHasKids) && !(f & RebExpanded)) all = 0;
        return all != 0;
      }) < 0)
    return -1;
  return all;
}

intptr_t rebShowItem(Obj* self, uint32_t ref) {
  const int32_t i = findRef(self, ref);
  return i < 0 ? -1 : self->send("Bsit"_fc, i);
}

intptr_t rebExpose(Obj* self, uint32_t ref1, uint32_t ref2, int32_t flags) {
  const int32_t a = findRef(self, ref1);
  if (a < 0) return -1;
  // The second ref may be missing, in which case -1 goes on to Bexp; only the first one is
  // required.
  return self->send("Bexp"_fc, a, findRef(self, ref2), flags);
}

intptr_t rebInvalRef(Obj* self, uint32_t ref) {
  const int32_t i = findRef(self, ref);
  if (i < 0) return -1;
  self->send("BInL"_fc, i);
  return 0;
}

intptr_t rebSetIndent(Obj* self, int32_t px) {
  D(self)->indentSize = px;
  flushCaches(self);
  return 0;
}
intptr_t rebGetIndentSize(Obj* self) { return D(self)->indentSize; }

// ---- Hooks ---------------------------------------------------------------------------------------

intptr_t rebEnumHook(Obj* self, int32_t index, RebItem* out, uint32_t parent, RNList* scratch) {
  Obj* ds = D(self)->dataSource;
  // Without a data source the answer is nonzero, which rebFill and rebShowKids take as the signal
  // to stop.
  return ds ? ds->send("RcEn"_fc, index, out, parent, scratch, self) : 1;
}

intptr_t rebInitItem(Obj* self, RebItem* out, uint32_t ref, uint32_t parent, uint32_t flags) {
  if (!out) return -1;
  ZeroFill(out, sizeof(RebItem));
  out->ref = ref;
  out->flags = flags;
  // A parent that is not shown is treated like the root, so the record gets level rootLevel + 1;
  // under a shown parent of level 2 it gets 3.
  const int32_t p = isRootRef(self, parent) ? -1 : findRef(self, parent);
  out->level = (p < 0 ? D(self)->rootLevel : line(self, p)->level) + 1;
  return 0;
}

// Inserts ref's children right below its line, one level of the data source at a time. It does not
// look for children already shown, so the caller sends it only when none are, as rebDisclose does
// by testing RebExpanded.
intptr_t rebShowKids(Obj* self, uint32_t ref, int withSelf, int) {
  RefBoxData* d = D(self);
  const int32_t at = findRef(self, ref);
  if (at < 0) return -1;
  RNList scratch;
  int32_t n = d->dataSource ? int32_t(d->dataSource->send("RcBE"_fc, ref, &scratch)) : 0;
  if (n < 0) n = 0;
  int32_t first = at + 1;
  // When there is no room n falls to 0, but the data source still gets its RcEE below.
  if (n > 0 && insertRoom(self, first, n)) n = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (self->send("RpEn"_fc, i, line(self, first + i), ref, &scratch)) {
      // The room was opened for all n lines at once, so the unfilled ones from i on have to go
      // again.
      removeLines(self, first + i, n - i);
      n = i;
      break;
    }
  }
  if (d->dataSource) d->dataSource->send("RcEE"_fc, ref, &scratch);
  // Widens the reported range to ref's own line. rebAdded needs this: it has put that line in the
  // array without telling Box, so one Bnin covers the line and its children.
  if (withSelf) {
    --first;
    ++n;
  }
  self->send("Bnin"_fc, first, n, -1);
  return 0;
}

intptr_t rebRemoveKids(Obj* self, uint32_t ref, int withSelf) {
  const int32_t at = findRef(self, ref);
  if (at < 0) return -1;
  int32_t n = subtreeSize(self, at);
  int32_t first = at + 1;
  if (withSelf) {
    --first;
    ++n;
  }
  // Nothing shown below and the line itself staying means no change, so no message is sent.
  if (n <= 0) return 0;
  // Must come before removeLines, as the search for a new mark position reads the levels of the
  // lines about to go. RpAC takes the count first and the index second.
  self->send("RpAC"_fc, n, first);
  removeLines(self, first, n);
  self->send("Bnde"_fc, first, n, -1);
  return 0;
}

void reverseLines(Obj* self, int32_t a, int32_t b) {
  RebItem* base = line(self, 0);
  std::reverse(base + a, base + b);
}

// Moves a block of n lines so that it starts at index to in the finished order. The lines in
// between close up in their old order and no levels change.
intptr_t rebMoveLines(Obj* self, int32_t from, int32_t to, int32_t n) {
  const int32_t count = lineCount(self);
  if (from < 0 || to < 0 || n < 0 || from > count - n || to > count - n) {
    REB_FAIL();
    return -1;
  }
  if (n == 0 || from == to) return 0;
  // Rotates in place with three reversals, needing no extra memory. For a b c d with from 0, to 1,
  // n 2: reversing the first three gives c b a d, and reversing each part again gives c a b d.
  if (from < to) {
    reverseLines(self, from, to + n);
    reverseLines(self, from, to);
    reverseLines(self, to, to + n);
  } else {
    reverseLines(self, to, from + n);
    reverseLines(self, to, to + n);
    reverseLines(self, to + n, from + n);
  }
  return 0;
}

// Where a mark inside [first, first + n) goes: the next line after the block with its
// level, else the nearest line above with a smaller level, else line 0.
int32_t markTarget(Obj* self, int32_t mark, int32_t first, int32_t n) {
  const int32_t count = lineCount(self);
  const int32_t level = line(self, mark)->level;
  for (int32_t j = first + n; j < count; ++j) {
    const int32_t l = line(self, j)->level;
    if (l < level) break;
    if (l == level) return j;
  }
  for (int32_t j = first - 1; j >= 0; --j)
    if (line(self, j)->level < level) return j;
  return 0;
}

intptr_t rebAdjustCursor(Obj* self, int32_t n, int32_t first) {
  BoxData* b = B(self);
  const int32_t count = lineCount(self);
  // Cursor and both ends of the shift range are handled alike; a mark outside the block keeps its
  // index.
  for (int32_t* mark : {&b->cursor, &b->shiftAnchor, &b->shiftEnd})
    if (*mark >= first && *mark < first + n && *mark < count) *mark = markTarget(self, *mark, first, n);
  // Only the first selected line is examined. If it is about to go, its replacement is selected
  // now, unless the target lies in the same block and would vanish with it.
  if (features(self) & rbfNeverEmpty) {
    int32_t sel = -1;
    for (int32_t i = 0; i < count && sel < 0; ++i)
      if (line(self, i)->flags & RebSelected) sel = i;
    if (sel >= first && sel < first + n) {
      const int32_t to = markTarget(self, sel, first, n);
      if (to < first || to >= first + n) self->send("RpIS"_fc, to, RebSelected, 0);
    }
  }
  return 0;
}

intptr_t rebGetAbove(Obj* self, int32_t index, int32_t level) {
  // Clamping lets an index past the end start at the last line. The search wants an exact level
  // and does not stop at shallower lines, so it can cross into an earlier branch.
  for (int32_t j = std::min(index, lineCount(self)) - 1; j >= 0; --j)
    if (line(self, j)->level == level) return j;
  return -1;
}

intptr_t rebColumnCount(Obj* self) {
  Obj* h = D(self)->header;
  return h ? h->send("ICIC"_fc) : 1;
}

intptr_t rebSendUp(Obj* self, uint32_t notice, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4, intptr_t a5,
                   intptr_t a6, intptr_t a7, intptr_t a8, intptr_t a9) {
  if (Obj* o = D(self)->owner) return o->send(notice, a1, a2, a3, a4, a5, a6, a7, a8, a9);
  return self->send("ISAb"_fc, notice, a1, a2, a3, a4, a5, a6, a7, a8, a9);
}

// ---- Outline ---------------------------------------------------------------------------------------

intptr_t rebDisclose(Obj* self, uint32_t ref, int32_t open) {
  const int32_t i = findRef(self, ref);
  if (i < 0 || !(line(self, i)->flags & RebHasKids)) return -1;
  RebItem* r = line(self, i);
  if (open) {
    if (r->flags & RebExpanded) return 0;
    // The flag changes before the lines do, so handlers called while the children are read already
    // see the line as open, which is what parentOpen tests.
    r->flags |= RebExpanded;
    self->send("RpAr"_fc, i, 0);
    return self->send("RpDA"_fc, ref, 0, open < 0 ? 1 : 0);
  }
  if (!(r->flags & RebExpanded)) return 0;
  r->flags &= ~RebExpanded;
  self->send("RpAr"_fc, i, 0);
  return self->send("RpDR"_fc, ref, 0);
}

intptr_t rebDiscloseMany(Obj* self, uint32_t start, uint32_t mask, uint32_t value, uint32_t mode) {
  TGrafFact fact(self, nullptr, 0, 0);
  // RbBU and RbEU bracket the whole run, and the failure for an unknown start is carried in res
  // rather than returned at once so that RbEU is still sent.
  self->send("RbBU"_fc, fact());
  int32_t i = 0, base = D(self)->rootLevel, at = -1;
  intptr_t res = 0;
  if (!isRootRef(self, start)) {
    at = findRef(self, start);
    if (at < 0) res = -1;
    else {
      base = line(self, at)->level;
      i = at;
    }
  }
  // Opening a line inserts its children right after i, so the count is read again each time and
  // the new lines are visited in turn. Closing removes lines below i, and i itself stays valid.
  for (; res == 0 && i < lineCount(self); ++i) {
    const RebItem* r = line(self, i);
    // Start's own line takes part only with mode bit 1, and it must be tested apart because its
    // level equals base and would end the loop.
    if (i == at) {
      if (!(mode & 1)) continue;
    } else if (r->level <= base) {
      break;
    }
    if (!(r->flags & RebHasKids) || r->ref == 0) continue;
    // Bit 2 opens matching lines, bit 4 closes the others and bit 8 swaps the two groups. A value
    // of 0 matches everything, so bit 4 then closes nothing unless bit 8 is set.
    bool match = r->ref == start || value == 0 || (r->flags & mask) == value;
    if (mode & 8) match = !match;
    // Copied out because RbDS changes the array that r points into.
    const uint32_t ref = r->ref;
    if (match && !(r->flags & RebExpanded) && (mode & 2)) self->send("RbDS"_fc, ref, (mask || value) ? 1 : -1);
    else if (!match && (r->flags & RebExpanded) && (mode & 4)) self->send("RbDS"_fc, ref, 0);
  }
  self->send("RbEU"_fc, fact());
  return res;
}

// ---- Change notices -----------------------------------------------------------------------------

// True when parent is the top level, or shown and open.
bool parentOpen(Obj* self, uint32_t parent) {
  if (isRootRef(self, parent)) return true;
  const int32_t p = findRef(self, parent);
  return p >= 0 && (line(self, p)->flags & RebExpanded);
}

intptr_t rebAdded(Obj* self, uint32_t parent, const RebItem* rec, int32_t position) {
  if (!rec) return -1;
  if ((features(self) & rbfUnique) && findRef(self, rec->ref) >= 0) return 0;
  // Children of a closed or hidden parent are not in the array, so there is nothing to insert and
  // the notice counts as handled.
  if (!parentOpen(self, parent)) return 0;
  // Taken before insertRoom shifts the lines, so the record stays right even if rec points into
  // this list.
  const RebItem copy = *rec;
  const int32_t at = childPosition(self, parent, position, 0);
  if (const int rc = insertRoom(self, at, 1)) return rc;
  *line(self, at) = copy;
  // A record that arrives open has its children loaded at once, and RpDA then reports the line
  // along with them; otherwise Bins reports the single line.
  if (copy.flags & RebExpanded) return self->send("RpDA"_fc, copy.ref, 1, 0);
  self->send("Bins"_fc, at);
  return 0;
}

intptr_t rebNAdded(Obj* self, uint32_t parent, RebItemList* recs, int32_t position) {
  if (!recs) return -1;
  if (!parentOpen(self, parent)) return 0;
  const int32_t n = recs->Count();
  if (n == 0) return 0;
  int32_t shift = 0;
  // Levels in recs are relative to a shown parent: level 1 under a parent of level 2 becomes 3. At
  // the top level they are taken as they are. The lookup cannot fail, since parentOpen has just
  // found the parent.
  if (!isRootRef(self, parent)) shift = line(self, findRef(self, parent))->level;
  const int32_t at = childPosition(self, parent, position, 0);
  if (const int rc = insertRoom(self, at, n)) return rc;
  for (int32_t i = 0; i < n; ++i) {
    RebItem* r = line(self, at + i);
    *r = *recs->Data(i);
    // The caller's records keep their own levels; only the copies in the list are shifted.
    r->level += shift;
  }
  self->send("Bnin"_fc, at, n, -1);
  return 0;
}

intptr_t rebModified(Obj* self, uint32_t parent, uint32_t ref, int32_t position) {
  const int32_t from = findRef(self, ref);
  if (from < 0) return from;
  const int32_t size = 1 + subtreeSize(self, from);
  int32_t to = from;
  // A negative position, or a parent that is neither the root nor shown, leaves the line where it
  // is and only reports it as modified.
  if (position >= 0 && (isRootRef(self, parent) || findRef(self, parent) >= 0)) {
    to = childPosition(self, parent, position, ref);
    // childPosition has already left out ref's own line, so only its descendants remain to be
    // subtracted. With A and its two kids, then B and C, moving A to position 1 gives 3, less 2 is
    // 1: B, A, its kids, C.
    if (from < to) to -= size - 1;
    to = std::max(0, std::min(to, lineCount(self) - size));
  }
  if (to != from) {
    self->send("RpDM"_fc, from, to, size);
    self->send("Bnxf"_fc, from, to, size, -1, 0);
  }
  return self->send("Bmod"_fc, to);
}

intptr_t rebMoved(Obj* self, uint32_t newParent, uint32_t ref, int32_t position) {
  int32_t parentLevel = D(self)->rootLevel;
  if (!isRootRef(self, newParent)) {
    const int32_t p = findRef(self, newParent);
    // Under a closed or hidden parent the moved subtree is no longer visible, so it is removed
    // instead; a shown parent first gets RbSw.
    if (p < 0 || !(line(self, p)->flags & RebExpanded)) {
      if (p >= 0) self->send("RbSw"_fc, p);
      return self->send("RpDR"_fc, ref, 1) < 0 ? -1 : 0;
    }
    parentLevel = line(self, p)->level;
  }
  const int32_t from = findRef(self, ref);
  if (from < 0) return -1;
  const int32_t size = 1 + subtreeSize(self, from);
  int32_t to = childPosition(self, newParent, position, 0);
  // No key was passed, so to still counts the whole block when it lies above; all size lines come
  // off, not size - 1 as in rebModified.
  if (from < to) to -= size;
  to = std::max(0, std::min(to, lineCount(self) - size));
  if (to != from) self->send("RpDM"_fc, from, to, size);
  // Read after the move, when the block's top line stands at to. The whole subtree shifts by the
  // same amount: a line of level 3 moved under a parent of level 1 gives -1, and its kids go from
  // 4 to 3.
  const int32_t shift = parentLevel - line(self, to)->level + 1;
  if (shift)
    for (int32_t i = 0; i < size; ++i) line(self, to + i)->level += shift;
  if (to != from) self->send("Bnxf"_fc, from, to, size, -1, shift != 0 ? 1 : 0);
  if (shift) self->send("Bnmo"_fc, to, size, -1);
  return 0;
}

intptr_t rebDeleted(Obj* self, uint32_t ref) { return self->send("RpDR"_fc, ref, 1); }

// Works on raw lines without regard to levels, so the caller must include descendants itself. A
// count running past the end is trimmed: index 8 of 10 with n = 5 removes 2.
intptr_t rebDeleteN(Obj* self, int32_t index, int32_t n) {
  const int32_t count = lineCount(self);
  if (index < 0 || index >= count || n < 0) {
    REB_FAIL();
    return -1;
  }
  n = std::min(n, count - index);
  if (n == 0) return 0;
  self->send("RpAC"_fc, n, index);
  removeLines(self, index, n);
  self->send("Bnde"_fc, index, n, -1);
  return 0;
}

intptr_t rebDeleteRefN(Obj* self, uint32_t ref, int32_t n) {
  const int32_t i = findRef(self, ref);
  return i < 0 ? -1 : self->send("RbDN"_fc, i, n);
}

// ---- Box's hooks --------------------------------------------------------------------------------

intptr_t rebSetCount(Obj* self, int32_t count, int32_t now) {
  flushCaches(self);
  // Leaves the item array alone; rebFill and rebListSet have sized it before they send Bsct.
  return gRefBoxClass->pass("Bsct"_fc, count, now);
}

intptr_t rebFix(Obj* self, int32_t now) {
  const int32_t h = B(self)->lineHeight;
  // The upper bound keeps h + 5 within int32_t, and the lower one makes 12 the smallest result:
  // height 16 gives 21, height 4 gives 12. This replaces a size set earlier through RbIS.
  D(self)->indentSize = (h >= 7 && h <= 2147483642) ? h + 5 : 12;
  return gRefBoxClass->pass("Bfix"_fc, now);
}

intptr_t rebLinesChanged(Obj* self, int32_t first, int32_t change, int32_t n) {
  flushCaches(self);
  const int32_t count = lineCount(self);
  if (change == 0) {
    for (int32_t i = std::max(first, 0); i < first + n && i < count; ++i) {
      RebItem* r = line(self, i);
      // Unchanged count means the lines' content changed, so their stored column widths and
      // heights are reset to zero. The loop is clamped to lines that exist.
      std::fill(r->width, r->width + kRebColumns, int16_t(0));
      std::fill(r->height, r->height + kRebColumns, int16_t(0));
    }
  } else if (change > 0 && n == count && (features(self) & rbfNeverEmpty)) {
    bool any = false;
    for (int32_t i = 0; i < count && !any; ++i) any = (line(self, i)->flags & RebSelected) != 0;
    if (!any) self->send("RpIS"_fc, 0, RebSelected, 0);
  }
  self->send("RpFA"_fc, first - 1);
  return gRefBoxClass->pass("BIDH"_fc, first, change, n);
}

intptr_t rebLinesMoved(Obj* self, int32_t first) {
  // Cached text and regions are dropped on a move as well, before the notice goes on to the
  // inherited handler.
  flushCaches(self);
  self->send("RpFA"_fc, first);
  return gRefBoxClass->pass("BXfH"_fc, first);
}

intptr_t rebKeepWide(Obj* self) {
  Obj* h = D(self)->header;
  // A header of zero height counts as none.
  return h && itemRect(h).Height() != 0 ? 1 : 0;
}

intptr_t rebTint(Obj* self, int32_t tint) {
  if (ItemDataOf(self)->showLevel == -1 && (tint > 0 || tint == -2)) self->send("BRcc"_fc);
  return gRefBoxClass->pass("ITnt"_fc, tint);
}

void RefBoxClassBuild(ClassData* c) {
  // Handlers send the Rp codes to self rather than calling the functions, so the class table
  // decides what runs. Of the codes bound here, Setu, Dspo, Bsct, Bfix, BIDH, BXfH and ITnt also
  // pass to the inherited handler, and new code in them must keep that.
  ModDefine(c, "Setu"_fc, Hnd<rebSetup>);
  ModDefine(c, "Dspo"_fc, Hnd<rebDispose>);
  ModDefine(c, "RbCt"_fc, Hnd<rebFill>);
  ModDefine(c, "RbLS"_fc, Hnd<rebListSet>);
  ModDefine(c, "RbEC"_fc, Hnd<rebEnumCopy>);
  ModDefine(c, "RbGR"_fc, Hnd<rebGetRef>);
  ModDefine(c, "RbFR"_fc, Hnd<rebFindRef>);
  ModDefine(c, "RbGI"_fc, Hnd<rebGetIndent>);
  ModDefine(c, "RbGF"_fc, Hnd<rebGetFlags>);
  ModDefine(c, "RbGC"_fc, Hnd<rebGetCount>);
  ModDefine(c, "RbGL"_fc, Hnd<rebGetList>);
  ModDefine(c, "RbSI"_fc, Hnd<rebShowItem>);
  ModDefine(c, "RbEx"_fc, Hnd<rebExpose>);
  ModDefine(c, "RbIV"_fc, Hnd<rebInvalRef>);
  ModDefine(c, "RbAd"_fc, Hnd<rebAdded>);
  ModDefine(c, "RbNA"_fc, Hnd<rebNAdded>);
  ModDefine(c, "RbMd"_fc, Hnd<rebModified>);
  ModDefine(c, "RbMv"_fc, Hnd<rebMoved>);
  ModDefine(c, "RbDt"_fc, Hnd<rebDeleted>);
  ModDefine(c, "RbND"_fc, Hnd<rebDeleteRefN>);
  ModDefine(c, "RbDN"_fc, Hnd<rebDeleteN>);
  ModDefine(c, "RbDS"_fc, Hnd<rebDisclose>);
  ModDefine(c, "RbDM"_fc, Hnd<rebDiscloseMany>);
  ModDefine(c, "RbDC"_fc, Hnd<rebAllOpen>);
  ModDefine(c, "RbIS"_fc, Hnd<rebSetIndent>);
  ModDefine(c, "RbSz"_fc, Hnd<rebGetIndentSize>);
  ModDefine(c, "RpEn"_fc, Hnd<rebEnumHook>);
  ModDefine(c, "RpIF"_fc, Hnd<rebInitItem>);
  ModDefine(c, "RpDA"_fc, Hnd<rebShowKids>);
  ModDefine(c, "RpDR"_fc, Hnd<rebRemoveKids>);
  ModDefine(c, "RpDM"_fc, Hnd<rebMoveLines>);
  ModDefine(c, "RpAC"_fc, Hnd<rebAdjustCursor>);
  ModDefine(c, "RpGA"_fc, Hnd<rebGetAbove>);
  ModDefine(c, "RpGC"_fc, Hnd<rebColumnCount>);
  ModDefine(c, "RpSU"_fc, Hnd<rebSendUp>);
  ModDefine(c, "Bsct"_fc, Hnd<rebSetCount>);
  ModDefine(c, "Bfix"_fc, Hnd<rebFix>);
  ModDefine(c, "BIDH"_fc, Hnd<rebLinesChanged>);
  ModDefine(c, "BXfH"_fc, Hnd<rebLinesMoved>);
  ModDefine(c, "BSWE"_fc, Hnd<rebKeepWide>);
  ModDefine(c, "ITnt"_fc, Hnd<rebTint>);
  RefColumnsClassBuild(c);
  RefActClassBuild(c);
}

void RefBoxBootProc(Obj* boot, ClassData* parent) {
  // Registers the slice size and fills gRefBoxClass, through which D finds the slice and the
  // handlers pass messages on.
  ModBootClass(boot, parent, "@REB"_fc, 1, sizeof(RefBoxData), RefBoxClassBuild, &gRefBoxClass);
}

Obj* gRefBoxBoot = MakeBoot("@BOX"_fc, RefBoxBootProc);

}  // namespace

RefBoxData* RefBoxDataOf(ModuleData* list) { return D(list); }
