// Ends of things: threads leaving (their UI anchor, queue and owner record),
// embedded objects, the thread hooks footing calls, kinds made while quitting.
#include <atomic>

#include "kernel_fixture.h"
#include "spine/progstate.h"

namespace {

ClassData* gEnd;
std::atomic<ModuleData*> gMade{nullptr};

// Ends the thread's loop, disposing the receiver first.
void endQuit(ModuleData* self) {
  self->send("Dspo"_fc);
  Thread()->TaskExit("LopT"_fc, 1);
}
// The watched quit handler goes: make an object later, from the queue.
void endWarned(ModuleData* self, ModuleData*) { self->post("Make"_fc); }
void endMake(ModuleData* self) {
  gMade = FromWord<ModuleData*>(gEnd->send("NwMF"_fc, kSrcNoMonitor));
  self->send("Dspo"_fc);
}

ModuleData* newOwn() { return FromWord<ModuleData*>(gEnd->send("NwMF"_fc, kSrcNoMonitor)); }

// Hands back an object of its own and serves its loop until told to quit.
intptr_t serving(const intptr_t*) {
  ReleaseFork(ToWord(newOwn()));
  return Thread()->MsgLoop("LopT"_fc);
}

// Watches its own quit handler, then ends at once.
intptr_t watchingQuitHandler(const intptr_t*) {
  newOwn()->send("poAd"_fc, ToWord(Thread()->GetQuitHandler()));
  return 0;
}

intptr_t endsAtOnce(const intptr_t*) { return 0; }

struct LifecycleTest : KernelTest {
  int baseThreads = 0;
  void SetUp() override {
    KernelTest::SetUp();
    if (!gEnd) {
      gEnd = Subclass(Root());
      ModDefine(gEnd, "Quit"_fc, Hnd<endQuit>);
      ModDefine(gEnd, "DWrn"_fc, Hnd<endWarned>);
      ModDefine(gEnd, "Make"_fc, Hnd<endMake>);
    }
    baseThreads = thdCountThreads();
  }
  ModuleData* StartUI() { return FromWord<ModuleData*>(ForkUI(nullptr, serving)); }
  void StopAll(std::initializer_list<ModuleData*> objs) {
    for (ModuleData* o : objs) o->post("Quit"_fc);
    EXPECT_TRUE(ServeUntil([&] { return thdCountThreads() == baseThreads; }));
  }
};

// The owner thread of a new object of a user-interface class.
TThread* uiOwner(ClassData* ui) {
  ModuleData* o = NewOf(ui);
  TThread* t = o->ownerThread();
  o->send("Dspo"_fc);
  return t;
}

TEST_F(LifecycleTest, PublishedUIThreadFollowsTheUIThreadsThatRemain) {
  ClassData* ui = Subclass(gModuleUIClass);
  int base = baseThreads;
  ModuleData* a = StartUI();
  ModuleData* b = StartUI();
  EXPECT_EQ(uiOwner(ui), a->ownerThread());

  // The first UI thread ends: its anchor is freed, the second one's is published.
  a->post("Quit"_fc);
  ASSERT_TRUE(ServeUntil([&] { return thdCountThreads() == base + 1; }));
  EXPECT_EQ(uiOwner(ui), b->ownerThread());

  // None left: UI objects are plain ones of the making thread.
  b->post("Quit"_fc);
  ASSERT_TRUE(ServeUntil([&] { return thdCountThreads() == base; }));
  EXPECT_EQ(Lookup("ThUI"_fc), 0);
  EXPECT_EQ(uiOwner(ui), Thread());

  // A later UI thread is published again.
  ModuleData* c = StartUI();
  EXPECT_EQ(uiOwner(ui), c->ownerThread());
  StopAll({c});
  EXPECT_EQ(Lookup("ThUI"_fc), 0);
}

TEST_F(LifecycleTest, MessagesLeftInAnEndingThreadsQueueRunWithItsOwnerRecord) {
  Define("TRot"_fc, "ThSv"_fc, ToWord(Thread()));
  gMade = nullptr;
  // Disposing the quit handler warns the watcher, which queues 'Make'; the
  // thread's last flush runs it.
  Fork(kThUtility, nullptr, watchingQuitHandler);
  EXPECT_TRUE(ServeUntil([&] { return thdCountThreads() == baseThreads; }));
  ModuleData* made = gMade;
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->ownerThread(), Thread());  // passed on to the server thread
  made->send("Dspo"_fc);
  Undefine("TRot"_fc, "ThSv"_fc);
}

TEST_F(LifecycleTest, OperationThreadMadeAfterTheStopPassedIsReported) {
  struct Case {
    int quitting;
    uint32_t kind;
    long reports;
  } cases[] = {{-2, kThOperation, 1}, {-3, kThOperation, 1}, {-1, kThOperation, 0}, {-3, kThUtility, 0}};
  for (const Case& c : cases) {
    SPSetQuitting(c.quitting);
    DebugExpect d;
    Fork(c.kind, nullptr, endsAtOnce);
    EXPECT_EQ(d.Count(), c.reports) << c.quitting << " " << c.kind;
    EXPECT_TRUE(ServeUntil([&] { return thdCountThreads() == baseThreads; }));
  }
  SPSetQuitting(0);
}

TEST_F(LifecycleTest, FootingCountsAndEnumeratesTheListedThreadsNewestFirst) {
  const TString name(u"Hook probe");
  auto* w = FromWord<ModuleData*>(Fork(kThUtility, &name, serving));
  int n = FootGetThreadCount();
  EXPECT_EQ(n, thdCountThreads());
  EXPECT_EQ(n, baseThreads + 1);
  TThreadInfo info;
  ASSERT_EQ(FootEnumThreads(0, &info), 1);
  EXPECT_EQ(info.name, name);
  EXPECT_EQ(info.id, w->ownerThread()->GetID());
  EXPECT_NE(info.handle, nullptr);
  ASSERT_EQ(FootEnumThreads(n - 1, &info), 1);
  EXPECT_EQ(info.name, TString(u"Main thread"));
  EXPECT_EQ(FootEnumThreads(n, &info), 0);
  EXPECT_EQ(FootEnumThreads(-1, &info), 0);
  {
    DebugExpect d;
    EXPECT_EQ(FootEnumThreads(0, nullptr), 0);
    EXPECT_EQ(d.Count(), 1);
  }
  StopAll({w});
}

// An object embedded in other memory: a header and one slice.
struct Embedded {
  ModuleData hdr;
  int64_t slice;
};
ClassData* gEmbedded;
int gEmbeddedDisposals = 0;
intptr_t embeddedDispose(ModuleData*) {
  ++gEmbeddedDisposals;
  return gEmbedded->pass("Dspo"_fc);
}

TEST_F(LifecycleTest, EmbeddedObjectIsDisposedOnceWhenItsMemoryEnds) {
  if (!gEmbedded) {
    gEmbedded = Subclass(Root());
    ModDefine(gEmbedded, "Dspo"_fc, Hnd<embeddedDispose>);
  }
  ASSERT_LE(gEmbedded->instanceSize, int32_t(sizeof(Embedded)));
  for (bool disposedFirst : {false, true}) {
    gEmbeddedDisposals = 0;
    DebugExpect d;
    {
      Embedded e{};
      e.hdr.cls = gEmbedded;
      modSetMonitorAndHandler(&e.hdr, 0);  // the thread's default monitor
      ASSERT_NE(e.hdr.monitor, nullptr);
      if (disposedFirst) e.hdr.send("Dspo"_fc);
    }
    EXPECT_EQ(gEmbeddedDisposals, 1) << disposedFirst;
    EXPECT_EQ(d.Count(), 0) << disposedFirst;
  }
}

}  // namespace
