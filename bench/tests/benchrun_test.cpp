// Reading strace -c's summary, and running a command under it; a daemon started
// on its listening line and stopped.
#include "bench/benchrun.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The head of a summary: column names, then a rule. The errors column stays blank for a call that
// had none, so a row has five fields or six.
constexpr char kHeader[] =
    "% time     seconds  usecs/call     calls    errors syscall\n"
    "------ ----------- ----------- --------- --------- ----------------\n";
constexpr char kRule[] = "------ ----------- ----------- --------- --------- ----------------\n";

TEST(CallSummaryTest, RowsAndTotal) {
  // Calls are the fourth field whether or not an errors field follows: 1 execve, 92 openat (19 of
  // them errors) and 1203 futex. They add up to the 1296 of the total line, as the parser demands.
  const std::string text = std::string(kHeader) +
                           " 23.74    0.003772        3772         1           execve\n"
                           " 16.94    0.002692          29        92        19 openat\n"
                           "  0.00    0.000000           0      1203           futex\n" +
                           kRule + "100.00    0.015891          29      1296        19 total\n";
  bench::CallCounts counts;
  ASSERT_TRUE(bench::ParseCallSummary(text, &counts));
  EXPECT_EQ(counts.total, 1296);
  const std::map<std::string, long> expected = {{"execve", 1}, {"openat", 92}, {"futex", 1203}};
  EXPECT_EQ(counts.calls, expected);
}

TEST(CallSummaryTest, RefusesWhatItCannotRead) {
  // A total that agrees with the rows leaves only the named reason to refuse a text: the call
  // given twice has 175 + 175 = 350, and the short row's 175 matches its total. With rows short of
  // the total, 175 against 176 is itself the reason.
  const std::string row = "  9.66    0.001535           8       175           newfstatat\n";
  const struct {
    const char* what;
    std::string text;
  } kCases[] = {
      {"empty", ""},
      {"no total", std::string(kHeader) + row},
      {"rows short of the total", std::string(kHeader) + row + kRule + "100.00 0.1 8 176 total\n"},
      {"calls not a number", std::string(kHeader) + "  9.66 0.001 8 1x7 stat\n" + kRule + "100.00 0.1 8 0 total\n"},
      {"a row too short", std::string(kHeader) + "  9.66 0.001 175 stat\n" + kRule + "100.00 0.1 8 175 total\n"},
      {"a call twice", std::string(kHeader) + row + row + kRule + "100.00 0.1 8 350 total\n"},
      {"a row after the total", std::string(kHeader) + kRule + "100.00 0.1 8 0 total\n" + row},
  };
  for (const auto& c : kCases) {
    bench::CallCounts counts;
    EXPECT_FALSE(bench::ParseCallSummary(c.text, &counts)) << c.what;
  }
}

TEST(CountedTest, CountsACommandsCalls) {
  if (bench::FindProgram("strace").empty()) GTEST_SKIP() << "no strace";
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp ? tmp : "/tmp") + "/counted-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  bench::CallCounts counts;
  const bool ran = bench::Counted({"sh", "-c", "exit 0"}, dir + "/summary", &counts);
  bench::CallCounts failed;
  const bool failedRan = bench::Counted({"sh", "-c", "exit 3"}, dir + "/failed", &failed);
  // Removed before the results are asserted: a failed ASSERT leaves the test at once and would
  // leave the folder behind.
  ASSERT_TRUE(bench::RemoveAll(dir));
  ASSERT_TRUE(ran);
  EXPECT_GT(counts.total, 0);
  // On a map, count is 0 or 1: this says that execve has a row, not how often it was called.
  EXPECT_EQ(counts.calls.count("execve"), 1u);
  EXPECT_FALSE(failedRan);
}

// A temporary folder, removed with what it holds.
struct TempFolder {
  std::string path;
  TempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp ? tmp : "/tmp") + "/benchrun-XXXXXX";
    // mkdtemp fills in the X's in path itself. On failure path is emptied, which stops the tests
    // at their first ASSERT and gives the destructor nothing to remove.
    if (!mkdtemp(path.data())) path.clear();
  }
  ~TempFolder() {
    if (!path.empty()) bench::RemoveAll(path);
  }
};

TEST(SetFileTest, DataBytesReadsTheLeadChunksSize) {
  TempFolder dir;
  ASSERT_FALSE(dir.path.empty());
  // The size is eight bytes at offset 1000, lowest first, so 00 00 40 and five zeros read as
  // 0x400000. The explicit length 8 keeps the zero bytes, at which a plain literal would end. A
  // file of 1004 bytes holds half the field, hence -1.
  const struct {
    const char* what;
    std::string bytes;
    long long expected;
  } kCases[] = {
      {"a size", std::string(1000, 'x') + std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8),
       0x0102030405060708LL},
      {"followed by more", std::string(1000, '\0') + std::string("\x00\x00\x40\0\0\0\0\0", 8) + "rest",
       0x400000},
      {"cut short", std::string(1004, '\0'), -1},
      {"empty", "", -1},
  };
  for (const auto& c : kCases) {
    const std::string file = dir.path + "/set.kbf";
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before the reads below.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(bench::DataBytes(file), c.expected) << c.what;
    EXPECT_EQ(bench::FileBytes(file), static_cast<long long>(c.bytes.size())) << c.what;
  }
  EXPECT_EQ(bench::DataBytes(dir.path + "/none.kbf"), -1);
  EXPECT_EQ(bench::FileBytes(dir.path + "/none.kbf"), -1);
}

TEST(SetFileTest, WriteOperationWritesItsLines) {
  TempFolder dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string file = dir.path + "/verify.krun";
  // The pairs follow a fixed first line in the order given, one to a line.
  ASSERT_TRUE(bench::WriteOperation(file, {{"operation", "verify"}, {"set", "Bench copy"}}));
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "kestrum operation 1\noperation = verify\nset = Bench copy\n");
  EXPECT_FALSE(bench::WriteOperation(dir.path + "/no/such/folder.krun", {{"operation", "verify"}}));
}

TEST(DaemonTest, StartsOnItsLineAndStops) {
  TempFolder dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string out = dir.path + "/out", err = dir.path + "/err";
  const struct {
    const char* what;
    // exec puts sleep in the shell's place under the same pid, so stopping that pid ends it. In
    // [::1]:80 the port follows the bracket; the colons inside the address must not be taken for
    // its start.
    std::string script;
    int port;
  } kCases[] = {
      {"its line", "echo 'd: listening on 127.0.0.2:4321, certificate AB'; echo more; exec sleep 60", 4321},
      {"a line after a slow start", "sleep 0.2; echo 'd: listening on [::1]:80, certificate AB'; exec sleep 60", 80},
      {"no port", "echo 'd: listening on 127.0.0.2:0, certificate AB'; exec sleep 60", 0},
      {"ended without its line", "echo 'd: cannot listen' >&2; exit 1", 0},
  };
  for (const auto& c : kCases) {
    // Starts at 0, so the -1 expected of a failed start must have been set by StartDaemon.
    pid_t pid = 0;
    const int port = bench::StartDaemon({"/bin/sh", "-c", c.script}, out, err, &pid, 30);
    EXPECT_EQ(port, c.port) << c.what;
    if (c.port == 0) {
      EXPECT_EQ(pid, -1) << c.what;
      continue;
    }
    ASSERT_GT(pid, 0) << c.what;
    EXPECT_EQ(bench::FirstLine(bench::ReadAll(out)).find("d: listening on"), 0u) << c.what;
    bench::StopDaemon(pid);
    // -1 means that no such child is left; 0 would mean it still runs, and the pid itself that
    // nobody had waited for it.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << c.what << ": not reaped";
  }
  // Only the last case writes to its error output, so that one line is what the shared file holds
  // after the loop.
  EXPECT_EQ(bench::ReadAll(err), "d: cannot listen\n");
  EXPECT_EQ(bench::ReadAll(dir.path + "/none"), "");
  EXPECT_EQ(bench::FirstLine("one\ntwo\n"), "one");
  EXPECT_EQ(bench::FirstLine("one"), "one");
}

}  // namespace
