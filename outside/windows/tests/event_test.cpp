// Events: manual and auto reset, waking other threads, timeouts on the injected clock.
#include <atomic>
#include <string>

#include "testutil.h"

namespace {

using EventTest = WinTest;

// One scripted scenario for a single event. The waits are steps like the sets, because a
// successful wait on an auto-reset event also changes its state.
struct ResetCase {
  const char* name;
  BOOL manual;
  BOOL initial;
  // S: SetEvent, R: ResetEvent, W: a wait succeeds, T: a wait times out.
  const char* steps;
};

// In "SSWT" the second set finds the event already signalled and adds nothing, so the first wait
// takes the one signal and the next times out. In "WWRT" a manual event passes both waits and
// stops only at the reset.
const ResetCase kResetCases[] = {
    {"manual, set", 1, 1, "WWRT"},
    {"manual, clear", 1, 0, "TSWWRT"},
    {"auto, set", 0, 1, "WT"},
    {"auto, clear", 0, 0, "TSWT"},
    {"auto, two sets count once", 0, 0, "SSWT"},
    {"auto, reset before wait", 0, 0, "SRT"},
};

TEST_F(EventTest, ResetRules) {
  for (const ResetCase& c : kResetCases) {
    SCOPED_TRACE(c.name);
    HANDLE ev = CreateEvent(c.manual, c.initial);
    ASSERT_NE(ev, nullptr);
    // Waits use a zero timeout, so each step only polls the state and the script runs on one
    // thread without blocking.
    for (const char* s = c.steps; *s; ++s) {
      SCOPED_TRACE(std::string("step ") + *s);
      switch (*s) {
        case 'S': EXPECT_TRUE(SetEvent(ev)); break;
        case 'R': EXPECT_TRUE(ResetEvent(ev)); break;
        case 'W': EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0); break;
        case 'T': EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT); break;
      }
    }
    EXPECT_TRUE(CloseHandle(ev));
  }
}

TEST_F(EventTest, SetWakesAWaiterInAnotherThread) {
  for (BOOL manual : {1, 0}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    HANDLE ev = CreateEvent(manual, 0);
    HANDLE h = Spawn([ev] { return WaitForSingleObject(ev, INFINITE); });
    // This may run before or after the thread begins to wait. Both orders pass, since the signal
    // stays until a wait takes it.
    EXPECT_TRUE(SetEvent(ev));
    // Starts at 1 because WAIT_OBJECT_0 is 0, so an exit code that was never filled in cannot
    // pass.
    DWORD code = 1;
    ASSERT_TRUE(Finish(h, &code));
    EXPECT_EQ(code, WAIT_OBJECT_0);
    // The waiter took an auto-reset event's signal; a manual one stays set.
    EXPECT_EQ(WaitForSingleObject(ev, 0), manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    CloseHandle(ev);
  }
}

TEST_F(EventTest, AutoResetReleasesOneWaiterPerSet) {
  HANDLE ev = CreateEvent(0, 0);
  HANDLE passed = CreateEvent(0, 0);
  std::atomic<int> released{0};
  auto waiter = [&] {
    testclock::Watch();
    DWORD r = WaitForSingleObject(ev, kWait);
    // Counted before passed is set, so the main thread sees the new count once its wait on passed
    // returns.
    if (r == WAIT_OBJECT_0) ++released;
    SetEvent(passed);
    return r;
  };
  HANDLE a = Spawn(waiter);
  HANDLE b = Spawn(waiter);
  ASSERT_TRUE(testclock::WaitWatchers(2));  // both have taken a deadline
  SetEvent(ev);
  ASSERT_TRUE(Signalled(passed));
  EXPECT_EQ(released, 1);
  // The released waiter consumed the signal, so none is left for this poll or for the second
  // waiter.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  SetEvent(ev);
  ASSERT_TRUE(Signalled(passed));
  DWORD ra = 1, rb = 1;
  ASSERT_TRUE(Finish(a, &ra));
  ASSERT_TRUE(Finish(b, &rb));
  EXPECT_EQ(ra, WAIT_OBJECT_0);
  EXPECT_EQ(rb, WAIT_OBJECT_0);
  EXPECT_EQ(released, 2);
  CloseHandle(ev);
  CloseHandle(passed);
}

TEST_F(EventTest, TimeoutFollowsTheInjectedClock) {
  HANDLE ev = CreateEvent(1, 0);
  HANDLE h = Spawn([ev] {
    testclock::Watch();
    return WaitForSingleObject(ev, static_cast<DWORD>(kHour));
  });
  ASSERT_TRUE(testclock::WaitWatchedReads(1));  // it has taken its deadline
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);  // and is left to fall asleep
  // Sampled before the clock moves, so a higher count later shows a read made after this point.
  uint64_t reads = testclock::WatchedReads();
  testclock::Advance(kHour / 2);
  ASSERT_TRUE(testclock::WaitWatchedReads(reads + 1));  // it woke and looked again
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT) << "gave up before its deadline";
  // The two halves add up to the full hour, which brings the clock to the waiter's deadline.
  testclock::Advance(kHour / 2);
  // Starts at 0, which differs from the expected WAIT_TIMEOUT.
  DWORD code = 0;
  ASSERT_TRUE(Finish(h, &code));
  EXPECT_EQ(code, WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST_F(EventTest, BadHandlesFail) {
  HANDLE closed = CreateEvent(1, 1);
  CloseHandle(closed);
  // A live handle of the wrong kind: SetEvent must check the object's type, not just that the
  // handle is open.
  HANDLE thread = OpenCurrentThread();
  struct Case {
    const char* name;
    BOOL (*call)(HANDLE);
    HANDLE h;
  };
  const Case cases[] = {
      {"set closed", SetEvent, closed},
      {"reset closed", ResetEvent, closed},
      {"set a thread", SetEvent, thread},
      {"set null", SetEvent, nullptr},
      {"close closed", CloseHandle, closed},
  };
  for (const Case& c : cases) {
    // Clears the code left by the previous case, so the value checked below comes from this call.
    SetLastError(0);
    EXPECT_FALSE(c.call(c.h)) << c.name;
    EXPECT_EQ(GetLastError(), 6u) << c.name;
  }
  // Kept out of the table because a wait reports failure as WAIT_FAILED, not FALSE.
  EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), 6u);
  CloseHandle(thread);
}

}  // namespace
