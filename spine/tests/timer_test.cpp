// Timers: ticks on the injected clock, silence after disposal, shared targets.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "spine/timer.h"
#include "windows/windows.h"

namespace {

// Tests TTimer on a clock that moves only through Advance. The fixture installs fakeNow and
// supplies a class whose 'Tick' handler appends its receiver to gTicks. A test makes receivers,
// aims timers at them, advances the clock and serves messages until the expected tick count is
// reached. Results are read from that record, from the timer table and from the pool keyed by the
// target.
std::atomic<uint64_t> gNow{5000000};
uint64_t fakeNow() { return gNow.load(); }

ClassData* gTicker;
std::vector<ModuleData*> gTicks;  // receivers of 'Tick', in order
void tickRecord(ModuleData* self) { gTicks.push_back(self); }

long TicksOf(ModuleData* o) { return std::count(gTicks.begin(), gTicks.end(), o); }

bool InTable(const TTimer* t) {
  intptr_t id = 0;
  return TTimer::tiDict->LookupOwn(ToWord(t), &id);
}

// Members of the pool keyed by o: the watcher, when o is watched.
int Watches(ModuleData* o) { return ModCntPool(ToWord(o)); }

// Runs the turns that have work now (a due tick is made when the loop looks).
void Drain() {
  // Stops at the first poll that returns 0, or after 100 turns, so work that keeps renewing itself
  // can't hang a test.
  for (int i = 0; i < 100 && Thread()->MsgPoll(0); ++i) {
  }
}

void Advance(uint64_t ms) {
  // The new time is stored before WinClockChanged, so a reading made in response already sees it.
  gNow += ms;
  WinClockChanged();
}

constexpr int kTick = static_cast<int>("Tick"_fc);

struct TimerTest : KernelTest {
  void SetUp() override {
    KernelTest::SetUp();
    // The class is built once and shared by later tests, since the global outlives the fixture
    // object.
    if (!gTicker) {
      gTicker = Subclass(Root());
      ModDefine(gTicker, "Tick"_fc, Hnd<tickRecord>);
    }
    WinSetClock(fakeNow);
    // Leftover turns run before the clear, so a tick pending from an earlier test doesn't land in
    // this one's record.
    Drain();
    gTicks.clear();
  }
  void TearDown() override { WinSetClock(nullptr); }
};

TEST_F(TimerTest, ArmsOnlyWithBothTargetAndMessage) {
  TTimer plain;
  EXPECT_EQ(plain.GetElapse(), 0u);
  EXPECT_EQ(plain.GetObject(), nullptr);
  EXPECT_EQ(plain.GetMessage(), static_cast<int>("Timr"_fc));
  EXPECT_FALSE(InTable(&plain));
  ASSERT_NE(SpineLookup("@TmH"_fc), nullptr);

  ModuleData* o = NewOf(gTicker);
  struct Case {
    unsigned elapse;
    ModuleData* object;
    int message;
    bool armed;
  } cases[] = {{100, o, kTick, true}, {0, o, kTick, true}, {100, nullptr, kTick, false}, {100, o, 0, false}};
  // An elapse of 0 still arms. A null target or a message of 0 leaves the timer out of the table,
  // yet the getters return what was passed.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.elapse << " " << c.object << " " << c.message);
    {
      TTimer t(c.elapse, c.object, c.message);
      EXPECT_EQ(t.GetElapse(), c.elapse);
      EXPECT_EQ(t.GetObject(), c.object);
      EXPECT_EQ(t.GetMessage(), c.message);
      EXPECT_EQ(InTable(&t), c.armed);
      EXPECT_EQ(Watches(o), c.armed ? 1 : 0);
    }
    EXPECT_EQ(Watches(o), 0);
  }
  o->send("Dspo"_fc);
}

TEST_F(TimerTest, DeliversItsSelectorEachPeriod) {
  ModuleData* slow = NewOf(gTicker);
  ModuleData* fast = NewOf(gTicker);
  auto t = std::make_unique<TTimer>(100, slow, kTick);
  {
    TTimer shortest(0, fast, kTick);  // 0: the system's shortest period
    Drain();
    EXPECT_TRUE(gTicks.empty());
    // 10 ms is a tenth of the slow timer's period, so only the zero-period timer may tick here.
    Advance(10);
    ASSERT_TRUE(ServeUntil([&] { return TicksOf(fast) == 1; }));
    Drain();
    EXPECT_EQ(TicksOf(slow), 0);
  }
  for (long n = 1; n <= 2; ++n) {
    // 10 ms have already passed, so 90 more completes the slow timer's first 100; its second
    // period needs a full 100.
    Advance(n == 1 ? 90 : 100);
    ASSERT_TRUE(ServeUntil([&] { return TicksOf(slow) == n; }));
    Drain();
    EXPECT_EQ(TicksOf(slow), n);
  }
  const TTimer* gone = t.get();
  t.reset();
  EXPECT_FALSE(InTable(gone));
  Advance(100);
  MSG m;  // its thread timer went with it: nothing windowless is due
  EXPECT_FALSE(PeekMessage(&m, reinterpret_cast<HWND>(-1), WM_TIMER, WM_TIMER, PM_NOREMOVE));
  Drain();
  EXPECT_EQ(TicksOf(slow), 2);
  EXPECT_EQ(TicksOf(fast), 1);
  slow->send("Dspo"_fc);
  fast->send("Dspo"_fc);
}

TEST_F(TimerTest, DisposedTargetHearsNothingMore) {
  ModuleData* doomed = NewOf(gTicker);
  ModuleData* witness = NewOf(gTicker);
  auto t = std::make_unique<TTimer>(100, doomed, kTick);
  TTimer w(100, witness, kTick);  // due with t, and made after it
  doomed->send("Dspo"_fc);
  EXPECT_EQ(t->GetObject(), nullptr);
  EXPECT_TRUE(InTable(t.get()));  // still armed, unheard
  EXPECT_EQ(Watches(doomed), 0);
  Advance(100);
  // The witness's tick proves the shared due time was served, so the zero count below isn't just a
  // check made too early.
  ASSERT_TRUE(ServeUntil([&] { return TicksOf(witness) == 1; }));
  Drain();
  EXPECT_EQ(TicksOf(doomed), 0);
  const TTimer* gone = t.get();
  t.reset();
  EXPECT_FALSE(InTable(gone));
  witness->send("Dspo"_fc);
}

intptr_t dropTimer(const intptr_t* w) {
  delete FromWord<TTimer*>(w[0]);
  return 0;
}

TEST_F(TimerTest, TimerDestroyedOnAnotherThreadStopsTicking) {
  ModuleData* target = NewOf(gTicker);
  auto* t = new TTimer(100, target, kTick);
  // Taken before the fork. Fork links the new thread before it returns, so falling back to base
  // means the helper has run its task and left the list.
  int base = thdCountThreads();
  Fork(kThUtility, nullptr, dropTimer, ToWord(t));
  ASSERT_TRUE(ServeUntil([&] { return thdCountThreads() == base; }));
  // A window handle of -1 limits PeekMessage to messages that belong to no window.
  auto threadOnly = reinterpret_cast<HWND>(intptr_t(-1));
  MSG m;
  Advance(100);
  ASSERT_TRUE(PeekMessage(&m, threadOnly, WM_TIMER, WM_TIMER, PM_REMOVE));  // the one tick in flight
  DispatchMessage(&m);
  Advance(100);
  EXPECT_FALSE(PeekMessage(&m, threadOnly, WM_TIMER, WM_TIMER, PM_REMOVE));
  EXPECT_EQ(TicksOf(target), 0);
  target->send("Dspo"_fc);
}

TEST_F(TimerTest, TwoTimersOnOneTargetShareOneWatch) {
  ModuleData* o = NewOf(gTicker);
  TTimer keep(100, o, kTick);
  {
    TTimer other(100, o, kTick);
    EXPECT_EQ(Watches(o), 1);
  }
  EXPECT_EQ(Watches(o), 1);  // the other timer's end leaves keep watched
  Advance(100);
  ASSERT_TRUE(ServeUntil([&] { return TicksOf(o) == 1; }));
  Drain();
  EXPECT_EQ(TicksOf(o), 1);
  o->send("Dspo"_fc);
  EXPECT_EQ(keep.GetObject(), nullptr);
}

TEST_F(TimerTest, ReArmingMovesTheWatch) {
  ModuleData* a = NewOf(gTicker);
  ModuleData* b = NewOf(gTicker);
  TTimer t(100, a, kTick);
  TTimer copy(t);
  EXPECT_EQ(copy.GetObject(), a);
  EXPECT_TRUE(InTable(&copy));
  t.SetTimer(50, b, kTick);
  EXPECT_EQ(Watches(a), 1);  // copy still aims at a
  EXPECT_EQ(Watches(b), 1);
  // Assignment re-arms copy with the 50 ms period and target b, which removes the last watch on a.
  // Disposing of a then leaves both timers aimed at b.
  copy = t;
  EXPECT_EQ(copy.GetElapse(), 50u);
  EXPECT_EQ(Watches(a), 0);
  a->send("Dspo"_fc);
  EXPECT_EQ(t.GetObject(), b);
  EXPECT_EQ(copy.GetObject(), b);
  Advance(50);
  ASSERT_TRUE(ServeUntil([&] { return TicksOf(b) == 2; }));  // one from each
  b->send("Dspo"_fc);
  EXPECT_EQ(t.GetObject(), nullptr);
  EXPECT_EQ(copy.GetObject(), nullptr);
}

}  // namespace
