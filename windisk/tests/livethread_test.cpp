// Live tree rescans on the "Scanning thread": the notice at the end, waiting for
// the result, and a stop or a dispose that arrives while the thread scans.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "livetree_fixture.h"

namespace {

// The notify object: what 'TsnD' brought.
struct NoticeState {
  std::atomic<int> count{0};
  std::atomic<intptr_t> w1{0}, w2{0}, result{0}, errors{0};
  std::atomic<ModuleData*> tree{nullptr};
};
NoticeState& N() {
  static NoticeState n;
  return n;
}
intptr_t noticeDone(ModuleData*, intptr_t w1, intptr_t w2, ModuleData* tree, intptr_t result, intptr_t errors) {
  N().w1 = w1;
  N().w2 = w2;
  N().tree = tree;
  N().result = result;
  N().errors = errors;
  ++N().count;
  return 0;
}
ClassData* NoticeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "TsnD"_fc, Hnd<noticeDone>);
    return c;
  }();
  return cls;
}

// An external progress that holds the scan at its first entry until released.
struct GateState {
  std::mutex mu;  // guards the two flags
  std::condition_variable cv;
  bool reached = false;
  bool open = false;
  std::atomic<int> named{0};
};
GateState& G() {
  static GateState g;
  return g;
}
intptr_t gatePlay(ModuleData*, intptr_t) {
  std::unique_lock<std::mutex> l(G().mu);
  G().reached = true;
  G().cv.notify_all();
  G().cv.wait(l, [] { return G().open; });
  return 0;
}
intptr_t gateName(ModuleData*, const TString*) {
  ++G().named;
  return 0;
}
ClassData* GateClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "PgPl"_fc, Hnd<gatePlay>);
    ModDefine(c, "PgSN"_fc, Hnd<gateName>);
    return c;
  }();
  return cls;
}
bool GateReached() {
  std::lock_guard<std::mutex> l(G().mu);
  return G().reached;
}
void OpenGate() {
  std::lock_guard<std::mutex> l(G().mu);
  G().open = true;
  G().cv.notify_all();
}

class LiveThreadTest : public LiveTreeTest {
 protected:
  ModuleData* notify = nullptr;
  ModuleData* gate = nullptr;
  void SetUp() override {
    LiveTreeTest::SetUp();
    N().count = 0;
    {
      std::lock_guard<std::mutex> l(G().mu);
      G().reached = G().open = false;
    }
    G().named = 0;
    notify = FromWord<ModuleData*>(NoticeClass()->send("NwMU"_fc));
    gate = FromWord<ModuleData*>(GateClass()->send("NwMU"_fc));
    Mkdir("a");
    Put("a/f", "1");
    Put("g", "2");
  }
  void TearDown() override {
    OpenGate();
    gate->send("Dspo"_fc);
    if (notify) notify->send("Dspo"_fc);
    LiveTreeTest::TearDown();
  }
  bool Disposed() { return ModCntPool(ToWord(provider)) == 0; }
};

TEST_F(LiveThreadTest, TheNotifyObjectHearsTheEnd) {
  ModuleData* tree = MakeTree(gNtFsLvTreeClass, u"T:");
  EXPECT_EQ(tree->send("TTsn"_fc, lvtr::kScanNoProgress, nullptr, notify, 11, 22), 0);
  ASSERT_TRUE(ServeUntil([] { return N().count.load() == 1; }));
  EXPECT_EQ(N().w1, 11);
  EXPECT_EQ(N().w2, 22);
  EXPECT_EQ(N().tree, tree);
  EXPECT_EQ(N().result, 0);
  EXPECT_EQ(N().errors, 0);
  EXPECT_EQ(NodeSet(tree), (std::set<std::u16string>{u"a/", u"a/f", u"g"}));
  EXPECT_EQ(LvTreeData(tree)->scanning.load(), 0);
  tree->send("Dspo"_fc);
}

TEST_F(LiveThreadTest, WaitingGivesTheResult) {
  ModuleData* tree = MakeTree(gNtFsLvTreeClass, u"T:");
  EXPECT_EQ(tree->send("TTsn"_fc, lvtr::kScanNoProgress | lvtr::kScanWait, nullptr, notify, 1, 2), 0);
  EXPECT_EQ(NodeSet(tree), (std::set<std::u16string>{u"a/", u"a/f", u"g"}));
  ASSERT_TRUE(ServeUntil([] { return N().count.load() == 1; }));
  LP().openCode = -1102;
  EXPECT_EQ(tree->send("TTsn"_fc, lvtr::kScanWait, nullptr, nullptr, 0, 0), -1102);
  tree->send("Dspo"_fc);
}

// A tree disposed of during a scan goes when the scanning thread ends.
TEST_F(LiveThreadTest, ADisposeDuringTheScanWaitsForTheThread) {
  ModuleData* tree = MakeTree(gNtFsLvTreeClass, u"T:");
  EXPECT_EQ(tree->send("TTsn"_fc, 0, gate, notify, 0, 0), 0);
  ASSERT_TRUE(ServeUntil(GateReached));
  EXPECT_EQ(G().named.load(), 1);  // the external progress is renamed, not replaced
  EXPECT_NE(tree->send("Tdsp"_fc), 0);
  EXPECT_FALSE(Disposed());
  OpenGate();
  ASSERT_TRUE(ServeUntil([this] { return Disposed(); }));
  EXPECT_EQ(N().count.load(), 0);
  ASSERT_TRUE(ServeUntil([] { return LP().opened == 0; }));
}

TEST_F(LiveThreadTest, AStopEndsTheScanAsCancelled) {
  ModuleData* tree = MakeTree(gNtFsLvTreeClass, u"T:");
  EXPECT_EQ(tree->send("TTsn"_fc, 0, gate, notify, 5, 6), 0);
  ASSERT_TRUE(ServeUntil(GateReached));
  EXPECT_EQ(tree->send("TTss"_fc, 0), 1);
  OpenGate();
  ASSERT_TRUE(ServeUntil([] { return N().count.load() == 1; }));
  EXPECT_EQ(N().result, -1201);
  EXPECT_FALSE(Disposed());
  // Stopped with the dispose flag while idle: disposed of at once.
  EXPECT_EQ(tree->send("TTss"_fc, 1), 1);
  EXPECT_TRUE(Disposed());
}

// A notify object disposed of during the scan is forgotten, not called.
TEST_F(LiveThreadTest, ANotifyObjectDisposedMeanwhileIsForgotten) {
  ModuleData* tree = MakeTree(gNtFsLvTreeClass, u"T:");
  EXPECT_EQ(tree->send("TTsn"_fc, 0, gate, notify, 0, 0), 0);
  ASSERT_TRUE(ServeUntil(GateReached));
  notify->send("Dspo"_fc);
  notify = nullptr;
  EXPECT_EQ(LvTreeData(tree)->notify, nullptr);  // the scanning thread waits at the gate
  OpenGate();
  ASSERT_TRUE(ServeUntil([tree] { return LvTreeData(tree)->scanning.load() == 0; }));
  EXPECT_EQ(N().count.load(), 0);
  tree->send("Dspo"_fc);
}

}  // namespace
