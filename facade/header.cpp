// Column headers: the row of column buttons over a multi-column list.
#include "facade/header.h"

#include <algorithm>
#include <new>

#include "facade/controls.h"

// Keeps the column buttons in the item container it is built on, under key column + 1, so a column
// keeps its number while moves change its place in the row. Handlers given a column look the
// button up by key; those given a position go through the row order. Calls that name a button
// translate it and send the header its own 'HdSW' or 'HMCl', or tell the client. The buttons hold
// the state; info is a snapshot that rebuildInfo makes afresh.
ClassData* gHeaderClass = nullptr;

namespace {

#define HDR_FAIL() ::Debug("facade/header", __LINE__)

using Obj = ModuleData;

constexpr int32_t kHeaderStyle = 45;

HeaderData* H(Obj* o) { return SliceOf<HeaderData>(o, gHeaderClass); }
ItemContData* C(Obj* o) { return ItemContDataOf(o); }
ItemData* I(Obj* o) { return ItemDataOf(o); }
Obj* childAt(Obj* self, int32_t i) { return FromWord<Obj*>(C(self)->order.At(i)); }
// The button of column col (key col + 1), or null.
Obj* columnButton(Obj* self, int32_t col) {
  intptr_t b = 0;
  // Key 0 is what the container answers for "none", so column 0 is kept under key 1.
  if (col < 0 || !C(self)->byKey.LookupOwn(intptr_t(col) + 1, &b)) return nullptr;
  return FromWord<Obj*>(b);
}
// The button at a place in the row; a place past the end is reported.
Obj* positionButton(Obj* self, int32_t position) {
  Obj* b = position >= 0 ? childAt(self, position) : nullptr;
  if (!b) HDR_FAIL();
  return b;
}
// Drops the notice when there is no client, so callers need no test of their own.
template <class... A>
void tell(Obj* self, uint32_t sel, A... a) {
  if (Obj* client = H(self)->client) client->send(sel, a...);
}

// Leaves null and 0 behind, so a second call does no harm: hdrSetColumns frees and then
// rebuildInfo frees again.
void freeInfo(HeaderData* h) {
  delete[] h->info;
  h->info = nullptr;
  h->infoCount = 0;
}

// info: one description per column in row order.
void rebuildInfo(Obj* self) {
  // The array is replaced as a whole, so a pointer into the old one is dead after this call.
  HeaderData* h = H(self);
  freeInfo(h);
  const int32_t n = C(self)->count;
  // At least one entry is allocated, so info is not null even for an empty row; infoCount still
  // says 0.
  h->info = new TColumnDim[size_t(std::max(n, 1))];
  h->infoCount = n;
  for (int32_t i = 0; i < n; ++i) {
    Obj* b = childAt(self, i);
    const ButHeadData* d = ButHeadDataOf(b);
    TColumnDim& dim = h->info[i];
    dim.id = d->id;
    if (const TString* name = ButtonDataOf(b)->name) dim.caption = *name;
    dim.width = I(b)->rect.Width();
    dim.defaultWidth = d->defaultWidth;
    dim.minWidth = d->minWidth;
    dim.maxWidth = d->maxWidth;
    dim.flags = d->colFlags;
    dim.object = d->object;
  }
}

int32_t totalWidth(Obj* self) { return int32_t(self->send("ICWA"_fc, nullptr)); }

// ---- Handlers ---------------------------------------------------------------------------------

intptr_t hdrSetup(Obj* self, Obj* owner, Obj* client) {
  HeaderData* h = new (H(self)) HeaderData();
  SliceState(self, gHeaderClass) |= kSliceSetUp;
  h->client = client;
  const intptr_t res = gHeaderClass->pass("Setu"_fc, owner);
  // Set before any column exists, because contAdd hands the container's style number to each
  // button it adds.
  self->send("ISSN"_fc, kHeaderStyle);
  return res;
}

intptr_t hdrDispose(Obj* self) {
  // Without the set-up mark no HeaderData was constructed here, so there is nothing to destroy and
  // only the superclass runs.
  if (SliceState(self, gHeaderClass) & kSliceSetUp) {
    freeInfo(H(self));
    H(self)->~HeaderData();
    SliceState(self, gHeaderClass) |= kSliceTornDown;
  }
  return gHeaderClass->pass("Dspo"_fc);
}

void hdrSetColumns(Obj* self, int32_t count, const TColumnDim* dims, const TRect* rect) {
  // The client hears this with a null button while the old buttons still exist; the next line
  // disposes them.
  tell(self, "BFlC"_fc, nullptr);
  self->send("ICRA"_fc);
  // Until rebuildInfo below, info would describe columns that are gone.
  freeInfo(H(self));
  if (rect) self->send("ISRt"_fc, rect);
  // Null dims leave an empty row, whatever count says.
  for (int32_t i = 0; dims && i < count; ++i) {
    const TColumnDim& d = dims[i];
    // Width 4 becomes 10 and minimum 0 becomes 10. A maximum of 5 becomes 10 too, but a negative
    // one stays negative, which clipRight reads as no upper limit.
    const int32_t width = std::max(d.width, kHeadMinWidth);
    const int32_t min = std::max(d.minWidth, kHeadMinWidth);
    const int32_t max = d.maxWidth < 0 ? d.maxWidth : std::max(d.maxWidth, kHeadMinWidth);
    const int32_t def = std::max(d.defaultWidth, kHeadMinWidth);
    // Only reported: width 30 with maximum 20 is still added 30 wide, and is clipped when
    // hdrSetWidth next runs on it.
    if (width < min || (max >= 0 && width > max)) HDR_FAIL();
    // Index -1 appends, so at first column number and position agree.
    Obj* b = FromWord<Obj*>(self->send("ICAd"_fc, intptr_t(i) + 1, -1, width, gButHeadClass, self, d.id, def, min, max));
    if (!b) continue;
    TString caption = d.caption;
    b->send("SSet"_fc, &caption);
    b->send("bhSF"_fc, d.flags, d.object);
  }
  rebuildInfo(self);
  tell(self, "HDmC"_fc, totalWidth(self));
}

// A right edge x of button b kept within its limits.
int32_t clipRight(Obj* b, int32_t x) {
  const ButHeadData* d = ButHeadDataOf(b);
  const int32_t l = I(b)->rect.left;
  // With left 100, minimum 10 and maximum 50, an x of 90 gives 110 and an x of 300 gives 150. The
  // maximum is applied last and wins if it is the smaller limit.
  x = std::max(x, d->minWidth < 0 ? l : l + d->minWidth);
  if (d->maxWidth >= 0) x = std::min(x, l + d->maxWidth);
  return x;
}

void hdrSetWidth(Obj* self, int32_t col, int32_t width, int relative) {
  Obj* b = columnButton(self, col);
  if (!b) return;
  ButHeadData* d = ButHeadDataOf(b);
  TRect r = I(b)->rect;
  const int32_t oldRight = r.right;
  int32_t newRight = clipRight(b, r.left + width);
  // A width not marked relative is the base on which the user's adjustment is put again. With left
  // 100, width 90 and relWidth -20, the edge goes to 190 and then to 170, clipped both times.
  if (!relative) newRight = clipRight(b, newRight + d->relWidth);
  // Positive when the column narrows. It is taken after clipping, so relWidth collects only what
  // the limits let through: right edge 180 dragged to 160 gives diff 20 and lowers relWidth by 20.
  const int32_t diff = oldRight - newRight;
  if (relative) d->relWidth -= diff;
  // The columns right of it in the row follow.
  ItemContShift(self, ItemContIndexOf(self, b) + 1, diff, false);
  r.right = newRight;
  // A narrowed button gets its rectangle before 'HCPs' and a widened one after it, so during the
  // notice the button has the narrower of the two, while the columns right of it already stand in
  // their new places.
  if (diff > 0) {
    b->send("ISRt"_fc, &r);
    int32_t rowRight = 0;
    self->send("ICWA"_fc, &rowRight);
    TRgn strip;
    // The following columns have moved by now, so rowRight is the new end of the row. For the last
    // column it equals newRight and the strip is empty.
    strip.DefineRect(TRect(newRight, r.top, std::min(oldRight, rowRight), r.bottom));
    self->send("IVlR"_fc, &strip);
  }
  tell(self, "HCPs"_fc, oldRight, newRight, b);
  if (diff < 0) b->send("ISRt"_fc, &r);
  // The header paints itself at once with the region filled in by 'WGRg'. The notices before and
  // after this block go out even when diff is 0.
  if (diff != 0 && itemShown(self)) {
    if (Obj* w = itemWindow(self)) {
      TRgn upd;
      w->send("WGRg"_fc, &upd);
      TGrafFact f(self, nullptr, 0, 0);
      f.PrepareItem(self, &upd, 0);
      self->send("IUpd"_fc, f(), &upd);
    }
  }
  rebuildInfo(self);
  tell(self, "HDmC"_fc, totalWidth(self));
}

void hdrScroll(Obj* self, int32_t dx, int scroll) {
  // The whole row moves, so the first button's left edge carries the scroll position.
  // hdrGetColumnEdges and hdrMoveColumn start from that edge.
  if (C(self)->count) ItemContShift(self, 0, dx, scroll != 0);
}

intptr_t hdrGetColumnEdges(Obj* self, int32_t col, int32_t* left, int32_t* right) {
  Obj* b = columnButton(self, col);
  if (left) *left = 0;
  if (right) *right = 0;
  if (!b) return 0;
  // The origin is the first button in the row, which after a move need not be column 0. Scrolling
  // cancels out: with the first button at -30, a column at 50 to 130 answers 80 and 160.
  const int32_t origin = I(childAt(self, 0))->rect.left;
  if (left) *left = I(b)->rect.left - origin;
  if (right) *right = I(b)->rect.right - origin;
  return 1;
}

void hdrMoveColumn(Obj* self, int32_t position, int32_t newPosition) {
  Obj* b = positionButton(self, position);
  if (!b) return;
  // Read before the reorder, since another button may be first afterwards and the row must keep
  // its scrolled start.
  int32_t x = I(childAt(self, 0))->rect.left;
  ItemContReorder(self, b, newPosition);
  // Lays the buttons edge to edge again. Widths 50, 30, 40 from 0 with position 0 moved to 2
  // become 30, 40, 50, with left edges 0, 30, 70. The keys are untouched, so column numbers still
  // find the same buttons.
  for (int32_t i = 0; i < C(self)->count; ++i) {
    TRect& r = I(childAt(self, i))->rect;
    r.Offset(x - r.left, 0);
    x = r.right;
  }
  self->send("IIvl"_fc, 0);
  rebuildInfo(self);
  tell(self, "HClM"_fc);
}

void hdrSetFlags(Obj* self, int32_t position, uint32_t flags, intptr_t object) {
  if (position == -1) {
    for (int32_t i = 0; i < C(self)->count; ++i) childAt(self, i)->send("bhSF"_fc, flags, object);
  } else if (Obj* b = positionButton(self, position)) {
    b->send("bhSF"_fc, flags, object);
  }
  rebuildInfo(self);
}

void hdrGetFlags(Obj* self, int32_t position, uint32_t* flags, intptr_t* object) {
  Obj* b = positionButton(self, position);
  if (flags) *flags = b ? ButHeadDataOf(b)->colFlags : 0;
  if (object) *object = b ? ButHeadDataOf(b)->object : 0;
}

void hdrSetMinMax(Obj* self, int32_t position, int32_t min, int32_t max, int32_t def) {
  if (Obj* b = positionButton(self, position)) b->send("BSMM"_fc, min, max, def);
}

void hdrGetMinMax(Obj* self, int32_t position, int32_t* min, int32_t* max, int32_t* def) {
  if (Obj* b = positionButton(self, position)) {
    b->send("BGMM"_fc, min, max, def);
    return;
  }
  if (min) *min = 0;
  if (max) *max = 0;
  if (def) *def = 0;
}

void hdrSetCaption(Obj* self, int32_t col, const TString* text) {
  Obj* b = columnButton(self, col);
  if (!b || !text) return;
  b->send("SSet"_fc, text);
  rebuildInfo(self);
}

void hdrGetCaption(Obj* self, int32_t col, TString* out) {
  Obj* b = columnButton(self, col);
  // A missing column leaves out as it was; a button without a name gives an empty text.
  if (!b || !out) return;
  const TString* name = ButtonDataOf(b)->name;
  *out = name ? *name : TString();
}

intptr_t hdrBestRect(Obj* self, TRect* out, int32_t col, const TString* text) {
  Obj* b = columnButton(self, col);
  if (!b || !out) return 0;
  if (!text) return b->send("IBRt"_fc, out, nullptr, nullptr);
  const TString* name = ButtonDataOf(b)->name;
  // A copy, because the button's own caption is replaced while the given text is measured. The old
  // caption returns afterwards, so info needs no rebuild.
  const TString saved = name ? *name : TString();
  b->send("SSet"_fc, text);
  const intptr_t res = b->send("IBRt"_fc, out, nullptr, nullptr);
  b->send("SSet"_fc, &saved);
  return res;
}

intptr_t hdrFindPt(Obj* self, const TPoint* pt, int includePanes) {
  if (!pt || !I(self)->rect.PtInRect(*pt)) return 0;
  Obj* found = FromWord<Obj*>(gHeaderClass->pass("PNFP"_fc, pt, includePanes));
  // A sizer area reaches into the next column and past the last one.
  const int32_t at = found && found != self ? ItemContIndexOf(self, found) : C(self)->count;
  // The left neighbour goes first: a point just right of the edge between two columns lies in the
  // right one, yet may belong to the left one's sizer area. The first column has no neighbour to
  // ask.
  if (at > 0) {
    Obj* left = childAt(self, at - 1);
    if (itemShown(left) && left->send("BISA"_fc, pt)) return ToWord(left);
  }
  return ToWord(found);
}

void hdrClicked(Obj* self, Obj* button) {
  if (!button) return;
  // Sends the place in the row, not the column number; after a move the two can differ.
  tell(self, "HdHt"_fc, ItemContIndexOf(self, button), ButHeadDataOf(button)->id);
}

void hdrSizeColumn(Obj* self, Obj* button, int32_t width, int relative) {
  const intptr_t key = ItemContKeyOf(self, button);
  // Key 0 means the button is not in this header, and the request is dropped. Otherwise key - 1 is
  // the column number.
  if (key > 0) self->send("HdSW"_fc, int32_t(key - 1), width, relative);
}

void hdrDropColumn(Obj* self, Obj* button, int32_t x) {
  Obj* target = nullptr;
  self->send("ICFL"_fc, x, &target, nullptr);
  // An x on no column, or exactly on an edge, finds no target and moves nothing.
  if (target) self->send("HMCl"_fc, ItemContIndexOf(self, button), ItemContIndexOf(self, target));
}

void hdrShowDrag(Obj* self, int32_t x, int show, Obj* button, int32_t mode) { tell(self, "BShD"_fc, x, show, button, mode); }

void hdrFlagsChanged(Obj* self, Obj* button) { tell(self, "BFlC"_fc, button); }

// 'Setu', 'Dspo' and 'PNFP' extend the superclass's handlers and pass on to them; the others are
// answered here without a pass.
void HeaderClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<hdrSetup>);
  ModDefine(c, "Dspo"_fc, Hnd<hdrDispose>);
  ModDefine(c, "HdSC"_fc, Hnd<hdrSetColumns>);
  ModDefine(c, "HdSW"_fc, Hnd<hdrSetWidth>);
  ModDefine(c, "HScr"_fc, Hnd<hdrScroll>);
  ModDefine(c, "HGCD"_fc, Hnd<hdrGetColumnEdges>);
  ModDefine(c, "HMCl"_fc, Hnd<hdrMoveColumn>);
  ModDefine(c, "HSFl"_fc, Hnd<hdrSetFlags>);
  ModDefine(c, "HGFl"_fc, Hnd<hdrGetFlags>);
  ModDefine(c, "HSMM"_fc, Hnd<hdrSetMinMax>);
  ModDefine(c, "HGMM"_fc, Hnd<hdrGetMinMax>);
  ModDefine(c, "HStS"_fc, Hnd<hdrSetCaption>);
  ModDefine(c, "HStG"_fc, Hnd<hdrGetCaption>);
  ModDefine(c, "HBsR"_fc, Hnd<hdrBestRect>);
  ModDefine(c, "PNFP"_fc, Hnd<hdrFindPt>);
  ModDefine(c, "CtlH"_fc, Hnd<hdrClicked>);
  ModDefine(c, "BSzC"_fc, Hnd<hdrSizeColumn>);
  ModDefine(c, "BDBT"_fc, Hnd<hdrDropColumn>);
  ModDefine(c, "BShD"_fc, Hnd<hdrShowDrag>);
  ModDefine(c, "BFlC"_fc, Hnd<hdrFlagsChanged>);
}

void HeaderBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@hdr"_fc, 1, sizeof(HeaderData), HeaderClassBuild, &gHeaderClass);
}

Obj* gHeaderBoot = MakeBoot("@bcn"_fc, HeaderBootProc);

}  // namespace

HeaderData* HeaderDataOf(ModuleData* header) { return H(header); }
