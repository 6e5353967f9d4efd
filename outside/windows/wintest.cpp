// The test API of the headless backend: screen size, injected input, idle
// threads, captures, and the records of beeps, cursors and paints.
#include <chrono>
#include <utility>

#include "windows/uiinternal.h"
#include "windows/winui_test.h"

using winimpl::St;
using winimpl::WinId;
using namespace winui;

namespace winui {

// A thread counts as idle when it is blocked waiting for a message and nothing listed here is
// pending for it: posted or sent messages, a quit, input, paints, display pushes or due timers. It
// reads shared state, so the caller holds St().mu.
bool ThreadIdle(Thread* t) {
  if (!t->waitingMessage || !t->posted.empty() || !t->sent.empty() || t->quit) return false;
  if (auto* ut = static_cast<UiThread*>(t->ui)) {
    if (!ut->input.empty() || HasPaintDue(t) || display::PushDue(t)) return false;
  }
  winimpl::Filter all{0, false, 0, 0};
  // The comparison is strict, so a timer due in the current millisecond still counts as work.
  return winimpl::NextTimerDue(t, all) > winimpl::NowMs();
}

}  // namespace winui

void WinTestSetScreen(int width, int height) {
  Guard g(St().mu);
  Scr().width = width;
  Scr().height = height;
  // The work area is reset to the full screen, so a test that wants a smaller one calls
  // WinTestSetWorkArea afterwards.
  Scr().work = RECT{0, 0, width, height};
}

void WinTestSetWorkArea(const RECT& work) {
  Guard g(St().mu);
  Scr().work = work;
}

void WinTestMouseMove(int x, int y) {
  Guard g(St().mu);
  RawMouse(0, false, POINT{x, y}, 0);
}

// Buttons are 0 left, 1 right and 2 middle; other numbers are ignored. The down message identifies
// the button for a release too, and the flag tells the two apart.
void WinTestMouseButton(int button, bool down) {
  static const UINT kDown[] = {WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_MBUTTONDOWN};
  if (button < 0 || button > 2) return;
  Guard g(St().mu);
  RawMouse(kDown[button], down, Scr().cursor, 0);
}

void WinTestClick(int x, int y, int button) {
  // The move comes first because button events are placed at Scr().cursor. Each step takes the
  // lock by itself, so other threads may run in between.
  WinTestMouseMove(x, y);
  WinTestMouseButton(button, true);
  WinTestMouseButton(button, false);
}

void WinTestWheel(int delta) {
  Guard g(St().mu);
  RawMouse(0, false, Scr().cursor, delta);
}

void WinTestKey(int vk, bool down) {
  Guard g(St().mu);
  RawKey(vk, down);
}

void WinTestType(const char16_t* text) {
  static const char16_t kShifted[] = u")!@#$%^&*(";
  static const char16_t kPunct[] = u";=,-./`[\\]'";
  static const char16_t kPunctShifted[] = u":+<_>?~{|}\"";
  // Runs parallel to kPunct and kPunctShifted: "/" and "?" both stand at index 5, so both give
  // 0xBF, the second with shift.
  static const int kPunctVk[] = {0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xDB, 0xDC, 0xDD, 0xDE};
  for (; text && *text; ++text) {
    char16_t c = *text;
    int vk = 0;
    bool shift = false;
    if (c >= u'a' && c <= u'z')
      vk = c - u'a' + 'A';
    else if (c >= u'A' && c <= u'Z')
      vk = c, shift = true;
    else if (c >= u'0' && c <= u'9')
      vk = c;
    else if (c == u' ')
      vk = VK_SPACE;
    else if (c == u'\r' || c == u'\n')
      vk = VK_RETURN;
    else if (c == u'\t')
      vk = VK_TAB;
    // The index in kShifted is the digit on the same key: "%" is at 5 and becomes the key "5" with
    // shift.
    for (int i = 0; !vk && i < 10; ++i)
      if (kShifted[i] == c) vk = '0' + i, shift = true;
    for (int i = 0; !vk && i < 11; ++i) {
      if (kPunct[i] == c) vk = kPunctVk[i];
      if (kPunctShifted[i] == c) vk = kPunctVk[i], shift = true;
    }
    if (!vk) continue;  // not on a US keyboard
    if (shift) WinTestKey(VK_SHIFT, true);
    WinTestKey(vk, true);
    WinTestKey(vk, false);
    if (shift) WinTestKey(VK_SHIFT, false);
  }
}

// Both waits share one deadline. An unknown thread id is no immediate failure: the wait goes on
// until that thread appears and is idle, or time runs out.
bool WinTestIdle(DWORD threadId, DWORD boundMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  Guard g(St().mu);
  // Called for its side effect: it lets display::Choose run before the display is asked to sync.
  Scr();
  if (!display::WaitSynced(g, deadline)) return false;  // X11: input sent before now is queued
  auto idle = [&] {
    auto it = St().threads.find(threadId);
    return it != St().threads.end() && ThreadIdle(it->second.get());
  };
  // Each thread that starts waiting for messages notifies St().idle.
  return St().idle.wait_until(g, deadline, idle);
}

namespace {

// Copies the w by h part of from that starts at x, y into a new image, which the caller destroys.
// A null source leaves the image black.
cairo_surface_t* CopyOf(cairo_surface_t* from, int x, int y, int w, int h) {
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(out);
  if (from) {
    cairo_surface_flush(from);
    cairo_set_source_surface(cr, from, -x, -y);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
  }
  cairo_destroy(cr);
  return out;
}

}  // namespace

cairo_surface_t* WinTestCaptureWindow(HWND hwnd) {
  Guard g(St().mu);
  UiWindow* u = Rec(WinId(hwnd));
  if (!u) return nullptr;
  uintptr_t top = TopOf(u->id);
  POINT o = Origin(u->id, true), t = Origin(top, true);
  if (display::Active())  // the server's pixels
    return display::Capture(top, o.x - t.x, o.y - t.y, u->rect.right - u->rect.left,
                            u->rect.bottom - u->rect.top);
  // Only top-levels have a store, so a child is cut out of its top's. A child at screen 130,90 in
  // a top at 100,50 is read from 30,40.
  return CopyOf(Rec(top)->store, o.x - t.x, o.y - t.y, u->rect.right - u->rect.left,
                u->rect.bottom - u->rect.top);
}

cairo_surface_t* WinTestCaptureScreen() {
  Guard g(St().mu);
  Screen& s = Scr();
  if (display::Active()) return display::Capture(0, 0, 0, s.width, s.height);
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, s.width, s.height);
  cairo_t* cr = cairo_create(out);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  // tops runs from front to back, so it is walked in reverse and windows in front paint over those
  // behind.
  for (auto it = s.tops.rbegin(); it != s.tops.rend(); ++it) {
    UiWindow* u = Rec(*it);
    if (!u || !Visible(*it) || !u->store) continue;
    cairo_surface_flush(u->store);
    cairo_set_source_surface(cr, u->store, u->rect.left, u->rect.top);
    cairo_rectangle(cr, u->rect.left, u->rect.top, u->rect.right - u->rect.left,
                    u->rect.bottom - u->rect.top);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  return out;
}

bool WinTestCapturePng(HWND hwnd, const std::string& path) {
  cairo_surface_t* s = hwnd ? WinTestCaptureWindow(hwnd) : WinTestCaptureScreen();
  if (!s) return false;
  bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

HANDLE WinTestCursorShown() {
  Guard g(St().mu);
  return reinterpret_cast<HANDLE>(Scr().cursorShown);
}

std::vector<UINT> WinTestTakeBeeps() {
  Guard g(St().mu);
  // Taking empties the record, so a second call answers only the beeps made since.
  return std::exchange(Scr().beeps, {});
}

std::vector<WinTestPaint> WinTestTakePaints() {
  Guard g(St().mu);
  std::vector<WinTestPaint> out;
  for (PaintEntry& e : Scr().paints)
    out.push_back(WinTestPaint{winimpl::ToHwnd(e.hwnd), e.scrolled, std::move(e.rects)});
  // The rectangle lists were moved out above, so the hollow entries must go before the lock is
  // released.
  Scr().paints.clear();
  return out;
}
