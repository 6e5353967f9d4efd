// Windows: classes, WM_CREATE, dispatching, destruction, window words.
#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include "testutil.h"

namespace {

// Exercises the window calls from the test's own thread and checks which messages reach a window
// procedure that records its calls. WindowTest registers the class, Make creates windows of it,
// and LogProc appends to gLog, which the tests drain with TakeLog and compare in order, so an
// extra message fails a check just as a missing one does. Draining also separates the steps: a
// test empties the log before the action it wants to watch. Failing calls are checked by result
// and then by GetLastError, before another call can replace the code.
struct Call {
  HWND hwnd;
  UINT msg;
  WPARAM w;
  LPARAM l;
  bool operator==(const Call&) const = default;
};

std::mutex gLogMu;
std::vector<Call> gLog;

// The exchange leaves gLog empty under the same lock, so no call can fall between reading and
// clearing.
std::vector<Call> TakeLog() {
  std::lock_guard<std::mutex> lock(gLogMu);
  return std::exchange(gLog, {});
}

// Logs every call; WM_USER+ answers wParam + lParam; WM_CREATE with lParam 1 refuses.
LRESULT LogProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  {
    // The lock has its own scope because DefWindowProc can come back into this procedure: WM_CLOSE
    // destroys the window, which sends WM_DESTROY here. With the mutex still held, that inner call
    // would deadlock.
    std::lock_guard<std::mutex> lock(gLogMu);
    gLog.push_back({h, msg, w, l});
  }
  // lParam is the creation parameter itself here, so passing 1 as Make's param is enough to have
  // the creation refused.
  if (msg == WM_CREATE && l == 1) return -1;
  if (msg >= WM_USER) return LRESULT(w) + l;
  return DefWindowProc(h, msg, w, l);
}

class WindowTest : public WinTest {
 protected:
  void SetUp() override {
    WinTest::SetUp();
    ASSERT_TRUE(EnsureClass(u"LogWnd", LogProc));
    // gLog outlives each test, so calls left by the one before are dropped here.
    TakeLog();
  }
  HWND Make(HWND parent = nullptr, void* param = nullptr) {
    return CreateWindow(u"LogWnd", u"test", 0, 0, 0, 10, 10, parent, param);
  }
};

TEST_F(WindowTest, ProcedureSeesCreateAndDispatchedMessages) {
  int param = 0;
  HWND h = Make(nullptr, &param);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(IsWindow(h));
  // Creation logs exactly one message, and its lParam is the pointer given to CreateWindow.
  EXPECT_EQ(TakeLog(), (std::vector<Call>{{h, WM_CREATE, 0, LPARAM(&param)}}));

  ASSERT_TRUE(PostMessage(h, WM_USER + 1, 2, 3));
  MSG m;
  // Taking the message off the queue does not run the procedure; DispatchMessage does, and hands
  // back its answer, 2 + 3 = 5.
  ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.hwnd, h);
  EXPECT_EQ(DispatchMessage(&m), 5);
  EXPECT_EQ(SendMessage(h, WM_USER + 2, 4, 5), 9);  // same thread: a direct call
  EXPECT_EQ(TakeLog(), (std::vector<Call>{{h, WM_USER + 1, 2, 3}, {h, WM_USER + 2, 4, 5}}));
  EXPECT_TRUE(DestroyWindow(h));
}

TEST_F(WindowTest, DestroyInvalidatesTheHandleAndDropsItsMessages) {
  HWND h = Make();
  HWND other = Make();
  ASSERT_TRUE(h && other);
  // The messages for h lie on both sides of the one for other, so dropping them must pick through
  // the queue and leave the middle one.
  PostMessage(h, WM_USER + 1, 0, 0);
  PostMessage(other, WM_USER + 2, 0, 0);
  PostMessage(h, WM_USER + 3, 0, 0);
  ASSERT_TRUE(SetTimer(h, 1, UINT(kHour), nullptr));
  MSG stale;
  // PM_NOREMOVE copies the message and leaves it queued, which gives a message naming h to
  // dispatch after h is gone.
  ASSERT_TRUE(PeekMessage(&stale, h, 0, 0, PM_NOREMOVE));
  TakeLog();

  EXPECT_TRUE(DestroyWindow(h));
  EXPECT_EQ(TakeLog(), (std::vector<Call>{{h, WM_DESTROY, 0, 0}}));
  EXPECT_FALSE(IsWindow(h));

  // Each row must answer zero on the dead handle. SendMessage passes 1 and 1 because a live window
  // would answer 2; with zeros its result would look the same either way.
  const std::pair<const char*, std::function<bool()>> calls[] = {
      {"PostMessage", [&] { return PostMessage(h, WM_USER, 0, 0) != 0; }},
      {"SendMessage", [&] { return SendMessage(h, WM_USER, 1, 1) != 0; }},
      {"DispatchMessage", [&] { return DispatchMessage(&stale) != 0; }},
      {"DestroyWindow", [&] { return DestroyWindow(h) != 0; }},
      {"SetTimer", [&] { return SetTimer(h, 2, 100, nullptr) != 0; }},
      {"KillTimer", [&] { return KillTimer(h, 1) != 0; }},
      {"SetWindowLongPtr", [&] { return SetWindowLongPtr(h, GWLP_USERDATA, 1) != 0; }},
      {"GetWindowThreadId", [&] { return GetWindowThreadId(h) != 0; }},
  };
  for (const auto& [name, call] : calls) {
    // Cleared for each row, so that a 1400 left by the row before cannot pass for this one's.
    SetLastError(0);
    EXPECT_FALSE(call()) << name;
    EXPECT_EQ(GetLastError(), 1400u) << name;
  }
  EXPECT_TRUE(TakeLog().empty()) << "a dead window's procedure was called";

  // Two hours is past the one-hour period, so a surviving timer would be due by now.
  testclock::Advance(2 * kHour);  // its timer is gone too
  MSG m;
  ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.hwnd, other);
  EXPECT_EQ(m.message, WM_USER + 2u);
  // With other's message taken, a timer message for h would turn up here.
  EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  DestroyWindow(other);
}

TEST_F(WindowTest, ChildrenAreFilteredWithAndDestroyedAfterTheirParent) {
  HWND parent = Make();
  HWND child = Make(parent);
  ASSERT_TRUE(parent && child);
  PostMessage(child, WM_USER, 0, 0);
  MSG m;
  // The filter names the parent but the message was posted to the child: a window filter takes in
  // its children.
  ASSERT_TRUE(PeekMessage(&m, parent, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.hwnd, child);
  TakeLog();
  EXPECT_TRUE(DestroyWindow(parent));
  // The parent hears WM_DESTROY while its child still exists; the child's turn comes second.
  EXPECT_EQ(TakeLog(), (std::vector<Call>{{parent, WM_DESTROY, 0, 0}, {child, WM_DESTROY, 0, 0}}));
  EXPECT_FALSE(IsWindow(child));
}

TEST_F(WindowTest, ClassesAndCreationFailures) {
  // SetUp already registered LogWnd, so this spelling counts as a duplicate.
  WNDCLASS again{0, LogProc, u"LOGWND"};  // names ignore case
  EXPECT_EQ(RegisterClass(&again), 0);
  EXPECT_EQ(GetLastError(), 1410u);
  WNDCLASS noProc{0, nullptr, u"NoProc"};
  EXPECT_EQ(RegisterClass(&noProc), 0);
  EXPECT_EQ(GetLastError(), 87u);

  EXPECT_EQ(CreateWindow(u"NoSuchClass", u"", 0, 0, 0, 0, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), 1407u);

  // A procedure refusing WM_CREATE gets WM_DESTROY and no window remains.
  HWND refused = Make(nullptr, reinterpret_cast<void*>(1));
  EXPECT_EQ(refused, nullptr);
  std::vector<Call> log = TakeLog();
  // CreateWindow returned null, so the log is the one place the short-lived handle can be read
  // from. The two entries are WM_CREATE and then WM_DESTROY.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].msg, WM_DESTROY + 0u);
  EXPECT_FALSE(IsWindow(log[0].hwnd));

  WNDCLASS temp{0, LogProc, u"TempWnd"};
  ATOM atom = RegisterClass(&temp);
  EXPECT_NE(atom, 0);
  HWND h = CreateWindow(u"TempWnd", u"", 0, 0, 0, 0, 0, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  // A class cannot go while a window of it exists. Once h is destroyed the same call works, and a
  // repeat finds no class, with 1411 in place of 1412.
  EXPECT_FALSE(UnregisterClass(u"TempWnd"));
  EXPECT_EQ(GetLastError(), 1412u);
  DestroyWindow(h);
  EXPECT_TRUE(UnregisterClass(u"tempwnd"));
  EXPECT_FALSE(UnregisterClass(u"TempWnd"));
  EXPECT_EQ(GetLastError(), 1411u);
}

TEST_F(WindowTest, FindWindowByClassAndTitle) {
  HWND first = Make();
  // The child has the same class and title as first, so a search that went into children would
  // have a second candidate.
  HWND child = Make(first);
  HWND other = CreateWindow(u"LogWnd", u"other", 0, 0, 0, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(first && child && other);
  EXPECT_EQ(FindWindow(u"logwnd", u"other"), other);
  EXPECT_EQ(FindWindow(u"LogWnd", nullptr), first);  // the oldest; children are not searched
  EXPECT_EQ(FindWindow(nullptr, u"other"), other);
  // A known class without a matching window gives 1400, while an unknown class gives 1411.
  EXPECT_EQ(FindWindow(u"LogWnd", u"none"), nullptr);
  EXPECT_EQ(GetLastError(), 1400u);
  EXPECT_EQ(FindWindow(u"NoSuchClass", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), 1411u);
  DestroyWindow(other);
  DestroyWindow(first);
}

TEST_F(WindowTest, CloseThroughDefWindowProcDestroys) {
  HWND h = Make();
  ASSERT_NE(h, nullptr);
  // LogProc passes messages below WM_USER to DefWindowProc, and that is where the window is
  // destroyed.
  EXPECT_EQ(SendMessage(h, WM_CLOSE, 0, 0), 0);
  EXPECT_FALSE(IsWindow(h));
}

TEST_F(WindowTest, UserDataAndOwner) {
  HWND h = Make();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetWindowLongPtr(h, GWLP_USERDATA), 0);
  // Each set returns the value it replaces: 0, then 77. The -5 shows that the sign survives.
  EXPECT_EQ(SetWindowLongPtr(h, GWLP_USERDATA, 77), 0);
  EXPECT_EQ(SetWindowLongPtr(h, GWLP_USERDATA, -5), 77);
  EXPECT_EQ(GetWindowLongPtr(h, GWLP_USERDATA), -5);
  EXPECT_EQ(GetWindowLongPtr(h, -8), 0);
  EXPECT_EQ(GetLastError(), 1413u);
  EXPECT_EQ(GetWindowThreadId(h), GetCurrentThreadId());
  DestroyWindow(h);
}

// Answers 7 to WM_USER, else the saved procedure's answer.
WNDPROC gSaved = nullptr;
LRESULT SubclassProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_USER) return 7;
  return CallWindowProc(gSaved, h, msg, w, l);
}

TEST_F(WindowTest, WindowWordsIdStylesAndProcedure) {
  // The menu argument carries the window's id, read back through GWLP_ID.
  HWND h = CreateWindowExW(0x200, u"LogWnd", u"", 0x10000000, 0, 0, 1, 1, nullptr,
                           reinterpret_cast<HMENU>(42), nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetWindowLongPtr(h, GWLP_ID), 42);
  EXPECT_EQ(GetWindowLongPtr(h, GWL_EXSTYLE), 0x200);
  TakeLog();
  // The old style is returned, and the change is announced by two messages, one before and one
  // after, with the index in wParam.
  EXPECT_EQ(SetWindowLongPtr(h, GWL_STYLE, 0x10010000), 0x10000000);
  EXPECT_EQ(GetWindowLongPtr(h, GWL_STYLE), 0x10010000);
  std::vector<Call> log = TakeLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].msg, UINT(WM_STYLECHANGING));
  EXPECT_EQ(log[0].w, WPARAM(GWL_STYLE));
  EXPECT_EQ(log[1].msg, UINT(WM_STYLECHANGED));

  // gSaved must be set before any message but WM_USER arrives, since SubclassProc passes the rest
  // through it.
  gSaved = reinterpret_cast<WNDPROC>(
      SetWindowLongPtr(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(SubclassProc)));
  EXPECT_EQ(gSaved, LogProc);
  // LogProc would answer 1 + 2 = 3, so 7 proves that the new procedure is in place.
  EXPECT_EQ(SendMessage(h, WM_USER, 1, 2), 7);
  EXPECT_EQ(SendMessage(h, WM_USER + 1, 1, 2), 3);  // passed on to LogProc
  // A null procedure is refused, so SubclassProc stays and the destruction below still passes
  // through it.
  EXPECT_EQ(SetWindowLongPtr(h, GWLP_WNDPROC, 0), 0);
  EXPECT_EQ(GetLastError(), 87u);
  DestroyWindow(h);
}

TEST_F(WindowTest, WindowsAndOtherHandlesShareOneTableOfIds) {
  std::vector<uintptr_t> seen;
  // Both handles are freed at the end of each round, so an id given out again would show up in the
  // next one.
  for (int round = 0; round < 3; ++round) {
    HANDLE ev = CreateEvent(1, 0);
    HWND h = Make();
    ASSERT_TRUE(ev && h);
    seen.push_back(reinterpret_cast<uintptr_t>(ev));
    seen.push_back(reinterpret_cast<uintptr_t>(h));

    SetLastError(0);
    EXPECT_FALSE(IsWindow(reinterpret_cast<HWND>(ev)));
    EXPECT_FALSE(DestroyWindow(reinterpret_cast<HWND>(ev)));
    EXPECT_EQ(GetLastError(), 1400u);
    // The mix-up is tried the other way round: handle calls refuse a window with 6, and the window
    // survives them.
    EXPECT_FALSE(SetEvent(reinterpret_cast<HANDLE>(h)));
    EXPECT_EQ(GetLastError(), 6u);
    EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(h)));
    EXPECT_EQ(GetLastError(), 6u);
    EXPECT_TRUE(IsWindow(h));
    EXPECT_TRUE(CloseHandle(ev));
    EXPECT_TRUE(DestroyWindow(h));
  }
  std::vector<uintptr_t> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  // After sorting, equal ids would be neighbours; six different ones leave nothing to find.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "an id came back";
  for (uintptr_t id : seen) EXPECT_LE(id, 0xFFFFFFFFu);
}

}  // namespace
