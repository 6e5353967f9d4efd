// Scroll bars: a window's own bars and the system class "scrollbar"; their
// information, drawing and the tracking of a press on an arrow, a page area or
// the thumb. The bars' records live in the windows' UiWindow, under the core's lock.
#include <algorithm>

#include "windows/uiinternal.h"
#include "windows/uincmenu.h"
#include "windows/wingdi.h"

using winimpl::Fail;
using winimpl::St;
using winimpl::ToHwnd;
using winimpl::WinId;

namespace winui {

namespace {

// Draws scroll bars, keeps their range, page and position, and turns a mouse press on one into
// scroll messages. Measure computes the layout that painting and hit testing share, so what is
// drawn is also what can be pressed. A press enters through ControlProc or TrackWindowBar, and
// Track then runs its own message loop, telling the target window what was pressed. That window is
// expected to answer by setting a new position through SetScrollInfo. Records are read and changed
// under the lock, mostly as copies, and drawing works from those copies.
constexpr DWORD kErrNoScrollBars = 1447;
constexpr UINT_PTR kRepeatTimer = 0x5C01;
constexpr UINT kFirstRepeatMs = 400;
constexpr UINT kRepeatMs = 50;
constexpr int kMinThumb = 8;
constexpr COLORREF kTrack = RGB(224, 224, 224);
constexpr COLORREF kTrackPressed = RGB(0, 0, 0);
constexpr COLORREF kInk = RGB(0, 0, 0);

// Declared ahead because Registrar's constructor needs its address.
LRESULT ControlProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// The constructor of the global object registers the class during static initialization.
// CS_DBLCLKS makes a quick second press arrive as WM_LBUTTONDBLCLK, which ControlProc treats like
// a first press.
struct Registrar {
  Registrar() {
    WNDCLASS c{CS_DBLCLKS, ControlProc, u"scrollbar"};
    RegisterClassW(&c);
  }
} gRegistrar;

// Listed in order along the bar. The value is also kept in a record's pressed field, where kNone
// means nothing is held.
enum Part { kNone = 0, kLineUp, kPageUp, kThumb, kPageDown, kLineDown };

// The record of a bar of id. Lock held; null for a bad window or bar.
UiWindow::Bar* BarOf(uintptr_t id, int bar) {
  // The pointer leads into the live record, so use it only while the lock is held; code that draws
  // takes a copy first.
  UiWindow* u = Rec(id);
  if (!u) return nullptr;
  if (bar == SB_HORZ) return &u->hbar;
  if (bar == SB_VERT) return &u->vbar;
  if (bar == SB_CTL) return u->scrollCtl ? &u->ctlBar : nullptr;
  return nullptr;
}

// Whether there is something to scroll.
bool Scrollable(const UiWindow::Bar& b) {
  // With range 0..99, a page of 99 still scrolls (99 <= 99), but a page of 100 shows everything
  // and does not. Without a page, two distinct positions are enough.
  return b.page ? b.page <= b.max - b.min : b.max > b.min;
}

// The highest position the thumb can reach, where the last page just fits: 0..99 with page 10
// gives 90. A page of 0 counts as 1, giving max itself, and the result never drops below min.
int MaxPos(const UiWindow::Bar& b) { return std::max(b.min, b.max - std::max(b.page, 1) + 1); }

// The parts of a bar laid along its length: [0, a) the first arrow, [a, thumb0)
// the page before the thumb, [thumb0, thumb1) the thumb, up to len - a the page
// after, then the second arrow. No thumb: thumb0 == thumb1 == 0.
struct Geometry {
  int len = 0, arrow = 0, thumb0 = 0, thumb1 = 0;
  bool enabled = true;
};

// Example: len 100, thick 16, range 0..99, page 10, pos 45. The arrows take 16 each, leaving a
// track of 68; the proportional thumb of 6 is raised to 8. The free 60 pixels are shared over 90
// positions, so the thumb starts 30 into the track, giving thumb0 46 and thumb1 54.
Geometry Measure(const UiWindow::Bar& b, int len, int thick, bool enabled) {
  Geometry g;
  g.len = len;
  // On a short bar the arrows share the length: 20 long and 16 thick gives two arrows of 10 and no
  // track.
  g.arrow = std::min(thick, len / 2);
  g.enabled = enabled && !b.noScroll && b.arrowsOff != ESB_DISABLE_BOTH;
  int track = len - 2 * g.arrow;
  if (!g.enabled || !Scrollable(b) || track <= 0) return g;
  long long n = (long long)b.max - b.min + 1;
  int thumb = b.page ? int(std::max<long long>(kMinThumb, track * (long long)b.page / n)) : thick;
  // A thumb without a page is as long as the bar is thick, so a thin bar needs this minimum,
  // itself limited to the track.
  thumb = std::max(thumb, std::min(kMinThumb, track));
  if (thumb > track) return g;
  // During a drag the thumb follows the pointer's position even if the program has not yet changed
  // pos.
  int pos = b.tracking ? b.track : b.pos;
  int span = MaxPos(b) - b.min;
  int at = span > 0 ? int((long long)(track - thumb) * (pos - b.min) / span) : 0;
  g.thumb0 = g.arrow + at;
  g.thumb1 = g.thumb0 + thumb;
  return g;
}

// Arrows are tested first, and each part includes its start but not its end. Without a thumb, the
// area between the arrows belongs to no part and a press there does nothing.
Part HitPart(const Geometry& g, int along) {
  if (along < 0 || along >= g.len) return kNone;
  if (along < g.arrow) return kLineUp;
  if (along >= g.len - g.arrow) return kLineDown;
  if (g.thumb1 == g.thumb0) return kNone;
  if (along < g.thumb0) return kPageUp;
  if (along < g.thumb1) return kThumb;
  return kPageDown;
}

// The position a thumb starting at `start` along the bar stands for.
int PosOfThumb(const UiWindow::Bar& b, const Geometry& g, int start) {
  // Inverse of the placement in Measure, rounded to the nearest position. With the same 60 free
  // pixels, span of 90 and arrow of 16, a start of 46 gives (30 * 90 + 30) / 60 = 45. Starts
  // beyond either end of the track are clamped.
  int room = g.len - 2 * g.arrow - (g.thumb1 - g.thumb0);
  int span = MaxPos(b) - b.min;
  if (room <= 0 || span <= 0) return b.min;
  int off = std::clamp(start - g.arrow, 0, room);
  return b.min + int(((long long)off * span + room / 2) / room);
}

// The dark sides are filled last, so they own the top-right and bottom-left corner pixels.
void Edges(HDC dc, RECT r, COLORREF light, COLORREF dark) {
  Fill(dc, RECT{r.left, r.top, r.right, r.top + 1}, light);
  Fill(dc, RECT{r.left, r.top, r.left + 1, r.bottom}, light);
  Fill(dc, RECT{r.left, r.bottom - 1, r.right, r.bottom}, dark);
  Fill(dc, RECT{r.right - 1, r.top, r.right, r.bottom}, dark);
}

// A raised box: face, light top-left, dark outer and shadow inner bottom-right.
void Box(HDC dc, RECT r, bool pressed) {
  Fill(dc, r, kFace);
  if (pressed) {
    HBRUSH b = CreateSolidBrush(kShadow);
    FrameRect(dc, &r, b);
    DeleteObject(b);
    return;
  }
  Edges(dc, r, kFace, kDark);
  Edges(dc, RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, kLight, kShadow);
}

// A triangle pointing in dir (0 up, 1 down, 2 left, 3 right) centred in r.
void Arrow(HDC dc, RECT r, int dir, COLORREF ink, int shift) {
  // Four strips of 1, 3, 5 and 7 pixels, growing away from the tip. A shift moves the figure right
  // and down by the same amount.
  int cx = (r.left + r.right) / 2 + shift, cy = (r.top + r.bottom) / 2 + shift;
  for (int i = 0; i < 4; ++i) {
    switch (dir) {
      case 0: Fill(dc, RECT{cx - i, cy - 2 + i, cx + i + 1, cy - 1 + i}, ink); break;
      case 1: Fill(dc, RECT{cx - i, cy + 1 - i, cx + i + 1, cy + 2 - i}, ink); break;
      case 2: Fill(dc, RECT{cx - 2 + i, cy - i, cx - 1 + i, cy + i + 1}, ink); break;
      default: Fill(dc, RECT{cx + 1 - i, cy - i, cx + 2 - i, cy + i + 1}, ink); break;
    }
  }
}

void DrawArrow(HDC dc, RECT r, int dir, bool pressed, bool off) {
  Box(dc, r, pressed);
  // A disabled arrow looks engraved: the light copy goes down one pixel lower and to the right,
  // and the shadow copy must follow to lie on top of it.
  if (off) {
    Arrow(dc, r, dir, kLight, 1);
    Arrow(dc, r, dir, kShadow, 0);
  } else {
    Arrow(dc, r, dir, kInk, pressed ? 1 : 0);
  }
}

// Draws bar b at r of dc.
void DrawBar(HDC dc, RECT r, bool vert, const UiWindow::Bar& b, bool windowEnabled) {
  if (Empty(r)) return;
  int len = vert ? r.bottom - r.top : r.right - r.left;
  int thick = vert ? r.right - r.left : r.bottom - r.top;
  Geometry g = Measure(b, len, thick, windowEnabled);
  // Turns a stretch along the bar into a rectangle across its full thickness, so the code below
  // serves both directions.
  auto span = [&](int from, int to) {
    return vert ? RECT{r.left, r.top + from, r.right, r.top + to}
                : RECT{r.left + from, r.top, r.left + to, r.bottom};
  };
  bool allOff = !g.enabled;
  DrawArrow(dc, span(0, g.arrow), vert ? 0 : 2, b.pressed == kLineUp,
            allOff || (b.arrowsOff & ESB_DISABLE_LTUP));
  DrawArrow(dc, span(len - g.arrow, len), vert ? 1 : 3, b.pressed == kLineDown,
            allOff || (b.arrowsOff & ESB_DISABLE_RTDN));
  // Equal ends mean Measure placed no thumb: the bar is disabled, has nothing to scroll or is too
  // short. The whole track is then plain.
  if (g.thumb1 == g.thumb0) {
    Fill(dc, span(g.arrow, len - g.arrow), kTrack);
    return;
  }
  Fill(dc, span(g.arrow, g.thumb0), b.pressed == kPageUp ? kTrackPressed : kTrack);
  Fill(dc, span(g.thumb1, len - g.arrow), b.pressed == kPageDown ? kTrackPressed : kTrack);
  Box(dc, span(g.thumb0, g.thumb1), false);
}

// What a tracking press works on.
struct Target {
  HWND hwnd;    // the window holding the bar
  int bar;      // SB_HORZ, SB_VERT or SB_CTL
  HWND notify;  // who is told
  UINT msg;     // WM_HSCROLL or WM_VSCROLL
  LPARAM lp;    // 0, or the control
  bool vert;
};

// Where the bar is on the screen now; false when it is gone.
bool ScreenRect(const Target& t, RECT* out) {
  Guard g(St().mu);
  uintptr_t id = WinId(t.hwnd);
  if (!Win(id)) return false;
  if (t.bar == SB_CTL) {
    UiWindow* u = Rec(id);
    POINT o = Origin(id, false);
    *out = RECT{o.x, o.y, o.x + u->client.right - u->client.left, o.y + u->client.bottom - u->client.top};
    return true;
  }
  RECT r;
  if (!WindowBarRect(id, t.bar, &r)) return false;
  POINT o = Origin(id, true);
  *out = Offset(r, o.x, o.y);
  return true;
}

// The bar's record copied with its geometry at r; false when gone.
bool Snapshot(const Target& t, const RECT& r, UiWindow::Bar* b, Geometry* g) {
  Guard gd(St().mu);
  uintptr_t id = WinId(t.hwnd);
  UiWindow::Bar* live = BarOf(id, t.bar);
  if (!live) return false;
  *b = *live;
  int len = t.vert ? r.bottom - r.top : r.right - r.left;
  int thick = t.vert ? r.right - r.left : r.bottom - r.top;
  *g = Measure(*b, len, thick, Enabled(id));
  return true;
}

// Draws the bar of t now.
void Redraw(const Target& t) {
  if (t.bar == SB_CTL) {
    // The control repaints through its own WM_PAINT; UpdateWindow makes that happen now instead of
    // when the queue runs empty.
    InvalidateRect(t.hwnd, nullptr, 0);
    UpdateWindow(t.hwnd);
    return;
  }
  RECT h{}, v{};
  {
    Guard g(St().mu);
    uintptr_t id = WinId(t.hwnd);
    if (!Win(id) || !Visible(id)) return;
    WindowBarRect(id, SB_HORZ, &h);
    WindowBarRect(id, SB_VERT, &v);
  }
  HDC dc = GetWindowDC(t.hwnd);
  if (!dc) return;
  // The bar not concerned is passed as an empty rectangle, which DrawBar skips.
  DrawWindowBars(t.hwnd, dc, t.bar == SB_HORZ ? h : RECT{}, t.bar == SB_VERT ? v : RECT{});
  ReleaseDC(t.hwnd, dc);
}

void SetPressed(const Target& t, int part) {
  {
    Guard g(St().mu);
    UiWindow::Bar* b = BarOf(WinId(t.hwnd), t.bar);
    // An unchanged part ends here, so pointer moves within the same part cause no redraw.
    if (!b || b->pressed == part) return;
    b->pressed = part;
  }
  Redraw(t);
}

void Tell(const Target& t, int code, int pos = 0) {
  // MAKEWPARAM keeps only the low 16 bits of pos, so 70000 arrives as 4464. A handler needing the
  // full value can ask GetScrollInfo for SIF_TRACKPOS.
  if (IsWindow(t.notify)) SendMessage(t.notify, t.msg, MAKEWPARAM(code, pos), t.lp);
}

int CodeOf(Part p) {
  // Track asks only for arrows and page areas, so the default stands for kLineDown.
  switch (p) {
    case kLineUp: return SB_LINEUP;
    case kPageUp: return SB_PAGEUP;
    case kPageDown: return SB_PAGEDOWN;
    default: return SB_LINEDOWN;
  }
}

int Along(const Target& t, const RECT& r, POINT p) { return t.vert ? p.y - r.top : p.x - r.left; }

// The loop of a press: runs until the button comes up or the capture goes.
void Track(const Target& t, POINT start) {
  RECT r;
  UiWindow::Bar b;
  Geometry g;
  // These early returns come before the capture is taken, so there is nothing to undo.
  if (!ScreenRect(t, &r) || !Snapshot(t, r, &b, &g) || !Contains(r, start)) return;
  Part part = HitPart(g, Along(t, r, start));
  if (part == kNone || !g.enabled) return;
  if ((part == kLineUp || part == kPageUp) && (b.arrowsOff & ESB_DISABLE_LTUP)) return;
  if ((part == kLineDown || part == kPageDown) && (b.arrowsOff & ESB_DISABLE_RTDN)) return;
  SetCapture(t.hwnd);
  // How far into the thumb the press landed. Subtracting it later keeps the thumb from jumping its
  // start to the pointer: pressed at 50 with thumb0 46, a move to 51 asks for a start of 47.
  int grab = Along(t, r, start) - g.thumb0;
  if (part == kThumb) {
    Guard gd(St().mu);
    if (UiWindow::Bar* live = BarOf(WinId(t.hwnd), t.bar)) {
      live->tracking = true;
      live->track = live->pos;
    }
  } else {
    SetPressed(t, part);
    // The first step goes out at once; the timer then waits 400 ms before repeating.
    Tell(t, CodeOf(part));
    SetTimer(t.hwnd, kRepeatTimer, kFirstRepeatMs, nullptr);
  }
  POINT at = start;
  bool quit = false;
  int quitCode = 0;
  for (;;) {
    // Tested on each pass, since a handler run by Tell or DispatchMessage may have destroyed the
    // window or moved the capture.
    if (GetCapture() != t.hwnd || !IsWindow(t.hwnd)) break;
    MSG m{};
    if (!GetMessage(&m, nullptr, 0, 0)) {
      quit = true;
      quitCode = int(m.wParam);
      break;
    }
    if (m.message == WM_TIMER && m.hwnd == t.hwnd && m.wParam == kRepeatTimer) {
      // Held: again while the pointer is still over the part (for a page area,
      // until the thumb reaches the pointer).
      if (!ScreenRect(t, &r) || !Snapshot(t, r, &b, &g)) break;
      // Setting the same timer id again replaces its period, so the first wait of 400 ms turns
      // into repeats every 50 ms.
      SetTimer(t.hwnd, kRepeatTimer, kRepeatMs, nullptr);
      if (Contains(r, at) && HitPart(g, Along(t, r, at)) == part) Tell(t, CodeOf(part));
      continue;
    }
    bool up = m.message == WM_LBUTTONUP || m.message == WM_NCLBUTTONUP;
    if (m.message == WM_MOUSEMOVE || m.message == WM_NCMOUSEMOVE || up) {
      // The message's pt is in screen coordinates, as is r, so client and non-client messages need
      // no separate conversion.
      at = m.pt;
      // Measured afresh, because the handler may have changed the range or page, or the window may
      // have moved.
      if (!ScreenRect(t, &r) || !Snapshot(t, r, &b, &g)) break;
      if (part == kThumb) {
        int track = PosOfThumb(b, g, Along(t, r, at) - grab);
        bool moved = false;
        {
          Guard gd(St().mu);
          UiWindow::Bar* live = BarOf(WinId(t.hwnd), t.bar);
          // Pointer moves that round to the same position send no message.
          if (live && live->track != track) {
            live->track = track;
            moved = true;
          }
        }
        if (moved) {
          Redraw(t);
          Tell(t, SB_THUMBTRACK, track);
        }
        if (up) {
          Tell(t, SB_THUMBPOSITION, track);
          break;
        }
      } else {
        // Releasing an arrow or page area sends no further step; the cleanup below sends
        // SB_ENDSCROLL.
        if (up) break;
        SetPressed(t, Contains(r, at) && HitPart(g, Along(t, r, at)) == part ? part : kNone);
      }
      continue;
    }
    // Other mouse and keyboard input is dropped during a press. What remains, such as paints and
    // other timers, is dispatched so windows keep working.
    if ((m.message >= WM_MOUSEMOVE && m.message <= WM_MOUSEWHEEL) ||
        (m.message >= WM_NCMOUSEMOVE && m.message <= WM_NCMBUTTONDBLCLK) ||
        (m.message >= WM_KEYDOWN && m.message <= WM_SYSCHAR))
      continue;  // the press owns the input
    TranslateMessage(&m);
    DispatchMessage(&m);
  }
  KillTimer(t.hwnd, kRepeatTimer);
  {
    // Every way out of the loop passes here. With tracking off the thumb returns to pos, so it
    // springs back if the program did not adopt the dragged position.
    Guard gd(St().mu);
    if (UiWindow::Bar* live = BarOf(WinId(t.hwnd), t.bar)) {
      live->tracking = false;
      live->pressed = kNone;
    }
  }
  if (GetCapture() == t.hwnd) ReleaseCapture();
  if (IsWindow(t.hwnd)) {
    Redraw(t);
    Tell(t, SB_ENDSCROLL);
  }
  // The loop consumed WM_QUIT, so it is posted again with its code for the message loop outside.
  if (quit) PostQuitMessage(quitCode);
}

// ---- The control -----------------------------------------------------------------------

Target ControlTarget(HWND hwnd) {
  // A control reports to its parent and passes its own handle in lParam, while a window's own bar
  // reports to the window itself with 0.
  DWORD style = DWORD(GetWindowLongPtr(hwnd, GWL_STYLE));
  bool vert = style & SBS_VERT;
  return Target{hwnd, SB_CTL, GetParent(hwnd), UINT(vert ? WM_VSCROLL : WM_HSCROLL), LPARAM(hwnd),
                vert};
}

LRESULT ControlProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_NCCREATE: {
      Guard g(St().mu);
      if (UiWindow* u = Rec(WinId(hwnd))) {
        // This mark makes BarOf and Named accept SB_CTL for the window.
        u->scrollCtl = true;
        u->ctlBar.max = 0;  // a control's range starts empty
      }
      return DefWindowProc(hwnd, msg, wParam, lParam);
    }
    // DrawBar covers the whole client area, so erasing first would only add flicker.
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      if (!dc) return 0;
      RECT c{};
      GetClientRect(hwnd, &c);
      UiWindow::Bar b;
      bool enabled;
      {
        Guard g(St().mu);
        UiWindow* u = Rec(WinId(hwnd));
        b = u ? u->ctlBar : UiWindow::Bar{};
        enabled = Enabled(WinId(hwnd));
      }
      DrawBar(dc, c, GetWindowLongPtr(hwnd, GWL_STYLE) & SBS_VERT, b, enabled);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ENABLE: InvalidateRect(hwnd, nullptr, 0); return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      ClientToScreen(hwnd, &p);
      Track(ControlTarget(hwnd), p);
      return 0;
    }
    default: return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

// The bar named for a call: SB_CTL only of a control. Lock held; sets the error.
UiWindow::Bar* Named(uintptr_t id, int bar) {
  UiWindow* u = Rec(id);
  if (!u) return Fail<UiWindow::Bar*>(winimpl::kErrInvalidWindow, nullptr);
  // SB_BOTH is refused here too; EnableScrollBar splits it into two calls.
  if (bar < SB_HORZ || bar > SB_CTL) return Fail<UiWindow::Bar*>(winimpl::kErrInvalidParameter, nullptr);
  if (bar == SB_CTL && !u->scrollCtl) return Fail<UiWindow::Bar*>(kErrNoScrollBars, nullptr);
  return BarOf(id, bar);
}

// After a window's own bar changed: shows or hides it by its style.
void ShowOwnBar(HWND hwnd, int bar, bool show) {
  DWORD flag = bar == SB_VERT ? WS_VSCROLL : WS_HSCROLL;
  DWORD style = DWORD(GetWindowLongPtr(hwnd, GWL_STYLE));
  // The frame is recalculated only when the visibility really changes.
  if (bool(style & flag) == show) return;
  SetWindowLongPtr(hwnd, GWL_STYLE, LONG_PTR(show ? style | flag : style & ~flag));
  SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

Target OwnTarget(HWND hwnd, int bar) {
  return Target{hwnd, bar, hwnd, UINT(bar == SB_VERT ? WM_VSCROLL : WM_HSCROLL), 0, bar == SB_VERT};
}

}  // namespace

void DrawWindowBars(HWND hwnd, HDC dc, const RECT& hbar, const RECT& vbar) {
  UiWindow::Bar h, v;
  bool enabled;
  {
    Guard g(St().mu);
    UiWindow* u = Rec(WinId(hwnd));
    if (!u) return;
    h = u->hbar;
    v = u->vbar;
    enabled = Enabled(WinId(hwnd));
  }
  DrawBar(dc, hbar, false, h, enabled);
  DrawBar(dc, vbar, true, v, enabled);
}

void TrackWindowBar(HWND hwnd, int bar, POINT screen) { Track(OwnTarget(hwnd, bar), screen); }

}  // namespace winui

using namespace winui;

int SetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* info, BOOL redraw) {
  if (!info || info->cbSize != sizeof(SCROLLINFO)) return Fail<int>(winimpl::kErrInvalidParameter, 0);
  int pos;
  bool own = bar != SB_CTL, show = false;
  {
    Guard g(St().mu);
    UiWindow::Bar* b = Named(WinId(hwnd), bar);
    if (!b) return 0;
    if (info->fMask & SIF_RANGE) {
      b->min = info->nMin;
      // A reversed range collapses to its minimum: 10..5 is stored as 10..10.
      b->max = std::max(info->nMin, info->nMax);
    }
    if (info->fMask & SIF_PAGE) b->page = int(std::min<UINT>(info->nPage, 0x7FFFFFFF));
    long long n = (long long)b->max - b->min + 1;
    // A page cannot exceed the number of positions: range 0..9 with page 50 stores 10.
    if (b->page > n) b->page = int(n);
    if (info->fMask & SIF_POS) b->pos = info->nPos;
    // Runs even when no position was given, since a new range or page may leave the old one
    // outside: pos 95 in 0..99 with page 10 becomes 90. Range and page must be settled first.
    b->pos = std::clamp(b->pos, b->min, MaxPos(*b));
    if (info->fMask & (SIF_RANGE | SIF_PAGE | SIF_DISABLENOSCROLL)) {
      bool need = Scrollable(*b);
      // With nothing to scroll, SIF_DISABLENOSCROLL keeps a window's bar visible but disabled;
      // without that flag the bar is hidden.
      b->noScroll = !need && (info->fMask & SIF_DISABLENOSCROLL);
      show = need || b->noScroll;
    } else {
      own = false;  // the shown state stays
    }
    pos = b->pos;
  }
  if (own) ShowOwnBar(hwnd, bar, show);
  if (redraw) Redraw(bar == SB_CTL ? ControlTarget(hwnd) : OwnTarget(hwnd, bar));
  // The position after clamping, which may differ from the one requested. A 0 can be a real
  // position as well as a failure.
  return pos;
}

BOOL GetScrollInfo(HWND hwnd, int bar, SCROLLINFO* info) {
  if (!info || info->cbSize != sizeof(SCROLLINFO)) return Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
  Guard g(St().mu);
  UiWindow::Bar* b = Named(WinId(hwnd), bar);
  if (!b) return 0;
  // Only the fields named in the mask are written; the others keep the caller's values.
  if (info->fMask & SIF_RANGE) info->nMin = b->min, info->nMax = b->max;
  if (info->fMask & SIF_PAGE) info->nPage = UINT(b->page);
  if (info->fMask & SIF_POS) info->nPos = b->pos;
  if (info->fMask & SIF_TRACKPOS) info->nTrackPos = b->tracking ? b->track : b->pos;
  return 1;
}

BOOL EnableScrollBar(HWND hwnd, UINT bar, UINT arrows) {
  if (arrows > ESB_DISABLE_BOTH || bar > SB_BOTH) return Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
  bool changed = false;
  {
    Guard g(St().mu);
    int bars[2] = {int(bar), -1};
    if (bar == SB_BOTH) bars[0] = SB_HORZ, bars[1] = SB_VERT;
    for (int b : bars) {
      // The second slot stays -1 unless SB_BOTH filled it.
      if (b < 0) continue;
      UiWindow::Bar* s = Named(WinId(hwnd), b);
      if (!s) return 0;
      if (s->arrowsOff != arrows) s->arrowsOff = arrows, changed = true;
    }
  }
  if (bar == SB_CTL) {
    Redraw(ControlTarget(hwnd));
  } else {
    // SB_BOTH differs from both values, so it passes both tests and redraws the two bars.
    if (bar != SB_VERT) Redraw(OwnTarget(hwnd, SB_HORZ));
    if (bar != SB_HORZ) Redraw(OwnTarget(hwnd, SB_VERT));
  }
  // Reports whether a setting changed, so 0 also comes back when the arrows were already in the
  // requested state.
  return changed;
}
