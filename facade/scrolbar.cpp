// The scroll-bar item over the window system's "scrollbar" control.
#include "facade/scrolbar.h"

#include <cstdlib>
#include <new>

#include "facade/wind.h"
#include "spine/threads.h"

// Wraps the system's scroll-bar control as an item. The slice keeps minimum, maximum and page,
// while the position lives only in the control. A changed minimum, maximum or page is stored,
// passed to the control and followed by a check whether anything is left to scroll, which enables
// or disables the arrows. Setup must come first: it builds the slice, creates the control and
// swaps its window procedure.
ClassData* gScrollBarClass = nullptr;

namespace {

#define SCB_FAIL() ::Debug("facade/scrolbar", __LINE__)

using Obj = ModuleData;

constexpr DWORD kBarStyle = WS_CHILD | WS_VISIBLE;

// The system class's procedure, saved at the first setup: the fallback for a control whose
// object is gone. User-interface thread.
WNDPROC gSystemProc = nullptr;

ScrollBarData* S(Obj* o) { return SliceOf<ScrollBarData>(o, gScrollBarClass); }
ItemData* I(Obj* o) { return ItemDataOf(o); }

// Sets what mask names on the control; redrawn when the item is itemEnabled.
void apply(Obj* self, UINT mask, int32_t nMin, int32_t nMax, int32_t page, int32_t pos) {
  ScrollBarData* s = S(self);
  // The callers have stored their values by now, so without a control the slice still answers
  // correctly.
  if (!s->hwnd) return;
  SCROLLINFO si{};
  si.cbSize = sizeof(si);
  // SIF_DISABLENOSCROLL makes the system disable a bar with nothing to scroll instead of removing
  // it.
  si.fMask = mask | SIF_DISABLENOSCROLL;
  si.nMin = nMin;
  si.nMax = nMax;
  si.nPage = UINT(page < 0 ? 0 : page);
  si.nPos = pos;
  SetScrollInfo(s->hwnd, SB_CTL, &si, itemEnabled(self) ? 1 : 0);
}

// Without a proportional thumb the control is not told the page, so the last position is built
// into the range: max 100 and page 10 give a top of 91. With one, the control itself stops at max
// - page + 1.
void passRange(Obj* self) {
  const ScrollBarData* s = S(self);
  const int32_t top = s->varThumb ? s->max : s->max - s->page + 1;
  apply(self, SIF_RANGE, s->min, top, 0, 0);
}

// A page of 0 gives the control a thumb of fixed size.
void passPage(Obj* self) {
  const ScrollBarData* s = S(self);
  apply(self, SIF_PAGE, 0, 0, s->varThumb ? s->page : 0, 0);
}

// Re-checks whether there is anything to scroll; a change is told as an enable notice.
void scrollBarFixup(Obj* self) {
  ScrollBarData* s = S(self);
  // The sum is 64 bits wide so that min + page cannot overflow. With min 0 and page 10, max 9 is
  // empty and max 10 is not.
  const int32_t empty = int64_t(s->max) < int64_t(s->min) + s->page ? 1 : 0;
  if (empty == s->empty) return;
  s->empty = empty;
  // The item's own enabled state is unchanged; the notice is sent so that scrollBarNotifyEnable
  // combines it with the new empty.
  self->send("INEn"_fc, itemEnabled(self) ? 1 : 0);
}

LRESULT ScrollBarWindowProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  Thread()->CurActive();
  Obj* self = GetSpineObject(h);
  WNDPROC old = gSystemProc;
  if (self && IsKindOf(self, gScrollBarClass) && S(self)->oldProc) old = S(self)->oldProc;
  // old was chosen above, so the last message still reaches the control's own procedure after the
  // link is gone.
  if (msg == WM_NCDESTROY) RemoveSpineObject(h);
  return old ? CallWindowProc(old, h, msg, w, l) : DefWindowProc(h, msg, w, l);
}

// ---- Handlers --------------------------------------------------------------------------------

intptr_t scrollBarSetup(Obj* self, Obj* parent, int32_t kind, Obj* target) {
  // The slice is built before the inherited setup, which may already reach handlers that read it.
  ScrollBarData* s = new (S(self)) ScrollBarData();
  s->kind = kind;
  const intptr_t res = gScrollBarClass->pass("Setu"_fc, parent);
  Obj* window = itemWindow(self);
  HWND parentHwnd = window ? FromWord<HWND>(window->send("Ighn"_fc)) : nullptr;
  I(self)->flags |= iflRedrawOnWidth | iflRedrawOnHeight;
  const intptr_t id = window ? window->send("WGNI"_fc) : 0;
  const DWORD style = kBarStyle | ((kind & 1) ? SBS_HORZ : SBS_VERT);
  // The control starts with no size; scrollBarSetRect and scrollBarSetVis place it later.
  s->hwnd = UCreateWindow(u"scrollbar", u"", style, 0, 0, 0, 0, parentHwnd, reinterpret_cast<HMENU>(id),
                          nullptr, nullptr);
  if (!s->hwnd) SCB_FAIL();
  s->target = target;
  if (s->hwnd) {
    s->oldProc = reinterpret_cast<WNDPROC>(
        USetWindowLong(s->hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ScrollBarWindowProc)));
    // Must be set before the object is attached: until then the new procedure finds no object and
    // falls back on this.
    if (!gSystemProc) gSystemProc = s->oldProc;
    SetSpineObject(s->hwnd, self);
  }
  s->page = 1;
  // Also passes the first range and page to the control and works out empty, by way of 'ScSP'.
  self->send("ScST"_fc, 1);
  return res;
}

intptr_t scrollBarDispose(Obj* self) {
  ScrollBarData* s = S(self);
  if (HWND h = s->hwnd) {
    // Cleared first, so handlers reached while the window is being destroyed find no control.
    s->hwnd = nullptr;
    DestroyWindow(h);
  }
  return gScrollBarClass->pass("Dspo"_fc);
}

intptr_t scrollBarScroll(Obj* self, int32_t code, int32_t pos) {
  if (Obj* t = S(self)->target) t->send("SdSc"_fc, self, code, pos);
  return 1;
}

intptr_t scrollBarGetValue(Obj* self) {
  ScrollBarData* s = S(self);
  SCROLLINFO si{};
  si.cbSize = sizeof(si);
  si.fMask = SIF_POS;
  if (!s->hwnd || !GetScrollInfo(s->hwnd, SB_CTL, &si)) return 0;
  return si.nPos;
}

void scrollBarSetValue(Obj* self, int32_t pos) {
  // Compares with the position the control really holds, which the system may have clamped, not
  // with the last one asked for.
  if (int32_t(self->send("ScGV"_fc)) == pos) return;
  apply(self, SIF_POS, 0, 0, 0, pos);
}

intptr_t scrollBarGetMin(Obj* self) { return S(self)->min; }
void scrollBarSetMin(Obj* self, int32_t min) {
  ScrollBarData* s = S(self);
  if (min == s->min) return;
  s->min = min;
  passRange(self);
  scrollBarFixup(self);
}

intptr_t scrollBarGetMax(Obj* self) { return S(self)->max; }
void scrollBarSetMax(Obj* self, int32_t max) {
  ScrollBarData* s = S(self);
  if (max == s->max) return;
  // -50 is stored as 50; INT32_MIN has no positive counterpart in 32 bits and becomes INT32_MAX.
  s->max = max == INT32_MIN ? INT32_MAX : std::abs(max);
  passRange(self);
  scrollBarFixup(self);
}

intptr_t scrollBarGetPageSize(Obj* self) { return S(self)->page; }
intptr_t scrollBarSetPageSize(Obj* self, int32_t p) {
  ScrollBarData* s = S(self);
  if (p == s->page) return p;
  int64_t page = p < 0 ? -int64_t(p) : int64_t(p);
  const int64_t span = int64_t(s->max) - s->min + 1;
  // With min 0 and max 9 the span is 10, so a page of 25 is cut to 10.
  if (page > span) page = span;
  s->page = int32_t(page);
  // The range depends on the page without a proportional thumb; it is passed even when max
  // is 0 (where a set of -max would change nothing).
  passRange(self);
  passPage(self);
  scrollBarFixup(self);
  return s->page;
}

intptr_t scrollBarGetVarThumb(Obj* self) { return S(self)->varThumb; }
void scrollBarSetVarThumb(Obj* self, int32_t flag) {
  ScrollBarData* s = S(self);
  s->varThumb = flag ? 1 : 0;
  // The negated page differs from the stored one and so gets past the equality test; a page of 10
  // is sent as -10, stored as 10 again, and range and page are passed anew.
  self->send("ScSP"_fc, -s->page);
}

intptr_t scrollBarCanScroll(Obj* self) {
  if (S(self)->empty || !itemShown(self) || !itemEnabled(self)) return 0;
  return 1;
}

// The bar needs twice the thickness along its length and once across: with t 17, a horizontal bar
// 33 wide is too small and one 34 wide fits. other must keep twice the thickness in the direction
// across the bar.
intptr_t scrollBarTooSmall(Obj* self, const TRect* rect, const TRect* other, int32_t t) {
  const TRect r = rect ? *rect : I(self)->rect;
  if (S(self)->kind & 1) {
    if (r.Width() < 2 * t || r.Height() < t) return 1;
    if (other && other->Height() < 2 * t) return 1;
  } else {
    if (r.Height() < 2 * t || r.Width() < t) return 1;
    if (other && other->Width() < 2 * t) return 1;
  }
  return 0;
}

void scrollBarNotifyEnable(Obj* self, int on) {
  ScrollBarData* s = S(self);
  // Enabling an item with an empty range still leaves the arrows disabled.
  if (s->hwnd) EnableScrollBar(s->hwnd, SB_CTL, on && !s->empty ? ESB_ENABLE_BOTH : ESB_DISABLE_BOTH);
  self->send("IIvl"_fc, 0);
}

intptr_t scrollBarSetRect(Obj* self, const TRect* in) {
  ItemData* d = I(self);
  const TRect old = d->rect;
  // The inherited handler runs with showLevel one lower; it must be restored before itemShown is
  // asked below.
  --d->showLevel;
  const intptr_t res = gScrollBarClass->pass("ISRt"_fc, in);
  ++d->showLevel;
  ScrollBarData* s = S(self);
  if (!itemShown(self)) return res;
  const TRect r = d->rect;
  if (s->hwnd) WindMoveControl(s->hwnd, r.left, r.top, r.Width(), r.Height(), 0);
  if (r != old) {
    // The control was moved without a redraw, so the area it left has to be erased and invalidated
    // here.
    TRgn gone;
    gone.DefineRect(old);
    if (d->owner) d->owner->send("IErB"_fc, 0, &gone);
    if (Obj* w = itemWindow(self)) w->send("WIRg"_fc, &gone, 0);
    self->send("IUpd"_fc, 0, 0);
  }
  return res;
}

intptr_t scrollBarSetVis(Obj* self, int raise) {
  const intptr_t res = gScrollBarClass->pass("ISVs"_fc, raise);
  ScrollBarData* s = S(self);
  // Hiding does not destroy the control; it is shrunk to nothing at its place and gets its full
  // size back when shown.
  if (res && s->hwnd) {
    const TRect r = I(self)->rect;
    if (itemShown(self)) WindMoveControl(s->hwnd, r.left, r.top, r.Width(), r.Height(), 1);
    else WindMoveControl(s->hwnd, r.left, r.top, 0, 0, 0);
  }
  return res;
}

void scrollBarUpdate(Obj* self, TGraf* graf, TRgn*) {
  if (!itemShown(self)) return;
  if (graf) {
    TRgn clip;
    graf->GetClipRgn(&clip);
    self->send("IIvR"_fc, &clip, 0);
  } else {
    self->send("IIvR"_fc, 0, 0);
  }
  // Makes the control paint the invalidated part now instead of waiting for the message queue.
  if (HWND h = S(self)->hwnd) UpdateWindow(h);
}

void scrollBarGetMetrics(Obj*, int32_t* horzHeight, int32_t* vertWidth) {
  if (horzHeight) *horzHeight = GetSystemMetrics(SM_CYHSCROLL);
  if (vertWidth) *vertWidth = GetSystemMetrics(SM_CXVSCROLL);
}

void ScrollBarClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<scrollBarSetup>);
  ModDefine(c, "Dspo"_fc, Hnd<scrollBarDispose>);
  ModDefine(c, "ScSc"_fc, Hnd<scrollBarScroll>);
  ModDefine(c, "ScGV"_fc, Hnd<scrollBarGetValue>);
  ModDefine(c, "ScSV"_fc, Hnd<scrollBarSetValue>);
  ModDefine(c, "ScGM"_fc, Hnd<scrollBarGetMin>);
  ModDefine(c, "ScSM"_fc, Hnd<scrollBarSetMin>);
  ModDefine(c, "ScGx"_fc, Hnd<scrollBarGetMax>);
  ModDefine(c, "ScSx"_fc, Hnd<scrollBarSetMax>);
  ModDefine(c, "ScGP"_fc, Hnd<scrollBarGetPageSize>);
  ModDefine(c, "ScSP"_fc, Hnd<scrollBarSetPageSize>);
  ModDefine(c, "ScGT"_fc, Hnd<scrollBarGetVarThumb>);
  ModDefine(c, "ScST"_fc, Hnd<scrollBarSetVarThumb>);
  ModDefine(c, "ScCS"_fc, Hnd<scrollBarCanScroll>);
  ModDefine(c, "ScTS"_fc, Hnd<scrollBarTooSmall>);
  ModDefine(c, "INEn"_fc, Hnd<scrollBarNotifyEnable>);
  ModDefine(c, "ISRt"_fc, Hnd<scrollBarSetRect>);
  ModDefine(c, "ISVs"_fc, Hnd<scrollBarSetVis>);
  ModDefine(c, "IUpd"_fc, Hnd<scrollBarUpdate>);
  // The class table is separate, so this 'ScGM' does not collide with the instance one that
  // returns the minimum.
  ModDefineClass(c, "ScGM"_fc, Hnd<scrollBarGetMetrics>);
}

void ScrollBarBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@SCB"_fc, 1, sizeof(ScrollBarData), ScrollBarClassBuild, &gScrollBarClass);
}

Obj* gScrollBarBoot = MakeBoot("@itm"_fc, ScrollBarBootProc);

}  // namespace

ScrollBarData* ScrollBarDataOf(ModuleData* bar) { return S(bar); }
