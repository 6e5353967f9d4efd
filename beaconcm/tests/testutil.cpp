/*
 * Gives each test its own folder under /tmp for the program's log, the message log and the event
 * log, puts a settable clock in place of the real one, and reads those files back as lines.
 * LogTexts builds on LogLines, which builds on ReadFile. TearDown lets go of the files before it
 * deletes the folder.
 */
#include "testutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "beaconcm/common.h"
#include "windows/windows.h"
#include "windows/winsys.h"

namespace {
// SetUp does not set this back, so a time one test sets is still there for the next in the same
// process.
std::atomic<uint64_t> gTicks{1000};
uint64_t TestClock() { return gTicks.load(); }
}  // namespace

void SetTestTicks(uint64_t ms) { gTicks.store(ms); }

void BeaconTest::SetUp() {
  char tmpl[] = "/tmp/beaconcm-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  WinSetClock(&TestClock);
  WinSetMessageLog(Path("messages.log"));
  WinSetEventLogFile(Path("events.log"));
  SetLogFolder(dir_.c_str());
  SetLogLevel(0);
  SetLogLevel(1);
  ASSERT_TRUE(LogIsOpen());
}

void BeaconTest::TearDown() {
  SetLogLevel(0);
  SetLogFolder(nullptr);
  WinSetMessageLog("");
  WinSetEventLogFile("");
  WinSetClock(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string BeaconTest::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> BeaconTest::LogLines() const {
  std::string all = ReadFile(Path("BLINK.LOG"));
  all = all.substr(0, all.find('\0'));
  std::vector<std::string> out;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find("\r\n", at);
    if (end == std::string::npos) {
      out.push_back(all.substr(at));
      break;
    }
    out.push_back(all.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

std::vector<std::string> BeaconTest::LogTexts() const {
  std::vector<std::string> out;
  for (const std::string& l : LogLines()) {
    size_t p = l.find(", line: ");
    // The mark is 8 characters long, so the search goes on at the number: "x, line: 12, text"
    // gives "text". A line without both marks is kept whole.
    size_t q = p == std::string::npos ? p : l.find(", ", p + 8);
    out.push_back(q == std::string::npos ? l : l.substr(q + 2));
  }
  return out;
}

std::vector<std::string> BeaconTest::Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}
