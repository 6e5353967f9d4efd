// The progress item: a bar filling from the left, a pie growing clockwise from twelve
// o'clock, or a dial whose hand turns by itself on a timer.
#include "facade/progress.h"

#include <algorithm>
#include <cmath>
#include <new>

// Keeps a position within a total and draws it in one of three styles, of which the dial steps
// itself. 'PrSe' stores a change and invalidates; 'IUpd' later draws from the stored slice.
// Choosing the dial style sends 'PrDS', which makes the timer; its ticks send 'PrAn', and that
// sends 'PrSe' to step on by one. Leaving the dial style, speed 0 and disposal delete the timer.
// The class pointer must be set at boot before a handler runs, since the slice lookup and the
// calls to the parent use it.
ClassData* gProgressClass = nullptr;

namespace {

using Obj = ModuleData;

// Operations of the window's 'WOfs'.
enum { ofBegin = 0, ofMoveCopy = 2, ofFlush = 3, ofEnd = 4 };

constexpr double kPi = 3.1415926535;
constexpr int32_t kDefaultTotal = 40;
constexpr int32_t kDefaultDialSpeed = 50;

ProgressData* P(Obj* o) { return SliceOf<ProgressData>(o, gProgressClass); }

// The pointer is nulled because applySpeed reads null as "no timer yet". Deleting null does
// nothing, so a second call is harmless.
void freeTimer(ProgressData* d) {
  delete d->dialTimer;
  d->dialTimer = nullptr;
}

// Speed already limited and different from the stored one.
void applySpeed(Obj* self, int32_t speed) {
  ProgressData* d = P(self);
  d->dialSpeed = speed;
  if (speed == 0) {
    freeTimer(d);
    return;
  }
  const unsigned interval = unsigned(ProgressDialInterval(speed));
  if (!d->dialTimer) {
    d->dialTimer = new TTimer(interval, self, int("PrAn"_fc));
    d->dialTicker.Reset();
    return;
  }
  // Ordinary ticks do not reset dialTicker. Going from speed 1 (9801 / 100 + 10 = 108 ms) to speed
  // 100 (10 ms) after 60 ms gives 60 > 10, so the dial steps at once instead of waiting for the
  // timer set below.
  if (d->dialTicker.GetMilliseconds() > interval) {
    self->send("PrAn"_fc);
    d->dialTicker.Reset();
  }
  d->dialTimer->SetTimer(interval, self, int("PrAn"_fc));
}

intptr_t prgSetup(Obj* self, Obj* owner, int32_t style) {
  new (P(self)) ProgressData();
  SliceState(self, gProgressClass) |= kSliceSetUp;
  gProgressClass->pass("Setu"_fc, owner);
  // -1 matches none of the three styles, so 'PrSS' cannot leave by its unchanged exit and a dial
  // gets its timer here.
  P(self)->style = -1;
  const intptr_t res = self->send("PrSS"_fc, style);
  P(self)->total = kDefaultTotal;
  return res;
}

intptr_t prgDispose(Obj* self) {
  // Tears the slice down once, and only if 'Setu' built it; the parent gets 'Dspo' in either case.
  if ((SliceState(self, gProgressClass) & (kSliceSetUp | kSliceTornDown)) == kSliceSetUp) {
    freeTimer(P(self));
    P(self)->~ProgressData();
    SliceState(self, gProgressClass) |= kSliceTornDown;
  }
  return gProgressClass->pass("Dspo"_fc);
}

void prgSet(Obj* self, int32_t position, int32_t total) {
  ProgressData* d = P(self);
  // The total is settled first because both the step and the limit use it. At 39 of 40 a step
  // gives 40 and wraps to 0, so stepping never shows a full item, while an explicit position of 40
  // does.
  if (total < 0) total = d->total;
  if (position < 0) {
    position = d->position + 1;
    if (position >= total || position < 0) position = 0;
  }
  if (position > total) position = total;
  if (position == d->position && total == d->total) return;
  d->position = position;
  d->total = total;
  self->send("IIvl"_fc, 0);
}

void prgDialSpeed(Obj* self, int32_t speed) {
  ProgressData* d = P(self);
  if (d->style != kProgressDial) return;
  speed = std::clamp(speed, 0, 100);
  if (speed == d->dialSpeed) return;
  applySpeed(self, speed);
}

void prgAnimate(Obj* self) {
  if (P(self)->dialSpeed > 0) self->send("PrSe"_fc, -1, -1);
}

intptr_t prgSetStyle(Obj* self, int32_t style) {
  ProgressData* d = P(self);
  if (style == d->style) return style;
  d->style = style;
  // The style is already stored, because 'PrDS' ignores an item that is not a dial. For the same
  // reason the stop calls applySpeed directly: 'PrDS' would now return early and leave the timer
  // running.
  if (style == kProgressDial) self->send("PrDS"_fc, kDefaultDialSpeed);
  else if (d->dialSpeed != 0) applySpeed(self, 0);
  return 0;
}

void drawBar(Obj* self, TGraf* g) {
  const ProgressData* d = P(self);
  const TRect r = ItemDataOf(self)->rect;
  const int w = DrawItemFrame(self, g, nullptr, 1);
  TRect in = r;
  in.InflateRect(-(2 * w + 2), -(2 * w + 2));
  // The product is taken in 64 bits so that a wide bar with a large position cannot overflow. An
  // inner width of 100 at 10 of 40 fills 25 pixels.
  const int32_t done =
      d->total == 0 ? 0 : int32_t(int64_t(std::max(in.Width(), 0)) * d->position / d->total);
  g->FillRect(TRect(in.left, in.top, in.left + done, in.bottom), 9);
  const TRect rest(in.left + done, in.top, r.right - w, in.bottom);
  if (rest.IsEmpty()) return;
  TRgn rgn;
  rgn.DefineRect(rest);
  self->send("IErR"_fc, g, &rgn);
}

// The face: erased through the parent, then the pie's sector or the dial's hand, then the rim.
void drawFace(Obj* self, TGraf* g, const TRect& sq) {
  const ProgressData* d = P(self);
  TRgn rgn;
  rgn.DefineRect(sq);
  self->send("IErR"_fc, g, &rgn);
  // 10 of 40 gives a quarter turn. Sine for x and minus cosine for y, as y grows downwards, put 0
  // at twelve o'clock and the quarter at three.
  const double angle = d->total <= 0 ? 0.0 : double(d->position) / double(d->total) * 2 * kPi;
  if (d->style == kProgressPie) {
    if (angle != 0) {
      TRect box = sq;
      box.InflateRect(-4, -4);
      const int32_t cx = box.left + (box.Width() - 1) / 2, cy = box.top + (box.Height() - 1) / 2;
      TPoint far{cx + int32_t(std::lround(1000 * std::sin(angle))),
                 cy - int32_t(std::lround(1000 * std::cos(angle)))};
      // At 40 of 40 the sine rounds to 0 and the end point would lie in the same direction as the
      // start at twelve; one pixel to the left keeps the two apart.
      if (angle > kPi) far.x -= 1;
      // A sector thinner than the rounding would read as the whole circle.
      if (!(far.x == cx && angle < kPi)) g->Pie(box, far, TPoint{cx, box.top - 1000}, 9);
    }
  } else {
    const int32_t side = sq.Width();
    const TPoint c{sq.left + side / 2, sq.top + side / 2};
    const double len = side / 2 - 1;
    g->SetPen(TPen{9, 1});
    g->MoveTo(c.x, c.y);
    g->LineTo(c.x + int32_t(std::lround(len * std::sin(angle))), c.y - int32_t(std::lround(len * std::cos(angle))));
  }
  const TPoint topRight{sq.right, sq.top}, bottomLeft{sq.left, sq.bottom};
  g->FrameArc(sq, topRight, bottomLeft, 13);
  g->FrameArc(sq, bottomLeft, topRight, 16);
}

void prgDraw(Obj* self, TGraf* graf, TRgn* region) {
  if (!itemShown(self)) return;
  self->send("IVlR"_fc, region);
  const int32_t style = P(self)->style;
  TGrafFact screen(self, graf, 0, 0);
  if (style == kProgressBar) {
    drawBar(self, screen());
    return;
  }
  if (style != kProgressPie && style != kProgressDial) return;
  const TRect r = ItemDataOf(self)->rect;
  // The face is the largest square at the top left: an item of 100 by 20 draws in 20 by 20.
  const int32_t side = std::min(r.Width(), r.Height());
  if (side <= 0) return;
  const TRect sq(r.left, r.top, r.left + side, r.top + side);
  // Composed offscreen and copied in one go; straight on the screen when that is not had.
  Obj* win = itemWindow(self);
  const TPoint size{side, side}, at = sq.LeftTop();
  const bool off = win && win->send("WOfs"_fc, ofBegin, &size, screen()) != 0;
  // The offscreen has begun but cannot be used, so it is ended before the face is drawn straight
  // on the screen.
  if (off && !win->send("WOfs"_fc, ofMoveCopy, &at, screen())) {
    win->send("WOfs"_fc, ofEnd, nullptr, screen());
    drawFace(self, screen(), sq);
    return;
  }
  if (!off) {
    drawFace(self, screen(), sq);
    return;
  }
  {
    // The block makes bits go out of scope before the flush copies the finished face.
    TGrafFact bits(self, nullptr, 0, 0);
    drawFace(self, bits(), sq);
  }
  win->send("WOfs"_fc, ofFlush, &at, screen());
  win->send("WOfs"_fc, ofEnd, nullptr, screen());
}

void ProgressClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<prgSetup>);
  ModDefine(c, "Dspo"_fc, Hnd<prgDispose>);
  ModDefine(c, "PrSe"_fc, Hnd<prgSet>);
  ModDefine(c, "PrDS"_fc, Hnd<prgDialSpeed>);
  ModDefine(c, "PrAn"_fc, Hnd<prgAnimate>);
  ModDefine(c, "PrSS"_fc, Hnd<prgSetStyle>);
  ModDefine(c, "IUpd"_fc, Hnd<prgDraw>);
}

void ProgressBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@prg"_fc, 1, sizeof(ProgressData), ProgressClassBuild, &gProgressClass);
}

Obj* gProgressBoot = MakeBoot("@itm"_fc, ProgressBootProc);

}  // namespace

ProgressData* ProgressDataOf(ModuleData* progress) { return P(progress); }

// Speed 50 gives 2500 / 100 + 10 = 35 ms, so a dial with the total of 40 turns once in about 1400
// ms.
int32_t ProgressDialInterval(int32_t speed) { return (speed - 100) * (speed - 100) / 100 + 10; }
