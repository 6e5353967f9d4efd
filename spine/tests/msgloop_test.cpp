// The message loop: input deferred while nested, replayed or dropped after.
#include <atomic>

#include "kernel_fixture.h"
#include "windows/windows.h"

namespace {

int gKeys = 0;
LRESULT keyProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_KEYDOWN) ++gKeys;
  return DefWindowProc(h, m, w, l);
}

std::atomic<uint64_t> gNow{5000000};
uint64_t now() { return gNow.load(); }

struct LoopTest : KernelTest {
  HWND wnd = nullptr;
  void SetUp() override {
    KernelTest::SetUp();
    static bool registered = false;
    if (!registered) {
      WNDCLASS wc{};
      wc.lpfnWndProc = keyProc;
      wc.lpszClassName = u"Key Test Window";
      ASSERT_NE(RegisterClass(&wc), 0);
      registered = true;
    }
    wnd = CreateWindow(u"Key Test Window", u"", 0, 0, 0, 0, 0, nullptr, nullptr);
    Thread()->SetFlags(kThDeferUserInput, 0);
    gKeys = 0;
    WinSetClock(now);
  }
  void TearDown() override {
    Thread()->SetFlags(0, kThDeferUserInput);
    DestroyWindow(wnd);
    WinSetClock(nullptr);
  }
  // One turn at nesting depth 2.
  static void NestedTurn() {
    TMsgSetTop top(1);
    Thread()->MsgPoll(0);
  }
  static void Drain() {
    while (Thread()->MsgPoll(0)) {
    }
  }
};

TEST_F(LoopTest, KeyPressWhileNestedIsReplayedAtTheOuterLevel) {
  PostMessage(wnd, WM_KEYDOWN, 'A', 0);
  NestedTurn();
  EXPECT_EQ(gKeys, 0);  // held in the input queue
  Drain();
  EXPECT_EQ(gKeys, 1);
}

TEST_F(LoopTest, RecursionWindowGetsItsInputWhileNested) {
  Thread()->MsgRecurse(wnd, 1);
  PostMessage(wnd, WM_KEYDOWN, 'A', 0);
  NestedTurn();
  EXPECT_EQ(gKeys, 1);
  Thread()->MsgRecurse(wnd, 0);
}

TEST_F(LoopTest, InputDeferredPastTheBusyNoticeIsDropped) {
  PostMessage(wnd, WM_KEYDOWN, 'A', 0);
  NestedTurn();  // deferral starts
  gNow += 150;   // nested past the delay: the busy notice is given
  NestedTurn();
  Drain();
  EXPECT_EQ(gKeys, 0);
}

// Stops its tick, then waits 30 ms in its loop.
std::atomic<TThread*> gDelayer{nullptr};
std::atomic<bool> gDelayDone{false};
intptr_t delayWorker(const intptr_t*) {
  Thread()->SetTaskInterval(0);
  gDelayer = Thread();
  ReleaseFork(0);
  Thread()->MsgDelay(30, 0);
  gDelayDone = true;
  return 0;
}

TEST_F(LoopTest, DelayEndsWithTheTickStopped) {
  int base = thdCountThreads();
  gDelayer = nullptr;
  gDelayDone = false;
  Fork(kThUtility, nullptr, delayWorker);
  ASSERT_TRUE(ServeUntil([] { return gDelayer.load() && gDelayer.load()->isBlocked(); }));
  gNow += 30;
  WinClockChanged();
  EXPECT_TRUE(ServeUntil([] { return gDelayDone.load(); }));
  EXPECT_TRUE(ServeUntil([&] { return thdCountThreads() == base; }));
}


// Posts to its own object before it blocks, so no wake is sent, then takes one
// waiting turn: the turn runs the message and ends without a second one to wait for.
std::atomic<TThread*> gTurner{nullptr};
std::atomic<bool> gBumped{false};
std::atomic<bool> gTurnDone{false};
void turnerBump(ModuleData*) { gBumped = true; }
intptr_t turnWorker(const intptr_t*) {
  Thread()->SetTaskInterval(0);
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(Root());
    ModDefine(cls, "Bump"_fc, Hnd<turnerBump>);
  }
  ModuleData* obj = NewOf(cls);
  gTurner = Thread();
  ReleaseFork(0);
  obj->post("Bump"_fc);
  Thread()->MsgBlock(0);
  gTurnDone = true;
  obj->send("Dspo"_fc);
  return 0;
}

TEST_F(LoopTest, AWaitingTurnEndsOnceItRanAQueuedMessage) {
  int base = thdCountThreads();
  gTurner = nullptr;
  gBumped = false;
  gTurnDone = false;
  Fork(kThUtility, nullptr, turnWorker);
  ASSERT_NE(gTurner.load(), nullptr);
  const bool ended = ServeUntil([] { return gTurnDone.load(); });
  EXPECT_TRUE(ended) << "the turn ran the message, then waited for more work";
  EXPECT_TRUE(gBumped.load());
  // Let a stuck turn go, so the thread ends either way.
  if (!ended) PostThreadMessage(gTurner.load()->GetID(), 0, 0, 0);
  EXPECT_TRUE(ServeUntil([&] { return thdCountThreads() == base; }));
}

}  // namespace
