// Run documents, one-shot runs, the wait for the next run, listed runs and the
// backup server's child backup script.
#include <atomic>
#include <string>
#include <vector>

#include "foreman/exec.h"
#include "script_fixture.h"
#include "spine/progstate.h"
#include "spine/threads.h"

namespace {

int gLookAhead = 12;
// A member of the run hooks that takes every hand run over.
void takeOver(ModuleData*, int32_t* result, int32_t) { *result = 0; }
int lookAheadOption(unsigned key) { return key == "LAhd"_fc ? gLookAhead : 0; }

// An execution class for utility scripts that counts its runs.
std::atomic<int> gUtilRuns{0};
ClassData* gUtilClass = nullptr;
void utilFind(ClassData* cls, uint32_t type, ClassData** out) {
  if (type == kScrUtility) *out = cls;
}
intptr_t utilBegin(ModuleData*) {
  ++gUtilRuns;
  return gUtilClass->pass("ExBg"_fc);
}
// Holds the execution before its start notice until the test opens the gate.
std::atomic<bool> gGate{true};
intptr_t utilSetMode(ModuleData*, int32_t flag) {
  if (flag == 1) ServeUntil([] { return gGate.load(); }, 30000);
  return gUtilClass->pass("ExSM"_fc, flag);
}

class ScrRunTest : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    gLookAhead = 12;
    HookProgGetOption(lookAheadOption);
  }
  void TearDown() override {
    HookProgGetOption(nullptr);
    ScriptTest::TearDown();
  }
  std::vector<ScheduledRun> Runs(int32_t s) {
    std::vector<ScheduledRun> out;
    const int32_t sched = Part(s, kScrSchedule);
    for (int32_t n = 0, r; (r = int32_t(skd->send("SkER"_fc, sched, n))) > 0; ++n) {
      ScheduledRun run;
      run.run = r;
      skd->send("SkGR"_fc, sched, r, &run.info);
      out.push_back(run);
    }
    return out;
  }
  intptr_t Load(const std::u16string& text, int32_t set, int32_t* script, std::u16string* message) {
    TString t(text.c_str()), m;
    const intptr_t r = scr->send("SLdR"_fc, &t, script, set, &m);
    *message = m.Str();
    return r;
  }
  static std::u16string Text(uint32_t key) { return LoadKString(kScriptTextGroup, key).Str(); }
};

TEST_F(ScrRunTest, ARunDocumentRoundTrip) {
  const int32_t s = Complete(u"Nightly");
  const int32_t offsite = provider.lists[Part(s, kScrDestSets)][0];
  RunInfo run;
  run.action = 2;
  run.thread = offsite;
  TString doc;
  scr->send("SSvR"_fc, s, &run, &doc);
  const std::u16string want = Text("RDMg"_fc) + u"\nNightly\n1\nOffsite\n2.0.0.0\n";
  EXPECT_EQ(doc.Str(), want);

  // Read without the set flag: everything checked, nothing changed.
  const size_t before = Runs(s).size();
  int32_t script = 0;
  std::u16string message;
  EXPECT_EQ(Load(doc.Str(), 0, &script, &message), 0) << std::string(message.begin(), message.end());
  EXPECT_EQ(script, s);
  EXPECT_EQ(Runs(s).size(), before);
  EXPECT_EQ(provider.saves, 0);
  // With it: a one-shot run due at once to that destination.
  EXPECT_EQ(Load(doc.Str(), 1, &script, &message), 0);
  const std::vector<ScheduledRun> runs = Runs(s);
  ASSERT_EQ(runs.size(), before + 1);
  const RunInfo& added = runs.back().info;
  EXPECT_EQ(added.kind, kRunOnce);
  EXPECT_EQ(added.date, RunNowMarker());
  // It is due now.
  EXPECT_EQ(scr->send("SGNx"_fc, 2, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(added.thread, offsite);
  EXPECT_EQ(added.action, 2u);
  EXPECT_EQ(provider.saves, 1);
  // The listed run due at once is prepared as such.
  EXPECT_EQ(scr->send("SExP"_fc, s, runs.back().run), 1);
  EXPECT_EQ(scr->send("SExP"_fc, s, runs.front().run), 0);
}

TEST_F(ScrRunTest, RunDocumentsThatAreRefused) {
  const int32_t s = Complete(u"Nightly");
  const int32_t offsite = provider.lists[Part(s, kScrDestSets)][0];
  const int32_t office = NewSet(u"Office"), office2 = NewSet(u"Office [2]");
  const int32_t twoOffices = Complete(u"Twice");
  Fill(twoOffices, kScrDestSets, {office, office2});
  provider.names[office] = u"Office";
  provider.names[office2] = u"Office [2]";
  const int32_t oneOffice = Complete(u"Once");
  Fill(oneOffice, kScrDestSets, {office2});
  provider.names[office2] = u"Office [2]";
  const int32_t incomplete = Complete(u"Half");
  provider.lists[Part(incomplete, kScrSelector)].clear();
  NewScript(u"Server", kScrServer);
  const std::u16string magic = Text("RDMg"_fc);
  const std::u16string tooLong(5000, u'x');
  struct {
    std::u16string text;
    intptr_t result;
    std::u16string message;
  } cases[] = {
      {u"Another\nNightly\n1\nOffsite\n2.0.0.0\n", -1, Text("RDMf"_fc)},
      {magic + u"\nNightly\n1\nOffsite\n2.0.0\n", -1, Text("RDMf"_fc)},
      {magic + u"\nNightly\n2\nOffsite\n2.0.0.0\n", -1, Text("RDBV"_fc)},
      {magic + u"\nServer\n1\n\n2.0.0.0\n", -1, u"The run document names the script \"Server\", which does not exist or cannot be run from a document."},
      {magic + u"\nNobody\n1\n\n2.0.0.0\n", -1, u"The run document names the script \"Nobody\", which does not exist or cannot be run from a document."},
      {magic + u"\nTwice\n1\nOffice\n2.0.0.0\n", -1, u"The run document's destination \"Office\" names no single destination of the script."},
      {magic + u"\nOnce\n1\nOffice\n2.0.0.0\n", 0, u""},
      {magic + u"\nNightly\n1\nElsewhere\n2.0.0.0\n", -1, u"The run document's destination \"Elsewhere\" names no single destination of the script."},
      {magic + u"\nHalf\n1\n\n2.0.0.0\n", -1, u"The script \"Half\" cannot be run now: it is being edited or is not complete."},
      {magic + u"\n" + tooLong + u"\n1\n\n2.0.0.0\n", -1, Text("RDMf"_fc)},
      {magic + u"\nNightly\n1\n\n300.0.0.0\n", -1, Text("RDMf"_fc)},
  };
  for (const auto& c : cases) {
    int32_t script = -5;
    std::u16string message;
    const size_t runs = Runs(s).size();
    EXPECT_EQ(Load(c.text, 1, &script, &message), c.result) << std::string(c.text.begin(), c.text.begin() + 30);
    EXPECT_EQ(message, c.message) << std::string(c.text.begin(), c.text.begin() + 30);
    EXPECT_EQ(Runs(s).size(), runs);
  }
  (void)offsite;
}

TEST_F(ScrRunTest, TheWaitForTheNextRun) {
  // The test clock reads 2027-01-10 08:00.
  const int32_t s = Complete(u"Nightly");  // next run 2027-01-11 22:00
  EXPECT_EQ(scr->send("SRNx"_fc, 0, 0), -1);  // beyond 12 hours
  gLookAhead = 48;
  EXPECT_EQ(scr->send("SRNx"_fc, 0, 0), 38 * 3600);
  EXPECT_EQ(scr->send("SRNx"_fc, 0, 5), 5);  // a status holds unless a run is due at once
  gLookAhead = 0;
  EXPECT_EQ(scr->send("SRNx"_fc, 0, 0), -1);
  // 30.2 seconds ahead waits 31 seconds.
  gLookAhead = 12;
  SetNow(TDate::FromFileTime(Local(2027, 1, 11, 22).ToFileTime() - 302000000ull));
  EXPECT_EQ(scr->send("SRNx"_fc, 0, 0), 31);
  int32_t script = 0, run = 0;
  TDate when;
  EXPECT_EQ(scr->send("SGNx"_fc, 6, &script, &run, &when), 0);
  EXPECT_EQ(script, s);
  EXPECT_EQ(when, Local(2027, 1, 11, 22));
  SetNow(Local(2027, 1, 11, 22, 0, 1));
  EXPECT_EQ(scr->send("SGNx"_fc, 6, nullptr, nullptr, nullptr), 1);
}

TEST_F(ScrRunTest, HandRunsGoThroughTheHook) {
  const int32_t s = Complete(u"Nightly");
  EXPECT_EQ(scr->send("SMan"_fc, s), -1);  // no hook member: nothing is made
  EXPECT_EQ(ScrDataOf(scr)->busy, 0);
  // A backup-server script starts the backup server as a whole, on its own thread.
  const int32_t server = NewScript(u"Server", kScrServer);
  static ClassData* hookCls = nullptr;
  if (!hookCls) {
    hookCls = Subclass(Root());
    ModDefine(hookCls, "SMan"_fc, Hnd<takeOver>);
  }
  ModuleData* hook = NewOf(hookCls);
  hook->send("poAd"_fc, "ScHk"_fc);
  const int threads = thdCountThreads();
  EXPECT_EQ(scr->send("SMan"_fc, server), 0);
  ASSERT_TRUE(ServeUntil([] { return Lookup("@SVR"_fc, "TRot"_fc) != 0; }, 60000));
  FromWord<ModuleData*>(Lookup("@SVR"_fc, "TRot"_fc))->post("ExDQ"_fc, 0, 0);
  ASSERT_TRUE(
      ServeUntil([&] { return thdCountThreads() <= threads && Lookup("@SVR"_fc, "TRot"_fc) == 0; }, 60000));
  EXPECT_EQ(scr->send("SMan"_fc, s), 0);  // the hook took it over
  hook->send("Dspo"_fc);
  // A start under way refuses another.
  ScrDataOf(scr)->busy = 1;
  EXPECT_EQ(scr->send("SMan"_fc, s), -2002);
  EXPECT_EQ(scr->send("SAut"_fc, s, 0, 1), -2002);
  EXPECT_EQ(scr->send("SRNx"_fc, 0, 0), 1);
  scr->send("StrX"_fc);
  EXPECT_EQ(ScrDataOf(scr)->busy, 0);
  DebugExpect quiet;
  scr->send("StrX"_fc);  // one too many: reported, never below 0
  EXPECT_EQ(quiet.Count(), 1);
  EXPECT_EQ(ScrDataOf(scr)->busy, 0);
}

TEST_F(ScrRunTest, TheBackupServersChildScriptIsMadeOnceAndReused) {
  const int32_t server = NewScript(u"Server", kScrServer);
  Fill(server, kScrSelector, {9002}, u"All Files");
  const int32_t offsite = NewSet(u"Offsite");
  RNList sources;
  sources.Add(9001);
  ScriptExecBlock block;
  block.script = server;
  block.runEntry = server;
  block.when = Local(2027, 1, 10, 21);
  ASSERT_EQ(scr->send("STgR"_fc, &block, &sources, offsite, 0), 0);
  const int32_t child = Part(server, kScrChild);
  ASSERT_GT(child, 0);
  EXPECT_EQ(block.script, child);
  EXPECT_EQ(scr->send("SRRf"_fc, child), server);
  EXPECT_EQ(Part(child, kScrSelector), Part(server, kScrSelector));
  EXPECT_EQ(Part(child, kScrOptions), Part(server, kScrOptions));
  EXPECT_EQ(Part(child, kScrTimeOfDay), Part(server, kScrTimeOfDay));
  RunInfo info;
  EXPECT_EQ(scr->send("SGAR"_fc, child, block.runEntry, &info), 0);
  EXPECT_EQ(info.kind, kRunOnce);
  EXPECT_EQ(info.thread, offsite);
  EXPECT_EQ(info.date, Local(2027, 1, 10, 21));
  block.script = server;
  ASSERT_EQ(scr->send("STgR"_fc, &block, &sources, offsite, 0), 0);
  EXPECT_EQ(block.script, child);
  // A server script without a selector has nothing to share.
  block.script = int32_t(store->send("TSDN"_fc, kScrServer, 0, DbDataOf(scr)->rootRef));
  ASSERT_GT(block.script, 0);
  EXPECT_EQ(scr->send("STgR"_fc, &block, &sources, offsite, 0), -1);
}

TEST_F(ScrRunTest, AScheduledRunBecomesAnExecutionOnItsOwnThread) {
  if (!gUtilClass) {
    gUtilClass = Subclass(gExecClass);
    ModDefineClass(gUtilClass, "XEFd"_fc, Hnd<utilFind>);
    ModDefine(gUtilClass, "ExBg"_fc, Hnd<utilBegin>);
    ModDefine(gUtilClass, "ExSM"_fc, Hnd<utilSetMode>);
    gUtilClass->send("poAd"_fc, gExecClass);
  }
  gUtilRuns = 0;
  const int32_t s = NewScript(u"Tidy", kScrUtility);
  const int threads = thdCountThreads();
  gGate = false;
  ASSERT_EQ(scr->send("SAut"_fc, s, 0, 1), 0);
  // The execution made holds the count until it has started.
  EXPECT_EQ(ScrDataOf(scr)->busy, 1);
  EXPECT_EQ(scr->send("SMan"_fc, s), -2002);
  gGate = true;
  // Its start notice lowers the count again; its thread ends after the run.
  EXPECT_TRUE(ServeUntil(
      [&] { return gUtilRuns.load() == 1 && ScrDataOf(scr)->busy == 0 && thdCountThreads() <= threads; }, 30000));
  EXPECT_EQ(scr->send("SMan"_fc, s), -1);  // no longer busy: the hook is asked
}

}  // namespace
