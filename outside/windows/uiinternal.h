// Shared state of the window layer. The core's lock (St().mu) guards all of
// it: every record below is read and changed with that lock held.
#pragma once

#include <cairo.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "windows/internal.h"
#include "windows/winuser.h"

namespace winui {

using winimpl::Guard;
using winimpl::Thread;
using winimpl::Window;

// The layer's record of a window (Window::ui).
struct UiWindow {
  uintptr_t id = 0;
  RECT rect{};    // window rectangle in the parent's client coordinates (screen for top-levels)
  RECT client{};  // client rectangle in the same coordinates
  std::vector<uintptr_t> children;  // Z-order, topmost first
  UINT classStyle = 0;
  cairo_region_t* update = nullptr;  // client coordinates; null when valid
  bool erase = false;                // WM_ERASEBKGND still due
  bool redraw = true;                // WM_SETREDRAW
  cairo_surface_t* store = nullptr;  // top-levels: the backing store of the whole window
  // Non-client state (winnc.cpp, winshow.cpp, windrop.cpp).
  bool frameDue = false;   // WM_NCPAINT due: part of the frame was exposed
  bool ncActive = false;   // the caption's look as WM_NCACTIVATE last set it
  bool flashed = false;    // FlashWindow inverted the look
  int menuBar = 0;         // the menu bar's height as last laid out
  bool hasNormal = false;  // normal: the restored rectangle of a minimised or maximised window
  RECT normal{};
  bool restoreToMax = false;  // minimised from maximised
  bool hasMinPos = false;
  POINT minPos{};
  bool acceptFiles = false;
  // Menus (winmenuloop.cpp): a top-level's bar and system menu, where the bar
  // was last drawn (window coordinates) and its selected item.
  uintptr_t menu = 0;
  uintptr_t sysMenu = 0;
  RECT barRect{};
  int barSel = -1;
  // MDI (winmdi.cpp): a client's first child id and active child.
  bool mdiClient = false;
  UINT mdiFirstId = 0;
  uintptr_t mdiActive = 0;
  // Scroll bars (ctlscroll.cpp): the window's own bars and, for a scroll bar
  // control, its bar.
  struct Bar {
    int min = 0, max = 100;
    int page = 0;
    int pos = 0, track = 0;
    bool tracking = false;  // the thumb is dragged: drawn at track
    int pressed = 0;        // the part held down (ScrollPart), drawn pressed
    UINT arrowsOff = 0;     // ESB_DISABLE_* of EnableScrollBar
    bool noScroll = false;  // shown disabled: SIF_DISABLENOSCROLL with nothing to scroll
  };
  Bar hbar, vbar, ctlBar;
  bool scrollCtl = false;  // a scroll bar control
};

// A raw input event waiting in a thread's input queue.
struct InputEvent {
  MSG msg;     // message, target, time and screen point
  int vk = 0;  // key or button whose state changes as it is taken
  bool down = false;
  bool mouseDown = false;  // a button press: activation and WM_SETCURSOR come first
  WPARAM keys = 0;         // MK_* of a pointer event
  bool held = false;       // sent to the pressed window while its press was handled
  int text = -1;           // a key press: what the backend's keymap types (-1: the US map's)
};

// The layer's record of a UI thread (Thread::ui).
struct UiThread {
  std::deque<InputEvent> input;
  uintptr_t focus = 0, active = 0, capture = 0;
  uint8_t keys[256] = {};  // as of the message being handled: 0x80 down, 0x01 toggled
  DWORD msgTime = 0;
  POINT msgPos{};
  int keyText = -1;     // what the last key press taken types (-1: the US map's)
  LPARAM keyLParam = 0;  // and that press's lParam, for TranslateMessage to match
};

// One entry of the paint log.
struct PaintEntry {
  uintptr_t hwnd;
  bool scrolled;
  std::vector<RECT> rects;  // client coordinates
};

// The screen and what the test API records.
struct Screen {
  int width = 1280, height = 800;
  RECT work{0, 0, 1280, 800};
  std::vector<uintptr_t> tops;  // top-levels in Z-order, topmost first
  POINT cursor{};
  uint8_t asyncKeys[256] = {};
  uintptr_t cursorShown = 0;
  std::vector<UINT> beeps;
  std::vector<PaintEntry> paints;
  Thread* foreground = nullptr;  // the thread keys and the wheel go to: the last to activate
  uintptr_t capture = 0;         // the window holding the pointer
  // Last button press, for double clicks.
  uintptr_t lastDownWnd = 0;
  UINT lastDownMsg = 0;
  uint64_t lastDownTime = 0;
  POINT lastDownPt{};
  // A press given to a window with no capture: the pointer events after it go
  // to that window until its thread comes back for a message, so a capture the
  // press takes (a move or menu loop) gets them, as if they had waited.
  uintptr_t pressWnd = 0;
  bool pressTaken = false;
};

Screen& Scr();  // lock held

// Lookups. Lock held. Null when hwnd is not a live window.
Window* Win(uintptr_t id);
UiWindow* Rec(uintptr_t id);
inline UiWindow* Rec(Window* w) { return w ? static_cast<UiWindow*>(w->ui) : nullptr; }
// The thread record of t, made on first use.
UiThread* ThreadRec(Thread* t);

// Geometry. Lock held.
// The screen position of id's client origin (wholeWindow: of its window origin).
POINT Origin(uintptr_t id, bool wholeWindow);
// The top-level id belongs to.
uintptr_t TopOf(uintptr_t id);
// The siblings list id is in (its parent's children or the screen's tops).
std::vector<uintptr_t>& Siblings(uintptr_t id);
// Visible: the window and its parents have WS_VISIBLE.
bool Visible(uintptr_t id);
bool Enabled(uintptr_t id);
// The region of id's top-level backing store that id may draw (window or
// client), clipped by its parents, siblings above it and, when asked, its children.
cairo_region_t* VisibleRegion(uintptr_t id, bool wholeWindow, bool clipChildren);
// The deepest visible window at a screen point; enabledOnly skips disabled
// children (input goes to their parent).
uintptr_t WindowAt(POINT screen, bool enabledOnly);

// Painting (winpaint.cpp). Lock held.
// Adds (or, invalidate false, removes) a client-coordinates region; null: all.
void ChangeUpdate(uintptr_t id, const cairo_region_t* rgn, bool invalidate, bool erase);
// Invalidates, for every visible window of root's subtree, the part of rgn
// (store coordinates) its client shows (wintree.cpp).
void ExposeStore(uintptr_t root, const cairo_region_t* rgn);
// Makes or resizes the top-level's backing store, keeping its pixels.
void SizeStore(UiWindow* u);
// Copies into dest (store coordinates) of top's store the pixels that were
// (dx, dy) away: the valid bits of a moved child.
void MoveStorePixels(uintptr_t top, const cairo_region_t* dest, int dx, int dy);

// Input (wininput.cpp). Lock held unless said.
// A pointer event at a screen point: a move (downMsg 0), a press or release of
// the button whose WM_*BUTTONDOWN is downMsg, or a wheel turn (wheel != 0).
void RawMouse(UINT downMsg, bool down, POINT pt, int wheel);
// A key pressed or released; text is the character it types (-1: the US map's).
void RawKey(int vk, bool down, int text = -1);
// A window going away or hidden: drop focus, capture, activation. Lock not held.
void LetGoOf(HWND hwnd);

// Non-client areas (winnc.cpp).
// Where a screen point falls in id: WM_NCHITTEST's default. Lock held.
int DefaultHit(uintptr_t id, POINT pt);
// Marks id for WM_NCPAINT when its frame shows in rgn (store coordinates).
// Lock held.
void MarkFrameDue(uintptr_t id, const cairo_region_t* rgn);
// The default handling of the non-client messages and WM_SYSCOMMAND; false
// for a message it does not handle. Lock not held.
bool NcDefProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l, LRESULT* result);
// Draws hwnd's frame now. Lock not held.
void DrawFrame(HWND hwnd);
// The move or size loop of WM_SYSCOMMAND SC_MOVE or SC_SIZE (winsizemove.cpp).
void MoveSizeLoop(HWND hwnd, WPARAM cmd, POINT start);
// ShowWindow's minimise, maximise and restore commands (winshow.cpp); answers
// whether the window was visible. Lock not held.
BOOL ShowState(HWND hwnd, int cmd);
// Whether a show command is one ShowState carries out for a window of style.
bool IsStateCommand(int cmd, DWORD style);

// Messages of the layer. Lock not held.
LRESULT Send(uintptr_t id, UINT msg, WPARAM w, LPARAM l);

// Rect helpers.
inline RECT Offset(RECT r, int dx, int dy) {
  return RECT{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}
inline bool Empty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }
inline bool Contains(const RECT& r, POINT p) {
  return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}
inline cairo_rectangle_int_t CairoRect(const RECT& r) {
  return cairo_rectangle_int_t{r.left, r.top, r.right - r.left, r.bottom - r.top};
}
inline RECT RectOf(const cairo_rectangle_int_t& c) {
  return RECT{c.x, c.y, c.x + c.width, c.y + c.height};
}

// The display backend (winx11.cpp). Headless unless KESTRUM_DISPLAY=x11 and
// DISPLAY names a server; every call is then a no-op. Lock held.
namespace display {
void Choose();                      // connects on first use; Scr() calls it
bool Active();                      // connected and not lost
void TopChanged(uintptr_t top);     // shown, hidden, moved, sized or restacked
void TopGone(uintptr_t top);        // destroyed
void StoreChanged(uintptr_t top, const cairo_region_t* rgn);  // store coordinates
// GDI draws into a store on its owner thread without the lock, so only that
// thread reads it for the server: Push sends the changed parts of the calling
// thread's top-levels; PushDue tells whether t has some still to send.
void Push();
bool PushDue(Thread* t);
void Grab(uintptr_t top);           // the pointer to top (0: released)
void ShowCursor(uintptr_t cursor);  // over the top-level under the pointer
// Waits until the events the server sent before now are posted; false past deadline.
bool WaitSynced(Guard& g, std::chrono::steady_clock::time_point deadline);
cairo_surface_t* Capture(uintptr_t top, int x, int y, int w, int h);  // null headless
}  // namespace display

// Idle: the thread waits for messages and nothing is due. Lock held.
bool ThreadIdle(Thread* t);
bool HasPaintDue(Thread* t);

// Scroll bars (ctlscroll.cpp; the layout of a window's own bars is winnc.cpp's).
// Where a window's own bar (SB_HORZ, SB_VERT) is, in window coordinates; false
// when it has none shown. Lock held.
bool WindowBarRect(uintptr_t id, int bar, RECT* out);
// Draws a window's own bars into dc (a window DC of it) at their rects.
// Lock not held.
void DrawWindowBars(HWND hwnd, HDC dc, const RECT& hbar, const RECT& vbar);
// A press at a screen point on a window's own bar: tracks it until the button
// comes up. Lock not held.
void TrackWindowBar(HWND hwnd, int bar, POINT screen);

}  // namespace winui
