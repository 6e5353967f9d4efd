// Message order with input and paints, sends served in nested loops, and
// two UI threads with windows of their own.
#include <atomic>

#include "uitestutil.h"

namespace {

class OrderTest : public WinTest {
 protected:
  void SetUp() override {
    WinTest::SetUp();
    RegisterUiClasses();
  }
};

TEST_F(OrderTest, PostedThenInputThenPaintThenTimer) {
  HWND w = CreateWindowExW(0, u"UiLog", u"", WS_POPUP | WS_VISIBLE, 300, 300, 100, 100, nullptr,
                           nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  Pump();
  ASSERT_TRUE(SetTimer(w, 1, 10, nullptr));
  InvalidateRect(w, nullptr, 1);
  WinTestClick(350, 350);
  PostMessage(w, WM_USER, 0, 0);
  testclock::Advance(20);
  std::vector<UINT> order;
  MSG m;
  while (order.size() < 6 && PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
    order.push_back(m.message);
    DispatchMessage(&m);
  }
  EXPECT_EQ(order, (std::vector<UINT>{WM_USER, WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONUP,
                                      WM_PAINT, WM_TIMER}));
  EXPECT_EQ(GetMessageTime(), LONG_PTR(m.time));
  KillTimer(w, 1);
  DestroyWindow(w);
  TakeLogged();
  WinTestTakePaints();
}

// A window whose WM_USER runs a nested message loop until WM_USER + 2.
std::atomic<int> gDepth{0};
LRESULT NestProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_USER) {
    gDepth++;
    MSG m;
    while (GetMessage(&m, nullptr, 0, 0) > 0 && m.message != WM_USER + 2) DispatchMessage(&m);
    gDepth--;
    return 0;
  }
  if (msg == WM_USER + 1) return 40 + gDepth.load();
  return DefWindowProc(h, msg, w, l);
}

TEST_F(OrderTest, ASendFromAnotherThreadIsServedInsideANestedLoop) {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASS nest{0, NestProc, u"UiNest"};
    RegisterClass(&nest);
  });
  HANDLE ready = CreateEvent(1, 0);
  std::atomic<HWND> hwnd{nullptr};
  DWORD tid = 0;
  HANDLE t = Spawn(
      [&] {
        hwnd = CreateWindowExW(0, u"UiNest", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                               nullptr, nullptr);
        SetEvent(ready);
        MSG m;
        while (GetMessage(&m, nullptr, 0, 0) > 0) DispatchMessage(&m);
        DestroyWindow(hwnd);
        return 0u;
      },
      &tid);
  ASSERT_TRUE(Signalled(ready));
  ASSERT_TRUE(PostMessage(hwnd, WM_USER, 0, 0));
  ASSERT_TRUE(WinTestIdle(tid, kWait));  // waiting in the nested loop now
  EXPECT_EQ(SendMessage(hwnd, WM_USER + 1, 0, 0), 41);
  PostMessage(hwnd, WM_USER + 2, 0, 0);
  ASSERT_TRUE(WinTestIdle(tid, kWait));
  EXPECT_EQ(SendMessage(hwnd, WM_USER + 1, 0, 0), 40);
  PostThreadMessage(tid, WM_QUIT, 0, 0);
  EXPECT_TRUE(Finish(t));
  CloseHandle(ready);
}

// Each UI thread makes a window, paints it its colour and counts its clicks.
struct UiThreadRun {
  int x;
  COLORREF color;
  HANDLE ready = CreateEvent(1, 0);
  HWND hwnd = nullptr;
  DWORD tid = 0;
  HANDLE thread = nullptr;
  std::atomic<int> clicks{0};
};

LRESULT ClickProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_LBUTTONDOWN) {
    reinterpret_cast<UiThreadRun*>(GetWindowLongPtr(h, GWLP_USERDATA))->clicks++;
    return 0;
  }
  if (msg == WM_PAINT) {
    auto* run = reinterpret_cast<UiThreadRun*>(GetWindowLongPtr(h, GWLP_USERDATA));
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    HBRUSH brush = CreateSolidBrush(run ? run->color : 0);
    FillRect(dc, &ps.rcPaint, brush);
    DeleteObject(brush);
    EndPaint(h, &ps);
    return 0;
  }
  return DefWindowProc(h, msg, w, l);
}

TEST_F(OrderTest, TwoUiThreadsWithWindowsOfTheirOwn) {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASS c{0, ClickProc, u"UiClick"};
    RegisterClass(&c);
  });
  UiThreadRun runs[2];
  runs[0].x = 0, runs[0].color = 0x0000FF;
  runs[1].x = 600, runs[1].color = 0x00FF00;
  for (UiThreadRun& run : runs) {
    run.thread = Spawn(
        [&run] {
          run.hwnd = CreateWindowExW(0, u"UiClick", u"", WS_POPUP, run.x, 0, 200, 200, nullptr,
                                     nullptr, nullptr, nullptr);
          SetWindowLongPtr(run.hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&run));
          ShowWindow(run.hwnd, SW_SHOW);
          SetEvent(run.ready);
          MSG m;
          while (GetMessage(&m, nullptr, 0, 0) > 0) {
            TranslateMessage(&m);
            DispatchMessage(&m);
          }
          DestroyWindow(run.hwnd);
          return 0u;
        },
        &run.tid);
  }
  for (UiThreadRun& run : runs) ASSERT_TRUE(Signalled(run.ready));
  for (int i = 0; i < 3; ++i)
    for (UiThreadRun& run : runs) WinTestClick(run.x + 50 + i, 50);
  for (UiThreadRun& run : runs) ASSERT_TRUE(WinTestIdle(run.tid, kWait));
  for (UiThreadRun& run : runs) EXPECT_EQ(run.clicks.load(), 3);
  cairo_surface_t* screen = WinTestCaptureScreen();
  EXPECT_EQ(PixelAt(screen, 100, 100), 0xFF0000u);
  EXPECT_EQ(PixelAt(screen, 700, 100), 0x00FF00u);
  cairo_surface_destroy(screen);
  for (UiThreadRun& run : runs) {
    PostThreadMessage(run.tid, WM_QUIT, 0, 0);
    EXPECT_TRUE(Finish(run.thread));
    CloseHandle(run.ready);
  }
  WinTestTakePaints();
}

TEST_F(OrderTest, AThreadEndingWithWindowsLeavesNothingBehind) {
  HWND left = nullptr;
  DWORD tid = 0;
  HANDLE t = Spawn(
      [&] {
        left = CreateWindowExW(0, u"UiLog", u"", WS_POPUP | WS_VISIBLE, 900, 500, 50, 50,
                               nullptr, nullptr, nullptr, nullptr);
        SetCapture(left);
        SetFocus(left);
        return left ? 0u : 1u;
      },
      &tid);
  DWORD code = 1;
  ASSERT_TRUE(Finish(t, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_FALSE(IsWindow(left));
  WinTestClick(920, 520);  // where it was: no window, no capture
  WinTestKey('A', true);
  WinTestKey('A', false);
  EXPECT_EQ(WindowFromPoint(POINT{920, 520}), nullptr);
  cairo_surface_t* screen = WinTestCaptureScreen();
  EXPECT_NE(screen, nullptr);
  cairo_surface_destroy(screen);
  TakeLogged();
  WinTestTakePaints();
}

}  // namespace
