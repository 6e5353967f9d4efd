// The tabbed pane and its tabs.
#include "facade/tabs.h"

#include <algorithm>
#include <new>

#include "facade/wind.h"

// Lays out, draws and switches a row of tabs over a framed content area, as two message-driven
// classes: the pane and the tab. The pane keeps its tabs in an ordered array plus one extra
// unlabelled tab item, the filler, that covers the rest of the strip. A click or key in a tab
// becomes a 'TGix' sent to the pane, which asks the owner and then goes through switchTo, where
// the selected flags and the current pointer change together. Layout runs from the pane's
// rectangle and writes widths back into the tabs. Tabs point back to their pane, so a dying tab
// must remove itself from the pane's pointers.
ClassData* gTabsClass = nullptr;
ClassData* gTabsIndexClass = nullptr;

namespace {

#define TABS_FAIL() ::Debug("facade/tabs", __LINE__)

using Obj = ModuleData;

constexpr int32_t kStripMargin = 19;   // left offset of an unspread strip
constexpr int32_t kStripRoom = 38;     // strip width minus the room the tabs may take
constexpr int32_t kRightGap = 7;       // the last tab ends at least this far from the right
constexpr int32_t kMinTabWidth = 15;
constexpr int32_t kLabelStyle = 38;
constexpr int32_t kTabsStyle = 38;
constexpr int32_t kRootStyle = 78;

// T and X give a class's own part of an item and need gTabsClass and gTabsIndexClass to be set,
// which the boot procedures at the end do.
TabsData* T(Obj* o) { return SliceOf<TabsData>(o, gTabsClass); }
TabsIndexData* X(Obj* o) { return SliceOf<TabsIndexData>(o, gTabsIndexClass); }
ItemData* I(Obj* o) { return ItemDataOf(o); }
// Null when the item is itself the root or the root is of another class, so callers test the
// result before sending.
Obj* rootPaneOf(Obj* o) {
  Obj* r = I(o)->root;
  return r && r != o && IsKindOf(r, gRootPaneClass) ? r : nullptr;
}

bool hasLabel(Obj* tab) {
  const TString* l = X(tab)->label;
  return l && l->Length() > 0;
}
int32_t indexOf(const TabsData* d, Obj* tab) {
  for (int32_t i = 0; i < d->count; ++i)
    if (d->tabs[i] == tab) return i;
  return -1;
}
// Leaves out the strip at the top and one pixel of frame on the other three sides: a pane of (0,
// 0, 200, 100) has the content (1, 25, 199, 99).
TRect contentOf(Obj* self) {
  const TRect r = I(self)->rect;
  return TRect(r.left + 1, r.top + kTabsStripHeight, r.right - 1, r.bottom - 1);
}
// The palette number a draw style fills with (white for a transparent one).
int32_t backOf(int32_t style) {
  const int32_t b = DrawStyleOf(style).back;
  return b < 0 ? 0 : b;
}
void line(TGraf* g, int32_t colour, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  g->SetPen(TPen{colour, 1});
  g->MoveTo(x0, y0);
  g->LineTo(x1, y1);
}

void redrawStrip(Obj* self) {
  const TRect r = I(self)->rect;
  TRgn strip;
  strip.DefineRect(TRect(r.left, r.top, r.right, r.top + kTabsStripHeight));
  self->send("IIvR"_fc, &strip, 1);
}

// ---- Layout -----------------------------------------------------------------------------------

void tabsIndexResize(Obj* self) {
  // Widths are settled first, then positions, then the filler. With a pane 238 wide, room is 200.
  // Natural widths 50, 60 and 40 become 60 each, placed from offset 19; with spread they become
  // 200 / 3 = 66 each, 198 together, and start at (238 - 198) / 2 = 20.
  TabsData* d = T(self);
  const TRect S = I(self)->rect;
  const int32_t room = S.Width() - kStripRoom;
  const int32_t n = d->count;
  int32_t end = S.left;
  if (n > 0) {
    int32_t m = 0;
    for (int32_t i = 0; i < n; ++i) {
      TabsIndexData* x = X(d->tabs[i]);
      // Starting again from the natural width keeps the cuts of an earlier, narrower layout from
      // adding up.
      x->width = x->naturalWidth;
      m = std::max(m, x->width);
    }
    if (!d->spec.keepWidths) {
      // Spreading applies when the widest label fits an equal share; otherwise the tabs take the
      // widest width and the cut below shrinks them. The product is 64 bits wide so that it cannot
      // overflow.
      const int32_t w = d->spec.spread && int64_t(n) * m < room ? room / n : m;
      for (int32_t i = 0; i < n; ++i) X(d->tabs[i])->width = w;
    }
    int32_t sum = 0;
    for (int32_t i = 0; i < n; ++i) sum += X(d->tabs[i])->width;
    if (sum > room) {
      // The division rounds down, so the tabs may still exceed room by a few pixels: three tabs of
      // 70 in a room of 200 lose 3 each and take 201. The margins in kStripRoom absorb that.
      const int32_t cut = (sum - room) / n;
      sum = 0;
      for (int32_t i = 0; i < n; ++i) {
        TabsIndexData* x = X(d->tabs[i]);
        x->width -= cut;
        if (x->width < kMinTabWidth) {
          TABS_FAIL();
          x->width = kMinTabWidth;
        }
        sum += x->width;
      }
    }
    const int32_t offset = d->spec.spread ? (S.Width() - sum) / 2 : kStripMargin;
    int32_t x0 = S.left + offset;
    TRect last;
    for (int32_t i = 0; i < n; ++i) {
      Obj* tab = d->tabs[i];
      TRect r(x0, S.top, x0 + X(tab)->width, S.top + kTabsStripHeight);
      // A tab past the right limit is reported but still placed; x0 then stays, so the next tab
      // starts at the same left edge.
      if (r.right > S.right - kRightGap) TABS_FAIL();
      else x0 = r.right;
      // Closes a small gap at the right: in a pane ending at 200 the limit is 193, and a last tab
      // ending between 183 and 193 is stretched to 193. A centred strip is left alone, since this
      // would unbalance it.
      if (i == n - 1 && !d->spec.spread && r.right <= S.right - kRightGap && r.right >= S.right - kRightGap - 10) {
        r.right = S.right - kRightGap;
        X(tab)->width = r.Width();
      }
      tab->send("ISRt"_fc, &r);
      last = r;
    }
    end = last.right;
  }
  // Without tabs, end is still S.left and the filler covers the whole strip.
  TRect fr(end, S.top, S.right, S.top + kTabsStripHeight);
  if (!d->filler) {
    // The filler is created under the pane's owner, not under the pane, so tabsPreDispose has to
    // dispose of it explicitly. It is not in the array, and that is how tabIndexUpdate recognises
    // it. While the pane has no owner, creation waits for a later layout.
    if (Obj* parent = I(self)->owner) {
      TabsEntry blank;
      d->filler = ItemNew(gTabsIndexClass, &fr, parent, &blank, self);
    }
  } else {
    d->filler->send("ISRt"_fc, &fr);
  }
  // Sent after each layout, also when there are no tabs, once the new rectangles are in place.
  if (Obj* o = d->spec.owner) o->send("TsRz"_fc);
}

// Makes tab i current without asking the owner; the owner is told.
void switchTo(Obj* self, int32_t i) {
  TabsData* d = T(self);
  Obj* tab = d->tabs[i];
  Obj* old = d->current;
  // Taken before anything changes; -1 tells the owner that there was no current tab, as after
  // tabsDeleteIndex has removed it.
  const int32_t oldIndex = old ? indexOf(d, old) : -1;
  if (old) {
    X(old)->selected = 0;
    X(old)->pressed = 0;
  }
  // Must be set before the root pane hears of the tab, because tabIndexCanBeKeysink refuses a tab
  // that is not selected. Until d->current is stored below, it still names the old tab.
  X(tab)->selected = 1;
  if (Obj* r = rootPaneOf(self)) r->send("RSwK"_fc, tab);
  redrawStrip(self);
  d->current = tab;
  // Comes last, so an owner that queries the pane from 'TsSe' finds the new tab current.
  if (Obj* o = d->spec.owner) o->send("TsSe"_fc, i, oldIndex);
}

// ---- Tabs -------------------------------------------------------------------------------------

intptr_t tabsSetup(Obj* self, Obj* parent, const TRect* minMax, const TabsSpec* spec) {
  // Constructs the slice in place in the item's memory. The flag on the next line records this, so
  // that tabsDispose destroys the slice just when it was constructed.
  TabsData* d = new (T(self)) TabsData();
  SliceState(self, gTabsClass) |= kSliceSetUp;
  if (spec) {
    d->spec.count = spec->count;
    d->spec.owner = spec->owner;
    d->spec.keepWidths = spec->keepWidths;
    d->spec.spread = spec->spread;
    for (int32_t i = 0; i < kTabsMaxEntries; ++i) d->spec.entries[i] = spec->entries[i];
  }
  // The count is checked after the copy and before the insert loop indexes entries: 25 becomes 20,
  // -3 becomes 0.
  if (d->spec.count < 0 || d->spec.count > kTabsMaxEntries) {
    TABS_FAIL();
    d->spec.count = int16_t(std::clamp<int32_t>(d->spec.count, 0, kTabsMaxEntries));
  }
  const intptr_t res = gTabsClass->pass("Setu"_fc, parent);
  I(self)->flags |= iflPaneControl;
  if (Obj* r = rootPaneOf(self)) r->send("ISSN"_fc, kRootStyle);
  self->send("ISSN"_fc, kTabsStyle);
  if (minMax) d->minMax = new TRect(*minMax);
  // Position -1 appends, which keeps the order of the entries. Inserting the first one tries to
  // make it current, so the owner can receive 'TsSw' and 'TsSe' before 'Setu' has returned.
  for (int32_t i = 0; i < d->spec.count; ++i) self->send("TsIP"_fc, -1, &d->spec.entries[i]);
  // tabsInsertIndex does no layout itself, so one pass here serves all the entries.
  tabsIndexResize(self);
  return res;
}

// Runs while the pane's slice is still intact, which the filler needs: its own tabIndexDispose
// reaches back into the pane through x->tabs.
intptr_t tabsPreDispose(Obj* self) {
  TabsData* d = T(self);
  if (Obj* f = d->filler) {
    d->filler = nullptr;
    f->send("Dspo"_fc);
  }
  return gTabsClass->pass("PDsP"_fc);
}

// The two flags limit the teardown to a slice that was constructed and not yet destroyed. The
// array is freed here, but the tab items in it are not disposed of by this step.
intptr_t tabsDispose(Obj* self) {
  if ((SliceState(self, gTabsClass) & (kSliceSetUp | kSliceTornDown)) == kSliceSetUp) {
    TabsData* d = T(self);
    delete d->minMax;
    delete d->best;
    delete[] d->tabs;
    d->~TabsData();
    SliceState(self, gTabsClass) |= kSliceTornDown;
  }
  return gTabsClass->pass("Dspo"_fc);
}

// The tab is created before the array is touched, so a failed creation returns 0 and leaves the
// pane as it was. The array is rebuilt one longer: inserting at 1 turns a, b, c into a, new, b, c.
// The pane then owns the new array.
intptr_t tabsInsertIndex(Obj* self, int32_t pos, const TabsEntry* entry) {
  TabsData* d = T(self);
  Obj* tab = ItemNew(gTabsIndexClass, nullptr, self, entry, self);
  if (!tab) return 0;
  if (pos < 0 || pos > d->count) pos = d->count;
  auto** grown = new Obj*[size_t(d->count) + 1];
  std::copy(d->tabs, d->tabs + pos, grown);
  grown[pos] = tab;
  std::copy(d->tabs + pos, d->tabs + d->count, grown + pos + 1);
  delete[] d->tabs;
  d->tabs = grown;
  ++d->count;
  // Goes through 'TGix', so an unlabelled first tab or a refusing owner leaves the pane without a
  // current tab. Later insertions do not try again, because count is then above 1.
  if (d->count == 1 && !d->current) self->send("TGix"_fc, 0);
  return ToWord(tab);
}

// Takes tab out of the array; its place closes. Nothing when it is not there.
void unlist(TabsData* d, Obj* tab) {
  const int32_t i = indexOf(d, tab);
  if (i < 0) return;
  // The later entries move down one place: removing b from a, b, c leaves a, c. The array keeps
  // its size until the last tab goes, when it is freed.
  std::copy(d->tabs + i + 1, d->tabs + d->count, d->tabs + i);
  if (--d->count == 0) {
    delete[] d->tabs;
    d->tabs = nullptr;
  }
}

// The tab leaves the array before it is disposed of, so the unlist in its own tabIndexDispose
// finds nothing to do. The layout comes before the switch, so the owner hears 'TsRz' first and
// 'TsSe' second. The replacement is chosen without asking 'TsSw'. The unsigned comparison also
// rejects a negative index.
void tabsDeleteIndex(Obj* self, int32_t index) {
  TabsData* d = T(self);
  if (uint32_t(index) >= uint32_t(d->count)) return;
  Obj* tab = d->tabs[index];
  const bool wasCurrent = tab == d->current;
  unlist(d, tab);
  if (wasCurrent) d->current = nullptr;
  tab->send("Dspo"_fc);
  tabsIndexResize(self);
  if (!wasCurrent || d->count == 0) return;
  // The neighbour after the removed tab, else the one before; labelled ones first.
  int32_t pick = std::min(index, d->count - 1);
  // Removing index 1 from a, b, c, d leaves a, c, d and tries c, then d, then a, stopping at the
  // first with a label. If none has one, the last one tried is taken.
  for (int32_t j = index; j < d->count && !hasLabel(d->tabs[pick]); ++j) pick = j;
  for (int32_t j = index - 1; j >= 0 && !hasLabel(d->tabs[pick]); --j) pick = j;
  switchTo(self, pick);
}

// The current tab answers 1 without troubling the owner, so repeating a choice has no side
// effects. An unlabelled tab is refused before the owner is asked.
intptr_t tabsGotoIdx(Obj* self, int32_t i) {
  TabsData* d = T(self);
  if (uint32_t(i) >= uint32_t(d->count)) return 0;
  Obj* tab = d->tabs[i];
  if (tab == d->current) return 1;
  if (!hasLabel(tab)) return 0;
  if (Obj* o = d->spec.owner) {
    if (!o->send("TsSw"_fc, i)) return 0;
    if (uint32_t(i) >= uint32_t(d->count) || d->tabs[i] != tab) return 0;  // the owner changed the tabs
  }
  switchTo(self, i);
  return 1;
}

void tabsGetCRect(Obj* self, TRect* out) {
  if (out) *out = contentOf(self);
}

void tabsEraseCRect(Obj* self, TGraf* graf) {
  TGrafFact f(self, graf, 0, 0);
  f()->TextSetDrawstyle(I(self)->styleNr, 0);
  f()->EraseRect(contentOf(self));
}

intptr_t tabsItemSetRect(Obj* self, const TRect* r) {
  // The base class goes first because the layout reads the pane's stored rectangle.
  const intptr_t res = gTabsClass->pass("ISRt"_fc, r);
  tabsIndexResize(self);
  if (T(self)->current) redrawStrip(self);
  return res;
}

void tabsEraseBkg(Obj* self, TGraf* graf, TRgn* rgn) {
  if (itemShown(self)) {
    TRgn content;
    content.DefineRect(contentOf(self));
    // A null rgn means the whole content area is erased.
    if (rgn) content.Intersect(*rgn);
    {
      TGrafFact f(self, graf, 1, 0);
      f()->SetClipRgn(nullptr);
      f()->TextSetDrawstyle(I(self)->styleNr, 0);
      f()->EraseRgn(content);
    }
    // Takes the erased part out of the caller's region, so the base class does not paint its
    // background over it.
    if (rgn) rgn->Diff(content);
  }
  gTabsClass->pass("IErB"_fc, graf, rgn);
}

void tabsItemUpdate(Obj* self, TGraf* graf, TRgn* rgn) {
  TabsData* d = T(self);
  if (itemShown(self) && d->count >= 1) {
    const TRect S = I(self)->rect;
    TRgn outside, content;
    outside.DefineRect(S);
    content.DefineRect(contentOf(self));
    // What remains is the strip and the one-pixel frame; the content area is not drawn here.
    outside.Diff(content);
    if (rgn) outside.Intersect(*rgn);
    self->send("IVlR"_fc, &outside);
    TGrafFact f(self, graf, 1, 0);
    TGraf* g = f();
    const int32_t top = S.top + kTabsStripHeight - 1;
    line(g, 15, S.left, top, S.left, S.bottom);
    line(g, 13, S.left, S.bottom - 1, S.right, S.bottom - 1);
    line(g, 13, S.right - 1, top, S.right - 1, S.bottom);
    // Draws a tab and then takes its rectangle out of rgn, so the base class's 'IUpd' below gets
    // just what is left.
    auto draw = [&](Obj* tab) {
      if (!tab || !itemShown(tab)) return;
      f.PrepareItem(tab, rgn, 0);
      tab->send("IUpd"_fc, g, rgn);
      if (rgn) {
        TRgn t;
        t.DefineRect(I(tab)->rect);
        rgn->Diff(t);
      }
    };
    for (int32_t i = 0; i < d->count; ++i) draw(d->tabs[i]);
    draw(d->filler);
  }
  gTabsClass->pass("IUpd"_fc, graf, rgn);
}

void tabsItemGetMinMax(Obj* self, TRect* out) {
  // The rectangle given at setup overrides the base class's answer.
  if (const TRect* m = T(self)->minMax) {
    if (out) *out = *m;
    return;
  }
  gTabsClass->pass("IGMM"_fc, out);
}

intptr_t tabsItemBestRect(Obj* self, TRect* out, const TRect* a, const TRect* b) {
  if (const TRect* best = T(self)->best) {
    if (out) *out = *best;
    return 1;
  }
  return gTabsClass->pass("IBRt"_fc, out, a, b);
}

void tabsItemAdjBorder(Obj*, TRect* r) {
  if (!r) return;
  r->right -= 1;
  r->bottom -= 1;
}

void TabsClassBuild(ClassData* c) {
  // The handlers sit in the unnamed namespace, so other files reach them through these codes.
  // switchTo has no code: a switch comes from 'TGix', which asks the owner, or from 'TsDP', which
  // does not.
  ModDefine(c, "Setu"_fc, Hnd<tabsSetup>);
  ModDefine(c, "PDsP"_fc, Hnd<tabsPreDispose>);
  ModDefine(c, "Dspo"_fc, Hnd<tabsDispose>);
  ModDefine(c, "TsIP"_fc, Hnd<tabsInsertIndex>);
  ModDefine(c, "TsDP"_fc, Hnd<tabsDeleteIndex>);
  ModDefine(c, "TGix"_fc, Hnd<tabsGotoIdx>);
  ModDefine(c, "TsGC"_fc, Hnd<tabsGetCRect>);
  ModDefine(c, "TsEC"_fc, Hnd<tabsEraseCRect>);
  ModDefine(c, "ISRt"_fc, Hnd<tabsItemSetRect>);
  ModDefine(c, "IErB"_fc, Hnd<tabsEraseBkg>);
  ModDefine(c, "IUpd"_fc, Hnd<tabsItemUpdate>);
  ModDefine(c, "IGMM"_fc, Hnd<tabsItemGetMinMax>);
  ModDefine(c, "IBRt"_fc, Hnd<tabsItemBestRect>);
  ModDefine(c, "IAdB"_fc, Hnd<tabsItemAdjBorder>);
}

// ---- TabsIndex --------------------------------------------------------------------------------

intptr_t tabIndexSetup(Obj* self, Obj* parent, const TabsEntry* entry, Obj* tabs) {
  TabsIndexData* x = new (X(self)) TabsIndexData();
  const intptr_t res = gTabsIndexClass->pass("Setu"_fc, parent);
  x->label = new TString(entry ? entry->label : TString());
  x->key = entry ? entry->key : 0;
  x->tabs = tabs;
  // Focus is decided by tabIndexCanBeKeysink instead of this flag.
  I(self)->flags &= ~iflKeysinkable;
  // A one-pixel graf is enough, as it serves just to measure the label. A text 48 wide gives a tab
  // of 80; the extra 32 leaves room for the slanted sides.
  TGraf g(1, 1);
  g.TextSetDrawstyle(kLabelStyle, 0);
  TPoint size{};
  g.TextDimen(*x->label, MaxRect, 0, &size);
  x->naturalWidth = x->width = size.x + 32;
  return res;
}

// Clears the pane's filler, current and array entries that point here, so the pane keeps no
// pointer to a disposed item. Unlike tabsDeleteIndex, this neither lays out again nor picks
// another current tab.
intptr_t tabIndexDispose(Obj* self) {
  TabsIndexData* x = X(self);
  if (Obj* tabs = x->tabs) {
    TabsData* d = T(tabs);
    if (d->filler == self) d->filler = nullptr;
    if (d->current == self) d->current = nullptr;
    unlist(d, self);
  }
  x->tabs = nullptr;
  delete x->label;
  x->label = nullptr;
  return gTabsIndexClass->pass("Dspo"_fc);
}

void tabIndexStringGet(Obj* self, TString* out) {
  if (out) *out = X(self)->label ? *X(self)->label : TString();
}

// A width set here lasts until the next layout, which starts from naturalWidth.
intptr_t tabIndexMinWidth(Obj* self, int32_t set, int32_t value) {
  if (set) X(self)->width = value;
  return X(self)->width;
}

// Only the current tab takes the keyboard focus, and only when asked directly (a click or a
// switch): moving the focus with the Tab key passes the tabs by.
intptr_t tabIndexCanBeKeysink(Obj* self, intptr_t traversal) {
  if (traversal) return 0;
  return X(self)->selected && hasLabel(self) && itemShown(self) && itemEnabled(self) ? 1 : 0;
}

// Pressing starts tracking; the switch waits for a release inside the tab, so the user can drag
// off to cancel. Unlabelled tabs, the filler among them, ignore the click.
void tabIndexClickDown(Obj* self, const TPoint*, uint32_t flags) {
  TabsIndexData* x = X(self);
  if (!(flags & ueLeftButton) || !hasLabel(self)) return;
  x->tracking = x->pressed = 1;
  self->send("IMCp"_fc, self);
  self->send("ISDw"_fc, 0);
}

void tabIndexMouseMoved(Obj* self, const TPoint* p, int same, int32_t origin, uint32_t flags) {
  gTabsIndexClass->pass("IMMv"_fc, p, same, origin, flags);
  TabsIndexData* x = X(self);
  if (!x->tracking) return;
  // A null point counts as outside. The tab is redrawn just when the pointer crosses its edge.
  const int32_t inside = p && I(self)->rect.PtInRect(*p) ? 1 : 0;
  if (inside == x->pressed) return;
  x->pressed = inside;
  self->send("ISDw"_fc, 0);
}

void tabIndexClickUp(Obj* self, const TPoint* p, uint32_t flags) {
  TabsIndexData* x = X(self);
  if (!(flags & ueLeftButton) || !x->tracking) return;
  if (Obj* r = rootPaneOf(self)) r->send("IMRl"_fc);
  x->tracking = x->pressed = 0;
  self->send("ISDw"_fc, 0);
  if (!p || !I(self)->rect.PtInRect(*p) || !x->tabs) return;
  TabsData* d = T(x->tabs);
  // Clicking the current tab goes to the root pane alone; the owner is neither asked nor told.
  if (d->current == self) {
    if (Obj* r = rootPaneOf(self)) r->send("RSwK"_fc, self);
    return;
  }
  // Looked up at release time because tabs may have been inserted or removed since the press; -1
  // means this tab is no longer listed.
  const int32_t i = indexOf(d, self);
  if (i >= 0) x->tabs->send("TGix"_fc, i);
}

void tabIndexCancelCapture(Obj* self) {
  TabsIndexData* x = X(self);
  if (!x->tracking) return;
  // Cleared before 'IMRl' is sent, so that a cancel arriving in response stops at the test above.
  x->tracking = x->pressed = 0;
  if (Obj* r = rootPaneOf(self)) r->send("IMRl"_fc);
  self->send("ISDw"_fc, 0);
}

void tabIndexKeyVate(Obj* self, Obj*, Obj*, intptr_t) {
  // The focus rectangle in tabIndexUpdate depends on iflKeysink, so a focus change needs a redraw.
  if (hasLabel(self)) self->send("ISDw"_fc, 0);
}

// Acts for the current, focused tab of a pane with at least two tabs. Unmodified keys are tried as
// arrows, then as digits, and last as mnemonics; Alt alone goes straight to the mnemonics. The
// switch itself is left to 'TGix', so the owner can still refuse.
intptr_t tabIndexOpKeyAfter(Obj* self, uint32_t flags, int32_t key) {
  TabsIndexData* x = X(self);
  if (!x->tabs || !hasLabel(self) || !(flags & ueKeyDown)) return 0;
  TabsData* d = T(x->tabs);
  if (d->current != self || d->count < 2 || !(I(self)->flags & iflKeysink)) return 0;
  const int32_t cur = indexOf(d, self);
  if (cur < 0) {
    TABS_FAIL();
    return 0;
  }
  const uint32_t mods = flags & (ueShift | ueControl | ueAlt);
  if (!mods) {
    if (key == 0x25 || key == 0x27) {
      const int32_t to = key == 0x25 ? cur - 1 : cur + 1;
      if (to >= 0 && to < d->count) x->tabs->send("TGix"_fc, to);
      return 1;  // the focus stays on the tabs at either end
    }
    int32_t to = -1;
    // 0x31 and 0x61 choose index 0, 0x39 and 0x69 index 8, and 0x30 or 0x60 index 9. A digit
    // beyond the last tab returns 0 without trying the mnemonics.
    if (key >= 0x31 && key <= 0x39) to = key - 0x31;
    else if (key >= 0x61 && key <= 0x69) to = key - 0x61;
    else if (key == 0x30 || key == 0x60) to = 9;
    if (to >= 0) return to < d->count ? x->tabs->send("TGix"_fc, to) : 0;
  }
  if (mods & (ueShift | ueControl)) return 0;
  // Starts after the current tab and wraps: with four tabs and cur 2 it tries 3, 0, 1, 2. Tabs
  // that share a key are therefore visited in turn.
  for (int32_t k = 1; k <= d->count; ++k) {
    const int32_t j = (cur + k) % d->count;
    if (X(d->tabs[j])->key == key) return x->tabs->send("TGix"_fc, j);
  }
  return 0;
}

// Tabs have slanted sides that reach 7 pixels into their neighbours at the bottom. The selected
// tab draws both its slants in full, and its neighbours cut back their shapes to look as if they
// lie behind it.
void tabIndexUpdate(Obj* self, TGraf* graf, TRgn* rgn) {
  TabsIndexData* x = X(self);
  Obj* tabs = x->tabs;
  if (!itemShown(self) || !tabs || !itemShown(tabs)) return;
  self->send("IVlR"_fc, rgn);
  const TabsData* d = T(tabs);
  const int32_t idx = indexOf(d, self);
  // An index of -1 is the filler, whose left neighbour is the last tab.
  Obj* prev = idx > 0 ? d->tabs[idx - 1] : idx < 0 && d->count > 0 ? d->tabs[d->count - 1] : nullptr;
  Obj* next = idx >= 0 && idx + 1 < d->count ? d->tabs[idx + 1] : nullptr;
  const bool joinLeft = prev && !x->selected;
  const bool prevSelected = prev && X(prev)->selected;
  const bool nextSelected = next && X(next)->selected;
  const bool first = idx == 0;
  const TRect r = I(self)->rect;
  const TRect S = I(tabs)->rect;
  const int32_t L = r.left, Tp = r.top, R = r.right, B = r.bottom;

  TGrafFact f(self, graf, 1, 0);
  TGraf* g = f();
  TRgn clip;
  // The first tab's clip reaches to the pane's left edge, because it also draws the base line in
  // front of the strip.
  clip.DefineRect(TRect(first ? S.left : L - (joinLeft ? 0 : 7), Tp, R + (nextSelected ? 0 : 7) + 1, B));
  g->SetClipRgn(&clip);

  if (!hasLabel(self)) {
    line(g, 15, L + 7, B - 1, R, B - 1);
    return;
  }
  const int32_t style = x->selected ? 38 : x->pressed ? 80 : 37;
  // Six points suffice: four corners plus one extra point for each side that is cut back.
  POINT pts[6];
  int n = 0;
  pts[n++] = POINT{L + 5, Tp};
  pts[n++] = POINT{R - 5, Tp};
  if (nextSelected) pts[n++] = POINT{R, Tp + 10};
  pts[n++] = POINT{nextSelected ? R - 7 : R + 7, B};
  pts[n++] = POINT{joinLeft ? L + 7 : L - 7, B};
  // This is where the neighbour's slant from (L - 5, Tp) to (L + 7, B) crosses L: 5 of 12 pixels
  // across is about 10 of 25 down.
  if (joinLeft) pts[n++] = POINT{L, Tp + 10};
  if (HDC dc = g->Dc()) {
    HBRUSH brush = CreateSolidBrush(TColor::PaletteRef(backOf(style)));
    HGDIOBJ oldBrush = SelectObject(dc, brush);
    // Without the null pen, Polygon would outline the shape as well; the edges are drawn
    // separately below.
    HGDIOBJ oldPen = SelectObject(dc, GetStockObject(NULL_PEN));
    Polygon(dc, pts, n);
    // The old objects go back first, because a brush must not be deleted while it is selected into
    // a device context.
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    DeleteObject(brush);
  }
  const int32_t light = x->selected || x->pressed ? 15 : 14;
  if (joinLeft) {
    line(g, 13, L - 5, Tp, L + 7, B);
    if (prevSelected) line(g, 1, L - 4, Tp, L + 8, B);
  } else {
    line(g, light, L - 7, B, L + 5, Tp);
  }
  line(g, light, L + 5, Tp, R - 5, Tp);
  line(g, 13, R - 5, Tp, R + 7, B);
  line(g, x->selected ? 1 : backOf(kRootStyle), R - 4, Tp, R + 8, B);
  if (nextSelected) line(g, 15, R + 5, Tp, R - 7, B);

  TString label = *x->label;
  if (!itemEnabled(self)) {
    TString dim(u"$[13]");
    dim.Append(label);
    dim.Append(TString(u"$[14]"));
    label = dim;
  }
  g->TextSetDrawstyle(style, 0);
  g->TextFill(label, r, kTextCenter | kTextVCenter);
  if (I(self)->flags & iflKeysink) {
    TPoint size{};
    g->TextDimen(label, MaxRect, 0, &size);
    // Centres the frame on the text with 2 pixels to spare at the sides: in a tab 80 wide, a text
    // of 48 starts at 16, so the frame runs from L + 14 to L + 66.
    TRect fr(L + (r.Width() - size.x) / 2 - 2, Tp + (r.Height() - size.y) / 2 - 1, 0, 0);
    fr.right = fr.left + size.x + 4;
    fr.bottom = fr.top + size.y + 2;
    g->FocusRect(fr);
  }
  const int32_t bl = joinLeft ? L + 7 : L - 7;
  const int32_t br = nextSelected ? R - 7 : R + 7;
  // The selected tab's base line takes the pane's own background colour, so the tab seems to open
  // into the content; the others get a visible line.
  line(g, x->selected ? backOf(I(tabs)->styleNr) : 15, bl, B - 1, br, B - 1);
  if (first) line(g, 15, S.left, B - 1, bl, B - 1);
}

void TabsIndexClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<tabIndexSetup>);
  ModDefine(c, "Dspo"_fc, Hnd<tabIndexDispose>);
  ModDefine(c, "SGet"_fc, Hnd<tabIndexStringGet>);
  ModDefine(c, "tsMS"_fc, Hnd<tabIndexMinWidth>);
  ModDefine(c, "ICBK"_fc, Hnd<tabIndexCanBeKeysink>);
  ModDefine(c, "ICDw"_fc, Hnd<tabIndexClickDown>);
  ModDefine(c, "IMMv"_fc, Hnd<tabIndexMouseMoved>);
  ModDefine(c, "ICUp"_fc, Hnd<tabIndexClickUp>);
  ModDefine(c, "ICCp"_fc, Hnd<tabIndexCancelCapture>);
  ModDefine(c, "IKVt"_fc, Hnd<tabIndexKeyVate>);
  ModDefine(c, "IOpA"_fc, Hnd<tabIndexOpKeyAfter>);
  ModDefine(c, "IUpd"_fc, Hnd<tabIndexUpdate>);
}

void TabsIndexBootProc(Obj* boot, ClassData* parent) {
  // The last argument receives the built class, on which X and the pass calls of the tab handlers
  // depend.
  ModBootClass(boot, parent, "@tsI"_fc, 1, sizeof(TabsIndexData), TabsIndexClassBuild, &gTabsIndexClass);
}
void TabsBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@tsp"_fc, 1, sizeof(TabsData), TabsClassBuild, &gTabsClass);
}

// The tab builds on '@itm' and the pane on '@pan'.
Obj* gTabsIndexBoot = MakeBoot("@itm"_fc, TabsIndexBootProc);
Obj* gTabsBoot = MakeBoot("@pan"_fc, TabsBootProc);

}  // namespace

// Both return a pointer into the item itself, not a copy, so changes act on the live item and the
// caller must not free it.
TabsData* TabsDataOf(ModuleData* tabs) { return T(tabs); }
TabsIndexData* TabsIndexDataOf(ModuleData* tab) { return X(tab); }
