// The tests' top-level window: a subclass of the window class over a real Win32 window
// of a class of its own, and a window of it opened with its root pane.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>

#include "facade/items.h"
#include "facade/wind.h"
#include "facade_fixture.h"
#include "spine/threads.h"
#include "windows/winui_test.h"
#include "windows/winuser.h"

namespace ft {

// How the test window is made; one per test program.
struct TestWinSpec {
  const char16_t* wndClass = u"FacadeTestWin";  // the Win32 class registered for it
  const char16_t* title = u"Test";
  DWORD style = WS_POPUP | WS_VISIBLE;
  bool clientRect = false;      // 'Setu' is given the client rectangle, not the window's
  bool markActive = true;       // each message marks the user-interface thread active
  bool notifyMoves = false;     // pointer moves reach the window monitor
  bool clientIsWindow = false;  // 'Tfoc' and 'LcPt' as for a window without frame
};

inline TestWinSpec gTestWinSpec;
inline ClassData* gTestWinClass = nullptr;

inline LRESULT testWinProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (gTestWinSpec.markActive) Thread()->CurActive();
  if (ModuleData* o = GetSpineObject(h)) {
    LRESULT res = 0;
    if (o->send("wPrc"_fc, m, w, l, &res)) return res;
  }
  return DefWindowProc(h, m, w, l);
}

// 'Setu'(flags, rectangle on screen): the Win32 window first, then the window's set-up.
inline void twSetup(ModuleData* self, uint32_t flags, const TRect* rect) {
  static bool registered = false;
  const TestWinSpec& s = gTestWinSpec;
  if (!registered) {
    WNDCLASS wc{CS_HREDRAW | CS_VREDRAW, testWinProc, s.wndClass};
    registered = RegisterClass(&wc) != 0;
  }
  RECT b = rect->ToRECT();
  if (s.clientRect) AdjustWindowRectEx(&b, s.style, 0, 0);
  HWND h = CreateWindow(s.wndClass, s.title, s.style, b.left, b.top, b.right - b.left, b.bottom - b.top, nullptr,
                        nullptr);
  WindowDataOf(self)->hwnd = h;
  gTestWinClass->pass("Setu"_fc, flags | s.style);
  self->send("ShHd"_fc, 1);
  if (s.notifyMoves) Thread()->CurSetNotify(gWindowClass);
}
// 'Frun'(fn): runs fn on the window's thread.
inline void twRun(ModuleData*, std::function<void()>* fn) { (*fn)(); }
// 'Tfoc': activates and focuses the window.
inline void twFocus(ModuleData* self) {
  HWND h = WindowDataOf(self)->hwnd;
  SetActiveWindow(h);
  SetFocus(h);
}
// 'LcPt'(point, inside): a screen point in client terms (the client is the window).
inline void twLocalPt(ModuleData* self, TPoint* p, int32_t* inside) {
  POINT q{p->x, p->y};
  ScreenToClient(WindowDataOf(self)->hwnd, &q);
  RECT c{};
  GetClientRect(WindowDataOf(self)->hwnd, &c);
  if (inside) *inside = q.x >= 0 && q.y >= 0 && q.x < c.right && q.y < c.bottom;
  *p = TPoint{q.x, q.y};
}

// The test window class of spec, built at the first call ('Setu', 'Frun'; 'Tfoc' and
// 'LcPt' with clientIsWindow).
inline ClassData* TestWinClass(const TestWinSpec& spec) {
  if (gTestWinClass) return gTestWinClass;
  gTestWinSpec = spec;
  gTestWinClass = FromWord<ClassData*>(gWindowClass->send("SubC"_fc, NextSig(), 1, 0));
  ModDefine(gTestWinClass, "Setu"_fc, Hnd<twSetup>);
  ModDefine(gTestWinClass, "Frun"_fc, Hnd<twRun>);
  if (spec.clientIsWindow) {
    ModDefine(gTestWinClass, "Tfoc"_fc, Hnd<twFocus>);
    ModDefine(gTestWinClass, "LcPt"_fc, Hnd<twLocalPt>);
  }
  return gTestWinClass;
}

// A window of the test class set up over rect (closable, movable): it, its handle and its
// root pane.
struct TestWinItem {
  ModuleData* win = nullptr;
  HWND hwnd = nullptr;
  ModuleData* root = nullptr;
};
inline TestWinItem TestWinOpen(const TRect& rect) {
  TestWinItem t;
  t.win = FromWord<ModuleData*>(gTestWinClass->send("New "_fc));
  t.win->send("Setu"_fc, wfClosable | wfMovable, &rect);
  t.hwnd = WindowDataOf(t.win)->hwnd;
  t.root = WindowDataOf(t.win)->rootPane;
  return t;
}

// A capture of a window; off is where the client's left-top lies in the image (0, 0 when
// the client is the window).
struct TestWinShot {
  cairo_surface_t* img = nullptr;
  TPoint off;
  explicit TestWinShot(HWND h) : img(WinTestCaptureWindow(h)) {}
  TestWinShot(cairo_surface_t* s, TPoint o) : img(s), off(o) {}
  TestWinShot(TestWinShot&& o) noexcept : img(o.img), off(o.off) { o.img = nullptr; }
  ~TestWinShot() {
    if (img) cairo_surface_destroy(img);
  }
  TestWinShot(const TestWinShot&) = delete;
  TestWinShot& operator=(const TestWinShot&) = delete;
  COLORREF At(int x, int y) const {
    x += off.x;
    y += off.y;
    cairo_surface_flush(img);
    const unsigned char* data = cairo_image_surface_get_data(img);
    const int stride = cairo_image_surface_get_stride(img);
    const uint32_t px = *reinterpret_cast<const uint32_t*>(data + y * stride + 4 * x);
    return RGB((px >> 16) & 0xFF, (px >> 8) & 0xFF, px & 0xFF);
  }
  // How many pixels of r have the colour.
  int Count(const TRect& r, COLORREF c) const {
    int n = 0;
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) n += At(x, y) == c ? 1 : 0;
    return n;
  }
};

}  // namespace ft
