// Items, panes and root panes; layout templates, item creation and item drawing contexts.
#include "facade/items.h"

#include "facade/accel.h"
#include "facade/mdi.h"
#include "facade/rootin.h"
#include "windows/winsvc.h"

#include <algorithm>
#include <cstring>
#include <new>

const TRect MaxRect(-16384, -16384, 16383, 16383);

ClassData* gItemClass = nullptr;
ClassData* gPaneClass = nullptr;
ClassData* gRootPaneClass = nullptr;

namespace {

#define ITEM_FAIL() ::Debug("facade/items", __LINE__)

using Obj = ModuleData;

ItemData* D(Obj* o) { return SliceOf<ItemData>(o, gItemClass); }
PaneData* P(Obj* o) { return SliceOf<PaneData>(o, gPaneClass); }
RootPaneData* R(Obj* o) { return SliceOf<RootPaneData>(o, gRootPaneClass); }

bool shown(Obj* o) { return D(o)->showLevel >= 0; }
bool enabled(Obj* o) { return D(o)->enableLevel >= 0; }
bool isPane(Obj* o) { return (D(o)->flags & iflPane) != 0; }
intptr_t W(const void* p) { return reinterpret_cast<intptr_t>(p); }

// The root pane of o's window when it is one, else null.
Obj* rootPane(Obj* o) {
  Obj* r = D(o)->root;
  return r && gRootPaneClass && IsKindOf(r, gRootPaneClass) ? r : nullptr;
}
Obj* windowOf(Obj* o) {
  Obj* r = rootPane(o);
  return r ? R(r)->window : nullptr;
}

// The owner's show and enable levels; 0 without owner.
int ownerShow(Obj* o) { return D(o)->owner ? int(int16_t(D(o)->owner->send("IGVs"_fc))) : 0; }
int ownerEnable(Obj* o) { return D(o)->owner ? int(int16_t(D(o)->owner->send("IGEn"_fc))) : 0; }

// The item's rectangle, cut to the owner's with iflClipToOwner.
TRect clipRect(Obj* o) {
  ItemData* d = D(o);
  TRect r = d->rect;
  if ((d->flags & iflClipToOwner) && d->owner) {
    TRect orect;
    d->owner->send("IGRt"_fc, &orect);
    r.Intersection(orect);
  }
  return r;
}

void reSort(Obj* o) {
  if (Obj* r = rootPane(o)) {
    rootpDelSink(r, o);
    rootpAddSink(r, o);
  }
}

// ---- Item ------------------------------------------------------------------------------

intptr_t itemSetup(Obj* self, Obj* owner) {
  ItemData* d = new (D(self)) ItemData();
  d->sizeLimits = TRect(0, 0, MaxRect.right, MaxRect.bottom);
  SliceState(self, gItemClass) |= kSliceSetUp;
  if (self->send("LkUp"_fc, "IKVt"_fc)) d->flags |= iflKeysinkable;
  if (owner) {
    d->owner = owner;
    owner->send("IGRt"_fc, &d->rect);
    d->root = D(owner)->root;
    d->showLevel = int16_t(int16_t(owner->send("IGVs"_fc)) - 1);
    d->enableLevel = int16_t(int16_t(owner->send("IGEn"_fc)) - 1);
    owner->send("pach"_fc, self);
    if (Obj* r = rootPane(self)) rootpAddSink(r, self);
  } else {
    d->root = self;
    d->showLevel = -1;
    d->enableLevel = -1;
  }
  gItemClass->pass("Setu"_fc);
  return W(self);
}

intptr_t itemPreDispose(Obj* self) {
  self->send("IClg"_fc);
  ItemData* d = D(self);
  if (d->owner) self->send("ISAt"_fc, 0);
  self->send("IIvl"_fc, 1);
  if (Obj* r = rootPane(self); r && r != self) r->send("RDIt"_fc, self);
  if (d->owner) d->owner->send("pdch"_fc, self);
  return gItemClass->pass("PDsP"_fc);
}

intptr_t itemDispose(Obj* self) {
  if (SliceState(self, gItemClass) & kSliceSetUp) {
    ItemData* d = D(self);
    delete d->tooltip;
    d->tooltip = nullptr;
    d->~ItemData();
    SliceState(self, gItemClass) |= kSliceTornDown;
  }
  return gItemClass->pass("Dspo"_fc);
}

intptr_t itemUndefHook(Obj* self, uint32_t sel, const intptr_t* w) {
  switch (sel) {
    case "ClRe"_fc: case "Clos"_fc: case "IMCp"_fc: case "IMRl"_fc: case "Open"_fc: case "RSDB"_fc:
    case "igwd"_fc: {
      Obj* r = D(self)->root;
      if (r && r != self) return r->sendW(sel, w);
      return 0;
    }
    default:
      return 0;
  }
}

// One show or enable level step, capped at the owner's; 1 when the sign changed.
int levelStep(int16_t* level, bool raise, bool hasOwner, int cap) {
  int old = *level;
  int nw = old + (raise ? 1 : -1);
  if (hasOwner) nw = std::min(nw, cap);
  *level = int16_t(nw);
  return (old < 0) != (nw < 0) ? 1 : 0;
}

intptr_t itemSetVis(Obj* self, int raise) {
  return levelStep(&D(self)->showLevel, raise != 0, D(self)->owner != nullptr, ownerShow(self));
}
intptr_t itemGetVis(Obj* self) { return D(self)->showLevel; }
intptr_t itemSetEnabled(Obj* self, int raise) {
  return levelStep(&D(self)->enableLevel, raise != 0, D(self)->owner != nullptr, ownerEnable(self));
}
intptr_t itemGetEnabled(Obj* self) { return D(self)->enableLevel; }

intptr_t itemTint(Obj* self, int mode) {
  ItemData* d = D(self);
  const bool show = mode == 1 || mode == -2;
  const int16_t oldLevel = d->showLevel;
  if (!self->send("ISVs"_fc, show ? 1 : 0)) return 0;
  if (mode == -2 || mode == -1) return 1;
  if (show) {
    self->send("IIvl"_fc, 0);
    Obj* r = rootPane(self);
    if (!(isPane(self) && r && !r->send("IIAt"_fc))) self->send("ISAt"_fc, 1);
    TRgn upd;
    if (Obj* w = windowOf(self)) w->send("WGRg"_fc, &upd);
    self->send("IUpd"_fc, 0, &upd);
    return 1;
  }
  const int16_t newLevel = d->showLevel;
  d->showLevel = oldLevel;
  self->send("ISAt"_fc, 0);
  if (!(d->flags & iflNoErase)) {
    self->send("IErs"_fc, 0);
    self->send("IIvl"_fc, 0);
  }
  d->showLevel = newLevel;
  return 1;
}

intptr_t itemSetTint(Obj* self, int on) {
  ItemData* d = D(self);
  const int cap = ownerShow(self);
  if (on) {
    intptr_t r = 0;
    while (d->showLevel < cap) {
      const int16_t before = d->showLevel;
      r = self->send("ITnt"_fc, 1);
      if (d->showLevel == before) break;
    }
    return r;
  }
  return d->showLevel == cap ? self->send("ITnt"_fc, 0) : 0;
}

intptr_t itemEnable(Obj* self, int on) {
  intptr_t r = self->send("ISEn"_fc, on ? 1 : 0);
  if (r) self->send("INEn"_fc, enabled(self) ? 1 : 0);
  return r;
}

intptr_t itemSetEnable(Obj* self, int on) {
  if (on) return self->send("IEnl"_fc, 1);
  return D(self)->enableLevel == ownerEnable(self) ? self->send("IEnl"_fc, 0) : 0;
}

intptr_t itemNotifyEnable(Obj* self, int) { return self->send("ISDw"_fc); }

void itemHilite(Obj* self, int on) {
  ItemData* d = D(self);
  const uint32_t old = d->flags;
  if (on) d->flags |= iflHilite; else d->flags &= ~iflHilite;
  if (old != d->flags) self->send("ISDw"_fc);
}

intptr_t itemGetResize(Obj* self) { return D(self)->flags & ~iflStateMask; }

intptr_t itemSetResize(Obj* self, uint32_t bits, uint32_t mask) {
  ItemData* d = D(self);
  mask &= ~iflStateMask;
  if (bits & (iflMoveDown | iflStretchHeight)) mask |= iflMoveDown | iflStretchHeight;
  if (bits & (iflMoveRight | iflStretchWidth)) mask |= iflMoveRight | iflStretchWidth;
  const uint32_t edges = iflMoveRight | iflMoveDown | iflStretchWidth | iflStretchHeight;
  if ((bits & edges) == edges) ITEM_FAIL();
  d->flags = (d->flags & ~mask) | (bits & ~iflStateMask);
  return d->flags;
}

void itemSetFlags(Obj* self, uint32_t bits, uint32_t mask) {
  ItemData* d = D(self);
  d->flags = (d->flags & ~(mask & ~iflStateMask)) | (bits & ~iflStateMask);
}

void itemInvalRgn(Obj* self, TRgn* rgn, int erase) {
  if (!shown(self)) return;
  TRgn r;
  r.DefineRect(clipRect(self));
  if (rgn) r.Intersect(*rgn);
  if (Obj* w = windowOf(self)) w->send("WIRg"_fc, &r, erase);
}

void itemValidRgn(Obj* self, TRgn* rgn) {
  if (!shown(self)) return;
  TRgn r;
  r.DefineRect(clipRect(self));
  if (rgn) r.Intersect(*rgn);
  if (Obj* w = windowOf(self)) w->send("WVRg"_fc, &r);
}

void itemInval(Obj* self, int erase) { self->send("IIvR"_fc, 0, erase); }
void itemValid(Obj* self) { self->send("IVlR"_fc, 0); }

void itemEraseRgn(Obj* self, TGraf* graf, TRgn* rgn) {
  ItemData* d = D(self);
  if (!shown(self) || (d->flags & iflNoErase) || !rgn) return;
  TGrafFact f(self, graf, 1, 0);
  Obj* styleFrom = d->owner ? d->owner : d->root;
  const int32_t style = styleFrom ? int32_t(styleFrom->send("pgsn"_fc)) : 0;
  f()->TextSetDrawstyle(style, 0);
  f()->EraseRgn(*rgn);
}

void itemErase(Obj* self, TGraf* graf) {
  TRgn r;
  r.DefineRect(D(self)->rect);
  self->send("IErR"_fc, graf, &r);
}

void itemEraseBkg(Obj* self, TGraf* graf, TRgn* rgn) {
  ItemData* d = D(self);
  if (!shown(self) || (d->flags & iflNoErase) || !rgn) return;
  if (d->styleNr) {
    TGrafFact f(self, graf, 1, 0);
    f()->TextSetDrawstyle(d->styleNr, 0);
    f()->EraseRgn(*rgn);
  } else {
    self->send("IErR"_fc, graf, rgn);
  }
}

intptr_t itemSetActive(Obj* self, int on) {
  ItemData* d = D(self);
  const bool was = (d->flags & iflActive) != 0;
  if (!shown(self)) return was ? 1 : 0;
  Obj* r = rootPane(self);
  RootPaneData* rp = r ? R(r) : nullptr;
  if (!on || (d->owner && !d->owner->send("IIAt"_fc))) {
    d->flags &= ~iflActive;
    if (was && enabled(self)) {
      self->send("IVat"_fc, 0);
      if (rp && rp->keysink == self) self->send("IKVt"_fc, 0, self, 0);
    }
    return 0;
  }
  d->flags |= iflActive;
  if (was || !enabled(self)) return 1;
  self->send("IVat"_fc, 1);
  if (rp) {
    if (!rp->bold && (rp->lastBold == self || rp->defBold == self)) r->send("RSwB"_fc, self);
    if (rp->lastKeysink == self && !rp->keysink) {
      r->send("RSwK"_fc, self);
      return 1;
    }
    if (rp->keysink == self) self->send("IKVt"_fc, self, 0, 0);
  }
  return 1;
}

intptr_t itemIsActive(Obj* self) { return D(self)->flags & iflActive; }
intptr_t itemCanBeBolded(Obj*) { return 0; }

intptr_t itemSetBold(Obj* self, Obj* nw, Obj* old) {
  ItemData* d = D(self);
  if (nw == old) return (d->flags & iflBold) ? 1 : 0;
  intptr_t res;
  if (self == nw && self->send("ICBB"_fc)) {
    d->flags |= iflBold;
    res = 1;
  } else {
    d->flags &= ~iflBold;
    res = 0;
    if (self == nw) nw = old;
  }
  self->send("INBd"_fc, nw, old);
  return res;
}

intptr_t itemIsBold(Obj* self) { return D(self)->flags & iflBold; }
void itemSetAcceptKeysink(Obj* self, int32_t v) { D(self)->acceptKeysink = v; }

intptr_t itemAcceptKeysink(Obj* self, intptr_t arg) {
  const int32_t a = D(self)->acceptKeysink;
  if (a < 0) return 0;
  if (a > 0) return 1;
  return self->send("ICBK"_fc, arg) ? 1 : 0;
}

intptr_t itemCanBeKeysink(Obj* self) {
  ItemData* d = D(self);
  if (d->enableLevel < ownerEnable(self) || d->showLevel < ownerShow(self)) return 0;
  return d->flags & iflKeysinkable;
}

intptr_t itemSetKeysink(Obj* self, Obj* nw, Obj* old, intptr_t flags) {
  ItemData* d = D(self);
  if (nw == old) return (d->flags & iflKeysink) ? 1 : 0;
  intptr_t res;
  if (self == nw && self->send("IAcK"_fc, 0)) {
    d->flags |= iflKeysink;
    res = 1;
  } else {
    d->flags &= ~iflKeysink;
    res = 0;
    if (self == nw) nw = old;
  }
  self->send("IKVt"_fc, nw, old, flags);
  return res;
}

intptr_t itemIsKeysink(Obj* self) { return D(self)->flags & iflKeysink; }

intptr_t itemContextMenu(Obj* self, intptr_t point, intptr_t flags, intptr_t item) {
  Obj* o = D(self)->owner;
  return o ? o->send("ICxM"_fc, point, flags, item) : 0;
}

void itemMouseMoved(Obj*, const TPoint* point, int, int32_t cursorId, uint32_t) {
  if (point && cursorId != -2) TCursor(cursorId == -1 ? 1 : cursorId).Select();
}

void itemSimulateClick(Obj* self, int phase, int inside) {
  ItemData* d = D(self);
  if (!shown(self) || !enabled(self)) return;
  TPoint p{d->rect.left - (inside ? 0 : 1), d->rect.top};
  if (phase <= 0) {
    self->send("IMMv"_fc, &p, 0, -2, 0);
    self->send("ICDw"_fc, &p, ueLeftButton);
  }
  if (phase == 0) {
    if (Obj* w = windowOf(self)) w->send("WUpd"_fc);
    Sleep(150);  // the window layer's clock, which tests move
  }
  if (phase >= 0) {
    self->send("ICUp"_fc, &p, ueLeftButton);
    self->send("IMMv"_fc, 0, 0, 0, 0);
  }
}

void itemGetRect(Obj* self, TRect* out) {
  if (out) *out = D(self)->rect;
}

void itemSetRectFromWind(Obj*) { ITEM_FAIL(); }

intptr_t itemSetRect(Obj* self, const TRect* in) {
  if (!in) return 0;
  ItemData* d = D(self);
  TRect r = *in;
  self->send("IALt"_fc, &r);
  if (r == d->rect) return 0;
  if (!shown(self)) {
    d->rect = r;
    reSort(self);
    return 1;
  }
  const TRect old = d->rect;
  bool incremental = r.left == old.left && r.top == old.top;
  if ((d->flags & iflRedrawOnWidth) && r.right != old.right) incremental = false;
  if ((d->flags & iflRedrawOnHeight) && r.bottom != old.bottom) incremental = false;
  if (incremental) {
    TRect k = r;
    k.Intersection(old);
    self->send("IAdB"_fc, &k);
    TRect both = old;
    both.Union(r);
    TRgn a, b, kr;
    a.DefineRect(old);
    b.DefineRect(r);
    a.Union(b);
    kr.DefineRect(k);
    a.Diff(kr);
    d->rect = both;
    self->send("IIvR"_fc, &a, 1);
  } else {
    TRgn a, b;
    a.DefineRect(old);
    b.DefineRect(r);
    a.Diff(b);
    self->send("IErR"_fc, 0, &a);
    self->send("IIvl"_fc, 0);
  }
  d->rect = r;
  reSort(self);
  if (!incremental) self->send("IIvl"_fc, 0);
  return 1;
}

intptr_t itemNormalizeRect(Obj* self) {
  TRect r = D(self)->rect;
  r.MoveTo(0, 0);
  return self->send("ISRt"_fc, &r);
}

void itemGetLimit(Obj* self, TRect* out) {
  if (out) *out = D(self)->sizeLimits;
}
void itemSetLimit(Obj* self, const TRect* in) {
  if (in) D(self)->sizeLimits = *in;
}

void itemApplyLimit(Obj* self, TRect* r) {
  if (!r) return;
  TRect lim;
  self->send("IGMM"_fc, &lim);
  TRect grow(r->left, r->top, r->left + lim.left, r->top + lim.top);
  if (r->IsEmpty()) {
    // An empty rectangle adds nothing to a union: keep its corner and take the minimum.
    r->right = std::max(r->right, grow.right);
    r->bottom = std::max(r->bottom, grow.bottom);
  } else {
    r->Union(grow);
  }
  r->right = std::min(r->right, r->left + lim.right);
  r->bottom = std::min(r->bottom, r->top + lim.bottom);
}

void itemSizeFix(Obj* self, const TRect* nw, const TRect* old, TRect* out) {
  if (!nw || !old || !out) return;
  ItemData* d = D(self);
  *out = d->rect;
  const int32_t dw = nw->Width() - old->Width();
  const int32_t dh = nw->Height() - old->Height();
  if (!(d->flags & iflFixedLeft)) out->Offset(nw->left - old->left, 0);
  if (d->flags & iflMoveRight) out->Offset(dw, 0);
  else if (d->flags & iflStretchWidth) out->right += dw;
  if (!(d->flags & iflFixedTop)) out->Offset(0, nw->top - old->top);
  if (d->flags & iflMoveDown) out->Offset(0, dh);
  else if (d->flags & iflStretchHeight) out->bottom += dh;
}

intptr_t itemSendAbove(Obj* self, uint32_t sel, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4,
                       intptr_t a5, intptr_t a6, intptr_t a7, intptr_t a8, intptr_t a9) {
  for (Obj* p = D(self)->owner; p; p = D(p)->owner) {
    if (p->send("LkUp"_fc, sel)) return p->send(sel, a1, a2, a3, a4, a5, a6, a7, a8, a9);
    if (p->send("LkUp"_fc, "ISAb"_fc)) return p->send("ISAb"_fc, sel, a1, a2, a3, a4, a5, a6, a7, a8, a9);
  }
  return -1;
}

void itemScreenDraw(Obj* self) {
  if (!shown(self)) return;
  TGrafFact f(self, nullptr, 0, 0);
  TRgn upd, clip;
  if (Obj* w = windowOf(self)) w->send("WGRg"_fc, &upd);
  f()->GetClipRgn(&clip);
  clip.Diff(upd);
  f()->SetClipRgn(&clip);
  self->send("IUpd"_fc, f(), &clip);
}

intptr_t itemRestrictClipRgn(Obj* self, TRgn* out) {
  if (out) out->DefineRect(clipRect(self));
  return 1;
}

void itemSetDimen(Obj* self, TDimenList* list, int32_t n) {
  if (!list) {
    ITEM_FAIL();
    return;
  }
  TDimen dm;
  list->Lookup(n, &dm);
  ItemData* d = D(self);
  d->sizeLimits = MaxRect;
  d->sizeLimits.left = dm.sizes.left;
  d->sizeLimits.top = dm.sizes.top;
  if (dm.sizes.right || dm.sizes.bottom) {
    d->sizeLimits.right = dm.sizes.right;
    d->sizeLimits.bottom = dm.sizes.bottom;
  }
  if (isPane(self) && IsKindOf(self, gPaneClass)) P(self)->designRect = dm.rect;
  self->send("ISRt"_fc, &dm.rect);
  uint32_t bits = 0;
  if (dm.hResize > 0) bits |= iflStretchWidth;
  if (dm.hResize < 0) bits |= iflMoveRight;
  if (dm.vResize > 0) bits |= iflStretchHeight;
  if (dm.vResize < 0) bits |= iflMoveDown;
  self->send("ISRz"_fc, bits, 0);
  d->helpID = int32_t(dm.styleHelp >> 16);
  if (dm.styleHelp & 0xFFFF) self->send("ISSN"_fc, dm.styleHelp & 0xFFFF);
  if (dm.name.Length()) self->send("IPar"_fc, &dm.name);
}

intptr_t itemGetRoot(Obj* self) { return W(D(self)->root); }

void itemSetTooltip(Obj* self, const TString* s) {
  ItemData* d = D(self);
  TString text, accel;
  if (s) {
    const intptr_t tab = s->FindChar(u'\t');
    if (tab < 0) {
      text = *s;
    } else {
      text = s->Left(tab);
      accel = s->Mid(tab + 1, intptr_t(s->Length()));
    }
  }
  if (accel.Length()) self->send("ISAc"_fc, &accel);
  if (!text.Length()) {
    delete d->tooltip;
    d->tooltip = nullptr;
    return;
  }
  if (!d->tooltip) d->tooltip = new TString;
  if (!accel.Length()) {
    *d->tooltip = text;
    return;
  }
  Accel rec;
  CreateAccelEntry(accel, &rec, -1, 0);
  TString shown;
  AccelToText(rec, &shown);
  if (text.FindSubstring(u"$$") >= 0) {
    text.ReplaceSubstring(u"$$", shown);
  } else {
    text.Append(u" (");
    text.Append(shown);
    text.Append(u')');
  }
  *d->tooltip = text;
}

void itemSetStyleNr(Obj* self, int32_t n) { D(self)->styleNr = n; }

intptr_t itemGetHelpID(Obj* self, Obj** out) {
  ItemData* d = D(self);
  if (d->helpID) {
    if (out) *out = self;
    return d->helpID;
  }
  if (d->owner) return d->owner->send("IGHp"_fc, out);
  if (out) *out = nullptr;
  return 0;
}

intptr_t itemGetHWND(Obj* self) {
  Obj* w = windowOf(self);
  return w ? w->send("Ighn"_fc) : 0;
}

void itemSetHelpID(Obj* self, int32_t id) { D(self)->helpID = id; }

void itemMove(Obj* self, int32_t dx, int32_t dy) {
  D(self)->rect.Offset(dx, dy);
  reSort(self);
}

void itemScale(Obj* self, int32_t num, int32_t den) {
  if (den == 0) {
    ITEM_FAIL();
    return;
  }
  TRect& r = D(self)->rect;
  auto sc = [&](int32_t v) { return int32_t(int64_t(v) * num / den); };
  r = TRect(sc(r.left), sc(r.top), sc(r.right), sc(r.bottom));
}

void itemTHook(Obj*, intptr_t, TString*) {}

void itemSetNamef(Obj* self, const TString* format, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4,
                  intptr_t a5, intptr_t a6, intptr_t a7, intptr_t a8, intptr_t a9) {
  if (!format) return;
  const intptr_t w[kMsgWords] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, 0};
  TString text;
  text.SPrintf(*format, w);
  self->send("SSet"_fc, &text);
}

void itemParse(Obj* self, const TString* s) {
  if (!s) return;
  const intptr_t tab = s->FindChar(u'\t');
  if (tab < 0) {
    self->send("SSet"_fc, s);
    return;
  }
  TString head = s->Left(tab);
  TString tail = s->Mid(tab + 1, intptr_t(s->Length()));
  self->send("SSet"_fc, &head);
  self->send("ISTl"_fc, &tail);
}

void ItemClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<itemSetup>);
  ModDefine(c, "PDsP"_fc, Hnd<itemPreDispose>);
  ModDefine(c, "Dspo"_fc, Hnd<itemDispose>);
  ModDefine(c, "----"_fc, Hnd<itemUndefHook>);
  ModDefine(c, "ITnt"_fc, Hnd<itemTint>);
  ModDefine(c, "ITTt"_fc, Hnd<itemSetTint>);
  ModDefine(c, "ISVs"_fc, Hnd<itemSetVis>);
  ModDefine(c, "IGVs"_fc, Hnd<itemGetVis>);
  ModDefine(c, "IEnl"_fc, Hnd<itemEnable>);
  ModDefine(c, "ITEn"_fc, Hnd<itemSetEnable>);
  ModDefine(c, "ISEn"_fc, Hnd<itemSetEnabled>);
  ModDefine(c, "IGEn"_fc, Hnd<itemGetEnabled>);
  ModDefine(c, "INEn"_fc, Hnd<itemNotifyEnable>);
  ModDefine(c, "IHlt"_fc, Hnd<itemHilite>);
  ModDefine(c, "IGRz"_fc, Hnd<itemGetResize>);
  ModDefine(c, "ISRz"_fc, Hnd<itemSetResize>);
  ModDefine(c, "ISFl"_fc, Hnd<itemSetFlags>);
  ModDefine(c, "IIvl"_fc, Hnd<itemInval>);
  ModDefine(c, "IVal"_fc, Hnd<itemValid>);
  ModDefine(c, "IIvR"_fc, Hnd<itemInvalRgn>);
  ModDefine(c, "IVlR"_fc, Hnd<itemValidRgn>);
  ModDefine(c, "IErs"_fc, Hnd<itemErase>);
  ModDefine(c, "IErR"_fc, Hnd<itemEraseRgn>);
  ModDefine(c, "IErB"_fc, Hnd<itemEraseBkg>);
  ModDefine(c, "ISAt"_fc, Hnd<itemSetActive>);
  ModDefine(c, "IIAt"_fc, Hnd<itemIsActive>);
  ModDefine(c, "ICBB"_fc, Hnd<itemCanBeBolded>);
  ModDefine(c, "ISBd"_fc, Hnd<itemSetBold>);
  ModDefine(c, "IIBd"_fc, Hnd<itemIsBold>);
  ModDefine(c, "ISAK"_fc, Hnd<itemSetAcceptKeysink>);
  ModDefine(c, "IAcK"_fc, Hnd<itemAcceptKeysink>);
  ModDefine(c, "ICBK"_fc, Hnd<itemCanBeKeysink>);
  ModDefine(c, "ISKs"_fc, Hnd<itemSetKeysink>);
  ModDefine(c, "IIKs"_fc, Hnd<itemIsKeysink>);
  ModDefine(c, "ICxM"_fc, Hnd<itemContextMenu>);
  ModDefine(c, "IMMv"_fc, Hnd<itemMouseMoved>);
  ModDefine(c, "ISCk"_fc, Hnd<itemSimulateClick>);
  ModDefine(c, "IGRt"_fc, Hnd<itemGetRect>);
  ModDefine(c, "ISRW"_fc, Hnd<itemSetRectFromWind>);
  ModDefine(c, "ISRt"_fc, Hnd<itemSetRect>);
  ModDefine(c, "INmR"_fc, Hnd<itemNormalizeRect>);
  ModDefine(c, "IGLt"_fc, Hnd<itemGetLimit>);
  ModDefine(c, "ISLt"_fc, Hnd<itemSetLimit>);
  ModDefine(c, "IGMM"_fc, Hnd<itemGetLimit>);
  ModDefine(c, "IALt"_fc, Hnd<itemApplyLimit>);
  ModDefine(c, "ISFx"_fc, Hnd<itemSizeFix>);
  ModDefine(c, "ISAb"_fc, Hnd<itemSendAbove>);
  ModDefine(c, "ISDw"_fc, Hnd<itemScreenDraw>);
  ModDefine(c, "IRCR"_fc, Hnd<itemRestrictClipRgn>);
  ModDefine(c, "ISDi"_fc, Hnd<itemSetDimen>);
  ModDefine(c, "igrt"_fc, Hnd<itemGetRoot>);
  ModDefine(c, "ISTl"_fc, Hnd<itemSetTooltip>);
  ModDefine(c, "ISSN"_fc, Hnd<itemSetStyleNr>);
  ModDefine(c, "IGHp"_fc, Hnd<itemGetHelpID>);
  ModDefine(c, "Ighn"_fc, Hnd<itemGetHWND>);
  ModDefine(c, "ISHp"_fc, Hnd<itemSetHelpID>);
  ModDefine(c, "IMve"_fc, Hnd<itemMove>);
  ModDefine(c, "IScl"_fc, Hnd<itemScale>);
  ModDefine(c, "ITHk"_fc, Hnd<itemTHook>);
  ModDefine(c, "SStf"_fc, Hnd<itemSetNamef>);
  ModDefine(c, "IPar"_fc, Hnd<itemParse>);
  // Tooltips and shortcuts (rootin.cpp).
  ModDefine(c, "iSTl"_fc, Hnd<itemShowTooltip>);
  ModDefine(c, "iHTl"_fc, Hnd<itemHideTooltip>);
  ModDefine(c, "ISAc"_fc, Hnd<itemSetAccel>);
}

void ItemBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@itm"_fc, 1, sizeof(ItemData), ItemClassBuild, &gItemClass);
}
Obj* gItemBoot = MakeBoot("@ ui"_fc, ItemBootProc);

}  // namespace

ItemData* ItemDataOf(ModuleData* item) { return D(item); }
PaneData* PaneDataOf(ModuleData* pane) { return P(pane); }

bool itemShown(ModuleData* item) { return int16_t(item->send("IGVs"_fc)) >= 0; }
bool itemEnabled(ModuleData* item) { return int16_t(item->send("IGEn"_fc)) >= 0; }
ModuleData* itemWindow(ModuleData* item) { return FromWord<ModuleData*>(item->send("igwd"_fc)); }
HWND itemWindowHwnd(ModuleData* item) {
  ModuleData* w = itemWindow(item);
  return w ? FromWord<HWND>(w->send("Ighn"_fc)) : nullptr;
}
ModuleData* itemRootPane(ModuleData* item) {
  ModuleData* r = D(item)->root;
  return r && IsKindOf(r, gRootPaneClass) ? r : nullptr;
}
TRect itemRect(ModuleData* item) {
  TRect r;
  item->send("IGRt"_fc, &r);
  return r;
}
RootPaneData* RootPaneDataOf(ModuleData* root) { return R(root); }

bool IsKindOf(ModuleData* obj, ClassData* cls) {
  if (!obj || !cls) return false;
  for (ClassData* c = obj->cls; c; c = c->superclass)
    if (c == cls) return true;
  return false;
}

// ---- Pane -------------------------------------------------------------------------------

namespace {

// Children newest first (along next) or oldest first (along prev); the next one is read
// before each visit, so a visit may unlink the child it was given.
template <class F>
void eachNewest(Obj* pane, F f) {
  for (Obj* c = P(pane)->firstChild; c;) {
    Obj* n = D(c)->next;
    f(c);
    c = n;
  }
}
template <class F>
void eachOldest(Obj* pane, F f) {
  for (Obj* c = P(pane)->lastChild; c;) {
    Obj* n = D(c)->prev;
    f(c);
    c = n;
  }
}

intptr_t paneSetup(Obj* self, Obj* owner) {
  new (P(self)) PaneData();
  SliceState(self, gPaneClass) |= kSliceSetUp;
  gPaneClass->pass("Setu"_fc, owner);
  D(self)->flags |= iflPane | iflStretchWidth | iflStretchHeight;
  return W(self);
}

intptr_t panePreDispose(Obj* self) {
  self->send("IClg"_fc);
  if (shown(self)) self->send("ITnt"_fc, 0);
  self->send("PDCh"_fc);
  return gPaneClass->pass("PDsP"_fc);
}

intptr_t paneDispose(Obj* self) {
  if (SliceState(self, gPaneClass) & kSliceSetUp) {
    P(self)->~PaneData();
    SliceState(self, gPaneClass) |= kSliceTornDown;
  }
  return gPaneClass->pass("Dspo"_fc);
}

void paneAddChild(Obj* self, Obj* item) {
  if (!item) return;
  PaneData* p = P(self);
  ItemData* d = D(item);
  d->prev = nullptr;
  d->next = p->firstChild;
  if (p->firstChild) D(p->firstChild)->prev = item;
  p->firstChild = item;
  if (!p->lastChild) p->lastChild = item;
  d->owner = self;
}

void paneDelChild(Obj* self, Obj* item) {
  if (!item || D(item)->owner != self) {
    ITEM_FAIL();
    return;
  }
  PaneData* p = P(self);
  ItemData* d = D(item);
  if (d->prev) D(d->prev)->next = d->next; else p->firstChild = d->next;
  if (d->next) D(d->next)->prev = d->prev; else p->lastChild = d->prev;
  d->next = d->prev = nullptr;
  d->owner = nullptr;
}

void paneDisposeChildren(Obj* self) {
  eachNewest(self, [](Obj* c) { c->send("Dspo"_fc); });
}

intptr_t paneGetStyleNr(Obj* self) {
  ItemData* d = D(self);
  if (d->styleNr && shown(self)) return d->styleNr;
  return self->send("ISAb"_fc, "pgsn"_fc);
}

intptr_t paneTint(Obj* self, int mode) {
  const bool show = mode == 1 || mode == -2;
  if (show && D(self)->showLevel >= ownerShow(self)) return 0;
  const intptr_t r = gPaneClass->pass("ITnt"_fc, mode);
  eachOldest(self, [&](Obj* c) { c->send("ITnt"_fc, mode); });
  if (show)
    if (Obj* rp = rootPane(self)) rp->send("RFKs"_fc);
  return r;
}

intptr_t paneEnable(Obj* self, int on) {
  if (on && D(self)->enableLevel >= ownerEnable(self)) return 0;
  const intptr_t r = gPaneClass->pass("IEnl"_fc, on);
  eachOldest(self, [&](Obj* c) { c->send("IEnl"_fc, on); });
  if (on > 0)
    if (Obj* rp = rootPane(self)) rp->send("RFKs"_fc);
  return r;
}

intptr_t paneSetActive(Obj* self, int on) {
  if (!shown(self) || !enabled(self)) return self->send("IIAt"_fc) ? 1 : 0;
  intptr_t r;
  if (on) {
    r = gPaneClass->pass("ISAt"_fc, 1);
    eachNewest(self, [&](Obj* c) { c->send("ISAt"_fc, r); });
  } else {
    eachNewest(self, [](Obj* c) { c->send("ISAt"_fc, 0); });
    r = gPaneClass->pass("ISAt"_fc, 0);
  }
  if (r > 0)
    if (Obj* rp = rootPane(self)) rp->send("RFKs"_fc);
  return r;
}

intptr_t paneCanBeKeysink(Obj* self, intptr_t arg) {
  if (!(D(self)->flags & iflPaneControl)) return 0;
  return gPaneClass->pass("ICBK"_fc, arg) ? 1 : 0;
}

intptr_t paneSetRect(Obj* self, const TRect* in) {
  if (!in) return 0;
  ItemData* d = D(self);
  const TRect old = d->rect;
  TRect r = *in;
  if (d->flags & iflPaneControl) {
    gPaneClass->pass("ISRt"_fc, &r);
    r = d->rect;
  } else {
    self->send("IALt"_fc, &r);
    Obj* rp = rootPane(self);
    const bool force = rp && (R(rp)->rootFlags & 1);
    if (r == old && !force) return 0;
    d->rect = r;
    reSort(self);
  }
  const bool keep = (d->flags & iflKeepChildren) != 0;
  eachNewest(self, [&](Obj* c) {
    TRect target;
    if (keep) c->send("IGRt"_fc, &target);
    else c->send("ISFx"_fc, &r, &old, &target);
    c->send("ISRt"_fc, &target);
  });
  return 1;
}

void paneGetMinMax(Obj* self, TRect* out) {
  if (!out) return;
  ItemData* d = D(self);
  const int64_t w = d->rect.Width(), h = d->rect.Height();
  TRect lim;
  self->send("IGLt"_fc, &lim);
  int64_t s[4] = {lim.left - w, lim.top - h, lim.right - w, lim.bottom - h};
  eachNewest(self, [&](Obj* c) {
    if (d->owner && D(c)->showLevel < d->showLevel) return;
    const uint32_t opts = uint32_t(c->send("IGRz"_fc));
    TRect cr, cl;
    c->send("IGRt"_fc, &cr);
    c->send("IGMM"_fc, &cl);
    int64_t t[4] = {s[0], s[1], s[2], s[3]};
    if (opts & iflStretchWidth) {
      t[0] = int64_t(cl.left) - cr.Width();
      t[2] = int64_t(cl.right) - cr.Width();
    }
    if (opts & iflStretchHeight) {
      t[1] = int64_t(cl.top) - cr.Height();
      t[3] = int64_t(cl.bottom) - cr.Height();
    }
    s[0] = std::max(s[0], t[0]);
    s[1] = std::max(s[1], t[1]);
    s[2] = std::min(s[2], t[2]);
    s[3] = std::min(s[3], t[3]);
  });
  auto clamp = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  *out = TRect(clamp(std::max<int64_t>(0, w + s[0])), clamp(std::max<int64_t>(0, h + s[1])), clamp(w + s[2]),
               clamp(h + s[3]));
}

intptr_t paneBestRect(Obj* self, TRect* out, const TRect* A, const TRect* B) {
  if (!out) return 0;
  ItemData* d = D(self);
  TRect a = A ? *A : TRect(0, 0, MaxRect.right, MaxRect.bottom);
  self->send("IALt"_fc, &a);
  TRect b = B ? *B : TRect();
  self->send("IALt"_fc, &b);
  int32_t dw = MaxRect.left, dh = MaxRect.left;
  bool foundW = false, foundH = false;
  eachOldest(self, [&](Obj* c) {
    if (D(c)->showLevel < d->showLevel) return;
    const uint32_t opts = uint32_t(c->send("IGRz"_fc));
    const bool sw = opts & iflStretchWidth, sh = opts & iflStretchHeight;
    if (!sw && !sh) return;
    TRect cr;
    c->send("IGRt"_fc, &cr);
    TRect ca = cr, cb = cr;
    if (sw) {
      ca.right += a.Width() - d->rect.Width();
      cb.right += b.Width() - d->rect.Width();
    }
    if (sh) {
      ca.bottom += a.Height() - d->rect.Height();
      cb.bottom += b.Height() - d->rect.Height();
    }
    TRect c2 = cr;
    if (c->send("IBRt"_fc, &c2, &ca, &cb)) {
      if (sw && c2.right - cr.right > dw) {
        dw = c2.right - cr.right;
        foundW = true;
      }
      if (sh && c2.bottom - cr.bottom > dh) {
        dh = c2.bottom - cr.bottom;
        foundH = true;
      }
    }
  });
  if (out->Width() < d->rect.Width()) out->right = out->left + d->rect.Width();
  if (out->Height() < d->rect.Height()) out->bottom = out->top + d->rect.Height();
  if (foundW) out->right += dw;
  if (foundH) out->bottom += dh;
  return foundW || foundH ? 1 : 0;
}

void defRectWalk(Obj* pane, TRect* acc) {
  acc->Union(P(pane)->designRect);
  eachOldest(pane, [&](Obj* c) {
    if (isPane(c) && IsKindOf(c, gPaneClass) && shown(c)) defRectWalk(c, acc);
  });
}

intptr_t paneDefRect(Obj* self, TRect* out) {
  if (!out) return 0;
  TRect acc;
  defRectWalk(self, &acc);
  *out = acc;
  return acc.IsEmpty() ? 0 : 1;
}

intptr_t paneFindPt(Obj* self, const TPoint* pt, int includePanes) {
  if (!pt) return 0;
  Obj* found = nullptr;
  for (Obj* c = P(self)->firstChild; c && !found; c = D(c)->next) {
    if (!shown(c)) continue;
    if (isPane(c)) {
      found = FromWord<Obj*>(c->send("PNFP"_fc, pt, includePanes));
    } else if (D(c)->rect.PtInRect(*pt)) {
      found = c;
    }
  }
  if (found) return W(found);
  if (includePanes && D(self)->rect.PtInRect(*pt)) return W(self);
  return 0;
}

void paneUpdate(Obj* self, TGraf* graf, TRgn* rgn) {
  TGrafFact f(self, graf, 0, 0);
  if (shown(self)) {
    eachOldest(self, [&](Obj* c) {
      if (!isPane(c) && rgn) {
        TRgn cr;
        cr.DefineRect(D(c)->rect);
        cr.Intersect(*rgn);
        if (cr.IsEmpty()) return;
      }
      if (!shown(c)) return;
      f.PrepareItem(c, rgn, 0);
      c->send("IUpd"_fc, f(), rgn);
    });
  }
  self->send("IVal"_fc);
}

void paneEraseBkg(Obj* self, TGraf* graf, TRgn* rgn) {
  eachNewest(self, [&](Obj* c) {
    if (isPane(c) && shown(c)) c->send("IErB"_fc, graf, rgn);
  });
}

void paneMove(Obj* self, int32_t dx, int32_t dy, int childrenOnly) {
  if (!childrenOnly) gPaneClass->pass("IMve"_fc, dx, dy);
  eachOldest(self, [&](Obj* c) { c->send("IMve"_fc, dx, dy, 0); });
}

intptr_t paneScale(Obj* self, int32_t num, int32_t den, int childrenOnly) {
  if (!childrenOnly) gPaneClass->pass("IScl"_fc, num, den);
  eachOldest(self, [&](Obj* c) { c->send("IScl"_fc, num, den, 0); });
  self->send("ISAb"_fc, "RSRt"_fc, &D(self)->rect);
  return self->send("IIvl"_fc, 0);
}

intptr_t paneWarnClose(Obj* self, intptr_t arg) {
  intptr_t r = 0;
  for (Obj* c = P(self)->lastChild; c && !r; c = D(c)->prev) r = c->send("IWCl"_fc, arg);
  return r;
}

void paneClosing(Obj* self) {
  eachOldest(self, [](Obj* c) { c->send("IClg"_fc); });
}

intptr_t paneGetWState(Obj* self, intptr_t a) {
  Obj* w = FromWord<Obj*>(self->send("igwd"_fc));
  if (!w) {
    ITEM_FAIL();
    return 0;
  }
  return w->send("PGWS"_fc, a);
}

intptr_t paneSetWState(Obj* self, intptr_t a, intptr_t b, intptr_t c) {
  Obj* w = FromWord<Obj*>(self->send("igwd"_fc));
  if (!w) {
    ITEM_FAIL();
    return 0;
  }
  return w->send("PSWS"_fc, a, b, c);
}

// Class level: a new MDI child whose work pane is of this class, set up with the words.
intptr_t paneCreateNew(Obj* cls, uint32_t flags, const TString* title, int32_t iconId, intptr_t a1, intptr_t a2,
                       intptr_t a3, intptr_t a4, intptr_t a5, intptr_t a6) {
  return gChildClass ? gChildClass->send("WCCr"_fc, flags, title, iconId, cls, a1, a2, a3, a4, a5, a6) : 0;
}

void PaneClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<paneSetup>);
  ModDefine(c, "PDsP"_fc, Hnd<panePreDispose>);
  ModDefine(c, "Dspo"_fc, Hnd<paneDispose>);
  ModDefine(c, "pach"_fc, Hnd<paneAddChild>);
  ModDefine(c, "pdch"_fc, Hnd<paneDelChild>);
  ModDefine(c, "PDCh"_fc, Hnd<paneDisposeChildren>);
  ModDefine(c, "pgsn"_fc, Hnd<paneGetStyleNr>);
  ModDefine(c, "ITnt"_fc, Hnd<paneTint>);
  ModDefine(c, "IEnl"_fc, Hnd<paneEnable>);
  ModDefine(c, "ISAt"_fc, Hnd<paneSetActive>);
  ModDefine(c, "ICBK"_fc, Hnd<paneCanBeKeysink>);
  ModDefine(c, "ISRt"_fc, Hnd<paneSetRect>);
  ModDefine(c, "IGMM"_fc, Hnd<paneGetMinMax>);
  ModDefine(c, "IBRt"_fc, Hnd<paneBestRect>);
  ModDefine(c, "IDRt"_fc, Hnd<paneDefRect>);
  ModDefine(c, "PNFP"_fc, Hnd<paneFindPt>);
  ModDefine(c, "IUpd"_fc, Hnd<paneUpdate>);
  ModDefine(c, "IErB"_fc, Hnd<paneEraseBkg>);
  ModDefine(c, "IMve"_fc, Hnd<paneMove>);
  ModDefine(c, "IScl"_fc, Hnd<paneScale>);
  ModDefine(c, "IWCl"_fc, Hnd<paneWarnClose>);
  ModDefine(c, "IClg"_fc, Hnd<paneClosing>);
  ModDefine(c, "PGWS"_fc, Hnd<paneGetWState>);
  ModDefine(c, "PSWS"_fc, Hnd<paneSetWState>);
  ModDefineClass(c, "PCNw"_fc, Hnd<paneCreateNew>);
}

void PaneBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@pan"_fc, 1, sizeof(PaneData), PaneClassBuild, &gPaneClass);
}
Obj* gPaneBoot = MakeBoot("@itm"_fc, PaneBootProc);

// ---- Root pane ----------------------------------------------------------------------------

intptr_t rootpSetup(Obj* self, Obj* window) {
  RootPaneData* rp = new (R(self)) RootPaneData();
  SliceState(self, gRootPaneClass) |= kSliceSetUp;
  gRootPaneClass->pass("Setu"_fc, 0);
  rp->window = window;
  self->send("ISSN"_fc, 77);
  rp->shortcuts = new (std::nothrow) TDict;
  if (!rp->shortcuts) ITEM_FAIL();
  return W(self);
}

intptr_t rootpDispose(Obj* self) {
  if (SliceState(self, gRootPaneClass) & kSliceSetUp) {
    RootPaneData* rp = R(self);
    delete rp->shortcuts;
    rp->~RootPaneData();
    SliceState(self, gRootPaneClass) |= kSliceTornDown;
  }
  return gRootPaneClass->pass("Dspo"_fc);
}

intptr_t rootpUndefHook(Obj* self, uint32_t sel, const intptr_t* w) {
  switch (sel) {
    case "ClRe"_fc: case "Clos"_fc: case "LcPt"_fc: case "Open"_fc:
      return R(self)->window ? R(self)->window->sendW(sel, w) : 0;
    default:
      return 0;
  }
}

intptr_t rootpGetWindow(Obj* self) { return W(R(self)->window); }

intptr_t rootpSendAbove(Obj* self, uint32_t sel, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4,
                        intptr_t a5, intptr_t a6, intptr_t a7, intptr_t a8, intptr_t a9) {
  Obj* w = R(self)->window;
  return w ? w->send(sel, a1, a2, a3, a4, a5, a6, a7, a8, a9) : -1;
}

intptr_t rootpSetActive(Obj* self, int on) {
  RootPaneData* rp = R(self);
  Obj* k = rp->keysink ? rp->keysink : rp->lastKeysink;
  Obj* b = rp->bold ? rp->bold : rp->lastBold;
  const intptr_t r = gRootPaneClass->pass("ISAt"_fc, on);
  if (r == 0) {
    rp->lastKeysink = k;
    rp->lastBold = b;
  }
  return r;
}

void rootpUpdate(Obj* self, TGraf* graf, TRgn* rgn) {
  TGrafFact f(self, graf, 0, 0);
  f.PrepareItem(self, rgn, 0);
  gRootPaneClass->pass("IUpd"_fc, f(), rgn);
}

void rootpEraseBkg(Obj* self, TGraf* graf, TRgn* rgn) {
  eachNewest(self, [&](Obj* c) {
    if (isPane(c) && shown(c)) c->send("IErB"_fc, graf, rgn);
  });
  if (!rgn) return;
  TGrafFact f(self, graf, 1, 0);
  f()->SetClipRgn(nullptr);
  f()->TextSetDrawstyle(D(self)->styleNr, 0);
  f()->EraseRgn(*rgn);
}

intptr_t rootpIsBefore(Obj* self, Obj* a, Obj* b, int* out) {
  for (Obj* i = R(self)->orderFirst; i; i = D(i)->orderNext) {
    if (i == a || i == b) {
      if (out) *out = i == a ? 1 : 0;
      return 1;
    }
  }
  return 0;
}

intptr_t switchKeysink(Obj* self, Obj* item, intptr_t flags) {
  RootPaneData* rp = R(self);
  if (item && !item->send("IAcK"_fc, 0)) return 0;
  if (item == rp->keysink) return 1;
  Obj* old = rp->keysink;
  rp->keysink = item;
  if (old) old->send("ISKs"_fc, item, old, flags);
  if (item) {
    rp->lastKeysink = item;
    item->send("ISKs"_fc, item, old, flags);
  }
  return 1;
}

intptr_t rootpSwitchKeysink(Obj* self, Obj* item) { return switchKeysink(self, item, 0); }

intptr_t rootpGetKeysink(Obj* self) {
  RootPaneData* rp = R(self);
  return W(self->send("IIAt"_fc) ? rp->keysink : rp->lastKeysink);
}

bool acceptable(Obj* self, Obj* i) {
  return D(i)->showLevel >= D(self)->showLevel && i->send("IAcK"_fc, 1);
}

// The next acceptable item after current in reading order (wrapping), or null.
Obj* findNext(Obj* self, bool forward, Obj* current) {
  RootPaneData* rp = R(self);
  Obj* first = nullptr;
  Obj* passAt = current;
  bool passed = false;
  for (Obj* i = forward ? rp->orderFirst : rp->orderLast; i; i = forward ? D(i)->orderNext : D(i)->orderPrev) {
    if (!passAt) passAt = i;
    const bool ok = acceptable(self, i);
    if (ok && !first) first = i;
    if (i == passAt) {
      passed = true;
      continue;
    }
    if (passed && ok) return i;
  }
  return first;
}

intptr_t rootpNextKeysink(Obj* self, int forward) {
  RootPaneData* rp = R(self);
  Obj* before = rp->keysink;
  Obj* next = findNext(self, forward != 0, before);
  switchKeysink(self, next, forward ? 1 : -1);
  return rp->keysink != before ? 1 : 0;
}

intptr_t rootpFindKeysink(Obj* self) {
  RootPaneData* rp = R(self);
  const intptr_t active = self->send("IIAt"_fc);
  if (!active) return 0;
  if (rp->keysink) return active;
  if (rp->lastKeysink && rp->lastKeysink->send("IAcK"_fc, 0)) return switchKeysink(self, rp->lastKeysink, 0);
  if (Obj* n = findNext(self, true, nullptr)) return switchKeysink(self, n, 0);
  return self->send("PNKs"_fc, 1);
}

intptr_t rootpSwitchBold(Obj* self, Obj* item) {
  RootPaneData* rp = R(self);
  if (item && !item->send("ICBB"_fc)) return 0;
  if (item == rp->bold) return 1;
  Obj* old = rp->bold;
  rp->bold = item;
  if (old) old->send("ISBd"_fc, item, old);
  if (item) {
    rp->lastBold = item;
    item->send("ISBd"_fc, item, old);
  }
  return 1;
}

void rootpSetDefBold(Obj* self, Obj* item) {
  RootPaneData* rp = R(self);
  rp->defBold = rp->lastBold = item;
  if (item && !rp->bold) self->send("RSwB"_fc, item);
}

intptr_t rootpGetBold(Obj* self) {
  RootPaneData* rp = R(self);
  return W(self->send("IIAt"_fc) ? rp->bold : rp->lastBold);
}

void rootpDelItem(Obj* self, Obj* item) {
  if (!item) return;
  RootPaneData* rp = R(self);
  if (rp->keysink == item) rp->keysink = nullptr;
  if (rp->lastKeysink == item) rp->lastKeysink = nullptr;
  if (rp->bold == item) self->send("RSwB"_fc, 0);
  for (Obj** slot : {&rp->bold, &rp->lastBold, &rp->defBold, &rp->hoverItem, &rp->lastClickItem, &rp->observer})
    if (*slot == item) *slot = nullptr;
  // The item is freed next: the capture and the space-bar button must not name it.
  if (rp->capture == item) {
    rp->capture = nullptr;
    HWND hwnd = rp->window ? FromWord<HWND>(rp->window->send("Ighn"_fc)) : nullptr;
    if (hwnd && GetCapture() == hwnd) ReleaseCapture();
  }
  if (rp->spaceButton == item) rp->spaceButton = nullptr;
  TooltipItemGone(item);
  rootpDelSink(self, item);
  if (rp->shortcuts) {
    intptr_t key = 0;
    if (rp->shortcuts->LookupOwn(W(item), &key)) {
      rp->shortcuts->Undefine(W(item));
      intptr_t bound = 0;
      if (rp->shortcuts->LookupOwn(key, &bound) && bound == W(item)) rp->shortcuts->Undefine(key);
    }
  }
}

void rootpShowHide(Obj* self, int show) {
  if ((show != 0) != shown(self)) self->send("ITnt"_fc, show ? 1 : 0);
}

void rootpSetRectFromWind(Obj* self, const TRect* client, const TRect* changes) {
  if (!client) return;
  RootPaneData* rp = R(self);
  ItemData* d = D(self);
  TPoint o = rp->origin;
  if ((d->flags & iflFollowOrigin) && changes) {
    o.x += changes->left;
    o.y += changes->top;
    rp->origin = o;
  }
  TRect r(o.x, o.y, o.x + client->Width(), o.y + client->Height());
  if (rp->window) rp->window->send("WOfC"_fc, d->rect.left - r.left, d->rect.top - r.top);
  if (r.left != d->rect.left || r.top != d->rect.top) rp->rootFlags |= 1;
  paneSetRect(self, &r);
  rp->rootFlags &= ~1u;
}

intptr_t rootpRootPaneSetRect(Obj* self, const TRect* in) {
  RootPaneData* rp = R(self);
  Obj* work = rp->window ? FromWord<Obj*>(rp->window->send("WGWP"_fc)) : nullptr;
  TRect r;
  if (in) r = *in;
  else if (work) work->send("IGRt"_fc, &r);
  else r = D(self)->rect;
  const intptr_t savedRoot = self->send("IGRz"_fc);
  const intptr_t savedWork = work ? work->send("IGRz"_fc) : 0;
  self->send("ISRz"_fc, iflKeepChildren, 0);
  if (work) work->send("ISRz"_fc, iflKeepChildren, 0x7800);
  if (r.right == D(self)->rect.right && r.bottom == D(self)->rect.bottom) {
    if (rp->window) rp->window->send("WSRx"_fc, &r, 16);
  } else {
    rp->origin = r.LeftTop();
    if (rp->window) rp->window->send("WSRx"_fc, &r, 4);
  }
  intptr_t res = self->send("ISRz"_fc, savedRoot, -1);
  if (work) res = work->send("ISRz"_fc, savedWork, -1);
  return res;
}

intptr_t rootpCloseReq(Obj* self, int cancel) {
  Obj* w = R(self)->window;
  if (!w) return 1;
  if (Obj* work = FromWord<Obj*>(w->send("WGWP"_fc)))
    if (work != self && work->send("PCRq"_fc, cancel)) return 1;
  // The current user-event flags come with the window procedure; none here yet.
  const intptr_t flags = 0;
  if (cancel) w->send("ClRe"_fc, -1201, flags);
  else w->send("Clos"_fc, flags);
  return 1;
}

void RootPaneClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<rootpSetup>);
  ModDefine(c, "Dspo"_fc, Hnd<rootpDispose>);
  ModDefine(c, "----"_fc, Hnd<rootpUndefHook>);
  ModDefine(c, "igwd"_fc, Hnd<rootpGetWindow>);
  ModDefine(c, "ISAb"_fc, Hnd<rootpSendAbove>);
  ModDefine(c, "ISAt"_fc, Hnd<rootpSetActive>);
  ModDefine(c, "IUpd"_fc, Hnd<rootpUpdate>);
  ModDefine(c, "IErB"_fc, Hnd<rootpEraseBkg>);
  ModDefine(c, "RIBf"_fc, Hnd<rootpIsBefore>);
  ModDefine(c, "RSwK"_fc, Hnd<rootpSwitchKeysink>);
  ModDefine(c, "RGKs"_fc, Hnd<rootpGetKeysink>);
  ModDefine(c, "PNKs"_fc, Hnd<rootpNextKeysink>);
  ModDefine(c, "RFKs"_fc, Hnd<rootpFindKeysink>);
  ModDefine(c, "RSwB"_fc, Hnd<rootpSwitchBold>);
  ModDefine(c, "RSDB"_fc, Hnd<rootpSetDefBold>);
  ModDefine(c, "RGBd"_fc, Hnd<rootpGetBold>);
  ModDefine(c, "RDIt"_fc, Hnd<rootpDelItem>);
  ModDefine(c, "ShHd"_fc, Hnd<rootpShowHide>);
  ModDefine(c, "ISRW"_fc, Hnd<rootpSetRectFromWind>);
  ModDefine(c, "RSRt"_fc, Hnd<rootpRootPaneSetRect>);
  ModDefine(c, "PCRq"_fc, Hnd<rootpCloseReq>);
  // Input routing (rootin.cpp).
  ModDefine(c, "IOpK"_fc, Hnd<rootpOpKey>);
  ModDefine(c, "IKey"_fc, Hnd<rootpKey>);
  ModDefine(c, "SKCt"_fc, Hnd<rootpSetKeyCtrl>);
  ModDefine(c, "ICDw"_fc, Hnd<rootpClickDown>);
  ModDefine(c, "ICUp"_fc, Hnd<rootpClickUp>);
  ModDefine(c, "RMsM"_fc, Hnd<rootpMouseMoved>);
  ModDefine(c, "IWhl"_fc, Hnd<rootpWheel>);
  ModDefine(c, "IMCp"_fc, Hnd<rootpMouseCapture>);
  ModDefine(c, "IMRl"_fc, Hnd<rootpMouseRelease>);
  ModDefine(c, "ICCp"_fc, Hnd<rootpCancelCapture>);
  ModDefine(c, "RHpR"_fc, Hnd<rootpHelpRequest>);
  ModDefine(c, "RUsR"_fc, Hnd<rootpUserReg>);
}

void RootPaneBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@rpn"_fc, 1, sizeof(RootPaneData), RootPaneClassBuild, &gRootPaneClass);
}
Obj* gRootPaneBoot = MakeBoot("@pan"_fc, RootPaneBootProc);

}  // namespace

void rootpAddSink(ModuleData* root, ModuleData* item) {
  if (!root || !item || root == item) return;
  RootPaneData* rp = R(root);
  ItemData* d = D(item);
  // Before the first item with the same or a later (top, left).
  Obj* at = rp->orderFirst;
  while (at) {
    const TRect& r = D(at)->rect;
    if (r.top > d->rect.top || (r.top == d->rect.top && r.left >= d->rect.left)) break;
    at = D(at)->orderNext;
  }
  d->orderNext = at;
  d->orderPrev = at ? D(at)->orderPrev : rp->orderLast;
  if (d->orderPrev) D(d->orderPrev)->orderNext = item; else rp->orderFirst = item;
  if (at) D(at)->orderPrev = item; else rp->orderLast = item;
}

void rootpDelSink(ModuleData* root, ModuleData* item) {
  if (!root || !item || root == item) return;
  if (D(item)->root != root) {
    ITEM_FAIL();
    return;
  }
  RootPaneData* rp = R(root);
  ItemData* d = D(item);
  const bool linked = d->orderPrev || d->orderNext || rp->orderFirst == item;
  if (!linked) return;
  if (d->orderPrev) D(d->orderPrev)->orderNext = d->orderNext; else rp->orderFirst = d->orderNext;
  if (d->orderNext) D(d->orderNext)->orderPrev = d->orderPrev; else rp->orderLast = d->orderPrev;
  d->orderPrev = d->orderNext = nullptr;
}

// ---- Layout templates ------------------------------------------------------------------------

namespace {

constexpr size_t kDimenFixed = 48;   // the fixed fields of an entry
constexpr size_t kDimenMinBlock = 54;

int32_t le32(const uint8_t* p) {
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// The size of the entry at pos (fixed fields, name and NUL), or 0 when it runs past size.
size_t entrySize(const uint8_t* b, size_t size, size_t pos) {
  if (pos > size || size - pos < kDimenFixed + 1) return 0;
  const void* nul = std::memchr(b + pos + kDimenFixed, 0, size - pos - kDimenFixed);
  if (!nul) return 0;
  return size_t(static_cast<const uint8_t*>(nul) - (b + pos)) + 1;
}

}  // namespace

void TDimenList::Load(int32_t number) {
  if (RMGetRawResource(&mem_, number, kRawDefault) != 0) {
    ITEM_FAIL();
    return;
  }
  const size_t size = mem_.GetSize();
  if (size < kDimenMinBlock) {
    ITEM_FAIL();
    return;
  }
  const auto* b = static_cast<const uint8_t*>(mem_.MemPtr());
  const int32_t count = le32(b);
  size_t pos = 4;
  int32_t found = 0;
  while (found < count) {
    const size_t n = entrySize(b, size, pos);
    if (!n) break;
    pos += n;
    ++found;
  }
  if (found < count) ITEM_FAIL();
  if (pos != size) ITEM_FAIL();
}

int32_t TDimenList::GetCount() const {
  if (mem_.GetSize() < 4) return 0;
  return le32(static_cast<const uint8_t*>(mem_.MemPtr()));
}

void TDimenList::Lookup(int32_t n, TDimen* out) const {
  if (!out) return;
  *out = TDimen();
  if (n < 0 || n >= GetCount()) {
    ITEM_FAIL();
    return;
  }
  const auto* b = static_cast<const uint8_t*>(mem_.MemPtr());
  const size_t size = mem_.GetSize();
  size_t pos = 4;
  for (int32_t i = 0; i < n; ++i) {
    const size_t len = entrySize(b, size, pos);
    if (!len) {
      ITEM_FAIL();
      return;
    }
    pos += len;
  }
  if (!entrySize(b, size, pos)) {
    ITEM_FAIL();
    return;
  }
  const uint8_t* e = b + pos;
  out->rect = TRect(le32(e), le32(e + 4), le32(e + 8), le32(e + 12));
  out->sizes = TRect(le32(e + 16), le32(e + 20), le32(e + 24), le32(e + 28));
  out->hResize = le32(e + 32);
  out->vResize = le32(e + 36);
  out->extra = le32(e + 40);
  out->styleHelp = uint32_t(le32(e + 44));
  out->name.AssignAnsi(reinterpret_cast<const char*>(e + kDimenFixed), -1);
}

// ---- Item creation ------------------------------------------------------------------------

ModuleData* ItemMakeW(ClassData* cls, const TRect* rect, TDimenList* list, int32_t n, bool show,
                      const intptr_t* setupWords) {
  if (!cls) {
    ITEM_FAIL();
    return nullptr;
  }
  auto* item = FromWord<ModuleData*>(cls->send("New "_fc));
  if (!item) return nullptr;
  item->sendW("Setu"_fc, setupWords);
  if (list) item->send("ISDi"_fc, list, n);
  else if (rect) item->send("ISRt"_fc, rect);
  item->send("IEnl"_fc, 1);
  if (show) item->send("ITnt"_fc, 1);
  return item;
}

// ---- Drawing contexts ------------------------------------------------------------------------

TGrafFact::TGrafFact(ModuleData* item, TGraf* graf, int saveClip, intptr_t arg) { Set(item, graf, saveClip, arg); }

TGrafFact::TGrafFact(const TGrafFact& other) { Set(other.item_, nullptr, 0, 0); }

TGrafFact& TGrafFact::operator=(const TGrafFact& other) {
  if (this != &other) {
    ModuleData* item = other.item_;
    release();
    Set(item, nullptr, 0, 0);
  }
  return *this;
}

TGrafFact::~TGrafFact() { release(); }

void TGrafFact::Set(ModuleData* item, TGraf* graf, int saveClip, intptr_t arg) {
  release();
  item_ = item;
  const int32_t style = item ? D(item)->styleNr : 0;
  if (graf) {
    graf_ = graf;
    if (saveClip && !graf->Prints()) {
      graf->GetClipRgn(&savedClip_);
      restoreClip_ = 1;
    }
    graf->TextSetDrawstyle(style, 0);
    return;
  }
  auto* storage = reinterpret_cast<TGraf*>(ownGraf_);
  ModuleData* w = item ? FromWord<ModuleData*>(item->send("igwd"_fc)) : nullptr;
  if (!(w && w->send("WCGr"_fc, storage))) {
    HWND hwnd = item ? FromWord<HWND>(item->send("Ighn"_fc)) : nullptr;
    if (hwnd) new (storage) TGraf(hwnd);
    else new (storage) TGraf(0, 0);
    w = nullptr;
  }
  graf_ = storage;
  ownsGraf_ = w ? 2 : 1;  // 2: the window gets it back
  savedOrigin_ = graf_->GetOrigin();
  hadOwnClip_ = graf_->GetClipRgn(&savedOwnClip_) == 0;
  if (item) PrepareItem(item, nullptr, arg);
}

void TGrafFact::PrepareItem(ModuleData* item, const TRgn* rgn, intptr_t arg) {
  if (!graf_ || !item) return;
  TRgn clip;
  if (item->send("IRCR"_fc, &clip, arg)) {
    if (rgn) clip.Intersect(*rgn);
    graf_->SetClipRgn(&clip);
  } else if (rgn) {
    graf_->SetClipRgn(rgn);
  }
  graf_->SetOrigin(TPoint{0, 0});
  graf_->TextSetDrawstyle(D(item)->styleNr, 0);
}

void TGrafFact::release() {
  if (ownsGraf_) {
    graf_->SetOrigin(savedOrigin_);
    graf_->SetClipRgn(hadOwnClip_ ? &savedOwnClip_ : nullptr);
    if (ownsGraf_ == 2)
      if (ModuleData* w = item_ ? FromWord<ModuleData*>(item_->send("igwd"_fc)) : nullptr) w->send("WRGr"_fc, graf_);
    graf_->~TGraf();
  } else if (restoreClip_ && graf_) {
    graf_->SetClipRgn(&savedClip_);
  }
  if (graf_) GdiFlush();
  graf_ = nullptr;
  ownsGraf_ = 0;
  restoreClip_ = 0;
  hadOwnClip_ = false;
}

int DrawItemFrame(ModuleData* item, TGraf* graf, const TRect* rect, int type) {
  if (type != 1 && type != 2) {
    ITEM_FAIL();
    return 2;
  }
  if (!item) return 2;
  const TRect r = rect ? *rect : D(item)->rect;
  TGrafFact f(item, graf, 0, 0);
  TGraf* g = f();
  const int32_t L = r.left, T = r.top, R_ = r.right, B = r.bottom;
  struct Stroke {
    int32_t color;
    int n;
    TPoint p[5];
  };
  const Stroke one[] = {
      {13, 3, {{L, B - 2}, {L, T}, {R_ - 1, T}}},
      {1, 3, {{L + 1, B - 3}, {L + 1, T + 1}, {R_ - 2, T + 1}}},
      {16, 3, {{L, B - 1}, {R_ - 1, B - 1}, {R_ - 1, T - 1}}},
      {2, 3, {{L + 1, B - 2}, {R_ - 2, B - 2}, {R_ - 2, T}}},
  };
  const Stroke two[] = {
      {13, 5, {{L, T}, {L, B - 2}, {R_ - 2, B - 2}, {R_ - 2, T}, {L, T}}},
      {16, 3, {{R_ - 3, T + 1}, {L + 1, T + 1}, {L + 1, B - 2}}},
      {16, 3, {{L + 1, B - 1}, {R_ - 1, B - 1}, {R_ - 1, T}}},
  };
  const Stroke* s = type == 1 ? one : two;
  const int count = type == 1 ? 4 : 3;
  for (int i = 0; i < count; ++i) {
    g->SetPen(TPen{s[i].color, 0});
    g->MoveTo(s[i].p[0].x, s[i].p[0].y);
    for (int k = 1; k < s[i].n; ++k) g->LineTo(s[i].p[k].x, s[i].p[k].y);
  }
  return 2;
}
