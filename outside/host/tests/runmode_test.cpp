// The run mode: run documents read and refused, due runs started and watched, the
// summary and its exit code, unattended questions.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foreman/exec.h"
#include "footing/tests/zone.h"
#include "foreman/tests/script_fixture.h"
#include "runmode.h"
#include "runwatch.h"
#include "spine/progstate.h"
#include "spine/threads.h"

namespace {

// What the test execution records as its one item; how many ran.
std::atomic<int32_t> gItemResult{0};
std::atomic<int32_t> gItemErrors{0};
std::atomic<bool> gRecordItem{true};
std::atomic<bool> gRunsUtilities{true};
std::atomic<int> gRuns{0};
ClassData* gItemClass = nullptr;
// A run that reports figures waits until the run mode has printed them.
std::atomic<bool> gShowFigures{false};
std::mutex gSeenLock;
std::condition_variable gSeenChanged;
bool gSeen = false;  // guarded by gSeenLock
// A run that waits, serving its messages, until it is stopped.
std::atomic<bool> gWaitForStop{false};
// Error lines each run logs before it ends.
std::atomic<int> gErrorLines{0};
// Runs on storage sets: the order they began in and whether two runs on one set met.
// "Writer" stays in its run until two progress lines were printed and "Apart" began.
std::atomic<bool> gWatchSets{false};
std::mutex gSetLock;
std::condition_variable gSetChanged;
std::vector<std::string> gBegun;  // guarded by gSetLock
std::set<std::string> gInside;    // guarded by gSetLock
bool gMet = false;                // guarded by gSetLock
bool gApartMet = false;           // "Apart" began while "Writer" ran; guarded by gSetLock
int gProgressLines = 0;           // guarded by gSetLock

void watchBegin(const std::string& name) {
  std::unique_lock<std::mutex> g(gSetLock);
  if ((name == "Writer" && gInside.count("Reader")) || (name == "Reader" && gInside.count("Writer"))) gMet = true;
  gBegun.push_back(name);
  gInside.insert(name);
  gSetChanged.notify_all();
  if (name == "Writer")
    gApartMet = gSetChanged.wait_for(g, std::chrono::seconds(60), [] {
      return gProgressLines >= 2 && std::count(gBegun.begin(), gBegun.end(), "Apart") != 0;
    });
  gInside.erase(name);
}

void itemFind(ClassData* cls, uint32_t type, ClassData** out) {
  if (type == kScrUtility && gRunsUtilities) *out = cls;
}
// Ends its one item as the backups do: an execution event in the script.
intptr_t itemBegin(ModuleData* self) {
  ++gRuns;
  if (const intptr_t r = gItemClass->pass("ExBg"_fc)) return r;
  ExecData* d = ExecDataOf(self);
  for (int i = 0; i < gErrorLines; ++i) {
    const TString format(u"Can't read \\g20603;%s, modified $[134418587778219308] (error %~d).");
    const TString name(u"a.txt");
    self->send("EnEf"_fc, 1, &format, &name, -36 - i);
  }
  if (gWaitForStop) {
    // Works, yielding, with a progress the host watches: a stop leaves the run's
    // task from inside a yield.
    StatParms parms;
    self->send("ExSN"_fc, &parms, 0, 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      Thread()->MsgDelay(50, 0);
      self->send("Yeld"_fc, 0);
    }
    return -1;
  }
  if (gWatchSets) watchBegin(d->name.ToUtf8());
  if (gShowFigures) {
    EngineProgress p;
    p.itemsDone = 7;
    p.kbDone = 99;
    self->send("EnPr"_fc, &p);
    std::unique_lock<std::mutex> g(gSeenLock);
    if (!gSeenChanged.wait_for(g, std::chrono::seconds(60), [] { return gSeen; })) return -1;
  }
  // A run that records no item (a restore) ends with its execution's result.
  if (!gRecordItem) return gItemResult ? self->send("ExFa"_fc, int32_t(gItemResult)) : 0;
  ScriptEvent ev;
  ev.script = d->script;
  ev.storageSet = 4711;
  ev.volume = 4712;
  ev.result = gItemResult;
  ev.errorCount = gItemErrors;
  ev.filesDone = 3;
  ev.kbDone = 12;
  ev.begin = d->startDate;
  ev.executionStart = d->startDate;
  d->scripts->send("SAEv"_fc, &ev);
  return 0;
}

class RunModeTest : public ScriptTest {
 protected:
  std::vector<std::string> lines;
  int threads = 0;
  ModuleData* server = nullptr;
  RunLineFn out = [this](const std::string& l) { lines.push_back(l); };

  void SetUp() override {
    ScriptTest::SetUp();
    if (!gItemClass) {
      gItemClass = Subclass(gExecClass);
      ModDefineClass(gItemClass, "XEFd"_fc, Hnd<itemFind>);
      ModDefine(gItemClass, "ExBg"_fc, Hnd<itemBegin>);
      gItemClass->send("poAd"_fc, gExecClass);
    }
    gItemResult = 0;
    gItemErrors = 0;
    gRecordItem = true;
    gRunsUtilities = true;
    gWaitForStop = false;
    gErrorLines = 0;
    gRuns = 0;
    threads = thdCountThreads();
    server = NewOf(Root());
    Define("TRot"_fc, "ObSv"_fc, ToWord(server));  // as the program's server object
    RunWatchStart();
  }
  void TearDown() override {
    // The execution threads end after their runs: none outlives the store.
    EXPECT_TRUE(ServeUntil([&] { return thdCountThreads() <= threads; }, 30000));
    RunWatchEnd();
    Undefine("TRot"_fc, "ObSv"_fc);
    server->send("Dspo"_fc);
    ScriptTest::TearDown();
  }
  // A utility script and the path of its run document; given a part, the script
  // reads (kScrSourceSets) or writes (kScrDestSets) the set.
  std::string Document(const char16_t* name, uint32_t part = 0, int32_t set = 0) {
    const int32_t s = NewScript(name, kScrUtility);
    if (part) Fill(s, part, {set}, u"Set");
    RunInfo run;
    run.action = 0;
    TString doc;
    scr->send("SSvR"_fc, s, &run, &doc);
    return Write(std::string(name, name + std::char_traits<char16_t>::length(name)) + ".krun", doc.ToUtf8());
  }
  std::string Write(const std::string& file, const std::string& text) {
    const std::string path = dir + "/" + file;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string Joined() const {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
  }
  static std::string Text(uint32_t key) { return LoadKString(kScriptTextGroup, key).ToUtf8(); }
};

TEST_F(RunModeTest, ExitCodesFollowTheItemsRecorded) {
  const struct {
    const char* what;
    bool record;
    int32_t result, errors;
    int exit;
    const char* says;
  } cases[] = {
      {"every item done", true, 0, 0, kRunExitDone, "1 items done, 0 with errors, 0 failed"},
      {"errors counted", true, 0, 3, kRunExitErrors, "0 items done, 1 with errors, 0 failed"},
      {"an item failed", true, -36, 0, kRunExitFailed, "failed (error -36)"},
      {"no item recorded, ended well", false, 0, 0, kRunExitDone, ": done\nkestrum: 1 items done, 0 with errors, 0 failed"},
      {"no item recorded, ended failing", false, -39, 0, kRunExitFailed, ": failed (error -39)"},
      {"a damaged set", true, -1123, 0, kRunExitFailed, "failed (error -1123, the storage set is damaged)"},
      {"a full medium", false, -104, 0, kRunExitFailed, ": failed (error -104, no room left on the medium)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lines.clear();
    gRecordItem = c.record;
    gItemResult = c.result;
    gItemErrors = c.errors;
    const std::string name = "Tidy" + std::to_string(++n);
    const std::string doc = Document(std::u16string(name.begin(), name.end()).c_str());
    const int runsBefore = gRuns;
    EXPECT_EQ(RunDocuments(scr, {doc}, out), c.exit) << Joined();
    EXPECT_EQ(gRuns, runsBefore + 1);
    EXPECT_NE(Joined().find("started " + name), std::string::npos) << Joined();
    EXPECT_NE(Joined().find(c.says), std::string::npos) << Joined();
    EXPECT_EQ(SPGetExecCount(), 0);
    // The one-shot run is used up: nothing is due any more.
    int32_t s = 0, r = 0;
    EXPECT_EQ(scr->send("SGNx"_fc, 2, &s, &r, nullptr), 0);
  }
}

TEST_F(RunModeTest, ARunNoClassRunsFailsWithAMessageAndLeavesNoRunDue) {
  gRunsUtilities = false;
  const std::string doc = Document(u"Orphan");
  EXPECT_EQ(RunDocuments(scr, {doc}, out), kRunExitFailed);
  EXPECT_NE(Joined().find("cannot start the script Orphan"), std::string::npos) << Joined();
  EXPECT_EQ(gRuns, 0);
  int32_t s = 0, r = 0;
  EXPECT_EQ(scr->send("SGNx"_fc, 2, &s, &r, nullptr), 0);
}

// While a run goes on, the line printed every second carries its figures so far.
TEST_F(RunModeTest, ARunningScriptShowsItsFigures) {
  gShowFigures = true;
  gSeen = false;
  const std::string doc = Document(u"Busy");
  RunLineFn watch = [this](const std::string& l) {
    lines.push_back(l);
    if (l.find("; Busy: 7 files, 99 KB") == std::string::npos) return;
    std::lock_guard<std::mutex> g(gSeenLock);
    gSeen = true;
    gSeenChanged.notify_all();
  };
  EXPECT_EQ(RunDocuments(scr, {doc}, watch), kRunExitDone) << Joined();
  gShowFigures = false;
  EXPECT_TRUE(gSeen) << Joined();
}

TEST_F(RunModeTest, RefusedDocumentsStartNothing) {
  const std::string good = Document(u"Good");
  const std::string big(kRunDocumentMax + 1, 'x');
  const struct {
    const char* what;
    std::string path;
    std::string says;
  } cases[] = {
      {"missing", dir + "/none.krun", "none.krun: cannot read the run document: No such file or directory"},
      {"a folder", dir, "cannot read the run document: not a file"},
      {"too large", Write("big.krun", big), "cannot read the run document: larger than 65536 bytes"},
      {"not a run document", Write("bad.krun", "hello\nGood\n1\n\n0.0.0.0\n"), "bad.krun: " + Text("RDMf"_fc)},
      {"unknown script", Write("other.krun", Text("RDMg"_fc) + "\nNobody\n1\n\n0.0.0.0\n"), "other.krun: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lines.clear();
    EXPECT_EQ(RunDocuments(scr, {good, c.path}, out), kRunExitFailed);
    EXPECT_NE(Joined().find(c.says), std::string::npos) << Joined();
    EXPECT_EQ(gRuns, 0);
    int32_t s = 0, r = 0;
    EXPECT_EQ(scr->send("SGNx"_fc, 2, &s, &r, nullptr), 0) << "the good document's run was added";
  }
}

TEST_F(RunModeTest, TwoDocumentsRunTogether) {
  const std::string a = Document(u"First"), b = Document(u"Second");
  EXPECT_EQ(RunDocuments(scr, {a, b}, out), kRunExitDone) << Joined();
  EXPECT_EQ(gRuns, 2);
  EXPECT_NE(Joined().find("2 items done, 0 with errors, 0 failed"), std::string::npos) << Joined();
}

// Runs on one storage set start one after the other in the order given (a run on
// another set goes on meanwhile); they never share the set.
TEST_F(RunModeTest, RunsOnOneSetWaitForEachOtherInTheOrderGiven) {
  const int32_t set = NewSet(u"Shared"), other = NewSet(u"Elsewhere");
  const std::string writer = Document(u"Writer", kScrDestSets, set), reader = Document(u"Reader", kScrSourceSets, set),
                    apart = Document(u"Apart", kScrDestSets, other);
  {
    std::lock_guard<std::mutex> g(gSetLock);
    gBegun.clear();
    gMet = false;
    gApartMet = false;
    gProgressLines = 0;
  }
  gWatchSets = true;
  RunLineFn watch = [this](const std::string& l) {
    lines.push_back(l);
    if (l.rfind("[", 0) != 0) return;
    std::lock_guard<std::mutex> g(gSetLock);
    ++gProgressLines;
    gSetChanged.notify_all();
  };
  EXPECT_EQ(RunDocuments(scr, {writer, reader, apart}, watch), kRunExitDone) << Joined();
  gWatchSets = false;
  std::lock_guard<std::mutex> g(gSetLock);
  EXPECT_FALSE(gMet) << Joined();
  ASSERT_EQ(gBegun.size(), 3u) << Joined();
  // "Apart" may begin before or after "Writer", but while it runs; "Reader" waits.
  EXPECT_TRUE(gApartMet) << Joined();
  EXPECT_EQ(gBegun.back(), "Reader");
  EXPECT_NE(Joined().find("3 items done, 0 with errors, 0 failed"), std::string::npos) << Joined();
}

TEST_F(RunModeTest, ServingStartsADueRunAndStopsWhenAsked) {
  const std::string doc = Document(u"Served");
  RunMode loader(scr, out);
  ASSERT_TRUE(loader.AddDocuments({doc}));
  ServeRuns(scr, out, [] { return gRuns.load() == 1 && SPGetExecCount() == 0; });
  EXPECT_NE(Joined().find("started Served"), std::string::npos) << Joined();
}

int gLookAhead = 0;
int lookAheadOption(unsigned key) { return key == "LAhd"_fc ? gLookAhead : 0; }

TEST_F(RunModeTest, TheWaitForTheNextPlannedRun) {
  const int32_t s = NewScript(u"Daily", kScrUtility);
  RunInfo daily;
  daily.kind = kRunDays;
  daily.count = 1;
  daily.date = Local(2027, 1, 11, 22);
  AddRun(s, daily);
  HookProgGetOption(lookAheadOption);
  const struct {
    int hours;
    TDate now;
    int wait;
  } cases[] = {
      {24, Local(2027, 1, 11, 21, 59, 30), 30}, {-1, Local(2027, 1, 11, 21, 59, 30), 30},
      {0, Local(2027, 1, 11, 21, 59, 30), 60},  {24, Local(2027, 1, 10, 8), 60},
      {48, Local(2027, 1, 11, 21, 58), 60},     {24, Local(2027, 1, 11, 22, 0, 1), 0},
  };
  RunMode run(scr, out);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hours);
    gLookAhead = c.hours;
    SetNow(c.now);
    EXPECT_EQ(run.SecondsToNext(60), c.wait);
  }
  HookProgGetOption(nullptr);
}

// Each kind's prompt is printed, wherever its words keep it.
TEST_F(RunModeTest, QuestionsAreAnsweredCancelAndLogged) {
  RunModeAnswerQuestions(out);
  TString prompt(u"Insert the next tape?"), choices(u"Yes\nNo"), title(u"Tape"), entry;
  int index = 0;
  const intptr_t choice[10] = {ToWord(&index), ToWord(&choices), ToWord(&prompt), ToWord(&title)};
  const intptr_t text[10] = {ToWord(&entry), 31, ToWord(&prompt)};
  const intptr_t asked[10] = {ToWord(&index), 0, ToWord(&prompt)};
  const intptr_t first[10] = {ToWord(&prompt)};
  const struct {
    int kind;
    const intptr_t* words;
    const char* says;
  } cases[] = {
      {kQueryChoice, choice, "Insert the next tape?"},
      {0x10000 | kQueryChoice, choice, "Insert the next tape?"},
      {kQueryTextEntry | kQueryHidden, text, "Insert the next tape?"},
      {kExecStopQuestion, asked, "Insert the next tape?"},
      {34, asked, "Insert the next tape?"},
      {546, first, "Insert the next tape?"},
      {17, first, ""},  // a kind whose words are not known
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    lines.clear();
    EXPECT_EQ(Queryf(c.kind, c.words), kQueryCancelled);
    EXPECT_EQ(Joined(), std::string("kestrum: question answered cancel: ") + c.says + "\n");
  }
  SetQueryAnswerer(nullptr);
}

// A stop ends the runs under way as a user's stop would, and they are summed up as
// stopped; a second stop does not wait for them.
TEST_F(RunModeTest, AStopEndsTheRunsUnderWay) {
  gWaitForStop = true;
  const struct {
    const char* what;
    bool serve;
    int stops;
    bool early;  // asked before the run starts
    const char* says;
  } cases[] = {
      {"--run", false, 1, false, "kestrum: stopping the runs under way\nkestrum: Halt1: stopped\n"
                                 "kestrum: 0 items done, 0 with errors, 1 failed\n"},
      {"--serve", true, 1, false, "kestrum: stopping the runs under way\nkestrum: Halt2: stopped\n"
                                  "kestrum: 0 items done, 0 with errors, 1 failed\n"},
      {"--run, stopped twice", false, 2, false, "kestrum: stopping the runs under way\n"
                                                "kestrum: quitting before the runs under way have ended\n"},
      {"--run, stopped before its start", false, 1, true, "kestrum: Halt4: stopped\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lines.clear();
    const std::string name = "Halt" + std::to_string(++n);
    const std::string doc = Document(std::u16string(name.begin(), name.end()).c_str());
    const int runsBefore = gRuns;
    const int asked = c.stops;
    const bool early = c.early;
    RunStopFn stops = [&] { return early || gRuns > runsBefore ? asked : 0; };
    if (c.serve) {
      RunMode loader(scr, out);
      ASSERT_TRUE(loader.AddDocuments({doc}));
      ServeRuns(scr, out, stops);
    } else {
      EXPECT_EQ(RunDocuments(scr, {doc}, out, stops), kRunExitFailed);
    }
    EXPECT_NE(Joined().find(c.says), std::string::npos) << Joined();
    // Stopped in either case: the run ends with -1201 and is not due any more. A host
    // that quit at once may have stopped the run before its progress was watched:
    // the stop is asked again here, as the quitting host's end would end it.
    EXPECT_TRUE(ServeUntil([] { RunModeStopExecutions(); return SPGetExecCount() == 0; }, 60000));
    int32_t s = 0, r = 0;
    EXPECT_EQ(scr->send("SGNx"_fc, 2, &s, &r, nullptr), 0);
  }
}

// Under a failed item, or one with errors, the error lines its run logged, as text.
TEST_F(RunModeTest, TheReasonsOfAFailedItemArePrinted) {
  const ScopedZone zone("UTC0");
  const std::string line = "kestrum:   Can't read a.txt, modified 2026-12-16 01:39:37 (error -36).\n";
  const struct {
    const char* what;
    bool record;
    int32_t result, errors;
    int lines;
    std::string says;
  } cases[] = {
      {"an item with errors", true, 0, 1, 1, ": 1 errors, 3 files, 12 KB\n" + line},
      {"a run that recorded none", false, -39, 0, 1, "Errs2: failed (error -39)\n" + line},
      {"many lines", true, -36, 0, 12,
       "kestrum:   Can't read a.txt, modified 2026-12-16 01:39:37 (error -45).\n"
       "kestrum:   and 2 more errors in the run log\nkestrum: 0 items"},
      {"done: none printed", true, 0, 0, 0, ": done, 3 files, 12 KB\nkestrum: 1 items"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lines.clear();
    gRecordItem = c.record;
    gItemResult = c.result;
    gItemErrors = c.errors;
    gErrorLines = c.lines;
    const std::string name = "Errs" + std::to_string(++n);
    const std::string doc = Document(std::u16string(name.begin(), name.end()).c_str());
    RunDocuments(scr, {doc}, out);
    EXPECT_NE(Joined().find(c.says), std::string::npos) << Joined();
  }
}

}  // namespace
