// Minimising, maximising and restoring windows, their placement and
// FlashWindow.
#include <algorithm>

#include "windows/uiinternal.h"

using winimpl::Fail;
using winimpl::St;
using winimpl::ToHwnd;
using winimpl::WinId;

namespace winui {

namespace {

// The area a window minimises and maximises in, in its parent's client
// coordinates: a child's parent client, a top-level's work area. Lock held.
RECT AreaOf(Window* w) {
  if (w->parent) {
    UiWindow* p = Rec(w->parent);
    // The parent's client rectangle is shifted to start at (0, 0), because child positions count
    // from there.
    return RECT{0, 0, p->client.right - p->client.left, p->client.bottom - p->client.top};
  }
  return Scr().work;
}

// The first free slot for a minimised window along the bottom of its area,
// left to right, then rows above. Lock held.
POINT IconSlot(Window* w) {
  RECT area = AreaOf(w);
  int cx = GetSystemMetrics(SM_CXMINIMIZED), cy = GetSystemMetrics(SM_CYMINIMIZED);
  std::vector<RECT> taken;
  for (uintptr_t s : Siblings(w->id)) {
    Window* o = Win(s);
    // Only visible minimised siblings occupy slots. The window itself is left out, so its own
    // present place does not block it.
    if (s != w->id && o && (o->style & WS_MINIMIZE) && (o->style & WS_VISIBLE))
      taken.push_back(Rec(o)->rect);
  }
  // At least one column, even if the area is narrower than a slot; zero would make the division
  // and remainder below fail.
  int perRow = std::max(1, int(area.right - area.left) / cx);
  for (int i = 0; i < 4096; ++i) {
    // Slots count from the bottom left. With 4 per row, i = 5 is column 1 of the second row, so
    // its top is two slot heights above the bottom edge.
    RECT r{area.left + (i % perRow) * cx, area.bottom - (i / perRow + 1) * cy, 0, 0};
    r.right = r.left + cx, r.bottom = r.top + cy;
    bool free = std::none_of(taken.begin(), taken.end(), [&](const RECT& t) {
      // The comparisons are strict, so slots that merely share an edge do not collide.
      return t.left < r.right && r.left < t.right && t.top < r.bottom && r.top < t.bottom;
    });
    if (free) return POINT{r.left, r.top};
  }
  // With every slot tried in vain, the first one is used again and windows overlap.
  return POINT{area.left, area.bottom - cy};
}

enum class Target { kMin, kMax, kNormal };

}  // namespace

bool IsStateCommand(int cmd, DWORD style) {
  switch (cmd) {
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
    case SW_SHOWMINNOACTIVE:
    case SW_MAXIMIZE:
    case SW_RESTORE: return true;
    // On a window that is neither minimised nor maximised this is a plain show with no state to
    // change.
    case SW_SHOWNORMAL: return (style & (WS_MINIMIZE | WS_MAXIMIZE)) != 0;
    default: return false;
  }
}

// Works in steps: read the state under the lock, let the window adjust the maximised size without
// it, then lock again to change the style, and finally move and activate. The style must change
// before SetWindowPos, which redraws the frame for the new state. The answer is whether the window
// was visible before.
BOOL ShowState(HWND hwnd, int cmd) {
  uintptr_t id = WinId(hwnd);
  // Anything that is neither maximise nor restore ends as minimise, so the caller must pass only
  // commands that IsStateCommand accepts.
  Target target = cmd == SW_MAXIMIZE                                      ? Target::kMax
                  : (cmd == SW_RESTORE || cmd == SW_SHOWNORMAL)           ? Target::kNormal
                                                                          : Target::kMin;
  bool activate = cmd != SW_MINIMIZE && cmd != SW_SHOWMINNOACTIVE;
  bool was, child;
  DWORD style;
  RECT area, normal;
  {
    Guard g(St().mu);
    Window* w = Win(id);
    if (!w) return Fail<BOOL>(winimpl::kErrInvalidWindow, 0);
    UiWindow* u = Rec(w);
    was = (w->style & WS_VISIBLE) != 0;
    child = w->parent != 0;
    style = w->style;
    area = AreaOf(w);
    // The normal rectangle is recorded only from the normal state. Otherwise minimising a
    // maximised window would replace it with the maximised one.
    if (!(style & (WS_MINIMIZE | WS_MAXIMIZE))) {
      u->normal = u->rect;
      u->hasNormal = true;
    }
    // A window that was maximised when it was minimised goes back to maximised first; restoring it
    // once more makes it normal.
    if (target == Target::kNormal && (style & WS_MINIMIZE) && u->restoreToMax) target = Target::kMax;
    normal = u->hasNormal ? u->normal : u->rect;
  }
  RECT to = normal;
  if (target == Target::kMax) {
    int b = (style & WS_THICKFRAME) ? GetSystemMetrics(SM_CXFRAME) : 0;
    MINMAXINFO mm{};
    // A sizable window hangs its frame over the edges of the area. For an area of 640 by 460 at
    // (0, 0) and a frame of 4, it is 648 by 468 at (-4, -4).
    mm.ptMaxSize = POINT{area.right - area.left + 2 * b, area.bottom - area.top + 2 * b};
    mm.ptMaxPosition = POINT{area.left - b, area.top - b};
    mm.ptMinTrackSize = POINT{GetSystemMetrics(SM_CXMINTRACK), GetSystemMetrics(SM_CYMINTRACK)};
    mm.ptMaxTrackSize = POINT{GetSystemMetrics(SM_CXMAXTRACK), GetSystemMetrics(SM_CYMAXTRACK)};
    SendMessage(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm));
    // The values are read after the message, so a handler can change where and how large the
    // window becomes.
    to = RECT{mm.ptMaxPosition.x, mm.ptMaxPosition.y, mm.ptMaxPosition.x + mm.ptMaxSize.x,
              mm.ptMaxPosition.y + mm.ptMaxSize.y};
  }
  {
    Guard g(St().mu);
    // Looked up again because the WM_GETMINMAXINFO handler may have destroyed the window, and
    // pointers from the first lock are not valid here.
    Window* w = Win(id);
    if (!w) return Fail<BOOL>(winimpl::kErrInvalidWindow, 0);
    UiWindow* u = Rec(w);
    if (target == Target::kMin) {
      // Must be read before the style line below clears WS_MAXIMIZE.
      u->restoreToMax = (w->style & WS_MAXIMIZE) != 0;
      // A position set through SetWindowPlacement wins over the next free slot.
      POINT at = u->hasMinPos ? u->minPos : IconSlot(w);
      to = RECT{at.x, at.y, at.x + GetSystemMetrics(SM_CXMINIMIZED),
                at.y + GetSystemMetrics(SM_CYMINIMIZED)};
      w->style = (w->style & ~WS_MAXIMIZE) | WS_MINIMIZE;
    } else if (target == Target::kMax) {
      u->restoreToMax = false;
      w->style = (w->style & ~WS_MINIMIZE) | WS_MAXIMIZE;
    } else {
      u->restoreToMax = false;
      w->style &= ~(WS_MINIMIZE | WS_MAXIMIZE);
    }
  }
  if (!was) SendMessage(hwnd, WM_SHOWWINDOW, 1, 0);
  UINT flags = SWP_FRAMECHANGED | SWP_SHOWWINDOW;
  // A child is never activated here. If the command does not activate either, it also keeps its
  // place in the z-order.
  if (!activate || child) flags |= SWP_NOACTIVATE;
  if (child && !activate) flags |= SWP_NOZORDER;
  SetWindowPos(hwnd, HWND_TOP, to.left, to.top, to.right - to.left, to.bottom - to.top, flags);
  if (target == Target::kMin && !activate && !child) {
    // It gives up activation and focus to the next window.
    bool active;
    {
      Guard g(St().mu);
      // The active window is looked up in the calling thread's record, and LetGoOf is called only
      // after the lock is released.
      active = ThreadRec(winimpl::SelfHeld())->active == id;
    }
    if (active) LetGoOf(hwnd);
  } else if (activate && !child) {
    SetActiveWindow(hwnd);
  }
  return was;
}

}  // namespace winui

using namespace winui;

namespace {

// hwnd's window if it lives; the caller's own when own is set (else 5).
Window* Live(Guard& g, HWND hwnd, bool own) {
  (void)g;
  // The guard parameter makes callers prove that they hold the lock. The pointer returned is good
  // only while they do.
  Window* w = Win(WinId(hwnd));
  if (!w) return Fail<Window*>(winimpl::kErrInvalidWindow, nullptr);
  if (own && w->owner.get() != winimpl::SelfHeld())
    return Fail<Window*>(winimpl::kErrAccessDenied, nullptr);
  return w;
}

}  // namespace

BOOL IsIconic(HWND hwnd) {
  Guard g(St().mu);
  Window* w = Live(g, hwnd, false);
  return w && (w->style & WS_MINIMIZE);
}

BOOL IsZoomed(HWND hwnd) {
  Guard g(St().mu);
  Window* w = Live(g, hwnd, false);
  return w && (w->style & WS_MAXIMIZE);
}

BOOL OpenIcon(HWND hwnd) {
  {
    Guard g(St().mu);
    Window* w = Live(g, hwnd, true);
    if (!w) return 0;
    // A window that is not minimised counts as success and gets no message.
    if (!(w->style & WS_MINIMIZE)) return 1;
  }
  // The window can refuse to open by answering 0.
  if (!SendMessage(hwnd, WM_QUERYOPEN, 0, 0)) return 0;
  ShowWindow(hwnd, SW_SHOWNORMAL);
  // Handlers run by the show may have destroyed the window, so success is judged afterwards.
  return IsWindow(hwnd);
}

BOOL GetWindowPlacement(HWND hwnd, WINDOWPLACEMENT* wp) {
  Guard g(St().mu);
  Window* w = Live(g, hwnd, false);
  if (!w) return 0;
  // The caller must fill in length before the call, even though the structure is otherwise output.
  if (!wp || wp->length != sizeof(WINDOWPLACEMENT))
    return Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
  UiWindow* u = Rec(w);
  // The stored normal rectangle counts only while minimised or maximised. In the normal state the
  // window may have moved since it was stored, so the current one is used.
  bool away = (w->style & (WS_MINIMIZE | WS_MAXIMIZE)) && u->hasNormal;
  RECT normal = away ? u->normal : u->rect;
  // A top-level placement counts from the work area, not the screen: with a work area starting at
  // y 30, a window at y 100 reports 70. SetWindowPlacement adds the same offset back.
  if (!w->parent) normal = Offset(normal, -Scr().work.left, -Scr().work.top);
  wp->flags = u->hasMinPos ? WPF_SETMINPOSITION : 0;
  wp->showCmd = (w->style & WS_MINIMIZE)   ? SW_SHOWMINIMIZED
                : (w->style & WS_MAXIMIZE) ? SW_SHOWMAXIMIZED
                                           : SW_SHOWNORMAL;
  wp->ptMinPosition = u->hasMinPos ? u->minPos
                      : (w->style & WS_MINIMIZE) ? POINT{u->rect.left, u->rect.top}
                                                 : POINT{-1, -1};
  wp->ptMaxPosition = (w->style & WS_MAXIMIZE) ? POINT{u->rect.left, u->rect.top} : POINT{-1, -1};
  wp->rcNormalPosition = normal;
  return 1;
}

BOOL SetWindowPlacement(HWND hwnd, const WINDOWPLACEMENT* wp) {
  bool normalNow;
  RECT normal;
  {
    Guard g(St().mu);
    Window* w = Live(g, hwnd, true);
    if (!w) return 0;
    // Only inverted rectangles are refused; one of zero width or height passes.
    if (!wp || wp->length != sizeof(WINDOWPLACEMENT) ||
        wp->rcNormalPosition.right < wp->rcNormalPosition.left ||
        wp->rcNormalPosition.bottom < wp->rcNormalPosition.top)
      return Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
    UiWindow* u = Rec(w);
    normal = wp->rcNormalPosition;
    if (!w->parent) normal = Offset(normal, Scr().work.left, Scr().work.top);
    // Stored even if the window is minimised or maximised now, so that a later restore goes there.
    u->normal = normal;
    u->hasNormal = true;
    if (wp->flags & WPF_SETMINPOSITION) {
      u->hasMinPos = true;
      u->minPos = wp->ptMinPosition;
    }
    normalNow = !(w->style & (WS_MINIMIZE | WS_MAXIMIZE));
  }
  // A minimised or maximised window is not moved, only its stored rectangle changes. A normal one
  // is moved before ShowWindow, since ShowState records the current rectangle as the normal one
  // when it leaves that state.
  if (normalNow)
    SetWindowPos(hwnd, nullptr, normal.left, normal.top, normal.right - normal.left,
                 normal.bottom - normal.top, SWP_NOZORDER | SWP_NOACTIVATE);
  ShowWindow(hwnd, int(wp->showCmd));
  return IsWindow(hwnd);
}

BOOL FlashWindow(HWND hwnd, BOOL invert) {
  bool before;
  {
    Guard g(St().mu);
    Window* w = Live(g, hwnd, false);
    if (!w) return 0;
    UiWindow* u = Rec(w);
    // The caption looks active when exactly one of the two flags is set. For an active window not
    // flashed, before is true, and inverting makes it look inactive. With invert off, the look
    // returns to the real state.
    before = u->ncActive != u->flashed;
    u->flashed = invert ? !u->flashed : false;
  }
  DrawFrame(hwnd);
  return before;
}
