// Menus shown: the frame's menu bar, pop-up menus as windows of the menu
// pop-up class, the menu loop by mouse and keys, TrackPopupMenu and the
// system menu. Fills the non-client code's menu interface.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "windows/uiinternal.h"
#include "windows/uincmenu.h"
#include "windows/wingdi.h"

using winimpl::Fail;
using winimpl::St;
using winimpl::ToHwnd;
using winimpl::WinId;

namespace winui {

namespace {

// ---- Looks ----------------------------------------------------------------------------

constexpr COLORREF kText = RGB(0, 0, 0);
constexpr COLORREF kHighlight = RGB(0, 0, 128);
constexpr COLORREF kHighlightText = RGB(255, 255, 255);

constexpr int kEdge = 3;           // a pop-up's raised border
constexpr int kCheckColumn = 16;   // left of a pop-up item's text
constexpr int kRightColumn = 16;   // right of it: the sub-menu arrow
constexpr int kAccelGap = 12;      // between a caption and its accelerator
constexpr int kBarPad = 6;         // each side of a bar item's caption
constexpr int kSeparator = 8;      // a separator's height
// Least width of the items, borders not counted: the narrowest pop-up window is 46 wide.
constexpr int kMinPopupWidth = 40;

const char16_t kPopupClass[] = u"MenuPopup";

// Makes a new font on each call; the caller deletes it. The negative height asks for a character
// height of 11, not a cell height.
HFONT MenuFont(bool bold) {
  LOGFONTW lf{};
  lf.lfHeight = -11;
  lf.lfWeight = bold ? FW_BOLD : FW_NORMAL;
  return CreateFontIndirectW(&lf);
}

// A caption without its '&' markers ("&&" is one '&'), and where the
// character after the first single '&' is (-1: none).
std::u16string Plain(const std::u16string& text, int* underline) {
  std::u16string out;
  *underline = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    // A '&' at the very end marks nothing and is kept as text. "Save &As" gives "Save As" with
    // underline 5; "A&&B" gives "A&B" with -1.
    if (text[i] == u'&' && i + 1 < text.size()) {
      ++i;
      if (text[i] != u'&' && *underline < 0) *underline = int(out.size());
    }
    out += text[i];
  }
  return out;
}

// Folds ASCII letters alone; other characters must match exactly.
char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }

// The accelerator after the tab is cut off first, so a '&' there does not count: "E&xit\tAlt+F4"
// answers 'x'. 0 means no mnemonic.
char16_t MnemonicOf(const std::u16string& text) {
  int at;
  std::u16string plain = Plain(text.substr(0, text.find(u'\t')), &at);
  return at < 0 ? 0 : Lower(plain[size_t(at)]);
}

// ---- Items as shown -----------------------------------------------------------------

struct Item {
  // The first four fields are copied from the menu's record, so items can be measured, drawn and
  // hit-tested without holding the lock.
  UINT flags = 0;
  UINT_PTR id = 0;
  std::u16string text;
  ULONG_PTR data = 0;
  bool isDefault = false;
  SIZE size{};
  RECT rect{};  // bar: window coordinates; pop-up: client coordinates
};

bool Greyed(const Item& it) { return it.flags & (MF_GRAYED | MF_DISABLED); }
// Greyed items can be selected too, and are highlighted; Choose and OpenSub are what refuse them.
bool Selectable(const Item& it) { return !(it.flags & MF_SEPARATOR); }

// The menu's items and version; false when it is not a live menu.
bool ReadMenu(uintptr_t menu, std::vector<Item>* items, uint64_t* version) {
  // Items and version are read under one lock, so the version belongs to exactly this copy.
  Guard g(St().mu);
  winimpl::MenuRec* m = winimpl::MenuOf(menu);
  if (!m) return false;
  items->clear();
  for (size_t i = 0; i < m->items.size(); ++i) {
    const winimpl::MenuItem& src = m->items[i];
    Item it;
    it.flags = src.flags, it.id = src.id, it.text = src.text, it.data = src.data;
    it.isDefault = m->defaultItem == int(i);
    items->push_back(std::move(it));
  }
  *version = m->version;
  return true;
}

// The menu's version alone, without its items; false when it is not a live menu.
bool MenuVersion(uintptr_t menu, uint64_t* version) {
  Guard g(St().mu);
  winimpl::MenuRec* m = winimpl::MenuOf(menu);
  if (!m) return false;
  *version = m->version;
  return true;
}

bool MenuLive(uintptr_t menu) {
  uint64_t version;
  return MenuVersion(menu, &version);
}

// Sizes each item: owner-drawn ones by asking owner (WM_MEASUREITEM).
void Measure(HWND owner, std::vector<Item>& items, bool bar) {
  // A memory DC just for measuring text. If there is none, captions count as 0 wide and the items
  // keep their padding and height.
  HDC dc = CreateCompatibleDC(nullptr);
  for (Item& it : items) {
    if (it.flags & MF_SEPARATOR) {
      // On a bar a separator takes no room.
      it.size = SIZE{bar ? 0 : 1, bar ? 0 : kSeparator};
    } else if (it.flags & MF_OWNERDRAW) {
      // The size starts at 0, so an owner that does not answer gets an empty item. The owner's
      // code runs here and may change the menu; items is a copy, which that does not touch.
      MEASUREITEMSTRUCT mis{ODT_MENU, 0, UINT(it.id), 0, 0, it.data};
      SendMessage(owner, WM_MEASUREITEM, 0, reinterpret_cast<LPARAM>(&mis));
      // The owner's figures are limited while still unsigned, so a huge value cannot turn into a
      // negative size.
      it.size = SIZE{int(std::min<UINT>(mis.itemWidth, 4000)), int(std::min<UINT>(mis.itemHeight, 1000))};
    } else {
      size_t tab = it.text.find(u'\t');
      int at;
      std::u16string caption = Plain(it.text.substr(0, tab), &at);
      std::u16string accel = tab == std::u16string::npos ? u"" : it.text.substr(tab + 1);
      HFONT font = MenuFont(it.isDefault);
      HGDIOBJ old = dc ? SelectObject(dc, font) : nullptr;
      SIZE c{}, a{};
      if (dc) {
        GetTextExtentPoint32W(dc, caption.c_str(), int(caption.size()), &c);
        if (!accel.empty()) GetTextExtentPoint32W(dc, accel.c_str(), int(accel.size()), &a);
        // The old font goes back in before the delete below, as a font must not be deleted while
        // selected in a DC.
        SelectObject(dc, old);
      }
      DeleteObject(font);
      // A bar caption 30 wide makes an item of 42. In a pop-up, a caption of 50 with an
      // accelerator of 40 makes 16 + 50 + 12 + 40 + 16 = 134.
      if (bar)
        it.size = SIZE{c.cx + 2 * kBarPad, GetSystemMetrics(SM_CYMENU)};
      else
        it.size = SIZE{kCheckColumn + c.cx + (accel.empty() ? 0 : kAccelGap + a.cx) + kRightColumn,
                       GetSystemMetrics(SM_CYMENU) - 1};
    }
  }
  if (dc) DeleteDC(dc);
}

// Lays a bar's items out in lines width wide from (left, top); answers its height.
int LayOutBar(std::vector<Item>& items, int left, int top, int width) {
  // Even a bar without items answers the height of one line.
  int line = GetSystemMetrics(SM_CYMENU);
  int x = 0, y = 0, lineHeight = line;
  size_t lineStart = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    Item& it = items[i];
    // Widths 60, 30 and 40 in a bar of 100: the first two fill 90, the third starts a new line.
    // The test for x > 0 lets an item wider than the bar have a line to itself without an empty
    // line before it.
    if (x > 0 && x + it.size.cx > width) {
      // The line's height is known only when it ends, so its items are stretched to it now. The
      // last line gets the same after the loop.
      for (size_t j = lineStart; j < i; ++j) items[j].rect.bottom = top + y + lineHeight;
      y += lineHeight, x = 0, lineHeight = line, lineStart = i;
    }
    lineHeight = std::max<int>(lineHeight, it.size.cy);
    it.rect = RECT{left + x, top + y, left + x + it.size.cx, top + y + it.size.cy};
    x += it.size.cx;
  }
  for (size_t j = lineStart; j < items.size(); ++j) items[j].rect.bottom = top + y + lineHeight;
  return y + lineHeight;
}

// Lays a pop-up's items out one under another; answers its window size.
SIZE LayOutPopup(std::vector<Item>& items) {
  // The widest item sets the width of them all, so the highlight and the accelerators line up.
  int width = kMinPopupWidth;
  for (const Item& it : items) width = std::max<int>(width, it.size.cx);
  int y = kEdge;
  for (Item& it : items) {
    it.rect = RECT{kEdge, y, kEdge + width, y + it.size.cy};
    y += it.size.cy;
  }
  // Two items 134 wide and 18 high: y ends at 3 + 36 = 39, and the window is 140 by 42.
  return SIZE{width + 2 * kEdge, y + kEdge};
}

// Draws the mark from columns one pixel wide and three high: three stepping down, then four
// stepping up.
void DrawCheck(HDC dc, RECT r, COLORREF ink) {
  int cx = r.left + kCheckColumn / 2, cy = (r.top + r.bottom) / 2;
  for (int i = 0; i < 3; ++i) Fill(dc, RECT{cx - 3 + i, cy - 1 + i, cx - 2 + i, cy + 2 + i}, ink);
  for (int i = 0; i < 4; ++i) Fill(dc, RECT{cx + i, cy + 1 - i, cx + 1 + i, cy + 4 - i}, ink);
}

// Four columns, 7, 5, 3 and 1 high, make a triangle that points right.
void DrawArrow(HDC dc, RECT r, COLORREF ink) {
  int x = r.right - kRightColumn / 2 - 2, cy = (r.top + r.bottom) / 2;
  for (int i = 0; i < 4; ++i) Fill(dc, RECT{x + i, cy - 3 + i, x + i + 1, cy + 4 - i}, ink);
}

// Draws one item of menu into dc at it.rect.
void DrawItem(HWND owner, HDC dc, uintptr_t menu, const Item& it, bool selected, bool bar) {
  RECT r = it.rect;
  if (it.flags & MF_OWNERDRAW) {
    // The background is filled first, so an owner that paints part of the item, or nothing, does
    // not leave old pixels.
    Fill(dc, r, kFace);
    UINT state = (selected ? ODS_SELECTED : 0) | (Greyed(it) ? ODS_GRAYED : 0) |
                 ((it.flags & MF_CHECKED) ? ODS_CHECKED : 0) | (it.isDefault ? ODS_DEFAULT : 0);
    // For menu items the window field of DRAWITEMSTRUCT carries the menu's handle.
    DRAWITEMSTRUCT dis{ODT_MENU, 0,  UINT(it.id), ODA_DRAWENTIRE, state, reinterpret_cast<HWND>(menu),
                       dc,       r,  it.data};
    SendMessage(owner, WM_DRAWITEM, 0, reinterpret_cast<LPARAM>(&dis));
    return;
  }
  if (it.flags & MF_SEPARATOR) {
    Fill(dc, r, kFace);
    // Two lines one pixel high, dark above light, look like a groove in the middle of the item.
    int y = (r.top + r.bottom) / 2 - 1;
    Fill(dc, RECT{r.left + 1, y, r.right - 1, y + 1}, kShadow);
    Fill(dc, RECT{r.left + 1, y + 1, r.right - 1, y + 2}, kLight);
    return;
  }
  Fill(dc, r, selected ? kHighlight : kFace);
  size_t tab = it.text.find(u'\t');
  int at;
  std::u16string caption = Plain(it.text.substr(0, tab), &at);
  std::u16string accel = tab == std::u16string::npos ? u"" : it.text.substr(tab + 1);
  HFONT font = MenuFont(it.isDefault);
  HGDIOBJ old = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  int x = bar ? r.left + kBarPad : r.left + kCheckColumn;
  int y = r.top + (r.bottom - r.top - tm.tmHeight) / 2;
  // Greyed wins over selected: a greyed item keeps its shadow ink on the highlight.
  COLORREF ink = Greyed(it) ? kShadow : selected ? kHighlightText : kText;
  // Draws caption, accelerator and underline moved by dx both ways, so the second, offset copy of
  // a greyed item covers all three parts.
  auto text = [&](int dx, COLORREF c) {
    SetTextColor(dc, c);
    ExtTextOutW(dc, x + dx, y + dx, ETO_CLIPPED, &r, caption.c_str(), UINT(caption.size()), nullptr);
    if (!accel.empty()) {
      SIZE a{};
      GetTextExtentPoint32W(dc, accel.c_str(), int(accel.size()), &a);
      // The accelerator ends where the arrow column begins, whatever its length, so a pop-up's
      // accelerators share a right edge.
      ExtTextOutW(dc, r.right - kRightColumn - a.cx + dx, y + dx, ETO_CLIPPED, &r, accel.c_str(),
                  UINT(accel.size()), nullptr);
    }
    if (at >= 0) {
      // The underline starts after the width of the text before the marked character and is as
      // wide as that character.
      SIZE before{}, ch{};
      GetTextExtentPoint32W(dc, caption.c_str(), at, &before);
      GetTextExtentPoint32W(dc, caption.c_str() + at, 1, &ch);
      int uy = y + tm.tmAscent + 1 + dx;
      Fill(dc, RECT{x + before.cx + dx, uy, x + before.cx + ch.cx + dx, uy + 1}, c);
    }
  };
  // The light copy goes first, one pixel right and down, and the shadow text over it. On the
  // highlight it is left out.
  if (Greyed(it) && !selected) text(1, kLight);  // etched
  text(0, ink);
  // Bar items get neither check mark nor arrow; their layout has no columns for them.
  if (!bar && (it.flags & MF_CHECKED)) DrawCheck(dc, r, ink);
  if (!bar && (it.flags & MF_POPUP)) DrawArrow(dc, r, ink);
  SelectObject(dc, old);
  DeleteObject(font);
}

// ---- The menu bar -----------------------------------------------------------------------

struct Bar {
  uintptr_t menu = 0;
  RECT rect{};  // window coordinates as last drawn
  int sel = -1;
};

// A copy of the bar's state taken under the lock. Menu 0 stands for no bar: no such window, a
// child window, or a window without a menu.
Bar BarOf(HWND hwnd) {
  Guard g(St().mu);
  Window* w = Win(WinId(hwnd));
  UiWindow* u = Rec(w);
  if (!u || w->parent) return Bar{};
  return Bar{u->menu, u->barRect, u->barSel};
}

// Answers 0 without a live menu, so such a frame gives no room to a bar. The width is at least 1
// to keep the layout in range for a window squeezed to nothing.
int BarHeight(HWND hwnd, int width) {
  Bar b = BarOf(hwnd);
  std::vector<Item> items;
  uint64_t version;
  if (!b.menu || !ReadMenu(b.menu, &items, &version)) return 0;
  Measure(hwnd, items, true);
  return LayOutBar(items, 0, 0, std::max(width, 1));
}

void DrawBar(HWND hwnd, HDC dc, const RECT& rect) {
  {
    Guard g(St().mu);
    // The rectangle is stored before drawing because BarItems, and with it hit tests and the menu
    // loop, lays the items out from it. The lock ends with this block, as measuring and drawing
    // send messages to the window.
    if (UiWindow* u = Rec(WinId(hwnd))) u->barRect = rect;
  }
  Bar b = BarOf(hwnd);
  std::vector<Item> items;
  uint64_t version;
  if (!b.menu || !ReadMenu(b.menu, &items, &version)) return;
  Measure(hwnd, items, true);
  LayOutBar(items, rect.left, rect.top, rect.right - rect.left);
  for (size_t i = 0; i < items.size(); ++i)
    DrawItem(hwnd, dc, b.menu, items[i], int(i) == b.sel, true);
}

// The bar's items laid out in screen coordinates.
std::vector<Item> BarItems(HWND hwnd, uintptr_t* menu, uint64_t* version) {
  Bar b = BarOf(hwnd);
  std::vector<Item> items;
  *menu = b.menu;
  // The menu is set even when no items are read, but the version is not: callers must look at the
  // menu or the items first.
  if (!b.menu || !ReadMenu(b.menu, &items, version)) return {};
  RECT win{};
  GetWindowRect(hwnd, &win);
  Measure(hwnd, items, true);
  // The stored rectangle is relative to the window, so the window's present origin is added.
  LayOutBar(items, win.left + b.rect.left, win.top + b.rect.top, b.rect.right - b.rect.left);
  return items;
}

int HitBar(HWND hwnd, POINT screen) {
  uintptr_t menu;
  uint64_t version;
  std::vector<Item> items = BarItems(hwnd, &menu, &version);
  for (size_t i = 0; i < items.size(); ++i)
    if (Contains(items[i].rect, screen)) return int(i);
  return -1;
}

void SetBarSel(HWND hwnd, int sel) {
  {
    Guard g(St().mu);
    UiWindow* u = Rec(WinId(hwnd));
    // An unchanged selection costs no redraw; callers may repeat it freely.
    if (!u || u->barSel == sel) return;
    u->barSel = sel;
  }
  // Drawn after the lock is released, since drawing calls back into DrawBar, which takes it.
  DrawFrame(hwnd);
}

// ---- The menu loop ------------------------------------------------------------------------

// One menu shown: the bar (level 0 of a bar's loop) or a pop-up.
struct Level {
  uintptr_t menu = 0;
  bool bar = false;
  HWND wnd = nullptr;  // the pop-up's window
  HWND owner = nullptr;
  // Private copy of the menu's items; Refresh replaces it when the version moves on.
  std::vector<Item> items;
  uint64_t version = 0;
  int sel = -1;
  RECT screen{};  // the pop-up's window rectangle
};

struct Loop {
  HWND owner = nullptr;
  bool system = false;
  bool tpm = false;
  UINT flags = 0;
  // The first is the bar or the first pop-up; each later one is the sub-menu opened from the one
  // before. Held by pointer, so a Level stays at its address while the vector grows: the pop-up's
  // window and references in the functions below rely on that.
  std::vector<std::unique_ptr<Level>> levels;
  bool done = false;
  // Set together with cmd by Choose. Ending the loop with done alone is a cancel.
  bool chosen = false;
  UINT_PTR cmd = 0;
};

// One loop at a time for each thread; Running sets and clears it.
thread_local Loop* tLoop = nullptr;

LRESULT PopupProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  switch (msg) {
    // A click on a pop-up must not take activation from the owner.
    case WM_MOUSEACTIVATE: return MA_NOACTIVATE;
    // WM_PAINT fills the whole client area, so erasing before it would just flicker.
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      // Null until ShowPopup has stored the level; a paint before that only validates the window.
      auto* level = reinterpret_cast<Level*>(GetWindowLongPtr(h, GWLP_USERDATA));
      if (level) {
        RECT c{};
        GetClientRect(h, &c);
        Fill(dc, c, kFace);
        Fill(dc, RECT{0, 0, c.right, 1}, kFace);
        Fill(dc, RECT{0, 0, 1, c.bottom}, kFace);
        // The raised border: light lines at top and left, then shadow and dark ones at bottom and
        // right. The later fills win at the corners where they meet.
        Fill(dc, RECT{1, 1, c.right - 1, 2}, kLight);
        Fill(dc, RECT{1, 1, 2, c.bottom - 1}, kLight);
        Fill(dc, RECT{0, c.bottom - 1, c.right, c.bottom}, kDark);
        Fill(dc, RECT{c.right - 1, 0, c.right, c.bottom}, kDark);
        Fill(dc, RECT{1, c.bottom - 2, c.right - 1, c.bottom - 1}, kShadow);
        Fill(dc, RECT{c.right - 2, 1, c.right - 1, c.bottom - 1}, kShadow);
        for (size_t i = 0; i < level->items.size(); ++i)
          DrawItem(level->owner, dc, level->menu, level->items[i], int(i) == level->sel, false);
      }
      EndPaint(h, &ps);
      return 0;
    }
    default: return DefWindowProc(h, msg, w, l);
  }
}

void RegisterPopupClass() {
  // The class is shared by the threads of the process, so it is registered once, by whichever
  // opens a pop-up first.
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASS c{0, PopupProc, kPopupClass};
    RegisterClass(&c);
  });
}

void Repaint(Loop& L, Level& lv) {
  if (lv.bar) {
    SetBarSel(L.owner, lv.sel);
  } else if (lv.wnd) {
    InvalidateRect(lv.wnd, nullptr, 0);
    // Paints at once instead of waiting for the queue to run empty, so the highlight keeps up with
    // the mouse.
    UpdateWindow(lv.wnd);
  }
}

void Select(Loop& L, Level& lv, int sel) {
  if (lv.sel == sel) return;
  lv.sel = sel;
  Repaint(L, lv);
}

// Closes the levels from n on.
void CloseFrom(Loop& L, size_t n) {
  while (L.levels.size() > n) {
    // The deepest level goes first. It leaves the list before its window is destroyed, so code run
    // by the destruction does not see it there; the local pointer keeps the Level alive until its
    // window, which points to it, is gone.
    std::unique_ptr<Level> lv = std::move(L.levels.back());
    L.levels.pop_back();
    if (lv->wnd) DestroyWindow(lv->wnd);
  }
}

// Shows menu as a pop-up with its top-left at a screen point (moved to stay
// on the screen; avoid: a rectangle it should not cover when moved up).
bool ShowPopup(Loop& L, uintptr_t menu, int index, POINT at, const RECT* beside) {
  // Sent before the items are read, so that the owner can still fill or change the menu. The high
  // word is 1 for the system menu.
  SendMessage(L.owner, WM_INITMENUPOPUP, WPARAM(menu), MAKELPARAM(index, L.system ? 1 : 0));
  auto lv = std::make_unique<Level>();
  lv->menu = menu;
  lv->owner = L.owner;
  // The owner may have destroyed the menu while handling the message; then nothing is shown.
  if (!ReadMenu(menu, &lv->items, &lv->version)) return false;
  Measure(L.owner, lv->items, false);
  SIZE size = LayOutPopup(lv->items);
  int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  // On a screen 800 wide, a pop-up of 140 at x 750 moves to 460 when it can stand left of a parent
  // at 600; without a parent, or without room there, it is pushed back to 660.
  if (at.x + size.cx > sw)
    at.x = beside && beside->left - size.cx >= 0 ? beside->left - size.cx : std::max(0, sw - size.cx);
  // Too low, it is moved up until its bottom meets the screen's. One taller than the screen starts
  // at 0, so its top shows.
  if (at.y + size.cy > sh) at.y = std::max(0, sh - size.cy);
  RegisterPopupClass();
  HWND wnd = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kPopupClass, nullptr, WS_POPUP,
                             at.x, at.y, size.cx, size.cy, L.owner, nullptr, nullptr, nullptr);
  if (!wnd) return false;
  lv->wnd = wnd;
  lv->screen = RECT{at.x, at.y, at.x + size.cx, at.y + size.cy};
  // Stored before the window is shown, because painting reads it. The pointer stays good when the
  // level moves into the list: just the unique_ptr moves.
  SetWindowLongPtr(wnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(lv.get()));
  L.levels.push_back(std::move(lv));
  // Shown without activation: the owner keeps the focus, and keys go on reaching its thread.
  ShowWindow(wnd, SW_SHOWNOACTIVATE);
  UpdateWindow(wnd);
  return true;
}

// The first selectable item from i on in direction step, wrapping; -1 for none.
int Next(const Level& lv, int i, int step) {
  int n = int(lv.items.size());
  for (int k = 0; k < n; ++k) {
    // Adding n keeps the remainder from going negative: with 4 items, 0 and step -1 give 3, and -1
    // with step 1 gives 0. After n tries i itself has been tried too. An empty menu skips the loop
    // and answers -1.
    i = ((i + step) % n + n) % n;
    if (Selectable(lv.items[size_t(i)])) return i;
  }
  return -1;
}

// Opens the sub-menu of the selected item of level n (closing what is beyond it).
void OpenSub(Loop& L, size_t n, bool selectFirst) {
  // Deeper levels close even if the selected item has no sub-menu, so moving onto a plain item
  // shuts its neighbour's.
  CloseFrom(L, n + 1);
  Level& lv = *L.levels[n];
  if (lv.sel < 0) return;
  const Item it = lv.items[size_t(lv.sel)];
  if (!(it.flags & MF_POPUP) || Greyed(it)) return;
  RECT r = it.rect;
  if (!lv.bar) r = Offset(r, lv.screen.left, lv.screen.top);
  // Under a bar item the pop-up hangs from its lower left corner. Beside a pop-up it overlaps the
  // border by 3 and starts 3 higher, which puts its first item level with the one that opened it.
  POINT at = lv.bar ? POINT{r.left, r.bottom} : POINT{lv.screen.right - kEdge, r.top - kEdge};
  if (!ShowPopup(L, it.id, lv.sel, at, lv.bar ? nullptr : &lv.screen)) return;
  // For the keyboard, which needs a selection to go on from; the mouse passes false.
  if (selectFirst) Select(L, *L.levels.back(), Next(*L.levels.back(), -1, 1));
}

void Choose(Loop& L, const Item& it) {
  // Greyed items, separators and sub-menus choose nothing, and the loop goes on.
  if (Greyed(it) || !Selectable(it) || (it.flags & MF_POPUP)) return;
  // The command is just noted; whoever started the loop posts or returns it after the menus are
  // closed.
  L.chosen = true;
  L.cmd = it.id;
  L.done = true;
}

// Enter, or a mnemonic: open a sub-menu or choose.
void Activate(Loop& L, size_t n) {
  Level& lv = *L.levels[n];
  if (lv.sel < 0) return;
  if (lv.items[size_t(lv.sel)].flags & MF_POPUP)
    OpenSub(L, n, true);
  else
    Choose(L, lv.items[size_t(lv.sel)]);
}

void Mnemonic(Loop& L, char16_t ch) {
  // Characters belong to the deepest level shown, the bar included when nothing is open.
  size_t n = L.levels.size() - 1;
  Level& lv = *L.levels[n];
  for (size_t i = 0; i < lv.items.size(); ++i) {
    const Item& it = lv.items[i];
    // The first match wins. A greyed match is selected and ends the search, though Activate then
    // does nothing with it.
    if ((it.flags & (MF_SEPARATOR | MF_OWNERDRAW)) || MnemonicOf(it.text) != Lower(ch)) continue;
    Select(L, lv, int(i));
    Activate(L, n);
    return;
  }
  UINT flags = (lv.bar ? 0 : MF_POPUP) | (L.system ? MF_SYSMENU : 0);
  // No item matched, so the owner is asked: the high word of its answer says what to do, the low
  // word is an item's index.
  LRESULT r = SendMessage(L.owner, WM_MENUCHAR, MAKEWPARAM(ch, flags), LPARAM(lv.menu));
  if (n >= L.levels.size()) return;  // the owner closed levels meanwhile
  size_t item = LOWORD(r);
  switch (HIWORD(r)) {
    case MNC_CLOSE: L.done = true; break;
    case MNC_EXECUTE:
    case MNC_SELECT:
      // The index comes from the owner and is checked against the items before use.
      if (item < lv.items.size() && Selectable(lv.items[item])) {
        Select(L, lv, int(item));
        if (HIWORD(r) == MNC_EXECUTE) Activate(L, n);
      }
      break;
    default: MessageBeep(0); break;
  }
}

// A key; false for one that may type a character.
bool Key(Loop& L, WPARAM vk) {
  // Keys act on the deepest level; Run calls this only while there is at least one.
  size_t n = L.levels.size() - 1;
  Level& top = *L.levels[n];
  bool barLoop = L.levels[0]->bar;
  switch (vk) {
    case VK_MENU:
    case VK_F10: L.done = true; return true;
    // Steps back one level, and from the first level leaves the loop.
    case VK_ESCAPE:
      if (n == 0) {
        L.done = true;
      } else {
        CloseFrom(L, n);
        if (n == 1 && barLoop) Repaint(L, *L.levels[0]);
      }
      return true;
    case VK_UP:
    case VK_DOWN:
      // On the bar both keys open the selected item. In a pop-up without a selection, Up starts
      // from 0 so that it wraps to the last: of 5 items that is 4, where starting from -1 would
      // give 3.
      if (top.bar)
        OpenSub(L, n, true);
      else
        Select(L, top, Next(top, top.sel < 0 && vk == VK_UP ? 0 : top.sel, vk == VK_DOWN ? 1 : -1));
      return true;
    case VK_LEFT:
    case VK_RIGHT: {
      int step = vk == VK_RIGHT ? 1 : -1;
      // With no pop-up open, the arrows move along the bar without opening anything.
      if (top.bar) {
        Select(L, top, Next(top, top.sel, step));
        return true;
      }
      if (vk == VK_RIGHT && top.sel >= 0 && (top.items[size_t(top.sel)].flags & MF_POPUP) &&
          !Greyed(top.items[size_t(top.sel)])) {
        OpenSub(L, n, true);
        return true;
      }
      // Left in a nested sub-menu goes back to its parent. From level 1 of a bar's loop it falls
      // through to the neighbour on the bar, as Right does on an item without a sub-menu.
      if (vk == VK_LEFT && n >= 2) {
        CloseFrom(L, n);
        return true;
      }
      if (barLoop) {  // the neighbour on the bar, opened
        // This destroys the level that top refers to, so top must not be used from here on.
        CloseFrom(L, 1);
        Level& bar = *L.levels[0];
        bar.sel = Next(bar, bar.sel, step);
        Repaint(L, bar);
        OpenSub(L, 0, true);
      }
      return true;
    }
    case VK_RETURN: Activate(L, n); return true;
    // Run then translates the key, and the character comes back as WM_CHAR for Mnemonic.
    default: return false;
  }
}

// The level and item at a screen point: the topmost pop-up first; level -1 outside.
std::pair<int, int> Hit(Loop& L, POINT pt) {
  // Searched from the deepest level, because a sub-menu lies over the border of its parent.
  for (size_t k = L.levels.size(); k-- > 0;) {
    Level& lv = *L.levels[k];
    if (lv.bar) {
      for (size_t i = 0; i < lv.items.size(); ++i)
        if (Contains(lv.items[i].rect, pt)) return {int(k), int(i)};
      continue;
    }
    if (!Contains(lv.screen, pt)) continue;
    POINT p{pt.x - lv.screen.left, pt.y - lv.screen.top};
    for (size_t i = 0; i < lv.items.size(); ++i)
      if (Contains(lv.items[i].rect, p)) return {int(k), int(i)};
    // On a border, or between items: the point belongs to this pop-up, and levels beneath it are
    // not tried.
    return {int(k), -1};
  }
  return {-1, -1};
}

void Mouse(Loop& L, const MSG& m) {
  UINT msg = m.message;
  // The right button counts in the bar's and the system menu's loops, but under TrackPopupMenu
  // just with TPM_RIGHTBUTTON.
  bool rightOk = !L.tpm || (L.flags & TPM_RIGHTBUTTON);
  bool down = msg == WM_LBUTTONDOWN || msg == WM_NCLBUTTONDOWN ||
              (rightOk && (msg == WM_RBUTTONDOWN || msg == WM_NCRBUTTONDOWN));
  bool up = msg == WM_LBUTTONUP || msg == WM_NCLBUTTONUP ||
            (rightOk && (msg == WM_RBUTTONUP || msg == WM_NCRBUTTONUP));
  bool move = msg == WM_MOUSEMOVE || msg == WM_NCMOUSEMOVE;
  auto [k, i] = Hit(L, m.pt);
  if (move) {
    // Off the items, the deepest pop-up loses its highlight. Parents keep theirs, since it marks
    // the path to the open sub-menu.
    if (k < 0 || i < 0) {
      Level& top = *L.levels.back();
      if (!top.bar && (k < 0 || k == int(L.levels.size()) - 1)) Select(L, top, -1);
      return;
    }
    Level& lv = *L.levels[size_t(k)];
    // Moving within the selected item leaves its open sub-menu alone.
    if (lv.sel == i) return;
    // On the bar, passing over an item opens it only if a pop-up is already open; otherwise just
    // the highlight moves. In a pop-up, resting on an item opens its sub-menu in either case.
    bool tracking = L.levels.size() > size_t(k) + 1;
    Select(L, lv, Selectable(lv.items[size_t(i)]) ? i : -1);
    if (!lv.bar || tracking) OpenSub(L, size_t(k), false);
    return;
  }
  if (down) {
    // A press outside the menus cancels, and the click is not passed on.
    if (k < 0) {
      L.done = true;
      return;
    }
    Level& lv = *L.levels[size_t(k)];
    if (lv.bar && i >= 0) {
      if (lv.sel == i && L.levels.size() > 1) {
        L.done = true;  // the open item again: closed
        return;
      }
      Select(L, lv, i);
      OpenSub(L, size_t(k), false);
    }
    // A press on a pop-up's item does nothing yet. The choice falls on release, so press, drag and
    // release works as well as two clicks.
    return;
  }
  if (up && k >= 0 && i >= 0) {
    Level& lv = *L.levels[size_t(k)];
    const Item it = lv.items[size_t(i)];
    // Releasing over a sub-menu's item leaves it open; releasing elsewhere is ignored.
    if (!(it.flags & MF_POPUP)) Choose(L, it);
  }
}

// Whether the owner and every menu shown are still alive.
bool Alive(Loop& L) {
  if (!IsWindow(L.owner)) return false;
  for (auto& lv : L.levels)
    if (!MenuLive(lv->menu)) return false;
  return true;
}

// Menus changed while shown are laid out and drawn again.
void Refresh(Loop& L) {
  for (size_t k = 0; k < L.levels.size(); ++k) {
    Level& lv = *L.levels[k];
    uint64_t version;
    // Runs for every message of the loop: the items are copied only once changed.
    if (!MenuVersion(lv.menu, &version) || version == lv.version) continue;
    std::vector<Item> items;
    if (!ReadMenu(lv.menu, &items, &version)) continue;
    if (lv.bar) {
      // Drawn first, because BarItems lays out from the rectangle of the last drawing.
      DrawMenuBar(L.owner);
      uintptr_t menu;
      items = BarItems(L.owner, &menu, &version);
    } else {
      Measure(L.owner, items, false);
      SIZE size = LayOutPopup(items);
      // The top left corner stays where it is and the window grows or shrinks from there; hit
      // tests use this rectangle, so it must follow.
      lv.screen.right = lv.screen.left + size.cx;
      lv.screen.bottom = lv.screen.top + size.cy;
      SetWindowPos(lv.wnd, nullptr, 0, 0, size.cx, size.cy,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    lv.items = std::move(items);
    // This is the version the copy was read with. A change made by the owner while measuring
    // therefore shows as a difference on the next round.
    lv.version = version;
    // The selection stays at its index and not with its item; past the new end it is dropped.
    if (lv.sel >= int(lv.items.size())) lv.sel = -1;
    // A sub-menu no longer under its item closes.
    if (k + 1 < L.levels.size() &&
        (lv.sel < 0 || !(lv.items[size_t(lv.sel)].flags & MF_POPUP) ||
         lv.items[size_t(lv.sel)].id != L.levels[k + 1]->menu))
      CloseFrom(L, k + 1);
    if (lv.bar)
      SetBarSel(L.owner, lv.sel);
    else if (lv.wnd) {
      InvalidateRect(lv.wnd, nullptr, 0);
      UpdateWindow(lv.wnd);
    }
  }
}

// Runs the loop until a choice, a cancel, a quit, or a menu or the owner going away.
void Run(Loop& L) {
  HWND owner = L.owner;
  // The capture brings mouse messages here even when the pointer is over other windows, so a click
  // outside can close the menu.
  SetCapture(owner);
  bool quit = false;
  int quitCode = 0;
  while (!L.done && !L.levels.empty()) {
    // Checked before Refresh, which skips menus that are gone. A choice made before counts for
    // nothing then.
    if (!Alive(L)) {
      L.chosen = false;
      break;
    }
    Refresh(L);
    // Refresh may have run the owner's code, so the state is looked at again before waiting.
    // Someone else taking the capture cancels the menu.
    if (L.done || L.levels.empty() || GetCapture() != owner) break;
    MSG m{};
    // Zero means WM_QUIT. It is held back until the menus are closed and then posted again, so
    // that the program's own loop still ends with the same code.
    if (!GetMessage(&m, nullptr, 0, 0)) {
      quit = true;
      quitCode = int(m.wParam);
      break;
    }
    UINT msg = m.message;
    if (msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN) {
      if (!Key(L, m.wParam)) TranslateMessage(&m);
    } else if (msg == WM_CHAR || msg == WM_SYSCHAR) {
      // Control characters such as those of Enter and Escape are dropped; Key has dealt with them
      // already.
      if (m.wParam >= 0x20) Mnemonic(L, char16_t(m.wParam));
    } else if ((msg >= WM_MOUSEMOVE && msg <= WM_MOUSEWHEEL) ||
               (msg >= WM_NCMOUSEMOVE && msg <= WM_NCMBUTTONDBLCLK)) {
      // Mouse messages are not dispatched, so windows beneath the menus do not react to them.
      Mouse(L, m);
    } else if (msg >= WM_KEYDOWN && msg <= WM_SYSCHAR + 3) {
      // key releases and dead keys belong to the menu
    } else {
      // Paints, timers and other messages still reach their windows while the menu is open.
      DispatchMessage(&m);
    }
  }
  // The last message may have destroyed the owner or a menu. This must come before the levels are
  // closed, as it goes through their menus.
  if (!Alive(L)) L.chosen = false;
  CloseFrom(L, 0);
  if (IsWindow(owner)) SetBarSel(owner, -1);
  // Released only if still ours; by now it may belong to another window.
  if (GetCapture() == owner) ReleaseCapture();
  if (quit) PostQuitMessage(quitCode);
}

// Runs a loop L made ready by start; answers whether it may begin.
struct Running {
  // Claims the thread's loop slot; ok is false when a menu is already being tracked on this
  // thread.
  explicit Running(Loop* l) : ok(!tLoop) {
    if (ok) tLoop = l;
  }
  ~Running() {
    // A refused instance must not clear the slot of the loop that is running.
    if (ok) tLoop = nullptr;
  }
  bool ok;
};

bool OwnedHere(HWND hwnd) {
  Guard g(St().mu);
  Window* w = Win(WinId(hwnd));
  return w && w->owner.get() == winimpl::SelfHeld();
}

// ---- The interface of the non-client code --------------------------------------------

void TrackBar(HWND hwnd, BarStart how, POINT screen, char16_t mnemonic) {
  if (!OwnedHere(hwnd)) return;
  Loop L;
  // Declared after L, so the slot is cleared before L is destroyed.
  Running running(&L);
  if (!running.ok) return;
  L.owner = hwnd;
  auto bar = std::make_unique<Level>();
  bar->bar = true;
  bar->owner = hwnd;
  // Fills the menu and version as well; both are of use only when the checks below pass.
  bar->items = BarItems(hwnd, &bar->menu, &bar->version);
  if (!bar->menu || !MenuLive(bar->menu)) return;
  if (bar->items.empty()) return;
  L.levels.push_back(std::move(bar));
  SendMessage(hwnd, WM_ENTERMENULOOP, 0, 0);
  // The owner's handler may have destroyed the window. The same test stands before each later
  // message to it.
  if (IsWindow(hwnd)) {
    switch (how) {
      case BarStart::kClick: {
        auto [k, i] = Hit(L, screen);
        // A click that no longer meets an item ends the loop before it waits for a message; Run
        // then just cleans up.
        if (k == 0 && i >= 0) {
          Select(L, *L.levels[0], i);
          OpenSub(L, 0, false);
        } else {
          L.done = true;
        }
        break;
      }
      // Started by key, the first item is highlighted but not opened.
      case BarStart::kKey: Select(L, *L.levels[0], Next(*L.levels[0], -1, 1)); break;
      case BarStart::kMnemonic:
        Mnemonic(L, mnemonic);
        // No item took the character, so there is nothing to go on with and the loop ends.
        if (L.levels[0]->sel < 0) L.done = true;
        break;
    }
    Run(L);
  }
  if (IsWindow(hwnd)) SendMessage(hwnd, WM_EXITMENULOOP, 0, 0);
  // Posted and not sent, so the command is handled after the menus are closed and WM_EXITMENULOOP
  // has been seen.
  if (L.chosen && IsWindow(hwnd)) PostMessage(hwnd, WM_COMMAND, MAKEWPARAM(L.cmd, 0), 0);
}

// The system menu's move, size, minimise, maximise and restore items follow
// the window's state; the others are left as the program set them.
void FitSystemMenu(HWND hwnd, HMENU menu) {
  DWORD style = DWORD(GetWindowLongPtr(hwnd, GWL_STYLE));
  bool iconic = style & WS_MINIMIZE, zoomed = style & WS_MAXIMIZE;
  // Items are found by command id. One the program has removed is simply not found and nothing
  // changes. A maximised window with a sizing frame and both boxes ends with Restore and Minimize
  // enabled and Move, Size and Maximize grey.
  auto set = [&](UINT cmd, bool on) { EnableMenuItem(menu, cmd, on ? MF_ENABLED : MF_GRAYED); };
  set(SC_RESTORE, iconic || zoomed);
  set(SC_MOVE, !zoomed);
  set(SC_SIZE, (style & WS_THICKFRAME) && !iconic && !zoomed);
  set(SC_MINIMIZE, (style & WS_MINIMIZEBOX) && !iconic);
  set(SC_MAXIMIZE, (style & WS_MAXIMIZEBOX) && !zoomed);
}

void TrackSystemMenu(HWND hwnd, POINT screen) {
  if (!OwnedHere(hwnd)) return;
  HMENU menu = GetSystemMenu(hwnd, 0);
  if (!menu) return;
  Loop L;
  Running running(&L);
  if (!running.ok) return;
  L.owner = hwnd;
  L.system = true;
  // Done before the owner hears of the menu, so what it sets in WM_INITMENUPOPUP has the last
  // word.
  FitSystemMenu(hwnd, menu);
  SendMessage(hwnd, WM_ENTERMENULOOP, 0, 0);
  // Run is skipped when the owner destroyed the window or the menu could not be shown; the closing
  // steps below still follow.
  if (IsWindow(hwnd) && ShowPopup(L, reinterpret_cast<uintptr_t>(menu), 0, screen, nullptr)) Run(L);
  CloseFrom(L, 0);
  if (IsWindow(hwnd)) SendMessage(hwnd, WM_EXITMENULOOP, 0, 0);
  if (L.chosen && IsWindow(hwnd))
    PostMessage(hwnd, WM_SYSCOMMAND, L.cmd, MAKELPARAM(screen.x, screen.y));
}

const NcMenu kMenu{BarHeight, DrawBar, HitBar, TrackBar, TrackSystemMenu};

// Installed when the layer loads.
struct Install {
  // Runs as a static constructor, handing the table to the non-client code; kMenu is static, so
  // the pointer stays good.
  Install() { InstallNcMenu(&kMenu); }
} gInstall;

}  // namespace

}  // namespace winui

using namespace winui;

BOOL DrawMenuBar(HWND hwnd) {
  if (!IsWindow(hwnd)) return Fail<BOOL>(winimpl::kErrInvalidWindow, 0);
  // Position and size stay; SWP_FRAMECHANGED has the frame worked out again, as a changed menu can
  // change the bar's height.
  SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  DrawFrame(hwnd);
  return 1;
}

HMENU GetMenu(HWND hwnd) {
  Guard g(St().mu);
  Window* w = Win(WinId(hwnd));
  UiWindow* u = Rec(w);
  if (!u) return Fail<HMENU>(winimpl::kErrInvalidWindow, nullptr);
  // A child window has no menu bar: the answer is null, and no error is set.
  return w->parent ? nullptr : reinterpret_cast<HMENU>(u->menu);
}

HMENU GetSystemMenu(HWND hwnd, BOOL revert) {
  uintptr_t id = WinId(hwnd);
  {
    Guard g(St().mu);
    UiWindow* u = Rec(id);
    if (!u) return Fail<HMENU>(winimpl::kErrInvalidWindow, nullptr);
    // Reverting drops the window's own copy with the program's changes. The answer is null even on
    // success, and the next call builds a new menu.
    if (revert) {
      if (u->sysMenu) winimpl::FreeMenu(u->sysMenu);
      u->sysMenu = 0;
      return nullptr;
    }
    if (u->sysMenu) return reinterpret_cast<HMENU>(u->sysMenu);
  }
  // Built after the lock is released, as the menu calls below take it themselves.
  bool child = GetWindowLongPtr(hwnd, GWL_STYLE) & WS_CHILD;
  HMENU menu = CreatePopupMenu();
  if (!menu) return nullptr;
  AppendMenuW(menu, MF_STRING, SC_RESTORE, u"&Restore");
  AppendMenuW(menu, MF_STRING, SC_MOVE, u"&Move");
  AppendMenuW(menu, MF_STRING, SC_SIZE, u"&Size");
  AppendMenuW(menu, MF_STRING, SC_MINIMIZE, u"Mi&nimize");
  AppendMenuW(menu, MF_STRING, SC_MAXIMIZE, u"Ma&ximize");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, SC_CLOSE, child ? u"&Close\tCtrl+F4" : u"&Close\tAlt+F4");
  if (child) {
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, SC_NEXTWINDOW, u"Nex&t\tCtrl+F6");
  }
  Guard g(St().mu);
  // The window may have gone while the lock was free, so its record is looked up again and not
  // kept from above. The new menu is freed if it finds no place.
  UiWindow* u = Rec(id);
  if (!u) {
    winimpl::FreeMenu(reinterpret_cast<uintptr_t>(menu));
    return Fail<HMENU>(winimpl::kErrInvalidWindow, nullptr);
  }
  if (u->sysMenu) {  // made meanwhile by another thread
    winimpl::FreeMenu(reinterpret_cast<uintptr_t>(menu));
    return reinterpret_cast<HMENU>(u->sysMenu);
  }
  // From here on the window's record holds the menu, and later calls answer the same handle.
  u->sysMenu = reinterpret_cast<uintptr_t>(menu);
  return menu;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND hwnd, const RECT*) {
  uintptr_t id = reinterpret_cast<uintptr_t>(menu);
  // Also the test for a live menu: -1 comes with the error already set.
  int count = GetMenuItemCount(menu);
  if (count < 0) return 0;  // 1401
  if (!IsWindow(hwnd)) return Fail<BOOL>(winimpl::kErrInvalidWindow, 0);
  if (!OwnedHere(hwnd)) return Fail<BOOL>(1408u, 0);
  // An empty menu is not shown, and no loop messages are sent for it.
  if (count == 0) return 0;
  Loop L;
  Running running(&L);
  if (!running.ok) return Fail<BOOL>(1446u, 0);
  L.owner = hwnd;
  L.tpm = true;
  L.flags = flags;
  // The 1 tells the owner that this loop is TrackPopupMenu's; bar and system menu send 0.
  SendMessage(hwnd, WM_ENTERMENULOOP, 1, 0);
  if (IsWindow(hwnd) && ShowPopup(L, id, 0, POINT{x, y}, nullptr)) Run(L);
  CloseFrom(L, 0);
  if (IsWindow(hwnd)) SendMessage(hwnd, WM_EXITMENULOOP, 1, 0);
  // The caller gets the command id itself and no WM_COMMAND is posted; 0 means nothing was chosen.
  if (flags & TPM_RETURNCMD) return L.chosen ? BOOL(L.cmd) : 0;
  if (L.chosen && IsWindow(hwnd)) PostMessage(hwnd, WM_COMMAND, MAKEWPARAM(L.cmd, 0), 0);
  // Without TPM_RETURNCMD a cancelled menu answers 1 too; a choice shows by its WM_COMMAND alone.
  return 1;
}
