// The log: line form, cuts, levels, the wrap, the cut at close; the event log
// and the fatal assertion box.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "beaconcm/common.h"
#include "beaconcm/info.h"
#include "beaconcm/stack.h"
#include "testutil.h"
#include "windows/winsys.h"

namespace {

using LogTest = BeaconTest;

off_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The sequence number that starts a line.
long SequenceOf(const std::string& line) { return std::stol(line.substr(0, line.find(','))); }

TEST_F(LogTest, LineShowsSequenceTicksSourceTailLineAndText) {
  SetTestTicks(123456);
  NetLog("first", 1, "BEACONCM/Netmem", 42);
  NetLog("second", 1, "BEACONCM/Netmem", 43);
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  long seq = SequenceOf(lines[0]);
  EXPECT_EQ(lines[0], std::to_string(seq) + ", ticks: 123456, CONCM/Netmem, line: 42, first");
  EXPECT_EQ(SequenceOf(lines[1]), seq + 1);
}

TEST_F(LogTest, SourceKeepsItsLastTwelveCharacters) {
  struct Case {
    const char* source;
    const char* tail;
  } cases[] = {
      {"", ""},
      {"Stack", "Stack"},
      {"abcdefghijkl", "abcdefghijkl"},
      {"abcdefghijklm", "bcdefghijklm"},
      {"BEACONCM/Registry", "NCM/Registry"},
  };
  for (const Case& c : cases) NetLog("x", 1, c.source, 7);
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string expect = std::string(", ") + cases[i].tail + ", line: 7, x";
    EXPECT_NE(lines[i].find(expect), std::string::npos) << cases[i].source << ": " << lines[i];
    EXPECT_LE(std::string(cases[i].tail).size(), 12u);
  }
}

TEST_F(LogTest, TextIsCutAt128Characters) {
  struct Case {
    size_t length;
    size_t kept;
  } cases[] = {{0, 0}, {127, 127}, {128, 128}, {129, 128}, {400, 128}};
  for (const Case& c : cases) NetLog(std::string(c.length, 'q').c_str(), 1, "Src", 1);
  auto texts = LogTexts();
  ASSERT_EQ(texts.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(texts[i], std::string(cases[i].kept, 'q')) << cases[i].length;
}

TEST_F(LogTest, LevelsFilterAndOutOfRangeLevelsAreIgnored) {
  NetLog("one", 1, "Src", 1);
  NetLog("two", 2, "Src", 2);  // above level 1: not written
  for (int32_t bad : {5, -1, 100}) {
    SetLogLevel(bad);
    EXPECT_EQ(GetLogLevel(), 1) << bad;
    EXPECT_TRUE(LogIsOpen()) << bad;
  }
  SetLogLevel(3);  // between levels only the filter changes
  EXPECT_TRUE(LogIsOpen());
  NetLog("three", 3, "Src", 3);
  NetLog("four", 4, "Src", 4);
  SetLogLevel(1);
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{"one", "three"}));
}

TEST_F(LogTest, LevelZeroClosesAndCutsTheFileToTheBytesWritten) {
  // Bytes written count every line since the library was loaded, so the first
  // close sets the base and the second shows the cut growing by this log's lines.
  SetLogLevel(0);
  off_t before = FileSize(Path("BLINK.LOG"));
  ASSERT_GE(before, 0);
  SetLogLevel(1);
  EXPECT_EQ(FileSize(Path("BLINK.LOG")), off_t(kLogFileSize));  // made new, 1 MiB while open
  EXPECT_TRUE(LogTexts().empty());
  NetLog("alpha", 1, "Src", 1);
  NetLog("beta", 1, "Src", 2);
  std::string bytes = ReadFile(Path("BLINK.LOG"));
  size_t written = bytes.find('\0');
  SetLogLevel(0);
  EXPECT_FALSE(LogIsOpen());
  EXPECT_EQ(FileSize(Path("BLINK.LOG")), before + off_t(written));
  NetLog("gamma", 1, "Src", 3);  // closed: nothing
  EXPECT_EQ(ReadFile(Path("BLINK.LOG")).substr(0, written), bytes.substr(0, written));
  LogClose();  // a second close does nothing
  EXPECT_EQ(FileSize(Path("BLINK.LOG")), before + off_t(written));
}

TEST_F(LogTest, LogWrapsAfterAboutOneMebibyteAndStaysOneMebibyte) {
  // In a child: the wrap caps the process's byte count at 1 MiB. Exit codes
  // name the check that failed.
  EXPECT_EXIT(
      {
        const char* text = "0123456789012345678901234567890123456789";
        SetTestTicks(5000);
        auto length = [&](long seq) {
          return size_t(snprintf(nullptr, 0, "%ld, ticks: 5000, Src, line: 1, %s\r\n", seq, text));
        };
        NetLog(text, 1, "Src", 1);
        long seq = SequenceOf(LogLines()[0]);
        size_t cursor = length(seq++);
        while (cursor <= kLogWrapOffset) {
          NetLog(text, 1, "Src", 1);
          cursor += length(seq++);
        }
        // The last line began at or before the mark and ended inside the file.
        if (cursor > kLogFileSize) _exit(1);
        NetLog("wrapped", 1, "Src", 2);
        auto lines = LogLines();
        if (lines.size() != 1 || lines[0] != std::to_string(seq) + ", ticks: 5000, Src, line: 2, wrapped")
          _exit(2);
        // The oldest lines behind the new one are still there.
        std::string all = ReadFile(Path("BLINK.LOG"));
        if (all.find(std::to_string(seq - 1) + ", ticks: 5000, Src, line: 1, ") == std::string::npos)
          _exit(3);
        // Once more than 1 MiB went through, the cut leaves the whole file.
        for (cursor += 40; cursor <= kLogFileSize; cursor += length(seq++)) NetLog(text, 1, "Src", 1);
        SetLogLevel(0);
        _exit(FileSize(Path("BLINK.LOG")) == off_t(kLogFileSize) ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LogTest, NullTextStopsLogging) {
  NetLog(nullptr, 1, "Src", 1);
  EXPECT_EQ(GetLogLevel(), 0);
  NetLog("after", 1, "Src", 2);
  EXPECT_TRUE(LogTexts().empty());
  SetLogLevel(1);  // a new file
  NetLog("again", 1, "Src", 3);
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{"again"}));
}

TEST_F(LogTest, EventsAreWrittenOnlyOnWindowsNt) {
  struct Case {
    DWORD platform, major, minor;
    int32_t kind;
    const char* text;
    const char* entry;  // after "id 1:", empty for none
  } cases[] = {
      {2, 5, 0, kEventSapAgent, nullptr,
       "\tNWSapAgent is present so Kestrum cannot register remote using IPX"},
      {2, 6, 1, kEventDriverFailure, "IPX socket",
       "\tFatal error in protocol driver prevents using protocol\tIPX socket"},
      {1, 4, 10, kEventSapAgent, nullptr, ""},
      {1, 4, 0, kEventDriverFailure, "x", ""},
  };
  for (const Case& c : cases) {
    std::remove(Path("events.log").c_str());
    WinSetVersion(c.platform, c.major, c.minor, 1);
    InfoForgetCaches();
    LogEvent(c.kind, c.text);
    auto lines = Lines(Path("events.log"));
    if (!*c.entry) {
      EXPECT_TRUE(lines.empty()) << c.platform << "." << c.major;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    std::string tail = std::string(" Kestrum type 4 category 0 id 1:") + c.entry;
    EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), tail.size())), tail);
  }
  WinSetVersion(2, 5, 0, 2195);
  InfoForgetCaches();
}

TEST_F(LogTest, MissingEventStringIsLoggedAndNoEventWritten) {
  std::string strings = Path("strings.txt");
  FILE* f = fopen(strings.c_str(), "w");
  fputs("3014\n3013=\n", f);
  fclose(f);
  ASSERT_EQ(SetStringFile(strings.c_str()), 1);
  LogEvent(kEventSapAgent, nullptr);
  LogEvent(kEventDriverFailure, "t");
  SetStringFile(nullptr);
  EXPECT_TRUE(Lines(Path("events.log")).empty());
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{
                            "LogEvent(): error loading SAP agent string: 1814",
                            "LogEvent(): error loading socket exception string: 1814"}));
}

TEST_F(LogTest, FatalBoxShowsCallersSourceAndEndsWith253) {
  EXPECT_EXIT(NetAssertFail("BEACON/Namesrv", 77), ::testing::ExitedWithCode(253), "");
  auto lines = Lines(Path("messages.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Assert Failure!: Assert failed- source file of caller is: "
                      "                          BEACON/Namesrv, line 77");
}

}  // namespace
