// Message boxes written to the message log, and the event log kept as a file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "windows/winfiles.h"
#include "windows/winsys.h"

namespace {

// Checks that message boxes and event reports end up as plain text lines in files, and that bad
// arguments and handles are refused with the right last error. The two tests that write point
// process-wide settings at a fresh temporary folder, make the calls and read the lines back.
// TearDown clears those settings before it removes the folder, so no later test logs into a folder
// that is gone.
class NoticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/notices-XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl has to be a writable array and not a
    // pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    WinSetMessageLog("");
    WinSetEventLogFile("");
    WinSetStateFolder("");
    std::filesystem::remove_all(dir_);
  }
  std::vector<std::string> Lines(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::string dir_;
};

TEST_F(NoticesTest, MessageBoxesWriteCaptionAndTextAsOneLine) {
  WinSetMessageLog(dir_ + "/messages.log");
  EXPECT_EQ(MessageBoxA(nullptr, "Disk full", "Steward", MB_ICONHAND), IDOK);
  EXPECT_EQ(MessageBoxW(nullptr, u"two\nlines\tand caf\u00e9", nullptr, MB_OK), IDOK);
  // Cleared so that the 87 below can only come from the call with null text.
  SetLastError(0);
  EXPECT_EQ(MessageBoxA(nullptr, nullptr, "x", MB_OK), 0);
  EXPECT_EQ(GetLastError(), 87u);
  // The refused call leaves no line. A null caption becomes "Error", the newline and the tab each
  // become a space, and the accented letter is written as the single byte E9.
  EXPECT_EQ(Lines("messages.log"),
            (std::vector<std::string>{"Steward: Disk full", "Error: two lines and caf\xe9"}));
}

TEST_F(NoticesTest, EventsAreAppendedToTheEventLogFile) {
  struct Case {
    const char* name;
    std::string file;    // WinSetEventLogFile
    std::string state;   // WinSetStateFolder
    std::string written; // the file the entry lands in, empty when none
  } cases[] = {
      {"named file", dir_ + "/app.log", "", dir_ + "/app.log"},
      {"state folder", "", dir_, dir_ + "/events.log"},
      {"neither", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WinSetEventLogFile(c.file);
    WinSetStateFolder(c.state);
    HANDLE h = RegisterEventSourceA(nullptr, "Kestrum");
    ASSERT_NE(h, nullptr);
    const char* strings[2] = {"first", "second\tpart"};
    SetLastError(0);
    BOOL ok = ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 2, 0, strings, nullptr);
    EXPECT_EQ(DeregisterEventSource(h), 1);
    if (c.written.empty()) {
      EXPECT_EQ(ok, 0);
      EXPECT_EQ(GetLastError(), ERROR_EVENTLOG_CANT_START);
      continue;
    }
    EXPECT_EQ(ok, 1);
    std::ifstream in(c.written);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    // The comparison starts after the first 21 characters. Type 4 is EVENTLOG_INFORMATION_TYPE,
    // and the tab inside the second string turns into a space because tabs separate the strings.
    EXPECT_EQ(line.substr(21), "Kestrum type 4 category 0 id 1:\tfirst\tsecond part");
    std::remove(c.written.c_str());
  }
}

TEST_F(NoticesTest, EventSourceMisuseIsRefused) {
  EXPECT_EQ(RegisterEventSourceA(nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), 87u);
  EXPECT_EQ(RegisterEventSourceA("\\\\NOSUCHHOSTHERE", "Kestrum"), nullptr);
  EXPECT_EQ(GetLastError(), 1722u);
  // The address of a local is non-null but was never returned by RegisterEventSourceA.
  int notAHandle = 0;
  EXPECT_EQ(ReportEventA(&notAHandle, 4, 0, 1, nullptr, 0, 0, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), 6u);
  EXPECT_EQ(DeregisterEventSource(&notAHandle), 0);
  HANDLE h = RegisterEventSourceA(nullptr, "Kestrum");
  const char* strings[1] = {nullptr};
  EXPECT_EQ(ReportEventA(h, 4, 0, 1, nullptr, 1, 0, strings, nullptr), 0);
  EXPECT_EQ(GetLastError(), 87u);
  DeregisterEventSource(h);
}

}  // namespace
