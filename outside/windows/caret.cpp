// The caret: one per thread, an inverted block in its window that blinks on
// the layer's clock (a timer of the window with a procedure of its own). The
// core's lock (St().mu) guards the carets' records; drawing happens on the
// owner thread without it.
#include <map>

#include "windows/uiinternal.h"
#include "windows/wingdi.h"

using winimpl::Guard;
using winimpl::St;
using winimpl::Window;
using winimpl::WinId;

namespace {

constexpr DWORD kErrNoCaret = 1425;
constexpr UINT kBlinkMs = 530;
constexpr UINT_PTR kBlinkTimer = 0xCA7E7;

struct Caret {
  uintptr_t hwnd = 0;
  int width = 1, height = 1;
  POINT pos{};
  int hidden = 1;   // ShowCaret calls still due before it shows
  bool on = false;  // drawn now
};

// By thread id. Lock held.
std::map<DWORD, Caret>& Carets() {
  static auto* m = new std::map<DWORD, Caret>;
  return *m;
}

void Invert(const Caret& c) {
  HWND h = winimpl::ToHwnd(c.hwnd);
  HDC dc = GetDC(h);
  if (!dc) return;
  RECT r{c.pos.x, c.pos.y, c.pos.x + c.width, c.pos.y + c.height};
  InvertRect(dc, &r);
  ReleaseDC(h, dc);
}

// Flips the calling thread's caret on or off when it is shown.
void Flip(bool toOn) {
  Caret copy;
  {
    Guard g(St().mu);
    auto it = Carets().find(GetCurrentThreadId());
    if (it == Carets().end() || it->second.on == toOn) return;
    if (toOn && it->second.hidden > 0) return;
    it->second.on = toOn;
    copy = it->second;
  }
  Invert(copy);
}

void BlinkProc(HWND, UINT, UINT_PTR, DWORD) {
  bool on;
  {
    Guard g(St().mu);
    auto it = Carets().find(GetCurrentThreadId());
    if (it == Carets().end()) return;
    on = it->second.on;
  }
  Flip(!on);
}

// Restarts the blink so the caret stays on a full period after it moved.
void Restart(HWND h) { SetTimer(h, kBlinkTimer, kBlinkMs, BlinkProc); }

// The calling thread's caret in hwnd; false with the error set. Lock held.
bool Mine(HWND hwnd, Caret** out) {
  auto it = Carets().find(GetCurrentThreadId());
  if (it == Carets().end() || (hwnd && it->second.hwnd != WinId(hwnd))) {
    SetLastError(kErrNoCaret);
    return false;
  }
  *out = &it->second;
  return true;
}

}  // namespace

BOOL CreateCaret(HWND hwnd, HANDLE bitmap, int width, int height) {
  {
    Guard g(St().mu);
    Window* w = winui::Win(WinId(hwnd));
    if (!w) {
      SetLastError(1400);
      return 0;
    }
    if (w->owner.get() != winimpl::SelfHeld()) {
      SetLastError(5);
      return 0;
    }
  }
  if (bitmap || width < 0 || height < 0) {
    SetLastError(87);
    return 0;
  }
  DestroyCaret();
  Guard g(St().mu);
  Caret c;
  c.hwnd = WinId(hwnd);
  c.width = width ? width : 1;
  c.height = height ? height : 1;
  Carets()[GetCurrentThreadId()] = c;
  return 1;
}

BOOL DestroyCaret() {
  Flip(false);
  uintptr_t hwnd;
  {
    Guard g(St().mu);
    auto it = Carets().find(GetCurrentThreadId());
    if (it == Carets().end()) {
      SetLastError(kErrNoCaret);
      return 0;
    }
    hwnd = it->second.hwnd;
    Carets().erase(it);
  }
  if (IsWindow(winimpl::ToHwnd(hwnd))) KillTimer(winimpl::ToHwnd(hwnd), kBlinkTimer);
  return 1;
}

BOOL ShowCaret(HWND hwnd) {
  HWND h;
  {
    Guard g(St().mu);
    Caret* c;
    if (!Mine(hwnd, &c)) return 0;
    if (c->hidden > 0) --c->hidden;
    if (c->hidden > 0) return 1;
    h = winimpl::ToHwnd(c->hwnd);
  }
  Flip(true);
  Restart(h);
  return 1;
}

BOOL HideCaret(HWND hwnd) {
  {
    Guard g(St().mu);
    Caret* c;
    if (!Mine(hwnd, &c)) return 0;
    ++c->hidden;
  }
  Flip(false);
  return 1;
}

BOOL SetCaretPos(int x, int y) {
  HWND h;
  {
    Guard g(St().mu);
    Caret* c;
    if (!Mine(nullptr, &c)) return 0;
    if (c->pos.x == x && c->pos.y == y) return 1;
    h = winimpl::ToHwnd(c->hwnd);
  }
  Flip(false);
  {
    Guard g(St().mu);
    Caret* c;
    if (!Mine(nullptr, &c)) return 0;
    c->pos = POINT{x, y};
  }
  Flip(true);  // shows at once where it moved, when not hidden
  Restart(h);
  return 1;
}

BOOL GetCaretPos(POINT* pt) {
  Guard g(St().mu);
  Caret* c;
  if (!pt) {
    SetLastError(87);
    return 0;
  }
  if (!Mine(nullptr, &c)) return 0;
  *pt = c->pos;
  return 1;
}

UINT GetCaretBlinkTime() { return kBlinkMs; }
