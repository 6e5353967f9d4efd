// The run sequence of executions on their own threads, the busy notices of
// overlapping runs, results, error lines and the yield.
#include <gtest/gtest.h>

#include "exec_fixture.h"
#include "spine/progstate.h"

using exec_fixture::CurrentMode;
using exec_fixture::J;
using exec_fixture::Mode;
using Seq = std::vector<std::string>;

// Runs executions on their own threads, or drives a local one message by message, and compares
// what they leave behind with tables of expected values. The threaded tests go through Start or
// StartTwoAtTheGate, wait in WaitDisposed and only then compare the journal that J() keeps under
// its mutex. Others take an execution from Local, send it messages, read its ExecData and end it
// with "Dspo". Clock, script runner and query answerer are shared hooks, so a test that installs
// one sets it back to null at its end.
TEST_F(ExecTest, RunsThroughTheSequenceAlsoWhenUnwound) {
  struct Case {
    Mode mode;
    int32_t run;       // nonzero: unattended, the event handler hears of it
    int handlerExit;   // -1: no handler
    Seq want;
  } cases[] = {
      {Mode::Plain, 0, -1, {"ExSM 1", "ExBg", "excu", "ExEn 0", "ExSM 0", "Dspo"}},
      {Mode::Plain, 3, -1, {"ExSM 1", "ExBg", "excu", "ExEn 0", "ExSM 0", "Dspo"}},
      {Mode::Plain, 3, 1, {"ExSM 1", "ExBg", "excu", "ExEn -1063", "ExSM 0", "Dspo"}},
      {Mode::Stop, 0, -1, {"ExSM 1", "ExBg", "excu", "ExEn -5", "ExSM 0", "Dspo"}},
      {Mode::StopTime, 0, -1, {"ExSM 1", "ExBg", "excu", "ExEn -2001", "ExSM 0", "Dspo"}},
  };
  WinSetClock(exec_fixture::TestTicks);
  for (const Case& c : cases) {
    SetScriptRunner(c.handlerExit < 0 ? nullptr : exec_fixture::ExitWith);
    exec_fixture::HandlerExit() = c.handlerExit;
    {
      // The journal outlives a run and execution threads write to it, so it is emptied under its
      // mutex before the next Start.
      std::lock_guard<std::mutex> g(J().mu);
      J().lines.clear();
    }
    CurrentMode() = c.mode;
    // Taken before Start, so that the check after disposal shows whether the run left the count as
    // it found it.
    const int count = SPGetExecCount();
    ASSERT_NE(Start(c.run), nullptr);
    ASSERT_TRUE(WaitDisposed(1));
    EXPECT_EQ(Lines(), c.want) << int(c.mode) << " " << c.run << " " << c.handlerExit;
    EXPECT_EQ(SPGetExecCount(), count);
    EXPECT_EQ(SPGetExecution(), 0);
  }
  SetScriptRunner(nullptr);
  WinSetClock(nullptr);
}

TEST_F(ExecTest, OverlappingRunsGiveOneBusyNoticeOnAndOneOff) {
  ASSERT_TRUE(StartTwoAtTheGate(Mode::WaitGate));
  // Must be read before OpenGate: once the gate is open, either run may end and lower the count.
  EXPECT_EQ(SPGetExecution(), 2);
  OpenGate();
  ASSERT_TRUE(WaitDisposed(2));
  std::lock_guard<std::mutex> g(J().mu);
  // One notice when the first run begins and one when the last ends; a notice per run would give
  // four entries.
  EXPECT_EQ(J().busy, (std::vector<int>{1, 0}));
}

TEST_F(ExecTest, AnUnknownScriptTypeMakesNoExecution) {
  // Preset to a non-null module, so the test can tell that the failed "ExMk" leaves the out
  // argument alone.
  ModuleData* e = listener;
  DebugExpect quiet;
  EXPECT_EQ(gExecClass->send("ExMk"_fc, &e, store, 8, 0, 1), -1);
  EXPECT_EQ(e, listener);
}

TEST_F(ExecTest, TheFirstFailureStaysAndAStopReplacesIt) {
  ModuleData* e = Local();
  // The steps build on each other in one execution: -5 sticks, -7 is ignored, -1201 takes its
  // place, and -9 can't displace that.
  const struct {
    int32_t code, result;
  } steps[] = {{-5, -5}, {-7, -5}, {-1201, -1201}, {-9, -1201}};
  for (auto s : steps) EXPECT_EQ(e->send("ExFa"_fc, s.code), s.result) << s.code;
  e->send("Dspo"_fc);
}

TEST_F(ExecTest, ErrorLinesAreCountedByClass) {
  const TString line(u"line %d");
  // A class from 0 to 31 sets its own bit, so class 3 gives 1 << 3 = 8. Class 0 sets bit 0 but
  // counts no error, while 32 and -1 have no bit and still count as errors.
  const struct {
    int32_t cls;
    int32_t errors;
    uint32_t classes;
    const char16_t* text;  // the test-mode text afterwards
  } cases[] = {
      {0, 0, 1, u"before"},           {3, 1, 8, u"line 42"},
      {32, 1, 0, u"line 42"},         {-1, 1, 0, u"line 42"},
  };
  for (auto c : cases) {
    for (bool test : {false, true}) {
      ModuleData* e = Local();
      TString text;
      if (test) {
        e->send("ExTe"_fc, 0, &text, 0);
        // Set after "ExTe", so only the "EnEf" below can change it.
        text = TString(u"before");
      }
      e->send("EnEf"_fc, c.cls, &line, 42);
      ExecData* d = ExecDataOf(e);
      EXPECT_EQ(d->errors, c.errors) << c.cls;
      EXPECT_EQ(d->sourceErrors, c.errors) << c.cls;
      EXPECT_EQ(d->errorClasses, c.classes) << c.cls;
      EXPECT_EQ(d->sourceErrorClasses, c.classes) << c.cls;
      if (test) {
        EXPECT_EQ(text, TString(c.cls == 0 ? u"before" : c.text)) << c.cls;
      }
      e->send("Dspo"_fc);
    }
  }
}

TEST_F(ExecTest, TheDoneMessageFollowsResultAndErrors) {
  ModuleData* e = Local();
  // The result decides first and the error count matters only when it is 0: -5 with 2 errors is
  // still "DFat".
  const struct {
    int32_t result, errors;
    uint32_t key;
  } cases[] = {{0, 0, "DPer"_fc}, {0, 2, "DErr"_fc}, {-5, 2, "DFat"_fc}, {-1201, 0, "DCan"_fc}};
  for (auto c : cases) {
    TString out, want;
    e->send("ExDM"_fc, c.result, c.errors, &out);
    const intptr_t w[10] = {c.errors};
    want.SPrintf(TString(kExecTextGroup, c.key), w);
    EXPECT_EQ(out, want) << c.result << " " << c.errors;
  }
  e->send("Dspo"_fc);
}

TEST_F(ExecTest, ReportsBeforeTheProgressExistsDoNothing) {
  ModuleData* e = Local();
  const TString text(u"status");
  EngineProgress p;
  p.itemsDone = 3;
  e->send("EnSf"_fc, &text);
  e->send("EnPb"_fc, &text);
  EXPECT_EQ(e->send("EnPr"_fc, &p), 0);
  EXPECT_EQ(e->send("ExIn"_fc, 1), 0);
  EXPECT_EQ(e->send("ExSO"_fc), 0);
  // The report is remembered even though there is no progress yet to show it.
  EXPECT_EQ(ExecDataOf(e)->lastProgress.itemsDone, 3);
  e->send("Dspo"_fc);
}

TEST_F(ExecTest, CancellingAsksFirstWhenToldTo) {
  // When asked, the answer decides: kExecGoOn cancels and -1201 leaves the result at 0. With ask 0
  // the same -1201 answer has no effect and the run is cancelled.
  const struct {
    int answer;  // of the can-go-on question
    int32_t ask, result;
  } cases[] = {{kExecGoOn, 1, -1201}, {-1201, 1, 0}, {-1201, 0, -1201}};
  for (auto c : cases) {
    exec_fixture::Answer() = c.answer;
    SetQueryAnswerer(exec_fixture::AnswerQuery);
    ModuleData* e = Local();
    e->send("ExCa"_fc, c.ask);
    EXPECT_EQ(ExecDataOf(e)->result, c.result) << c.answer << " " << c.ask;
    e->send("Dspo"_fc);
  }
  SetQueryAnswerer(nullptr);
  ModuleData* e = Local();
  TString text;
  e->send("ExTe"_fc, 0, &text, 0);
  EXPECT_EQ(e->send("EnCQ"_fc), -1201);
  e->send("Dspo"_fc);
}

TEST_F(ExecTest, TheYieldLooksAtTheStopTimeOncePerSecond) {
  WinSetClock(exec_fixture::TestTicks);
  const struct {
    int exitCode;        // of the event handler; -1 none installed
    int32_t result, errors;
    uint32_t classes;  // the stop-time line is class 10, the handler's failures class 11
  } cases[] = {{-1, -2001, 1, 1u << 10}, {0, -2001, 1, 1u << 10}, {1, 0, 1, 1u << 11}, {2, -2001, 2, 3u << 10}};
  for (auto c : cases) {
    exec_fixture::HandlerExit() = c.exitCode;
    SetScriptRunner(c.exitCode < 0 ? nullptr : exec_fixture::ExitWith);
    ModuleData* e = Local();
    ExecData* d = ExecDataOf(e);
    // One 100 ns step after the start of 1601, so the stop time has long passed and only the
    // once-per-second limit delays it.
    d->stopDate = TDate::FromFileTime(1);
    exec_fixture::Ticks() += 999;
    EXPECT_EQ(e->send("Yeld"_fc, 1), 0);
    EXPECT_FALSE(d->stopDate.IsDefault());
    // 999 + 2 = 1001 ms since the execution was made, so this yield is the first to look at the
    // stop time.
    exec_fixture::Ticks() += 2;
    EXPECT_EQ(e->send("Yeld"_fc, 1), c.result) << c.exitCode;
    EXPECT_EQ(d->result, c.result) << c.exitCode;
    EXPECT_EQ(d->errors, c.errors) << c.exitCode;
    EXPECT_EQ(d->errorClasses, c.classes) << c.exitCode;
    // Cleared in every case, also when exit code 1 lets the run go on, so the same stop time isn't
    // handled again.
    EXPECT_TRUE(d->stopDate.IsDefault());
    e->send("Dspo"_fc);
  }
  SetScriptRunner(nullptr);
  WinSetClock(nullptr);
}
