// Buttons, check boxes, radio buttons, labels, links, group boxes and 3-D lines.
#include "facade/controls.h"

#include "facade/wind.h"

#include <algorithm>
#include <new>

#include "spine/progstate.h"

ClassData* gButtonClass = nullptr;
ClassData* gPushButtonClass = nullptr;
ClassData* gStateButtonClass = nullptr;
ClassData* gTBButtonClass = nullptr;
ClassData* gCheckBoxClass = nullptr;
ClassData* gRadioButtonClass = nullptr;
ClassData* gStaticTextClass = nullptr;
ClassData* gLinkClass = nullptr;
ClassData* gGroupBoxClass = nullptr;
ClassData* gLine3DClass = nullptr;

namespace {

#define CTL_FAIL() ::Debug("facade/controls", __LINE__)

using Obj = ModuleData;

// A label is one line drawn from the left-top of its rectangle.
constexpr uint32_t kLabelFlags = 0;
constexpr int32_t kSpaceKey = 32;

struct StateButtonData {
  TString names[2];
};
struct TBButtonData {
  int32_t iconId = 0;
  int32_t iconShade = 0;
};
struct RadioData {
  intptr_t radioGroup = 0;
};
struct StaticTextData {
  int32_t clickable = 0;
  int32_t drawFlags = 0;
  int32_t transparent = 0;
};
struct GroupBoxData {
  TString* title = nullptr;
  int32_t boxStyle = 0;
};
struct Line3DData {
  int32_t lineStyle = 0;
};

ButtonData* B(Obj* o) { return SliceOf<ButtonData>(o, gButtonClass); }
StateButtonData* SB(Obj* o) { return SliceOf<StateButtonData>(o, gStateButtonClass); }
TBButtonData* TB(Obj* o) { return SliceOf<TBButtonData>(o, gTBButtonClass); }
RadioData* RB(Obj* o) { return SliceOf<RadioData>(o, gRadioButtonClass); }
StaticTextData* ST(Obj* o) { return SliceOf<StaticTextData>(o, gStaticTextClass); }
GroupBoxData* GB(Obj* o) { return SliceOf<GroupBoxData>(o, gGroupBoxClass); }
Line3DData* L3(Obj* o) { return SliceOf<Line3DData>(o, gLine3DClass); }

ItemData* I(Obj* o) { return ItemDataOf(o); }
const TRect& rectOf(Obj* o) { return I(o)->rect; }

void wrapDisabled(TString* s) {
  TString w(u"$[13]");
  w.Append(*s);
  w.Append(TString(u"$[14]"));
  *s = w;
}

// A polyline in one palette colour; each segment leaves out its end point.
void poly(TGraf* g, int32_t color, std::initializer_list<TPoint> pts) {
  g->SetPen(TPen{color, 1});
  auto it = pts.begin();
  g->MoveTo(it->x, it->y);
  for (++it; it != pts.end(); ++it) g->LineTo(it->x, it->y);
}

TPoint measure(TGraf* g, const TString& text, const TRect& in, uint32_t flags) {
  TPoint size{};
  g->TextDimen(text, in, flags, &size);
  return size;
}

// ---- Button ----------------------------------------------------------------------------------

intptr_t btnSetup(Obj* self, Obj* owner) {
  ButtonData* b = new (B(self)) ButtonData();
  b->name = new TString();
  const intptr_t res = gButtonClass->pass("Setu"_fc, owner);
  b->stateCount = 1;
  self->send("ISSN"_fc, 32);
  return res;
}

intptr_t btnDispose(Obj* self) {
  ButtonData* b = B(self);
  delete b->name;
  b->name = nullptr;
  return gButtonClass->pass("Dspo"_fc);
}

void btnSetName(Obj* self, const TString* src) {
  ButtonData* b = B(self);
  TString parsed;
  b->hotkey = int32_t(self->cls->send("CtPH"_fc, src ? src : &parsed, &parsed, 1));
  if (b->name && parsed.Compare(*b->name, 1) != 0) {
    *b->name = parsed;
    self->send("ISDw"_fc);
  }
}

void btnGetName(Obj* self, TString* out) {
  if (!out) return;
  ButtonData* b = B(self);
  *out = b->name ? *b->name : TString();
  if (!itemEnabled(self)) wrapDisabled(out);
}

intptr_t btnClassParse(Obj*, const TString* src, TString* out, int markup) {
  if (!src || !out) return 0;
  return btnParseForHotkey(*src, out, markup);
}

intptr_t btnSetFlagsOnMove(Obj* self, const TPoint* p) {
  ButtonData* b = B(self);
  if (!(b->btnFlags & bfTrack)) return 0;
  const bool inside = p && rectOf(self).PtInRect(*p);
  if (inside == ((b->btnFlags & bfInside) != 0)) return 0;
  b->btnFlags ^= bfDown;
  return 1;
}

void btnSetStateCount(Obj* self, int32_t n) { B(self)->stateCount = n; }

intptr_t btnSetState(Obj* self, int32_t s) {
  ButtonData* b = B(self);
  if (s < 0 || s >= b->stateCount || s == b->state) return 0;
  b->state = s;
  self->send("CtSI"_fc);
  return 1;
}

intptr_t btnGetState(Obj* self) { return B(self)->state; }
void btnStateChanged(Obj* self) { self->send("IIvl"_fc, 0); }

intptr_t btnSetValue(Obj* self, int32_t v) {
  int32_t s = 1;
  if (v < 0) s = B(self)->stateCount < 3 ? 1 : 2;
  else if (v == 0) s = 0;
  return self->send("CtSS"_fc, s);
}

intptr_t btnGetValue(Obj* self) {
  const int32_t s = int32_t(self->send("CtGS"_fc));
  return s == 2 ? -1 : s == 1 ? 1 : 0;
}

void btnPress(Obj* self, uint32_t flags) {
  if (!itemShown(self) || !itemEnabled(self)) return;
  ButtonData* b = B(self);
  if (b->respItem && b->respItem->send("IAcK"_fc, 0))
    if (Obj* r = itemRootPane(self)) r->send("RSwK"_fc, b->respItem);
  self->send("ISAb"_fc, "CtlH"_fc, self, flags);
}

void btnStick(Obj* self, uint32_t bits, int direction) {
  ButtonData* b = B(self);
  const uint32_t old = b->btnFlags;
  b->btnFlags &= ~(bfStick | bfStickDown);
  if (bits) b->btnFlags |= bits;
  else direction = 1;
  if (direction > 0) b->btnFlags &= ~bfDown;
  else if (direction < 0) b->btnFlags |= bfDown;
  if ((old ^ b->btnFlags) & bfDown) self->send("ISDw"_fc);
}

void btnSetHotkey(Obj* self, int32_t k) { B(self)->hotkey = k; }
intptr_t btnGetHotkey(Obj* self) { return B(self)->hotkey; }
void btnSetResponse(Obj* self, Obj* item, int32_t mode) {
  B(self)->respItem = item;
  B(self)->respMode = mode;
}
void btnSetForwarded(Obj* self, int32_t on) { B(self)->forwarded = on; }

intptr_t btnAcceptKeysink(Obj*, intptr_t arg) {
  if (!ProgGetOption("TabQ"_fc)) return 0;
  return gButtonClass->pass("IAcK"_fc, arg);
}

// Hands a mouse event on to the response item in mode 1, at its left-top corner (one pixel
// up and left when the real point is outside this button).
template <class Send>
void forward(Obj* self, const TPoint* p, Send send) {
  ButtonData* b = B(self);
  Obj* r = b->respItem;
  if (!r || b->respMode != 1 || !itemShown(r) || !itemEnabled(r)) return;
  TRect rr;
  r->send("IGRt"_fc, &rr);
  TPoint at = rr.LeftTop();
  if (!p || !rectOf(self).PtInRect(*p)) {
    at.x -= 1;
    at.y -= 1;
  }
  r->send("CtFM"_fc, 1);
  send(r, &at);
  r->send("CtFM"_fc, 0);
}

void btnClickDown(Obj* self, const TPoint* p, uint32_t flags) {
  ButtonData* b = B(self);
  if (!(flags & ueLeftButton)) return;
  const uint32_t f = b->btnFlags;
  if ((f & bfNoClick) || (f & bfTrack) || ((f & bfStickDown) && (f & bfDown))) return;
  b->btnFlags |= bfTrack | bfInside;
  b->btnFlags ^= bfDown;
  if (!b->forwarded) {
    b->btnFlags |= bfCapture;
    self->send("IMCp"_fc, self);
  }
  self->send("CtSI"_fc);
  forward(self, p, [&](Obj* r, TPoint* at) { r->send("ICDw"_fc, at, flags); });
}

void btnMouseMoved(Obj* self, const TPoint* p, int same, int32_t origin, uint32_t flags) {
  gButtonClass->pass("IMMv"_fc, p, same, origin, flags);
  if (!same && self->send("ctSF"_fc, p)) self->send("CtSI"_fc);
  ButtonData* b = B(self);
  if (p && rectOf(self).PtInRect(*p)) b->btnFlags |= bfInside;
  else b->btnFlags &= ~bfInside;
  forward(self, p, [&](Obj* r, TPoint* at) { r->send("IMMv"_fc, p ? at : nullptr, same, -2, flags); });
}

void btnClickUp(Obj* self, const TPoint* p, uint32_t flags) {
  ButtonData* b = B(self);
  if (!(flags & ueLeftButton) || !(b->btnFlags & bfTrack)) return;
  // The release point itself decides inside: a release outside with no move before it
  // (a key's simulated release) must not press.
  if (p) {
    const bool inside = rectOf(self).PtInRect(*p);
    if (inside != ((b->btnFlags & bfInside) != 0)) {
      b->btnFlags ^= bfDown | bfInside;
    }
  }
  const uint32_t oldDown = b->btnFlags & bfDown;
  if (b->btnFlags & bfCapture) {
    b->btnFlags &= ~bfCapture;
    self->send("IMRl"_fc);
  }
  const bool inside = (b->btnFlags & bfInside) != 0;
  if (inside && !(b->btnFlags & (bfStick | bfStickDown))) b->btnFlags ^= bfDown;
  b->btnFlags &= ~(bfCapture | bfTrack);
  if (oldDown != b->btnFlags) self->send("CtSI"_fc);
  forward(self, p, [&](Obj* r, TPoint* at) { r->send("ICUp"_fc, at, flags); });
  if (inside) self->send("CtlP"_fc, flags);
}

void btnCancelCapture(Obj* self) {
  ButtonData* b = B(self);
  if (b->btnFlags & bfCapture) {
    b->btnFlags &= ~bfCapture;
    self->send("IMRl"_fc);
  }
  if ((b->btnFlags & bfTrack) && (b->btnFlags & bfInside)) b->btnFlags ^= bfDown;
  b->btnFlags &= ~(bfCapture | bfTrack);
  self->send("CtSI"_fc);
  forward(self, nullptr, [&](Obj* r, TPoint*) { r->send("ICCp"_fc); });
}

intptr_t btnOpKey(Obj* self, uint32_t flags, int32_t key) {
  Obj* root = itemRootPane(self);
  if (!root) return 0;
  RootPaneData* rp = RootPaneDataOf(root);
  if (key != kSpaceKey || (flags & ueAlt)) {
    const bool mine = rp->spaceButton == self;
    rp->spaceButton = nullptr;
    if (mine) self->send("ISCk"_fc, 1, 0);
    return 0;
  }
  if (rp->spaceButton == self && (flags & ueKeyDown)) return 1;
  if (flags & ueKeyDown) {
    rp->spaceButton = self;
    self->send("ISCk"_fc, -1, 1);
  } else if (flags & ueKeyUp) {
    rp->spaceButton = nullptr;
    self->send("ISCk"_fc, 1, 1);
  }
  return 1;
}

intptr_t btnMnemonic(Obj* self, uint32_t flags, int32_t key) {
  const int32_t code = key + int32_t((flags & 0x700u) << 16);
  if (!B(self)->hotkey || code != B(self)->hotkey) return 0;
  if (!(flags & ueRepeat)) self->send("ISCk"_fc, 0, 1);
  return 1;
}

void ButtonClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<btnSetup>);
  ModDefine(c, "Dspo"_fc, Hnd<btnDispose>);
  ModDefine(c, "SSet"_fc, Hnd<btnSetName>);
  ModDefine(c, "SGet"_fc, Hnd<btnGetName>);
  ModDefineClass(c, "CtPH"_fc, Hnd<btnClassParse>);
  ModDefine(c, "ctSF"_fc, Hnd<btnSetFlagsOnMove>);
  ModDefine(c, "ctSC"_fc, Hnd<btnSetStateCount>);
  ModDefine(c, "CtSS"_fc, Hnd<btnSetState>);
  ModDefine(c, "CtGS"_fc, Hnd<btnGetState>);
  ModDefine(c, "CtSI"_fc, Hnd<btnStateChanged>);
  ModDefine(c, "CtlS"_fc, Hnd<btnSetValue>);
  ModDefine(c, "CtlG"_fc, Hnd<btnGetValue>);
  ModDefine(c, "CtlP"_fc, Hnd<btnPress>);
  ModDefine(c, "CtSk"_fc, Hnd<btnStick>);
  ModDefine(c, "CtSH"_fc, Hnd<btnSetHotkey>);
  ModDefine(c, "CtGH"_fc, Hnd<btnGetHotkey>);
  ModDefine(c, "ctSR"_fc, Hnd<btnSetResponse>);
  ModDefine(c, "CtFM"_fc, Hnd<btnSetForwarded>);
  ModDefine(c, "IAcK"_fc, Hnd<btnAcceptKeysink>);
  ModDefine(c, "ICDw"_fc, Hnd<btnClickDown>);
  ModDefine(c, "IMMv"_fc, Hnd<btnMouseMoved>);
  ModDefine(c, "ICUp"_fc, Hnd<btnClickUp>);
  ModDefine(c, "ICCp"_fc, Hnd<btnCancelCapture>);
  ModDefine(c, "IOpK"_fc, Hnd<btnOpKey>);
  ModDefine(c, "IOpA"_fc, Hnd<btnMnemonic>);
}

// ---- PushButton ------------------------------------------------------------------------------

intptr_t pbnSetup(Obj* self, Obj* owner) {
  const intptr_t res = gPushButtonClass->pass("Setu"_fc, owner);
  I(self)->flags |= iflRedrawOnWidth | iflRedrawOnHeight;
  B(self)->btnFlags |= bfBevel;
  self->send("ISSN"_fc, 75);
  return res;
}

intptr_t pbnCanBeBold(Obj*) { return 1; }
void pbnBoldChanged(Obj* self, Obj*, Obj*) { self->send("ISDw"_fc); }
intptr_t pbnNoMenu(Obj*) { return 0; }

TRect focusRectOf(Obj* self) {
  TRect r = rectOf(self);
  r.InflateRect(-8, -8);
  return r;
}

intptr_t pbnFocus(Obj* self, Obj* nw, Obj* old, intptr_t flags) {
  if ((nw == self) != (old == self) && itemShown(self)) {
    TGrafFact f(self, nullptr, 0, 0);
    TRgn upd, clip;
    if (Obj* w = itemWindow(self)) w->send("WGRg"_fc, &upd);
    f()->GetClipRgn(&clip);
    clip.Diff(upd);
    f()->SetClipRgn(&clip);
    f()->FocusRect(focusRectOf(self));
  }
  return gPushButtonClass->pass("IKVt"_fc, nw, old, flags);
}

void pbnDraw(Obj* self, TGraf* graf, TRgn* rgn) {
  if (!itemShown(self)) return;
  self->send("IVlR"_fc, rgn);
  ButtonData* b = B(self);
  const uint32_t bf = b->btnFlags;
  const bool down = (bf & bfDown) != 0;
  const bool stuck = (bf & (bfStick | bfStickDown)) != 0;
  TGrafFact f(self, graf, 0, 0);
  TGraf* g = f();
  const TRect r = rectOf(self);
  TString label;
  self->send("SGet"_fc, &label);
  const TPoint sz = measure(g, label, MaxRect, 0);
  TRect tr(r.left + (r.Width() - sz.x) / 2, r.top + (r.Height() - sz.y) / 2, 0, 0);
  tr.right = tr.left + sz.x;
  tr.bottom = tr.top + sz.y;

  if (stuck && down && !(bf & bfTrack)) g->FillRect(r, 2);
  else if (bf & (bfBevel | bfRaised)) g->EraseRect(r);
  else self->send("IErs"_fc, g);
  g->TextSetDrawstyle(I(self)->styleNr, 0);

  if (down) tr.Offset(1, 1);
  g->TextFill(label, tr, 0);
  if (I(self)->flags & iflKeysink) g->FocusRect(focusRectOf(self));

  if (!((bf & (bfBevel | bfRaised)) || (stuck && down))) return;
  const int32_t l = r.left, t = r.top, rr = r.right, bb = r.bottom;
  if (I(self)->flags & iflBold) {
    g->FrameRect(r, 1);
    if (down) {
      TRect in = r;
      in.InflateRect(-2, -2);
      g->FrameRect(in, 13);
    } else {
      poly(g, 1, {{l + 1, bb - 2}, {rr - 2, bb - 2}, {rr - 2, t}});
      poly(g, 16, {{l + 1, bb - 3}, {l + 1, t + 1}, {rr - 2, t + 1}});
      poly(g, 13, {{l + 2, bb - 3}, {rr - 3, bb - 3}, {rr - 3, t + 1}});
    }
    return;
  }
  const bool bevel = (bf & bfBevel) != 0;
  const int32_t d = down ? 1 : 0;
  const int32_t dark = bevel ? 1 : 13;
  poly(g, down ? dark : 16, {{l, bb + d - 2}, {l, t}, {rr + d - 1, t}});
  poly(g, down ? 16 : dark, {{l + d, bb - 1}, {rr - 1, bb - 1}, {rr - 1, t + d - 1}});
  if (bevel) {
    if (down) poly(g, 13, {{l + 1, bb - 2}, {l + 1, t + 1}, {rr - 1, t + 1}});
    else poly(g, 13, {{l + 1, bb - 2}, {rr - 2, bb - 2}, {rr - 2, t}});
  }
}

void PushButtonClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<pbnSetup>);
  ModDefine(c, "ICBB"_fc, Hnd<pbnCanBeBold>);
  ModDefine(c, "INBd"_fc, Hnd<pbnBoldChanged>);
  ModDefine(c, "IKVt"_fc, Hnd<pbnFocus>);
  ModDefine(c, "IUpd"_fc, Hnd<pbnDraw>);
  ModDefine(c, "ICxM"_fc, Hnd<pbnNoMenu>);
}

// ---- StateButton -----------------------------------------------------------------------------

intptr_t sbnSetup(Obj* self, Obj* owner) {
  new (SB(self)) StateButtonData();
  SliceState(self, gStateButtonClass) |= kSliceSetUp;
  const intptr_t res = gStateButtonClass->pass("Setu"_fc, owner);
  B(self)->stateCount = 2;
  return res;
}

intptr_t sbnDispose(Obj* self) {
  if ((SliceState(self, gStateButtonClass) & (kSliceSetUp | kSliceTornDown)) == kSliceSetUp) {
    SB(self)->~StateButtonData();
    SliceState(self, gStateButtonClass) |= kSliceTornDown;
  }
  return gStateButtonClass->pass("Dspo"_fc);
}

void sbnPress(Obj* self, uint32_t flags) {
  ButtonData* b = B(self);
  int32_t next = b->state + 1;
  if (next == b->stateCount) next = 0;
  self->send("CtSS"_fc, next);
  gStateButtonClass->pass("CtlP"_fc, flags);
}

intptr_t sbnSetState(Obj* self, int32_t s) {
  self->send("SSet"_fc, &SB(self)->names[s == 0 ? 0 : 1]);
  return gStateButtonClass->pass("CtSS"_fc, s);
}

void sbnSetStateName(Obj* self, int32_t index, const TString* text) {
  if (index != 0 && index != 1) CTL_FAIL();
  const int32_t slot = index == 0 ? 0 : 1;
  SB(self)->names[slot] = text ? *text : TString();
  ButtonData* b = B(self);
  if (b->state == index) {
    b->state = -1;
    self->send("CtSS"_fc, slot);
  }
}

void StateButtonClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<sbnSetup>);
  ModDefine(c, "Dspo"_fc, Hnd<sbnDispose>);
  ModDefine(c, "CtlP"_fc, Hnd<sbnPress>);
  ModDefine(c, "CtSS"_fc, Hnd<sbnSetState>);
  ModDefine(c, "CtSN"_fc, Hnd<sbnSetStateName>);
}

// ---- TBButton --------------------------------------------------------------------------------

void tbbSetIcon(Obj* self, int32_t icon, int32_t shade) {
  TB(self)->iconId = icon;
  TB(self)->iconShade = shade;
}

intptr_t tbbSetup(Obj* self, Obj* owner, int32_t icon, int32_t shade) {
  new (TB(self)) TBButtonData();
  gTBButtonClass->pass("Setu"_fc, owner);
  B(self)->btnFlags &= ~bfBevel;
  return self->send("CtIc"_fc, icon, shade);
}

intptr_t tbbSetFlagsOnMove(Obj* self, const TPoint* p) {
  ButtonData* b = B(self);
  const uint32_t old = b->btnFlags & (bfHover | bfRaised);
  if (itemEnabled(self) && p && rectOf(self).PtInRect(*p)) b->btnFlags |= bfHover | bfRaised;
  else b->btnFlags &= ~(bfHover | bfRaised);
  const intptr_t moved = gTBButtonClass->pass("ctSF"_fc, p);
  return moved || old != (b->btnFlags & (bfHover | bfRaised)) ? 1 : 0;
}

void tbbGetName(Obj* self, TString* out) {
  if (!out) return;
  ButtonData* b = B(self);
  const TBButtonData* t = TB(self);
  const TString name = b->name ? *b->name : TString();
  if (!t->iconId) {
    *out = name;
  } else {
    const bool stuckDown = (b->btnFlags & (bfStick | bfStickDown)) && (b->btnFlags & bfDown);
    const bool full = (b->btnFlags & bfInside) || !t->iconShade || stuckDown;
    const intptr_t w[10] = {t->iconId, ToWord(&name)};
    out->SPrintf(TString(full ? u"$[$^;*%~d]\n%s" : u"$[$^;*S%~d]\n%s"), w);
  }
  if (!itemEnabled(self)) wrapDisabled(out);
}

intptr_t tbbBestRect(Obj* self, TRect* out) {
  if (!out) return 0;
  TString label;
  self->send("SGet"_fc, &label);
  TGrafFact f(self, nullptr, 0, 0);
  const TPoint sz = measure(f(), label, MaxRect, 0);
  const TRect r = rectOf(self);
  *out = TRect(r.left, r.top, r.left + sz.x + 12, r.top + sz.y + 12);
  return 1;
}

intptr_t tbbCanBeBold(Obj*) { return 0; }

void TBButtonClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<tbbSetup>);
  ModDefine(c, "CtIc"_fc, Hnd<tbbSetIcon>);
  ModDefine(c, "ctSF"_fc, Hnd<tbbSetFlagsOnMove>);
  ModDefine(c, "IBRt"_fc, Hnd<tbbBestRect>);
  ModDefine(c, "ICBB"_fc, Hnd<tbbCanBeBold>);
  ModDefine(c, "SGet"_fc, Hnd<tbbGetName>);
}

// ---- CheckBox and RadioButton: shared geometry -------------------------------------------

// Left offset of the label: 20 for a check box, 17 for a radio button.
int32_t labelOffset(Obj* self) { return IsKindOf(self, gRadioButtonClass) ? 17 : 20; }

intptr_t boxBestRect(Obj* self, TRect* out, const TRect* max, const TRect* min, int32_t extra,
                     int32_t minHeight) {
  if (!out) return 0;
  TString label;
  self->send("SGet"_fc, &label);
  TGrafFact f(self, nullptr, 0, 0);
  const TPoint sz = measure(f(), label, MaxRect, kLabelFlags);
  const TRect r = rectOf(self);
  TRect res(r.left, r.top, r.left + sz.x + extra, r.top + std::max(sz.y, minHeight));
  if (max) {
    TRect m = *max;
    m.MoveTo(res.left, res.top);
    res.Intersection(m);
  }
  if (min) {
    TRect m = *min;
    m.MoveTo(res.left, res.top);
    res.Union(m);
  }
  *out = res;
  return 1;
}

TRect focusFrameOf(Obj* self, TGraf* g) {
  TString label;
  self->send("SGet"_fc, &label);
  const TPoint sz = measure(g, label, MaxRect, kLabelFlags);
  const TRect r = rectOf(self);
  const int32_t x = r.left + labelOffset(self);
  return TRect(x, r.top, x + sz.x + 4, r.top + sz.y + 2);
}

// Draws (an inverting frame) when exactly one of: self is the new focus, self was the old.
void toggleFocusFrame(Obj* self, TGraf* graf, Obj* nw, Obj* old, bool fromDraw) {
  if ((nw == self) == (old == self)) return;
  TGrafFact f(self, graf, 0, 0);
  TGraf* g = f();
  const TRect fr = focusFrameOf(self, g);
  if (fromDraw) {
    TRgn ring, inner;
    ring.DefineRect(fr);
    TRect in = fr;
    in.InflateRect(-1, -1);
    inner.DefineRect(in);
    ring.Diff(inner);
    self->send("IErR"_fc, g, &ring);
  }
  g->FocusRect(fr);
}

intptr_t boxFocus(Obj* self, ClassData* cls, Obj* nw, Obj* old, intptr_t flags) {
  if (itemShown(self)) {
    TRgn upd;
    if (Obj* w = itemWindow(self)) w->send("WGRg"_fc, &upd);
    if (upd.IsEmpty()) toggleFocusFrame(self, nullptr, nw, old, false);
    else self->send("IIvl"_fc, 0);
  }
  return cls->pass("IKVt"_fc, nw, old, flags);
}

void invalLeft(Obj* self, int32_t width) {
  TRect r = rectOf(self);
  r.right = r.left + width;
  TRgn rgn;
  rgn.DefineRect(r);
  self->send("IIvR"_fc, &rgn, 0);
}

// Erases through the parent, draws the label in the text rectangle, then the focus frame.
void drawBoxLabel(Obj* self, TGraf* g, int32_t up) {
  const TRect r = rectOf(self);
  TRect tr(r.left + labelOffset(self), r.top, r.right, r.bottom);
  tr.InflateRect(-4, -2);
  tr.Offset(0, -up);
  self->send("IErs"_fc, g);
  g->TextSetDrawstyle(I(self)->styleNr, 0);  // the erase leaves the owner's style
  TString label;
  self->send("SGet"_fc, &label);
  g->TextFill(label, tr, kLabelFlags);
  if (I(self)->flags & iflKeysink) toggleFocusFrame(self, g, self, nullptr, true);
}

// ---- CheckBox ----------------------------------------------------------------------------------

intptr_t cbxSetup(Obj* self, Obj* owner, int32_t threeState) {
  const intptr_t res = gCheckBoxClass->pass("Setu"_fc, owner);
  B(self)->stateCount = threeState ? 3 : 2;
  return res;
}

void cbxPress(Obj* self, uint32_t flags) {
  ButtonData* b = B(self);
  int32_t next = b->state + 1;
  if (next >= b->stateCount) next = 0;
  self->send("CtSS"_fc, next);
  gCheckBoxClass->pass("CtlP"_fc, flags);
}

void cbxStateChanged(Obj* self) { invalLeft(self, 15); }
intptr_t cbxBestRect(Obj* self, TRect* out, const TRect* max, const TRect* min) {
  return boxBestRect(self, out, max, min, 24, 13);
}
intptr_t cbxFocus(Obj* self, Obj* nw, Obj* old, intptr_t flags) {
  return boxFocus(self, gCheckBoxClass, nw, old, flags);
}

void cbxDraw(Obj* self, TGraf* graf, TRgn* rgn) {
  if (!itemShown(self)) return;
  self->send("IVlR"_fc, rgn);
  TGrafFact f(self, graf, 0, 0);
  TGraf* g = f();
  drawBoxLabel(self, g, 1);
  const TRect r = rectOf(self);
  const int32_t l = r.left, t = r.top;
  const bool off = !itemEnabled(self);
  const bool down = (B(self)->btnFlags & bfDown) != 0;
  const TRect box(l + 3, t + 1, l + 15, t + 13);
  const int w = DrawItemFrame(self, g, &box, 1);
  TRect in = box;
  in.InflateRect(-w, -w);
  g->FillRect(in, off || down ? 4 : 0);
  const intptr_t v = self->send("CtlG"_fc);
  if (v != 1 && v != -1) return;
  const int32_t color = off || v == -1 ? 48 : 1;
  for (int i = 0; i < 3; ++i) poly(g, color, {{l + 6, t + 6 + i}, {l + 8, t + 8 + i}, {l + 13, t + 3 + i}});
}

void CheckBoxClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<cbxSetup>);
  ModDefine(c, "CtlP"_fc, Hnd<cbxPress>);
  ModDefine(c, "CtSI"_fc, Hnd<cbxStateChanged>);
  ModDefine(c, "IBRt"_fc, Hnd<cbxBestRect>);
  ModDefine(c, "IKVt"_fc, Hnd<cbxFocus>);
  ModDefine(c, "IUpd"_fc, Hnd<cbxDraw>);
  ModDefine(c, "ICxM"_fc, Hnd<pbnNoMenu>);
}

// ---- RadioButton -----------------------------------------------------------------------------

// The 12 x 12 circle: 0 none, 1..4 colours 1, 13, 4, 0; 5 interior, 6 dot.
constexpr uint8_t kRadioMap[12][12] = {
    {0, 0, 0, 0, 2, 2, 2, 2, 0, 0, 0, 0}, {0, 0, 2, 2, 1, 1, 1, 1, 2, 2, 0, 0},
    {0, 2, 1, 1, 5, 5, 5, 5, 1, 1, 4, 0}, {0, 2, 1, 5, 5, 5, 5, 5, 5, 3, 4, 0},
    {2, 1, 5, 5, 5, 6, 6, 5, 5, 5, 3, 4}, {2, 1, 5, 5, 6, 6, 6, 6, 5, 5, 3, 4},
    {2, 1, 5, 5, 6, 6, 6, 6, 5, 5, 3, 4}, {2, 1, 5, 5, 5, 6, 6, 5, 5, 5, 3, 4},
    {0, 2, 1, 5, 5, 5, 5, 5, 5, 3, 4, 0}, {0, 2, 3, 3, 5, 5, 5, 5, 3, 3, 4, 0},
    {0, 0, 4, 4, 3, 3, 3, 3, 4, 4, 0, 0}, {0, 0, 0, 0, 4, 4, 4, 4, 0, 0, 0, 0},
};
constexpr int32_t kRadioColors[5] = {-1, 1, 13, 4, 0};

intptr_t rbnSetup(Obj* self, Obj* owner, intptr_t group) {
  new (RB(self)) RadioData();
  gRadioButtonClass->pass("Setu"_fc, owner);
  B(self)->stateCount = 2;
  const intptr_t res = self->send("poAd"_fc, group);
  RB(self)->radioGroup = group;
  return res;
}

void rbnPress(Obj* self, uint32_t flags) {
  if (!itemShown(self) || !itemEnabled(self)) return;
  int32_t changed = 0;
  TransBlock(RB(self)->radioGroup, "ctCS"_fc, self, &changed);
  gRadioButtonClass->pass("CtlP"_fc, flags);
}

void rbnGroupShare(Obj* self, Obj* selected, int32_t* changed) {
  const intptr_t v = self->send("CtlG"_fc);
  const int32_t want = self == selected ? 1 : 0;
  self->send("CtlS"_fc, want);
  if (changed && v != want) *changed = 1;
}

void rbnStateChanged(Obj* self) { invalLeft(self, 12); }
intptr_t rbnBestRect(Obj* self, TRect* out, const TRect* max, const TRect* min) {
  return boxBestRect(self, out, max, min, 21, 12);
}
intptr_t rbnFocus(Obj* self, Obj* nw, Obj* old, intptr_t flags) {
  return boxFocus(self, gRadioButtonClass, nw, old, flags);
}
intptr_t rbnCanBeKeysink(Obj* self, intptr_t traversal) {
  if (traversal && self->send("CtlG"_fc) != 1) return 0;
  return gRadioButtonClass->pass("ICBK"_fc, traversal);
}
intptr_t rbnSimulateClick(Obj* self, int phase, int inside) {
  if (self->send("CtlG"_fc) == 1) return 1;
  return gRadioButtonClass->pass("ISCk"_fc, phase, inside);
}

void rbnDraw(Obj* self, TGraf* graf, TRgn* rgn) {
  if (!itemShown(self)) return;
  self->send("IVlR"_fc, rgn);
  TGrafFact f(self, graf, 0, 0);
  TGraf* g = f();
  drawBoxLabel(self, g, 2);
  const TRect r = rectOf(self);
  const bool off = !itemEnabled(self);
  const bool down = (B(self)->btnFlags & bfDown) != 0;
  const bool on = self->send("CtlG"_fc) == 1;
  const uint8_t inner = off || down ? 3 : 4;
  const uint8_t dot = off ? 3 : on ? 1 : down ? 3 : 4;
  uint8_t map[12][12];
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 12; ++j) {
      const uint8_t c = kRadioMap[i][j];
      map[i][j] = c == 5 ? inner : c == 6 ? dot : c;
    }
  for (uint8_t code = 1; code <= 4; ++code)
    for (int i = 0; i < 12; ++i)
      for (int a = 0; a < 12;) {
        if (map[i][a] != code) {
          ++a;
          continue;
        }
        int e = a;
        while (e + 1 < 12 && map[i][e + 1] == code) ++e;
        poly(g, kRadioColors[code], {{r.left + a, r.top + i}, {r.left + e + 1, r.top + i}});
        a = e + 1;
      }
}

void RadioButtonClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<rbnSetup>);
  ModDefine(c, "CtlP"_fc, Hnd<rbnPress>);
  ModDefine(c, "ctCS"_fc, Hnd<rbnGroupShare>);
  ModDefine(c, "CtSI"_fc, Hnd<rbnStateChanged>);
  ModDefine(c, "IBRt"_fc, Hnd<rbnBestRect>);
  ModDefine(c, "IKVt"_fc, Hnd<rbnFocus>);
  ModDefine(c, "IUpd"_fc, Hnd<rbnDraw>);
  ModDefine(c, "ICBK"_fc, Hnd<rbnCanBeKeysink>);
  ModDefine(c, "ISCk"_fc, Hnd<rbnSimulateClick>);
  ModDefine(c, "ICxM"_fc, Hnd<pbnNoMenu>);
}

// ---- StaticText and Link ---------------------------------------------------------------------

intptr_t stxSetup(Obj* self, Obj* owner, int32_t drawFlags) {
  StaticTextData* s = new (ST(self)) StaticTextData();
  s->drawFlags = drawFlags;
  const intptr_t res = gStaticTextClass->pass("Setu"_fc, owner);
  I(self)->flags &= ~iflKeysinkable;
  I(self)->flags |= drawFlags == 2 ? iflRedrawOnHeight : iflRedrawOnWidth;
  self->send("ISSN"_fc, 43);
  return res;
}

intptr_t stxNothing(Obj*) { return 0; }

bool stxClickable(Obj* self) { return B(self)->respItem || ST(self)->clickable; }
void stxClickDown(Obj* self, const TPoint* p, uint32_t flags) {
  if (stxClickable(self)) gStaticTextClass->pass("ICDw"_fc, p, flags);
}
void stxClickUp(Obj* self, const TPoint* p, uint32_t flags) {
  if (stxClickable(self)) gStaticTextClass->pass("ICUp"_fc, p, flags);
}

void stxDraw(Obj* self, TGraf* graf, TRgn* rgn) {
  if (!itemShown(self)) return;
  self->send("IVlR"_fc, rgn);
  TString text;
  self->send("SGet"_fc, &text);
  TGrafFact f(self, graf, 0, 0);
  uint32_t flags = uint32_t(ST(self)->drawFlags);
  const TRect r = rectOf(self);
  if (I(self)->flags & iflHilite) {
    f()->FillRect(r, 44);
    flags |= 4;
  } else if (!ST(self)->transparent) {
    self->send("IErs"_fc, f());
  }
  f.PrepareItem(self, rgn, 0);
  f()->TextFill(text, r, flags);
}

void stxTextRect(Obj* self, TRect* out) {
  if (!out) return;
  TString text;
  self->send("SGet"_fc, &text);
  TGrafFact f(self, nullptr, 0, 0);
  *out = rectOf(self);
  const TPoint sz = measure(f(), text, *out, uint32_t(ST(self)->drawFlags));
  out->right = out->left + sz.x;
  out->bottom = out->top + sz.y;
}

void stxBestRect(Obj* self, TRect* out, const TString* text) {
  if (!out) return;
  TString label;
  if (!text) {
    self->send("SGet"_fc, &label);
    text = &label;
  }
  TGrafFact f(self, nullptr, 0, 0);
  const TRect r = rectOf(self);
  const TRect in(r.left, r.top, MaxRect.right, MaxRect.bottom);
  const TPoint sz = measure(f(), *text, in, uint32_t(ST(self)->drawFlags));
  *out = TRect(r.left, r.top, r.left + sz.x, r.top + sz.y);
}

intptr_t stxSetTransparent(Obj* self, int32_t on) {
  StaticTextData* s = ST(self);
  if ((on != 0) == (s->transparent != 0)) return 0;
  s->transparent = on;
  if (on) self->send("IIvl"_fc, 1);
  else self->send("ISDw"_fc);
  return 1;
}

intptr_t stxGetFlags(Obj* self) { return ST(self)->drawFlags; }
intptr_t stxSetFlags(Obj* self, int32_t flags) {
  const int32_t old = ST(self)->drawFlags;
  ST(self)->drawFlags = flags;
  return old;
}

void StaticTextClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<stxSetup>);
  ModDefine(c, "CtSI"_fc, Hnd<stxNothing>);
  ModDefine(c, "IAcK"_fc, Hnd<stxNothing>);
  ModDefine(c, "ICDw"_fc, Hnd<stxClickDown>);
  ModDefine(c, "ICUp"_fc, Hnd<stxClickUp>);
  ModDefine(c, "IUpd"_fc, Hnd<stxDraw>);
  ModDefine(c, "STGR"_fc, Hnd<stxTextRect>);
  ModDefine(c, "STBR"_fc, Hnd<stxBestRect>);
  ModDefine(c, "STST"_fc, Hnd<stxSetTransparent>);
  ModDefine(c, "STGW"_fc, Hnd<stxGetFlags>);
  ModDefine(c, "STSW"_fc, Hnd<stxSetFlags>);
}

intptr_t lnkSetup(Obj* self, Obj* owner, int32_t drawFlags) {
  const intptr_t res = gLinkClass->pass("Setu"_fc, owner, drawFlags);
  ST(self)->clickable = 1;
  return res;
}
intptr_t lnkStateChanged(Obj* self) { return self->send("IIvl"_fc, 0); }
void lnkGetName(Obj* self, TString* out) {
  if (!out) return;
  ButtonData* b = B(self);
  const TString tmpl = LoadKString(18776, (b->btnFlags & bfDown) ? "LnCl"_fc : "Link"_fc);
  const TString name = b->name ? *b->name : TString();
  const intptr_t w[10] = {ToWord(&name)};
  out->SPrintf(tmpl, w);
}

void LinkClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<lnkSetup>);
  ModDefine(c, "CtSI"_fc, Hnd<lnkStateChanged>);
  ModDefine(c, "SGet"_fc, Hnd<lnkGetName>);
}

// ---- GroupBox ----------------------------------------------------------------------------------

intptr_t gbxSetup(Obj* self, Obj* owner, int32_t style) {
  GroupBoxData* d = new (GB(self)) GroupBoxData();
  d->title = new TString();
  d->boxStyle = style;
  const intptr_t res = gGroupBoxClass->pass("Setu"_fc, owner);
  I(self)->flags |= iflPaneControl;
  self->send("ISRz"_fc, 0, 0x6000);
  return res;
}

intptr_t gbxDispose(Obj* self) {
  delete GB(self)->title;
  GB(self)->title = nullptr;
  return gGroupBoxClass->pass("Dspo"_fc);
}

// The title's rectangle at (l + 15, t), measured from MaxRect.
TRect titleRect(TGraf* g, const TString& title, const TRect& r, uint32_t flags) {
  const TPoint sz = measure(g, title, MaxRect, flags);
  return TRect(r.left + 15, r.top, r.left + 15 + sz.x, r.top + sz.y);
}

void gbxSetTitle(Obj* self, const TString* text) {
  GroupBoxData* d = GB(self);
  const TString nw = text ? *text : TString();
  if (!d->title || nw.Compare(*d->title, 1) == 0) return;
  TRect strip;
  {
    TGrafFact f(self, nullptr, 0, 0);
    const TRect r = rectOf(self);
    strip = titleRect(f(), *d->title, r, 0);
    strip.Union(titleRect(f(), nw, r, 0));
  }
  strip.right += 6;
  *d->title = nw;
  // The strip is invalidated with erase, so the old title's pixels go with the repaint.
  TRgn rgn;
  rgn.DefineRect(strip);
  self->send("IIvR"_fc, &rgn, 1);
}

void gbxGetTitle(Obj* self, TString* out) {
  if (out) *out = GB(self)->title ? *GB(self)->title : TString();
}

void gbxDraw(Obj* self, TGraf* graf, TRgn* rgn) {
  if (!itemShown(self)) return;
  self->send("IVlR"_fc, rgn);
  GroupBoxData* d = GB(self);
  const TRect ir = rectOf(self);
  {
    TGrafFact f(self, graf, 0, 0);
    TGraf* g = f();
    if (d->boxStyle & 0x8) g->EraseRect(ir);
    if (d->boxStyle & 0x2) g->FillRect(ir, 2);
    else if (d->boxStyle & 0x4) g->FillRect(ir, 4);
    if (d->boxStyle & 0x1) {
      DrawItemFrame(self, g, nullptr, 1);
    } else {
      TString title = d->title ? *d->title : TString();
      const bool empty = title.Length() == 0;
      if (!itemEnabled(self)) wrapDisabled(&title);
      const TRect tr = titleRect(g, title, ir, kLabelFlags);
      const int32_t h = tr.Height(), tw = tr.Width();
      TRect fr = ir;
      fr.Union(TRect(ir.left, ir.top, ir.left + 4, ir.top + h / 2 + 4));
      const int32_t l = fr.left, r = fr.right, b = fr.bottom, y = ir.top + h / 2;
      g->TextFill(title, tr, 0);
      if (b >= y + 2) {
        const int32_t gap = empty ? 0 : tw + 10;
        const int32_t gx = l + gap + 10;
        g->SetPen(TPen{13, 1});
        g->MoveTo(l, y);
        g->LineTo(l, b - 2);
        g->LineTo(r - 2, b - 2);
        g->LineTo(r - 2, y);
        if (r - 2 >= gx) g->LineTo(gx, y);
        poly(g, 13, {{l + 10, y}, {l, y}});
        poly(g, 16, {{l, b - 1}, {r - 1, b - 1}, {r - 1, y - 1}});
        if (r - 3 >= gx) poly(g, 16, {{r - 3, y + 1}, {gx, y + 1}});
        poly(g, 16, {{std::min(l + 10, r - 3), y + 1}, {l + 1, y + 1}, {l + 1, b - 2}});
      }
    }
  }
  gGroupBoxClass->pass("IUpd"_fc, graf, rgn);
}

void gbxEnableChanged(Obj* self) {
  self->send("IErs"_fc, 0);
  self->send("ISDw"_fc);
}

intptr_t gbxAdjustBounds(Obj*, TRect* r) {
  if (!r) return 0;
  r->right -= 2;
  r->bottom -= 2;
  return r->right;
}

void GroupBoxClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<gbxSetup>);
  ModDefine(c, "Dspo"_fc, Hnd<gbxDispose>);
  ModDefine(c, "SSet"_fc, Hnd<gbxSetTitle>);
  ModDefine(c, "SGet"_fc, Hnd<gbxGetTitle>);
  ModDefine(c, "IUpd"_fc, Hnd<gbxDraw>);
  ModDefine(c, "INEn"_fc, Hnd<gbxEnableChanged>);
  ModDefine(c, "IAdB"_fc, Hnd<gbxAdjustBounds>);
}

// ---- Line3D ------------------------------------------------------------------------------------

intptr_t l3dSetup(Obj* self, Obj* owner, int32_t style) {
  new (L3(self)) Line3DData();
  L3(self)->lineStyle = style;
  return gLine3DClass->pass("Setu"_fc, owner);
}

void l3dDraw(Obj* self, TGraf* graf, TRgn*) {
  if (!itemShown(self)) return;
  TGrafFact f(self, graf, 0, 0);
  TGraf* g = f();
  const TRect r = rectOf(self);
  const int32_t style = L3(self)->lineStyle;
  const bool centred = (style & 0x2) != 0;
  if (style & 0x1) {
    const int32_t x = r.left + (centred ? r.Width() / 2 - 1 : 0);
    poly(g, 13, {{x, r.top}, {x, r.bottom}});
    poly(g, 16, {{x + 1, r.top}, {x + 1, r.bottom}});
  } else {
    const int32_t y = r.top + (centred ? r.Height() / 2 - 1 : 0);
    poly(g, 13, {{r.left, y}, {r.right, y}});
    poly(g, 16, {{r.left, y + 1}, {r.right, y + 1}});
  }
}

void Line3DClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<l3dSetup>);
  ModDefine(c, "IAcK"_fc, Hnd<stxNothing>);
  ModDefine(c, "IUpd"_fc, Hnd<l3dDraw>);
}

// ---- Boot ----------------------------------------------------------------------------------------

void ButtonBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@btt"_fc, 1, sizeof(ButtonData), ButtonClassBuild, &gButtonClass);
}
void PushButtonBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@pbn"_fc, 1, 0, PushButtonClassBuild, &gPushButtonClass);
}
void StateButtonBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@sbn"_fc, 1, sizeof(StateButtonData), StateButtonClassBuild, &gStateButtonClass);
}
void TBButtonBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@tbb"_fc, 1, sizeof(TBButtonData), TBButtonClassBuild, &gTBButtonClass);
}
void CheckBoxBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@cbx"_fc, 1, 0, CheckBoxClassBuild, &gCheckBoxClass);
}
void RadioButtonBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@rbn"_fc, 1, sizeof(RadioData), RadioButtonClassBuild, &gRadioButtonClass);
}
void StaticTextBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@stx"_fc, 1, sizeof(StaticTextData), StaticTextClassBuild, &gStaticTextClass);
}
void LinkBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@lnk"_fc, 1, 0, LinkClassBuild, &gLinkClass);
}
void GroupBoxBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@gbx"_fc, 1, sizeof(GroupBoxData), GroupBoxClassBuild, &gGroupBoxClass);
}
void Line3DBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@3DL"_fc, 1, sizeof(Line3DData), Line3DClassBuild, &gLine3DClass);
}

Obj* gButtonBoot = MakeBoot("@itm"_fc, ButtonBootProc);
Obj* gPushButtonBoot = MakeBoot("@btt"_fc, PushButtonBootProc);
Obj* gStateButtonBoot = MakeBoot("@pbn"_fc, StateButtonBootProc);
Obj* gTBButtonBoot = MakeBoot("@pbn"_fc, TBButtonBootProc);
Obj* gCheckBoxBoot = MakeBoot("@btt"_fc, CheckBoxBootProc);
Obj* gRadioButtonBoot = MakeBoot("@btt"_fc, RadioButtonBootProc);
Obj* gStaticTextBoot = MakeBoot("@btt"_fc, StaticTextBootProc);
Obj* gLinkBoot = MakeBoot("@stx"_fc, LinkBootProc);
Obj* gGroupBoxBoot = MakeBoot("@pan"_fc, GroupBoxBootProc);
Obj* gLine3DBoot = MakeBoot("@itm"_fc, Line3DBootProc);

}  // namespace

ButtonData* ButtonDataOf(ModuleData* button) { return B(button); }

int32_t btnParseForHotkey(const TString& source, TString* out, int markup) {
  const std::u16string& s = source.Str();
  std::u16string o;
  int32_t hotkey = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == u'&' && i + 1 < s.size()) {
      if (s[i + 1] == u'&') {
        o += u'&';
        i += 2;
        continue;
      }
      const char16_t c = s[i + 1];
      if (markup) {
        o += u"$[$U]";
        o += c;
        o += u"$[$u]";
      } else {
        o += c;
      }
      o += s.substr(i + 2);
      char16_t up[2] = {c, 0};
      CharUpperW(up);
      hotkey = int32_t(up[0]) + kHotkeyAlt;
      break;
    }
    o += s[i++];
  }
  if (out) *out = TString(o);
  return hotkey;
}
