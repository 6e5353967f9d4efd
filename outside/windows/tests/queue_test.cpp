// Message queues: waking, FIFO order, filters, PM_NOREMOVE, WM_QUIT, errors.
#include <algorithm>
#include <vector>

#include "testutil.h"

namespace {

using QueueTest = WinTest;

LRESULT PlainProc(HWND h, UINT msg, WPARAM w, LPARAM l) { return DefWindowProc(h, msg, w, l); }

// Messages left for hwnd filter and range, removed, as offsets from WM_USER.
std::vector<int> Drain(HWND filter, UINT min, UINT max) {
  std::vector<int> got;
  MSG m;
  while (PeekMessage(&m, filter, min, max, PM_REMOVE)) got.push_back(int(m.message - WM_USER));
  return got;
}

TEST_F(QueueTest, PostFromAnotherThreadWakesGetMessage) {
  DWORD id = 0;
  HANDLE h = Spawn(
      [] {
        // A far timer makes GetMessage consult the clock before it sleeps.
        SetTimer(nullptr, 0, static_cast<UINT>(100 * kHour), nullptr);
        // Watching starts after SetTimer, so a clock read counted from here on comes from
        // GetMessage.
        testclock::Watch();
        MSG m;
        if (GetMessage(&m, nullptr, 0, 0) != 1) return 0u;
        // The sum checks the three fields at once: WM_USER + 20 + 3. The early return of 0 cannot
        // be mistaken for it.
        return unsigned(m.message + m.wParam + m.lParam);
      },
      &id);
  ASSERT_TRUE(testclock::WaitWatchedReads(1));  // it is in GetMessage
  EXPECT_TRUE(PostThreadMessage(id, WM_USER, 20, 3));
  DWORD code = 0;
  ASSERT_TRUE(Finish(h, &code));
  EXPECT_EQ(code, WM_USER + 23u);
}

struct FilterCase {
  const char* name;
  int window;  // 0: null, 1 or 2: that window, -1: thread messages only
  UINT min, max;
  std::vector<int> expect;
};

TEST_F(QueueTest, FilterTakesMatchesInOrderAndKeepsTheRest) {
  ASSERT_TRUE(EnsureClass(u"QueuePlain", PlainProc));
  const UINT u = WM_USER;
  // Zero for both limits means no range. With the limits reversed, only what lies strictly between
  // them is left out: from u + 4 to u + 2 drops 3 and takes 1, 2, 4 and 5.
  const FilterCase cases[] = {
      {"all", 0, 0, 0, {1, 2, 3, 4, 5}},
      {"one window", 1, 0, 0, {1, 4}},
      {"thread only", -1, 0, 0, {2, 5}},
      {"range", 0, u + 2, u + 4, {2, 3, 4}},
      {"single message", 0, u + 3, u + 3, {3}},
      {"window and range", 1, u + 2, u + 4, {4}},
      {"reversed range excludes between", 0, u + 4, u + 2, {1, 2, 4, 5}},
      {"nothing matches", 2, u + 4, u + 5, {}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    HWND w1 = CreateWindow(u"QueuePlain", u"", 0, 0, 0, 0, 0, nullptr, nullptr);
    HWND w2 = CreateWindow(u"QueuePlain", u"", 0, 0, 0, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(w1 && w2);
    ASSERT_TRUE(PostMessage(w1, u + 1, 0, 0));
    ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), u + 2, 0, 0));
    ASSERT_TRUE(PostMessage(w2, u + 3, 0, 0));
    ASSERT_TRUE(PostMessage(w1, u + 4, 0, 0));
    ASSERT_TRUE(PostMessage(nullptr, u + 5, 0, 0));  // null window: the thread's own queue
    // A filter of -1 takes only messages without a window, while null takes those of the windows
    // and of the thread alike.
    HWND filter = c.window == 1 ? w1 : c.window == 2 ? w2
                : c.window < 0 ? reinterpret_cast<HWND>(intptr_t(-1)) : nullptr;
    EXPECT_EQ(Drain(filter, c.min, c.max), c.expect);
    std::vector<int> rest;
    for (int i = 1; i <= 5; ++i)
      if (std::find(c.expect.begin(), c.expect.end(), i) == c.expect.end()) rest.push_back(i);
    // A second, unfiltered drain must give all the others in posting order, so filtering neither
    // loses nor reorders messages. It also empties the queue for the next case.
    EXPECT_EQ(Drain(nullptr, 0, 0), rest);
    DestroyWindow(w1);
    DestroyWindow(w2);
  }
}

TEST_F(QueueTest, NoRemoveLeavesTheMessage) {
  DWORD self = GetCurrentThreadId();
  PostThreadMessage(self, WM_USER + 1, 11, 12);
  PostThreadMessage(self, WM_USER + 2, 0, 0);
  MSG m{};
  // Looking twice must show the same first message, since PM_NOREMOVE leaves it in place.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.message, WM_USER + 1u);
  }
  EXPECT_EQ(m.hwnd, nullptr);
  EXPECT_EQ(m.wParam, 11u);
  EXPECT_EQ(m.lParam, 12);
  EXPECT_EQ(Drain(nullptr, 0, 0), (std::vector<int>{1, 2}));
  EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(QueueTest, QuitComesAfterPostedMessages) {
  // The quit is requested first but must come out last: it is held back until the posted messages
  // have been taken.
  PostQuitMessage(3);
  PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0);
  MSG m{};
  ASSERT_EQ(GetMessage(&m, nullptr, 0, 0), 1);
  EXPECT_EQ(m.message, WM_USER + 0u);
  ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.message, WM_QUIT + 0u);
  // GetMessage returns 0 for WM_QUIT, which ends a normal message loop, and wParam carries the
  // exit code given above.
  EXPECT_EQ(GetMessage(&m, nullptr, 0, 0), 0);
  EXPECT_EQ(m.message, WM_QUIT + 0u);
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));  // the quit is taken once
}

TEST_F(QueueTest, BadTargetsAndFiltersFail) {
  ASSERT_TRUE(EnsureClass(u"QueuePlain", PlainProc));
  HWND dead = CreateWindow(u"QueuePlain", u"", 0, 0, 0, 0, 0, nullptr, nullptr);
  DestroyWindow(dead);
  MSG m;
  SetLastError(0);
  // GetMessage reports a failure as -1. PeekMessage can only return false, as it does for an empty
  // queue, so there the last error tells the two apart.
  EXPECT_EQ(GetMessage(&m, dead, 0, 0), -1);
  EXPECT_EQ(GetLastError(), 1400u);
  SetLastError(0);
  EXPECT_FALSE(PeekMessage(&m, dead, 0, 0, PM_REMOVE));
  EXPECT_EQ(GetLastError(), 1400u);
  EXPECT_FALSE(PostMessage(dead, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), 1400u);
  EXPECT_FALSE(PostThreadMessage(0x7FFFFFF0, WM_USER, 0, 0));
  // 1444 is ERROR_INVALID_THREAD_ID, while 1400 above is ERROR_INVALID_WINDOW_HANDLE.
  EXPECT_EQ(GetLastError(), 1444u);
  // A null message pointer is refused before any waiting; otherwise this call would block on the
  // empty queue.
  EXPECT_EQ(GetMessage(nullptr, nullptr, 0, 0), -1);
}

}  // namespace
