// Threads: cross-thread sends and posts, monitors, synchs, gates and broadcasts.
#include <atomic>
#include <chrono>
#include <thread>

#include "kernel_fixture.h"
#include "windows/windows.h"

namespace {

ClassData* gWork;
std::atomic<int> gCount{0};

struct WorkData {
  DWORD ranOn;
};

void workWhere(ModuleData* self) { SliceOf<WorkData>(self, gWork)->ranOn = GetCurrentThreadId(); }
intptr_t workId(ModuleData*) { return GetCurrentThreadId(); }
void workBump(ModuleData*) { ++gCount; }
void workKill(ModuleData*, ModuleData* victim) { victim->send("Dspo"_fc); }
void workPoke(ModuleData*, ModuleData* target) { target->send("Bump"_fc); }
// Queues a send back to self and a bump on remote's thread, then syncs with it.
intptr_t workSync(ModuleData* self, ModuleData* remote) {
  remote->post("Poke"_fc, self);
  remote->post("Bump"_fc);
  remote->ownerThread()->spineQSync();
  return gCount;
}
// Ends the worker's loop; a nonzero code also disposes the worker's object.
void workQuit(ModuleData* self, intptr_t code) {
  if (code) self->send("Dspo"_fc);
  Thread()->TaskExit("LopT"_fc, code);
}

// Posts to target on its owner thread and blocks until it ran there.
void workPostAndWait(ModuleData*, ModuleData* target) {
  TSynch s;
  target->post(&s, "Bump"_fc);
  s.Block();
}

// Holds its monitor until the other thread waits for it, then disposes itself.
std::atomic<bool> gHolding{false};
void workHoldThenDispose(ModuleData* self) {
  gHolding = true;
  EXPECT_TRUE(WaitForMonitorWaiter(self, 5000000));
  self->send("Dspo"_fc);
}

// Nested sends across monitors: each inner send gives the outer monitor up
// and the outer handler has it back afterwards.
std::vector<int> gOuterHolds;
void workNest(ModuleData* self, ModuleData* next, ModuleData* last) {
  TObjMonitor* mine = self->monitor;
  if (next) {
    next->send("Nest"_fc, last, nullptr);
    gOuterHolds.push_back(mine->owner == Thread() ? mine->hold : -1);
  } else {
    gOuterHolds.push_back(mine->hold);
  }
}
ModuleData* gNestA;
void workProbe(ModuleData*) { gOuterHolds.push_back(gNestA->monitor->hold); }

// A synch that tells how many waiters it lists.
struct SynchProbe : TSynch {
  int Listed() {
    monitor_.Enter();
    int n = 0;
    for (TsyThreadList* b = blockers_; b; b = b->next) ++n;
    monitor_.Exit();
    return n;
  }
  void Add(TsyThreadList* r) { addBlocker(r); }
  void Remove(TsyThreadList* r) { removeBlocker(r); }
  bool SignalledFor(TsyThreadList* r) { return signalledForBlocker(r); }
};

// Queues a later waiter behind the blocked one, signals, and unwinds the block.
SynchProbe* gLeaveProbe;
TsyThreadList gLater;
void workSignalAndLeave(ModuleData*) {
  gLeaveProbe->Add(&gLater);
  gLeaveProbe->Signal();
  Thread()->TaskExit("LvBk"_fc, 1);
}

// A worker thread: makes an object of its own (no monitor), hands it back, serves its loop.
intptr_t worker(const intptr_t* w) {
  ModuleData* o = FromWord<ModuleData*>(gWork->send("NwMF"_fc, kSrcNoMonitor));
  ReleaseFork(ToWord(o));
  if (w[0]) return 0;  // ends at once, leaving its object behind
  return Thread()->MsgLoop("LopT"_fc);
}

struct ThreadTest : KernelTest {
  int baseThreads = 0;
  void SetUp() override {
    KernelTest::SetUp();
    if (!gWork) {
      gWork = Subclass(Root(), 0, sizeof(WorkData));
      ModDefine(gWork, "Wher"_fc, Hnd<workWhere>);
      ModDefine(gWork, "Id  "_fc, Hnd<workId>);
      ModDefine(gWork, "Bump"_fc, Hnd<workBump>);
      ModDefine(gWork, "Quit"_fc, Hnd<workQuit>);
      ModDefine(gWork, "PoWt"_fc, Hnd<workPostAndWait>);
      ModDefine(gWork, "Hold"_fc, Hnd<workHoldThenDispose>);
      ModDefine(gWork, "Nest"_fc, Hnd<workNest>);
      ModDefine(gWork, "SgEx"_fc, Hnd<workSignalAndLeave>);
      ModDefine(gWork, "Kill"_fc, Hnd<workKill>);
      ModDefine(gWork, "Poke"_fc, Hnd<workPoke>);
      ModDefine(gWork, "Sync"_fc, Hnd<workSync>);
    }
    gCount = 0;
    baseThreads = thdCountThreads();
  }
  ModuleData* StartWorker(bool endAtOnce = false) {
    return FromWord<ModuleData*>(Fork(kThUtility, nullptr, worker, endAtOnce ? 1 : 0));
  }
  // Ends the workers' loops and waits until their threads are gone.
  void StopWorkers(std::initializer_list<ModuleData*> objs) {
    for (ModuleData* o : objs) o->post("Quit"_fc, 1);
    EXPECT_TRUE(ServeUntil([&] { return thdCountThreads() == baseThreads; }));
  }
  void StopWorker(ModuleData* o) { StopWorkers({o}); }
};

TEST_F(ThreadTest, CrossThreadSendRunsOnOwnerWhileCallerServesItsQueue) {
  ModuleData* remote = StartWorker();
  ModuleData* local = NewOf(gWork);
  intptr_t me = GetCurrentThreadId();
  EXPECT_NE(remote->send("Id  "_fc), me);
  // The remote handler waits for a post to this thread's object: it runs here
  // before the send returns.
  remote->send("PoWt"_fc, local);
  EXPECT_EQ(gCount, 1);
  // Owned by the worker: without a monitor it runs there, with one it runs here.
  ModuleData* plain = FromWord<ModuleData*>(gWork->send("NwMF"_fc, remote));
  ModuleData* guarded = FromWord<ModuleData*>(gWork->send("NwHF"_fc, remote));
  EXPECT_NE(plain->send("Id  "_fc), me);
  EXPECT_EQ(guarded->send("Id  "_fc), me);
  guarded->send("Dspo"_fc);
  plain->send("Dspo"_fc);
  local->send("Dspo"_fc);
  StopWorker(remote);
}

// A sync with another thread, from inside a handler holding self's monitor:
// what was queued there before it has run, even a send that needs that monitor.
TEST_F(ThreadTest, QueueSyncWaitsForWhatWasQueuedBefore) {
  ModuleData* remote = StartWorker();
  ModuleData* held = FromWord<ModuleData*>(gWork->send("NwMU"_fc));
  EXPECT_EQ(held->send("Sync"_fc, remote), 2);
  // On this thread it runs the queue.
  held->post("Bump"_fc);
  Thread()->spineQSync();
  EXPECT_EQ(gCount, 3);
  held->send("Dspo"_fc);
  StopWorker(remote);
}

TEST_F(ThreadTest, NestedSendsAcrossThreeMonitors) {
  ModuleData* a = FromWord<ModuleData*>(gWork->send("NwMU"_fc));
  ModuleData* b = FromWord<ModuleData*>(gWork->send("NwMU"_fc));
  ModuleData* c = FromWord<ModuleData*>(gWork->send("NwMU"_fc));
  gOuterHolds.clear();
  a->send("Nest"_fc, b, c);
  // Innermost sees its own monitor held once; b and a have theirs back after.
  EXPECT_EQ(gOuterHolds, (std::vector<int>{1, 1, 1}));
  // While c runs, a's monitor is free.
  gNestA = a;
  gOuterHolds.clear();
  ClassData* probeClass = Subclass(gWork);
  ModDefine(probeClass, "Nest"_fc, Hnd<workProbe>);
  ModuleData* probe = FromWord<ModuleData*>(probeClass->send("NwMU"_fc));
  a->send("Nest"_fc, probe, nullptr);
  EXPECT_EQ(gOuterHolds, (std::vector<int>{0, 1}));
  for (ModuleData* o : {a, b, c, probe}) {
    EXPECT_EQ(o->monitor->hold, 0);
    o->send("Dspo"_fc);
  }
}

TEST_F(ThreadTest, ReplacedPostSignalsTheFirstSynch) {
  ModuleData* o = NewOf(gWork);
  TSynch first, second;
  o->post(&first, "Bump"_fc, 1);
  EXPECT_EQ(first.Check(), 0);
  o->post(&second, PostTypes{kPostCoalesce | kPostReplace | 1}, "Bump"_fc, 1);
  EXPECT_EQ(first.Check(), 1);  // released at once
  EXPECT_EQ(second.Check(), 0);
  Thread()->spineQFlush();
  EXPECT_EQ(gCount, 1);
  EXPECT_EQ(second.Check(), 1);
  o->send("Dspo"_fc);
}

TEST_F(ThreadTest, ReplacedWaitIsNotAnsweredLater) {
  ModuleData* o = NewOf(gWork);
  TSynch first, second;
  intptr_t answer = -1;
  TSpineMsg m{};
  m.target = o;
  m.sel = "Id  "_fc;
  m.synch = &first;
  m.synchId = first.GetID();
  m.result = &answer;  // a waiting send's message
  ModKernelEnter();
  Thread()->spineQPush(m, false, false, 0);
  ModKernelExit();
  o->post(&second, PostTypes{kPostCoalesce | kPostReplace}, "Id  "_fc);
  EXPECT_EQ(answer, 0);  // the waiter is let go with 0
  EXPECT_EQ(first.Check(), 1);
  answer = 777;  // its slot is no longer the message's
  Thread()->spineQFlush();
  EXPECT_EQ(answer, 777);
  EXPECT_EQ(second.Check(), 1);
  o->send("Dspo"_fc);
}

TEST_F(ThreadTest, SynchDestroyedWithWaitersLetsThemLeaveFirst) {
  static SynchProbe* doomed;
  static std::atomic<int> left;
  doomed = new SynchProbe();
  left = 0;
  std::thread waiter([] {
    doomed->Wait();
    ++left;
  });
  // Destroying it while the waiter sits inside must not free what it waits on.
  ASSERT_TRUE(ServeUntil([] { return doomed->Listed() == 1; }));
  {
    DebugExpect quiet;
    delete doomed;
  }
  waiter.join();
  EXPECT_EQ(left, 1);
}

std::atomic<uint64_t> gFakeNow{1000000};
uint64_t fakeNow() { return gFakeNow.load(); }
void workTick(ModuleData*) { ++gCount; }

TEST_F(ThreadTest, TaskTickReachesTheThreadsMembersEachInterval) {
  ClassData* ticker = Subclass(gWork);
  ModDefine(ticker, "Task"_fc, Hnd<workTick>);
  ModuleData* member = NewOf(ticker);
  member->send("poAd"_fc, "Task"_fc);
  WinSetClock(fakeNow);
  TThread* t = Thread();
  t->SetTaskInterval(0);
  t->SetTaskInterval(100);
  while (t->MsgPoll(0)) {
  }
  EXPECT_EQ(gCount, 0);  // no time has passed
  gFakeNow += 100;
  WinClockChanged();
  EXPECT_TRUE(ServeUntil([] { return gCount >= 1; }));
  EXPECT_EQ(gCount, 1);
  t->SetTaskInterval(0);  // stops the tick
  gFakeNow += 500;
  WinClockChanged();
  while (t->MsgPoll(0)) {
  }
  EXPECT_EQ(gCount, 1);
  WinSetClock(nullptr);
  t->SetTaskInterval(100);
  member->send("Dspo"_fc);
}

TEST_F(ThreadTest, WaiterForADisposedObjectGetsZero) {
  ModuleData* remote = StartWorker();
  ModuleData* held = FromWord<ModuleData*>(gWork->send("NwHF"_fc, remote));
  // The worker holds held's monitor until this thread waits on it, then disposes it.
  gHolding = false;
  held->post("Hold"_fc);  // runs on the worker inside held's monitor
  ASSERT_TRUE(ServeUntil([] { return gHolding.load(); }));
  EXPECT_EQ(held->send("Id  "_fc), 0);  // waited for the monitor, then the object went
  StopWorker(remote);
}

TEST_F(ThreadTest, DeferredMessageToAnObjectAnotherThreadDisposesIsCancelled) {
  ModuleData* remote = StartWorker();
  // With a monitor of its own, the victim is disposed on the worker's thread.
  intptr_t cancelled = Thread()->TaskCall(0, [](const intptr_t* w) -> intptr_t {
    auto* victim = FromWord<ModuleData*>(gWork->send("NwMU"_fc));
    Thread()->TaskSched(0, victim, "Bump"_fc);
    FromWord<ModuleData*>(w[0])->send("Kill"_fc, victim);
    ContextRec* task = Thread()->innermost_;
    return task->count == 1 && task->recs[0].target == kDisposedObj;
  }, remote);
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(gCount, 0);  // nothing reached the freed object at the task's end
  StopWorker(remote);
}

TEST_F(ThreadTest, TransBlockWaitsForMembersOnThreeThreads) {
  ModuleData* a = StartWorker();
  ModuleData* b = StartWorker();
  ModuleData* c = StartWorker();
  ModuleData* guarded = FromWord<ModuleData*>(gWork->send("NwHF"_fc, c));
  const intptr_t pool = "Tth1"_fc;
  for (ModuleData* m : {a, b, guarded}) m->send("poAd"_fc, pool);
  TransBlock(pool, "Bump"_fc);
  EXPECT_EQ(gCount, 3);  // all three ran before TransBlock returned
  guarded->send("Dspo"_fc);
  StopWorkers({a, b, c});
}

TEST_F(ThreadTest, LoopRestartsOnZeroExitAndEndsOnNonZero) {
  ModuleData* remote = StartWorker();
  remote->post("Quit"_fc, 0);  // restarts the loop
  EXPECT_EQ(remote->send("Id  "_fc) != 0, true);
  StopWorker(remote);
}

TEST_F(ThreadTest, EndedThreadHandsItsObjectsToTheServerThread) {
  Define("TRot"_fc, "ThSv"_fc, ToWord(Thread()));
  ModuleData* orphan = StartWorker(true);
  EXPECT_TRUE(ServeUntil([&] { return thdCountThreads() == baseThreads; }));
  EXPECT_EQ(orphan->ownerThread(), Thread());
  EXPECT_EQ(orphan->send("Id  "_fc), intptr_t(GetCurrentThreadId()));
  orphan->send("Dspo"_fc);
  Undefine("TRot"_fc, "ThSv"_fc);
}

TEST_F(ThreadTest, SynchPoints) {
  // A signal with nobody waiting lets the next waiter pass, and only that one.
  TSynch s;
  s.Signal();
  s.Block();
  EXPECT_EQ(s.Check(), 0);

  // One signal releases one of two blockers; SignalAll releases three.
  struct Case {
    int waiters;
    bool all;
    int released;
  };
  for (Case c : {Case{2, false, 1}, Case{3, true, 3}}) {
    static SynchProbe* point;
    static std::atomic<int> passed;
    SynchProbe local;
    point = &local;
    passed = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < c.waiters; ++i)
      ts.emplace_back([] {
        point->Wait();
        ++passed;
      });
    EXPECT_TRUE(ServeUntil([&] { return local.Listed() == c.waiters; }));
    if (c.all) {
      local.SignalAll();
    } else {
      local.Signal();
    }
    EXPECT_TRUE(ServeUntil([&] { return passed == c.released; }));
    EXPECT_EQ(passed, c.released);
    while (passed < c.waiters) {
      int before = passed;
      local.Signal();
      EXPECT_TRUE(ServeUntil([&] { return passed > before; }));
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(local.Check(), 0);
  }

  // A safe signal after the synch is gone touches nothing.
  auto* gone = new TSynch();
  unsigned id = gone->GetID();
  delete gone;
  TSynchSafeSignal(gone, id);

  // A gate entered three times is free only after the third exit.
  TBlockState gate;
  EXPECT_EQ(gate.Enter(), 1);
  EXPECT_EQ(gate.Enter(), 2);
  EXPECT_EQ(gate.Enter(), 3);
  EXPECT_EQ(gate.Exit(), 2);
  EXPECT_EQ(gate.Exit(), 1);
  EXPECT_EQ(gate.Exit(), 0);
  {
    TBlocker h;
    h.Set(&gate);
    h.Enter();
    h.Enter();
    EXPECT_EQ(gate.Entered(), 1);
    EXPECT_EQ(gate.Usage(), 1);
  }
  EXPECT_EQ(gate.Entered(), 0);
  EXPECT_EQ(gate.Usage(), 0);
}

TEST_F(ThreadTest, SignalGoesToTheWaiterThatStays) {
  // Another waiter leaving does not take the first one's signal.
  SynchProbe s;
  TsyThreadList first{}, other{};
  s.Add(&first);
  s.Add(&other);
  s.Signal();
  s.Remove(&other);
  EXPECT_TRUE(s.SignalledFor(&first));
  s.Remove(&first);
  EXPECT_EQ(s.Check(), 0);

  // A signalled waiter unwound out of Block hands its signal to the next.
  SynchProbe p;
  gLeaveProbe = &p;
  gLater = {};
  ModuleData* o = NewOf(gWork);
  o->post("SgEx"_fc);
  intptr_t r = Thread()->TaskCall("LvBk"_fc, [](const intptr_t*) -> intptr_t {
    gLeaveProbe->Block();
    return 0;
  });
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(p.SignalledFor(&gLater));
  p.Remove(&gLater);
  EXPECT_EQ(p.Check(), 0);
  o->send("Dspo"_fc);
  while (Thread()->MsgPoll(0)) {
  }
}

}  // namespace
