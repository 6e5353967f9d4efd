// The move and size loop: WM_SYSCOMMAND SC_MOVE and SC_SIZE by the mouse or
// the keys, with WM_ENTERSIZEMOVE, WM_GETMINMAXINFO, WM_MOVING or WM_SIZING
// for each proposed rectangle, and WM_EXITSIZEMOVE.
#include <algorithm>

#include "windows/uiinternal.h"

using winimpl::St;
using winimpl::WinId;

namespace winui {

namespace {

constexpr int kKeyStep = 8;  // pixels an arrow key moves the pointer

// hwnd's window rectangle in its parent's client coordinates (screen for a
// top-level): the coordinates WM_MOVING, WM_SIZING and SetWindowPos use.
bool RectInParent(HWND hwnd, RECT* out) {
  Guard g(St().mu);
  Window* w = Win(WinId(hwnd));
  if (!w) return false;
  *out = Rec(w)->rect;
  return true;
}

struct Drag {
  HWND hwnd;
  bool sizing;
  int edge;  // WMSZ_*; 0 while a keyboard size has not picked one
  RECT start;
  POINT from;  // the pointer (screen) where the drag began
  POINT minTrack, maxTrack;
  POINT last;

  bool Left() const { return edge == WMSZ_LEFT || edge == WMSZ_TOPLEFT || edge == WMSZ_BOTTOMLEFT; }
  bool Right() const {
    return edge == WMSZ_RIGHT || edge == WMSZ_TOPRIGHT || edge == WMSZ_BOTTOMRIGHT;
  }
  bool Top() const { return edge == WMSZ_TOP || edge == WMSZ_TOPLEFT || edge == WMSZ_TOPRIGHT; }
  bool Bottom() const {
    return edge == WMSZ_BOTTOM || edge == WMSZ_BOTTOMLEFT || edge == WMSZ_BOTTOMRIGHT;
  }

  // The rectangle the pointer at pt proposes, within the tracking sizes; the
  // edge opposite the dragged one stays.
  RECT Propose(POINT pt) const {
    int dx = pt.x - from.x, dy = pt.y - from.y;
    if (!sizing) return Offset(start, dx, dy);
    RECT r = start;
    auto fit = [](int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); };
    if (Left()) r.left = r.right - fit(start.right - start.left - dx, minTrack.x, maxTrack.x);
    if (Right()) r.right = r.left + fit(start.right - start.left + dx, minTrack.x, maxTrack.x);
    if (Top()) r.top = r.bottom - fit(start.bottom - start.top - dy, minTrack.y, maxTrack.y);
    if (Bottom()) r.bottom = r.top + fit(start.bottom - start.top + dy, minTrack.y, maxTrack.y);
    return r;
  }

  // Offers the proposal to the window and applies what it answers.
  void Track(POINT pt) {
    last = pt;
    RECT r = Propose(pt);
    SendMessage(hwnd, sizing ? WM_SIZING : WM_MOVING, sizing ? WPARAM(edge) : 0,
                reinterpret_cast<LPARAM>(&r));
    if (!IsWindow(hwnd)) return;
    SetWindowPos(hwnd, nullptr, r.left, r.top, std::max(0, int(r.right - r.left)),
                 std::max(0, int(r.bottom - r.top)),
                 SWP_NOZORDER | SWP_NOACTIVATE | (sizing ? 0 : SWP_NOSIZE));
  }
};

bool IsInput(UINT msg) {
  return (msg >= WM_MOUSEMOVE && msg <= WM_MOUSEWHEEL) ||
         (msg >= WM_NCMOUSEMOVE && msg <= WM_NCMBUTTONDBLCLK) ||
         (msg >= WM_KEYDOWN && msg <= WM_SYSCHAR);
}

}  // namespace

void MoveSizeLoop(HWND hwnd, WPARAM cmd, POINT start) {
  DWORD style = DWORD(GetWindowLongPtr(hwnd, GWL_STYLE));
  bool sizing = (cmd & 0xFFF0) == SC_SIZE;
  if (style & WS_MAXIMIZE) return;
  if (sizing && ((style & WS_MINIMIZE) || !(style & WS_THICKFRAME))) return;
  bool byMouse = (cmd & 0x000F) != 0;
  Drag d{hwnd, sizing, sizing ? int(cmd & 0x000F) : 0, {}, start, {}, {}, start};
  if (!RectInParent(hwnd, &d.start)) return;
  if (!byMouse) {
    GetCursorPos(&d.from);
    d.last = d.from;
  }
  MINMAXINFO mm{};
  mm.ptMinTrackSize = POINT{GetSystemMetrics(SM_CXMINTRACK), GetSystemMetrics(SM_CYMINTRACK)};
  mm.ptMaxTrackSize = POINT{GetSystemMetrics(SM_CXMAXTRACK), GetSystemMetrics(SM_CYMAXTRACK)};
  mm.ptMaxSize = mm.ptMaxTrackSize;
  SendMessage(hwnd, WM_ENTERSIZEMOVE, 0, 0);
  SendMessage(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm));
  d.minTrack = mm.ptMinTrackSize;
  d.maxTrack = POINT{std::max(mm.ptMaxTrackSize.x, mm.ptMinTrackSize.x),
                     std::max(mm.ptMaxTrackSize.y, mm.ptMinTrackSize.y)};
  SetCapture(hwnd);
  bool cancel = false;
  MSG m;
  for (;;) {
    if (!IsWindow(hwnd) || GetCapture() != hwnd) break;  // taken away: the drag ends as it is
    if (!GetMessage(&m, nullptr, 0, 0)) {
      PostQuitMessage(int(m.wParam));
      break;
    }
    if (!IsInput(m.message)) {
      DispatchMessage(&m);
      continue;
    }
    if (m.message == WM_MOUSEMOVE) {
      if (m.pt.x != d.last.x || m.pt.y != d.last.y) {
        if (d.sizing && !d.edge) continue;  // keys pick the edge first
        d.Track(m.pt);
      }
    } else if (m.message == WM_LBUTTONUP || m.message == WM_NCLBUTTONUP ||
               (!byMouse && m.message == WM_LBUTTONDOWN)) {
      break;
    } else if (m.message == WM_KEYDOWN || m.message == WM_SYSKEYDOWN) {
      int vk = int(m.wParam);
      if (vk == VK_ESCAPE) {
        cancel = true;
        break;
      }
      if (vk == VK_RETURN) break;
      int dx = vk == VK_LEFT ? -kKeyStep : vk == VK_RIGHT ? kKeyStep : 0;
      int dy = vk == VK_UP ? -kKeyStep : vk == VK_DOWN ? kKeyStep : 0;
      if (!dx && !dy) continue;
      if (d.sizing && !d.edge)
        d.edge = vk == VK_LEFT    ? WMSZ_LEFT
                 : vk == VK_RIGHT ? WMSZ_RIGHT
                 : vk == VK_UP    ? WMSZ_TOP
                                  : WMSZ_BOTTOM;
      d.Track(POINT{d.last.x + dx, d.last.y + dy});
    }
    // A drag by the mouse ends when the button is up, however that came.
    if (byMouse && !(GetKeyState(VK_LBUTTON) & 0x8000)) break;
  }
  if (IsWindow(hwnd) && cancel)
    SetWindowPos(hwnd, nullptr, d.start.left, d.start.top, d.start.right - d.start.left,
                 d.start.bottom - d.start.top, SWP_NOZORDER | SWP_NOACTIVATE);
  if (IsWindow(hwnd) && GetCapture() == hwnd) ReleaseCapture();
  if (IsWindow(hwnd)) SendMessage(hwnd, WM_EXITSIZEMOVE, 0, 0);
}

}  // namespace winui
