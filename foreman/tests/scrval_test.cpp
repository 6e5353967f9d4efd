// Script validation, cross-part checks, trial runs, preflight, the next run of all
// scripts and the notice before it.
#include <string>
#include <vector>

#include "foreman/exec.h"
#include "script_fixture.h"

namespace {

// A trial execution of backup scripts whose test answers what the test sets.
intptr_t gTestAnswer = 0;
int gTrials = 0;
ClassData* gTrialClass = nullptr;
void trialFind(ClassData* cls, uint32_t type, ClassData** out) {
  if (type == kScrBackup) *out = cls;
}
intptr_t trialTest(ModuleData*, int32_t, TString* text, int32_t) {
  ++gTrials;
  if (text) *text = TString(u"no device");
  return gTestAnswer;
}

// The event handler's calls: event name and arguments, one text each.
std::vector<std::vector<std::u16string>> gEvents;
int recordEvent(const TString& event, const TString* args, int count, int* exitCode, TString*) {
  std::vector<std::u16string> call{event.Str()};
  for (int i = 0; i < count; ++i) call.push_back(args[i].Str());
  gEvents.push_back(call);
  *exitCode = 0;
  return 0;
}

class ScrValTest : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    if (!gTrialClass) {
      gTrialClass = Subclass(gExecClass);
      ModDefineClass(gTrialClass, "XEFd"_fc, Hnd<trialFind>);
      ModDefine(gTrialClass, "ExTe"_fc, Hnd<trialTest>);
      gTrialClass->send("poAd"_fc, gExecClass);
    }
    gTestAnswer = 0;
    gTrials = 0;
    gEvents.clear();
    SetScriptRunner(recordEvent);
  }
  void TearDown() override {
    SetScriptRunner(nullptr);
    ScriptTest::TearDown();
  }
  intptr_t Validate(int32_t s, int32_t flag, uint32_t* key, std::u16string* message) {
    TString m;
    *key = 0;
    const intptr_t r = scr->send("SVal"_fc, s, &m, key, flag);
    *message = m.Str();
    return r;
  }
};

TEST_F(ScrValTest, ValidationNamesTheFirstEmptyPartFromTheLast) {
  const int32_t s = Complete(u"Nightly");
  uint32_t key = 1;
  std::u16string message;
  EXPECT_EQ(Validate(s, 0, &key, &message), 0);
  EXPECT_EQ(key, 0u);
  EXPECT_TRUE(message.empty());

  // Parts are checked from the last: the selector is named before the sources.
  provider.lists[Part(s, kScrSourceVols)].clear();
  provider.lists[Part(s, kScrSelector)].clear();
  EXPECT_EQ(Validate(s, 0, &key, &message), -1);
  EXPECT_EQ(key, kScrSelector);
  EXPECT_EQ(message, LoadKString(kScriptTextGroup, "ESel"_fc).Str());
  Fill(s, kScrSelector, {9002});
  EXPECT_EQ(Validate(s, 1, &key, &message), -1);
  EXPECT_EQ(key, kScrSourceVols);

  // A script without runs fails on its schedule unless the schedule is left out.
  const int32_t bare = NewScript(u"Unplanned");
  Fill(bare, kScrSourceVols, {9001});
  Fill(bare, kScrDestSets, {NewSet(u"Local")});
  Fill(bare, kScrSelector, {9002});
  EXPECT_EQ(Validate(bare, 0, &key, &message), -1);
  EXPECT_EQ(key, kScrSchedule);
  EXPECT_EQ(Validate(bare, 1, &key, &message), 0);
}

TEST_F(ScrValTest, CrossPartChecks) {
  const int32_t backup = NewScript(u"Nightly");
  const int32_t transfer = NewScript(u"Copy", kScrTransfer);
  const int32_t dupe = NewScript(u"Mirror", kScrDuplicate);
  const int32_t a = NewSet(u"A"), b = NewSet(u"B");
  Fill(transfer, kScrSourceSets, {a, b});
  Fill(transfer, kScrDestSets, {b});
  provider.parents[9102] = 9101;  // a folder inside another
  struct {
    int32_t script;
    uint32_t kind;
    int32_t flag;
    std::vector<int32_t> from, to;
    intptr_t result;
    uint32_t text;
  } cases[] = {
      {transfer, "DART"_fc, 0, {}, {}, -1, "DSAr"_fc},
      {transfer, "DART"_fc, 1, {}, {}, 0, 0},
      {backup, "SSCH"_fc, 0, {}, {}, -1, "NoDA"_fc},
      {dupe, "DVoD"_fc, 0, {9101}, {9101}, -1, "DSVm"_fc},
      {dupe, "DVoD"_fc, 0, {9101}, {9102}, -1, "DOlp"_fc},
      {dupe, "DVoD"_fc, 0, {9102}, {9101}, -1, "DOlp"_fc},
      {dupe, "DVoD"_fc, 1, {9101}, {9101}, 0, 0},
      {dupe, "DVoD"_fc, 0, {9101}, {9103}, 0, 0},
      {backup, "DVoD"_fc, 0, {}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    if (c.script == dupe) {
      Fill(dupe, kScrSourceVols, c.from);
      Fill(dupe, kScrDestVols, c.to);
    }
    TString message;
    EXPECT_EQ(scr->send("CSTV"_fc, c.script, c.kind, 0, &message, c.flag), c.result) << std::hex << c.kind;
    const std::u16string want = c.text ? LoadKString(kScriptTextGroup, c.text).Str() : u"";
    EXPECT_EQ(message.Str(), want) << std::hex << c.kind;
  }
}

TEST_F(ScrValTest, PreflightRunsATrialOfEachRun) {
  const int32_t s = Complete(u"Nightly");
  TString message;
  EXPECT_EQ(scr->send("SPFt"_fc, s, 0, 0, &message), 0);
  EXPECT_EQ(gTrials, 1);
  // The trial's refusal comes back with its reason.
  gTestAnswer = -2256;
  EXPECT_EQ(scr->send("SPFt"_fc, s, 0, 0, &message), -2256);
  EXPECT_NE(message.Str().find(u"no device"), std::u16string::npos);
  // A cancel passes through without a message.
  gTestAnswer = kQueryCancelled;
  EXPECT_EQ(scr->send("SPFt"_fc, s, 0, 0, &message), kQueryCancelled);
  EXPECT_TRUE(message.Str().empty());
  // An incomplete script is never tried.
  gTestAnswer = 0;
  gTrials = 0;
  provider.lists[Part(s, kScrSourceVols)].clear();
  EXPECT_EQ(scr->send("SPFt"_fc, s, 0, 0, &message), -1);
  EXPECT_EQ(gTrials, 0);
  EXPECT_NE(message.Str().find(LoadKString(kScriptTextGroup, "ESrV"_fc).Str()), std::u16string::npos);
  // A type nobody runs cannot be tried: its code in the message.
  const int32_t copy = NewScript(u"Copy", kScrRetrieve);
  EXPECT_EQ(scr->send("scor"_fc, copy, 0, &message, 0), -1);
  EXPECT_EQ(message.Str(), u"The script cannot be run (-1).");
  // With the media check, a script without a next run says so, and fails with 0x100.
  const int32_t bare = NewScript(u"Unplanned");
  Fill(bare, kScrSourceVols, {9001});
  Fill(bare, kScrDestSets, {NewSet(u"Local")});
  Fill(bare, kScrSelector, {9002});
  EXPECT_EQ(scr->send("SPFt"_fc, bare, 0, 0x40, &message), 0);
  EXPECT_EQ(message.Str(), LoadKString(kScriptTextGroup, "SMNS"_fc).Str());
  EXPECT_EQ(scr->send("SPFt"_fc, bare, 0, 0x140, &message), -1);
}

TEST_F(ScrValTest, NextRunOfAllScriptsAndTheNoticeBeforeIt) {
  ScriptExecBlock block;
  const TDate now = Local(2027, 1, 10, 8);
  EXPECT_EQ(scr->send("SNxR"_fc, &now, &block, 6), 0);
  TString message(u"old");
  EXPECT_EQ(scr->send("SPTx"_fc, &message), 0);
  EXPECT_TRUE(message.Str().empty());
  EXPECT_TRUE(gEvents.empty());

  const int32_t s = Complete(u"Nightly");
  EXPECT_EQ(scr->send("SNxR"_fc, &now, &block, 2), 1);
  EXPECT_EQ(block.script, s);
  EXPECT_EQ(block.when, Local(2027, 1, 11, 22));
  EXPECT_EQ(scr->send("SNxR"_fc, &now, &block, 1), 0);  // windows only: none

  // The run can go ahead and needs no media: 'NxEx' with the script and date.
  EXPECT_EQ(scr->send("SPTx"_fc, &message), 0);
  ASSERT_EQ(gEvents.size(), 1u);
  const std::u16string date = TString::FromUtf8(std::to_string(Local(2027, 1, 11, 22).ToFileTime())).Str();
  const std::u16string script = TString::FromUtf8(std::to_string(s)).Str();
  EXPECT_EQ(gEvents[0], (std::vector<std::u16string>{u"NextExecution", script, date}));

  // A failing preflight: the notice and the event with its reason and code.
  gEvents.clear();
  gTestAnswer = -2256;
  EXPECT_EQ(scr->send("SPTx"_fc, &message), 0);
  EXPECT_NE(message.Str().find(u"Nightly"), std::u16string::npos);
  EXPECT_NE(message.Str().find(u"no device"), std::u16string::npos);
  ASSERT_EQ(gEvents.size(), 1u);
  ASSERT_EQ(gEvents[0].size(), 5u);
  EXPECT_EQ(gEvents[0][0], u"ScriptCheckFailed");
  EXPECT_EQ(gEvents[0][1], script);
  EXPECT_EQ(gEvents[0][2], date);
  EXPECT_NE(gEvents[0][3].find(u"no device"), std::u16string::npos);
  EXPECT_EQ(gEvents[0][4], u"-2256");
  // The operator's cancel ends it quietly.
  gEvents.clear();
  gTestAnswer = kQueryCancelled;
  EXPECT_EQ(scr->send("SPTx"_fc, &message), kQueryCancelled);
  EXPECT_TRUE(gEvents.empty());
}

TEST_F(ScrValTest, TheNextBackupServerWindow) {
  const int32_t server = NewScript(u"Server", kScrServer);
  Fill(server, kScrSourceVols, {9001}, u"Documents");
  Fill(server, kScrDestSets, {NewSet(u"Offsite")});
  Fill(server, kScrSelector, {9002}, u"All Files");
  const int32_t t = Part(server, kScrTimeOfDay);
  TodInfo window;
  window.flags = kTodByTable;
  for (int d = 0; d < 7; ++d) window.start[d] = 20 * 60, window.stop[d] = 23 * 60;
  tod->send("ToSI"_fc, t, &window);
  uint32_t key = 0;
  std::u16string why;
  ASSERT_EQ(Validate(server, 0, &key, &why), 0) << std::hex << key;
  ScriptExecBlock block;
  const TDate morning = Local(2027, 1, 10, 8), evening = Local(2027, 1, 10, 21);
  EXPECT_EQ(scr->send("SNxR"_fc, &morning, &block, 1), 1);
  EXPECT_EQ(block.script, server);
  EXPECT_EQ(block.runEntry, server);
  EXPECT_EQ(block.when, Local(2027, 1, 10, 20));
  // Open now: the next opening, or now when an open window counts.
  EXPECT_EQ(scr->send("SNxR"_fc, &evening, &block, 1), 1);
  EXPECT_EQ(block.when, Local(2027, 1, 11, 20));
  EXPECT_EQ(scr->send("SNxR"_fc, &evening, &block, 5), 1);
  EXPECT_EQ(block.when, evening);
  // Automatic runs off: no window counts.
  scr->send("STED"_fc, -1);
  EXPECT_EQ(scr->send("SNxR"_fc, &evening, &block, 5), 0);
}

}  // namespace
