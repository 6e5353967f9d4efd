// Non-client areas: the frame's layout, drawing and hit test, WM_NCCALCSIZE,
// WM_NCACTIVATE, presses on the caption, borders and boxes, WM_SYSCOMMAND and
// the keys that open menus, AdjustWindowRectEx.
#include <algorithm>
#include <atomic>
#include <string>

#include "windows/uiinternal.h"
#include "windows/uincmenu.h"
#include "windows/wingdi.h"

using winimpl::Fail;
using winimpl::St;
using winimpl::ToHwnd;
using winimpl::WinId;

namespace winui {

// ---- The menu interface -----------------------------------------------------------

namespace {

// A height of 0 makes LayOut leave the menu band empty, so DrawFrame never calls drawBar while
// this table is in use.
int NoBar(HWND, int) { return 0; }
void NoDraw(HWND, HDC, const RECT&) {}
int NoHit(HWND, POINT) { return -1; }
void NoTrack(HWND, BarStart, POINT, char16_t) {}
void NoSystemMenu(HWND, POINT) {}

// The initialisers are positional, so their order has to follow the field order of NcMenu.
const NcMenu kNoMenu{NoBar, NoDraw, NoHit, NoTrack, NoSystemMenu};
// Starts at the do-nothing table and never holds null, so callers use NcMenuOf() without a check.
// It is atomic because it is read without the state lock.
std::atomic<const NcMenu*> gMenu{&kNoMenu};

}  // namespace

const NcMenu& NcMenuOf() { return *gMenu.load(); }
// Null puts the do-nothing table back. Only the pointer is kept, so the caller's table has to
// outlive every use made through NcMenuOf().
void InstallNcMenu(const NcMenu* menu) { gMenu.store(menu ? menu : &kNoMenu); }

// ---- Layout -------------------------------------------------------------------------

namespace {

// The parts of a frame in window coordinates (the window's top-left is 0, 0).
struct Layout {
  // A part the window lacks keeps its all-zero rectangle, and the drawing code skips it through
  // Empty.
  RECT window{}, client{};
  int border = 0;
  // False while minimised or maximised, even with a thick frame, which turns the resize hits off
  // in DefaultHit.
  bool sizing = false;  // the borders size the window
  bool caption = false;
  RECT bar{};  // the caption band
  // iconHit is larger than icon: it takes the full height of the band, so a press just beside the
  // picture still counts.
  RECT icon{}, iconHit{}, minBox{}, maxBox{}, closeBox{};
  RECT menu{};  // the menu bar band
  RECT hscroll{}, vscroll{};  // the window's own scroll bars
};

// The frame's width for a style: thick, dialogue or thin.
int BorderOf(DWORD style, DWORD ex) {
  // A minimised window gets the dialogue frame whatever its other styles say.
  if (style & WS_MINIMIZE) return GetSystemMetrics(SM_CXDLGFRAME);
  int edge = 0;
  // The thickest style wins. WS_CAPTION includes the WS_DLGFRAME bit, so a captioned window
  // without a thick frame takes the dialogue width and not the thin one.
  if (style & WS_THICKFRAME)
    edge = GetSystemMetrics(SM_CXFRAME);
  else if ((style & WS_DLGFRAME) || (ex & WS_EX_DLGMODALFRAME))
    edge = GetSystemMetrics(SM_CXDLGFRAME);
  else if (style & WS_BORDER)
    edge = GetSystemMetrics(SM_CXBORDER);
  return edge;
}

// Works from the outside in: border, caption, menu bar, client edge, then scroll bars, each step
// cutting its part from what is left. It depends on its arguments and the system metrics alone, so
// it also serves sizes that belong to no window, as in AdjustWindowRectEx.
Layout LayOut(DWORD style, DWORD ex, int width, int height, int menuBar) {
  Layout l;
  l.window = RECT{0, 0, width, height};
  int b = BorderOf(style, ex);
  l.border = b;
  l.sizing = (style & WS_THICKFRAME) && !(style & (WS_MINIMIZE | WS_MAXIMIZE));
  // WS_CAPTION is two bits and both must be set; a plain test would also accept a window that has
  // WS_BORDER alone.
  l.caption = (style & WS_CAPTION) == WS_CAPTION || (style & WS_MINIMIZE);
  // The clamps stop a tiny window from giving an inverted rectangle: with a border of 3 and a
  // width of 4, right becomes 3, not 1.
  RECT in{b, b, std::max(b, width - b), std::max(b, height - b)};
  int top = in.top;
  if (l.caption) {
    int cy = GetSystemMetrics(SM_CYCAPTION);
    l.bar = RECT{in.left, in.top, in.right, std::min(in.bottom, in.top + cy)};
    top = l.bar.bottom;
    // The boxes are a little smaller than the metrics: with SM_CXSIZE and SM_CYSIZE both 18 they
    // are 16 by 14.
    int bw = GetSystemMetrics(SM_CXSIZE) - 2, bh = GetSystemMetrics(SM_CYSIZE) - 4;
    int by = l.bar.top + 2;
    if (style & WS_SYSMENU) {
      int sm = GetSystemMetrics(SM_CXSMICON);
      l.icon = RECT{l.bar.left + 1, l.bar.top + 1, l.bar.left + 1 + sm, l.bar.top + 1 + sm};
      l.iconHit = RECT{l.bar.left, l.bar.top, l.bar.left + GetSystemMetrics(SM_CXSIZE), l.bar.bottom};
      // Boxes are placed from the right. With bar.right at 200 and bw at 16, close spans 182 to
      // 198, maximise 164 to 180 and minimise 148 to 164, touching maximise with no gap.
      l.closeBox = RECT{l.bar.right - 2 - bw, by, l.bar.right - 2, by + bh};
      // Either style creates both boxes. The one whose style is missing is drawn grey, and
      // TrackBox sends no command for it.
      if (style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX)) {
        l.maxBox = RECT{l.closeBox.left - 2 - bw, by, l.closeBox.left - 2, by + bh};
        l.minBox = RECT{l.maxBox.left - bw, by, l.maxBox.left, by + bh};
      }
    }
  }
  if (menuBar > 0 && !(style & WS_MINIMIZE)) {
    l.menu = RECT{in.left, top, in.right, std::min(in.bottom, top + menuBar)};
    top = l.menu.bottom;
  }
  l.client = RECT{in.left, top, in.right, std::max(top, in.bottom)};
  // A minimised window has a client of no size, placed just under the caption.
  if (style & WS_MINIMIZE) l.client = RECT{in.left, top, in.left, top};
  if (ex & WS_EX_CLIENTEDGE) {
    int e = GetSystemMetrics(SM_CXEDGE);
    l.client = RECT{l.client.left + e, l.client.top + e, std::max(l.client.left + e, l.client.right - e),
                    std::max(l.client.top + e, l.client.bottom - e)};
  }
  // The window's own scroll bars, inside the client edge; the corner between
  // them is frame.
  if (!(style & WS_MINIMIZE)) {
    // A reference, so each bar below takes its strip out of the client itself.
    RECT& c = l.client;
    // The vertical bar goes first, so the horizontal one spans only the remaining width, and then
    // the vertical one is shortened. For a client of 100 by 100 and bars 16 thick: vscroll is
    // 84,0,100,84, hscroll is 0,84,84,100 and the client ends as 84 by 84.
    if (style & WS_VSCROLL) {
      l.vscroll = RECT{std::max(c.left, c.right - GetSystemMetrics(SM_CXVSCROLL)), c.top, c.right,
                       c.bottom};
      c.right = l.vscroll.left;
    }
    if (style & WS_HSCROLL) {
      l.hscroll = RECT{c.left, std::max(c.top, c.bottom - GetSystemMetrics(SM_CYHSCROLL)), c.right,
                       c.bottom};
      c.bottom = l.hscroll.top;
      if (style & WS_VSCROLL) l.vscroll.bottom = l.hscroll.top;
    }
  }
  return l;
}

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The layout of a live window. Lock held.
Layout LayOutWindow(uintptr_t id) {
  // Neither pointer is checked here, so callers first make sure that the id still names a window.
  // The bar height is the one WM_NCCALCSIZE stored; a child is laid out with none.
  Window* w = Win(id);
  UiWindow* u = Rec(w);
  return LayOut(w->style, w->exStyle, u->rect.right - u->rect.left, u->rect.bottom - u->rect.top,
                w->parent ? 0 : u->menuBar);
}

}  // namespace

// Needs the lock, as LayOutWindow does. False means either no such window, with out left
// untouched, or no such bar, with out set to an empty rectangle.
bool WindowBarRect(uintptr_t id, int bar, RECT* out) {
  if (!Win(id)) return false;
  Layout l = LayOutWindow(id);
  *out = bar == SB_VERT ? l.vscroll : l.hscroll;
  return !Empty(*out);
}

// Takes a screen point and needs the lock held. The order of the tests matters: the boxes and the
// icon lie inside the caption band, so they are tried before it.
int DefaultHit(uintptr_t id, POINT pt) {
  Window* w = Win(id);
  if (!w) return HTNOWHERE;
  Layout l = LayOutWindow(id);
  POINT wo = Origin(id, true);
  POINT p{pt.x - wo.x, pt.y - wo.y};
  if (!Contains(l.window, p)) return HTNOWHERE;
  if (Contains(l.client, p)) return HTCLIENT;
  if (Contains(l.closeBox, p)) return HTCLOSE;
  if (Contains(l.maxBox, p)) return HTMAXBUTTON;
  if (Contains(l.minBox, p)) return HTMINBUTTON;
  if (Contains(l.iconHit, p)) return HTSYSMENU;
  if (Contains(l.bar, p)) return HTCAPTION;
  if (Contains(l.menu, p)) return HTMENU;
  if (Contains(l.vscroll, p)) return HTVSCROLL;
  if (Contains(l.hscroll, p)) return HTHSCROLL;
  // What gets here is the border, the client edge or the corner between the scroll bars.
  int b = l.border, width = l.window.right, height = l.window.bottom;
  bool onFrame = p.x < b || p.y < b || p.x >= width - b || p.y >= height - b;
  // Only the outer border of a sizing window gives resize codes. On a minimised window the frame
  // answers as caption, so it can be dragged by it.
  if (!onFrame || !l.sizing) return (w->style & WS_MINIMIZE) ? HTCAPTION : HTBORDER;
  // Corners reach along each side as far as a box is wide, plus the frame.
  int corner = GetSystemMetrics(SM_CXSIZE) + b;
  // With a width of 200, a border of 4 and SM_CXSIZE of 18, corner is 22: the point 10,2 gives
  // HTTOPLEFT, while 100,2 gives HTTOP.
  bool left = p.x < corner, right = p.x >= width - corner;
  bool top = p.y < corner, bottom = p.y >= height - corner;
  if (p.y < b) return left ? HTTOPLEFT : right ? HTTOPRIGHT : HTTOP;
  if (p.y >= height - b) return left ? HTBOTTOMLEFT : right ? HTBOTTOMRIGHT : HTBOTTOM;
  if (p.x < b) return top ? HTTOPLEFT : bottom ? HTBOTTOMLEFT : HTLEFT;
  // onFrame held and the other three sides are ruled out, so the point is on the right border.
  return top ? HTTOPRIGHT : bottom ? HTBOTTOMRIGHT : HTRIGHT;
}

// Flags the window for a frame redraw if rgn touches a visible part of its frame. The flag stays
// set until DrawFrame clears it.
void MarkFrameDue(uintptr_t id, const cairo_region_t* rgn) {
  Window* w = Win(id);
  if (!w || !Visible(id) || cairo_region_is_empty(rgn)) return;
  UiWindow* u = Rec(w);
  // A flag already set needs no more region work, and a window whose client fills it has no frame
  // to draw.
  if (!u->frameDue && !SameRect(u->rect, u->client)) {
    cairo_region_t* frame = VisibleRegion(id, true, false);
    cairo_region_t* client = VisibleRegion(id, false, false);
    // Cairo changes the first region in place: frame becomes the visible area outside the client,
    // then the part of that inside rgn.
    cairo_region_subtract(frame, client);
    cairo_region_intersect(frame, rgn);
    if (!cairo_region_is_empty(frame)) {
      u->frameDue = true;
      // Wakes whoever waits on the owner's cv, so that the new flag is noticed.
      w->owner->cv.notify_all();
    }
    // Both regions belong to this function and are freed whether or not the flag was set.
    cairo_region_destroy(client);
    cairo_region_destroy(frame);
  }
}

// ---- Drawing --------------------------------------------------------------------------

namespace {

// The frame's colours.
constexpr COLORREF kActiveBar = RGB(0, 0, 128);
constexpr COLORREF kInactiveBar = RGB(128, 128, 128);
constexpr COLORREF kActiveText = RGB(255, 255, 255);
constexpr COLORREF kInactiveText = RGB(192, 192, 192);
constexpr COLORREF kGlyph = RGB(0, 0, 0);

// A raised edge: light top and left, dark bottom and right.
void Raised(HDC dc, RECT r, COLORREF light, COLORREF dark) {
  // Each edge is one pixel wide. The dark sides are drawn last, so they own the top-right and
  // bottom-left corner pixels.
  Fill(dc, RECT{r.left, r.top, r.right, r.top + 1}, light);
  Fill(dc, RECT{r.left, r.top, r.left + 1, r.bottom}, light);
  Fill(dc, RECT{r.left, r.bottom - 1, r.right, r.bottom}, dark);
  Fill(dc, RECT{r.right - 1, r.top, r.right, r.bottom}, dark);
}

enum class Glyph { kMin, kMax, kRestore, kClose };

void DrawBox(HDC dc, RECT r, Glyph g, bool pressed, bool greyed) {
  if (Empty(r)) return;
  Fill(dc, r, kFace);
  if (pressed)
    Raised(dc, r, kDark, kLight);
  else
    Raised(dc, r, kLight, kDark);
  // A pressed box swaps its light and dark edges and moves its glyph one pixel right and down,
  // which makes it look sunken.
  int d = pressed ? 1 : 0;
  COLORREF ink = greyed ? kShadow : kGlyph;
  int cx = (r.left + r.right) / 2 + d, cy = (r.top + r.bottom) / 2 + d;
  switch (g) {
    case Glyph::kMin: Fill(dc, RECT{cx - 4, cy + 2, cx + 2, cy + 4}, ink); break;
    case Glyph::kMax: {
      RECT f{cx - 5, cy - 5, cx + 4, cy + 4};
      HBRUSH b = CreateSolidBrush(ink);
      FrameRect(dc, &f, b);
      DeleteObject(b);
      // Thickens the top side of the outline to two pixels, so it reads as a small window with a
      // title bar.
      Fill(dc, RECT{f.left, f.top, f.right, f.top + 2}, ink);
      break;
    }
    case Glyph::kRestore: {
      HBRUSH b = CreateSolidBrush(ink);
      RECT back{cx - 3, cy - 5, cx + 4, cy + 1}, front{cx - 5, cy - 2, cx + 2, cy + 4};
      FrameRect(dc, &back, b);
      Fill(dc, RECT{back.left, back.top, back.right, back.top + 2}, ink);
      // Blanks the front window's area first; otherwise the outline of the back one would show
      // through it.
      Fill(dc, front, kFace);
      FrameRect(dc, &front, b);
      Fill(dc, RECT{front.left, front.top, front.right, front.top + 2}, ink);
      DeleteObject(b);
      break;
    }
    case Glyph::kClose:
      // Draws both diagonals in seven rows of two-pixel dashes. At i = 0 they start at cx - 4 and
      // cx + 2, at i = 3 both are at cx - 1, and at i = 6 they have changed sides.
      for (int i = 0; i < 7; ++i) {
        Fill(dc, RECT{cx - 4 + i, cy - 4 + i, cx - 2 + i, cy - 3 + i}, ink);
        Fill(dc, RECT{cx + 2 - i, cy - 4 + i, cx + 4 - i, cy - 3 + i}, ink);
      }
      break;
  }
}

// The class's small icon: a bitmap's top-left corner, or a small window.
void DrawIcon16(HDC dc, RECT r, LONG_PTR icon) {
  if (Empty(r)) return;
  // The handle is used as a bitmap and copied without scaling. If it can't be selected or copied,
  // the drawn substitute below is used instead.
  if (icon) {
    HDC mem = CreateCompatibleDC(dc);
    HGDIOBJ old = mem ? SelectObject(mem, reinterpret_cast<HGDIOBJ>(icon)) : nullptr;
    bool drawn = old && BitBlt(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, mem, 0, 0,
                               SRCCOPY);
    // The earlier object goes back before the DC is deleted, so the class's bitmap is not left
    // selected in it.
    if (old) SelectObject(mem, old);
    if (mem) DeleteDC(mem);
    if (drawn) return;
  }
  RECT w{r.left + 1, r.top + 2, r.right - 1, r.bottom - 2};
  Fill(dc, w, kLight);
  HBRUSH b = CreateSolidBrush(kGlyph);
  FrameRect(dc, &w, b);
  DeleteObject(b);
  Fill(dc, RECT{w.left, w.top, w.right, w.top + 3}, kActiveBar);
}

}  // namespace

// Copies what it needs under the lock and draws after releasing it, so the lock is not held across
// the GDI and menu calls.
void DrawFrame(HWND hwnd) {
  uintptr_t id = WinId(hwnd);
  Layout l;
  DWORD style;
  bool active;
  std::u16string title;
  LONG_PTR icon = 0;
  {
    Guard g(St().mu);
    Window* w = Win(id);
    if (!w || !Visible(id)) return;
    UiWindow* u = Rec(w);
    // Cleared before the early return as well, so a window without a frame does not stay marked as
    // due.
    u->frameDue = false;
    if (SameRect(u->rect, u->client)) return;
    l = LayOutWindow(id);
    style = w->style;
    // A flash inverts the look: an active window that is flashed draws as inactive, and an
    // inactive one as active.
    active = u->ncActive != u->flashed;
    title = w->title;
    // Classes are searched by atom. With no match icon stays 0, and DrawIcon16 draws its
    // substitute.
    for (const auto& [key, c] : St().classes)
      if (c.atom == w->cls) icon = c.icon;
  }
  HDC dc = GetWindowDC(hwnd);
  if (!dc) return;
  // The frame: everything outside the client, the caption and the menu bar.
  const RECT& c = l.client;
  const RECT& win = l.window;
  // Four strips surround the client: top and bottom at full width, the sides only between them.
  // The client's own pixels are not painted over.
  Fill(dc, RECT{0, 0, win.right, c.top}, kFace);
  Fill(dc, RECT{0, c.bottom, win.right, win.bottom}, kFace);
  Fill(dc, RECT{0, c.top, c.left, c.bottom}, kFace);
  Fill(dc, RECT{c.right, c.top, win.right, c.bottom}, kFace);
  // Thicker borders get two nested edges, a one-pixel border gets a flat outline, and a width of 0
  // gets nothing.
  if (l.border > 1) {
    Raised(dc, win, kFace, kDark);
    Raised(dc, RECT{1, 1, win.right - 1, win.bottom - 1}, kLight, kShadow);
  } else if (l.border == 1) {
    HBRUSH b = CreateSolidBrush(kGlyph);
    FrameRect(dc, &win, b);
    DeleteObject(b);
  }
  if (l.caption && !Empty(l.bar)) {
    // Stops one pixel short, leaving a row of face colour between the caption and what lies below
    // it.
    Fill(dc, RECT{l.bar.left, l.bar.top, l.bar.right, l.bar.bottom - 1},
         active ? kActiveBar : kInactiveBar);
    DrawIcon16(dc, l.icon, icon);
    int textLeft = (Empty(l.icon) ? l.bar.left : l.icon.right) + 3;
    // The minimise box is the leftmost one, so the title ends there if it exists, then at the
    // close box, then at the end of the band.
    int textRight = !Empty(l.minBox) ? l.minBox.left - 2
                    : !Empty(l.closeBox) ? l.closeBox.left - 2
                                         : l.bar.right - 2;
    if (!title.empty() && textRight > textLeft) {
      LOGFONTW lf{};
      lf.lfHeight = -11;
      lf.lfWeight = FW_BOLD;
      HFONT font = CreateFontIndirectW(&lf);
      HGDIOBJ old = SelectObject(dc, font);
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, active ? kActiveText : kInactiveText);
      TEXTMETRICW tm{};
      GetTextMetricsW(dc, &tm);
      RECT clip{textLeft, l.bar.top, textRight, l.bar.bottom - 1};
      // Centres the text in the painted band: with top 4, bottom 22 and a text height of 13, y is
      // 4 + (21 - 4 - 13) / 2 = 6.
      int y = l.bar.top + (l.bar.bottom - 1 - l.bar.top - tm.tmHeight) / 2;
      ExtTextOutW(dc, textLeft, y, ETO_CLIPPED, &clip, title.c_str(), UINT(title.size()),
                  nullptr);
      // The font has to be out of the DC before it is deleted.
      SelectObject(dc, old);
      DeleteObject(font);
    }
    bool iconic = style & WS_MINIMIZE, zoomed = style & WS_MAXIMIZE;
    DrawBox(dc, l.minBox, iconic ? Glyph::kRestore : Glyph::kMin, false,
            !(style & WS_MINIMIZEBOX));
    DrawBox(dc, l.maxBox, (zoomed || iconic) ? Glyph::kRestore : Glyph::kMax, false,
            !(style & WS_MAXIMIZEBOX));
    DrawBox(dc, l.closeBox, Glyph::kClose, false, false);
  }
  if (!Empty(l.menu)) {
    Fill(dc, l.menu, kFace);
    NcMenuOf().drawBar(hwnd, dc, l.menu);
  }
  if (!Empty(l.hscroll) || !Empty(l.vscroll)) DrawWindowBars(hwnd, dc, l.hscroll, l.vscroll);
  ReleaseDC(hwnd, dc);
}

// ---- Messages -------------------------------------------------------------------------

namespace {

// Draws one caption box of hwnd, pressed or not.
void PaintBox(HWND hwnd, int hit, bool pressed) {
  Layout l;
  DWORD style;
  {
    Guard g(St().mu);
    Window* w = Win(WinId(hwnd));
    if (!w || !Visible(w->id)) return;
    // Laid out afresh on each call, because messages dispatched while TrackBox runs can resize or
    // restyle the window.
    l = LayOutWindow(w->id);
    style = w->style;
  }
  bool iconic = style & WS_MINIMIZE, zoomed = style & WS_MAXIMIZE;
  HDC dc = GetWindowDC(hwnd);
  if (!dc) return;
  if (hit == HTCLOSE) DrawBox(dc, l.closeBox, Glyph::kClose, pressed, false);
  if (hit == HTMINBUTTON)
    DrawBox(dc, l.minBox, iconic ? Glyph::kRestore : Glyph::kMin, pressed,
            !(style & WS_MINIMIZEBOX));
  if (hit == HTMAXBUTTON)
    DrawBox(dc, l.maxBox, (zoomed || iconic) ? Glyph::kRestore : Glyph::kMax, pressed,
            !(style & WS_MAXIMIZEBOX));
  ReleaseDC(hwnd, dc);
}

// A press on a box: the box looks pressed while the pointer is over it; the
// command goes when the button comes up over it.
void TrackBox(HWND hwnd, int hit) {
  // Runs its own message loop until release, Escape, quit or loss of capture, so the
  // WM_NCLBUTTONDOWN that started it does not return before then.
  SetCapture(hwnd);
  PaintBox(hwnd, hit, true);
  MSG m{};
  bool inside = true;
  for (;;) {
    // Checked on every pass, since a dispatched message may have destroyed the window or moved the
    // capture.
    if (GetCapture() != hwnd || !IsWindow(hwnd)) return;  // taken away: no command
    if (!GetMessage(&m, nullptr, 0, 0)) {
      // WM_QUIT is posted again so that the outer message loop sees it too; clearing inside drops
      // the command.
      PostQuitMessage(int(m.wParam));
      inside = false;
      break;
    }
    bool up = m.message == WM_LBUTTONUP || m.message == WM_NCLBUTTONUP;
    if (m.message == WM_MOUSEMOVE || m.message == WM_NCMOUSEMOVE || up) {
      bool was = inside;
      {
        Guard g(St().mu);
        // m.pt is in screen coordinates, as DefaultHit expects, so client and non-client mouse
        // messages are handled alike.
        inside = Win(WinId(hwnd)) && DefaultHit(WinId(hwnd), m.pt) == hit;
      }
      if (up) break;
      // Repaints only when the pointer crosses the box's edge, not on every move.
      if (was != inside) PaintBox(hwnd, hit, inside);
      continue;
    }
    if (m.message == WM_KEYDOWN && m.wParam == VK_ESCAPE) {
      inside = false;
      break;
    }
    // Other button and key messages are swallowed during the press; the rest, such as paints and
    // timers, still reach their windows.
    if ((m.message >= WM_MOUSEMOVE && m.message <= WM_MBUTTONDBLCLK) ||
        (m.message >= WM_KEYDOWN && m.message <= WM_SYSCHAR))
      continue;
    DispatchMessage(&m);
  }
  // Capture is given up before the command goes out, so a move or a dialogue it starts does not
  // begin with this window still holding the mouse.
  if (GetCapture() == hwnd) ReleaseCapture();
  PaintBox(hwnd, hit, false);
  if (!inside || !IsWindow(hwnd)) return;
  // Read after the loop, because the dispatched messages may have changed the window's state.
  DWORD style = DWORD(GetWindowLongPtr(hwnd, GWL_STYLE));
  WPARAM cmd = hit == HTCLOSE         ? SC_CLOSE
               : hit == HTMINBUTTON   ? ((style & WS_MINIMIZE) ? SC_RESTORE : SC_MINIMIZE)
               : (style & (WS_MAXIMIZE | WS_MINIMIZE)) ? SC_RESTORE
                                                     : SC_MAXIMIZE;
  // A greyed box can be pressed like the others but ends here without a command.
  if (hit == HTMINBUTTON && !(style & WS_MINIMIZEBOX)) return;
  if (hit == HTMAXBUTTON && !(style & WS_MAXIMIZEBOX)) return;
  SendMessage(hwnd, WM_SYSCOMMAND, cmd, MAKELPARAM(m.pt.x, m.pt.y));
}

// Alt pressed and released with no other key between opens the menu bar.
thread_local bool tAltAlone = false;

// Key commands go to the top-level window, as a child is laid out with no menu bar. The lock
// covers only the lookup and is free again when the caller sends its message.
HWND TopHwnd(HWND hwnd) {
  Guard g(St().mu);
  return ToHwnd(TopOf(WinId(hwnd)));
}

// The lower-left corner of the caption band in screen coordinates, where the system menu opens. If
// the window is gone, it falls back to the corner in r, which is 0,0 if GetWindowRect did not fill
// it.
POINT IconCorner(HWND hwnd) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  Guard g(St().mu);
  if (!Win(WinId(hwnd))) return POINT{r.left, r.top};
  Layout l = LayOutWindow(WinId(hwnd));
  return POINT{r.left + l.bar.left, r.top + l.bar.bottom};
}

}  // namespace

// True means the message is finished and *result is its answer; false hands it back to the caller,
// with *result at 0.
bool NcDefProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  uintptr_t id = WinId(hwnd);
  *result = 0;
  switch (msg) {
    case WM_NCCALCSIZE: {
      // wParam tells what lParam points to. In both forms the rectangle comes in as the window and
      // leaves as the client.
      RECT* r = wParam ? &reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam)->rgrc[0]
                       : reinterpret_cast<RECT*>(lParam);
      if (!r) return true;
      DWORD style, ex;
      bool child;
      {
        Guard g(St().mu);
        Window* w = Win(id);
        if (!w) return true;
        style = w->style, ex = w->exStyle, child = w->parent != 0;
      }
      int width = r->right - r->left, height = r->bottom - r->top;
      int bar = 0;
      if (!child && !(style & WS_MINIMIZE)) {
        // The menu is asked for its height at a given width, so a first layout without a bar finds
        // that width. The lock is not held during the call.
        Layout bare = LayOut(style, ex, width, height, 0);
        bar = NcMenuOf().barHeight(hwnd, bare.client.right - bare.client.left);
      }
      {
        Guard g(St().mu);
        // LayOutWindow reads this height later, so drawing and hit tests agree with the client
        // worked out here. The window is looked up again because it may have gone while the lock
        // was free.
        if (UiWindow* u = Rec(id)) u->menuBar = bar;
      }
      // LayOut counts from the window's corner, so the client is moved back by the window's
      // position: a client at 4,22 in a window at 100,50 becomes 104,72.
      Layout l = LayOut(style, ex, width, height, bar);
      *r = Offset(l.client, r->left, r->top);
      return true;
    }
    case WM_NCHITTEST: {
      Guard g(St().mu);
      *result = Win(id) ? DefaultHit(id, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)})
                        : HTNOWHERE;
      return true;
    }
    case WM_NCPAINT: DrawFrame(hwnd); return true;
    case WM_NCACTIVATE: {
      {
        // This scope ends before DrawFrame, which takes the same lock itself.
        Guard g(St().mu);
        UiWindow* u = Rec(id);
        if (!u) return true;
        u->ncActive = wParam != 0;
        // A real change of activation ends the inverted look of a flash.
        u->flashed = false;
      }
      DrawFrame(hwnd);
      *result = 1;
      return true;
    }
    case WM_SETTEXT: return false;  // the caller redraws after storing
    case WM_QUERYOPEN: *result = 1; return true;
    case WM_NCLBUTTONDOWN: {
      POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      DWORD style = DWORD(GetWindowLongPtr(hwnd, GWL_STYLE));
      int hit = int(wParam);
      if (hit == HTCAPTION) {
        // A maximised window is not dragged by its caption. The hit code travels in the low four
        // bits, which WM_SYSCOMMAND masks off.
        if (!(style & WS_MAXIMIZE)) SendMessage(hwnd, WM_SYSCOMMAND, SC_MOVE | HTCAPTION, lParam);
      } else if (hit >= HTLEFT && hit <= HTBOTTOMRIGHT) {
        // The HT and WMSZ codes list the sides in the same order, so a shift converts them: HTTOP
        // is 12, and 12 - 10 + 1 = 3 is WMSZ_TOP.
        SendMessage(hwnd, WM_SYSCOMMAND, SC_SIZE | WPARAM(hit - HTLEFT + WMSZ_LEFT), lParam);
      } else if (hit == HTMINBUTTON || hit == HTMAXBUTTON || hit == HTCLOSE) {
        TrackBox(hwnd, hit);
      } else if (hit == HTSYSMENU || hit == HTMENU) {
        SendMessage(hwnd, WM_SYSCOMMAND, SC_MOUSEMENU | WPARAM(hit), MAKELPARAM(pt.x, pt.y));
      } else if (hit == HTVSCROLL || hit == HTHSCROLL) {
        TrackWindowBar(hwnd, hit == HTVSCROLL ? SB_VERT : SB_HORZ, pt);
      }
      return true;
    }
    case WM_NCLBUTTONDBLCLK: {
      DWORD style = DWORD(GetWindowLongPtr(hwnd, GWL_STYLE));
      // The second click of a quick pair arrives as a double click; treating it as a press keeps
      // fast clicking on a bar working.
      if (wParam == HTVSCROLL || wParam == HTHSCROLL) {
        TrackWindowBar(hwnd, wParam == HTVSCROLL ? SB_VERT : SB_HORZ,
                       POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
      } else if (wParam == HTSYSMENU) {
        SendMessage(hwnd, WM_SYSCOMMAND, SC_CLOSE, lParam);
      } else if (wParam == HTCAPTION) {
        // Restoring comes first and needs no maximise box; maximising does.
        if (style & (WS_MINIMIZE | WS_MAXIMIZE))
          SendMessage(hwnd, WM_SYSCOMMAND, SC_RESTORE, lParam);
        else if (style & WS_MAXIMIZEBOX)
          SendMessage(hwnd, WM_SYSCOMMAND, SC_MAXIMIZE, lParam);
      }
      return true;
    }
    case WM_SYSKEYDOWN:
      // Any other key pressed with Alt down clears the flag, so releasing Alt after a shortcut
      // opens no menu.
      tAltAlone = wParam == VK_MENU;
      if (wParam == VK_F10) {
        tAltAlone = false;
        SendMessage(TopHwnd(hwnd), WM_SYSCOMMAND, SC_KEYMENU, 0);
      }
      return true;
    case WM_SYSKEYUP:
      if (wParam == VK_MENU && tAltAlone) {
        tAltAlone = false;
        SendMessage(TopHwnd(hwnd), WM_SYSCOMMAND, SC_KEYMENU, 0);
      }
      return true;
    case WM_KEYDOWN:
    case WM_KEYUP: tAltAlone = false; return false;
    case WM_SYSCHAR:
      tAltAlone = false;
      // Alt with Enter or Escape (27) opens no menu. Any other character goes along in lParam,
      // where SC_KEYMENU looks at it.
      if (wParam != u'\r' && wParam != 27)
        SendMessage(TopHwnd(hwnd), WM_SYSCOMMAND, SC_KEYMENU, LPARAM(wParam));
      return true;
    case WM_SYSCOMMAND: {
      POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      DWORD style = DWORD(GetWindowLongPtr(hwnd, GWL_STYLE));
      // The low four bits carry a hit code or a sizing side, so they are removed before the
      // command is compared.
      switch (wParam & 0xFFF0) {
        case SC_CLOSE: SendMessage(hwnd, WM_CLOSE, 0, 0); break;
        case SC_MINIMIZE: ShowWindow(hwnd, SW_MINIMIZE); break;
        case SC_MAXIMIZE: ShowWindow(hwnd, SW_MAXIMIZE); break;
        case SC_RESTORE:
          if (style & (WS_MINIMIZE | WS_MAXIMIZE)) ShowWindow(hwnd, SW_RESTORE);
          break;
        case SC_MOVE:
        case SC_SIZE: MoveSizeLoop(hwnd, wParam, pt); break;
        case SC_KEYMENU:
          // lParam picks the menu: a space opens the system menu, another character is a mnemonic
          // for the bar, and 0 means that Alt or F10 was used alone.
          if (lParam == u' ')
            NcMenuOf().trackSystemMenu(hwnd, IconCorner(hwnd));
          else if (lParam)
            NcMenuOf().trackBar(hwnd, BarStart::kMnemonic, POINT{}, char16_t(lParam));
          else
            NcMenuOf().trackBar(hwnd, BarStart::kKey, POINT{}, 0);
          break;
        case SC_MOUSEMENU:
          // Reads back the hit code that WM_NCLBUTTONDOWN put in the low bits; whatever is not
          // HTSYSMENU goes to the bar.
          if ((wParam & 0x000F) == HTSYSMENU)
            NcMenuOf().trackSystemMenu(hwnd, IconCorner(hwnd));
          else
            NcMenuOf().trackBar(hwnd, BarStart::kClick, pt, 0);
          break;
        default: break;
      }
      return true;
    }
    default: return false;
  }
}

}  // namespace winui

using namespace winui;

BOOL AdjustWindowRectEx(RECT* rect, DWORD style, BOOL menu, DWORD exStyle) {
  if (!rect) return Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
  // The insets of a window big enough for every part, measured on it.
  constexpr int kProbe = 1000;
  // As Win32, the window's own scroll bars are not counted.
  Layout l = LayOut(style & ~(WS_MINIMIZE | WS_MAXIMIZE | WS_HSCROLL | WS_VSCROLL), exStyle, kProbe, kProbe,
                    menu && !(style & WS_CHILD) ? GetSystemMetrics(SM_CYMENU) : 0);
  // The gaps between the probe and its client are added outside rect. With a border of 4 and a
  // caption of 18 the client is 4,22,996,996, so 0,0,300,200 becomes -4,-22,304,204.
  rect->left -= l.client.left;
  rect->top -= l.client.top;
  rect->right += kProbe - l.client.right;
  rect->bottom += kProbe - l.client.bottom;
  return 1;
}
