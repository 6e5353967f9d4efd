// The window tree: records, creation and destruction, geometry, Z-order,
// showing, moving and sizing, and the tree's queries.
#include <algorithm>
#include <cstring>

#include "windows/uiinternal.h"

using winimpl::Fail;
using winimpl::St;
using winimpl::ToHwnd;
using winimpl::WinId;

namespace winui {

namespace {

constexpr int kCoordMax = 32767;  // coordinates and sizes are clamped to 16 bits

// Limits a coordinate to -32768..32767.
int Clamp16(int v) { return std::clamp(v, -kCoordMax - 1, kCoordMax); }

// Attach turns the parent of a window without WS_CHILD into its owner and clears parent, so a
// non-zero parent is what marks a child.
bool IsChild(Window* w) { return w->parent != 0; }

}  // namespace

// The one Screen is made on first use and never freed, so references to it stay valid. Its fields
// are shared state, to be used with St().mu held.
Screen& Scr() {
  static Screen* s = new Screen;
  display::Choose();
  return *s;
}

// Finds only windows that have a UI record, which is from Attach until Detach. Elsewhere a null
// answer is how code notices that a window died while the lock was released.
Window* Win(uintptr_t id) {
  Window* w = winimpl::LookupWindow(id);
  return w && w->ui ? w : nullptr;
}

UiWindow* Rec(uintptr_t id) { return Rec(Win(id)); }

UiThread* ThreadRec(Thread* t) {
  if (!t->ui) t->ui = new UiThread;
  return static_cast<UiThread*>(t->ui);
}

// Answers the screen position of the window's or client's corner by adding up offsets to the
// top-level, since a child's rectangles are relative to its parent's client area. With a top whose
// client starts at 104 and a child whose rect.left is 10 and client.left is 12, x is 114 for the
// whole window and 116 for its client.
POINT Origin(uintptr_t id, bool wholeWindow) {
  POINT p{0, 0};
  bool whole = wholeWindow;
  for (Window* w = Win(id); w; w = Win(w->parent)) {
    UiWindow* u = Rec(w);
    p.x += whole ? u->rect.left : u->client.left;
    p.y += whole ? u->rect.top : u->client.top;
    whole = false;  // a parent contributes its client origin
    if (!IsChild(w)) break;
  }
  return p;
}

// An id that is a top-level, or that is not found, comes back unchanged.
uintptr_t TopOf(uintptr_t id) {
  Window* w = Win(id);
  while (w && IsChild(w)) {
    id = w->parent;
    w = Win(id);
  }
  return id;
}

// Answers the live list that holds id, frontmost window first, so changing it changes the Z-order.
// An unknown id gets the list of top-levels.
std::vector<uintptr_t>& Siblings(uintptr_t id) {
  Window* w = Win(id);
  if (w && IsChild(w)) return Rec(w->parent)->children;
  return Scr().tops;
}

// A window shows only if it and each ancestor have WS_VISIBLE. A chain that breaks before reaching
// a top-level counts as hidden.
bool Visible(uintptr_t id) {
  for (Window* w = Win(id); w; w = Win(w->parent)) {
    if (!(w->style & WS_VISIBLE)) return false;
    if (!IsChild(w)) return true;
  }
  return false;
}

// Looks at the window's own flag only; a disabled parent does not make its children answer false.
bool Enabled(uintptr_t id) {
  Window* w = Win(id);
  return w && !(w->style & WS_DISABLED);
}

namespace {

// id's window (or client) rectangle in its top-level's store coordinates.
RECT StoreRect(uintptr_t id, bool wholeWindow) {
  UiWindow* u = Rec(id);
  POINT o = Origin(id, wholeWindow);
  // Store coordinates start at the corner of the top's whole window, so a top-level's own window
  // rectangle always begins at 0,0.
  POINT t = Origin(TopOf(id), true);
  const RECT& r = wholeWindow ? u->rect : u->client;
  return RECT{o.x - t.x, o.y - t.y, o.x - t.x + (r.right - r.left), o.y - t.y + (r.bottom - r.top)};
}

void Subtract(cairo_region_t* rgn, const RECT& r) {
  cairo_rectangle_int_t c = CairoRect(r);
  if (!Empty(r)) cairo_region_subtract_rectangle(rgn, &c);
}

void Intersect(cairo_region_t* rgn, const RECT& r) {
  // An empty rectangle must clear the region, so it is passed on as a zero-sized one; Subtract can
  // simply skip it.
  cairo_rectangle_int_t c = CairoRect(Empty(r) ? RECT{0, 0, 0, 0} : r);
  cairo_region_intersect_rectangle(rgn, &c);
}

// Subtracts the visible siblings above id, at id's level.
void SubtractSiblingsAbove(cairo_region_t* rgn, uintptr_t id) {
  for (uintptr_t s : Siblings(id)) {
    if (s == id) break;
    if (Visible(s)) Subtract(rgn, StoreRect(s, true));
  }
}

}  // namespace

// Computes what of a window or its client can be seen, in its top-level's store coordinates. The
// caller owns the region, which is empty for a hidden window. Other top-levels are not taken off,
// because each has a store of its own.
cairo_region_t* VisibleRegion(uintptr_t id, bool wholeWindow, bool clipChildren) {
  RECT r = StoreRect(id, wholeWindow);
  cairo_region_t* rgn = cairo_region_create();
  if (!Visible(id) || Empty(r)) return rgn;
  cairo_rectangle_int_t c = CairoRect(r);
  cairo_region_union_rectangle(rgn, &c);
  // At each level the siblings in front are cut out and the rest is clipped to the parent's
  // client, so an ancestor that is partly covered hides its descendants there too.
  for (Window* w = Win(id); w && IsChild(w); w = Win(w->parent)) {
    SubtractSiblingsAbove(rgn, w->id);
    Intersect(rgn, StoreRect(w->parent, false));
  }
  Intersect(rgn, StoreRect(TopOf(id), true));
  if (clipChildren)
    for (uintptr_t ch : Rec(id)->children)
      if (Visible(ch)) Subtract(rgn, StoreRect(ch, true));
  return rgn;
}

// The first visible top-level from the front that contains the point decides the answer; the
// search then descends through its children. Answers 0 when no top-level is hit.
uintptr_t WindowAt(POINT pt, bool enabledOnly) {
  for (uintptr_t top : Scr().tops) {
    if (!Visible(top) || !Contains(Rec(top)->rect, pt)) continue;
    uintptr_t found = top;
    for (bool deeper = true; deeper;) {
      deeper = false;
      POINT o = Origin(found, false);
      UiWindow* u = Rec(found);
      RECT client = Offset(
          RECT{0, 0, u->client.right - u->client.left, u->client.bottom - u->client.top}, o.x, o.y);
      // Children show only inside the client area, so a point on the frame belongs to the window
      // found so far.
      if (!Contains(client, pt)) break;
      for (uintptr_t ch : u->children) {
        if (!Visible(ch)) continue;
        RECT r = Rec(ch)->rect;
        if (!Contains(Offset(r, o.x, o.y), pt)) continue;
        // A disabled child ends the search at its parent instead of letting the point fall through
        // to a sibling beneath it.
        if (enabledOnly && !Enabled(ch)) break;
        found = ch;
        deeper = true;
        break;
      }
    }
    return found;
  }
  return 0;
}

// The functions here release St().mu before sending, because a window procedure may call back into
// functions that take it. Whatever was read before a send must be looked up again after it.
LRESULT Send(uintptr_t id, UINT msg, WPARAM w, LPARAM l) {
  return SendMessage(ToHwnd(id), msg, w, l);
}

namespace {

// ---- Hooks ------------------------------------------------------------------

bool Attach(Window* w, const winimpl::Class& cls, const winimpl::CreateArgs& a) {
  // Refused before anything is allocated, so a failure leaves nothing to undo.
  if ((a.style & WS_CHILD) && !a.parent) return Fail(1406u, false);
  ThreadRec(w->owner.get());  // its thread takes input and paints from now on
  auto* u = new UiWindow;
  u->id = w->id;
  u->classStyle = cls.style;
  w->style = a.style & ~WS_VISIBLE;  // shown after creation
  if (!(a.style & WS_CHILD)) {
    // The owner must be a top-level, so a child given as parent is replaced by its top. This has
    // to happen before parent is cleared.
    w->ownerWindow = w->parent ? TopOf(w->parent) : 0;
    w->parent = 0;
    w->ctrlId = 0;  // a top-level's menu argument is a menu
    u->menu = reinterpret_cast<uintptr_t>(a.menu);
  }
  // CW_USEDEFAULT is tested before clamping, which would otherwise treat it as an ordinary number.
  // Defaults are position 0,0 and size 400 by 300.
  int x = a.x == CW_USEDEFAULT ? 0 : Clamp16(a.x), y = a.y == CW_USEDEFAULT ? 0 : Clamp16(a.y);
  int cx = a.w == CW_USEDEFAULT ? 400 : std::clamp(a.w, 0, kCoordMax);
  int cy = a.h == CW_USEDEFAULT ? 300 : std::clamp(a.h, 0, kCoordMax);
  // The far edges are clamped as well: x 32000 with width 1000 ends at 32767, which leaves a width
  // of 767.
  u->rect = RECT{x, y, Clamp16(x + cx), Clamp16(y + cy)};
  // A placeholder until Create has asked the window procedure for the real client area.
  u->client = u->rect;
  w->ui = u;
  if (w->parent)
    Rec(w->parent)->children.push_back(w->id);  // new children go to the bottom
  else
    Scr().tops.insert(Scr().tops.begin(), w->id);
  return true;
}

// The client rectangle for a window rectangle: WM_NCCALCSIZE.
RECT CalcClient(uintptr_t id, const RECT& window, WINDOWPOS* pos) {
  NCCALCSIZE_PARAMS p{};
  // The first rectangle goes in as the new window and comes back as the client; the other two tell
  // the procedure the old window and the old client.
  p.rgrc[0] = window;
  {
    Guard g(St().mu);
    UiWindow* u = Rec(id);
    if (!u) return window;
    p.rgrc[1] = u->rect;
    p.rgrc[2] = u->client;
  }
  p.lppos = pos;
  Send(id, WM_NCCALCSIZE, 1, reinterpret_cast<LPARAM>(&p));
  RECT c = p.rgrc[0];
  // The answer is forced inside the window and never inverted, as each far edge is limited by the
  // near edge already fixed. For a window from 0 to 100, an answer of left 120 and right 80
  // becomes 100 and 100.
  c.left = std::clamp(c.left, window.left, window.right);
  c.right = std::clamp(c.right, c.left, window.right);
  c.top = std::clamp(c.top, window.top, window.bottom);
  c.bottom = std::clamp(c.bottom, c.top, window.bottom);
  return c;
}

// Runs the creation messages in order: size limits for a top-level, WM_NCCREATE, the client
// calculation, WM_CREATE, then size, move and parent notices. Each handler may destroy the window,
// so the record is fetched anew under the lock before it is used. False means the window refused
// or did not survive.
bool Create(HWND hwnd, const winimpl::CreateArgs& a) {
  uintptr_t id = WinId(hwnd);
  CREATESTRUCTW cs{};
  std::u16string className;
  {
    Guard g(St().mu);
    Window* w = Win(id);
    if (!w) return false;
    // The name is copied because the structure is used after the lock is released, when the class
    // entry may be gone.
    for (const auto& [key, cls] : St().classes)
      if (cls.atom == w->cls) className = cls.name;
    UiWindow* u = Rec(w);
    // The fields are filled by position: height comes before width, and y before x.
    cs = CREATESTRUCTW{a.createParam,
                       a.instance,
                       a.menu,
                       a.parent,
                       u->rect.bottom - u->rect.top,
                       u->rect.right - u->rect.left,
                       u->rect.top,
                       u->rect.left,
                       LONG_PTR(a.style),
                       a.title,
                       nullptr,
                       a.exStyle};
  }
  cs.lpszClass = className.c_str();
  if (!(a.style & WS_CHILD)) {
    MINMAXINFO mm{};
    // By default a top-level may exceed the screen by 12 in each direction, and its procedure can
    // change that limit. On a screen 1024 wide, a requested width of 2000 becomes 1036.
    mm.ptMaxTrackSize = POINT{GetSystemMetrics(SM_CXMAXTRACK), GetSystemMetrics(SM_CYMAXTRACK)};
    mm.ptMinTrackSize = POINT{0, 0};
    Send(id, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm));
    Guard g(St().mu);
    UiWindow* u = Rec(id);
    if (!u) return false;
    u->rect.right =
        u->rect.left + std::clamp<int>(u->rect.right - u->rect.left, 0, mm.ptMaxTrackSize.x);
    u->rect.bottom =
        u->rect.top + std::clamp<int>(u->rect.bottom - u->rect.top, 0, mm.ptMaxTrackSize.y);
    // The later messages must report the limited size, not the one asked for.
    cs.cx = u->rect.right - u->rect.left;
    cs.cy = u->rect.bottom - u->rect.top;
  }
  if (!Send(id, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) return false;
  RECT window;
  {
    Guard g(St().mu);
    UiWindow* u = Rec(id);
    if (!u) return false;
    window = u->rect;
  }
  RECT client = CalcClient(id, window, nullptr);
  {
    Guard g(St().mu);
    UiWindow* u = Rec(id);
    if (!u) return false;
    u->client = client;
    // Only top-levels own a store; it gets its size before WM_CREATE runs.
    if (!Win(id)->parent) SizeStore(u);
  }
  if (Send(id, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) return false;
  Send(id, WM_SIZE, SIZE_RESTORED,
       MAKELPARAM(client.right - client.left, client.bottom - client.top));
  Send(id, WM_MOVE, 0, MAKELPARAM(client.left, client.top));
  if ((a.style & WS_CHILD) && !(a.exStyle & WS_EX_NOPARENTNOTIFY))
    Send(WinId(a.parent), WM_PARENTNOTIFY, MAKEWPARAM(WM_CREATE, LONG_PTR(a.menu)),
         reinterpret_cast<LPARAM>(hwnd));
  // Attach held back WS_VISIBLE, so ShowWindow sees a real change here and sends the show
  // messages.
  if (a.style & WS_VISIBLE) ShowWindow(hwnd, SW_SHOW);
  return IsWindow(hwnd);
}

// Runs while the window is still in the tree: it tells the parent and then hides the window
// through SetWindowPos, which exposes whatever lay beneath.
void Destroying(HWND hwnd) {
  HWND parent = nullptr;
  LONG_PTR ctrlId = 0;
  {
    Guard g(St().mu);
    Window* w = Win(WinId(hwnd));
    if (w && w->parent && !(w->exStyle & WS_EX_NOPARENTNOTIFY)) parent = ToHwnd(w->parent);
    if (w) ctrlId = w->ctrlId;
  }
  if (parent)
    SendMessage(parent, WM_PARENTNOTIFY, MAKEWPARAM(WM_DESTROY, ctrlId),
                reinterpret_cast<LPARAM>(hwnd));
  if (IsWindowVisible(hwnd))
    SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                 SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  LetGoOf(hwnd);
}

void Destroyed(HWND hwnd) { SendMessage(hwnd, WM_NCDESTROY, 0, 0); }

// Removes the id from each list and thread record that may hold it, then frees the record. A
// leftover id would make later input or focus handling refer to a dead window. The caller holds
// St().mu.
void Detach(Window* w) {
  UiWindow* u = Rec(w);
  // A window is in only one of the two lists; erasing from the other does nothing.
  if (UiWindow* p = Rec(w->parent)) std::erase(p->children, w->id);
  std::erase(Scr().tops, w->id);
  for (auto& [tid, t] : St().threads)
    if (auto* ut = static_cast<UiThread*>(t->ui)) {
      std::erase_if(ut->input, [&](const InputEvent& e) { return WinId(e.msg.hwnd) == w->id; });
      if (ut->focus == w->id) ut->focus = 0;
      if (ut->active == w->id) ut->active = 0;
      if (ut->capture == w->id) ut->capture = 0;
    }
  if (Scr().capture == w->id) Scr().capture = 0;
  display::TopGone(w->id);
  if (u->update) cairo_region_destroy(u->update);
  if (u->store) cairo_surface_destroy(u->store);
  if (u->sysMenu) winimpl::FreeMenu(u->sysMenu);
  delete u;
  // From here on Win no longer finds the window.
  w->ui = nullptr;
}

void ThreadEnded(Thread* t) {
  // Cleared first, so the screen does not keep a pointer to a thread that has ended.
  if (Scr().foreground == t) Scr().foreground = nullptr;
  delete static_cast<UiThread*>(t->ui);
  t->ui = nullptr;
}

}  // namespace

LRESULT DefProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
bool TakeInput(Guard& g, Thread* t, const winimpl::Filter& f, bool remove, MSG* out);
bool TakePaint(Thread* t, const winimpl::Filter& f, MSG* out);
HWND ActiveWindow();

namespace {

// The order must match the fields of UiHooks, since the table is filled by position.
const winimpl::UiHooks kHooks{Attach,    Create,    Destroying, Destroyed,   Detach,
                              TakeInput, TakePaint, DefProc,    ThreadEnded, ActiveWindow};

// Installed as the library loads: a program linking it has a window layer.
struct Installer {
  Installer() { winimpl::InstallUiHooks(&kHooks); }
} gInstaller;

// The thread rules of calls that change a window: it must be live and the caller's.
Window* Own(Guard&, HWND hwnd) {
  Window* w = Win(WinId(hwnd));
  if (!w) return Fail<Window*>(winimpl::kErrInvalidWindow, nullptr);
  if (w->owner.get() != winimpl::SelfHeld()) return Fail<Window*>(winimpl::kErrAccessDenied, nullptr);
  return w;
}

void MoveInZ(uintptr_t id, HWND after) {
  std::vector<uintptr_t>& sib = Siblings(id);
  // Taken out before the search, so the place found is right for the shortened list. With A B C,
  // moving A after C gives B C A.
  std::erase(sib, id);
  if (after == HWND_BOTTOM) {
    sib.push_back(id);
  } else if (after == HWND_TOP || after == HWND_TOPMOST || after == HWND_NOTOPMOST) {
    sib.insert(sib.begin(), id);
  } else {
    auto it = std::find(sib.begin(), sib.end(), WinId(after));
    // The window goes directly beneath after; if after is not a sibling, it goes to the front.
    sib.insert(it == sib.end() ? sib.begin() : it + 1, id);
  }
}

}  // namespace

// Exposes, in a top-level's store, region rgn (store coordinates) to every
// visible window of the subtree of root: each gets the part its client shows.
void ExposeStore(uintptr_t root, const cairo_region_t* rgn) {
  if (cairo_region_is_empty(rgn)) return;
  Window* w = Win(root);
  if (!w || !Visible(root)) return;
  MarkFrameDue(root, rgn);
  // Only what shows there is exposed: children cover their parent.
  cairo_region_t* part = VisibleRegion(root, false, true);
  cairo_region_intersect(part, rgn);
  if (!cairo_region_is_empty(part)) {
    RECT c = StoreRect(root, false);
    // ChangeUpdate gets the region relative to the client's corner, not the store's.
    cairo_region_translate(part, -c.left, -c.top);
    ChangeUpdate(root, part, true, true);
  }
  cairo_region_destroy(part);
  // A copy is walked, so the recursion does not depend on the live list. The children get the full
  // rgn, because part has already lost the areas they cover.
  std::vector<uintptr_t> kids = Rec(root)->children;
  for (uintptr_t ch : kids) ExposeStore(ch, rgn);
}

}  // namespace winui

using namespace winui;

// Works in three phases: it settles the request under the lock, lets the window procedure adjust
// it with the lock released, then commits geometry, Z-order and visibility in one locked step and
// works out what to repaint.
BOOL SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags) {
  uintptr_t id = WinId(hwnd);
  WINDOWPOS pos{hwnd, after, x, y, std::max(cx, 0), std::max(cy, 0), flags};
  bool wasVisible, topLevel;
  {
    Guard g(St().mu);
    Window* w = Own(g, hwnd);
    if (!w) return 0;
    topLevel = !IsChild(w);
    UiWindow* u = Rec(w);
    wasVisible = (w->style & WS_VISIBLE) != 0;
    if (flags & SWP_NOMOVE) pos.x = u->rect.left, pos.y = u->rect.top;
    if (flags & SWP_NOSIZE)
      pos.cx = u->rect.right - u->rect.left, pos.cy = u->rect.bottom - u->rect.top;
    // A move or resize that changes nothing is marked as such, which spares the client calculation
    // and the frame redraw below.
    if (pos.x == u->rect.left && pos.y == u->rect.top) pos.flags |= SWP_NOMOVE;
    if (pos.cx == u->rect.right - u->rect.left && pos.cy == u->rect.bottom - u->rect.top)
      pos.flags |= SWP_NOSIZE;
    // Showing a visible window or hiding a hidden one is dropped, so it causes no repaint or
    // activation.
    if ((pos.flags & SWP_SHOWWINDOW) && wasVisible) pos.flags &= ~SWP_SHOWWINDOW;
    if ((pos.flags & SWP_HIDEWINDOW) && !wasVisible) pos.flags &= ~SWP_HIDEWINDOW;
    if (!(pos.flags & SWP_NOZORDER) && after && after != HWND_BOTTOM && after != HWND_TOPMOST &&
        after != HWND_NOTOPMOST && !Win(WinId(after)))
      return Fail<BOOL>(winimpl::kErrInvalidWindow, 0);
  }
  Send(id, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
  // The procedure may have written other values into pos, so the limits are applied after the
  // send.
  pos.x = Clamp16(pos.x), pos.y = Clamp16(pos.y);
  pos.cx = std::clamp(pos.cx, 0, kCoordMax), pos.cy = std::clamp(pos.cy, 0, kCoordMax);
  RECT window{pos.x, pos.y, Clamp16(pos.x + pos.cx), Clamp16(pos.y + pos.cy)};
  RECT client;
  // A plain move needs this too, because the client rectangle is kept in the parent's coordinates
  // and not relative to the window.
  bool calc =
      !((pos.flags & SWP_NOSIZE) && (pos.flags & SWP_NOMOVE)) || (pos.flags & SWP_FRAMECHANGED);
  if (calc) {
    client = CalcClient(id, window, &pos);
  }
  RECT oldClient, newClient;
  {
    Guard g(St().mu);
    Window* w = Win(id);
    if (!w) return Fail<BOOL>(winimpl::kErrInvalidWindow, 0);
    UiWindow* u = Rec(w);
    if (!calc) client = u->client;
    uintptr_t top = TopOf(id);
    bool child = IsChild(w);
    // The old region and client place must be taken before rect, Z-order or style change; the
    // repaint below is the difference between old and new.
    cairo_region_t* oldVis = VisibleRegion(id, true, false);
    RECT oldStore = StoreRect(id, false);
    oldClient = u->client;
    u->rect = window;
    u->client = client;
    if (!(pos.flags & SWP_NOZORDER)) MoveInZ(id, pos.hwndInsertAfter);
    if (pos.flags & SWP_SHOWWINDOW) w->style |= WS_VISIBLE;
    if (pos.flags & SWP_HIDEWINDOW) w->style &= ~WS_VISIBLE;
    newClient = u->client;
    if (!child) SizeStore(u);
    if (!child) display::TopChanged(id);
    cairo_region_t* newVis = VisibleRegion(id, true, false);
    RECT newStore = StoreRect(id, false);
    // How far the client moved within the store: from 10,10 to 30,15 gives 20 and 5. Moving a
    // top-level as a whole gives 0, since its store moves with it.
    int dx = newStore.left - oldStore.left, dy = newStore.top - oldStore.top;
    bool hRedraw = (u->classStyle & CS_HREDRAW) &&
                   (oldClient.right - oldClient.left) != (newClient.right - newClient.left);
    bool vRedraw = (u->classStyle & CS_VREDRAW) &&
                   (oldClient.bottom - oldClient.top) != (newClient.bottom - newClient.top);
    // The old pixels are of no use if the class wants a full redraw for a changed width or height,
    // or if the window is just being shown.
    bool keepBits =
        !(pos.flags & SWP_NOCOPYBITS) && !hRedraw && !vRedraw && !(pos.flags & SWP_SHOWWINDOW);
    // What the window showed and no longer covers is exposed beneath it.
    cairo_region_t* exposed = cairo_region_copy(oldVis);
    cairo_region_subtract(exposed, newVis);
    if (!(pos.flags & SWP_NOREDRAW)) ExposeStore(top, exposed);
    cairo_region_destroy(exposed);
    // Its own pixels: kept bits move with it, the rest is invalid.
    cairo_region_t* kept = cairo_region_copy(oldVis);
    if (keepBits) {
      cairo_region_translate(kept, dx, dy);
      cairo_region_intersect(kept, newVis);
      // Only a child's pixels need moving inside the store it shares with its top-level.
      if (child && (dx || dy)) MoveStorePixels(top, kept, dx, dy);
    } else {
      // Subtracting the region from itself empties it, so the whole visible area counts as fresh.
      cairo_region_subtract(kept, kept);
    }
    cairo_region_t* fresh = cairo_region_copy(newVis);
    // With bits kept, growing from 100 to 120 wide leaves only the strip from 100 to 120 to paint.
    cairo_region_subtract(fresh, kept);
    if (!(pos.flags & SWP_NOREDRAW)) ExposeStore(id, fresh);
    // A new size or frame redraws the whole frame.
    if (!(pos.flags & SWP_NOREDRAW) &&
        (!(pos.flags & SWP_NOSIZE) || (pos.flags & SWP_FRAMECHANGED)))
      MarkFrameDue(id, newVis);
    cairo_region_destroy(fresh);
    cairo_region_destroy(kept);
    cairo_region_destroy(oldVis);
    cairo_region_destroy(newVis);
  }
  // A top-level shown is activated before it hears it has changed.
  if (topLevel && (pos.flags & SWP_SHOWWINDOW) && !(pos.flags & SWP_NOACTIVATE))
    SetActiveWindow(hwnd);
  Send(id, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
  if (pos.flags & SWP_HIDEWINDOW) LetGoOf(hwnd);
  return 1;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int cx, int cy, BOOL repaint) {
  return SetWindowPos(hwnd, nullptr, x, y, cx, cy,
                      SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

BOOL BringWindowToTop(HWND hwnd) {
  // SetWindowPos activates only together with SWP_SHOWWINDOW, so this changes the Z-order and
  // nothing else.
  return SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

// Answers whether the window was visible before, not whether the call worked; 0 is also the answer
// for a failure.
BOOL ShowWindow(HWND hwnd, int show) {
  bool was, child;
  {
    Guard g(St().mu);
    Window* w = Own(g, hwnd);
    if (!w) return 0;
    was = (w->style & WS_VISIBLE) != 0;
    child = IsChild(w);
    if (IsStateCommand(show, w->style)) {
      // Unlocked by hand, because the guard would otherwise hold the lock throughout ShowState.
      g.unlock();
      return ShowState(hwnd, show);
    }
  }
  bool want = show != SW_HIDE;
  // Compares the window's own flag, so a child with WS_VISIBLE in a hidden parent counts as shown
  // already.
  if (want == was) return was;
  Send(WinId(hwnd), WM_SHOWWINDOW, want, 0);
  UINT flags = SWP_NOMOVE | SWP_NOSIZE | (want ? SWP_SHOWWINDOW : SWP_HIDEWINDOW);
  // Only a top-level shown by a command that allows it is activated and raised; children and
  // windows being hidden keep their place in the Z-order.
  bool activate = want && !child && show != SW_SHOWNA && show != SW_SHOWNOACTIVATE;
  if (!activate) flags |= SWP_NOACTIVATE | SWP_NOZORDER;
  SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, flags);
  return was;
}

BOOL IsWindowVisible(HWND hwnd) {
  Guard g(St().mu);
  return Visible(WinId(hwnd));
}

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  Guard g(St().mu);
  UiWindow* u = Rec(WinId(hwnd));
  if (!u) return Fail<BOOL>(winimpl::kErrInvalidWindow, 0);
  if (!rect) return Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
  // The stored rectangle of a child is relative to its parent's client, so the corner is worked
  // out in screen coordinates and only the size comes from rect.
  POINT o = Origin(u->id, true);
  *rect = RECT{o.x, o.y, o.x + u->rect.right - u->rect.left, o.y + u->rect.bottom - u->rect.top};
  return 1;
}

BOOL GetClientRect(HWND hwnd, RECT* rect) {
  Guard g(St().mu);
  UiWindow* u = Rec(WinId(hwnd));
  if (!u) return Fail<BOOL>(winimpl::kErrInvalidWindow, 0);
  if (!rect) return Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
  *rect = RECT{0, 0, u->client.right - u->client.left, u->client.bottom - u->client.top};
  return 1;
}

namespace {
// Adds the client's screen origin for sign 1 and takes it off for -1. With the origin at 104,140,
// client point 5,5 becomes 109,145 and back.
BOOL MapPoint(HWND hwnd, POINT* pt, int sign) {
  Guard g(St().mu);
  if (!Rec(WinId(hwnd))) return Fail<BOOL>(winimpl::kErrInvalidWindow, 0);
  if (!pt) return Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
  POINT o = Origin(WinId(hwnd), false);
  pt->x += sign * o.x;
  pt->y += sign * o.y;
  return 1;
}
}  // namespace

BOOL ClientToScreen(HWND hwnd, POINT* pt) { return MapPoint(hwnd, pt, 1); }
BOOL ScreenToClient(HWND hwnd, POINT* pt) { return MapPoint(hwnd, pt, -1); }

HWND WindowFromPoint(POINT pt) {
  Guard g(St().mu);
  return ToHwnd(WindowAt(pt, true));
}

HWND GetParent(HWND hwnd) {
  Guard g(St().mu);
  Window* w = Win(WinId(hwnd));
  if (!w) return Fail<HWND>(winimpl::kErrInvalidWindow, nullptr);
  // A child answers its parent, a top-level its owner, or null if it has none.
  return ToHwnd(w->parent ? w->parent : w->ownerWindow);
}

HWND GetTopWindow(HWND hwnd) {
  Guard g(St().mu);
  const std::vector<uintptr_t>* list = &Scr().tops;
  if (hwnd) {
    UiWindow* u = Rec(WinId(hwnd));
    if (!u) return Fail<HWND>(winimpl::kErrInvalidWindow, nullptr);
    list = &u->children;
  }
  return list->empty() ? nullptr : ToHwnd(list->front());
}

HWND GetWindow(HWND hwnd, UINT cmd) {
  Guard g(St().mu);
  Window* w = Win(WinId(hwnd));
  if (!w) return Fail<HWND>(winimpl::kErrInvalidWindow, nullptr);
  // The list contains the window itself, so first and last exist. Next means one further back,
  // previous one nearer the front.
  const std::vector<uintptr_t>& sib = Siblings(w->id);
  auto at = std::find(sib.begin(), sib.end(), w->id);
  switch (cmd) {
    case GW_HWNDFIRST: return ToHwnd(sib.front());
    case GW_HWNDLAST: return ToHwnd(sib.back());
    case GW_HWNDNEXT: return at + 1 == sib.end() ? nullptr : ToHwnd(*(at + 1));
    case GW_HWNDPREV: return at == sib.begin() ? nullptr : ToHwnd(*(at - 1));
    case GW_OWNER: return ToHwnd(w->ownerWindow);
    case GW_CHILD: {
      const std::vector<uintptr_t>& ch = Rec(w)->children;
      return ch.empty() ? nullptr : ToHwnd(ch.front());
    }
    default: return Fail<HWND>(winimpl::kErrInvalidParameter, nullptr);
  }
}

HWND GetDlgItem(HWND hwnd, int id) {
  Guard g(St().mu);
  UiWindow* u = Rec(WinId(hwnd));
  if (!u) return Fail<HWND>(winimpl::kErrInvalidWindow, nullptr);
  // Only direct children are searched; if several share the id, the frontmost wins.
  for (uintptr_t ch : u->children)
    if (Win(ch)->ctrlId == id) return ToHwnd(ch);
  return Fail<HWND>(1421u, nullptr);
}

// Answers whether the window was disabled before. When nothing changes it returns early, without
// WM_ENABLE.
BOOL EnableWindow(HWND hwnd, BOOL enable) {
  bool wasDisabled;
  {
    Guard g(St().mu);
    Window* w = Own(g, hwnd);
    if (!w) return 0;
    wasDisabled = (w->style & WS_DISABLED) != 0;
    if (wasDisabled == !enable) return wasDisabled;
    if (enable)
      w->style &= ~WS_DISABLED;
    else
      w->style |= WS_DISABLED;
  }
  if (!enable) {
    HWND focus = GetFocus();
    // Walks up from the focus window, so disabling a parent also takes the focus from a control
    // inside it.
    for (HWND f = focus; f; f = GetParent(f))
      if (f == hwnd) {
        SetFocus(nullptr);
        break;
      }
  }
  SendMessage(hwnd, WM_ENABLE, enable != 0, 0);
  return wasDisabled;
}

BOOL IsWindowEnabled(HWND hwnd) {
  Guard g(St().mu);
  if (!Win(WinId(hwnd))) return Fail<BOOL>(winimpl::kErrInvalidWindow, 0);
  return Enabled(WinId(hwnd));
}

BOOL SetWindowTextW(HWND hwnd, const char16_t* text) {
  if (!IsWindow(hwnd)) return Fail<BOOL>(winimpl::kErrInvalidWindow, 0);
  // The text goes through the window procedure, so a class can keep it in its own way. Null is
  // sent as an empty text.
  return SendMessage(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : u"")) != 0;
}

int GetWindowTextW(HWND hwnd, char16_t* text, int size) {
  if (!IsWindow(hwnd)) return Fail(winimpl::kErrInvalidWindow, 0);
  if (!text || size <= 0) return 0;
  return int(SendMessage(hwnd, WM_GETTEXT, WPARAM(size), reinterpret_cast<LPARAM>(text)));
}

int GetWindowTextLengthW(HWND hwnd) {
  if (!IsWindow(hwnd)) return Fail(winimpl::kErrInvalidWindow, 0);
  return int(SendMessage(hwnd, WM_GETTEXTLENGTH, 0, 0));
}

BOOL GetClassInfoW(HANDLE, const char16_t* name, WNDCLASS* out) {
  if (!name || !out) return Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
  std::u16string key(name);
  // Classes are looked up by a name with A to Z in lower case; other letters must match exactly.
  for (char16_t& c : key)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  Guard g(St().mu);
  auto it = St().classes.find(key);
  if (it == St().classes.end()) return Fail<BOOL>(winimpl::kErrClassUnknown, 0);
  // The name stays valid while the class is registered.
  *out = WNDCLASS{it->second.style, it->second.proc, it->second.name.c_str()};
  return 1;
}

namespace {
// Answers a pointer into the class itself, so ClassLong can read and write these values in one
// way.
LONG_PTR* ClassWord(winimpl::Class& c, int index) {
  switch (index) {
    case GCLP_HBRBACKGROUND: return &c.background;
    case GCLP_HCURSOR: return &c.cursor;
    case GCLP_HICON: return &c.icon;
    default: return nullptr;
  }
}

// A null value only reads. The class is found through the window's atom, so a change applies to
// the class and not to this window alone. An answer of 0 may be the old value or a failure.
LONG_PTR ClassLong(HWND hwnd, int index, const LONG_PTR* value) {
  Guard g(St().mu);
  Window* w = Win(WinId(hwnd));
  if (!w) return Fail<LONG_PTR>(winimpl::kErrInvalidWindow, 0);
  for (auto& [key, c] : St().classes) {
    if (c.atom != w->cls) continue;
    LONG_PTR old;
    if (index == GCL_STYLE) {
      old = c.style;
      // Attach copied the style into each window's record, so SetWindowPos goes on using the old
      // redraw bits for existing windows.
      if (value) c.style = UINT(*value);
    } else if (index == GCLP_WNDPROC) {
      old = reinterpret_cast<LONG_PTR>(c.proc);
      // A null procedure is ignored, so the class keeps the one it has.
      if (value && *value) c.proc = reinterpret_cast<WNDPROC>(*value);
    } else if (LONG_PTR* word = ClassWord(c, index)) {
      old = *word;
      if (value) *word = *value;
    } else {
      return Fail<LONG_PTR>(winimpl::kErrInvalidIndex, 0);
    }
    return old;
  }
  return Fail<LONG_PTR>(winimpl::kErrClassUnknown, 0);
}
}  // namespace

LONG_PTR GetClassLongPtrW(HWND hwnd, int index) { return ClassLong(hwnd, index, nullptr); }
LONG_PTR SetClassLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  return ClassLong(hwnd, index, &value);
}
