// Threads: handles signalled at exit, exit codes, suspension, ids.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "testutil.h"

namespace {

// The exit code reported for a thread that has not ended, even one that has not started.
constexpr DWORD kStillActive = 259;

using ThreadTest = WinTest;

TEST_F(ThreadTest, HandleIsSignalledAtExitWithTheExitCode) {
  DWORD id = 0;
  HANDLE h = Spawn([] { return 42u; }, &id);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(id, 0u);
  // Waiting first matters: before the end the exit code would read kStillActive, not 42.
  ASSERT_EQ(WaitForSingleObject(h, kWait), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 42u);
  // An ended thread takes no more messages.
  EXPECT_FALSE(PostThreadMessage(id, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), 1444u);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), 6u);
  // A closed handle fails at once, which is a different answer from a timeout.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
  EXPECT_FALSE(GetExitCodeThread(h, &code));
}

TEST_F(ThreadTest, SuspendedThreadRunsOnlyAfterResume) {
  std::atomic<bool> ran{false};
  HANDLE h = Spawn([&ran] { ran = true; return 7u; }, nullptr, CREATE_SUSPENDED);
  ASSERT_NE(h, nullptr);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, kStillActive);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  EXPECT_FALSE(ran);
  // The answer is the suspend count before the call: 1 drops to 0 and the thread starts.
  EXPECT_EQ(ResumeThread(h), 1u);
  ASSERT_TRUE(Finish(h, &code));
  EXPECT_TRUE(ran);
  EXPECT_EQ(code, 7u);
  // Finish has closed h, so there is nothing left to resume.
  EXPECT_EQ(ResumeThread(h), 0xFFFFFFFFu);
}

TEST_F(ThreadTest, IdsAreUniqueAndSeenFromInside) {
  DWORD self = GetCurrentThreadId();
  EXPECT_NE(self, 0u);
  EXPECT_EQ(GetCurrentThreadId(), self);
  // Starting with the test thread's own id makes a clash with it fail too.
  std::set<DWORD> ids{self};
  for (int i = 0; i < 4; ++i) {  // one after another: an ended thread's id is not reused
    DWORD id = 0;
    std::atomic<DWORD> inside{0};
    HANDLE h = Spawn([&inside] { inside = GetCurrentThreadId(); return 0u; }, &id);
    ASSERT_TRUE(Finish(h));
    EXPECT_EQ(inside, id);
    EXPECT_TRUE(ids.insert(id).second) << id;
  }
}

TEST_F(ThreadTest, CurrentThreadHandleOfAForeignThread) {
  HANDLE h = nullptr;
  DWORD id = 0;
  std::thread t([&] {
    // The thread was not started by BeginThread, yet its handle has to stay usable after it ends.
    h = OpenCurrentThread();
    id = GetCurrentThreadId();
    PostThreadMessage(id, WM_USER, 0, 0);  // left queued when the thread ends
  });
  t.join();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  // Starts at a value other than 0, so the 0 checked below must come from the call.
  DWORD code = kStillActive;
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_FALSE(PostThreadMessage(id, WM_USER, 0, 0));
  EXPECT_TRUE(CloseHandle(h));

  HANDLE self = OpenCurrentThread();
  // The zero timeout matters: a thread waiting for its own end would block.
  EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(GetExitCodeThread(self, &code));
  EXPECT_EQ(code, kStillActive);
  EXPECT_TRUE(CloseHandle(self));
}

TEST_F(ThreadTest, HandleClosedWhileTheThreadRuns) {
  HANDLE go = CreateEvent(1, 0);
  HANDLE done = CreateEvent(1, 0);
  HANDLE h = Spawn([go, done] {
    // Holds the thread until h has been closed, so the close surely happens while it runs.
    WaitForSingleObject(go, kWait);
    SetEvent(done);
    return 0u;
  });
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(CloseHandle(h));
  SetEvent(go);
  EXPECT_TRUE(Signalled(done));
  CloseHandle(go);
  CloseHandle(done);
}

TEST_F(ThreadTest, SuspendedRunningThreadStopsUntilResumedAsOften) {
  std::atomic<bool> stop{false};
  std::atomic<long> spins{0};
  HANDLE h = Spawn([&] {
    while (!stop) {
      ++spins;
      std::this_thread::yield();
    }
    return 0u;
  });
  ASSERT_NE(h, nullptr);
  // Yields many times to give the worker a chance to move; an unchanged count then means it is
  // stopped.
  auto stillFor = [&](long n) {
    for (int i = 0; i < 2000; ++i) std::this_thread::yield();
    return spins.load() == n;
  };
  // Bounded by real time, so a worker that never moves fails the test instead of hanging it.
  auto movesPast = [&](long n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    while (spins.load() <= n)
      if (std::chrono::steady_clock::now() > end) return false;
    return true;
  };
  // Proves the worker is spinning before it is suspended; otherwise a still counter would show
  // nothing.
  ASSERT_TRUE(movesPast(0));
  // Each call answers the previous count, so two suspensions give 0 then 1 and leave 2. The
  // resumes answer 2, 1 and 0, and the worker moves again only after the second.
  EXPECT_EQ(SuspendThread(h), 0u);
  EXPECT_EQ(SuspendThread(h), 1u);
  long n = spins;
  EXPECT_TRUE(stillFor(n));
  EXPECT_EQ(ResumeThread(h), 2u);
  EXPECT_TRUE(stillFor(n));
  EXPECT_EQ(ResumeThread(h), 1u);
  EXPECT_TRUE(movesPast(n));
  EXPECT_EQ(ResumeThread(h), 0u);

  HANDLE self = OpenCurrentThread();
  EXPECT_EQ(SuspendThread(self), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), 87u);
  CloseHandle(self);
  stop = true;
  ASSERT_EQ(WaitForSingleObject(h, kWait), WAIT_OBJECT_0);
  // h is still open here; the call fails because the thread has ended.
  EXPECT_EQ(SuspendThread(h), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), 6u);
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(ThreadTest, NullFunctionIsRefused) {
  EXPECT_EQ(BeginThread(nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), 87u);
}

}  // namespace
