// Progress and status objects: classes by kind, pauses, the rate, change
// notices, showing and closing on one thread or two.
#include <atomic>
#include <new>
#include <vector>

#include "kernel_fixture.h"
#include "spine/progress.h"
#include "windows/windows.h"

namespace {

// Millisecond clock under the tests' control, installed through WinSetClock. It is atomic because
// operation and watcher threads can read it while a test runs.
std::atomic<uint64_t> gNow{7000000};
uint64_t fakeNow() { return gNow.load(); }
// Moves the time first and announces it second, so that whatever reacts to the announcement
// already reads the new value.
void Advance(uint32_t ms) {
  gNow += ms;
  WinClockChanged();
}

// A watcher that is also its own discovery object.
ClassData* gWatcherClass;
// What a watcher has seen, kept in the watcher's own slice. The fields are atomic because handlers
// may run on the watcher's thread while a test reads them from another. closeOnClosing is plain:
// MakeWatcher sets it before any other code gets the watcher.
struct WatcherData {
  std::atomic<ModuleData*> status;
  std::atomic<ClassData*> statusClass;
  std::atomic<int> attaches;
  std::atomic<int> notices;
  std::atomic<uint32_t> lastState;
  std::atomic<int> sawClosing;
  std::atomic<intptr_t> firstWord;
  bool closeOnClosing;
};
WatcherData* W(ModuleData* w) { return SliceOf<WatcherData>(w, gWatcherClass); }

ModuleData* watcherFindOwner(ModuleData* self) { return self; }

// Runs when a status object is made for this watcher. w0 is the first further word given to
// NewProgress, 77 when MakeProgress made the object.
void watcherAttach(ModuleData* self, uint32_t, ModuleData* status, ClassData* cls, intptr_t w0) {
  W(self)->status = status;
  W(self)->statusClass = cls;
  W(self)->firstWord = w0;
  ++W(self)->attaches;
}

// Counts every notice and keeps the last state. On a closing notice the watcher either closes its
// status object at once or, with closeOnClosing false, leaves that to whoever holds the pointer.
void watcherChanged(ModuleData* self, ModuleData* status, uint32_t state) {
  WatcherData* d = W(self);
  ++d->notices;
  d->lastState = state;
  if (!(state & kProgClosing)) return;
  d->sawClosing = 1;
  if (d->closeOnClosing) {
    // Cleared before the close: a non-null status means the object still has to be closed, and
    // CloseAll and the two-thread tests rely on that to avoid closing it twice.
    d->status = nullptr;
    status->send("StCl"_fc);
  }
}

// Must run on the watcher's own thread, since TaskExit acts on Thread(): it ends the 'LopT' loop
// that watcherThread sits in. self is gone after the first line and must not be used again.
void watcherQuit(ModuleData* self) {
  self->send("Dspo"_fc);
  Thread()->TaskExit("LopT"_fc, 1);
}

// Makes a watcher with the given monitor source. The record is constructed in place before its
// first use; as this zeroes all fields, closeOnClosing can only be set afterwards.
ModuleData* MakeWatcher(intptr_t source, bool closeOnClosing) {
  auto* w = FromWord<ModuleData*>(gWatcherClass->send("NwMF"_fc, source));
  new (W(w)) WatcherData{};
  W(w)->closeOnClosing = closeOnClosing;
  return w;
}

const TString kName(u"Copy");
const TString kCaption(u"Copying files");

// A progress object whose status object (if any) goes to disc.
ModuleData* MakeProgress(int kind, uint32_t flags, ModuleData* disc, uint32_t task = "ThTp"_fc) {
  // The discovery object is set just for the duration of NewProgress and then reset, so a progress
  // object made later does not find this watcher. With a null disc no status object is made, which
  // suits tests of the figures alone.
  SetProgDiscovery(disc, task);
  ModuleData* p = NewProgress(nullptr, kind, flags, &kName, &kCaption, 77);
  SetProgDiscovery(nullptr, task);
  return p;
}

void Drain() {
  while (Thread()->MsgPoll(0)) {
  }
}

// Reads the queue length inside the kernel lock, because other threads may be posting to this
// queue. The count is copied out so that the lock is left before returning.
size_t QueuedHere() {
  ModKernelEnter();
  size_t n = Thread()->spineQCount();
  ModKernelExit();
  return n;
}

struct ProgressTest : KernelTest {
  void SetUp() override {
    KernelTest::SetUp();
    // The class is built by the first test and reused by the rest of the process; its slice size
    // must match WatcherData, which W() lays over it.
    if (!gWatcherClass) {
      gWatcherClass = Subclass(Root(), 0, sizeof(WatcherData));
      ModDefine(gWatcherClass, "StFO"_fc, Hnd<watcherFindOwner>);
      ModDefine(gWatcherClass, "StNA"_fc, Hnd<watcherAttach>);
      ModDefine(gWatcherClass, "StCh"_fc, Hnd<watcherChanged>);
      ModDefine(gWatcherClass, "Quit"_fc, Hnd<watcherQuit>);
    }
    WinSetClock(fakeNow);
    Drain();
    // Taken after the drain, so a check that fails on a message left from before is not charged to
    // this test.
    reports = DebugCount();
  }
  void TearDown() override {
    // Leftover messages are served while the fake clock is still installed, and before the count
    // of failed checks is compared.
    Drain();
    WinSetClock(nullptr);
    EXPECT_EQ(DebugCount(), reports);  // no internal check failed
  }
  long reports = 0;
  // Closes the progress (its watchers close their status objects) and the watchers.
  void CloseAll(ModuleData* p, std::initializer_list<ModuleData*> watchers) {
    // Needs watchers made with closeOnClosing, or ones whose status is already null: the closing
    // notice has been handled by the time this returns. p is disposed by it and must not be used
    // afterwards.
    p->send("PgCl"_fc);
    for (ModuleData* w : watchers) {
      EXPECT_EQ(W(w)->status.load(), nullptr);
      w->send("Dspo"_fc);
    }
  }
};

TEST_F(ProgressTest, KindChoosesTheProgressAndStatusPair) {
  struct Case {
    int kind;
    uint32_t progressSig, statusSig;
  };
  // Two kinds have classes of their own; an unknown code such as 'Xyzw' and a plain number such as
  // 42 both fall back to the general pair.
  for (const Case& c : {Case{int("Pgsc"_fc), "@PSc"_fc, "@SSc"_fc}, Case{int("Pgmc"_fc), "@PMc"_fc, "@SMc"_fc},
                        Case{int("Xyzw"_fc), "@PGn"_fc, "@SGn"_fc}, Case{42, "@PGn"_fc, "@SGn"_fc}}) {
    SCOPED_TRACE(c.kind);
    ModuleData* w = MakeWatcher(kSrcOwnMonitor, true);
    ModuleData* p = MakeProgress(c.kind, 0, w);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->cls->sig, c.progressSig);
    ASSERT_NE(W(w)->statusClass.load(), nullptr);
    EXPECT_EQ(W(w)->statusClass.load()->sig, c.statusSig);
    EXPECT_EQ(W(w)->firstWord.load(), 77);  // a further word of NewProgress reaches the watcher
    CloseAll(p, {w});
  }
}

TEST_F(ProgressTest, ScanAndMatchCountsReachTheirStatusObjects) {
  ModuleData* w = MakeWatcher(kSrcOwnMonitor, true);
  ModuleData* scan = MakeProgress("Pgsc"_fc, 0, w);
  // The activity is the sum of the first two counts, 3 + 4 = 7. The quantity travels as a low and
  // a high word: 0x1234 above 0x89ABCDEF gives 0x0000123489ABCDEF.
  EXPECT_EQ(scan->send("PgSI"_fc, 3, 4, 0x89ABCDEFu, 0x1234u, 9), 0);
  EXPECT_EQ(ProgBaseOf(scan)->shared.activity, 7u);
  uint32_t first = 0xFFFF, second = 0;
  uint64_t quantity = 0;
  W(w)->status.load()->send("StSI"_fc, nullptr, &second, &quantity, nullptr);
  EXPECT_EQ(second, 4u);
  EXPECT_EQ(quantity, 0x0000123489ABCDEFull);
  EXPECT_EQ(first, 0xFFFFu);  // not asked for, not touched
  scan->send("PgSI"_fc, 0xFFFFFFF0u, 0x20u, 0, 0, 0);  // a sum past 32 bits stays at the top
  // The plain 32-bit sum of 0xFFFFFFF0 and 0x20 would wrap to 0x10.
  EXPECT_EQ(ProgBaseOf(scan)->shared.activity, 0xFFFFFFFFu);
  CloseAll(scan, {w});

  ModuleData* w2 = MakeWatcher(kSrcOwnMonitor, true);
  ModuleData* match = MakeProgress("Pgmc"_fc, 0, w2);
  // Six counts, then two quantities as low and high words: 7, 1 reads back as (1 << 32) | 7 and 8,
  // 2 as (2 << 32) | 8.
  EXPECT_EQ(match->send("PgMI"_fc, 1, 2, 3, 4, 5, 6, 7, 1, 8, 2), 0);
  uint32_t c[6] = {};
  uint64_t q0 = 0, q1 = 0;
  W(w2)->status.load()->send("StMI"_fc, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &q0, &q1);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c[i], uint32_t(i + 1));
  EXPECT_EQ(q0, (1ull << 32) | 7);
  EXPECT_EQ(q1, (2ull << 32) | 8);
  CloseAll(match, {w2});
}

TEST_F(ProgressTest, PauseAndStopRequestsCombineIntoTheOperationCode) {
  // who: 'A' or 'B' a watcher's request, 'a' watcher A closes its status
  // object, 'S' the operation sets a code, 'E' it clears the error.
  struct Step {
    // One action and the operation code expected right after it. For 'a' and 'E' the code field is
    // not used.
    char who;
    int32_t code;
    int32_t expect;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"two pauses hold until both are released", {{'A', 1, 1}, {'B', 1, 1}, {'A', 0, 1}, {'B', 0, 0}}},
      {"a negative code applies at once", {{'A', 1, 1}, {'B', 1, 1}, {'A', -5, -5}, {'B', 0, -5}, {'B', 1, -5}}},
      {"a positive code waits for the last release", {{'A', 1, 1}, {'B', 3, 1}, {'A', 0, 0}}},
      {"a stop stays until cleared",
       {{'A', 1, 1}, {'S', -1201, -1201}, {'A', 0, -1201}, {'S', 5, -1201}, {'S', 0, 0}, {'B', -7, -7}, {'E', 0, 0}}},
      {"closing releases the watcher's pauses", {{'A', 1, 1}, {'A', 1, 1}, {'B', 1, 1}, {'a', 0, 1}, {'B', 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleData* a = MakeWatcher(kSrcOwnMonitor, true);
    ModuleData* b = MakeWatcher(kSrcOwnMonitor, true);
    ModuleData* p = MakeProgress(0, 0, a);
    // Discovery supplies only watcher A; B is attached by hand, giving the operation two
    // independent sources of requests.
    ASSERT_NE(p->send("PgCS"_fc, b, &kCaption), 0);
    ModuleData* status[2] = {W(a)->status, W(b)->status};
    for (const Step& s : c.steps) {
      switch (s.who) {
        case 'A': status[0]->send("StOP"_fc, s.code); break;
        case 'B': status[1]->send("StOP"_fc, s.code); break;
        case 'a':
          // Nulled by hand because this close does not pass through watcherChanged, and CloseAll
          // expects a null status.
          W(a)->status = nullptr;
          status[0]->send("StCl"_fc);
          break;
        case 'S': p->send("PgSO"_fc, s.code); break;
        case 'E': p->send("PgCE"_fc); break;
      }
      int32_t code = 99;
      // Read through B's status object, since A's may have been closed by an 'a' step. The initial
      // 99 exposes a getter that writes nothing.
      status[1]->send("StGO"_fc, &code);
      EXPECT_EQ(code, s.expect) << "after " << s.who << " " << s.code;
    }
    CloseAll(p, {a, b});
  }
}

TEST_F(ProgressTest, APauseShowsInTheResultOnlyWhenAsked) {
  // With the flag, a pause comes back as 1 from 'pgOR' and 'PgPr'; without it both answer 0 and
  // the operation learns of the pause only by polling.
  for (uint32_t flags : {0u, kProgPauseResult}) {
    ModuleData* w = MakeWatcher(kSrcOwnMonitor, true);
    ModuleData* p = MakeProgress(0, flags, w);
    W(w)->status.load()->send("StOP"_fc, 1);
    EXPECT_EQ(p->send("pgOR"_fc), flags ? 1 : 0);
    EXPECT_EQ(p->send("PgPr"_fc, 1, 2), flags ? 1 : 0);
    EXPECT_EQ(p->send("PgPl"_fc, 0), 1);  // the code itself either way; idle is now counted
    EXPECT_EQ(ProgBaseOf(p)->shared.state & kProgIdle, kProgIdle);
    W(w)->status.load()->send("StOP"_fc, 0);
    EXPECT_EQ(p->send("PgPl"_fc, 0), 0);
    EXPECT_EQ(ProgBaseOf(p)->shared.state & kProgIdle, 0u);
    CloseAll(p, {w});
  }
}

TEST_F(ProgressTest, RateCountsActiveTimeInOneSecondSlots) {
  // Before each update: idle ms (between MoreIdle and LessIdle), then
  // advance ms; then 'PgPr'(amount). Expected: the current slot and the rate
  // in tenths (amount x 1000 per whole active second).
  struct Step {
    uint32_t idle, advance, amount, slot, rate;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  std::vector<Step> eleven;
  for (uint32_t i = 0; i < 11; ++i) {
    // Each update fills a new slot of 1100 ms, and at most ten slots count. For i = 2 that is 3300
    // ms, so 3 whole seconds, and an amount of 30: 30 * 1000 / 3 * 10 = 100000. For i = 10 slot 0
    // is reused and ten slots remain: 11 seconds, amount 100, 100000 / 11 = 9090, times 10 is
    // 90900. The division comes before the factor 10, so the last digit is always 0.
    uint32_t seconds = 1100 * (std::min(i, 9u) + 1) / 1000;
    uint32_t amount = 10 * (std::min(i, 9u) + 1);
    eleven.push_back({0, 1100, 10 * (i + 1), i % 10, amount * 1000 / seconds * 10});
  }
  // In the first case the active time after the third update is 3200 ms, so 3 seconds: 400 * 1000
  // / 3 = 133333, stored as 1333330. In the idle case, counting the 5000 ms would give 6 seconds
  // and 333330 instead of 2000000. In the last, 5000000 * 1000 already exceeds 32 bits before the
  // division by 20 seconds.
  const std::vector<Case> cases = {
      {"updates within a second share a slot",
       {{0, 1500, 100, 0, 1000000}, {0, 500, 300, 0, 1500000}, {0, 1200, 400, 1, 1333330}}},
      {"no rate before one active second", {{0, 900, 50, 0, 0}, {0, 50, 80, 0, 0}, {0, 100, 90, 0, 900000}}},
      {"idle time is left out", {{5000, 0, 100, 0, 0}, {0, 1500, 200, 1, 2000000}}},
      {"a lower amount adds nothing", {{0, 1500, 100, 0, 1000000}, {0, 200, 50, 0, 1000000}}},
      {"an eleventh slot overwrites the oldest", eleven},
      {"the product does not wrap in 32 bits", {{0, 20500, 5000000, 0, 2500000000u}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleData* p = MakeProgress(0, 0, nullptr);
    ProgBaseData* d = ProgBaseOf(p);
    for (const Step& s : c.steps) {
      if (s.idle) {
        // Only the time between these two calls is left out, so the clock must move inside the
        // pair.
        MoreIdle();
        Advance(s.idle);
        LessIdle();
      }
      Advance(s.advance);
      p->send("PgPr"_fc, s.amount, 0);
      EXPECT_EQ(d->sampleIndex, s.slot) << "amount " << s.amount;
      // The largest expected rate, 2500000000, does not fit a signed 32-bit number, hence the
      // unsigned comparison.
      EXPECT_EQ(uint32_t(p->send("PgRt"_fc)), s.rate) << "amount " << s.amount;
    }
    p->send("PgCl"_fc);
  }
}

TEST_F(ProgressTest, MaximumRateGivesTheSameActivityLevelWhenSetOrUpdated) {
  ModuleData* p = MakeProgress(0, 0, nullptr);
  ProgBaseData* d = ProgBaseOf(p);
  Advance(1500);
  p->send("PgPr"_fc, 1, 0);  // rate 1000, stored as 10000 tenths
  EXPECT_EQ(d->shared.activityLevel, 50u);  // no maximum yet
  // The maximum is given in plain units while the rate is held in tenths: 1000 of 2000 is 50
  // percent. Mixing the units would give 500.
  p->send("PgMR"_fc, 2000);
  EXPECT_EQ(d->shared.activityLevel, 50u);
  // Active time is now 1600 ms, still one whole second, so the rate stays the same and only the
  // path that computes the level differs.
  Advance(100);
  p->send("PgPr"_fc, 1, 0);  // same rate, recomputed by the update
  EXPECT_EQ(d->shared.activityLevel, 50u);
  p->send("PgMR"_fc, 0);
  EXPECT_EQ(d->shared.activityLevel, 50u);
  p->send("PgCl"_fc);
}

TEST_F(ProgressTest, AThousandUpdatesLeaveOneNoticePerStatusObject) {
  ModuleData* a = MakeWatcher(kSrcOwnMonitor, true);
  ModuleData* b = MakeWatcher(kSrcOwnMonitor, true);
  ModuleData* p = MakeProgress(0, 0, a);
  ASSERT_NE(p->send("PgCS"_fc, b, &kCaption), 0);
  // Empties the queue of notices from attaching, as the count of 2 below must come from the
  // updates alone.
  Drain();
  W(a)->notices = 0;
  W(b)->notices = 0;
  for (uint32_t i = 1; i <= 1000; ++i) EXPECT_EQ(p->send("PgPr"_fc, i, 1000), 0);
  EXPECT_EQ(QueuedHere(), 2u);
  Drain();
  EXPECT_EQ(W(a)->notices.load(), 1);
  EXPECT_EQ(W(b)->notices.load(), 1);
  uint32_t done = 0, total = 0;
  W(b)->status.load()->send("StGP"_fc, &done, &total);
  EXPECT_EQ(done, 1000u);  // the watcher reads the latest values
  EXPECT_EQ(total, 1000u);
  CloseAll(p, {a, b});
}

TEST_F(ProgressTest, ShownOnlyProgressMakesStatusObjectsBetweenShowAndHide) {
  ModuleData* w = MakeWatcher(kSrcOwnMonitor, true);
  // Stays set across the show and hide calls, unlike in MakeProgress, because this kind of
  // progress looks for its watcher when shown and not when made.
  SetProgDiscovery(w, "ThTp"_fc);
  ModuleData* p = NewProgress(nullptr, 0, kProgShownOnly, &kName, &kCaption);
  EXPECT_EQ(W(w)->attaches.load(), 0);
  p->send("PgSH"_fc, 1);
  // A repeated show attaches nothing more: the count stays at 1.
  p->send("PgSH"_fc, 1);
  EXPECT_EQ(W(w)->attaches.load(), 1);
  p->send("PgSH"_fc, 0);  // closes the status object
  EXPECT_EQ(W(w)->sawClosing.load(), 1);
  EXPECT_EQ(W(w)->status.load(), nullptr);
  EXPECT_EQ(ProgBaseOf(p)->shared.watchers.Count(), 0);
  p->send("PgSH"_fc, 1);
  EXPECT_EQ(W(w)->attaches.load(), 2);
  SetProgDiscovery(nullptr, "ThTp"_fc);
  CloseAll(p, {w});
}

TEST_F(ProgressTest, GettersOfAStatusObjectWhoseProgressIsGoneAnswerEmpty) {
  // This watcher does not close in its reaction, so the status object outlives the progress object
  // and can still be queried.
  ModuleData* w = MakeWatcher(kSrcOwnMonitor, false);
  ModuleData* p = MakeProgress("Pgsc"_fc, 0, w);
  ModuleData* st = W(w)->status;
  // Real values are stored first, so that the empty answers later come from the detachment and not
  // from fields never filled.
  TString text(u"12 files");
  p->send("PgCx"_fc, &text);
  p->send("PgSI"_fc, 5, 6, 7, 0, 8);
  p->send("PgSS"_fc, 3);
  TString name;
  st->send("StGN"_fc, &name);
  EXPECT_EQ(name, kName);
  p->send("PgCl"_fc);  // the status object is detached, the progress object disposed
  EXPECT_EQ(W(w)->sawClosing.load(), 1);

  name = TString(u"stale");
  st->send("StGN"_fc, &name);
  EXPECT_EQ(name.Length(), 0u);
  TString got(u"stale");
  st->send("StGT"_fc, &got);
  EXPECT_EQ(got.Length(), 0u);
  // Non-zero starting values here and below show that a detached getter writes zeros and does not
  // just leave its outputs alone.
  uint32_t done = 9, total = 9, second = 9;
  st->send("StGP"_fc, &done, &total);
  st->send("StSI"_fc, nullptr, &second, nullptr, nullptr);
  EXPECT_EQ(done + total + second, 0u);
  int32_t code = 9, delay = 9;
  st->send("StGO"_fc, &code);
  st->send("StGd"_fc, &delay);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(delay, 0);
  EXPECT_EQ(st->send("StGR"_fc), 0);
  EXPECT_EQ(st->send("StSp"_fc), 0);
  TInterval elapsed = TInterval::FromMilliseconds(9);
  st->send("StGE"_fc, 0, &elapsed);
  EXPECT_EQ(elapsed.GetMilliseconds(), 0);
  st->send("StOP"_fc, 1);  // ignored once detached
  // Detaching does not free the status object; its holder still has to close it.
  st->send("StCl"_fc);
  w->send("Dspo"_fc);
}

// ---- Closing with the watcher on the operation's thread or on another ----

struct CloseRun {
  // Shared by the test and the operation's thread. It lives on the test's stack, so the test may
  // not leave its scope before that thread is finished with it.
  ModuleData* watcher;  // on another thread, or null: made on the operation's thread
  bool closeInReaction;
  std::atomic<int> attached{0};
  std::atomic<int> sawClosing{0};
  std::atomic<int> done{0};
};

intptr_t operationThread(const intptr_t* w) {
  auto* run = FromWord<CloseRun*>(w[0]);
  ReleaseFork(0);
  // A watcher made here runs on the operation's own thread; otherwise the attach and closing
  // notices must cross to the watcher's thread.
  ModuleData* watcher = run->watcher ? run->watcher : MakeWatcher(kSrcOwnMonitor, run->closeInReaction);
  ModuleData* p = MakeProgress(0, 0, watcher, "Task"_fc);
  run->attached = W(watcher)->status.load() != nullptr;
  p->send("PgPr"_fc, 5, 10);
  p->send("PgCl"_fc);
  run->sawClosing = W(watcher)->sawClosing.load();
  if (!run->watcher) {
    // The exchange yields null when the reaction already closed the object, so exactly one side
    // closes it.
    if (ModuleData* st = W(watcher)->status.exchange(nullptr)) st->send("StCl"_fc);
    watcher->send("Dspo"_fc);
  }
  // Set last: once the test sees it, the results are final and this thread no longer touches run.
  run->done = 1;
  return 0;
}

intptr_t watcherThread(const intptr_t* w) {
  // The watcher is made on this thread and handed back as Fork's answer. The loop below must then
  // run, since it serves the calls other threads make to the watcher, until watcherQuit ends it.
  ReleaseFork(ToWord(MakeWatcher(kSrcNoMonitor, w[0] != 0)));
  return Thread()->MsgLoop("LopT"_fc);
}

TEST_F(ProgressTest, CloseCompletesWithAWatcherOnEitherThread) {
  // The watcher closes its status object in its reaction to the closing
  // notice, or only after the progress object is gone.
  for (bool otherThread : {false, true}) {
    for (bool closeInReaction : {true, false}) {
      SCOPED_TRACE(otherThread ? "watcher on another thread" : "watcher on the operation's thread");
      SCOPED_TRACE(closeInReaction ? "closed in the reaction" : "closed afterwards");
      int baseThreads = thdCountThreads();
      CloseRun run;
      run.closeInReaction = closeInReaction;
      run.watcher = otherThread ? FromWord<ModuleData*>(Fork(kThUtility, nullptr, watcherThread, closeInReaction))
                                : nullptr;
      Fork(kThUtility, nullptr, operationThread, &run);
      // Serves this thread's messages while waiting, so calls directed here cannot hold up the
      // other threads.
      EXPECT_TRUE(ServeUntil([&] { return run.done.load() == 1; }));
      EXPECT_EQ(run.attached.load(), 1);
      EXPECT_EQ(run.sawClosing.load(), 1);
      if (run.watcher) {
        if (ModuleData* st = W(run.watcher)->status.exchange(nullptr)) st->send("StCl"_fc);
        // Posted, so the test goes on at once and the watcher ends its loop on its own thread. The
        // status object has to be closed first, as the watcher is disposed there.
        run.watcher->post("Quit"_fc);
      }
      // Waits for both threads to end before run goes out of scope and the next round takes its
      // thread count.
      EXPECT_TRUE(ServeUntil([&] { return thdCountThreads() == baseThreads; }));
    }
  }
}

// ---- A paused operation waits in 'PgPl' until a watcher on another thread resumes it ----

struct PollRun {
  ModuleData* watcher;
  std::atomic<ModuleData*> progress{nullptr};
  std::atomic<int> paused{0};
  std::atomic<intptr_t> result{99};
  std::atomic<int> done{0};
};

intptr_t pollingThread(const intptr_t* w) {
  auto* run = FromWord<PollRun*>(w[0]);
  ReleaseFork(0);
  ModuleData* p = MakeProgress(0, 0, run->watcher, "Task"_fc);
  run->progress = p;
  // Polling before the pause is in place would find nothing to wait for and answer 0 at once, and
  // the test would prove nothing.
  ServeUntil([&] { return run->paused.load() == 1; });
  // With 1 the poll waits while paused; with 0, as in the single-thread test, it answers the pause
  // code immediately.
  run->result = p->send("PgPl"_fc, 1);
  p->send("PgCl"_fc);
  run->done = 1;
  return 0;
}

// Takes the object's monitor because the polling thread may change the state at the same time.
uint32_t StateOf(ModuleData* p) {
  ProgBaseData* d = ProgBaseOf(p);
  d->monitor.Enter();
  uint32_t state = d->shared.state;
  d->monitor.Exit();
  return state;
}

TEST_F(ProgressTest, PausedPollWaitsIdleUntilTheWatcherResumes) {
  int baseThreads = thdCountThreads();
  PollRun run;
  run.watcher = FromWord<ModuleData*>(Fork(kThUtility, nullptr, watcherThread, 1));
  Fork(kThUtility, nullptr, pollingThread, &run);
  // Both are needed: the status object appears during MakeProgress, before pollingThread has
  // stored the progress pointer.
  ASSERT_TRUE(ServeUntil([&] { return W(run.watcher)->status.load() && run.progress.load(); }));
  ModuleData* p = run.progress;
  W(run.watcher)->status.load()->send("StOP"_fc, 1);
  // Raised only after the pause request has been made, which releases the thread into its poll.
  run.paused = 1;
  // Waiting in 'PgPl': the operation counts idle time.
  EXPECT_TRUE(ServeUntil([&] { return (StateOf(p) & kProgIdle) != 0; }));
  EXPECT_EQ(run.done.load(), 0);
  // Ends the wait; the poll then answers 0, replacing the initial 99.
  W(run.watcher)->status.load()->send("StOP"_fc, 0);
  EXPECT_TRUE(ServeUntil([&] { return run.done.load() == 1; }));
  EXPECT_EQ(run.result.load(), 0);
  run.watcher->post("Quit"_fc);
  EXPECT_TRUE(ServeUntil([&] { return thdCountThreads() == baseThreads; }));
}

}  // namespace
