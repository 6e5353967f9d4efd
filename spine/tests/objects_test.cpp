// Objects, classes, sends, pass, clone and disposal on one thread.
#include <atomic>
#include <thread>
#include <vector>

#include "kernel_fixture.h"

namespace {

int32_t sliceOf(int32_t size) { return kSliceStateSize + (size + kSliceAlign - 1) / kSliceAlign * kSliceAlign; }

TEST_F(KernelTest, SubclassLayoutAndMetaclass) {
  struct Case {
    int cd, id;
  };
  const Case cases[] = {{1, 1}, {0, 0}, {8, 8}, {9, 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cd " << c.cd << " id " << c.id);
    ClassData* k = Subclass(Root(), c.cd, c.id);
    EXPECT_EQ(k->instanceSize, kModHeaderSize + sliceOf(c.id));
    EXPECT_EQ(k->cls->instanceSize, kClassObjectSize + sliceOf(c.cd));
    EXPECT_EQ(k->sliceOffset, kModHeaderSize + kSliceStateSize);
    EXPECT_EQ(k->cls->sliceOffset, kClassObjectSize + kSliceStateSize);
    EXPECT_EQ(k->sliceOffset % 8, 0);
    // A grandchild's slice follows the child's.
    ClassData* g = Subclass(k, 4, 4);
    EXPECT_EQ(g->sliceOffset, k->instanceSize + kSliceStateSize);
    EXPECT_EQ(g->instanceSize, k->instanceSize + sliceOf(4));
    EXPECT_EQ(g->cls->sliceOffset, k->cls->instanceSize + kSliceStateSize);
  }
  ClassData* arx = Subclass(Root(), 0, 0, "@ARX"_fc);
  EXPECT_EQ(arx->cls->sig, "?ARX"_fc);
  EXPECT_EQ(SpineLookup("@ARX"_fc), arx);
  EXPECT_EQ(FromWord<ClassData*>(arx->send("GScs"_fc)), Root());
  EXPECT_EQ(arx->send("GCSg"_fc), "@ARX"_fc);
  EXPECT_EQ(Root()->cls->sig, "?roo"_fc);
}

intptr_t sum10(ModuleData*, intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e, intptr_t f, intptr_t g,
               intptr_t h, intptr_t i, intptr_t j) {
  return 1000 + a + b + c + d + e + f + g + h + i + j;
}

ClassData* gPassChild;
intptr_t childSum(ModuleData*, intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e, intptr_t f, intptr_t g,
                  intptr_t h, intptr_t i, intptr_t j) {
  return gPassChild->pass("Sum "_fc, a, b, c, d, e, f, g, h, i, j) + 1;
}

uint32_t gDefaultSel;
std::vector<intptr_t> gDefaultWords;
intptr_t defaultHandler(ModuleData*, uint32_t sel, intptr_t* words) {
  gDefaultSel = sel;
  gDefaultWords.assign(words, words + kMsgWords);
  return 77;
}

intptr_t seven(ModuleData*) { return 7; }

TEST_F(KernelTest, SendsLookupsAndPass) {
  ClassData* p = Subclass(Root());
  ClassData* c = Subclass(p);
  ModDefine(p, "Ping"_fc, Hnd<seven>);
  ModDefine(p, "Sum "_fc, sum10);
  ModuleData* po = NewOf(p);
  ModuleData* co = NewOf(c);

  // Undefined anywhere, no default: 0 and nothing runs.
  EXPECT_EQ(po->send("Nope"_fc, 1, 2), 0);
  // Inherited through the parent's table.
  EXPECT_EQ(co->send("Ping"_fc), 7);
  EXPECT_NE(co->send("LkUp"_fc, "Ping"_fc), 0);

  // A null handler hides the inherited one.
  c->send("Defn"_fc, "Ping"_fc, nullptr);
  EXPECT_EQ(co->send("Ping"_fc), 0);
  EXPECT_EQ(co->send("LkUp"_fc, "Ping"_fc), 0);
  EXPECT_EQ(c->send("FdKy"_fc, "Ping"_fc), 0);
  EXPECT_EQ(po->send("Ping"_fc), 7);
  EXPECT_EQ(p->send("FdKy"_fc, "Ping"_fc), ToWord(Hnd<seven>));

  // pass reaches the superclass's handler with the same words.
  gPassChild = c;
  ModDefine(c, "Sum "_fc, childSum);
  EXPECT_EQ(co->send("Sum "_fc, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10), 1000 + 55 + 1);

  // '----' gets the selector and all ten words.
  ModDefine(p, "----"_fc, Hnd<defaultHandler>);
  EXPECT_EQ(co->send("Zzzz"_fc, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10), 77);
  EXPECT_EQ(gDefaultSel, "Zzzz"_fc);
  EXPECT_EQ(gDefaultWords, (std::vector<intptr_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  // An instance's own method table still inherits from its class.
  {
    DebugExpect quiet;
    co->send("Defn"_fc, "Own "_fc, Hnd<seven>);
  }
  EXPECT_EQ(co->send("Own "_fc), 7);
  EXPECT_EQ(co->send("Sum "_fc), 1000 + 1);
  ModuleData* other = NewOf(c);
  EXPECT_EQ(other->send("Own "_fc), 77);  // other instances reach the default handler
  other->send("Dspo"_fc);

  co->send("Dspo"_fc);
  po->send("Dspo"_fc);
}

// A class whose instances count their teardowns and may refuse clones.
struct Counted {
  int value;
  int refuse;
};
ClassData* gCounted;
int gDisposed;
intptr_t countedSetu(ModuleData* self, int value, int refuse) {
  auto* d = SliceOf<Counted>(self, gCounted);
  d->value = value;
  d->refuse = refuse;
  SliceState(self, gCounted) |= kSliceSetUp;
  return 0;
}
intptr_t countedDspo(ModuleData* self) {
  ++gDisposed;
  SliceState(self, gCounted) |= kSliceTornDown;
  return gCounted->pass("Dspo"_fc);
}
intptr_t countedClone(ModuleData*, ModuleData* source) { return SliceOf<Counted>(source, gCounted)->refuse; }

TEST_F(KernelTest, CloneAndDisposal) {
  gCounted = Subclass(Root(), 0, sizeof(Counted));
  ModDefine(gCounted, "Setu"_fc, Hnd<countedSetu>);
  ModDefine(gCounted, "Dspo"_fc, Hnd<countedDspo>);
  ModDefine(gCounted, "ClFu"_fc, Hnd<countedClone>);

  ModuleData* a = NewOf(gCounted);
  a->send("Setu"_fc, 42, 0);
  ModuleData* copy = reinterpret_cast<ModuleData*>(1);
  EXPECT_EQ(a->send("Clne"_fc, &copy), 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(SliceOf<Counted>(copy, gCounted)->value, 42);
  EXPECT_EQ(copy->flags & kModAllocated, kModAllocated);

  // A refused clone: the copy is disposed and the out-pointer stays null.
  ModuleData* b = NewOf(gCounted);
  b->send("Setu"_fc, 5, 1);
  gDisposed = 0;
  ModuleData* refused = reinterpret_cast<ModuleData*>(1);
  EXPECT_EQ(b->send("Clne"_fc, &refused), 0);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(gDisposed, 1);

  // A second 'Dspo' is one report and tears nothing down again.
  ModuleData* embedded = NewOf(gCounted);
  embedded->send("MdFl"_fc, 0, kModAllocated);  // not freed by its disposal
  embedded->send("Setu"_fc, 1, 0);
  gDisposed = 0;
  embedded->send("Dspo"_fc);
  EXPECT_EQ(gDisposed, 1);
  EXPECT_TRUE(embedded->flags & kModDisposed);
  {
    DebugExpect expect;
    EXPECT_EQ(embedded->send("Dspo"_fc), 0);
    EXPECT_EQ(expect.Count(), 1);
  }
  EXPECT_EQ(gDisposed, 1);
  EXPECT_EQ(embedded->send("Setu"_fc, 9, 9), 0);  // sends to a disposed object run nothing
  MemFree(embedded);

  // A slice set up but never torn down is reported at final disposal.
  ClassData* sloppy = Subclass(Root(), 0, 4);
  ModuleData* s = NewOf(sloppy);
  SliceState(s, sloppy) |= kSliceSetUp;
  {
    DebugExpect expect;
    s->send("Dspo"_fc);
    EXPECT_EQ(expect.Count(), 1);
  }

  a->send("Dspo"_fc);
  copy->send("Dspo"_fc);
  b->send("Dspo"_fc);
}

intptr_t gWarned;
void watcherWarn(ModuleData*, ModuleData* gone) { gWarned = ToWord(gone); }

TEST_F(KernelTest, PoolsOnOneObjectAndWatchers) {
  ClassData* k = Subclass(Root());
  ModuleData* o = NewOf(k);
  const intptr_t pool = "Tpl1"_fc;
  EXPECT_EQ(ModCntPool(pool), 0);
  o->send("poAd"_fc, pool);
  EXPECT_EQ(o->send("poTs"_fc, pool), pool);
  EXPECT_EQ(ModCntPool(pool), 1);
  o->send("poSt"_fc, pool, 0);
  EXPECT_EQ(o->send("poTs"_fc, pool), 0);
  EXPECT_EQ(ModCntPool(pool), 0);
  o->send("poAd"_fc, pool);
  EXPECT_EQ(ModCntPool(pool), 1);

  // A watcher joins the pool keyed by the object's address and hears 'DWrn'.
  ClassData* wk = Subclass(Root());
  ModDefine(wk, "DWrn"_fc, Hnd<watcherWarn>);
  ModuleData* w = NewOf(wk);
  w->send("poAd"_fc, o);
  gWarned = 0;
  o->send("Dspo"_fc);
  EXPECT_EQ(gWarned, ToWord(o));
  EXPECT_EQ(ModCntPool(pool), 0);    // disposal leaves every pool
  EXPECT_EQ(ModCntPool(ToWord(o)), 0);  // and its watcher pool is gone
  w->send("Dspo"_fc);
}

}  // namespace

namespace {

// 'Run '(via, victim): disposes victim, through via's own 'Run ' when given, and
// records the current receiver afterwards.
ModuleData* gSeenReceiver;
ClassData* gRunClass;
void runDispose(ModuleData* self, ModuleData* via, ModuleData* victim) {
  if (via) {
    via->send("Run "_fc, 0, victim);
  } else {
    victim->send("Dspo"_fc);
  }
  (void)self;
  gSeenReceiver = Thread()->curReceiver_;
  // A send under another monitor reads the current receiver's monitor.
  ModuleData* other = FromWord<ModuleData*>(gRunClass->send("NwMU"_fc));
  other->send("GCls"_fc);
  other->send("Dspo"_fc);
}

ModuleData* newFrom(ClassData* k, intptr_t source) {
  if (source == 0) return NewOf(k);
  if (source == kSrcOwnMonitor) return FromWord<ModuleData*>(k->send("NwMU"_fc));
  return FromWord<ModuleData*>(k->send("NwMF"_fc, source));
}

TEST_F(KernelTest, ReceiverDisposedInsideItsSendIsNotCurrentAgain) {
  ClassData* k = gRunClass = Subclass(Root());
  ModDefine(k, "Run "_fc, Hnd<runDispose>);
  struct Case {
    const char* name;
    intptr_t selfSource, viaSource;  // 0 default monitor, 53 own, 75 none; via -1 = no via
    bool selfDies;
    bool direct;  // self disposes via itself
  };
  const Case cases[] = {
      {"self, default monitor", 0, -1, true, false},
      {"self, no monitor", kSrcNoMonitor, -1, true, false},
      {"self, own monitor", kSrcOwnMonitor, -1, true, false},
      {"self without monitor through a monitor", kSrcNoMonitor, kSrcOwnMonitor, true, false},
      {"self with monitor through another", kSrcOwnMonitor, kSrcOwnMonitor, true, false},
      {"other under another monitor", kSrcOwnMonitor, kSrcOwnMonitor, false, true},
      {"other without monitor", kSrcNoMonitor, kSrcNoMonitor, false, true},
      {"other disposing itself", kSrcOwnMonitor, kSrcOwnMonitor, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleData* self = newFrom(k, c.selfSource);
    ModuleData* via = c.viaSource < 0 ? nullptr : newFrom(k, c.viaSource);
    ModuleData* victim = c.selfDies ? self : via;
    ModuleData* watcher = NewOf(k);  // hears 'DWrn' of the victim
    watcher->send("poAd"_fc, victim);
    DebugExpect expect;
    gSeenReceiver = reinterpret_cast<ModuleData*>(1);
    self->send("Run "_fc, c.direct ? nullptr : via, victim);
    EXPECT_EQ(gSeenReceiver, c.selfDies ? nullptr : self);
    EXPECT_EQ(Thread()->curReceiver_, nullptr);
    EXPECT_EQ(expect.Count(), 0);
    if (!c.selfDies) self->send("Dspo"_fc);
    if (via && victim != via) via->send("Dspo"_fc);
    watcher->send("Dspo"_fc);
  }
}

int gClassGone;
ClassData* gGoneClass;
ClassData* gGoneSub;  // class objects outlive their disposal, as module globals hold them
intptr_t goneDspo(ModuleData*) {
  ++gClassGone;
  return gGoneClass->pass("Dspo"_fc);
}

TEST_F(KernelTest, InstancesOutliveTheirClassesDisposal) {
  gGoneClass = Subclass(Root());
  ClassData* sub = gGoneSub = Subclass(gGoneClass);
  ModDefine(gGoneClass, "Dspo"_fc, Hnd<goneDspo>);
  ModDefine(gGoneClass, "Sev "_fc, Hnd<seven>);
  ModuleData* plain = NewOf(gGoneClass);
  ModuleData* own = NewOf(gGoneClass);
  own->send("Defn"_fc, "Own "_fc, Hnd<seven>);  // own table whose parent is the class's
  ModuleData* child = NewOf(sub);
  gGoneClass->send("Dspo"_fc);
  EXPECT_EQ(SpineLookup(gGoneClass->sig), nullptr);
  EXPECT_EQ(SpineLookup(sub->sig), nullptr);
  // Inherited handlers still answer, and each instance's disposal runs its chain.
  for (ModuleData* o : {plain, own, child}) {
    EXPECT_EQ(o->send("Sev "_fc), 7);
    EXPECT_EQ(FromWord<ClassData*>(o->send("GCls"_fc)), o->cls);
    gClassGone = 0;
    o->send("Dspo"_fc);
    EXPECT_EQ(gClassGone, 1);
  }
}

int gBumped;
void bump(ModuleData*) { ++gBumped; }

TEST_F(KernelTest, PostWaitToOwnThreadFailsAtOnce) {
  ClassData* k = Subclass(Root());
  ModDefine(k, "Bump"_fc, Hnd<bump>);
  ModuleData* o = NewOf(k);
  gBumped = 0;
  {
    DebugExpect expect;
    EXPECT_EQ(o->postWait("Bump"_fc), 0);  // would sleep on its own queue
    EXPECT_EQ(expect.Count(), 1);
  }
  Thread()->MsgPoll(0);
  EXPECT_EQ(gBumped, 0);  // nothing was left queued
  o->send("Dspo"_fc);
}

// A task exit whose unwinding waits for a monitor that another thread disposes.
ClassData* gUw;
ModuleData* gUwX;
ModuleData* gUwZ;
std::atomic<bool> gUwHolding{false};
constexpr intptr_t kUwPool = "Tuw1"_fc;

void uwOuter(ModuleData*, ModuleData* x) { x->send("Step"_fc); }
void uwStep(ModuleData*) { TransThread(kUwPool, "Exit"_fc); }
void uwExit(ModuleData*) {
  gUwZ->post("Hold"_fc, gUwX);
  for (int i = 0; i < 50000000 && !gUwHolding; ++i) std::this_thread::yield();
  EXPECT_TRUE(gUwHolding);
  Thread()->TaskExit("UwTk"_fc, 0);
}
void uwHold(ModuleData*, ModuleData* x) { x->send("HldX"_fc); }
// On the worker, inside X's monitor: dispose X once the other thread waits for it.
void uwHoldX(ModuleData* self) {
  gUwHolding = true;
  EXPECT_TRUE(WaitForMonitorWaiter(self, 50000000));
  self->send("Dspo"_fc);
}
void uwQuit(ModuleData* self) {
  self->send("Dspo"_fc);
  Thread()->TaskExit("LopT"_fc, 1);
}
intptr_t uwWorker(const intptr_t*) {
  ReleaseFork(gUw->send("NwMF"_fc, kSrcNoMonitor));
  return Thread()->MsgLoop("LopT"_fc);
}

TEST_F(KernelTest, TaskExitGoesOnUnwindingPastADisposedMonitor) {
  gUw = Subclass(Root());
  ModDefine(gUw, "Outr"_fc, Hnd<uwOuter>);
  ModDefine(gUw, "Step"_fc, Hnd<uwStep>);
  ModDefine(gUw, "Exit"_fc, Hnd<uwExit>);
  ModDefine(gUw, "Hold"_fc, Hnd<uwHold>);
  ModDefine(gUw, "HldX"_fc, Hnd<uwHoldX>);
  ModDefine(gUw, "Quit"_fc, Hnd<uwQuit>);
  int threads = thdCountThreads();
  gUwHolding = false;
  gUwZ = FromWord<ModuleData*>(Fork(kThUtility, nullptr, uwWorker));
  ASSERT_NE(gUwZ, nullptr);
  auto own = [] { return FromWord<ModuleData*>(gUw->send("NwMU"_fc)); };
  ModuleData* w = own();
  gUwX = own();
  ModuleData* y = own();
  y->send("poAd"_fc, kUwPool);
  {
    DebugExpect expect;
    Thread()->TaskCall("UwTk"_fc, [](const intptr_t* a) -> intptr_t {
      FromWord<ModuleData*>(a[0])->send("Outr"_fc, gUwX);
      return 0;
    }, w);
    EXPECT_EQ(expect.Count(), 0);
  }
  EXPECT_EQ(Thread()->curReceiver_, nullptr);
  EXPECT_EQ(w->monitor->hold, 0);
  EXPECT_EQ(y->monitor->hold, 0);
  // Broadcasts still work on a clean snapshot list.
  y->send("poRm"_fc, kUwPool);
  TransThread(kUwPool, "Exit"_fc);
  gUwZ->post("Quit"_fc);
  EXPECT_TRUE(ServeUntil([&] { return thdCountThreads() == threads; }));
  w->send("Dspo"_fc);
  y->send("Dspo"_fc);
}

TEST_F(KernelTest, CloneFromASmallerSourceCopiesOnlyItsBytes) {
  ClassData* small = Subclass(Root(), 0, 8);
  ClassData* big = Subclass(Root(), 0, 64);
  ModuleData* src = NewOf(small);
  *SliceOf<intptr_t>(src, small) = 99;
  ModuleData* copy = nullptr;
  EXPECT_EQ(big->send("NwCl"_fc, src, &copy), 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(*SliceOf<intptr_t>(copy, small), 99);
  const char* tail = reinterpret_cast<const char*>(copy) + small->instanceSize;
  for (int32_t i = 0; i < big->instanceSize - small->instanceSize; ++i) EXPECT_EQ(tail[i], 0) << i;
  copy->send("Dspo"_fc);
  src->send("Dspo"_fc);
}

// A watcher on another thread sees the disposed object's monitor free while it is told.
ClassData* gDw;
std::atomic<int> gDwHold{-2};
ModuleData* gDwPeer;
void dwWarn(ModuleData*, ModuleData*) {
  ModKernelEnter();
  gDwHold = gDwPeer->monitor->hold;
  ModKernelExit();
}
void dwQuit(ModuleData* self) {
  self->send("Dspo"_fc);
  Thread()->TaskExit("LopT"_fc, 1);
}
intptr_t dwWorker(const intptr_t*) {
  ReleaseFork(gDw->send("NwMF"_fc, kSrcNoMonitor));
  return Thread()->MsgLoop("LopT"_fc);
}

TEST_F(KernelTest, DisposalGivesItsMonitorUpWhileWatchersAreTold) {
  gDw = Subclass(Root());
  ModDefine(gDw, "DWrn"_fc, Hnd<dwWarn>);
  ModDefine(gDw, "Quit"_fc, Hnd<dwQuit>);
  int threads = thdCountThreads();
  ModuleData* watcher = FromWord<ModuleData*>(Fork(kThUtility, nullptr, dwWorker));
  ASSERT_NE(watcher, nullptr);
  struct Case {
    const char* name;
    bool fromHandler;  // disposed from a handler under another monitor
  };
  for (const Case& c : {Case{"from outside any handler", false}, Case{"from another monitor's handler", true}}) {
    SCOPED_TRACE(c.name);
    gDwPeer = FromWord<ModuleData*>(gDw->send("NwMU"_fc));
    ModuleData* gone = FromWord<ModuleData*>(gDw->send("NwMF"_fc, gDwPeer));  // shares the peer's monitor
    watcher->send("poAd"_fc, gone);
    gDwHold = -2;
    DebugExpect expect;
    if (c.fromHandler) {
      ModuleData* other = FromWord<ModuleData*>(gDw->send("NwMU"_fc));
      other->call([](ModuleData*, intptr_t g, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
                     intptr_t, intptr_t) -> intptr_t { return FromWord<ModuleData*>(g)->send("Dspo"_fc); },
                  gone);
      other->send("Dspo"_fc);
    } else {
      gone->send("Dspo"_fc);
    }
    EXPECT_EQ(gDwHold, 0);  // a watcher could take the shared monitor
    EXPECT_EQ(expect.Count(), 0);
    EXPECT_EQ(gDwPeer->monitor->hold, 0);
    watcher->send("poRm"_fc, gone);
    gDwPeer->send("Dspo"_fc);
  }
  watcher->post("Quit"_fc);
  EXPECT_TRUE(ServeUntil([&] { return thdCountThreads() == threads; }));
}

}  // namespace
