// The progress engine: the bar through copy and verify passes, the scale, the
// rate and the time remaining, the published picture and the run-log summary.
#include <atomic>
#include <string>
#include <vector>

#include "foreman/progeng.h"
#include "spine/progress.h"
#include "spine/tests/kernel_fixture.h"
#include "texts.h"
#include "windows/windows.h"

namespace {

std::atomic<uint64_t> gTicks{5000000};
uint64_t testTicks() { return gTicks.load(); }
uint64_t gDate = 133000000000000000ull;
uint64_t testDate() { return gDate; }
void Advance(uint32_t ms) {
  gTicks += ms;
  gDate += uint64_t(ms) * 10000;
  WinClockChanged();
}

// The run log of the test: each line as formatted.
std::vector<std::string> gLines;
void logPut(ModuleData*, const TString* format, const intptr_t* words) {
  TString line;
  line.SPrintf(*format, words);
  gLines.push_back(line.ToUtf8());
}

// A watcher that is its own discovery object and keeps its status object.
ModuleData* gStatus = nullptr;
ModuleData* findOwner(ModuleData* self) { return self; }
void attach(ModuleData*, uint32_t, ModuleData* status) { gStatus = status; }
void changed(ModuleData*, ModuleData* status, uint32_t state) {
  if (state & kProgClosing) {
    gStatus = nullptr;
    status->send("StCl"_fc);
  }
}

class ProgEngineTest : public ::testing::Test {
 protected:
  ModuleData* p = nullptr;
  ModuleData* watcher = nullptr;
  ModuleData* log = nullptr;
  ExecInfo summary{"@XTO"_fc};
  StatParms parms;

  void SetUp() override {
    EnsureKernel();
    HostTextsInstall();
    WinSetClock(testTicks);
    DateSetClock(testDate);
    static ClassData* watcherCls = nullptr;
    static ClassData* logCls = nullptr;
    if (!watcherCls) {
      watcherCls = Subclass(Root());
      ModDefine(watcherCls, "StFO"_fc, Hnd<findOwner>);
      ModDefine(watcherCls, "StNA"_fc, Hnd<attach>);
      ModDefine(watcherCls, "StCh"_fc, Hnd<changed>);
      logCls = Subclass(Root());
      ModDefine(logCls, "LogP"_fc, Hnd<logPut>);
    }
    gLines.clear();
    watcher = NewOf(watcherCls);
    log = NewOf(logCls);
    Define("ThTp"_fc, "ThLg"_fc, ToWord(log));
    SetProgDiscovery(watcher, "ThTp"_fc);
    const TString name(u"Backup");
    p = NewProgress(nullptr, "Pgen"_fc, 272, &name, &name);
    SetProgDiscovery(nullptr, "ThTp"_fc);
    Drain();
    parms.amounts = 1;
    parms.name = name;
    parms.ticker.Reset();
    p->send("PgSP"_fc, &parms);
  }
  void TearDown() override {
    if (p) p->send("PgCl"_fc);
    Drain();
    Undefine("ThTp"_fc, "ThLg"_fc);
    watcher->send("Dspo"_fc);
    log->send("Dspo"_fc);
    WinSetClock(nullptr);
    DateSetClock(nullptr);
  }
  static void Drain() {
    while (Thread()->MsgPoll(0)) {
    }
  }
  // A new pass of the given kind, dated now.
  void Pass(int32_t kind) {
    Advance(10);
    summary.passKind = kind;
    summary.date.SetToCurrent();
    summary.ticker.Reset();
    ASSERT_EQ(p->send("PgEI"_fc, &summary), 0);
  }
  // The executor's progress report.
  void Report(int32_t itemsLeft, uint64_t kbLeft, int32_t itemsDone, uint64_t kbDone, uint64_t kbArchived = 0) {
    EngineProgress e;
    e.itemsLeft = itemsLeft;
    e.kbLeft = kbLeft;
    e.itemsDone = itemsDone;
    e.kbDone = kbDone;
    e.kbArchived = kbArchived;
    p->send("PgEP"_fc, &e);
  }
  std::pair<uint32_t, uint32_t> Bar() {
    ProgBaseData* b = ProgBaseOf(p);
    return {b->shared.done, b->shared.total};
  }
  StatEngineInfo Published() {
    StatEngineInfo info;
    EXPECT_NE(gStatus, nullptr);
    if (gStatus) {
      EXPECT_EQ(gStatus->send("StEI"_fc, &info), 0);
    }
    return info;
  }
};

TEST(ProgEngineFigures, RateAndCompressionTable) {
  struct {
    uint64_t kb;
    int64_t ms;
    int32_t rate;
  } rates[] = {
      {1024, 0, 0},            // an empty span: no rate
      {1024, 500, 600},        // under a second counts as one: 1 MB a second
      {1024, 60000, 10},       // 1 MB a minute is ten tenths
      {1, 3600000, 1},         // something done is never shown as nothing
      {0, 1000, 0},
      {uint64_t(1) << 50, 1000, INT32_MAX},  // saturates, never wraps
  };
  for (const auto& r : rates)
    EXPECT_EQ(ProgEngineRate(r.kb, TInterval::FromMilliseconds(r.ms)), r.rate) << r.kb << " " << r.ms;
  struct {
    uint64_t uncompressed, stored;
    int32_t pct;
  } pcts[] = {{1000, 250, 75}, {1000, 1000, 0}, {1000, 1200, 0}, {0, 10, 0}, {10, 0, 0}, {3, 2, 33}};
  for (const auto& c : pcts)
    EXPECT_EQ(ProgEngineCompression(c.uncompressed, c.stored), c.pct) << c.uncompressed << " " << c.stored;
}

TEST_F(ProgEngineTest, KindPgenMakesTheEngineAndItsStatusCopiesThePicture) {
  ASSERT_NE(p, nullptr);
  bool engine = false;
  for (ClassData* c = p->cls; c; c = c->superclass) engine |= c == gProgEngineClass;
  EXPECT_TRUE(engine);
  ASSERT_NE(gStatus, nullptr);
  summary.itemName = TString(u"Documents");
  summary.itemCount = 3;
  Pass(0);
  Report(5, 2000, 1, 100);
  StatEngineInfo info = Published();
  EXPECT_EQ(info.summary.itemName.ToUtf8(), "Documents");
  EXPECT_EQ(info.summary.itemCount, 3);
  EXPECT_EQ(info.progress.kbLeft, 2000u);
  EXPECT_EQ(info.progress.itemsDone, 1);
  EXPECT_EQ(info.timeRemaining, TInterval(7, 0, 0, 0, 0));
  StatParms copy;
  EXPECT_EQ(gStatus->send("StSP"_fc, &copy), 0);
  EXPECT_EQ(copy.name.ToUtf8(), "Backup");
  EXPECT_EQ(copy.amounts, 1);
}

TEST_F(ProgEngineTest, BarThroughCopyAndVerifyPasses) {
  // An empty item: an empty bar.
  Pass(0);
  Report(0, 0, 0, 0);
  EXPECT_EQ(Bar(), std::make_pair(0u, 0u));
  // 100 MB in 10 files copied; the verify pass follows, so the copy is half the work.
  Pass(1);
  Report(10, 102400, 0, 0);
  EXPECT_EQ(Bar(), std::make_pair(0u, 2u * 102410u));
  Report(0, 0, 10, 102400);
  EXPECT_EQ(Bar(), std::make_pair(102410u, 2u * 102410u));
  // The verify pass starts at one half and ends full.
  Pass(2);
  Report(10, 102400, 0, 0);
  EXPECT_EQ(Bar(), std::make_pair(102410u, 2u * 102410u));
  Report(0, 0, 10, 102400);
  EXPECT_EQ(Bar(), std::make_pair(2u * 102410u, 2u * 102410u));
  // More done than the total shows full; negative file counts stay signed.
  Pass(0);
  Report(-2, 0, 0, 500);
  EXPECT_EQ(Bar(), std::make_pair(498u, 498u));
}

TEST_F(ProgEngineTest, ATotalBeyond32BitsIsScaled) {
  Pass(0);
  const uint64_t fiveTB = uint64_t(5) << 30;  // in kilobytes
  Report(0, fiveTB, 0, fiveTB / 2);
  EXPECT_EQ(Bar(), std::make_pair(uint32_t(fiveTB / 2 / 1024), uint32_t((fiveTB + fiveTB / 2) / 1024)));
}

TEST_F(ProgEngineTest, RateAndTimeRemaining) {
  Pass(0);
  Report(1, 61440, 0, 0);
  EXPECT_EQ(Published().timeRemaining, TInterval(7, 0, 0, 0, 0));  // no rate yet
  Advance(2000);
  Report(1, 61440, 0, 61440);  // 60 MB in 2 s, as much again to do
  StatEngineInfo info = Published();
  EXPECT_EQ(info.rate, 18000);           // 1,800 MB a minute in tenths
  EXPECT_EQ(info.executionRate, 18000);  // the first item's rate is the execution's
  EXPECT_EQ(info.timeRemaining, TInterval(0, 0, 0, 2, 0));
  // Idle time is left out: 2 s idle and 2 s of work at the same pace keep the rate.
  ProgBaseOf(p)->shared.idle.StartIdle(1);
  Advance(2000);
  ProgBaseOf(p)->shared.idle.StopIdle(1);
  Advance(2000);
  Report(0, 0, 0, 122880);
  EXPECT_EQ(Published().rate, 18000);
  // Every new pass has no estimate.
  Pass(0);
  EXPECT_EQ(Published().timeRemaining, TInterval(7, 0, 0, 0, 0));
}

TEST_F(ProgEngineTest, RunLogSummaryOfAnItemAndOfTheExecution) {
  p->send("PgLo"_fc, 0);
  EXPECT_TRUE(gLines.empty()) << "no item has started";
  summary.kbUncompressed = 4096;  // earlier items
  summary.kbStored = 1024;
  summary.kbProcessed = 4096;
  Pass(0);
  Report(2, 100, 8, 2048, 1024);
  Advance(3000);
  p->send("PgLo"_fc, 0);
  p->send("PgLo"_fc, 1);
  const std::vector<std::string> want = {
      "Remaining: 2 files, 100 KB not completed",
      "Completed: 8 files, 2,048 KB, compression 50%",
      "Performance: 40.0 MB/minute",
      "Duration: 0:00:03",
      "Performance: 120.0 MB/minute, compression 66%",
      "Duration: 0:00:03",
  };
  EXPECT_EQ(gLines, want);
  // Whole 64-bit amounts.
  gLines.clear();
  summary.kbUncompressed = summary.kbStored = 0;
  Pass(0);
  Report(0, 0, 1, uint64_t(5) << 30);
  p->send("PgLo"_fc, 0);
  ASSERT_FALSE(gLines.empty());
  EXPECT_EQ(gLines[0], "Completed: 1 files, 5,368,709,120 KB");
}

}  // namespace
