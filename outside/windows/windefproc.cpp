// DefWindowProc for the shown window: text, frames, painting, activation,
// the cursor and the notifications a moved window sends.
#include <algorithm>
#include <cstring>

#include "windows/uiinternal.h"
#include "windows/wingdi.h"

using winimpl::St;
using winimpl::ToHwnd;
using winimpl::WinId;

namespace winui {

// Gives the default answer to messages a window procedure passes on. NcDefProc gets the first
// look, and only what it declines reaches the switch. Cases that touch window records take the
// core lock for just that part and let it go before sending messages or drawing, because those run
// with the lock not held. Messages not listed answer 0.
LRESULT DefProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  uintptr_t id = WinId(hwnd);
  LRESULT handled;
  if (NcDefProc(hwnd, msg, wParam, lParam, &handled)) return handled;
  switch (msg) {
    case WM_NCCREATE: return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // The BeginPaint and EndPaint pair validates the update region even though nothing is drawn;
      // without it WM_PAINT would keep coming.
      if (BeginPaint(hwnd, &ps)) EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND: {
      // The class's background brush, when it has one, over the whole client.
      LONG_PTR brush = GetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND);
      RECT client;
      if (!brush || !GetClientRect(hwnd, &client)) return 0;
      return FillRect(reinterpret_cast<HDC>(wParam), &client, reinterpret_cast<HBRUSH>(brush)) != 0;
    }
    case WM_SETTEXT: {
      {
        // The inner scope ends the lock before DrawFrame, which must be called without it.
        Guard g(St().mu);
        Window* w = Win(id);
        if (!w) return 0;
        const char16_t* text = reinterpret_cast<const char16_t*>(lParam);
        w->title = text ? text : u"";
      }
      DrawFrame(hwnd);  // the caption shows it
      return 1;
    }
    case WM_GETTEXT: {
      Guard g(St().mu);
      Window* w = Win(id);
      auto* out = reinterpret_cast<char16_t*>(lParam);
      if (!w || !out || wParam == 0) return 0;
      // wParam counts the terminator too: a 5-character title with wParam 4 copies 3 characters
      // and a null. The zero check above keeps wParam - 1 from wrapping.
      size_t n = std::min<size_t>(w->title.size(), wParam - 1);
      std::copy_n(w->title.data(), n, out);
      out[n] = 0;
      return LRESULT(n);
    }
    case WM_GETTEXTLENGTH: {
      Guard g(St().mu);
      Window* w = Win(id);
      return w ? LRESULT(w->title.size()) : 0;
    }
    case WM_SETREDRAW: {
      Guard g(St().mu);
      if (UiWindow* u = Rec(id)) u->redraw = wParam != 0;
      return 0;
    }
    case WM_ACTIVATE:
      if (LOWORD(wParam) != WA_INACTIVE) SetFocus(hwnd);
      return 0;
    case WM_MOUSEACTIVATE: {
      HWND parent = GetParent(hwnd);
      bool child = (GetWindowLongPtr(hwnd, GWL_STYLE) & WS_CHILD) != 0;
      // A child asks its parent first, and a nonzero answer from there is final.
      if (child && parent)
        if (LRESULT r = SendMessage(parent, WM_MOUSEACTIVATE, wParam, lParam)) return r;
      return MA_ACTIVATE;
    }
    case WM_SETCURSOR: {
      HWND parent = GetParent(hwnd);
      bool child = (GetWindowLongPtr(hwnd, GWL_STYLE) & WS_CHILD) != 0;
      if (child && parent && SendMessage(parent, WM_SETCURSOR, wParam, lParam)) return 1;
      // The class cursor is set only when the pointer is over this window's own client area, not
      // when a child passed the message up.
      if (LOWORD(lParam) == HTCLIENT && reinterpret_cast<HWND>(wParam) == hwnd) {
        LONG_PTR cursor = GetClassLongPtrW(hwnd, GCLP_HCURSOR);
        if (cursor) SetCursor(reinterpret_cast<HCURSOR>(cursor));
        return cursor != 0;
      }
      return 0;
    }
    case WM_WINDOWPOSCHANGED: {
      const auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
      RECT client;
      WPARAM kind;
      {
        // Copies what the messages below need, since the handlers they run may move or destroy the
        // window.
        Guard g(St().mu);
        UiWindow* u = Rec(id);
        if (!u || !pos) return 0;
        client = u->client;
        DWORD style = Win(id)->style;
        // Minimised is tested first, so a window with both style bits reports SIZE_MINIMIZED.
        kind = (style & WS_MINIMIZE)   ? SIZE_MINIMIZED
               : (style & WS_MAXIMIZE) ? SIZE_MAXIMIZED
                                       : SIZE_RESTORED;
      }
      if (!(pos->flags & SWP_NOMOVE))
        SendMessage(hwnd, WM_MOVE, 0, MAKELPARAM(client.left, client.top));
      if (!(pos->flags & SWP_NOSIZE))
        SendMessage(hwnd, WM_SIZE, kind,
                    MAKELPARAM(client.right - client.left, client.bottom - client.top));
      return 0;
    }
    default: return 0;
  }
}

}  // namespace winui
