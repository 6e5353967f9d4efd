// The log box and log pane over a real run log that a writer thread of its own owns and
// writes: following the end, dropping the oldest lines, stamps, find by stamp, the usage
// line, copy, clear, a memory failure, and the pane's golden after injected input.
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <cairo.h>

#include <functional>

#include "facade/box.h"
#include "facade/menu.h"
#include "facade/logbox.h"
#include "field_fixture.h"
#include "spine/runlog.h"
#include "testwin.h"
#include "windows/tests/xserver.h"
#include "x11display.h"

namespace ft {
namespace {

namespace fs = std::filesystem;
using Obj = ModuleData;

// Counts milliseconds and moves only when Tick adds to it, so timers run when a test says so and
// not with real time. It is atomic because more than one thread may ask for the time.
std::atomic<uint64_t> gNow{5000000};
uint64_t testClock() { return gNow.load(); }

// ---- The writer thread ------------------------------------------------------------------------
// Owns the log; the tests send it what to write and wait until it has.
std::atomic<int> gReads{0};  // 'LgSz' and 'LgRd' the log answered (writer thread)
// The two handlers below pass the call on through this class, so it has to be set before an
// instance can answer.
ClassData* gCountingLog = nullptr;

// Counts the call and leaves the answer to the log class, so the box sees an ordinary log.
intptr_t countedSize(Obj* self) {
  ++gReads;
  return gCountingLog->pass("LgSz"_fc);
}
intptr_t countedRead(Obj* self, intptr_t pos, int* count, char16_t* buf) {
  ++gReads;
  return gCountingLog->pass("LgRd"_fc, pos, count, buf);
}
ClassData* countingLogClass() {
  // A reference to the global, so the assignment below also sets what countedSize and countedRead
  // use.
  ClassData*& c = gCountingLog;
  if (!c) {
    c = FromWord<ClassData*>(gLogClass->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(c, "LgSz"_fc, Hnd<countedSize>);
    ModDefine(c, "LgRd"_fc, Hnd<countedRead>);
  }
  return c;
}

// Runs on the writer thread, so the log is created where it will later be written and disposed of.
// The result goes back to OpenLog, which checks it.
intptr_t wrOpen(Obj*, const TFileLoc* loc, Obj** out) {
  const intptr_t rc = countingLogClass()->send("LgCr"_fc, out, loc, kFileReadWriteShared | kFileWrite);
  if (rc == 0 && *out) (*out)->send("LgSO"_fc, 0, 16 << 20);
  return rc;
}
// n lines "Line 000001" .. from first on, as one message.
void wrLines(Obj*, Obj* log, int32_t first, int32_t n) {
  std::u16string text;
  for (int32_t i = 0; i < n; ++i) {
    char b[32];
    snprintf(b, sizeof b, "%sLine %06d", i ? "\n" : "", first + i);
    for (const char* p = b; *p; ++p) text += char16_t(*p);
  }
  TString f(text);
  Logf(log, &f);
}
void wrStamp(Obj*, Obj* log, const TDate* date) { log->send("LgSt"_fc, date); }
void wrDispose(Obj*, Obj* log) { log->send("Dspo"_fc); }
// The loop is left by name, so the name here has to be the one writerMain passed to MsgLoop;
// otherwise the thread would not end and TearDown would go on waiting.
void wrQuit(Obj* self) {
  self->send("Dspo"_fc);
  Thread()->TaskExit("LopW"_fc, 1);
}
ClassData* writerClass() {
  static ClassData* c = nullptr;
  if (!c) {
    c = FromWord<ClassData*>(SpineLookup("@roo"_fc)->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(c, "Wopn"_fc, Hnd<wrOpen>);
    ModDefine(c, "Wlin"_fc, Hnd<wrLines>);
    ModDefine(c, "Wstp"_fc, Hnd<wrStamp>);
    ModDefine(c, "Wdis"_fc, Hnd<wrDispose>);
    ModDefine(c, "Quit"_fc, Hnd<wrQuit>);
  }
  return c;
}
intptr_t writerMain(const intptr_t*) {
  auto* w = FromWord<Obj*>(writerClass()->send("New "_fc));
  // Hands the new object to the thread waiting in Fork, which returns it to SetUp. It has to come
  // before the message loop, which does not return until 'Quit'.
  ReleaseFork(ToWord(w));
  return Thread()->MsgLoop("LopW"_fc);
}

// ---- Alerts and queries -----------------------------------------------------------------------
std::vector<std::u16string> gAlerts;  // test thread and user-interface thread, never at once
void alertSink(int kind, const TString& text) {
  // Other kinds of alert are ignored, so a test can compare the whole list of texts.
  if (kind == 17) gAlerts.push_back(text.Str());
}
// SetUp does not reset this, so a test that causes a query sets its own answer first.
std::atomic<int> gAnswer{kQueryCancelled};
std::atomic<int> gQueries{0};
int answerer(int, const intptr_t*) {
  ++gQueries;
  return gAnswer.load();
}

// Builds the expected text from the same resource as the code under test, so a change of wording
// breaks no test. a and b fill the first two of ten parameters; the rest are 0.
std::u16string Txt(int group, uint32_t key, intptr_t a = 0, intptr_t b = 0) {
  const intptr_t w[10] = {a, b};
  TString t;
  t.SPrintf(TString(group, key), w);
  return t.Str();
}

// Three threads take part. The writer thread owns the log, the user-interface thread owns boxes
// and panes, and the test thread drives both through sends and OnUI. Tests look at a box only
// after Idle or Tick has let the notices arrive.
class LogPaneTest : public FieldTest {
 protected:
  void SetUp() override {
    FieldTest::SetUp();
    ASSERT_NE(gLogBoxClass, nullptr);
    ASSERT_NE(gLogPaneClass, nullptr);
    // The test clock is in place before any box starts its timer.
    WinSetClock(testClock);
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/logpane-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Counted before the fork, so TearDown can tell from the number when the writer thread has
    // ended.
    const intptr_t base = thdCountThreads();
    TString name(u"log writer");
    writer = FromWord<Obj*>(Fork(kThUtility, &name, writerMain));
    ASSERT_NE(writer, nullptr);
    threadsBefore = base;
    gReads = 0;
    gAlerts.clear();
    gQueries = 0;
    AlertSetSink(alertSink);
    SetQueryAnswerer(answerer);
  }
  // The order matters: boxes go before the log they read, the log goes on its own thread, and then
  // the writer is told to quit. The clock, the sinks and the directory follow once that thread is
  // gone.
  void TearDown() override {
    OnUI([&] {
      for (Obj* o : made) o->send("Dspo"_fc);
    });
    made.clear();
    if (log) writer->send("Wdis"_fc, log);
    log = nullptr;
    writer->post("Quit"_fc);
    while (thdCountThreads() > threadsBefore) {
      // Messages are still handled while waiting, so the ending thread is not held up by this one.
      Thread()->MsgPoll(0);
      Delay(0);
    }
    // The limit is global. It is lifted here as well, in case a test stopped before doing so.
    LogBoxTestTableLimit(0);
    SetQueryAnswerer(nullptr);
    AlertSetSink(nullptr);
    WinSetClock(nullptr);
    FieldTest::TearDown();
    fs::remove_all(dir);
  }

  // Opens the log on a file holding bytes (none: a new file).
  void OpenLog(const std::string* bytes = nullptr) {
    const fs::path p = dir / "run.log";
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before the writer opens it.
    if (bytes) std::ofstream(p, std::ios::binary) << *bytes;
    TFileLoc loc(TString::FromUtf8(p.string()));
    ASSERT_EQ(writer->send("Wopn"_fc, &loc, &log), 0);
    ASSERT_NE(log, nullptr);
  }
  // The send returns when the lines are written, and Idle lets the notices reach the box. The box
  // reads them only at the next Tick.
  void Write(int32_t first, int32_t n) {
    writer->send("Wlin"_fc, log, first, n);
    Idle();
  }
  // The update timer's second passes.
  void Tick() {
    // Pending notices are handled before the clock moves. Then a second passes, the timers are
    // told, and the last Idle lets the box's update run.
    Idle();
    gNow += 1000;
    WinClockChanged();
    Idle();
  }
  // The box reads the log while it is being made, so its lines can be checked at once. Another
  // class can be given, as for the box that records its redraws.
  Obj* MakeBox(ClassData* cls = nullptr, const TRect& r = TRect(0, 0, 400, 200)) {
    Obj* b = Make(cls ? cls : gLogBoxClass, r, owner, uint32_t(0), log);
    made.push_back(b);
    return b;
  }
  Obj* MakePane() {
    Obj* p = Make(gLogPaneClass, TRect(0, 0, 400, 260), log, intptr_t(0), uint32_t(0));
    made.push_back(p);
    return p;
  }
  template <class... A>
  intptr_t Ask(Obj* o, uint32_t sel, A... a) {
    intptr_t r = 0;
    OnUI([&] { r = o->send(sel, a...); });
    return r;
  }
  int32_t Lines(Obj* box) {
    int32_t n = 0;
    OnUI([&] { n = RefBoxDataOf(box)->items->Count(); });
    return n;
  }
  LogBoxData State(Obj* box) {
    LogBoxData d;
    OnUI([&] {
      // A copy taken on the user-interface thread, so the test can look at it at leisure. The two
      // pointers are cleared because what they lead to still belongs to the box.
      d = *LogBoxDataOf(box);
      d.lines = nullptr;
      d.timer = nullptr;
    });
    return d;
  }
  std::u16string Text(Obj* box, int32_t index) {
    TString t;
    OnUI([&] {
      const RebItem* r = RefBoxDataOf(box)->items->Data(index);
      // An index without a line leaves the text empty.
      if (r) box->send("RcGN"_fc, r->ref, &t, 0);
    });
    return t.Str();
  }
  // The log indents every line by one tab.
  static std::u16string LineText(int32_t n) {
    char b[32];
    snprintf(b, sizeof b, "\tLine %06d", n);
    TString t;
    t.AssignAnsi(b);
    return t.Str();
  }
  int32_t Top(Obj* box) {
    int32_t t = 0;
    OnUI([&] { t = SlideDataOf(box)->offset.y; });
    return t;
  }
  // With the top at 90 and a page of 12 lines, 102 >= 100 counts as the end. A list shorter than
  // its page shows its end as well.
  bool ShowsEnd(Obj* box) {
    bool end = false;
    OnUI([&] {
      SlideData* s = SlideDataOf(box);
      end = s->offset.y + s->page.y >= RefBoxDataOf(box)->items->Count();
    });
    return end;
  }
  std::u16string Usage(Obj* pane) {
    TString t;
    OnUI([&] { LogPaneDataOf(pane)->usageText->send("SGet"_fc, &t); });
    return t.Str();
  }
  void Select(Obj* box, std::initializer_list<int32_t> lines) {
    OnUI([&] {
      for (int32_t i : lines) RefBoxDataOf(box)->items->Data(i)->flags |= RebSelected;
    });
  }

  fs::path dir;
  // Lives on the writer thread. Sends to it wait for the answer; only 'Quit' is posted, as its
  // thread ends there.
  Obj* writer = nullptr;
  // Owned by the writer thread, so it is disposed of through 'Wdis' and not directly.
  Obj* log = nullptr;
  intptr_t threadsBefore = 0;
  std::vector<Obj*> made;
};

// ---- A box that records what it redraws ----------------------------------------
std::vector<uint32_t> gModified;
// Answers a reference, so that recordingBoxClass can store the class where recModified finds it.
ClassData*& RecClass() {
  static ClassData* c = nullptr;
  return c;
}
// Notes the line and then lets the box do its normal work, so recording does not change what is
// shown.
intptr_t recModified(Obj*, uint32_t parent, uint32_t ref, intptr_t pos) {
  gModified.push_back(ref);
  return RecClass()->pass("RbMd"_fc, parent, ref, pos);
}
ClassData* recordingBoxClass() {
  if (!RecClass()) {
    RecClass() = FromWord<ClassData*>(gLogBoxClass->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(RecClass(), "RbMd"_fc, Hnd<recModified>);
  }
  return RecClass();
}

// ---- Tests -----------------------------------------------------------------------------------------

TEST_F(LogPaneTest, TheViewAtTheEndFollowsAndOneScrolledAwayStays) {
  OpenLog();
  Write(1, 100);
  Obj* box = MakeBox();
  ASSERT_EQ(Lines(box), 100);
  EXPECT_EQ(Text(box, 0), LineText(1));
  EXPECT_EQ(Text(box, 99), LineText(100));
  EXPECT_TRUE(ShowsEnd(box)) << "the first showing scrolls to the last line";

  // Notices alone read nothing: the box reads on its timer's tick.
  Write(101, 30);
  EXPECT_EQ(Lines(box), 100);
  Tick();
  ASSERT_EQ(Lines(box), 130);
  EXPECT_EQ(Text(box, 129), LineText(130));
  EXPECT_TRUE(ShowsEnd(box));

  // Many lines at once (more than two pages) replace the count in one step.
  Write(131, 200);
  Tick();
  ASSERT_EQ(Lines(box), 330);
  EXPECT_EQ(Text(box, 329), LineText(330));
  EXPECT_TRUE(ShowsEnd(box));

  Ask(box, "Bstp"_fc, 5, 1);
  ASSERT_EQ(Top(box), 5);
  Write(331, 40);
  Tick();
  EXPECT_EQ(Lines(box), 370);
  EXPECT_EQ(Top(box), 5) << "a view scrolled away stays";
  const LogBoxData d = State(box);
  // The table holds one entry more than there are lines: 371 for 370.
  EXPECT_EQ(d.lineEntries, 371);
  EXPECT_EQ(d.longestLine, 12);
}

TEST_F(LogPaneTest, PastTheLimitTheOldestLinesGoWithTheDroppedLinesNote) {
  OpenLog();
  // 32,099 lines need 32,100 entries, which is exactly 100 over 32,000 and still tolerated.
  Write(1, 32099);
  Obj* box = MakeBox();
  ASSERT_EQ(Lines(box), 32099);
  EXPECT_EQ(State(box).droppedLines, 0);
  EXPECT_EQ(Text(box, 0), LineText(1));

  // The 32,100th line passes the 100-line tolerance: the table goes back to 32,000 entries.
  Write(32100, 1);
  Tick();
  const LogBoxData d = State(box);
  EXPECT_EQ(d.lineEntries, 32000);
  EXPECT_EQ(d.droppedLines, 101);
  ASSERT_EQ(Lines(box), 31999);
  EXPECT_EQ(Text(box, 0), Txt(kGroupLogBox, "LbML"_fc, 102));
  EXPECT_EQ(Text(box, 1), LineText(103));
  EXPECT_EQ(Text(box, 31998), LineText(32100));
  // References stay absolute line numbers.
  EXPECT_EQ(Ask(box, "RbFR"_fc, 102), 0);
  EXPECT_EQ(Ask(box, "RbFR"_fc, 101), -1);
  EXPECT_EQ(Ask(box, "RbFR"_fc, 32100), 31998);
  EXPECT_EQ(Ask(box, "RbFR"_fc, 32101), -1);

  // An execution that ends after lines were dropped reads the whole log again.
  Ask(box, "ExMd"_fc, 0);
  Tick();
  EXPECT_EQ(State(box).droppedLines, 101) << "the re-read passes the limit again";
  EXPECT_EQ(Lines(box), 31999);
}

// A stamp is added to the end of the last line without starting a new one. Reading on from the old
// position would miss that, so the box has to go back over lines it already shows.
TEST_F(LogPaneTest, AStampAtTheReadPositionRereadsTheLastTwoLines) {
  OpenLog();
  Write(1, 10);
  gModified.clear();
  Obj* box = MakeBox(recordingBoxClass());
  ASSERT_EQ(Lines(box), 10);
  const TDate when = TDate::FromFileTime(133500000000000000ULL);
  writer->send("Wstp"_fc, log, &when);
  Idle();
  // This equality marks the case: the stamp was written exactly where the box stopped reading. The
  // tick uses the mark up and sets it back to -1.
  EXPECT_EQ(State(box).stampPos, State(box).readPos);
  Tick();
  EXPECT_EQ(Lines(box), 10);
  const std::u16string last = Text(box, 9);
  EXPECT_EQ(last.substr(0, 12), LineText(10));
  EXPECT_GT(last.size(), 12u) << "the stamp joined the last line";
  EXPECT_EQ(gModified, (std::vector<uint32_t>{9, 10}));
  EXPECT_EQ(State(box).stampPos, -1);

  // A stamp elsewhere (a message wrote first) causes only a normal update.
  gModified.clear();
  Write(11, 1);
  Ask(box, "XLgS"_fc, log, 3);
  Tick();
  EXPECT_EQ(Lines(box), 11);
  EXPECT_TRUE(gModified.empty());

}

TEST_F(LogPaneTest, FindByTimeStamp) {
  OpenLog();
  Write(1, 5);
  const TDate when = TDate::FromFileTime(133500000000000000ULL);
  // File times count steps of 100 nanoseconds, so this is ten seconds after when and matches no
  // stamp in the log.
  const TDate other = TDate::FromFileTime(133500000100000000ULL);
  writer->send("Wstp"_fc, log, &when);
  Write(6, 15);
  Obj* box = MakeBox();
  ASSERT_EQ(Lines(box), 20);
  struct Case {
    const TDate* date;
    intptr_t backwards;
    intptr_t found;
    uint32_t selected;  // the reference selected after; 0 none
  } cases[] = {{&when, 0, 1, 5}, {&when, 1, 1, 5}, {&other, 0, 0, 0}, {&other, 1, 0, 0}};
  for (const Case& c : cases) {
    OnUI([&] {
      // Without clearing, the line found by an earlier case would still be selected and hide a
      // search that selects nothing.
      for (int32_t i = 0; i < RefBoxDataOf(box)->items->Count(); ++i)
        RefBoxDataOf(box)->items->Data(i)->flags &= ~RebSelectMask;
    });
    EXPECT_EQ(Ask(box, "FdLS"_fc, c.date, c.backwards), c.found) << c.backwards;
    EXPECT_EQ(uint32_t(Ask(box, "RbGS"_fc)), c.selected) << c.backwards;
  }
  EXPECT_EQ(WinTestTakeBeeps().size(), 2u) << "nothing found beeps";
  // The pane forwards to its box; without a box it answers -1101.
  Obj* pane = MakePane();
  EXPECT_EQ(Ask(pane, "FdLS"_fc, &when, 0), 1);
  // A pane made without a log has no box to forward to.
  Obj* empty = Make(gLogPaneClass, TRect(0, 0, 400, 260), static_cast<Obj*>(nullptr), intptr_t(0), uint32_t(0));
  made.push_back(empty);
  EXPECT_EQ(Ask(empty, "FdLS"_fc, &when, 0), -1101);
}

TEST_F(LogPaneTest, UsageLineCountsLinesAndKilobytes) {
  // The values fit two bytes per character, rounded down: 1535 characters are 3070 bytes and give
  // 2, while 1536 are 3072 and give exactly 3. A single character still counts as 1, and only an
  // empty log as 0.
  EXPECT_EQ(LogUsageKB(0), 0);
  EXPECT_EQ(LogUsageKB(1), 1);
  EXPECT_EQ(LogUsageKB(1535), 2);
  EXPECT_EQ(LogUsageKB(1536), 3);
}

struct UsageCase {
  int chars;
  int lines;
  int kb;
};
// GoogleTest calls this to print the parameter, so a failing case names its size.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.chars << " characters"; }
class LogPaneUsageTest : public LogPaneTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(LogPaneUsageTest, PaneOverALogOfThatSize) {
  const UsageCase c = GetParam();
  // A log of c.chars characters: lines of 98 characters and CR LF, then the rest
  // without a line end.
  std::string text;
  while (int(text.size()) + 100 <= c.chars) text += std::string(98, 'x') + "\r\n";
  // For 1535 characters, 15 full lines take 1500 and this adds one of 35, which makes the 16 lines
  // expected. For 0 it adds nothing and only the mark is written.
  text += std::string(size_t(c.chars) - text.size(), 'y');
  std::string bytes = "\xFF\xFE";  // UTF-16 LE with its mark
  // Each ASCII character becomes two bytes, low byte first, to match the mark.
  for (char ch : text) bytes += std::string{ch, '\0'};
  OpenLog(&bytes);
  Obj* pane = MakePane();
  Obj* box = nullptr;
  OnUI([&] { box = LogPaneDataOf(pane)->logBox; });
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(Lines(box), c.lines);
  EXPECT_EQ(Usage(pane), Txt(kGroupLogBox, "LgUg"_fc, c.lines, c.kb));
}
INSTANTIATE_TEST_SUITE_P(Sizes, LogPaneUsageTest,
                         ::testing::Values(UsageCase{0, 0, 0}, UsageCase{1, 1, 1}, UsageCase{1535, 16, 2},
                                           UsageCase{1536, 16, 3}));

TEST_F(LogPaneTest, CopyPutsTheSelectedLinesOnTheClipboard) {
  OpenLog();
  Write(1, 8);
  Obj* box = MakeBox();
  // Known content, which shows that a copy with nothing selected leaves the clipboard alone.
  SetClip(u"before");
  Ask(box, "Copy"_fc);
  EXPECT_EQ(gAlerts, (std::vector<std::u16string>{Txt(kGroupLogBox, "LbCC"_fc)})) << "nothing selected";
  EXPECT_EQ(ClipText(), u"before");
  gAlerts.clear();

  Select(box, {1, 2, 5});
  Ask(box, "Copy"_fc);
  EXPECT_TRUE(gAlerts.empty());
  // The last line ends with a line break too, and the tab at the start of each line is copied
  // along.
  EXPECT_EQ(ClipText(), LineText(2) + u"\r\n" + LineText(3) + u"\r\n" + LineText(6) + u"\r\n");
}

TEST_F(LogPaneTest, ClearOnlyAfterTheQueryIsAccepted) {
  OpenLog();
  Write(1, 5);
  Obj* box = MakeBox();
  gAnswer = kQueryCancelled;
  Ask(box, "Del "_fc);
  EXPECT_EQ(gQueries.load(), 1);
  // A whole tick is allowed to pass, so a clear that ran in spite of the refusal would show.
  Tick();
  EXPECT_EQ(Lines(box), 5);

  gAnswer = kQueryAccepted;
  Ask(box, "Del "_fc);
  EXPECT_EQ(gQueries.load(), 2);
  // Idle and not Tick: the reset must not wait for the update timer.
  Idle();
  EXPECT_EQ(Lines(box), 0) << "a cleared log resets the box at once";
  Write(1, 2);
  Tick();
  EXPECT_EQ(Lines(box), 2);
  EXPECT_EQ(Text(box, 0), LineText(1));

  // Clearing is offered for the current run log only.
  EXPECT_EQ(Ask(box, "LgCD"_fc), 0);
  // Registers this log as the current run log, which is what 'LgCD' looks for.
  ASSERT_EQ(Define("TRot"_fc, "ThLg"_fc, ToWord(log)), 0);
  EXPECT_EQ(Ask(box, "LgCD"_fc), 1);
  // The definition would outlive the test and name a log that TearDown has disposed of.
  Undefine("TRot"_fc, "ThLg"_fc);
}

TEST_F(LogPaneTest, NoMemoryForTheTableShowsTheMessageAndReadsNothingMore) {
  OpenLog();
  Write(1, 1000);
  // Set before the box is made, because the box fills its table while being created.
  LogBoxTestTableLimit(1024);
  Obj* box = MakeBox();
  const LogBoxData d = State(box);
  EXPECT_EQ(d.lastError, kErrNoMemory);
  EXPECT_EQ(Lines(box), 0);
  EXPECT_EQ(d.readPos, 0);
  EXPECT_EQ(Ask(box, "SSMs"_fc), kErrNoMemory);
  TString message;
  EXPECT_EQ(Ask(box, "Bmhk"_fc, box, &message, nullptr), 1);
  EXPECT_EQ(message.Str(), Txt(kGroupLogBox, "LbCA"_fc, kErrNoMemory));

  // Memory would be enough again from here on. The box must still keep its error and not start
  // reading, even when new lines and a notice sent by hand arrive.
  LogBoxTestTableLimit(0);
  const int reads = gReads.load();
  Write(1001, 10);
  Tick();
  Ask(box, "XLgC"_fc, log, 1);
  Tick();
  EXPECT_EQ(gReads.load(), reads) << "the log is not read again";
  EXPECT_EQ(Lines(box), 0);
  EXPECT_EQ(State(box).lastError, kErrNoMemory);
}

// The point (client coordinates of the window) in the middle of line index's text.
POINT LinePoint(Obj* box, int32_t index) {
  // Reads the box's own data, so it is called on the user-interface thread. The line two below the
  // top is hit two and a half line heights down.
  SlideData* s = SlideDataOf(box);
  const int32_t lh = BoxDataOf(box)->lineHeight;
  return POINT{s->view.left + 60, s->view.top + (index - s->offset.y) * lh + lh / 2};
}

// The pane scene of the golden, played with the given pointer: a pane over 40 lines follows
// 20 more, the wheel scrolls it up two notches, then a click on the view's third line and a
// shift-click on its sixth select four lines. Answers the first selected line's reference.
class LogPaneScene : public LogPaneTest {
 protected:
  // The scene knows only these three actions, so the same steps run with injected input and with
  // real input from an X server. The points are screen coordinates.
  struct Pointer {
    std::function<void(POINT)> move;
    std::function<void(int notches)> wheelUp;
    std::function<void(POINT, bool shift)> click;
  };
  uint32_t Play(const Pointer& ptr) {
    OpenLog();
    Write(1, 40);
    pane = MakePane();
    OnUI([&] { box = LogPaneDataOf(pane)->logBox; });
    // 0 is no valid reference, so the caller's check on the answer stops the test.
    if (!box) return 0;
    Write(41, 20);
    Tick();
    EXPECT_EQ(Lines(box), 60);
    EXPECT_TRUE(ShowsEnd(box)) << "the view at the end follows the live log";
    EXPECT_EQ(Usage(pane), Txt(kGroupLogBox, "LgUg"_fc, 60, 1));
    const int32_t top = Top(box);
    POINT p{100, 120};
    ClientToScreen(hwnd, &p);
    ptr.move(p);
    ptr.wheelUp(2);
    // Input from outside the process arrives with a delay, so the scene waits for its effect and
    // not for a fixed time.
    WaitFor([&] { return Top(box) < top; });
    const int32_t scrolled = Top(box);
    EXPECT_LT(scrolled, top) << "the wheel scrolled the lines up";
    POINT a{}, b{};
    OnUI([&] {
      // Worked out only after the wheel has scrolled, since the place of a line depends on the top
      // line.
      a = LinePoint(box, scrolled + 2);
      b = LinePoint(box, scrolled + 5);
    });
    ClientToScreen(hwnd, &a);
    ClientToScreen(hwnd, &b);
    ptr.click(a, false);
    ptr.click(b, true);
    RNList sel;
    WaitFor([&] { return Ask(box, "RbGL"_fc, &sel, 0, 1, RebSelected, RebSelected) == 4; });
    EXPECT_EQ(Ask(box, "RbGL"_fc, &sel, 0, 1, RebSelected, RebSelected), 4);
    // References count from 1 and indexes from 0, so the line at index scrolled + 2 has reference
    // scrolled + 3.
    EXPECT_EQ(sel.Enum(0), scrolled + 3);
    OnUI([&] { InvalidateRect(hwnd, nullptr, 1); });
    Idle();
    cairo_surface_t* img = nullptr;
    OnUI([&] { img = WinTestCaptureWindow(hwnd); });
    const WinGolden g =
        WinTestCompareGolden(img, std::string(KESTRUM_GOLDEN_DIR) + "/logpane_clicks.png", KESTRUM_TEST_OUT);
    cairo_surface_destroy(img);
    EXPECT_TRUE(g.matched) << g.message;
    return uint32_t(sel.Enum(0));
  }
  template <class F>
  bool WaitFor(F cond) {
    // Gives up after 2000 rounds. The condition is asked once more at the end, so the answer
    // reflects the last state.
    for (int i = 0; i < 2000 && !cond(); ++i) Idle();
    return cond();
  }
  // Kept as members, because the tests go on to use the box and the menu after Play returns.
  Obj* pane = nullptr;
  Obj* box = nullptr;
};

TEST_F(LogPaneScene, PaneGoldenAfterWheelAndClicks) {
  const uint32_t first = Play(Pointer{[](POINT p) { WinTestMouseMove(p.x, p.y); },
                                      [&](int n) {
                                        // 120 is the wheel's unit for one notch.
                                        WinTestWheel(120 * n);
                                        Idle();
                                      },
                                      [&](POINT p, bool shift) {
                                        if (shift) Key(VK_SHIFT, true);
                                        WinTestClick(p.x, p.y);
                                        Idle();
                                        if (shift) Key(VK_SHIFT, false);
                                      }});
  ASSERT_NE(first, 0u);
  // Copy from the box: the four lines on the clipboard.
  Ask(box, "Copy"_fc);
  std::u16string want;
  // The shift-click made one unbroken range, so the four references follow each other.
  for (uint32_t r = first; r < first + 4; ++r) want += LineText(int32_t(r)) + u"\r\n";
  EXPECT_EQ(ClipText(), want);
}

// ---- On a private X server ------------------------------------------------------------------------

struct X11LogPaneScene : LogPaneScene {
  // The display has to be open before the base fixture makes its window on it. Without a server or
  // xclip the test is skipped.
  void SetUp() override {
    XTEST_NEED_SERVER();
    if (!xtest::OnPath("xclip")) GTEST_SKIP() << "xclip is not installed (tools/deps.sh installs it)";
    std::string why;
    ASSERT_TRUE(x11.Open(&why)) << why;
    LogPaneScene::SetUp();
  }
  void TearDown() override {
    // GoogleTest calls TearDown after a skipped or failed SetUp as well. The base is torn down
    // only if the display was opened, and before it closes, since its windows live there.
    if (x11.IsOpen()) {
      LogPaneScene::TearDown();
      x11.Close();
    }
  }
  static std::string At(long v) { return std::to_string(v); }
  // What xclip reads from the server's clipboard.
  static std::string XclipOut() {
    std::string out;
    // Errors are sent away, so a clipboard that cannot be read gives an empty string and the
    // caller simply tries again.
    if (FILE* f = popen("xclip -o -selection clipboard 2>/dev/null", "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      pclose(f);
    }
    return out;
  }
  X11Display x11;
};

TEST_F(X11LogPaneScene, ShiftClickAndCopyThroughTheContextMenu) {
  ASSERT_TRUE(WinTestDisplayIsX11()) << ::testing::PrintToString(WinTestTakeDebugLines());
  const uint32_t first = Play(Pointer{[](POINT p) { ASSERT_TRUE(xtest::Xdotool({"mousemove", At(p.x), At(p.y)})); },
                                      [&](int n) {
                                        // Button 4 is the wheel turned up; one click of it is one
                                        // notch.
                                        for (int i = 0; i < n; ++i) ASSERT_TRUE(xtest::Xdotool({"click", "4"}));
                                        Idle();
                                      },
                                      [&](POINT p, bool shift) {
                                        // Key and click go into one command, so they reach the
                                        // server in this order and shift is down at the click.
                                        std::vector<std::string> a{"mousemove", At(p.x), At(p.y)};
                                        if (shift) a.insert(a.end(), {"keydown", "shift"});
                                        a.insert(a.end(), {"click", "1"});
                                        if (shift) a.insert(a.end(), {"keyup", "shift"});
                                        ASSERT_TRUE(xtest::Xdotool(a));
                                        Idle();
                                      }});
  ASSERT_NE(first, 0u);
  // The context menu's first item is Copy: its middle, from the pop-up's top-left.
  POINT item{20, 3};
  OnUI([&] {
    const MenuData* d = MenuDataOf(LogPaneDataOf(pane)->contextMenu);
    // Adds half the item's measured height to the 3 pixels at the top: an item 20 high is hit at
    // 13.
    item.y += MenuMeasureItem(d->fixedItems[0].draw).y / 2;
  });
  POINT on{};
  // LinePoint takes an index, and index first is the line with reference first + 1. The right
  // click thus lands inside the selection, which has to survive for the copy.
  OnUI([&] { on = LinePoint(box, int32_t(first)); });  // the second selected line
  ClientToScreen(hwnd, &on);
  ASSERT_TRUE(xtest::Xdotool({"mousemove", At(on.x), At(on.y), "click", "3"}));
  POINT origin{0, 0};
  ASSERT_TRUE(WaitFor([&] {
    origin = PopupMenuOrigin();
    // An origin of 0, 0 is taken to mean that no menu is open yet.
    return origin.x + origin.y != 0;
  })) << "no context menu";
  ASSERT_TRUE(xtest::Xdotool({"mousemove", At(origin.x + item.x), At(origin.y + item.y), "click", "1"}));
  Idle();
  std::string want;
  for (uint32_t r = first; r < first + 4; ++r) {
    const std::u16string t = LineText(int32_t(r));
    // The expected lines end in a bare line feed here, unlike the CR LF seen through the clipboard
    // in the other tests. The text is plain ASCII, so narrowing it loses nothing.
    want += std::string(t.begin(), t.end()) + "\n";
  }
  std::string got;
  // The copy reaches the server some time after the click, so reading is tried up to 200 times
  // with an Idle in between.
  for (int i = 0; i < 200 && got != want; ++i) {
    got = XclipOut();
    if (got != want) Idle();
  }
  EXPECT_EQ(got, want) << "xclip -o reads the copied lines";
}

}  // namespace
}  // namespace ft
