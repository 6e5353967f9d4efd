// The status bar: sunken text rectangles of fixed or flexible width in a strip.
#include "facade/statbar.h"

#include <new>

// Keeps an array of text rectangles, lays them out side by side across the item's rectangle and
// paints them with sunken frames. Appending, resizing a rectangle or moving the bar runs the
// layout again, which writes each place into the array; drawing only reads those places, so a
// layout has to come before a redraw. The array is raw memory that grows by one entry per append,
// and each entry owns its text.
ClassData* gStatusBarClass = nullptr;

namespace {

#define SB_FAIL() ::Debug("facade/statbar", __LINE__)

using Obj = ModuleData;

constexpr int32_t kGap = 3;
constexpr int32_t kMinWidth = 10;
constexpr int32_t kBackColor = 46;
constexpr int32_t kTopLeftColor = 47;
constexpr int32_t kBottomRightColor = 51;
constexpr int32_t kTextStyle = 43;

StatusBarData* S(Obj* o) { return SliceOf<StatusBarData>(o, gStatusBarClass); }

// The first match wins when ids repeat. The pointer goes into the array, so it must not be kept
// across an append, which may move it.
StatusRect* findRect(Obj* self, int32_t id) {
  StatusBarData* d = S(self);
  for (int32_t i = 0; i < d->rectCount; ++i)
    if (d->rects[i].id == id) return &d->rects[i];
  return nullptr;
}

int layout(Obj* self) {
  StatusBarData* d = S(self);
  return StatusBarLayout(ItemDataOf(self)->rect, d->rects, d->rectCount);
}

void eraseAndRedraw(Obj* self) {
  self->send("IErs"_fc, 0);
  self->send("IUpd"_fc, 0, 0);
}

// Width 1..9 is reported and kept; a negative one is reported and refused.
bool checkWidth(int32_t width) {
  if (width == 0 || width >= kMinWidth) return true;
  SB_FAIL();
  return width > 0;
}

intptr_t sbSetup(Obj* self, Obj* owner) {
  // The slice is constructed before the parent's 'Setu', so a handler reached during that call
  // finds an empty list.
  new (S(self)) StatusBarData();
  const intptr_t res = gStatusBarClass->pass("Setu"_fc, owner);
  self->send("ISSN"_fc, 28);
  return res;
}

intptr_t sbDispose(Obj* self) {
  StatusBarData* d = S(self);
  // MemFree runs no destructors, so each text is deleted first. Pointer and count are then cleared
  // before the parent's 'Dspo', leaving nothing stale to reach.
  for (int32_t i = 0; i < d->rectCount; ++i) delete d->rects[i].text;
  MemFree(d->rects);
  d->rects = nullptr;
  d->rectCount = 0;
  return gStatusBarClass->pass("Dspo"_fc);
}

intptr_t sbAppend(Obj* self, int32_t id, int32_t width) {
  if (!checkWidth(width)) return kErrBadArgument;
  StatusBarData* d = S(self);
  auto* grown = static_cast<StatusRect*>(MemRealloc(d->rects, sizeof(StatusRect) * size_t(d->rectCount + 1)));
  if (!grown) return kErrNoMemory;
  d->rects = grown;
  // The count goes up only once the entry is filled in. If the memory cannot be had, the function
  // has already left with array pointer and count unchanged.
  StatusRect* r = new (&d->rects[d->rectCount]) StatusRect();
  r->id = id;
  r->width = width;
  r->flexible = width == 0 ? 1 : 0;
  r->text = new TString();
  ++d->rectCount;
  // The answer is the layout's, so 1 means the rectangle was added but the bar is too narrow.
  // Nothing is redrawn here.
  return layout(self);
}

void sbSetText(Obj* self, int32_t id, const TString* text) {
  StatusRect* r = findRect(self, id);
  // An unknown id is ignored without a report, and equal text returns early to spare an erase and
  // redraw.
  if (!r || !text || text->Compare(*r->text, 1) == 0) return;
  *r->text = *text;
  eraseAndRedraw(self);
}

void sbGetText(Obj* self, int32_t id, TString* out) {
  StatusRect* r = findRect(self, id);
  if (r && out) *out = *r->text;
}

intptr_t sbResizeRect(Obj* self, int32_t id, int32_t width) {
  const bool usable = checkWidth(width);
  StatusRect* r = findRect(self, id);
  if (!r) {
    SB_FAIL();
    return 0;
  }
  if (!usable) return kErrBadArgument;
  r->width = width;
  r->flexible = width == 0 ? 1 : 0;
  layout(self);
  eraseAndRedraw(self);
  return 0;
}

intptr_t sbMeasure(Obj* self, const TString* text, TGraf* graf) {
  TGrafFact f(self, graf, 0, 0);
  f()->TextSetDrawstyle(kTextStyle, 0);
  TPoint size{};
  f()->TextDimen(text ? *text : TString(), MaxRect, 1, &size);
  return size.x + 10;
}

intptr_t sbSetRect(Obj* self, const TRect* r) {
  // The parent goes first because layout reads the item's rectangle.
  gStatusBarClass->pass("ISRt"_fc, r);
  layout(self);
  eraseAndRedraw(self);
  return 0;
}

// Left, right and bottom keep their distance from the owner's edges while the height stays fixed.
// If the owner grows from 400 by 300 to 500 by 350, a bar at (0, 280, 400, 300) goes to (0, 330,
// 500, 350).
void sbSizeFix(Obj* self, const TRect* nw, const TRect* old, TRect* out) {
  if (!nw || !old || !out) return;
  const TRect bar = ItemDataOf(self)->rect;
  out->left = nw->left + (bar.left - old->left);
  out->right = nw->right + (bar.right - old->right);
  out->bottom = nw->bottom + (bar.bottom - old->bottom);
  out->top = out->bottom - bar.Height();
}

void line(TGraf* g, int32_t color, TPoint a, TPoint b, TPoint c) {
  g->SetPen(TPen{color, 1});
  g->MoveTo(a.x, a.y);
  g->LineTo(b.x, b.y);
  g->LineTo(c.x, c.y);
}

void sbDraw(Obj* self, TGraf* graf, TRgn* region) {
  if (!itemShown(self)) return;
  self->send("IVlR"_fc, region);
  TGrafFact f(self, graf, 0, 0);
  TGraf* g = f();
  const StatusBarData* d = S(self);
  const TRect it = ItemDataOf(self)->rect;
  const int32_t top = it.top + 2;
  // Must come before first and last, which need at least one entry.
  if (d->rectCount == 0) {
    g->FillRect(TRect(it.left, top, it.right, it.bottom), kBackColor);
    return;
  }
  const TRect& first = d->rects[0].rect;
  const TRect& last = d->rects[d->rectCount - 1].rect;
  g->FillRect(TRect(it.left, top, first.left, it.bottom), kBackColor);
  g->FillRect(TRect(first.left, top, last.right, first.top), kBackColor);
  g->FillRect(TRect(first.left, first.bottom, last.right, it.bottom), kBackColor);
  g->FillRect(TRect(last.right, top, it.right, it.bottom), kBackColor);
  g->TextSetDrawstyle(kTextStyle, 0);
  for (int32_t i = 0; i < d->rectCount; ++i) {
    const TRect& r = d->rects[i].rect;
    // The layout can leave a rectangle with no width, such as a flexible one when the fixed ones
    // take all the room.
    if (r.Width() <= 0) continue;
    if (i > 0) g->FillRect(TRect(d->rects[i - 1].rect.right, r.top, r.left, r.bottom), kBackColor);
    line(g, kTopLeftColor, {r.left, r.bottom - 1}, {r.left, r.top}, {r.right, r.top});
    line(g, kBottomRightColor, {r.right - 1, r.top}, {r.right - 1, r.bottom - 1}, {r.left, r.bottom - 1});
    TRect in = r;
    in.InflateRect(-2, -2);
    g->FillRect(in, kBackColor);
    // Text is inset by 6 on each side in total, so a rectangle 60 wide leaves 48 for it.
    in.InflateRect(-4, 0);
    g->TextFill(*d->rects[i].text, in, 2);
  }
}

void StatusBarClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<sbSetup>);
  ModDefine(c, "Dspo"_fc, Hnd<sbDispose>);
  ModDefine(c, "SBAR"_fc, Hnd<sbAppend>);
  ModDefine(c, "SBTS"_fc, Hnd<sbSetText>);
  ModDefine(c, "SBTG"_fc, Hnd<sbGetText>);
  ModDefine(c, "SBRR"_fc, Hnd<sbResizeRect>);
  ModDefine(c, "SBMW"_fc, Hnd<sbMeasure>);
  ModDefine(c, "ISRt"_fc, Hnd<sbSetRect>);
  ModDefine(c, "ISFx"_fc, Hnd<sbSizeFix>);
  ModDefine(c, "IUpd"_fc, Hnd<sbDraw>);
}

void StatusBarBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@SBP"_fc, 1, sizeof(StatusBarData), StatusBarClassBuild, &gStatusBarClass);
}

Obj* gStatusBarBoot = MakeBoot("@itm"_fc, StatusBarBootProc);

}  // namespace

StatusBarData* StatusBarDataOf(ModuleData* bar) { return S(bar); }

int StatusBarLayout(const TRect& item, StatusRect* rects, int32_t count) {
  if (count <= 0 || !rects) return 0;
  const TRect inner(item.left + 3, item.top + 4, item.right - 3, item.bottom - 2);
  const int32_t available = inner.Width() - kGap * (count - 1);
  // Wanted width less available width: above 0 the fixed rectangles must shrink, below 0 there is
  // room to share out. It is 64 bits wide so that large widths cannot overflow the sum.
  int64_t excess = -int64_t(available);
  int32_t flexCount = 0;
  for (int32_t i = 0; i < count; ++i) {
    StatusRect& r = rects[i];
    r.rect.top = inner.top;
    r.rect.bottom = inner.bottom;
    const int32_t w = r.flexible ? 0 : r.width;
    r.rect.left = 0;
    r.rect.right = w;
    excess += w;
    flexCount += r.flexible ? 1 : 0;
  }
  auto width = [&](int32_t i) -> int32_t& { return rects[i].rect.right; };  // provisional, from 0
  int answer = 0;
  int32_t floor = kMinWidth;
  // Takes an equal share from each fixed rectangle above the floor and repeats with what the floor
  // gave back. Widths 80, 30 and 12 in 92 have 30 too much: less 10 each gives 70, 20 and 10 with
  // 8 left over, and the next pass gives 66, 16 and 10.
  while (excess > 0) {
    // Shrinkable: fixed rectangles still above the floor.
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i) n += !rects[i].flexible && width(i) > floor ? 1 : 0;
    // Once no fixed rectangle is above 10, the floor drops to 0, so they go below the minimum only
    // when nothing else is left.
    if (n == 0 && floor > 0) {
      floor = 0;
      continue;
    }
    if (n == 0) {
      answer = 1;  // narrower than its gaps: every fixed rectangle stays at 0
      break;
    }
    int64_t q = excess / n, m = excess % n;
    excess = 0;
    for (int32_t i = 0; i < count; ++i) {
      if (rects[i].flexible || width(i) <= floor) continue;
      int64_t w = width(i) - q;
      // The first m rectangles give one pixel more, so the division's remainder is not lost.
      if (m > 0) {
        --w;
        --m;
      }
      if (w < floor) {
        excess += floor - w;
        w = floor;
      }
      width(i) = int32_t(w);
    }
  }
  if (excess < 0) {
    const int64_t surplus = -excess;
    // Flexible rectangles share the spare room; without any, the fixed ones are widened so the row
    // still fills the bar. Spare room of 151 for two gives 76 and 75.
    const bool toFlex = flexCount > 0;
    const int32_t n = toFlex ? flexCount : count;
    int64_t q = surplus / n, m = surplus % n;
    for (int32_t i = 0; i < count; ++i) {
      if (toFlex && !rects[i].flexible) continue;
      width(i) += int32_t(q + (m > 0 ? 1 : 0));
      if (m > 0) --m;
    }
  }
  // Turns the provisional widths into places from left to right. Unless the answer is 1, the last
  // right edge lands exactly on inner.right.
  int32_t x = inner.left;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t w = width(i);
    rects[i].rect.left = x;
    rects[i].rect.right = x + w;
    x = rects[i].rect.right + kGap;
  }
  return answer;
}
