// Timers: firing on the owning thread only, coalescing, replacing, killing,
// all driven by the injected clock.
#include <atomic>
#include <mutex>

#include "testutil.h"

namespace {

using TimerTest = WinTest;

// What the owner thread saw when its timer fired.
struct Seen {
  DWORD thread = 0;
  HWND hwnd = nullptr;
  UINT_PTR id = 0;
  const char* by = "nobody";  // who handled the dispatch
};
// The owner thread writes gSeen while it dispatches and the test thread reads it afterwards.
std::mutex gSeenMu;
Seen gSeen;

void Note(const char* by) {
  std::lock_guard<std::mutex> lock(gSeenMu);
  gSeen.by = by;
}

void TimerProcNote(HWND, UINT msg, UINT_PTR, DWORD) {
  if (msg == WM_TIMER) Note("timer proc");
}

// Reached for WM_TIMER only when the timer has no procedure of its own; the last case below, with
// both, expects the timer procedure.
LRESULT TimerWndProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_TIMER) Note("window proc");
  return DefWindowProc(h, msg, w, l);
}

struct FireCase {
  const char* name;
  bool window;
  TIMERPROC proc;
  // The handler expected to run. A timer with neither window nor procedure has nothing to call, so
  // it stays at "nobody".
  const char* by;
};

TEST_F(TimerTest, FiresOnTheOwningThreadOnly) {
  ASSERT_TRUE(EnsureClass(u"TimerWnd", TimerWndProc));
  const FireCase cases[] = {
      {"thread timer", false, nullptr, "nobody"},
      {"thread timer with proc", false, TimerProcNote, "timer proc"},
      {"window timer", true, nullptr, "window proc"},
      {"window timer with proc", true, TimerProcNote, "timer proc"},
  };
  for (const FireCase& c : cases) {
    SCOPED_TRACE(c.name);
    gSeen = Seen{};
    HANDLE armed = CreateEvent(1, 0);
    HANDLE fired = CreateEvent(1, 0);
    HWND hwnd = nullptr;
    UINT_PTR id = 0;
    DWORD owner = 0;
    HANDLE h = Spawn(
        [&] {
          if (c.window) hwnd = CreateWindow(u"TimerWnd", u"", 0, 0, 0, 0, 0, nullptr, nullptr);
          // The answered id is kept instead of 7, since a timer without a window may be given
          // another one.
          id = SetTimer(hwnd, 7, UINT(kHour), c.proc);
          // Signalled after SetTimer, so the period has begun before the test advances the clock.
          // Otherwise the hour would start after the jump and the timer would not fire.
          SetEvent(armed);
          MSG m;
          while (GetMessage(&m, nullptr, 0, 0) > 0) {
            if (m.message != WM_TIMER) continue;
            {
              // The lock ends before DispatchMessage, because the procedures it calls take the
              // same mutex in Note and would deadlock.
              std::lock_guard<std::mutex> lock(gSeenMu);
              gSeen.thread = GetCurrentThreadId();
              gSeen.hwnd = m.hwnd;
              gSeen.id = m.wParam;
            }
            DispatchMessage(&m);
            // Comes after the dispatch, so the handler has already left its name when the test
            // wakes.
            SetEvent(fired);
          }
          if (hwnd) DestroyWindow(hwnd);
          return 0u;
        },
        &owner);
    ASSERT_TRUE(Signalled(armed));
    ASSERT_NE(id, 0u);
    EXPECT_EQ(WaitForSingleObject(fired, 0), WAIT_TIMEOUT);
    testclock::Advance(kHour);  // the owner sleeps in GetMessage until woken
    EXPECT_TRUE(Signalled(fired));
    MSG m;
    EXPECT_FALSE(PeekMessage(&m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) << "fired here too";
    PostThreadMessage(owner, WM_QUIT, 0, 0);
    // The thread uses this iteration's locals by reference, so it must end before they go away.
    ASSERT_TRUE(Finish(h));
    std::lock_guard<std::mutex> lock(gSeenMu);
    EXPECT_EQ(gSeen.thread, owner);
    EXPECT_EQ(gSeen.hwnd, hwnd);
    EXPECT_EQ(gSeen.id, id);
    EXPECT_STREQ(gSeen.by, c.by);
    CloseHandle(armed);
    CloseHandle(fired);
  }
}

// Takes pending WM_TIMERs; answers how many, checking each carries id.
int TakeTimers(UINT_PTR id) {
  int n = 0;
  MSG m;
  // The filter takes timer messages only and leaves other posted messages queued.
  while (PeekMessage(&m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) {
    EXPECT_EQ(m.wParam, id);
    ++n;
  }
  return n;
}

TEST_F(TimerTest, MissedPeriodsCoalesceBehindPostedMessages) {
  UINT_PTR id = SetTimer(nullptr, 0, UINT(kHour), nullptr);
  ASSERT_NE(id, 0u);
  // Five periods pass unread, yet a single WM_TIMER is expected below; one more hour then brings
  // exactly one more.
  testclock::Advance(5 * kHour);
  PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0);
  MSG m;
  ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_USER + 0u) << "a due timer went before a posted message";
  // PM_NOREMOVE leaves the timer message pending, so TakeTimers can still count it.
  ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.message, WM_TIMER + 0u);
  EXPECT_EQ(m.hwnd, nullptr);
  EXPECT_EQ(TakeTimers(id), 1);
  testclock::Advance(kHour);
  EXPECT_EQ(TakeTimers(id), 1);
  EXPECT_TRUE(KillTimer(nullptr, id));
  testclock::Advance(3 * kHour);
  EXPECT_EQ(TakeTimers(id), 0);
  EXPECT_FALSE(KillTimer(nullptr, id));
}

TEST_F(TimerTest, DispatchCallsOnlyTheProcOfALiveTimer) {
  UINT_PTR id = SetTimer(nullptr, 0, UINT(kHour), TimerProcNote);
  testclock::Advance(kHour);
  MSG m;
  ASSERT_TRUE(PeekMessage(&m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
  EXPECT_EQ(m.lParam, reinterpret_cast<LPARAM>(TimerProcNote));
  // Cleared before each dispatch, so the name found afterwards comes from that dispatch alone.
  gSeen = Seen{};
  DispatchMessage(&m);
  EXPECT_STREQ(gSeen.by, "timer proc");
  gSeen = Seen{};
  KillTimer(nullptr, id);
  DispatchMessage(&m);  // a stale or forged WM_TIMER calls nothing
  EXPECT_STREQ(gSeen.by, "nobody");
}

TEST_F(TimerTest, SettingAgainReplaces) {
  ASSERT_TRUE(EnsureClass(u"TimerWnd", TimerWndProc));
  HWND h = CreateWindow(u"TimerWnd", u"", 0, 0, 0, 0, 0, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(SetTimer(h, 7, UINT(kHour), nullptr), 7u);
  // The same window and id replace the first timer, moving its end from one hour to three. Nothing
  // may come at two hours, and one message at three.
  EXPECT_EQ(SetTimer(h, 7, UINT(3 * kHour), nullptr), 7u);
  UINT_PTR t = SetTimer(nullptr, 0, UINT(kHour), nullptr);
  // Without a window, a timer is replaced by passing the id that SetTimer answered.
  EXPECT_EQ(SetTimer(nullptr, t, UINT(3 * kHour), nullptr), t);
  testclock::Advance(2 * kHour);
  MSG m;
  EXPECT_FALSE(PeekMessage(&m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
  testclock::Advance(kHour);
  int window = 0, thread = 0;
  while (PeekMessage(&m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) {
    // The window is compared as well as the id, so the two timers stay apart even if t were 7.
    if (m.hwnd == h && m.wParam == 7)
      ++window;
    else if (!m.hwnd && m.wParam == t)
      ++thread;
    else
      ADD_FAILURE() << "unexpected timer " << m.wParam;
  }
  EXPECT_EQ(window, 1);
  EXPECT_EQ(thread, 1);
  EXPECT_TRUE(KillTimer(nullptr, t));
  DestroyWindow(h);  // kills the window timer
  testclock::Advance(3 * kHour);
  EXPECT_FALSE(PeekMessage(&m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
}

// Two clocks with far apart origins, moved by hand.
std::atomic<uint64_t> gNear{1000};
std::atomic<uint64_t> gFar{uint64_t(1) << 40};
uint64_t NearClock() { return gNear.load(); }
uint64_t FarClock() { return gFar.load(); }

TEST_F(TimerTest, AnotherClockKeepsWhatIsLeftOfAPeriod) {
  // Replaces the clock that SetUp installed. Real time plays no part in these two, so the checks
  // can be exact to the millisecond.
  WinSetClock(NearClock);
  UINT_PTR id = SetTimer(nullptr, 0, UINT(kHour), nullptr);
  ASSERT_NE(id, 0u);
  gNear += 1000;
  // The near clock went from 1000 to 2000, leaving 3599000 ms. Kept as an absolute time, the end
  // at 3601000 would look long past on the far clock.
  WinSetClock(FarClock);  // an hour less a second left
  // Moves 3598999 ms, one short of what is left; the next millisecond fires the timer.
  gFar += kHour - 1001;
  EXPECT_EQ(TakeTimers(id), 0);
  gFar += 1;
  EXPECT_EQ(TakeTimers(id), 1);
  gFar += 10;
  WinSetClock(NearClock);  // an hour less 10 ms left
  // Of the new period 3599990 ms were left, so this stops at 3599989, again one short.
  gNear += kHour - 11;
  EXPECT_EQ(TakeTimers(id), 0);
  gNear += 1;
  EXPECT_EQ(TakeTimers(id), 1);
  EXPECT_TRUE(KillTimer(nullptr, id));
}

}  // namespace
