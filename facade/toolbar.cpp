// Tool bars: rows of tool-bar buttons and separators bound to command targets.
#include "facade/toolbar.h"

#include <algorithm>
#include <new>

#include "facade/controls.h"

// Builds and runs a row of buttons and separators whose clicks go to bound target objects. Text
// lines are parsed into children keyed by a four-character signature, and the same signature finds
// the button and its entry in the target dictionary. Set-up first adds the class-wide list, then
// resets the count of added children, so that a later replace removes only what came after. 'TLFx'
// sizes the row and has to run before the placed slots have any height. A click arrives at 'CtlH',
// which looks up the target and forwards the signature to it.
ClassData* gToolBarClass = nullptr;

namespace {

// A macro rather than a function, so that __LINE__ gives the place of the failure.
#define TLB_FAIL() ::Debug("facade/toolbar", __LINE__)

using Obj = ModuleData;

constexpr int32_t kSeparatorLineStyle = 3;
constexpr int32_t kToolBarStyle = 77;

ToolBarData* T(Obj* o) { return SliceOf<ToolBarData>(o, gToolBarClass); }
ItemContData* C(Obj* o) { return ItemContDataOf(o); }
ItemData* I(Obj* o) { return ItemDataOf(o); }
Obj* childAt(Obj* self, int32_t i) { return FromWord<Obj*>(C(self)->order.At(i)); }
// Null when no child carries the signature; the callers turn that into a 0 answer.
Obj* buttonOf(Obj* self, uint32_t sig) {
  intptr_t b = 0;
  return C(self)->byKey.LookupOwn(sig, &b) ? FromWord<Obj*>(b) : nullptr;
}
// The null test matters while the button class is not built yet: no child counts as a button then.
bool isButton(Obj* child) { return gTBButtonClass && IsKindOf(child, gTBButtonClass); }

// The four characters as ANSI bytes read big-endian; a unit outside the code page gives '?'.
uint32_t signatureOf(const TString& line) {
  // "OPEN" gives 0x4F50454E: each step shifts the earlier characters up by one byte. The caller
  // has made sure that four characters exist.
  uint32_t sig = 0;
  for (int i = 0; i < 4; ++i) {
    const char16_t u = line.GetAt(i);
    sig = (sig << 8) | (u < 0x100 ? uint32_t(u) : uint32_t('?'));
  }
  return sig;
}

// The largest best rectangle of the buttons: the common button width and height.
TPoint commonButtonSize(Obj* self) {
  // Width and height are maximised separately, so buttons of 30x20 and 26x22 give 30x22, a size
  // neither of them has. Without buttons the result is 0x0.
  TPoint size{0, 0};
  for (int32_t i = 0; i < C(self)->count; ++i) {
    Obj* child = childAt(self, i);
    if (!isButton(child)) continue;
    TRect r;
    if (!child->send("IBRt"_fc, &r, nullptr, nullptr)) continue;
    size.x = std::max(size.x, r.Width());
    size.y = std::max(size.y, r.Height());
  }
  return size;
}

// The band: the tool bar's rectangle cut to its height.
TRect bandOf(Obj* self) {
  TRect band = I(self)->rect;
  band.bottom = std::min(band.bottom, band.top + T(self)->height);
  return band;
}

// Turns one line into a child. "SAVE12\tSave\tSave file" gives the key "SAVE", icon 12, label
// "Save" and tooltip "Save file"; "SAVESave" has no tab, so everything after the key is the label
// and the icon stays 0.
void addLine(Obj* self, const TString& line) {
  if (line.Length() < 4) {
    TLB_FAIL();
    return;
  }
  const uint32_t sig = signatureOf(line);
  const TString rest = line.Mid(4, intptr_t(line.Length()) - 4);
  if (rest.Length() >= 2 && rest.GetAt(0) == u'(' && rest.GetAt(1) == u'-') {
    self->send("ICAd"_fc, sig, -1, kToolSeparatorWidth, gLine3DClass, kSeparatorLineStyle);
    return;
  }
  int32_t icon = 0;
  TString label = rest, tooltip;
  bool hasTooltip = false;
  const intptr_t tab = rest.FindChar(u'\t');
  if (tab >= 0) {
    // SScanf takes its destinations as an array of words; only the first is filled, as the format
    // has one field. Text before the tab that is no number falls back to icon 0.
    const intptr_t w[10] = {ToWord(&icon)};
    if (rest.Left(tab).SScanf(TString(u"%d"), w) < 1) icon = 0;
    label = rest.Mid(tab + 1, intptr_t(rest.Length()) - tab - 1);
    const intptr_t tab2 = label.FindChar(u'\t');
    // The label still holds the tooltip here, so the tooltip has to be copied out before the label
    // is cut.
    if (tab2 >= 0) {
      tooltip = label.Mid(tab2 + 1, intptr_t(label.Length()) - tab2 - 1);
      label = label.Left(tab2);
      hasTooltip = true;
    }
  }
  Obj* b = FromWord<Obj*>(self->send("ICAd"_fc, sig, -1, 0, gTBButtonClass, icon, 0));
  if (!b) return;
  b->send("SSet"_fc, &label);
  if (hasTooltip) b->send("ISTl"_fc, &tooltip);
  // A button begins greyed unless its signature already has a target.
  intptr_t target = 0;
  // Targets outlive the buttons removed by 'ICRA', so a button added again under a bound signature
  // starts enabled.
  if (!T(self)->targets.LookupOwn(sig, &target)) b->send("ITEn"_fc, 0);
}

// ---- Handlers ---------------------------------------------------------------------------------

intptr_t tlbSetup(Obj* self, Obj* owner, intptr_t, uint32_t flags) {
  // Constructs the data in the object's own slice. The set-up mark tells tlbDispose that there is
  // something to destroy, so an object that never got this far skips the destructor.
  ToolBarData* t = new (T(self)) ToolBarData();
  SliceState(self, gToolBarClass) |= kSliceSetUp;
  const intptr_t res = gToolBarClass->pass("Setu"_fc, owner);
  self->send("ISSN"_fc, kToolBarStyle);
  t->flags = flags | 1;
  t->height = kToolStartHeight;
  if (!(flags & tbfNoClassButtons)) {
    ToolBarClassData* cd = ToolBarClassDataOf();
    self->send("TLAF"_fc, &cd->classButtons, 0);
    // While the class's lines are added the count grows, which keeps them in text order. Back at
    // 0, it leaves them outside the group that 'ICRA' removes, and later additions go in to their
    // left.
    t->fixedCount = 0;
    // The buttons must exist by now: 'TLEn' drops a target whose signature has no button.
    for (int i = cd->classTargets.Count() - 1; i >= 0; --i)
      self->send("TLEn"_fc, cd->classTargets.KeyAt(i), cd->classTargets.ValueAt(i));
  }
  return res;
}

intptr_t tlbDispose(Obj* self) {
  if (SliceState(self, gToolBarClass) & kSliceSetUp) {
    T(self)->~ToolBarData();
    SliceState(self, gToolBarClass) |= kSliceTornDown;
  }
  return gToolBarClass->pass("Dspo"_fc);
}

// A null text with replace set just clears the added buttons. A newline at the end makes no extra
// line, but an empty line in the middle reaches addLine and is reported as too short.
void tlbAddFromText(Obj* self, const TString* text, int replace) {
  if (replace) self->send("ICRA"_fc);
  if (!text) return;
  intptr_t start = 0;
  const intptr_t n = intptr_t(text->Length());
  while (start < n) {
    intptr_t end = text->FindChar(u'\n', start);
    if (end < 0) end = n;
    TString line = text->Mid(start, end - start);
    // Accepts CR LF text: without this the label or tooltip would end in a carriage return.
    if (line.Length() && line.GetAt(intptr_t(line.Length()) - 1) == u'\r') line = line.Left(intptr_t(line.Length()) - 1);
    addLine(self, line);
    start = end + 1;
  }
}

// Binding and enabling go together, so an enabled state set here implies a target. The dictionary
// holds a plain pointer; a null target removes it and greys the button.
intptr_t tlbEnable(Obj* self, uint32_t sig, Obj* target) {
  Obj* b = buttonOf(self, sig);
  if (!b) return 0;
  if (target) {
    T(self)->targets.Define(sig, ToWord(target));
    b->send("ITEn"_fc, 1);
  } else {
    T(self)->targets.Undefine(sig);
    b->send("ITEn"_fc, 0);
  }
  return 1;
}

intptr_t tlbStick(Obj* self, uint32_t sig, uint32_t bits, int32_t direction) {
  Obj* b = buttonOf(self, sig);
  if (!b) return 0;
  b->send("CtSk"_fc, bits, direction);
  return 1;
}

intptr_t tlbPress(Obj* self, uint32_t sig) {
  Obj* b = buttonOf(self, sig);
  if (!b) return 0;
  b->send("ISCk"_fc, 0, 1);
  return 1;
}

// The height is stored before the loop because tlbPlace reads it for each slot. With a common size
// of 30x22 the height becomes 30, and each slot is 22 high again after the inset of 4 on both
// sides. Separators keep their present width.
void tlbFix(Obj* self) {
  const TPoint common = commonButtonSize(self);
  T(self)->height = common.y + 2 * kToolBandInset;
  for (int32_t i = 0; i < C(self)->count; ++i) {
    Obj* child = childAt(self, i);
    const int32_t width = isButton(child) ? common.x : I(child)->rect.Width();
    TRect r;
    self->send("ICPA"_fc, i, width, &r);
    child->send("ISRt"_fc, &r);
  }
}

intptr_t tlbHit(Obj* self, Obj* button, uint32_t flags) {
  const uint32_t sig = uint32_t(ItemContKeyOf(self, button));
  intptr_t t = 0;
  if (!sig || !T(self)->targets.LookupOwn(sig, &t) || !t) return 0;
  Obj* target = FromWord<Obj*>(t);
  // Asks first whether the target handles the signature itself, and otherwise sends the general
  // 'TLHt' with the same arguments.
  if (target->send("LkUp"_fc, sig)) return target->send(sig, sig, self, flags);
  return target->send("TLHt"_fc, sig, self, flags);
}

intptr_t tlbAdd(Obj* self, intptr_t key, int32_t index, int32_t width, ClassData* cls, intptr_t a0, intptr_t a1,
                intptr_t a2, intptr_t a3, intptr_t a4, intptr_t a5) {
  ToolBarData* t = T(self);
  // A negative index means the end of the added group, not the end of the row.
  if (index < 0) index = t->fixedCount;
  // Decided before the insertion. With two added children, index 1 or 2 joins the group and makes
  // it three, while index 3 lies beyond it and leaves the count alone.
  const bool fixed = t->fixedCount >= index;
  Obj* child = FromWord<Obj*>(gToolBarClass->pass("ICAd"_fc, key, index, width, cls, a0, a1, a2, a3, a4, a5));
  if (!child) return 0;
  if (fixed) ++t->fixedCount;
  child->send("ISRz"_fc, 0, iflStretchWidth | iflStretchHeight);
  child->send("ISAK"_fc, -1);
  return ToWord(child);
}

// The inherited handler gives the horizontal place; the vertical one is replaced by the band less
// its inset. At the starting height of 8 the slot is 0 high, until 'TLFx' sets the real height.
intptr_t tlbPlace(Obj* self, int32_t index, int32_t width, TRect* out) {
  const bool empty = C(self)->count == 0;
  TRect r;
  intptr_t right = gToolBarClass->pass("ICPA"_fc, index, width, &r);
  const int32_t top = I(self)->rect.top;
  r.top = top + kToolBandInset;
  r.bottom = top + T(self)->height - kToolBandInset;
  // The first child is moved in by the inset, so the returned right edge must be taken again from
  // the moved rectangle.
  if (empty) {
    r.Offset(kToolBandInset, 0);
    right = r.right;
  }
  if (out) *out = r;
  return right;
}

void tlbRemoveAdded(Obj* self) {
  ToolBarData* t = T(self);
  ItemContData* c = C(self);
  const int32_t n = std::min(t->fixedCount, c->count);
  int32_t total = 0;
  // The widths are summed first, since the children are gone after the next loop. That loop runs
  // from right to left so that the remaining indexes stay valid.
  for (int32_t i = 0; i < n; ++i) total += I(childAt(self, i))->rect.Width();
  for (int32_t i = n - 1; i >= 0; --i) childAt(self, i)->send("Dspo"_fc);  // leaves the row
  ItemContShift(self, 0, total, false);
  t->fixedCount = 0;
}

// Erases only the inner band minus the children's rectangles, so the buttons are not wiped before
// they are drawn.
void tlbEraseUnused(Obj* self, TGraf* graf) {
  TRect inner = bandOf(self);
  inner.InflateRect(-kToolBandInset, -kToolBandInset);
  if (inner.IsEmpty() || !itemShown(self)) return;
  TRgn rgn;
  rgn.DefineRect(inner);
  for (int32_t i = 0; i < C(self)->count; ++i) {
    TRgn cr;
    cr.DefineRect(I(childAt(self, i))->rect);
    rgn.Diff(cr);
  }
  if (rgn.IsEmpty()) return;
  TGrafFact f(self, graf, 1, 0);
  f()->TextSetDrawstyle(I(self)->styleNr, 0);
  f()->EraseRgn(rgn);
}

// Gaps are erased first, then the inherited update draws the children clipped to the inner band,
// and the frame comes last. A null region means the whole band.
void tlbUpdate(Obj* self, TGraf* graf, TRgn* rgn) {
  if (!itemShown(self)) return;
  const TRect band = bandOf(self);
  TRgn b;
  b.DefineRect(band);
  if (rgn) b.Intersect(*rgn);
  self->send("IVlR"_fc, &b);
  self->send("ICEU"_fc, graf);
  TRect inner = band;
  inner.InflateRect(-kToolBandInset, -kToolBandInset);
  TRgn in;
  in.DefineRect(inner);
  if (rgn) in.Intersect(*rgn);
  gToolBarClass->pass("IUpd"_fc, graf, &in);
  TGrafFact f(self, graf, 1, 0);
  f.PrepareItem(self, rgn, 0);
  DrawItemFrame(self, f(), &band, 2);
}

void tlbAdjustKept(Obj*, TRect* r) {
  if (r) r->right -= 2;
}

// Two buttons with a common size of 30x22 and one separator give 8 + 60 + 6 = 74 by 30. A child of
// another kind adds no width.
intptr_t tlbBestRect(Obj* self, TRect* out) {
  if (!out) return 0;
  const TPoint common = commonButtonSize(self);
  int32_t width = 2 * kToolBandInset;
  for (int32_t i = 0; i < C(self)->count; ++i) {
    Obj* child = childAt(self, i);
    if (isButton(child)) width += common.x;
    else if (gLine3DClass && IsKindOf(child, gLine3DClass)) width += kToolSeparatorWidth;
  }
  *out = TRect(0, 0, width, common.y + 2 * kToolBandInset);
  return 1;
}

intptr_t tlbTint(Obj* self, int mode) {
  // Lays the row out before the inherited handler runs, so that it works with final rectangles.
  if (I(self)->showLevel == -1 && (mode > 0 || mode == -2)) self->send("TLFx"_fc);
  return gToolBarClass->pass("ITnt"_fc, mode);
}

// Class level.
void tlbClassAddFromText(Obj*, const TString* text, int replace) {
  // Changes the shared list only; bars already set up keep their buttons, as the list is read in
  // tlbSetup.
  ToolBarClassData* cd = ToolBarClassDataOf();
  if (replace) cd->classButtons = text ? *text : TString();
  else if (text) cd->classButtons.Append(*text);
}

void tlbClassEnable(Obj*, uint32_t sig, Obj* target) { ToolBarClassDataOf()->classTargets.Define(sig, ToWord(target)); }

void ToolBarClassBuild(ClassData* c) {
  // The call constructs the static class data when the class is built.
  ToolBarClassDataOf();
  ModDefine(c, "Setu"_fc, Hnd<tlbSetup>);
  ModDefine(c, "Dspo"_fc, Hnd<tlbDispose>);
  ModDefine(c, "TLAF"_fc, Hnd<tlbAddFromText>);
  ModDefine(c, "TLEn"_fc, Hnd<tlbEnable>);
  ModDefine(c, "TLSt"_fc, Hnd<tlbStick>);
  ModDefine(c, "TLPr"_fc, Hnd<tlbPress>);
  ModDefine(c, "TLFx"_fc, Hnd<tlbFix>);
  ModDefine(c, "CtlH"_fc, Hnd<tlbHit>);
  ModDefine(c, "ICAd"_fc, Hnd<tlbAdd>);
  ModDefine(c, "ICPA"_fc, Hnd<tlbPlace>);
  ModDefine(c, "ICRA"_fc, Hnd<tlbRemoveAdded>);
  ModDefine(c, "ICEU"_fc, Hnd<tlbEraseUnused>);
  ModDefine(c, "IUpd"_fc, Hnd<tlbUpdate>);
  ModDefine(c, "IAdB"_fc, Hnd<tlbAdjustKept>);
  ModDefine(c, "IBRt"_fc, Hnd<tlbBestRect>);
  ModDefine(c, "ITnt"_fc, Hnd<tlbTint>);
  ModDefineClass(c, "TLAF"_fc, Hnd<tlbClassAddFromText>);
  ModDefineClass(c, "TLEn"_fc, Hnd<tlbClassEnable>);
}

void ToolBarBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@tlb"_fc, 1, sizeof(ToolBarData), ToolBarClassBuild, &gToolBarClass);
}

Obj* gToolBarBoot = MakeBoot("@bcn"_fc, ToolBarBootProc);

}  // namespace

ToolBarData* ToolBarDataOf(ModuleData* bar) { return T(bar); }

ToolBarClassData* ToolBarClassDataOf() {
  static ToolBarClassData data;
  return &data;
}
