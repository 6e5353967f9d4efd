// The item container: a row of keyed children placed side by side.
#include "facade/itemcont.h"

#include <algorithm>
#include <new>

// Keeps a row of children edge to edge, with order listing them from left to right, byKey finding
// them by key, and count mirroring the length of order. A child's rectangle is its only record of
// position, so scrolling, inserting and resizing all come down to ItemContShift moving rectangles.
// A new child is placed, room is made for it, and only then is it created and entered in both
// tables. A child that goes away leaves them through 'pdch', whoever disposed it.
ClassData* gItemContClass = nullptr;

namespace {

#define CONT_FAIL() ::Debug("facade/itemcont", __LINE__)

using Obj = ModuleData;

ItemContData* C(Obj* o) { return SliceOf<ItemContData>(o, gItemContClass); }
ItemData* I(Obj* o) { return ItemDataOf(o); }
Obj* childAt(Obj* self, int32_t i) { return FromWord<Obj*>(C(self)->order.At(i)); }

// The left edge the screen scroll of a shift may not pass: the view's left of a scrolling
// view that owns the container, else none.
int32_t scrollFloor(Obj* self) {
  Obj* owner = I(self)->owner;
  ClassData* slide = SpineLookup("@SLD"_fc);
  // INT32_MIN leaves the edge unchanged in the std::max of ItemContShift, so it stands for no
  // limit, also when the '@SLD' class is not found.
  if (!owner || !slide || !IsKindOf(owner, slide)) return INT32_MIN;
  TRect view = I(owner)->rect;
  owner->send("SFSV"_fc, &view);
  return view.left;
}

// ---- Handlers -----------------------------------------------------------------------------

intptr_t contSetup(Obj* self, Obj* owner) {
  new (C(self)) ItemContData();
  SliceState(self, gItemContClass) |= kSliceSetUp;
  const intptr_t res = gItemContClass->pass("Setu"_fc, owner);
  self->send("ISRz"_fc, iflStretchWidth, iflStretchHeight);
  I(self)->flags |= iflPaneControl;
  return res;
}

intptr_t contDispose(Obj* self) {
  if (SliceState(self, gItemContClass) & kSliceSetUp) {
    C(self)->~ItemContData();
    SliceState(self, gItemContClass) |= kSliceTornDown;
  }
  return gItemContClass->pass("Dspo"_fc);
}

// A child leaving the pane (disposed by anyone) leaves the row too, so no table keeps it.
void contDelChild(Obj* self, Obj* item) {
  ItemContData* c = C(self);
  const int32_t at = c->order.Find(ToWord(item));
  if (at >= 0) {
    c->order.RemoveAt(at);
    // Only the child is known here, so its key is found by value. The loop must end after
    // Undefine, which changes the table it walks.
    for (int i = 0; i < c->byKey.Count(); ++i)
      if (c->byKey.ValueAt(i) == ToWord(item)) {
        c->byKey.Undefine(c->byKey.KeyAt(i));
        break;
      }
    c->count = c->order.Count();
  }
  // Passed on for children outside the row as well.
  gItemContClass->pass("pdch"_fc, item);
}

intptr_t contPlace(Obj* self, int32_t index, int32_t width, TRect* out) {
  ItemContData* c = C(self);
  TRect r = I(self)->rect;
  // With children at 0 to 50 and 50 to 80, index 1 and width 20 give 50 to 70. Index 0 starts at
  // the first child's left, which may be scrolled, and an empty row starts at the container's own
  // left.
  if (index > 0 && childAt(self, index - 1)) r.left = I(childAt(self, index - 1))->rect.right;
  else if (index <= 0 && c->count > 0) r.left = I(childAt(self, 0))->rect.left;
  r.right = r.left + width;
  if (out) *out = r;
  return r.right;
}

intptr_t contAdd(Obj* self, intptr_t key, int32_t index, int32_t width, ClassData* cls, intptr_t a0, intptr_t a1,
                 intptr_t a2, intptr_t a3, intptr_t a4, intptr_t a5) {
  ItemContData* c = C(self);
  if (index < 0) index = c->count;
  if (index > c->count) {
    CONT_FAIL();
    index = c->count;
  }
  TRect r;
  // Asked before the shift: for index 0 the place is read from the first child, which the shift
  // moves right by width.
  self->send("ICPA"_fc, index, width, &r);
  // A negative dx moves right: adding 20 at index 1 sends a child at 50 to 80 on to 70 to 100. At
  // the end of the row there is nothing to move.
  ItemContShift(self, index, -width, true);
  Obj* child = ItemNew(cls, &r, self, a0, a1, a2, a3, a4, a5);
  if (!child) return 0;
  child->send("ISFl"_fc, iflClipToOwner, iflClipToOwner);
  child->send("ISRz"_fc, iflStretchHeight, 0);
  child->send("ISSN"_fc, I(self)->styleNr);
  // Entered only now, so during its own setup the child is not yet found by key or by place.
  c->byKey.Define(key, ToWord(child));
  c->order.Insert(index, ToWord(child));
  c->count = c->order.Count();
  return ToWord(child);
}

void contRemoveAll(Obj* self) {
  ItemContData* c = C(self);
  while (c->order.Count() > 0) {
    Obj* child = childAt(self, c->order.Count() - 1);
    const int32_t before = c->order.Count();
    child->send("Dspo"_fc);
    // Disposing a child normally takes it out of order through contDelChild. If it did not, the
    // entry is removed here, or the loop would not end.
    if (c->order.Count() == before) c->order.RemoveAt(before - 1);
  }
  while (c->byKey.Count() > 0) c->byKey.Undefine(c->byKey.KeyAt(0));
  c->count = 0;
}

intptr_t contFindX(Obj* self, int32_t x, Obj** outItem, intptr_t* outKey) {
  ItemContData* c = C(self);
  if (outItem) *outItem = nullptr;
  if (outKey) *outKey = 0;
  for (int32_t i = 0; i < c->order.Count(); ++i) {
    Obj* child = childAt(self, i);
    const TRect& r = I(child)->rect;
    // Both edges are excluded: between children at 0 to 50 and 50 to 80, an x of 50 finds neither
    // and the answer is 0.
    if (x > r.left && x < r.right) {
      const intptr_t key = c->byKey.Find(ToWord(child));
      if (outItem) *outItem = child;
      if (outKey) *outKey = key;
      return key;
    }
  }
  return 0;
}

intptr_t contGetIndexed(Obj* self, int32_t index) { return ToWord(childAt(self, index)); }

intptr_t contGetPrevious(Obj* self, Obj* item) {
  const int32_t at = C(self)->order.Find(ToWord(item));
  // The first child and an item not in the row both answer 0.
  return at > 0 ? ToWord(childAt(self, at - 1)) : 0;
}

void contShiftByKey(Obj* self, intptr_t key, int32_t dx, int scroll) {
  intptr_t child = 0;
  if (!C(self)->byKey.LookupOwn(key, &child)) return;
  ItemContShift(self, C(self)->order.Find(child), dx, scroll != 0);
}

intptr_t contWidth(Obj* self, int32_t* outRight) {
  ItemContData* c = C(self);
  if (c->count == 0) {
    // An empty row ends where the container begins, so contEraseUnused clears the full width.
    if (outRight) *outRight = I(self)->rect.left;
    return 0;
  }
  // Measured between the children's edges, so scrolling does not change the width: a row at -30 to
  // 170 is 200 wide, and outRight is 170.
  const int32_t left = I(childAt(self, 0))->rect.left;
  const int32_t right = I(childAt(self, c->count - 1))->rect.right;
  if (outRight) *outRight = right;
  return right - left;
}

intptr_t contCount(Obj* self) { return C(self)->count; }

intptr_t contFindPt(Obj* self, const TPoint* pt, int includePanes) {
  // Shifted children can lie outside the container, so a point there is refused before the
  // superclass looks at them.
  if (!pt || !I(self)->rect.PtInRect(*pt)) return 0;
  return gItemContClass->pass("PNFP"_fc, pt, includePanes);
}

// Erases rgn in the container's own draw style.
void eraseOwn(Obj* self, TGraf* graf, const TRgn& rgn) {
  if (rgn.IsEmpty() || !itemShown(self)) return;
  TGrafFact f(self, graf, 1, 0);
  f()->TextSetDrawstyle(I(self)->styleNr, 0);
  f()->EraseRgn(rgn);
}

void contEraseUnused(Obj* self, TGraf* graf) {
  int32_t right = 0;
  self->send("ICWA"_fc, &right);
  TRect r = I(self)->rect;
  // For a container from 0 to 300, a row ending at 200 leaves 200 to 300, one scrolled to end at
  // -20 leaves it all, and one ending at 350 leaves nothing.
  r.left = std::max(r.left, right);
  if (r.IsEmpty()) return;
  TRgn rgn;
  rgn.DefineRect(r);
  eraseOwn(self, graf, rgn);
}

void contUpdate(Obj* self, TGraf* graf, TRgn* rgn) {
  self->send("IVlR"_fc, rgn);
  // Clears the whole unused part, not just what lies in rgn, since 'ICEU' is given no region.
  self->send("ICEU"_fc, graf);
  gItemContClass->pass("IUpd"_fc, graf, rgn);
}

void ItemContClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<contSetup>);
  ModDefine(c, "Dspo"_fc, Hnd<contDispose>);
  ModDefine(c, "pdch"_fc, Hnd<contDelChild>);
  ModDefine(c, "ICAd"_fc, Hnd<contAdd>);
  ModDefine(c, "ICPA"_fc, Hnd<contPlace>);
  ModDefine(c, "ICRA"_fc, Hnd<contRemoveAll>);
  ModDefine(c, "ICFL"_fc, Hnd<contFindX>);
  ModDefine(c, "ICGI"_fc, Hnd<contGetIndexed>);
  ModDefine(c, "ICGP"_fc, Hnd<contGetPrevious>);
  ModDefine(c, "ICSB"_fc, Hnd<contShiftByKey>);
  ModDefine(c, "ICWA"_fc, Hnd<contWidth>);
  ModDefine(c, "ICIC"_fc, Hnd<contCount>);
  ModDefine(c, "PNFP"_fc, Hnd<contFindPt>);
  ModDefine(c, "ICEU"_fc, Hnd<contEraseUnused>);
  ModDefine(c, "IUpd"_fc, Hnd<contUpdate>);
}

void ItemContBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@bcn"_fc, 1, sizeof(ItemContData), ItemContClassBuild, &gItemContClass);
}

Obj* gItemContBoot = MakeBoot("@pan"_fc, ItemContBootProc);

}  // namespace

ItemContData* ItemContDataOf(ModuleData* cont) { return C(cont); }

void ItemContShift(ModuleData* self, int32_t index, int32_t dx, bool scroll) {
  ItemContData* c = C(self);
  // An index equal to count is a normal case, met when the last column is resized or a child is
  // appended.
  if (index < 0 || index >= c->count || dx == 0) return;
  const int32_t oldLeft = I(childAt(self, index))->rect.left;
  // Positive dx moves left. The rectangles change even when the container is hidden or has no
  // window; the rest only moves the pixels to match.
  for (int32_t i = index; i < c->count; ++i) I(childAt(self, i))->rect.Offset(-dx, 0);
  if (!scroll || !itemShown(self)) return;
  Obj* window = itemWindow(self);
  if (!window) return;
  TRect area = I(self)->rect;
  // The area must hold both the old and the new place: from 100, a dx of 20 starts it at 80 and a
  // dx of -20 leaves it at 100.
  area.left = std::max(std::min(oldLeft, oldLeft - dx), scrollFloor(self));
  if (area.IsEmpty()) return;
  TGrafFact f(self, nullptr, 0, 0);
  if (!f()->Dc()) return;
  window->send("WScr"_fc, -dx, 0, &area, nullptr, nullptr, f(), nullptr, nullptr);
}

int32_t ItemContIndexOf(ModuleData* cont, ModuleData* child) { return C(cont)->order.Find(ToWord(child)); }

intptr_t ItemContKeyOf(ModuleData* cont, ModuleData* child) { return C(cont)->byKey.Find(ToWord(child)); }

void ItemContReorder(ModuleData* cont, ModuleData* child, int32_t index) {
  ItemContData* c = C(cont);
  const int32_t at = c->order.Find(ToWord(child));
  if (at < 0) return;
  c->order.RemoveAt(at);
  // The child is already out, so index counts places among the others, and the largest one puts it
  // last.
  index = std::clamp(index, 0, c->order.Count());
  // Only the order changes. The rectangles stay as they were, and the caller must lay the row out
  // again, as hdrMoveColumn does.
  c->order.Insert(index, ToWord(child));
}
