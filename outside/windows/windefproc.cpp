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

namespace {

// The frame insets a style gives the client area.
RECT FrameInsets(DWORD style, DWORD exStyle) {
  int edge = 0;
  if (style & WS_THICKFRAME)
    edge = GetSystemMetrics(SM_CXFRAME);
  else if ((style & WS_DLGFRAME) || (exStyle & WS_EX_DLGMODALFRAME))
    edge = GetSystemMetrics(SM_CXDLGFRAME);
  else if (style & WS_BORDER)
    edge = GetSystemMetrics(SM_CXBORDER);
  if (exStyle & WS_EX_CLIENTEDGE) edge += GetSystemMetrics(SM_CXEDGE);
  RECT in{edge, edge, edge, edge};
  if ((style & WS_CAPTION) == WS_CAPTION) in.top += GetSystemMetrics(SM_CYCAPTION);
  return in;
}

void Inset(RECT* r, DWORD style, DWORD exStyle) {
  RECT in = FrameInsets(style, exStyle);
  r->left += in.left;
  r->top += in.top;
  r->right = std::max(r->left, r->right - in.right);
  r->bottom = std::max(r->top, r->bottom - in.bottom);
}

}  // namespace

int DefaultHit(uintptr_t id, POINT pt) {
  UiWindow* u = Rec(id);
  POINT o = Origin(id, false), wo = Origin(id, true);
  RECT client = Offset(
      RECT{0, 0, u->client.right - u->client.left, u->client.bottom - u->client.top}, o.x, o.y);
  RECT window =
      Offset(RECT{0, 0, u->rect.right - u->rect.left, u->rect.bottom - u->rect.top}, wo.x, wo.y);
  if (Contains(client, pt)) return HTCLIENT;
  if (!Contains(window, pt)) return HTNOWHERE;
  if ((Win(id)->style & WS_CAPTION) == WS_CAPTION && pt.y < client.top) return HTCAPTION;
  return HTBORDER;
}

LRESULT DefProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  uintptr_t id = WinId(hwnd);
  switch (msg) {
    case WM_NCCREATE: return 1;
    case WM_NCCALCSIZE: {
      DWORD style, ex;
      {
        Guard g(St().mu);
        Window* w = Win(id);
        if (!w) return 0;
        style = w->style, ex = w->exStyle;
      }
      RECT* r = wParam ? &reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam)->rgrc[0]
                       : reinterpret_cast<RECT*>(lParam);
      if (r) Inset(r, style, ex);
      return 0;
    }
    case WM_NCHITTEST: {
      Guard g(St().mu);
      return Win(id) ? DefaultHit(id, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)})
                     : HTNOWHERE;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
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
      Guard g(St().mu);
      Window* w = Win(id);
      if (!w) return 0;
      const char16_t* text = reinterpret_cast<const char16_t*>(lParam);
      w->title = text ? text : u"";
      return 1;
    }
    case WM_GETTEXT: {
      Guard g(St().mu);
      Window* w = Win(id);
      auto* out = reinterpret_cast<char16_t*>(lParam);
      if (!w || !out || wParam == 0) return 0;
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
    case WM_NCACTIVATE: return 1;
    case WM_MOUSEACTIVATE: {
      HWND parent = GetParent(hwnd);
      bool child = (GetWindowLongPtr(hwnd, GWL_STYLE) & WS_CHILD) != 0;
      if (child && parent)
        if (LRESULT r = SendMessage(parent, WM_MOUSEACTIVATE, wParam, lParam)) return r;
      return MA_ACTIVATE;
    }
    case WM_SETCURSOR: {
      HWND parent = GetParent(hwnd);
      bool child = (GetWindowLongPtr(hwnd, GWL_STYLE) & WS_CHILD) != 0;
      if (child && parent && SendMessage(parent, WM_SETCURSOR, wParam, lParam)) return 1;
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
      {
        Guard g(St().mu);
        UiWindow* u = Rec(id);
        if (!u || !pos) return 0;
        client = u->client;
      }
      if (!(pos->flags & SWP_NOMOVE))
        SendMessage(hwnd, WM_MOVE, 0, MAKELPARAM(client.left, client.top));
      if (!(pos->flags & SWP_NOSIZE))
        SendMessage(hwnd, WM_SIZE, SIZE_RESTORED,
                    MAKELPARAM(client.right - client.left, client.bottom - client.top));
      return 0;
    }
    default: return 0;
  }
}

}  // namespace winui
