// Input: raw pointer and key events routed to windows' threads, focus,
// activation, capture, key states, TranslateMessage with a US keymap.
#include <algorithm>
#include <cstdlib>

#include "windows/uiinternal.h"

using winimpl::Fail;
using winimpl::St;
using winimpl::ToHwnd;
using winimpl::WinId;

namespace winui {

namespace {

// Inclusive in RawMouse: a second press exactly 500 ms after the first still makes a double click.
// GetDoubleClickTime answers its own literal 500, so the two must change together.
constexpr UINT kDoubleClickMs = 500;

// Set-1 scan codes of the US keyboard by virtual key; 0 for keys without one.
uint8_t ScanCode(int vk) {
  static const char kRow1[] = "1234567890";
  static const uint8_t kRow1Scan[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  static const char kLetters[] = "QWERTYUIOPASDFGHJKLZXCVBNM";
  static const uint8_t kLetterScan[] = {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30, 31, 32,
                                        33, 34, 35, 36, 37, 38, 44, 45, 46, 47, 48, 49, 50};
  for (int i = 0; i < 10; ++i)
    if (vk == kRow1[i]) return kRow1Scan[i];
  // The two tables pair by index and must keep the same order: 'A' is at index 10 and finds 30.
  // The codes jump at each row's end (25 to 30, 38 to 44), so they can't be computed from the
  // letter.
  for (int i = 0; i < 26; ++i)
    if (vk == kLetters[i]) return kLetterScan[i];
  switch (vk) {
    case VK_ESCAPE: return 1;
    case VK_BACK: return 14;
    case VK_TAB: return 15;
    case VK_RETURN: return 28;
    case VK_CONTROL: return 29;
    case VK_SHIFT: return 42;
    case VK_MENU: return 56;
    case VK_SPACE: return 57;
    case VK_CAPITAL: return 58;
    case VK_HOME: return 71;
    case VK_UP: return 72;
    case VK_PRIOR: return 73;
    case VK_LEFT: return 75;
    case VK_RIGHT: return 77;
    case VK_END: return 79;
    case VK_DOWN: return 80;
    case VK_NEXT: return 81;
    case VK_INSERT: return 82;
    case VK_DELETE: return 83;
    // F1 to F10 are consecutive in both numberings: VK_F1 gives 59 and VK_F10 gives 68. A key not
    // listed above, F11 included, gets 0.
    default: return vk >= VK_F1 && vk <= VK_F10 ? uint8_t(59 + vk - VK_F1) : 0;
  }
}

// Relies on the virtual keys from VK_PRIOR to VK_DOWN being contiguous: page keys, End, Home and
// the four arrows. RawKey turns the answer into bit 24 of lParam, which tells these keys from the
// keypad keys sharing their scan codes.
bool Extended(int vk) {
  return (vk >= VK_PRIOR && vk <= VK_DOWN) || vk == VK_INSERT || vk == VK_DELETE;
}

// The character a key types on a US keyboard, or 0.
char16_t CharOf(int vk, bool shift, bool caps, bool ctrl) {
  if (vk >= 'A' && vk <= 'Z') {
    // Control wins over Shift and Caps Lock: Ctrl+C gives 3 either way.
    if (ctrl) return char16_t(vk - 'A' + 1);
    // Shift and Caps Lock cancel each other, so both together type a lower-case letter.
    return char16_t((shift != caps) ? vk : vk - 'A' + 'a');
  }
  // Control with a key that is no letter types nothing, so the digits, punctuation and Enter below
  // are reached only without it.
  if (ctrl) return 0;
  // The string is indexed by the digit's value and so starts with the shifted 0: Shift+2 picks
  // index 2, '@'.
  if (vk >= '0' && vk <= '9') return shift ? u")!@#$%^&*("[vk - '0'] : char16_t(vk);
  struct Punct {
    int vk;
    char16_t plain, shifted;
  };
  static const Punct kPunct[] = {{0xBA, ';', ':'}, {0xBB, '=', '+'}, {0xBC, ',', '<'},
                                 {0xBD, '-', '_'}, {0xBE, '.', '>'}, {0xBF, '/', '?'},
                                 {0xC0, '`', '~'}, {0xDB, '[', '{'}, {0xDC, '\\', '|'},
                                 {0xDD, ']', '}'}, {0xDE, '\'', '"'}};
  for (const Punct& p : kPunct)
    if (p.vk == vk) return shift ? p.shifted : p.plain;
  switch (vk) {
    case VK_SPACE: return u' ';
    case VK_RETURN: return u'\r';
    case VK_TAB: return u'\t';
    case VK_BACK: return 8;
    case VK_ESCAPE: return 27;
    default: return 0;
  }
}

// Bit 0x80 is "down" and bit 0x01 the toggle. From 0, a press gives 0x81, an auto-repeated press
// leaves 0x81, the release gives 0x01, and the next press and release give 0x80 and 0. The toggle
// must be tested before the down bit is rewritten, or repeats would flip it.
void SetKey(uint8_t* keys, int vk, bool down) {
  if (down && !(keys[vk] & 0x80)) keys[vk] ^= 0x01;  // each press toggles
  keys[vk] = uint8_t((keys[vk] & 0x01) | (down ? 0x80 : 0));
}

WPARAM MouseKeys(const uint8_t* keys) {
  WPARAM mk = 0;
  if (keys[VK_LBUTTON] & 0x80) mk |= MK_LBUTTON;
  if (keys[VK_RBUTTON] & 0x80) mk |= MK_RBUTTON;
  if (keys[VK_MBUTTON] & 0x80) mk |= MK_MBUTTON;
  if (keys[VK_SHIFT] & 0x80) mk |= MK_SHIFT;
  if (keys[VK_CONTROL] & 0x80) mk |= MK_CONTROL;
  return mk;
}

// Drops the event when the window is gone, else puts it on the owner thread's queue and wakes that
// thread. Only the last queued event is compared for coalescing, so a press between two moves
// keeps them apart and in order. Takes no lock of its own.
void Queue(uintptr_t hwnd, const InputEvent& e) {
  Window* w = Win(hwnd);
  if (!w) return;
  UiThread* ut = ThreadRec(w->owner.get());
  InputEvent ev = e;
  ev.msg.hwnd = ToHwnd(hwnd);
  // Moves to the same window coalesce into the newest.
  if (ev.msg.message == WM_MOUSEMOVE && !ut->input.empty() &&
      ut->input.back().msg.message == WM_MOUSEMOVE && ut->input.back().msg.hwnd == ev.msg.hwnd)
    ut->input.back() = ev;
  else
    ut->input.push_back(ev);
  w->owner->cv.notify_all();
}

// Activates top (of the calling thread) with state; answers the old active window.
HWND Activate(HWND top, WPARAM state) {
  uintptr_t old;
  bool raise;
  {
    Guard g(St().mu);
    Thread* self = winimpl::SelfHeld();
    UiThread* ut = ThreadRec(self);
    if (top) {
      Window* w = Win(WinId(top));
      if (!w) return Fail<HWND>(winimpl::kErrInvalidWindow, nullptr);
      if (w->owner.get() != self) return Fail<HWND>(winimpl::kErrAccessDenied, nullptr);
      // A child stands for the top-level window that holds it, so the active window recorded below
      // is a top-level one.
      top = ToHwnd(TopOf(w->id));
    }
    old = ut->active;
    if (old == WinId(top)) return top;
    // Recorded before any message goes out, so handlers that ask for the active window already see
    // the new one. The messages follow after the lock is released, since window procedures may
    // call back into functions that take it.
    ut->active = WinId(top);
    if (top) Scr().foreground = self;
    raise = top && Scr().tops.front() != WinId(top);
  }
  // SWP_NOACTIVATE keeps this a pure change of Z-order, so raising the window does not start
  // another activation.
  if (raise) SetWindowPos(top, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // The old window may have been destroyed by now, so it is checked before it is told.
  if (old && IsWindow(ToHwnd(old))) {
    SendMessage(ToHwnd(old), WM_NCACTIVATE, 0, 0);
    SendMessage(ToHwnd(old), WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(top));
  }
  // WM_ACTIVATEAPP marks only the change between no active window and some active window on this
  // thread; switching between two of its windows sends none.
  if (!old && top) SendMessage(top, WM_ACTIVATEAPP, 1, 0);
  if (old && !top) SendMessage(ToHwnd(old), WM_ACTIVATEAPP, 0, 0);
  if (top) {
    SendMessage(top, WM_NCACTIVATE, 1, 0);
    SendMessage(top, WM_ACTIVATE, state, LPARAM(old));
  } else {
    SetFocus(nullptr);
  }
  return ToHwnd(old);
}

// WM_PARENTNOTIFY of a button press on id, up its parents while each child
// lets its parent hear (no WS_EX_NOPARENTNOTIFY); lParam is the point in the
// parent's client coordinates. Lock not held.
void NotifyParents(uintptr_t id, UINT down, POINT screen) {
  // The lock is taken afresh for each step and released before SendMessage. A handler may destroy
  // windows, so id is looked up again on every round, and the climb ends when it or its parent is
  // gone.
  for (;;) {
    uintptr_t parent;
    POINT o;
    {
      Guard g(St().mu);
      Window* w = Win(id);
      if (!w || !w->parent || (w->exStyle & WS_EX_NOPARENTNOTIFY) || !Win(w->parent)) return;
      parent = w->parent;
      o = Origin(parent, false);
    }
    SendMessage(ToHwnd(parent), WM_PARENTNOTIFY, MAKEWPARAM(down, 0),
                MAKELPARAM(screen.x - o.x, screen.y - o.y));
    id = parent;
  }
}

}  // namespace

// ---- Raw input (the backend's and the test API's path) --------------------------

void RawMouse(UINT downMsg, bool down, POINT pt, int wheel) {
  Screen& s = Scr();
  s.cursor = pt;
  int vk = downMsg == WM_LBUTTONDOWN   ? VK_LBUTTON
           : downMsg == WM_RBUTTONDOWN ? VK_RBUTTON
           : downMsg == WM_MBUTTONDOWN ? VK_MBUTTON
                                       : 0;
  // Updated before MouseKeys reads the table, so a press carries its own button's flag and a
  // release no longer does.
  if (vk) SetKey(s.asyncKeys, vk, down);
  uint64_t now = winimpl::NowMs();
  InputEvent e;
  e.msg = MSG{nullptr, 0, MouseKeys(s.asyncKeys), 0, DWORD(now), pt};
  e.keys = e.msg.wParam;
  e.vk = vk;
  e.down = down;
  if (wheel) {
    UiThread* ut = Scr().foreground ? static_cast<UiThread*>(Scr().foreground->ui) : nullptr;
    // The wheel ignores the pointer's position: it goes to the foreground thread's focus window,
    // or its active window without a focus, and is dropped when there is neither.
    uintptr_t to = ut ? (ut->focus ? ut->focus : ut->active) : 0;
    if (!to) return;
    e.msg.message = WM_MOUSEWHEEL;
    e.msg.wParam = MAKEWPARAM(e.msg.wParam, wheel);
    e.msg.lParam = MAKELPARAM(pt.x, pt.y);
    Queue(to, e);
    return;
  }
  bool press = vk && down;
  // After a press without capture, later moves and releases stay with the pressed window until
  // TakeInput clears pressWnd. The press may still be waiting in the queue, and its handler may
  // yet take the capture; TakeInput then redirects the held events.
  bool held = !Scr().capture && !press && s.pressWnd && Win(s.pressWnd);
  uintptr_t to = Scr().capture ? Scr().capture : held ? s.pressWnd : WindowAt(pt, true);
  // A disabled window gets no pointer events unless something holds the capture. The cursor
  // position and key table have been updated by then.
  if (!to || (!Scr().capture && !Enabled(to))) return;
  e.held = held;
  int hit = Scr().capture ? HTCLIENT : DefaultHit(to, pt);
  // Each button's messages are consecutive: down, up, double click. downMsg names the button on a
  // release too, so WM_LBUTTONDOWN + 1 is WM_LBUTTONUP, and + 2 below is WM_LBUTTONDBLCLK.
  UINT msg = !vk ? WM_MOUSEMOVE : down ? downMsg : downMsg + 1;
  if (vk && down) {
    Window* w = Win(to);
    UINT classStyle = Rec(w)->classStyle;
    // A double click needs a class that asked for it, the same window and button, the time limit,
    // and a pointer at most 2 pixels away on each axis.
    bool twice = (classStyle & CS_DBLCLKS) && s.lastDownWnd == to && s.lastDownMsg == downMsg &&
                 now - s.lastDownTime <= kDoubleClickMs && std::abs(pt.x - s.lastDownPt.x) <= 2 &&
                 std::abs(pt.y - s.lastDownPt.y) <= 2;
    if (twice) {
      msg = downMsg + 2;
      s.lastDownWnd = 0;  // a third press starts again
    } else {
      s.lastDownWnd = to, s.lastDownMsg = downMsg, s.lastDownTime = now, s.lastDownPt = pt;
    }
    // Marks the press for TakeInput, which does click activation and parent notification only for
    // marked events. A press under capture does neither.
    e.mouseDown = !Scr().capture;
    if (e.mouseDown) s.pressWnd = to, s.pressTaken = false;
  }
  if (hit == HTCLIENT) {
    POINT o = Origin(to, false);
    e.msg.message = msg;
    e.msg.lParam = MAKELPARAM(pt.x - o.x, pt.y - o.y);
  } else {
    // Client and non-client messages run in the same order, so the offset carries over:
    // WM_LBUTTONDOWN becomes WM_NCLBUTTONDOWN. wParam now holds the hit code, while e.keys keeps
    // the button flags for TakeInput to restore, and lParam stays in screen coordinates.
    e.msg.message = msg - WM_MOUSEMOVE + WM_NCMOUSEMOVE;
    e.msg.wParam = WPARAM(hit);
    e.msg.lParam = MAKELPARAM(pt.x, pt.y);
  }
  Queue(to, e);
}

void RawKey(int vk, bool down, int text) {
  Screen& s = Scr();
  // Read before SetKey overwrites it; it becomes bit 30, which tells an auto-repeat from a first
  // press.
  bool wasDown = (s.asyncKeys[vk & 0xFF] & 0x80) != 0;
  SetKey(s.asyncKeys, vk & 0xFF, down);
  UiThread* ut = Scr().foreground ? static_cast<UiThread*>(Scr().foreground->ui) : nullptr;
  if (!ut) return;
  uintptr_t to = ut->focus ? ut->focus : ut->active;
  if (!to) return;
  bool alt = (s.asyncKeys[VK_MENU] & 0x80) != 0;
  // Alt's own release is a system key too.
  bool sys = ((alt || vk == VK_MENU) && !(s.asyncKeys[VK_CONTROL] & 0x80)) || vk == VK_F10 ||
             !ut->focus;
  InputEvent e;
  e.vk = vk & 0xFF;
  e.down = down;
  // -1 means no text from the backend and makes TranslateMessage fall back to CharOf.
  e.text = down ? text : -1;
  // Repeat count 1 in the low word, scan code from bit 16. For 'A' (scan 30) without Alt, a first
  // press gives 0x001E0001, a repeat 0x401E0001 and the release 0xC01E0001.
  LPARAM l = 1 | LPARAM(ScanCode(vk)) << 16;
  if (Extended(vk)) l |= 1 << 24;
  if (alt) l |= 1 << 29;
  if (wasDown) l |= 1 << 30;
  if (!down) l |= LPARAM(1) << 31 | 1 << 30;
  UINT msg = down ? (sys ? WM_SYSKEYDOWN : WM_KEYDOWN) : (sys ? WM_SYSKEYUP : WM_KEYUP);
  e.msg = MSG{nullptr, msg, WPARAM(vk), LPARAM(uint32_t(l)), DWORD(winimpl::NowMs()), s.cursor};
  Queue(to, e);
}

// Enters and returns with g locked, but releases it while it sends messages for a pointer event,
// so the caller must not rely on state read before the call. False can also mean that an event was
// removed and then swallowed, or that its window died.
bool TakeInput(Guard& g, Thread* t, const winimpl::Filter& f, bool remove, MSG* out) {
  UiThread* ut = static_cast<UiThread*>(t->ui);
  Screen& s = Scr();
  // pressTaken is set when the press is removed below, so the same thread coming back for more
  // input shows it has finished with that press.
  if (s.pressWnd && (!Win(s.pressWnd) || (s.pressTaken && Win(s.pressWnd)->owner.get() == t)))
    s.pressWnd = 0;  // the press was handled: pointer events go where they point again
  auto it = std::find_if(ut->input.begin(), ut->input.end(), [&](const InputEvent& e) {
    return f.MatchesWindow(WinId(e.msg.hwnd)) && f.MatchesMessage(e.msg.message);
  });
  if (it == ut->input.end()) return false;
  InputEvent e = *it;
  *out = e.msg;
  if (!remove) return true;
  ut->input.erase(it);
  // The thread's own key table moves only as events are removed, so GetKeyState matches the
  // messages taken so far, not the live keyboard. Peeking leaves it alone.
  if (e.vk) SetKey(ut->keys, e.vk, e.down);
  if (e.msg.message == WM_KEYDOWN || e.msg.message == WM_SYSKEYDOWN)
    ut->keyText = e.text, ut->keyLParam = e.msg.lParam;
  // Takes in client and non-client messages but not WM_MOUSEWHEEL, which lies past
  // WM_MBUTTONDBLCLK and so skips hit testing and activation.
  bool mouse = (e.msg.message >= WM_MOUSEMOVE && e.msg.message <= WM_MBUTTONDBLCLK) ||
               (e.msg.message >= WM_NCMOUSEMOVE && e.msg.message <= WM_NCMBUTTONDBLCLK);
  if (e.mouseDown && WinId(e.msg.hwnd) == s.pressWnd) s.pressTaken = true;
  if (mouse && e.held && s.capture && Win(s.capture) && Win(s.capture)->owner.get() == t) {
    // Held behind a press that took the capture: it is the capture's.
    bool nc = e.msg.message >= WM_NCMOUSEMOVE && e.msg.message <= WM_NCMBUTTONDBLCLK;
    POINT o = Origin(s.capture, false);
    out->hwnd = ToHwnd(s.capture);
    out->message = nc ? e.msg.message - WM_NCMOUSEMOVE + WM_MOUSEMOVE : e.msg.message;
    out->wParam = e.keys;
    out->lParam = MAKELPARAM(e.msg.pt.x - o.x, e.msg.pt.y - o.y);
  }
  if (!mouse || Scr().capture) return true;
  // What comes with a pointer message: activation by a click, the cursor.
  uintptr_t id = WinId(e.msg.hwnd);
  uintptr_t top = TopOf(id);
  // Decided while the lock is held; the handlers called below may change the active window.
  bool activate = e.mouseDown && ut->active != top;
  bool nc = e.msg.message >= WM_NCMOUSEMOVE && e.msg.message <= WM_NCMBUTTONDBLCLK;
  int hit = nc ? int(e.msg.wParam) : HTCLIENT;
  UINT raw = nc ? e.msg.message - WM_NCMOUSEMOVE + WM_MOUSEMOVE : e.msg.message;
  g.unlock();
  // The window decides which part of it the pointer is over.
  LRESULT asked = SendMessage(e.msg.hwnd, WM_NCHITTEST, 0, MAKELPARAM(e.msg.pt.x, e.msg.pt.y));
  // Only a disagreement between client and non-client rewrites the message, because the two kinds
  // differ in number, wParam and coordinates. If both answers are non-client, the queued hit code
  // stays.
  if (IsWindow(e.msg.hwnd) && (asked == HTCLIENT) != (hit == HTCLIENT)) {
    hit = int(asked);
    if (hit == HTCLIENT) {
      POINT p = e.msg.pt;
      ScreenToClient(e.msg.hwnd, &p);
      out->message = raw;
      out->wParam = e.keys;
      out->lParam = MAKELPARAM(p.x, p.y);
    } else {
      out->message = raw - WM_MOUSEMOVE + WM_NCMOUSEMOVE;
      out->wParam = WPARAM(hit);
      out->lParam = MAKELPARAM(e.msg.pt.x, e.msg.pt.y);
    }
  }
  // A press on a child tells its parents first (an MDI client activates the child).
  if (e.mouseDown) {
    // Parents hear a double click as a plain press: WM_LBUTTONDBLCLK - 2 is WM_LBUTTONDOWN.
    bool dbl = raw == WM_LBUTTONDBLCLK || raw == WM_RBUTTONDBLCLK || raw == WM_MBUTTONDBLCLK;
    NotifyParents(id, dbl ? raw - 2 : raw, e.msg.pt);
  }
  bool eat = false;
  if (activate) {
    // The window chooses two things with one answer: whether its top-level is activated, and
    // whether the click is eaten. MA_NOACTIVATE does neither, so the click arrives without
    // activation.
    LRESULT r = SendMessage(e.msg.hwnd, WM_MOUSEACTIVATE, WPARAM(top), MAKELPARAM(hit, raw));
    if (r == MA_ACTIVATE || r == MA_ACTIVATEANDEAT) Activate(ToHwnd(top), WA_CLICKACTIVE);
    eat = r == MA_ACTIVATEANDEAT || r == MA_NOACTIVATEANDEAT;
  }
  if (IsWindow(e.msg.hwnd))
    SendMessage(e.msg.hwnd, WM_SETCURSOR, reinterpret_cast<WPARAM>(e.msg.hwnd),
                MAKELPARAM(hit, raw));
  g.lock();
  // The handlers above may have destroyed the window, so it is looked up again under the lock
  // before the message is handed out.
  return !eat && Win(id) != nullptr;
}

namespace {

// The calling thread's topmost visible, enabled top-level other than id, or null.
HWND NextActive(uintptr_t id) {
  Guard g(St().mu);
  Thread* self = winimpl::SelfHeld();
  for (uintptr_t top : Scr().tops) {
    Window* w = Win(top);
    if (top != id && w && w->owner.get() == self && !w->destroying && Visible(top) && Enabled(top))
      return ToHwnd(top);
  }
  return nullptr;
}

}  // namespace

void LetGoOf(HWND hwnd) {
  uintptr_t id = WinId(hwnd);
  bool focus = false, active = false, capture = false;
  {
    Guard g(St().mu);
    Thread* self = winimpl::SelfHeld();
    UiThread* ut = ThreadRec(self);
    // Climbs from the focus window through its parents, so focus on a descendant of hwnd counts as
    // well.
    for (uintptr_t f = ut->focus; f; f = Win(f) ? Win(f)->parent : 0)
      if (f == id) focus = true;
    active = ut->active == id;
    capture = Scr().capture == id;
  }
  // The flags were gathered under one lock and are acted on after it, since these calls lock for
  // themselves and send messages. Losing activation comes before losing focus, as Activate clears
  // the focus itself when no other window can take over.
  if (capture) ReleaseCapture();
  if (active)
    Activate(NextActive(id), WA_ACTIVE);
  else if (focus)
    SetFocus(nullptr);
}

HWND ActiveWindow() {
  Guard g(St().mu);
  return ToHwnd(ThreadRec(winimpl::SelfHeld())->active);
}

}  // namespace winui

using namespace winui;

HWND SetActiveWindow(HWND hwnd) { return Activate(hwnd, WA_ACTIVE); }

HWND SetFocus(HWND hwnd) {
  uintptr_t old;
  HWND top = nullptr;
  {
    Guard g(St().mu);
    Thread* self = winimpl::SelfHeld();
    UiThread* ut = ThreadRec(self);
    if (hwnd) {
      Window* w = Win(WinId(hwnd));
      if (!w) return Fail<HWND>(winimpl::kErrInvalidWindow, nullptr);
      if (w->owner.get() != self) return Fail<HWND>(winimpl::kErrAccessDenied, nullptr);
      if (ut->active != TopOf(w->id)) top = ToHwnd(TopOf(w->id));
    }
    old = ut->focus;
  }
  // Activation comes before the focus change and without the lock. Its handlers may move the
  // focus, so the old focus is read again below, and if hwnd already has it no messages are sent.
  if (top) Activate(top, WA_ACTIVE);
  {
    Guard g(St().mu);
    UiThread* ut = ThreadRec(winimpl::SelfHeld());
    old = ut->focus;
    if (old == WinId(hwnd)) return hwnd;
    ut->focus = WinId(hwnd);
  }
  if (old && IsWindow(ToHwnd(old)))
    SendMessage(ToHwnd(old), WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
  if (hwnd) SendMessage(hwnd, WM_SETFOCUS, WPARAM(old), 0);
  return ToHwnd(old);
}

HWND GetFocus() {
  Guard g(St().mu);
  return ToHwnd(ThreadRec(winimpl::SelfHeld())->focus);
}

HWND SetCapture(HWND hwnd) {
  uintptr_t old;
  {
    Guard g(St().mu);
    Window* w = Win(WinId(hwnd));
    if (!w) return Fail<HWND>(winimpl::kErrInvalidWindow, nullptr);
    UiThread* ut = ThreadRec(winimpl::SelfHeld());
    old = ut->capture;
    // Kept twice: the thread's copy answers GetCapture, the screen's copy steers RawMouse for all
    // threads.
    ut->capture = Scr().capture = w->id;
    display::Grab(TopOf(w->id));
  }
  if (old && old != WinId(hwnd))
    SendMessage(ToHwnd(old), WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(hwnd));
  return ToHwnd(old);
}

BOOL ReleaseCapture() {
  uintptr_t old;
  {
    Guard g(St().mu);
    UiThread* ut = ThreadRec(winimpl::SelfHeld());
    old = ut->capture;
    ut->capture = 0;
    // Another thread may have captured since; its capture on the screen is left alone.
    if (Scr().capture == old) Scr().capture = 0;
    if (old) display::Grab(0);
  }
  if (old) SendMessage(ToHwnd(old), WM_CAPTURECHANGED, 0, 0);
  return 1;
}

HWND GetCapture() {
  Guard g(St().mu);
  return ToHwnd(ThreadRec(winimpl::SelfHeld())->capture);
}

int16_t GetKeyState(int vk) {
  Guard g(St().mu);
  uint8_t k = ThreadRec(winimpl::SelfHeld())->keys[vk & 0xFF];
  // A key that is down makes the result negative, which callers can test with < 0; the low bit is
  // the toggle. Caps Lock held and on gives 0x8001.
  return int16_t(((k & 0x80) ? 0x8000 : 0) | (k & 0x01));
}

BOOL GetCursorPos(POINT* pt) {
  if (!pt) return Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
  Guard g(St().mu);
  *pt = Scr().cursor;
  return 1;
}

LONG_PTR GetMessageTime() { return LONG_PTR(winimpl::Self()->last.time); }

DWORD GetMessagePos() {
  POINT p = winimpl::Self()->last.pt;
  return DWORD(MAKELPARAM(p.x, p.y));
}

UINT GetDoubleClickTime() { return 500; }

BOOL TranslateMessage(const MSG* msg) {
  if (!msg || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN)) return 0;
  char16_t c;
  {
    Guard g(St().mu);
    UiThread* ut = ThreadRec(winimpl::SelfHeld());
    const uint8_t* k = ut->keys;
    // The lParam must match the last key press taken, so text from the backend is not applied to a
    // different message. A text of 0 is a valid answer meaning that the key types nothing, and no
    // character is posted.
    if (ut->keyText >= 0 && msg->lParam == ut->keyLParam)
      c = char16_t(ut->keyText);  // the backend's keymap typed it
    else
      c = CharOf(int(msg->wParam), k[VK_SHIFT] & 0x80, k[VK_CAPITAL] & 0x01, k[VK_CONTROL] & 0x80);
  }
  if (!c) return 0;
  return PostMessage(msg->hwnd, msg->message == WM_KEYDOWN ? WM_CHAR : WM_SYSCHAR, WPARAM(c),
                     msg->lParam);
}

HCURSOR SetCursor(HCURSOR cursor) {
  Guard g(St().mu);
  uintptr_t old = Scr().cursorShown;
  Scr().cursorShown = reinterpret_cast<uintptr_t>(cursor);
  display::ShowCursor(Scr().cursorShown);
  return reinterpret_cast<HCURSOR>(old);
}
