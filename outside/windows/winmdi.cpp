// MDI: the system class "MDICLIENT", its children's activation, cycling,
// tiling and icon arrangement, and the default procedures of frames and
// children. The client's record (UiWindow) keeps its active child.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "windows/uiinternal.h"
#include "windows/wingdi.h"

using winimpl::Fail;
using winimpl::St;
using winimpl::ToHwnd;
using winimpl::WinId;

namespace winui {

namespace {

constexpr COLORREF kAppWorkspace = RGB(128, 128, 128);
constexpr int kCascadeStep = 20;

LRESULT ClientProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// The system class, registered as the library loads.
ATOM gClientAtom = 0;  // written once before main
struct Registrar {
  Registrar() {
    WNDCLASS c{0, ClientProc, u"MDICLIENT"};
    gClientAtom = RegisterClassW(&c);
  }
} gRegistrar;

// The client record of hwnd when it is an MDI client. Lock held.
UiWindow* ClientRec(uintptr_t client) {
  UiWindow* u = Rec(client);
  return u && u->mdiClient ? u : nullptr;
}

// The MDI client hwnd is a child of, or 0. Lock held.
uintptr_t ClientOfChild(uintptr_t child) {
  Window* w = Win(child);
  return w && (w->exStyle & WS_EX_MDICHILD) && ClientRec(w->parent) ? w->parent : 0;
}

// The client's active child while it is still its child, else 0. Lock held.
uintptr_t ActiveOf(uintptr_t client) {
  UiWindow* u = ClientRec(client);
  if (!u) return 0;
  Window* a = Win(u->mdiActive);
  return a && a->parent == client && !a->destroying ? u->mdiActive : 0;
}

// Whether the top-level holding client is the calling thread's active window. Lock held.
bool FrameActive(uintptr_t client) {
  return ThreadRec(winimpl::SelfHeld())->active == TopOf(client);
}

// A child that may take activation from the user. Lock held.
bool Eligible(uintptr_t id, uintptr_t except) {
  Window* w = Win(id);
  return id != except && w && !w->destroying && (w->exStyle & WS_EX_MDICHILD) && Visible(id) &&
         Enabled(id);
}

// Makes child (0: none) the client's active child.
void Activate(HWND client, HWND child) {
  uintptr_t cid = WinId(client), nid = WinId(child), old;
  bool frameActive;
  {
    Guard g(St().mu);
    UiWindow* u = ClientRec(cid);
    if (!u) return;
    if (nid && ClientOfChild(nid) != cid) return;
    old = ActiveOf(cid);
    frameActive = FrameActive(cid);
    if (old == nid) {
      // Already active: only the focus may still have to come to it.
      if (!nid || !frameActive) return;
      for (uintptr_t f = ThreadRec(winimpl::SelfHeld())->focus; f; f = Win(f) ? Win(f)->parent : 0)
        if (f == nid) return;
      g.unlock();
      SetFocus(child);
      return;
    }
    u->mdiActive = nid;
  }
  if (nid)
    SetWindowPos(child, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  if (old && IsWindow(ToHwnd(old))) {
    SendMessage(ToHwnd(old), WM_NCACTIVATE, 0, 0);
    SendMessage(ToHwnd(old), WM_MDIACTIVATE, WPARAM(old), LPARAM(nid));
  }
  if (nid && IsWindow(child)) {
    SendMessage(child, WM_NCACTIVATE, frameActive, 0);
    SendMessage(child, WM_MDIACTIVATE, WPARAM(old), LPARAM(nid));
  }
  if (frameActive) SetFocus(nid && IsWindow(child) ? child : client);
}

// The child after from in Z-order that may be activated (wrapping round), or
// with prev the bottom one; 0 when none. Lock held.
uintptr_t NextChild(uintptr_t client, uintptr_t from, bool prev) {
  UiWindow* u = ClientRec(client);
  if (!u) return 0;
  const std::vector<uintptr_t>& kids = u->children;
  if (prev) {
    for (auto it = kids.rbegin(); it != kids.rend(); ++it)
      if (Eligible(*it, from)) return *it;
    return 0;
  }
  auto at = std::find(kids.begin(), kids.end(), from);
  size_t start = at == kids.end() ? 0 : size_t(at - kids.begin()) + 1;
  for (size_t i = 0; i < kids.size(); ++i) {
    uintptr_t id = kids[(start + i) % kids.size()];
    if (Eligible(id, from)) return id;
  }
  return 0;
}

struct Placed {
  HWND hwnd;
  RECT rect;
};

void PlaceAll(const std::vector<Placed>& list) {
  for (const Placed& p : list)
    SetWindowPos(p.hwnd, nullptr, p.rect.left, p.rect.top, p.rect.right - p.rect.left,
                 p.rect.bottom - p.rect.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Where the client's shown minimised children go: along the bottom, left to
// right, rows upwards, kept in the order they sit in now (lowest row first).
// Answers the height their rows take. Lock held.
int IconPlaces(uintptr_t client, std::vector<Placed>* out) {
  UiWindow* u = ClientRec(client);
  int width = u->client.right - u->client.left, height = u->client.bottom - u->client.top;
  int cx = GetSystemMetrics(SM_CXMINIMIZED), cy = GetSystemMetrics(SM_CYMINIMIZED);
  std::vector<uintptr_t> icons;
  for (uintptr_t id : u->children) {
    Window* w = Win(id);
    if (w && (w->style & WS_MINIMIZE) && (w->style & WS_VISIBLE) && !w->destroying)
      icons.push_back(id);
  }
  std::stable_sort(icons.begin(), icons.end(), [](uintptr_t a, uintptr_t b) {
    const RECT &ra = Rec(a)->rect, &rb = Rec(b)->rect;
    if (ra.bottom != rb.bottom) return ra.bottom > rb.bottom;
    return ra.left < rb.left;
  });
  int perRow = std::max(1, width / cx);
  for (size_t i = 0; i < icons.size(); ++i) {
    int x = int(i % perRow) * cx, y = height - (int(i / perRow) + 1) * cy;
    out->push_back({ToHwnd(icons[i]), RECT{x, y, x + cx, y + cy}});
  }
  return icons.empty() ? 0 : int((icons.size() + perRow - 1) / perRow) * cy;
}

void ArrangeIcons(HWND client) {
  std::vector<Placed> places;
  {
    Guard g(St().mu);
    if (!ClientRec(WinId(client))) return;
    IconPlaces(WinId(client), &places);
  }
  PlaceAll(places);
}

// Tiles in a grid: `lines` lines of windows across (vertical: columns side by
// side; horizontal: rows one above another), the later lines holding one more
// when they do not divide evenly. Answers whether there was any to tile.
bool Tile(HWND client, WPARAM how) {
  std::vector<Placed> places;
  {
    Guard g(St().mu);
    uintptr_t cid = WinId(client);
    UiWindow* u = ClientRec(cid);
    if (!u) return false;
    int iconRows = IconPlaces(cid, &places);
    int width = u->client.right - u->client.left;
    int height = std::max(0, int(u->client.bottom - u->client.top) - iconRows);
    std::vector<uintptr_t> tiled;
    for (uintptr_t id : u->children) {
      Window* w = Win(id);
      if (!w || w->destroying || !(w->exStyle & WS_EX_MDICHILD) || !(w->style & WS_VISIBLE) ||
          (w->style & WS_MINIMIZE))
        continue;
      if ((how & MDITILE_SKIPDISABLED) && !Enabled(id)) continue;
      tiled.push_back(id);
    }
    int n = int(tiled.size());
    if (n == 0) {
      g.unlock();
      PlaceAll(places);
      return false;
    }
    bool vertical = !(how & MDITILE_HORIZONTAL);
    int perLine = std::max(1, int(std::sqrt(double(n))));
    while ((perLine + 1) * (perLine + 1) <= n) ++perLine;  // exact floor
    int lines = (n + perLine - 1) / perLine;
    int across = vertical ? width : height, along = vertical ? height : width;
    int k = 0;
    for (int line = 0; line < lines; ++line) {
      // The first lines hold fewer when n does not divide.
      int extra = n - (n / lines) * lines;
      int count = n / lines + (line >= lines - extra ? 1 : 0);
      int a0 = across * line / lines, a1 = across * (line + 1) / lines;
      for (int i = 0; i < count; ++i, ++k) {
        int b0 = along * i / count, b1 = along * (i + 1) / count;
        RECT r = vertical ? RECT{a0, b0, a1, b1} : RECT{b0, a0, b1, a1};
        places.push_back({ToHwnd(tiled[k]), r});
      }
    }
  }
  PlaceAll(places);
  return true;
}

// Ids count from the client's first id; a child going leaves no gap. Lock held.
void Renumber(uintptr_t client, uintptr_t gone) {
  UiWindow* u = ClientRec(client);
  Window* g = Win(gone);
  if (!u || !g) return;
  LONG_PTR id = g->ctrlId;
  for (uintptr_t ch : u->children)
    if (Window* w = Win(ch); w && ch != gone && (w->exStyle & WS_EX_MDICHILD) && w->ctrlId > id)
      --w->ctrlId;
}

// Marks hwnd as an MDI client from its creation record.
void Mark(HWND hwnd, LPARAM lParam) {
  const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
  const auto* ccs = cs ? static_cast<const CLIENTCREATESTRUCT*>(cs->lpCreateParams) : nullptr;
  bool system;
  {
    Guard g(St().mu);
    Window* w = Win(WinId(hwnd));
    if (!w) return;
    UiWindow* u = Rec(w);
    if (!u->mdiClient) u->mdiFirstId = ccs ? ccs->idFirstChild : 0;
    u->mdiClient = true;
    system = w->cls == gClientAtom;
  }
  // The system class erases with the application workspace's grey; a
  // superclass keeps the background it registered.
  static std::once_flag once;
  if (system)
    std::call_once(once, [&] {
      if (!GetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND))
        SetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND,
                         reinterpret_cast<LONG_PTR>(CreateSolidBrush(kAppWorkspace)));
    });
}

// The topmost shown child of client at a point of its client area. Lock held.
uintptr_t ChildAt(uintptr_t client, POINT pt) {
  UiWindow* u = ClientRec(client);
  if (!u) return 0;
  for (uintptr_t id : u->children)
    if (Visible(id) && Contains(Rec(id)->rect, pt)) return id;
  return 0;
}

LRESULT ClientProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  uintptr_t cid = WinId(hwnd);
  switch (msg) {
    case WM_NCCREATE: {
      // The client's scroll bars are not built: its children always fit.
      Guard g(St().mu);
      if (Window* w = Win(cid)) w->style &= ~(WS_HSCROLL | WS_VSCROLL);
    }
      [[fallthrough]];
    case WM_CREATE: Mark(hwnd, lParam); break;
    case WM_MDIACTIVATE: Activate(hwnd, reinterpret_cast<HWND>(wParam)); return 0;
    case WM_MDIDESTROY: {
      HWND child = reinterpret_cast<HWND>(wParam);
      uintptr_t next = 0;
      bool active;
      {
        Guard g(St().mu);
        if (ClientOfChild(WinId(child)) != cid) return 0;
        active = ActiveOf(cid) == WinId(child);
        if (active) next = NextChild(cid, WinId(child), false);
        Renumber(cid, WinId(child));
      }
      if (active) Activate(hwnd, ToHwnd(next));
      DestroyWindow(child);
      return 0;
    }
    case WM_MDINEXT: {
      uintptr_t from, next;
      {
        Guard g(St().mu);
        if (!ClientRec(cid)) return 0;
        from = wParam ? WinId(reinterpret_cast<HWND>(wParam)) : ActiveOf(cid);
        next = NextChild(cid, from, lParam != 0);
      }
      if (!next) return 0;
      Activate(hwnd, ToHwnd(next));
      if (!lParam && from && IsWindow(ToHwnd(from)))
        SetWindowPos(ToHwnd(from), HWND_BOTTOM, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
      return 0;
    }
    case WM_MDITILE: return Tile(hwnd, wParam);
    case WM_MDIICONARRANGE: ArrangeIcons(hwnd); return 0;
    case WM_PARENTNOTIFY: {
      UINT what = LOWORD(wParam);
      if (what == WM_LBUTTONDOWN || what == WM_RBUTTONDOWN || what == WM_MBUTTONDOWN) {
        uintptr_t hit;
        {
          Guard g(St().mu);
          hit = ChildAt(cid, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
          if (!Eligible(hit, 0) || ActiveOf(cid) == hit) hit = 0;
        }
        if (hit) SendMessage(ToHwnd(hit), WM_CHILDACTIVATE, 0, 0);
      } else if (what == WM_DESTROY) {
        // A child destroyed without WM_MDIDESTROY: the next one takes over.
        uintptr_t gone = WinId(reinterpret_cast<HWND>(lParam)), next = 0;
        {
          Guard g(St().mu);
          UiWindow* u = ClientRec(cid);  // the child is already marked as going
          if (!u || !gone || u->mdiActive != gone) return 0;
          next = NextChild(cid, gone, false);
          Renumber(cid, gone);
        }
        Activate(hwnd, ToHwnd(next));
      }
      return 0;
    }
    case WM_SETFOCUS: {
      uintptr_t active;
      {
        Guard g(St().mu);
        active = ActiveOf(cid);
      }
      if (active) SetFocus(ToHwnd(active));
      return 0;
    }
    case WM_SIZE: {
      // Minimised children stay along the bottom.
      bool icons = false;
      {
        Guard g(St().mu);
        if (UiWindow* u = ClientRec(cid))
          for (uintptr_t id : u->children)
            if (Win(id) && (Win(id)->style & WS_MINIMIZE)) icons = true;
      }
      if (icons) ArrangeIcons(hwnd);
      break;
    }
    default: break;
  }
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

}  // namespace

}  // namespace winui

using namespace winui;

HWND CreateMDIWindowW(const char16_t* className, const char16_t* title, DWORD style, int x, int y,
                      int cx, int cy, HWND client, HANDLE instance, LPARAM lParam) {
  LONG_PTR id;
  {
    Guard g(St().mu);
    Window* cw = Win(WinId(client));
    UiWindow* u = ClientRec(WinId(client));
    if (!u) return Fail<HWND>(winimpl::kErrInvalidWindow, nullptr);
    if (cw->owner.get() != winimpl::SelfHeld())
      return Fail<HWND>(winimpl::kErrAccessDenied, nullptr);
    if (!(cw->style & MDIS_ALLCHILDSTYLES))
      style |= WS_CLIPSIBLINGS | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX;
    int count = 0, shown = 0;
    for (uintptr_t ch : u->children)
      if (Window* w = Win(ch); w && (w->exStyle & WS_EX_MDICHILD)) {
        ++count;
        if ((w->style & WS_VISIBLE) && !(w->style & WS_MINIMIZE)) ++shown;
      }
    id = LONG_PTR(u->mdiFirstId) + count;
    int width = u->client.right - u->client.left, height = u->client.bottom - u->client.top;
    if (cx == CW_USEDEFAULT) cx = width * 3 / 4;
    if (cy == CW_USEDEFAULT) cy = height * 3 / 4;
    if (x == CW_USEDEFAULT || y == CW_USEDEFAULT) {
      int step = shown;
      if (step * kCascadeStep + cx > width || step * kCascadeStep + cy > height) step = 0;
      x = y = step * kCascadeStep;
    }
  }
  style = (style | WS_CHILD) & ~(WS_POPUP | WS_MAXIMIZE | WS_MAXIMIZEBOX);
  MDICREATESTRUCTW mcs{className, title, instance, x, y, cx, cy, style, lParam};
  HWND child = CreateWindowExW(WS_EX_MDICHILD, className, title, style, x, y, cx, cy, client,
                               reinterpret_cast<HMENU>(id), instance, &mcs);
  if (child && IsWindowVisible(child)) Activate(client, child);
  return child;
}

LRESULT DefFrameProcW(HWND hwnd, HWND client, UINT msg, WPARAM wParam, LPARAM lParam) {
  uintptr_t active = 0;
  bool isClient;
  {
    Guard g(St().mu);
    isClient = client && ClientRec(WinId(client));
    if (isClient) active = ActiveOf(WinId(client));
  }
  if (isClient) switch (msg) {
      case WM_SETFOCUS: SetFocus(active ? ToHwnd(active) : client); return 0;
      case WM_NCACTIVATE: {
        LRESULT r = DefWindowProc(hwnd, msg, wParam, lParam);
        if (active) SendMessage(ToHwnd(active), WM_NCACTIVATE, wParam, 0);
        return r;
      }
      case WM_SIZE:
        if (wParam != SIZE_MINIMIZED)
          MoveWindow(client, 0, 0, LOWORD(lParam), HIWORD(lParam), 1);
        return 0;
      default: break;
    }
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

LRESULT DefMDIChildProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  uintptr_t client, active;
  {
    Guard g(St().mu);
    client = ClientOfChild(WinId(hwnd));
    active = ActiveOf(client);
  }
  if (!client) return DefWindowProc(hwnd, msg, wParam, lParam);
  switch (msg) {
    case WM_CHILDACTIVATE: Activate(ToHwnd(client), hwnd); return 0;
    case WM_SETFOCUS:
      if (active != WinId(hwnd)) Activate(ToHwnd(client), hwnd);
      break;
    case WM_CLOSE: SendMessage(ToHwnd(client), WM_MDIDESTROY, WPARAM(hwnd), 0); return 0;
    case WM_SYSCOMMAND:
      switch (wParam & 0xFFF0) {
        case SC_MAXIMIZE: return 0;  // children are never maximised
        case SC_NEXTWINDOW:
        case SC_PREVWINDOW:
          SendMessage(ToHwnd(client), WM_MDINEXT, WPARAM(hwnd),
                      (wParam & 0xFFF0) == SC_PREVWINDOW);
          return 0;
        case SC_RESTORE: {
          LRESULT r = DefWindowProc(hwnd, msg, wParam, lParam);
          if (IsWindow(hwnd)) Activate(ToHwnd(client), hwnd);
          return r;
        }
        default: break;
      }
      break;
    default: break;
  }
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

BOOL TranslateMDISysAccel(HWND client, MSG* msg) {
  if (!msg || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN)) return 0;
  if (msg->wParam != VK_F4 && msg->wParam != VK_F6) return 0;
  if (GetKeyState(VK_CONTROL) >= 0 || GetKeyState(VK_MENU) < 0) return 0;
  uintptr_t active;
  {
    Guard g(St().mu);
    active = ActiveOf(WinId(client));
    if (!active || !Enabled(active)) return 0;
  }
  WPARAM cmd = msg->wParam == VK_F4      ? SC_CLOSE
               : GetKeyState(VK_SHIFT) < 0 ? SC_PREVWINDOW
                                           : SC_NEXTWINDOW;
  SendMessage(ToHwnd(active), WM_SYSCOMMAND, cmd, LPARAM(msg->wParam));
  return 1;
}
