// Debug log: filtering by area and level, debugger output and run-log lines.
#include <string>
#include <vector>

#include "kernel_fixture.h"

namespace {

std::string gDebugger;
std::vector<std::string> gRunLog;

void sink(const TString& text) { gDebugger += text.ToUtf8(); }
void writer(ModuleData*, const TString* format, const intptr_t* words) {
  TString line;
  line.SPrintf(*format, words);
  gRunLog.push_back(line.ToUtf8());
}

struct DebugLogSuite : KernelTest {
  void SetUp() override {
    KernelTest::SetUp();
    SetDebuggerSink(sink);
    DebugLogSetWriter(writer);
    gDebugger.clear();
    gRunLog.clear();
  }
  void TearDown() override {
    SetDebuggerSink(nullptr);
    DebugLogSetWriter(nullptr);
  }
};

TEST_F(DebugLogSuite, FiltersByAreaAndLevel) {
  struct Case {
    unsigned code;
    bool debugger, runLog;
  };
  const Case cases[] = {
      {0x503, true, false},  // no 'Engi' threshold: debugger only
      {0x500, true, true},   // level 0 always reaches the run log
      {0x000, true, false},  // code 0: debugger only
      {0x505, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code);
    gDebugger.clear();
    gRunLog.clear();
    DebugLogf(c.code, "value %d of '%Y'", 1234, "Engi"_fc);
    EXPECT_EQ(!gDebugger.empty(), c.debugger);
    if (c.debugger) {
      EXPECT_EQ(gDebugger, "#" + std::to_string(c.code & 0xF) + "> value 1,234 of 'Engi'\n");
    }
    ASSERT_EQ(gRunLog.size(), c.runLog ? 1u : 0u);
    if (c.runLog) {
      EXPECT_EQ(gRunLog[0], "value 1,234 of 'Engi'");
    }
  }
}

TEST_F(DebugLogSuite, ThresholdsFollowTasks) {
  Thread()->TaskCall("Task"_fc, [](const intptr_t*) -> intptr_t {
    DebugLogSet(0x601, "Task"_fc);
    EXPECT_EQ(DebugLogGet(0x600), 1u);
    EXPECT_EQ(DebugLogTest(0x601), 1);
    EXPECT_EQ(DebugLogTest(0x604), 0);
    DebugLogf(0x601, "in task");
    DebugLogf(0x604, "too detailed");
    return 0;
  });
  DebugLogf(0x601, "outside");
  EXPECT_EQ(gRunLog, (std::vector<std::string>{"in task"}));
  EXPECT_EQ(DebugLogGet(0x600), 0u);
  EXPECT_EQ(logAreaToKey(0x301), "ApLo"_fc);
  {
    DebugExpect expect;
    logAreaToKey(0x901);
    EXPECT_EQ(expect.Count(), 1);
  }
}

TEST_F(DebugLogSuite, EightBitFormatAboveThresholdIsNotFormatted) {
  // "%s" would read the word as a string: it must never be formatted.
  DebugLogf(0x705, "%s", intptr_t(1));
  EXPECT_TRUE(gDebugger.empty());
  EXPECT_TRUE(gRunLog.empty());
  // footing's own entry points end here too.
  intptr_t words[kMsgWords] = {3};
  FootDebugLogfChar(0x702, "via footing %d", words);
  EXPECT_EQ(gDebugger, "#2> via footing 3\n");
}

}  // namespace
