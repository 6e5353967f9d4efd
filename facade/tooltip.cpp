// The tooltip window: its class, placement near the pointer and drawing.
#include "facade/tooltip.h"

#include <algorithm>

#include "spine/threads.h"

namespace {

// Shows one line of help in a small pop-up window near the pointer. ShowTooltip stores the text,
// measures it, converts the item and the pointer to screen coordinates and lets TooltipPlace
// choose the rectangle before it creates the window. The window callback paints from the stored
// text and rectangle, so both must be set before the window is shown. Each call destroys the
// previous window, and a null text does only that.
#define TIP_FAIL() ::Debug("facade/tooltip", __LINE__)

// Module state, user-interface thread only.
TString gText;
// Holds just the size at first, then the screen rectangle; painting moves a copy to (0, 0).
TRect gRect;
HWND gWindow = nullptr;
bool gRegistered = false;

LRESULT tooltipCallback(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (TThread* t = Thread()) t->CurActive();
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    if (HDC dc = BeginPaint(hwnd, &ps)) {
      {
        // The inner block ends the TGraf before EndPaint releases its device context.
        TGraf g(dc, false);
        g.TextSetDrawstyle(kTooltipStyle, 0);
        TRect r = gRect;
        r.MoveTo(0, 0);
        g.FillRect(r, kTooltipBackColor);
        g.FrameRect(r, kTooltipTextColor);
        // The text's own size, 4 pixels in from the left and 2 from the top.
        TRect t = r;
        t.InflateRect(-4, -2);
        t.MoveTo(4, t.top);
        g.TextFill(gText, t, 0, nullptr);
      }
      EndPaint(hwnd, &ps);
    }
  }
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

void destroyWindow() {
  if (!gWindow) return;
  HWND h = gWindow;
  // Cleared first, because DestroyWindow sends messages before it returns.
  gWindow = nullptr;
  DestroyWindow(h);
}

TPoint toScreen(ModuleData* window, TPoint p) {
  if (window) window->send("GbPt"_fc, &p);
  return p;
}

}  // namespace

// Prefers a place below the pointer. For size 100x20, pointer (200, 300), item from 290 to 310 and
// a 1024x768 screen, the top is 324. With the pointer at 750 and the item from 740 to 760, B is
// 774, beyond 748, so the bottom edge moves to A = 740, above the item.
TRect TooltipPlace(TPoint size, TPoint p, int32_t iT, int32_t iB, int32_t SW, int32_t SH) {
  const int32_t H = size.y;
  // Lowest bottom edge above the pointer, highest top edge below it.
  int32_t A = p.y - 16;
  if (iT > p.y - 8) A = p.y - 8;
  else if (iT > p.y - 16) A = iT;
  int32_t B = p.y + 32;
  if (iB < p.y + 24) B = p.y + 24;
  else if (iB < p.y + 32) B = iB;
  const int32_t L = A < H ? B : 0;
  const int32_t M = B > SH - H ? A : SH;
  TRect r(0, 0, size.x, size.y);
  r.MoveTo(p.x, p.y + 24);
  if (r.top < iB) r.Offset(0, std::min(iB - r.top, 8));
  if (r.bottom > M) r.Offset(0, M - r.bottom);
  // Applied after the bottom limit, so the top limit wins when both cannot hold; likewise the left
  // edge wins over the right.
  if (r.top < L) r.Offset(0, L - r.top);
  if (r.right > SW) r.Offset(SW - r.right, 0);
  if (r.left < 0) r.Offset(-r.left, 0);
  return r;
}

int ShowTooltip(const TString* text, ModuleData* item, const TPoint* point) {
  if (!text) {
    gText = TString();
    destroyWindow();
    return 0;
  }
  if (!gRegistered) {
    WNDCLASS wc{0, tooltipCallback, kTooltipClass};
    gRegistered = URegisterClass(&wc) != 0;
    if (!gRegistered) {
      TIP_FAIL();
      return 0;
    }
  }
  gText = *text;
  destroyWindow();

  TPoint size;
  {
    TGraf measure(0, 0);
    measure.TextSetDrawstyle(kTooltipStyle, 0);
    measure.TextDimen(gText, TRect(0, 0, 10000, 10000), 0, &size);
  }
  // Room for the callback's insets: 4 on each side, 2 above and below.
  gRect = TRect(0, 0, size.x + 8, size.y + 4);

  ModuleData* window = item ? FromWord<ModuleData*>(item->send("igwd"_fc)) : nullptr;
  TRect ir;
  if (item) item->send("IGRt"_fc, &ir);
  const TPoint it = toScreen(window, ir.LeftTop());
  const TPoint ib = toScreen(window, TPoint{ir.right, ir.bottom});
  // Without an item there is no window to convert from, so the point is taken as screen
  // coordinates.
  const TPoint p = toScreen(window, point ? *point : TPoint{});

  const int32_t SW = GetSystemSettings(4), SH = GetSystemSettings(5);
  if (SW <= 0 || SH <= 0) return 0;
  gRect = TooltipPlace(TPoint{gRect.Width(), gRect.Height()}, p, it.y, ib.y, SW, SH);

  HWND owner = nullptr;
  if (auto* frame = FromWord<ModuleData*>(Lookup("AFrm"_fc))) owner = FromWord<HWND>(frame->send("Ighn"_fc));
  gWindow = UCreateWindowEx(WS_EX_TOPMOST, kTooltipClass, u"", WS_POPUP | WS_DISABLED, gRect.left, gRect.top,
                            gRect.Width(), gRect.Height(), owner, nullptr, UGetModuleHandle(nullptr), nullptr);
  if (!gWindow) {
    TIP_FAIL();
    return 0;
  }
  // Shown without activation, so the keyboard focus stays where it is; UpdateWindow then paints at
  // once.
  ShowWindow(gWindow, SW_SHOWNOACTIVATE);
  UpdateWindow(gWindow);
  return 1;
}

HWND TooltipWindow() { return gWindow; }
const TString& TooltipText() { return gText; }
