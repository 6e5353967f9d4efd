// Message order with input and paints, sends served in nested loops, and
// two UI threads with windows of their own.
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "uitestutil.h"

namespace {

// Registers the shared window classes after the base set-up; tests here create UiLog windows
// without registering that class themselves.
class OrderTest : public WinTest {
 protected:
  void SetUp() override {
    WinTest::SetUp();
    RegisterUiClasses();
  }
};

// What the order test's window thread saw: messages taken, and the one sent.
std::vector<UINT> gTaken;  // the window thread's, read after it ends
// Records the sent message at the moment it is served. Posted messages, input, paint and timer are
// recorded by B's loop instead, so both kinds land in one list in the order B met them. It runs on
// B's thread, which owns the window, so the list needs no lock.
LRESULT TakenProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_USER + 5) gTaken.push_back(msg);
  return DefWindowProc(h, msg, w, l);
}

TEST_F(OrderTest, SentThenPostedThenInputThenPaintThenTimer) {
  // A window class belongs to the process, so running the test again must not register it twice.
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASS taken{0, TakenProc, u"UiTaken"};
    RegisterClass(&taken);
  });
  gTaken.clear();
  // Manual-reset events, not signalled at first. That matters for readyB: both thread C and the
  // test wait on it, and an auto-reset event would let only one of them through.
  HANDLE readyB = CreateEvent(1, 0), readyC = CreateEvent(1, 0), go = CreateEvent(1, 0);
  std::atomic<HWND> wb{nullptr}, wc{nullptr};
  // Different start values, so the comparison at the end fails if the loop never took a message.
  LONG_PTR lastTime = -1, takenTime = -2;
  // B owns the window; it takes nothing until everything waits for it.
  HANDLE b = Spawn([&] {
    wb = CreateWindowExW(0, u"UiTaken", u"", WS_POPUP | WS_VISIBLE, 300, 300, 100, 100, nullptr,
                         nullptr, nullptr, nullptr);
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);  // its first paint
    // Due after 10 ms; the test moves its clock by 20 while B is still blocked, so the timer is
    // ready along with the rest.
    SetTimer(wb, 1, 10, nullptr);
    SetEvent(readyB);
    // B takes no messages while it waits here, so the different kinds of work pile up and are then
    // met in priority order.
    WaitForSingleObject(go, INFINITE);
    // Seven entries are one sent message and six taken ones. The sent one never comes out of
    // PeekMessage: the first call runs TakenProc for it, then returns WM_USER. Stopping at seven
    // keeps a repeated timer out of the list.
    while (gTaken.size() < 7 && PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
      gTaken.push_back(m.message);
      takenTime = m.time;
      lastTime = GetMessageTime();
      DispatchMessage(&m);
    }
    DestroyWindow(wb);
    return 0u;
  });
  // C sends to B's window and waits, serving what is sent to its own window meanwhile.
  HANDLE c = Spawn([&] {
    wc = CreateWindowExW(0, u"UiLog", u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                         nullptr);
    SetEvent(readyC);
    WaitForSingleObject(readyB, INFINITE);
    SendMessage(wb, WM_USER + 5, 0, 0);
    DestroyWindow(wc);
    return 0u;
  });
  ASSERT_TRUE(Signalled(readyB));
  ASSERT_TRUE(Signalled(readyC));
  // C answers only from inside its SendMessage: its message to B is queued by then.
  SendMessage(wc, WM_NULL, 0, 0);
  // Requested as paint, input, posted message, timer, but expected as posted, input, paint, timer:
  // the order must come from the kind of message, not from when it was asked for.
  InvalidateRect(wb, nullptr, 1);
  // The middle of B's window, which spans 300 to 400 both ways. One click gives a move, a button
  // down and a button up.
  WinTestClick(350, 350);
  PostMessage(wb, WM_USER, 0, 0);
  testclock::Advance(20);
  SetEvent(go);
  // Both threads must have ended before gTaken and the two times are read, since those are plain
  // variables.
  EXPECT_TRUE(Finish(b));
  EXPECT_TRUE(Finish(c));
  EXPECT_EQ(gTaken, (std::vector<UINT>{WM_USER + 5, WM_USER, WM_MOUSEMOVE, WM_LBUTTONDOWN,
                                       WM_LBUTTONUP, WM_PAINT, WM_TIMER}));
  EXPECT_EQ(lastTime, takenTime);  // GetMessageTime: the message being handled
  for (HANDLE h : {readyB, readyC, go}) CloseHandle(h);
  TakeLogged();
  WinTestTakePaints();
}

// A window whose WM_USER runs a nested message loop until WM_USER + 2.
std::atomic<int> gDepth{0};
// WM_USER + 1 answers 40 plus the number of nested loops running, so a sender can tell where it
// was served: 41 inside one, 40 outside. The message that ends the loop is taken but not
// dispatched.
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
  // Posted, not sent: a send would keep the test waiting until the nested loop ended, and only a
  // later message from the test ends it.
  ASSERT_TRUE(PostMessage(hwnd, WM_USER, 0, 0));
  ASSERT_TRUE(WinTestIdle(tid, kWait));  // waiting in the nested loop now
  EXPECT_EQ(SendMessage(hwnd, WM_USER + 1, 0, 0), 41);
  PostMessage(hwnd, WM_USER + 2, 0, 0);
  // Without this wait the next send could still be served inside the nested loop and answer 41.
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
  // COLORREF keeps red in the low byte, so 0x0000FF is read back from the screen as 0xFF0000. The
  // windows span x 0 to 200 and 600 to 800 and do not overlap.
  runs[0].x = 0, runs[0].color = 0x0000FF;
  runs[1].x = 600, runs[1].color = 0x00FF00;
  for (UiThreadRun& run : runs) {
    run.thread = Spawn(
        [&run] {
          run.hwnd = CreateWindowExW(0, u"UiClick", u"", WS_POPUP, run.x, 0, 200, 200, nullptr,
                                     nullptr, nullptr, nullptr);
          // Stored while the window is still hidden, so its first paint and first click find their
          // run.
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
  // Clicks alternate between the windows, so a click delivered to the wrong thread would upset
  // both counts.
  for (int i = 0; i < 3; ++i)
    for (UiThreadRun& run : runs) WinTestClick(run.x + 50 + i, 50);
  // The clicks are handled on the window threads; counts and pixels are settled only once those
  // are idle.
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
        // The thread ends while its window holds the capture and the focus, with no DestroyWindow,
        // so the clean-up must come from the thread's end.
        SetCapture(left);
        SetFocus(left);
        // The exit code proves the window existed; otherwise the IsWindow check would pass for a
        // null handle too.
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

// A thread the layer has never seen asks for its input state first: each call
// makes its record without waiting on itself.
TEST_F(OrderTest, AThreadNeverSeenBeforeAsksForItsInputState) {
  HWND other = CreateWindowExW(0, u"UiLog", u"", WS_POPUP, 10, 10, 50, 50, nullptr, nullptr,
                               nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  using Call = std::function<void()>;
  // Each entry runs on a new thread, so the call under test is the first one that thread makes to
  // the layer.
  const std::vector<std::pair<const char*, Call>> calls{
      {"GetFocus", [] { EXPECT_EQ(GetFocus(), nullptr); }},
      {"GetCapture", [] { EXPECT_EQ(GetCapture(), nullptr); }},
      {"GetActiveWindow", [] { EXPECT_EQ(GetActiveWindow(), nullptr); }},
      {"GetKeyState", [] { EXPECT_EQ(GetKeyState(VK_SHIFT), 0); }},
      {"ReleaseCapture", [] { EXPECT_EQ(ReleaseCapture(), 1); }},
      {"SetFocus(null)", [] { EXPECT_EQ(SetFocus(nullptr), nullptr); }},
      {"SetFocus(another's)", [other] { EXPECT_EQ(SetFocus(other), nullptr); }},
      {"ShowWindow(another's)", [other] { ShowWindow(other, SW_SHOW); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    std::thread t([&] {
      call();
      done.set_value();
    });
    // The wait has a limit because a plain join would hang the whole run if the call never
    // returned. A thread that did not finish has to be detached, as destroying a joinable
    // std::thread ends the program.
    const bool finished = ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!finished) {
      t.detach();  // hung on the layer's lock: the test fails instead
      FAIL() << name << " did not return";
    }
    t.join();
  }
  DestroyWindow(other);
  TakeLogged();
  WinTestTakePaints();
}

}  // namespace
