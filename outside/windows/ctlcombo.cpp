// Combo boxes: the system class "combobox" (drop-down lists, owner-drawn items
// of their own heights) and its pop-up list. While the list is open the combo
// box holds the capture and the focus, so the thread's own loop drives it.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "windows/uiinternal.h"
#include "windows/uincmenu.h"
#include "windows/wingdi.h"

using winimpl::WinId;

namespace winui {

namespace {

// Keeps one Combo record for each window, made at WM_NCCREATE and taken out at WM_NCDESTROY, which
// ComboProc and ListProc look up through Of. ListProc paints and scrolls the pop-up, while
// ComboProc handles the keys and the mouse for both windows and turns screen points into items
// with ItemAt. Open makes the list window and Close destroys it; choices by the user go through
// Select, which tells the parent. Messages to the parent are handled before they return and may
// destroy the box, so Open and Close test the window again before going on.
constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kHighlight = RGB(0, 0, 128);
constexpr COLORREF kText = RGB(0, 0, 0);
constexpr COLORREF kGreyText = RGB(128, 128, 128);
constexpr int kEdge = 2;  // the field's sunken edge
const char16_t kListClass[] = u"ComboLBox";

// CB_ADDSTRING fills either text or data, depending on ownerDraw, and fixes height at that moment.
// Painting, hit testing and scrolling add up these stored heights, so the parent is not asked
// again.
struct Item {
  std::u16string text;
  ULONG_PTR data = 0;
  int height = 0;
};

// A combo box's state; used only on its owner thread.
struct Combo {
  std::vector<Item> items;
  // -1 while nothing is selected; otherwise an index into items.
  int sel = -1;
  // Set by CB_SETEXTENDEDUI: F4 no longer opens the list, and a plain Down opens it instead of
  // moving the selection.
  bool extended = false;
  bool ownerDraw = false;
  // Measured once in WM_CREATE. It is also the height of plain text items and the height first
  // offered to the parent for owner-drawn ones.
  int fieldItemHeight = 0;
  int listHeight = 0;  // the open list's most height, from the height the box was made
  // Non-null exactly while the list counts as open; the handlers test this to choose between the
  // open and the closed behaviour.
  HWND list = nullptr;
  int hot = -1;              // the item highlighted in the open list
  int top = 0;               // the first item the open list shows
  bool barTracking = false;  // the list's scroll bar holds the capture
};

// Held just for a look-up, an insertion or a removal, and not while messages are sent: Of takes it
// again for nearly every message, and a std::mutex must not be locked twice by one thread.
std::mutex gMu;
std::map<uintptr_t, std::unique_ptr<Combo>> gCombos;  // by window id; guarded by gMu

// The record of a combo box, or null. The record itself is its thread's.
Combo* Of(HWND hwnd) {
  std::lock_guard<std::mutex> lock(gMu);
  auto it = gCombos.find(WinId(hwnd));
  return it == gCombos.end() ? nullptr : it->second.get();
}

LRESULT ComboProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT ListProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// The one global object registers both classes in its constructor, as the library loads, so no
// set-up call is needed before a combo box is made.
struct Registrar {
  Registrar() {
    // With CS_DBLCLKS the second of two quick presses arrives as WM_LBUTTONDBLCLK, which is why
    // ComboProc treats that message like a plain press.
    WNDCLASS c{CS_DBLCLKS, ComboProc, u"combobox"};
    RegisterClassW(&c);
    WNDCLASS l{0, ListProc, kListClass};
    RegisterClassW(&l);
  }
} gRegistrar;

// Sends the control's id in the low word and the code in the high word. The parent may destroy the
// box or change it in its handler, so a caller must not use the record afterwards without
// checking.
void Notify(HWND hwnd, int code) {
  HWND parent = GetParent(hwnd);
  if (parent)
    SendMessage(parent, WM_COMMAND, MAKEWPARAM(GetWindowLongPtr(hwnd, GWLP_ID), code),
                LPARAM(hwnd));
}

// The height of an item of plain text in the dialogue font.
int TextItemHeight(HWND hwnd) {
  HDC dc = GetDC(hwnd);
  if (!dc) return 15;
  HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  SelectObject(dc, old);
  ReleaseDC(hwnd, dc);
  // Leaves one pixel above and below the text, matching the r.top + 1 in DrawOne: a text height of
  // 13 gives items of 15.
  return std::max<int>(1, tm.tmHeight + 2);
}

// Asks the parent for an item's height (itemID -1: the field's).
int MeasureItem(HWND hwnd, UINT itemID, ULONG_PTR data, int fallback) {
  // itemHeight starts as the fallback, so that height stands when there is no parent or the parent
  // leaves the field alone.
  MEASUREITEMSTRUCT m{ODT_COMBOBOX, UINT(GetWindowLongPtr(hwnd, GWLP_ID)), itemID, 0,
                      UINT(fallback), data};
  RECT r{};
  GetWindowRect(hwnd, &r);
  m.itemWidth = UINT(std::max(0L, long(r.right - r.left)));
  if (HWND parent = GetParent(hwnd)) SendMessage(parent, WM_MEASUREITEM, m.CtlID, LPARAM(&m));
  // At least one pixel, because ItemAt finds an item only where its height moves y past the point;
  // an item of height 0 could not be hit.
  return std::max(1, int(m.itemHeight));
}

// Draws one item into dc at r: by the parent for owner-drawn boxes, else its text.
void DrawOne(HWND hwnd, const Combo& c, HDC dc, int index, RECT r, UINT state) {
  if (c.ownerDraw) {
    // A field with nothing selected passes index -1, which reaches the parent as the largest UINT
    // with item data 0.
    DRAWITEMSTRUCT d{ODT_COMBOBOX, UINT(GetWindowLongPtr(hwnd, GWLP_ID)), UINT(index),
                     ODA_DRAWENTIRE, state, hwnd, dc, r,
                     index >= 0 && size_t(index) < c.items.size() ? c.items[size_t(index)].data : 0};
    if (HWND parent = GetParent(hwnd)) SendMessage(parent, WM_DRAWITEM, d.CtlID, LPARAM(&d));
    return;
  }
  bool selected = state & ODS_SELECTED;
  Fill(dc, r, selected ? kHighlight : (state & ODS_DISABLED) ? kFace : kWhite);
  // Tested after the fill, so that a field without a selection is still cleared.
  if (index < 0 || size_t(index) >= c.items.size()) return;
  const std::u16string& text = c.items[size_t(index)].text;
  HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, (state & ODS_DISABLED) ? kGreyText : selected ? kWhite : kText);
  ExtTextOutW(dc, r.left + 2, r.top + 1, ETO_CLIPPED, &r, text.c_str(), UINT(text.size()), nullptr);
  SelectObject(dc, old);
}

// ---- The field ---------------------------------------------------------------------------

void PaintField(HWND hwnd, Combo& c) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  if (!dc) return;
  RECT r{};
  GetClientRect(hwnd, &r);
  bool enabled = IsWindowEnabled(hwnd);
  bool focused = GetFocus() == hwnd;
  // Sunken edge: shadow and dark outside the top-left, light and face outside
  // the bottom-right.
  Fill(dc, RECT{r.left, r.top, r.right, r.top + 1}, kShadow);
  Fill(dc, RECT{r.left, r.top, r.left + 1, r.bottom}, kShadow);
  Fill(dc, RECT{r.left, r.bottom - 1, r.right, r.bottom}, kLight);
  Fill(dc, RECT{r.right - 1, r.top, r.right, r.bottom}, kLight);
  Fill(dc, RECT{r.left + 1, r.top + 1, r.right - 1, r.top + 2}, kDark);
  Fill(dc, RECT{r.left + 1, r.top + 1, r.left + 2, r.bottom - 1}, kDark);
  Fill(dc, RECT{r.left + 1, r.bottom - 2, r.right - 1, r.bottom - 1}, kFace);
  Fill(dc, RECT{r.right - 2, r.top + 1, r.right - 1, r.bottom - 1}, kFace);
  RECT in{r.left + kEdge, r.top + kEdge, r.right - kEdge, r.bottom - kEdge};
  // The button.
  RECT button{std::max(in.left, in.right - GetSystemMetrics(SM_CXVSCROLL)), in.top, in.right,
              in.bottom};
  // The button looks pressed for as long as the list is open, not just while the mouse is down.
  bool pressed = c.list != nullptr;
  Fill(dc, button, kFace);
  if (pressed) {
    HBRUSH b = CreateSolidBrush(kShadow);
    FrameRect(dc, &button, b);
    DeleteObject(b);
  } else {
    Fill(dc, RECT{button.left, button.top, button.right, button.top + 1}, kFace);
    Fill(dc, RECT{button.left, button.top, button.left + 1, button.bottom}, kFace);
    Fill(dc, RECT{button.left + 1, button.top + 1, button.right - 1, button.top + 2}, kLight);
    Fill(dc, RECT{button.left + 1, button.top + 1, button.left + 2, button.bottom - 1}, kLight);
    Fill(dc, RECT{button.left, button.bottom - 1, button.right, button.bottom}, kDark);
    Fill(dc, RECT{button.right - 1, button.top, button.right, button.bottom}, kDark);
    Fill(dc, RECT{button.left + 1, button.bottom - 2, button.right - 1, button.bottom - 1}, kShadow);
    Fill(dc, RECT{button.right - 2, button.top + 1, button.right - 1, button.bottom - 1}, kShadow);
  }
  int shift = pressed ? 1 : 0;
  int cx = (button.left + button.right) / 2 + shift, cy = (button.top + button.bottom) / 2 + shift;
  // Draws the arrow as four rows, each a pixel shorter at both ends: with cx 50 they start at 47,
  // 48, 49 and 50 and are 7, 5, 3 and 1 pixels wide.
  for (int i = 0; i < 4; ++i)
    Fill(dc, RECT{cx - 3 + i, cy - 1 + i, cx + 4 - i, cy + i}, enabled ? kText : kShadow);
  // The selected item.
  RECT field{in.left, in.top, button.left, in.bottom};
  Fill(dc, field, enabled ? kWhite : kFace);
  // One pixel in from the field on each side; WM_CREATE adds the same two pixels to the window's
  // height, so the item gets exactly fieldItemHeight.
  RECT item{field.left + 1, field.top + 1, field.right - 1, field.bottom - 1};
  UINT state = ODS_COMBOBOXEDIT;
  // The highlight shows in the field only while the list is closed; once it is open, the list
  // shows the highlighted item.
  if (focused && !c.list) state |= ODS_SELECTED | ODS_FOCUS;
  if (!enabled) state |= ODS_DISABLED;
  DrawOne(hwnd, c, dc, c.sel, item, state);
  // An owner-drawn item gets ODS_FOCUS in its state instead, and its parent draws the focus.
  if (!c.ownerDraw && (state & ODS_FOCUS)) DrawFocusRect(dc, &item);
  EndPaint(hwnd, &ps);
}

// UpdateWindow paints at once instead of waiting for the message loop, so in Select the field
// already shows the new item when the parent is told.
void RedrawField(HWND hwnd) {
  InvalidateRect(hwnd, nullptr, 0);
  UpdateWindow(hwnd);
}

// ---- The list ------------------------------------------------------------------------------

// The height of items [from, to).
int HeightOf(const Combo& c, size_t from, size_t to) {
  int h = 0;
  for (size_t i = from; i < to && i < c.items.size(); ++i) h += c.items[i].height;
  return h;
}

// The list's inner height: the whole items from the first that fit in the
// box's list height, at least one item.
int ListInner(const Combo& c) {
  // An empty list still opens, one field item high.
  if (c.items.empty()) return c.fieldItemHeight;
  // The first item counts without a test, so a list height of 0 still shows one. With a list
  // height of 50 and items of 15 the sum goes 15, 30, 45 and stops, as 60 would be too much.
  int h = c.items[0].height;
  for (size_t i = 1; i < c.items.size() && h + c.items[i].height <= c.listHeight; ++i)
    h += c.items[i].height;
  return h;
}

// The items shown from top in height h.
int Shown(const Combo& c, int top, int h) {
  int n = 0, used = 0;
  for (size_t i = size_t(std::max(top, 0)); i < c.items.size(); ++i) {
    // The first item counts even when it is taller than h, so the result is at least 1 for a top
    // within the items; the loop in ShowItem relies on that to end.
    if (n > 0 && used + c.items[i].height > h) break;
    used += c.items[i].height;
    ++n;
  }
  return n;
}

// The last top that still fills the list.
int MaxTop(const Combo& c, int h) {
  // Adds up heights from the end: ten items of 15 in a height of 45 take items 9, 8 and 7, so the
  // top is 7.
  int used = 0, top = int(c.items.size());
  while (top > 0 && used + c.items[size_t(top - 1)].height <= h) used += c.items[size_t(--top)].height;
  // When even the last item is taller than h the loop takes none, and the limit makes that item
  // the top; with no items the result is 0.
  return std::min(top, std::max(0, int(c.items.size()) - 1));
}

int Inner(HWND list) {
  RECT r{};
  GetClientRect(list, &r);
  return r.bottom;
}

void SyncBar(Combo& c) {
  // A list whose items all fitted when it was opened was made without a bar.
  if (!c.list || !(GetWindowLongPtr(c.list, GWL_STYLE) & WS_VSCROLL)) return;
  int h = Inner(c.list);
  // The bar counts items, not pixels. With ten items of equal height and three shown, the range
  // ends at 9 and the page is 3, so the thumb stops at 9 - 3 + 1 = 7, the same as MaxTop.
  SCROLLINFO si{sizeof(si), SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL, 0,
                int(c.items.size()) - 1, UINT(Shown(c, c.top, h)), c.top, 0};
  SetScrollInfo(c.list, SB_VERT, &si, 1);
}

// Scrolls the open list so item i shows.
void ShowItem(Combo& c, int i) {
  if (!c.list || i < 0) return;
  int h = Inner(c.list);
  // An item above the top becomes the top. For one below, the top moves down one item at a time,
  // as heights may differ: with three shown from top 0, item 5 moves the top to 3.
  if (i < c.top) c.top = i;
  while (c.top < i && i >= c.top + Shown(c, c.top, h)) ++c.top;
  c.top = std::clamp(c.top, 0, MaxTop(c, h));
  SyncBar(c);
}

void RedrawList(Combo& c) {
  if (!c.list) return;
  InvalidateRect(c.list, nullptr, 0);
  UpdateWindow(c.list);
}

// The item under a screen point in the open list, or -1.
int ItemAt(Combo& c, POINT screen) {
  if (!c.list) return -1;
  POINT p = screen;
  ScreenToClient(c.list, &p);
  RECT r{};
  GetClientRect(c.list, &r);
  // The client area leaves out the border and the scroll bar, so points over those are no item.
  if (!Contains(r, p)) return -1;
  int y = 0;
  // Heights may differ, so the row is found by adding them up from the top item; a point below the
  // last item falls through to -1.
  for (size_t i = size_t(c.top); i < c.items.size(); ++i) {
    y += c.items[i].height;
    if (p.y < y) return int(i);
  }
  return -1;
}

LRESULT ListProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Open stores the combo box here only after CreateWindowExW has returned, so c is null for the
  // messages sent during creation.
  HWND combo = HWND(GetWindowLongPtr(hwnd, GWLP_USERDATA));
  Combo* c = combo ? Of(combo) : nullptr;
  switch (msg) {
    // WM_PAINT fills the whole client area itself, so erasing first would only flicker.
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      if (!dc) return 0;
      RECT r{};
      GetClientRect(hwnd, &r);
      Fill(dc, r, kWhite);
      if (c) {
        int y = 0;
        // Goes on until y reaches the bottom, so an item that fits only in part is drawn too.
        for (size_t i = size_t(c->top); i < c->items.size() && y < r.bottom; ++i) {
          RECT item{0, y, r.right, y + c->items[i].height};
          DrawOne(combo, *c, dc, int(i), item, int(i) == c->hot ? ODS_SELECTED | ODS_FOCUS : 0);
          y = item.bottom;
        }
      }
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_VSCROLL: {
      if (!c) return 0;
      int h = Inner(hwnd), page = std::max(1, Shown(*c, c->top, h)), top = c->top;
      switch (LOWORD(wParam)) {
        case SB_LINEUP: --top; break;
        case SB_LINEDOWN: ++top; break;
        case SB_PAGEUP: top -= page; break;
        case SB_PAGEDOWN: top += page; break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION: {
          // The position is asked for because WM_VSCROLL carries only 16 bits of it.
          SCROLLINFO si{sizeof(si), SIF_TRACKPOS, 0, 0, 0, 0, 0};
          GetScrollInfo(hwnd, SB_VERT, &si);
          top = si.nTrackPos;
          break;
        }
        default: return 0;
      }
      // One clamp serves all the cases, so the steps above may run past either end.
      top = std::clamp(top, 0, MaxTop(*c, h));
      if (top != c->top) {
        c->top = top;
        SyncBar(*c);
        RedrawList(*c);
      }
      return 0;
    }
    // A click must not activate the list: the field would lose the focus, and its WM_KILLFOCUS
    // closes the list.
    case WM_MOUSEACTIVATE: return MA_NOACTIVATE;
    default: return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

void Open(HWND hwnd, Combo& c) {
  if (c.list) return;
  // Sent before anything is measured, so a parent may fill the box in its handler and the list is
  // sized for the new items.
  Notify(hwnd, CBN_DROPDOWN);
  // IsWindow comes first, because the record c goes away with the window. The handler may also
  // have opened the list itself.
  if (!IsWindow(hwnd) || c.list) return;
  RECT field{};
  GetWindowRect(hwnd, &field);
  int inner = ListInner(c);
  bool scrolls = HeightOf(c, 0, c.items.size()) > inner;
  int h = inner + 2;  // a one-pixel border
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  int below = work.bottom - field.bottom, above = field.top - work.top;
  int y = field.bottom;
  // The list goes above only when it does not fit below and there is more room above. With 39
  // pixels below, the field's top at 700 and a height of 77, y becomes 623.
  if (h > below && above > below) {
    h = std::min(h, above);
    y = field.top - h;
  } else {
    h = std::min(h, std::max(below, 0));
  }
  // Climbs to the first window that is not a child, which becomes the owner of the pop-up.
  HWND top = hwnd;
  while (GetWindowLongPtr(top, GWL_STYLE) & WS_CHILD) top = GetParent(top);
  c.hot = c.sel;
  c.top = 0;
  // Made without WS_VISIBLE, so the link to the box, the bar and the scroll position are set
  // before the list is first seen.
  c.list = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kListClass, nullptr,
                           WS_POPUP | WS_BORDER | (scrolls ? WS_VSCROLL : 0), field.left, y,
                           field.right - field.left, h, top, nullptr, nullptr, nullptr);
  if (!c.list) return;
  SetWindowLongPtr(c.list, GWLP_USERDATA, LONG_PTR(hwnd));
  SyncBar(c);
  ShowItem(c, c.sel);
  ShowWindow(c.list, SW_SHOWNOACTIVATE);
  UpdateWindow(c.list);
  if (GetFocus() != hwnd) SetFocus(hwnd);
  // With the capture, moves and releases over the list, and presses beside it, come to ComboProc.
  // Losing it closes the list through WM_CAPTURECHANGED.
  SetCapture(hwnd);
  RedrawField(hwnd);
}

void Select(HWND hwnd, Combo& c, int i) {
  // Choosing the present selection again sends no CBN_SELCHANGE.
  if (i == c.sel) return;
  c.sel = i;
  c.hot = i;
  ShowItem(c, i);
  RedrawList(c);
  RedrawField(hwnd);
  // Comes last: the parent can already read the new index with CB_GETCURSEL, and c may be gone
  // when this returns.
  Notify(hwnd, CBN_SELCHANGE);
}

// Closes the open list: ok takes the highlighted item and tells CBN_SELENDOK,
// else CBN_SELENDCANCEL; then CBN_CLOSEUP.
void Close(HWND hwnd, Combo& c, bool ok, bool tell = true) {
  if (!c.list) return;
  HWND list = c.list;
  // Cleared before the window is destroyed and the capture released, so the WM_CAPTURECHANGED this
  // causes finds the list closed and does not call Close again.
  c.list = nullptr;
  int hot = c.hot;
  DestroyWindow(list);
  if (GetCapture() == hwnd) ReleaseCapture();
  RedrawField(hwnd);
  // WM_DESTROY passes tell as false: the window is going, so no choice is made and the parent
  // hears nothing.
  if (!tell) return;
  if (ok && hot >= 0) Select(hwnd, c, hot);
  if (!IsWindow(hwnd)) return;
  Notify(hwnd, ok ? CBN_SELENDOK : CBN_SELENDCANCEL);
  if (IsWindow(hwnd)) Notify(hwnd, CBN_CLOSEUP);
}

// A press while the list is open.
void PressOpen(HWND hwnd, Combo& c, POINT screen) {
  RECT lr{};
  GetWindowRect(c.list, &lr);
  if (Contains(lr, screen)) {
    // The box has the capture, so presses on the list's scroll bar arrive here, and the list is
    // asked what lies under the point.
    if (SendMessage(c.list, WM_NCHITTEST, 0, MAKELPARAM(screen.x, screen.y)) == HTVSCROLL) {
      // Keeps WM_CAPTURECHANGED from closing the list while the bar has the capture; afterwards
      // the box takes it back if the list is still open.
      c.barTracking = true;
      TrackWindowBar(c.list, SB_VERT, screen);
      c.barTracking = false;
      if (c.list && IsWindow(hwnd)) SetCapture(hwnd);
      return;
    }
    int i = ItemAt(c, screen);
    // A press only moves the highlight; the release chooses the item.
    if (i >= 0 && i != c.hot) {
      c.hot = i;
      RedrawList(c);
    }
    return;
  }
  Close(hwnd, c, false);  // a press on the field or elsewhere
}

// Answers whether the key was used; on false ComboProc passes it on to DefWindowProc.
bool Key(HWND hwnd, Combo& c, WPARAM vk, bool alt) {
  int n = int(c.items.size());
  if (c.list) {
    switch (vk) {
      case VK_UP:
      case VK_DOWN:
        if (alt) {
          Close(hwnd, c, true);
        } else if (n > 0) {
          // Starts from the highlight, which the mouse may have moved away from the selection;
          // with neither, either arrow goes to item 0.
          int from = c.hot >= 0 ? c.hot : c.sel;
          int to = from < 0 ? 0 : std::clamp(from + (vk == VK_DOWN ? 1 : -1), 0, n - 1);
          c.hot = to;
          // Select does nothing for the present selection, so the highlight must be redrawn here:
          // with item 2 selected and 3 highlighted by the mouse, Up returns to 2 without a
          // CBN_SELCHANGE.
          if (to != c.sel)
            Select(hwnd, c, to);
          else {
            ShowItem(c, to);
            RedrawList(c);
          }
        }
        return true;
      case VK_HOME:
      case VK_END:
        if (n > 0) Select(hwnd, c, vk == VK_HOME ? 0 : n - 1);
        return true;
      case VK_RETURN:
      case VK_F4: Close(hwnd, c, true); return true;
      case VK_ESCAPE: Close(hwnd, c, false); return true;
      default: return false;
    }
  }
  switch (vk) {
    case VK_F4:
      if (!c.extended && !alt) Open(hwnd, c);
      return !alt;
    case VK_DOWN:
      if (alt || c.extended) {
        Open(hwnd, c);
        return true;
      }
      [[fallthrough]];
    case VK_UP:
      if (alt) {
        Open(hwnd, c);
        return true;
      }
      // Without a selection both keys choose item 0. At the last of three items Down gives
      // clamp(3, 0, 2) = 2, and Select sends nothing.
      if (n > 0) Select(hwnd, c, c.sel < 0 ? 0 : std::clamp(c.sel + (vk == VK_DOWN ? 1 : -1), 0, n - 1));
      return true;
    case VK_HOME:
    case VK_END:
      if (n > 0 && !alt) Select(hwnd, c, vk == VK_HOME ? 0 : n - 1);
      return !alt;
    default: return false;
  }
}

LRESULT ComboProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    // The record must be in the map before Of is called below. The lock ends with this block, as
    // Of takes it again.
    auto rec = std::make_unique<Combo>();
    rec->ownerDraw = reinterpret_cast<CREATESTRUCTW*>(lParam)->style & CBS_OWNERDRAWVARIABLE;
    std::lock_guard<std::mutex> lock(gMu);
    gCombos[WinId(hwnd)] = std::move(rec);
  }
  if (msg == WM_NCDESTROY) {
    std::unique_ptr<Combo> gone;
    {
      std::lock_guard<std::mutex> lock(gMu);
      auto it = gCombos.find(WinId(hwnd));
      if (it != gCombos.end()) {
        gone = std::move(it->second);
        gCombos.erase(it);
      }
    }
    // Outside the lock, because the list's messages go through ListProc, which calls Of.
    if (gone && gone->list) DestroyWindow(gone->list);
    return DefWindowProc(hwnd, msg, wParam, lParam);
  }
  Combo* c = Of(hwnd);
  if (!c) return DefWindowProc(hwnd, msg, wParam, lParam);
  switch (msg) {
    case WM_CREATE: {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
      int text = TextItemHeight(hwnd);
      c->fieldItemHeight = c->ownerDraw ? MeasureItem(hwnd, UINT(-1), 0, text) : text;
      int fieldHeight = c->fieldItemHeight + 2 * kEdge + 2;
      // The height given at creation covers the field and the open list. A box made 200 high with
      // an item height of 15 gets a field of 15 + 4 + 2 = 21 and keeps 179 for the list, room for
      // eleven items of 15.
      c->listHeight = std::max(0, cs->cy - fieldHeight);
      SetWindowPos(hwnd, nullptr, 0, 0, cs->cx, fieldHeight,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DESTROY:
      if (c->list) Close(hwnd, *c, false, false);
      return 0;
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: PaintField(hwnd, *c); return 0;
    case WM_ENABLE:
      if (!wParam) Close(hwnd, *c, false);
      InvalidateRect(hwnd, nullptr, 0);
      return 0;
    case WM_SETFOCUS: InvalidateRect(hwnd, nullptr, 0); return 0;
    case WM_KILLFOCUS:
      Close(hwnd, *c, false);
      InvalidateRect(hwnd, nullptr, 0);
      return 0;
    case WM_CAPTURECHANGED:
      // lParam is the window gaining the capture. A change to the box itself or to the list's bar
      // does not close the list.
      if (c->list && !c->barTracking && HWND(lParam) != hwnd) Close(hwnd, *c, false);
      return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      ClientToScreen(hwnd, &p);
      if (c->list) {
        PressOpen(hwnd, *c, p);
      } else {
        if (GetFocus() != hwnd) SetFocus(hwnd);
        Open(hwnd, *c);  // a release on an item of it chooses the item
      }
      return 0;
    }
    case WM_MOUSEMOVE: {
      if (!c->list) return 0;
      POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      ClientToScreen(hwnd, &p);
      int i = ItemAt(*c, p);
      if (i >= 0 && i != c->hot) {
        c->hot = i;
        RedrawList(*c);
      }
      return 0;
    }
    case WM_LBUTTONUP: {
      if (!c->list) return 0;
      POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      ClientToScreen(hwnd, &p);
      int i = ItemAt(*c, p);
      // A release away from the items, such as the end of the click that opened the list, leaves
      // it open.
      if (i >= 0) {
        c->hot = i;
        Close(hwnd, *c, true);
      }
      return 0;
    }
    case WM_KEYDOWN:
      if (Key(hwnd, *c, wParam, false)) return 0;
      return DefWindowProc(hwnd, msg, wParam, lParam);
    case WM_SYSKEYDOWN:
      // Only the two arrows are taken with Alt; other combinations keep their default meaning.
      if ((wParam == VK_UP || wParam == VK_DOWN) && Key(hwnd, *c, wParam, true)) return 0;
      return DefWindowProc(hwnd, msg, wParam, lParam);
    case CB_ADDSTRING: {
      Item it;
      if (c->ownerDraw) {
        // An owner-drawn box keeps the value itself, not a string; CB_GETITEMDATA gives it back.
        it.data = ULONG_PTR(lParam);
      } else if (lParam) {
        it.text = reinterpret_cast<const char16_t*>(lParam);
      }
      size_t index = c->items.size();
      // Indexes are kept as int in sel and hot, so they must fit.
      if (index >= 0x7FFFFFFF) return CB_ERRSPACE;
      it.height = c->ownerDraw ? MeasureItem(hwnd, UINT(index), it.data, c->fieldItemHeight)
                               : c->fieldItemHeight;
      c->items.push_back(std::move(it));
      if (c->list) {
        SyncBar(*c);
        RedrawList(*c);
      }
      return LRESULT(index);
    }
    case CB_GETCURSEL: return c->sel;
    case CB_SETCURSEL: {
      int i = int(wParam);
      // An invalid index, -1 included, clears the selection and answers CB_ERR. Unlike Select,
      // this sends the parent no notification.
      bool valid = i >= 0 && size_t(i) < c->items.size();
      c->sel = valid ? i : -1;
      c->hot = c->sel;
      ShowItem(*c, c->sel);
      RedrawList(*c);
      InvalidateRect(hwnd, nullptr, 0);
      return valid ? i : CB_ERR;
    }
    case CB_GETITEMDATA: {
      size_t i = size_t(wParam);
      return i < c->items.size() ? LRESULT(c->items[i].data) : CB_ERR;
    }
    case CB_RESETCONTENT:
      c->items.clear();
      c->sel = c->hot = -1;
      c->top = 0;
      if (c->list) {
        SyncBar(*c);
        RedrawList(*c);
      }
      InvalidateRect(hwnd, nullptr, 0);
      return CB_OKAY;
    case CB_SHOWDROPDOWN:
      if (wParam)
        Open(hwnd, *c);
      else if (c->list)
        Close(hwnd, *c, false);
      return 1;
    case CB_GETDROPPEDSTATE: return c->list != nullptr;
    case CB_SETEXTENDEDUI: c->extended = wParam != 0; return CB_OKAY;
    default: return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

}  // namespace

}  // namespace winui
