// The status-display pane: a status object's name line, progress text and gauge.
#include <algorithm>
#include <new>

#include "facade/controls.h"
#include "facade/progress.h"
#include "facade/statdisp.h"

// Shows a status object as a name line, a progress text and a gauge, three items loaded from a
// layout that the display flags choose. A refresh pulls name, text and amounts from the status
// object. Name and text are fetched through the pane's own 'SDGN' and 'SDGT', so a derived class
// changes the wording by redefining those. Auto-sizing then grows the pane and its items to fit
// the texts. Setup must run first, as it builds the slice and the items.
ClassData* gSDPaneClass = nullptr;

namespace {

#define SDP_FAIL() ::Debug("facade/statdisp", __LINE__)

using Obj = ModuleData;

constexpr int32_t kTextStyle = 43;
constexpr int32_t kDefaultShowDelay = 200;
constexpr int32_t kMinShown = 1500;

SDPaneData* D(Obj* o) { return SliceOf<SDPaneData>(o, gSDPaneClass); }

// A null item gives a default rectangle, so a layout lacking an item needs no case of its own in
// the callers.
TRect rectOf(Obj* item) {
  TRect r;
  if (item) item->send("IGRt"_fc, &r);
  return r;
}

void setRect(Obj* item, const TRect& r) {
  TRect copy = r;
  if (item) item->send("ISRt"_fc, &copy);
}

intptr_t sdpSetup(Obj* self, Obj* parent, uint32_t flags, Obj* status, ClassData* statusClass, int32_t layoutId) {
  SDPaneData* d = new (D(self)) SDPaneData();
  SliceState(self, gSDPaneClass) |= kSliceSetUp;
  const intptr_t rc = gSDPaneClass->pass("Setu"_fc, parent);
  d->status = status;
  d->displayFlags = flags;
  d->statusClass = statusClass;
  // A layout given by the caller wins; 0 means derive it from the flags.
  d->layoutId = layoutId ? layoutId : SDPaneLayoutFor(flags);
  TDimenList layout;
  layout.Load(d->layoutId);
  self->send("ISDi"_fc, &layout, 0);
  d->nameText = ItemLoad(gStaticTextClass, &layout, 1, self, 0);
  d->valueText = ItemLoad(gStaticTextClass, &layout, 2, self, 0);
  for (Obj* t : {d->nameText, d->valueText})
    if (t) t->send("ISSN"_fc, kTextStyle);
  // With both flags set the bar wins over the pie, as it does in SDPaneLayoutFor.
  const int32_t kind = (flags & sdfBar) ? kProgressBar : (flags & sdfPie) ? kProgressPie : kProgressDial;
  d->gauge = ItemLoad(gProgressClass, &layout, 3, self, kind);
  // Kept because sdpAutoSize moves the gauge: centring from its current top would shift it further
  // with each call.
  d->gaugeTop = rectOf(d->gauge).top;
  return rc;
}

intptr_t sdpDispose(Obj* self) {
  int32_t& state = SliceState(self, gSDPaneClass);
  // The two state bits make the destructor run at most once, and not at all when setup never built
  // the slice.
  if ((state & kSliceSetUp) && !(state & kSliceTornDown)) {
    D(self)->~SDPaneData();
    state |= kSliceTornDown;
  }
  return gSDPaneClass->pass("Dspo"_fc);
}

void sdpGetName(Obj* self, TString* out) {
  if (Obj* s = D(self)->status) s->send("StGN"_fc, out);
  else if (out) out->Clear();
}

void sdpGetText(Obj* self, TString* out) {
  if (Obj* s = D(self)->status) s->send("StGT"_fc, out);
  else if (out) out->Clear();
}

// Sets a text item's text when it changed.
void setText(Obj* item, const TString& text) {
  if (!item) return;
  TString shown;
  item->send("SGet"_fc, &shown);
  if (shown == text) return;
  TString copy = text;
  item->send("SSet"_fc, &copy);
}

void sdpRefresh(Obj* self, uint32_t changeFlags) {
  SDPaneData* d = D(self);
  if (!(d->displayFlags & sdfNoName)) {
    TString name;
    // While bit 0 is set, one of two fixed texts stands in the name line; the next refresh without
    // it brings the name back.
    if (!(changeFlags & 0x1)) {
      self->send("SDGN"_fc, &name);
    } else {
      const bool paused = self->send("ISAb"_fc, "SCUP"_fc) > 0;
      name = TString(kGroupStatDisp, paused ? "SDPs"_fc : "SDPO"_fc);
    }
    setText(d->nameText, name);
  }
  TString value;
  self->send("SDGT"_fc, &value);
  setText(d->valueText, value);
  if ((d->displayFlags & (sdfBar | sdfPie)) && d->gauge && d->status) {
    uint32_t done = 0, total = 0;
    d->status->send("StGP"_fc, &done, &total);
    // The gauge counts in ints: large amounts are scaled down together.
    while (total > 0x7FFFFFFFu || done > 0x7FFFFFFFu) {
      // Halving both keeps the proportion: 0x40000000 of 0x80000000 becomes 0x20000000 of
      // 0x40000000, still one half.
      total >>= 1;
      done >>= 1;
    }
    d->gauge->send("PrSe"_fc, int32_t(done), int32_t(total));
  }
}

// Height and width growth one text needs to hold its text and its widest format text.
struct Growth {
  int32_t dw = 0;
  int32_t dh = 0;
};
Growth measure(Obj* text, const TString& format) {
  Growth g;
  if (!text) return g;
  const TRect cur = rectOf(text);
  TRect a, b;
  text->send("STBR"_fc, &a, nullptr);
  if (format.Length()) text->send("STBR"_fc, &b, &format);
  // Negative when there is room to spare; sdpAutoSize raises such values to 0, so items grow but
  // do not shrink.
  g.dh = std::max(a.Height(), b.Height()) - cur.Height();
  g.dw = std::max(a.Width(), b.Width()) - cur.Width();
  return g;
}

void sdpAutoSize(Obj* self) {
  SDPaneData* d = D(self);
  TString nameFormat, valueFormat;
  if (d->status) d->status->send("StGM"_fc, &nameFormat, &valueFormat);
  const bool named = !(d->displayFlags & sdfNoName);
  const Growth n = named ? measure(d->nameText, nameFormat) : Growth{};
  const Growth v = measure(d->valueText, valueFormat);
  // Both lines widen by the same amount, the larger of their needs.
  const int32_t dw = std::max({0, n.dw, v.dw});
  const int32_t dhName = std::max(0, n.dh), dhValue = std::max(0, v.dh);
  TRect pane = rectOf(self);
  TRect name = rectOf(d->nameText), value = rectOf(d->valueText);
  const bool side = d->layoutId == kSDLayoutSide || d->layoutId == kSDLayoutSideNoName;
  if (!side) {
    pane.right += dw;
    pane.bottom += dhName + dhValue;
    name.right += dw;
    name.bottom += dhName;
    // The value line moves down by the name's growth before growing itself: 4 for the name and 6
    // for the value make the pane 10 taller.
    value.Offset(0, dhName);
    value.right += dw;
    value.bottom += dhValue;
    // The pane's children keep their places while the pane itself grows.
    self->send("ISFl"_fc, iflKeepChildren, iflKeepChildren);
    setRect(self, pane);
    self->send("ISFl"_fc, 0, iflKeepChildren);
    setRect(d->nameText, name);
    setRect(d->valueText, value);
    return;
  }
  // Gauge beside the texts: both blocks centred within the taller, from the gauge's top.
  name.right += dw;
  name.bottom += dhName;
  value.right += dw;
  value.bottom += dhValue;
  const int32_t textsH = name.Height() + value.Height();
  const TRect gauge = rectOf(d->gauge);
  // textsH already includes the growth, so it is taken off to get the former height. Texts grown
  // from 30 to 34 beside a gauge of 32 give 32 before and 34 now: the pane grows by 2, not 4.
  const int32_t oldTall = std::max(textsH - dhName - dhValue, gauge.Height());
  const int32_t tall = std::max(textsH, gauge.Height());
  const int32_t top = d->gaugeTop;
  name.Offset(0, top + (tall - textsH) / 2 - name.top);
  // Puts the value line directly under the name line, wherever the centring placed that.
  value.Offset(0, name.bottom - value.top);
  TRect g = gauge;
  g.Offset(0, top + (tall - gauge.Height()) / 2 - g.top);
  pane.right += dw;
  pane.bottom += tall - oldTall;
  self->send("ISFl"_fc, iflKeepChildren, iflKeepChildren);
  setRect(self, pane);
  self->send("ISFl"_fc, 0, iflKeepChildren);
  setRect(d->nameText, name);
  setRect(d->valueText, value);
  setRect(d->gauge, g);
}

intptr_t sdpDesiredWidth(Obj* self) { return rectOf(self).Width(); }

void sdpGetShow(Obj* self, int32_t* showDelay, int32_t* minShown) {
  int32_t delay = -1;
  if (Obj* s = D(self)->status) s->send("StGd"_fc, &delay);
  // The preset -1 survives when no status supplies a delay; a delay of 0 is a real value and is
  // kept.
  if (showDelay) *showDelay = delay < 0 ? kDefaultShowDelay : delay;
  if (minShown) *minShown = kMinShown;
}

// The pane does not change its own visibility; it passes the request on, naming its status.
void sdpShowTick(Obj* self) { self->send("ISAb"_fc, "SCSD"_fc, sdsShowPending, D(self)->status); }
void sdpHideTick(Obj* self) { self->send("ISAb"_fc, "SCSD"_fc, sdsHidePending, D(self)->status); }

intptr_t sdpOperation(Obj* self, int32_t code, Obj* status) {
  // A status passed in takes precedence over the pane's own; with neither the answer is 0.
  Obj* s = status ? status : D(self)->status;
  return s ? s->send("StOP"_fc, code) : 0;
}

void SDPaneClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<sdpSetup>);
  ModDefine(c, "Dspo"_fc, Hnd<sdpDispose>);
  ModDefine(c, "SDGN"_fc, Hnd<sdpGetName>);
  ModDefine(c, "SDGT"_fc, Hnd<sdpGetText>);
  ModDefine(c, "SDCh"_fc, Hnd<sdpRefresh>);
  ModDefine(c, "SDAS"_fc, Hnd<sdpAutoSize>);
  ModDefine(c, "SDDW"_fc, Hnd<sdpDesiredWidth>);
  ModDefine(c, "SDGS"_fc, Hnd<sdpGetShow>);
  ModDefine(c, "SDSD"_fc, Hnd<sdpShowTick>);
  ModDefine(c, "SDHD"_fc, Hnd<sdpHideTick>);
  ModDefine(c, "StOP"_fc, Hnd<sdpOperation>);
}

void SDPaneBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@SDP"_fc, 1, sizeof(SDPaneData), SDPaneClassBuild, &gSDPaneClass);
}

Obj* gSDPaneBoot = MakeBoot("@pan"_fc, SDPaneBootProc);

}  // namespace

SDPaneData* SDPaneDataOf(ModuleData* pane) { return D(pane); }

int32_t SDPaneLayoutFor(uint32_t flags) {
  const bool noName = (flags & sdfNoName) != 0;
  // The bar is tested first, so sdfBar with sdfSide still gets a gauge layout, which sdpAutoSize
  // treats as stacked.
  if (flags & sdfBar) return noName ? kSDLayoutGaugeNoName : kSDLayoutGauge;
  if (flags & (sdfSide | sdfPie)) return noName ? kSDLayoutSideNoName : kSDLayoutSide;
  return noName ? kSDLayoutTextNoName : kSDLayoutText;
}
