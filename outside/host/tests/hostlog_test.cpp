// The host's debug log file.
#include "hostlog.h"

#include <sys/stat.h>

#include <thread>
#include <vector>

#include "hosttest.h"
#include "spine/debuglog.h"

namespace {

// A final line without a newline still counts, and a trailing newline adds no empty entry.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Lines carry a UTC time stamp, then the text.
std::string TextOf(const std::string& line) {
  // Cuts after the first "Z ", so a stamped "...Z later" gives "later"; a line without a stamp
  // gets a prefix that makes the comparison fail.
  size_t z = line.find("Z ");
  return z == std::string::npos ? "<no stamp> " + line : line.substr(z + 2);
}

TEST(HostLog, OneLineForEachDebuggerLineAndLogLine) {
  TempFolder tmp;
  std::string path = tmp.path + "/debug.log";
  ASSERT_EQ(HostLogOpen(path), 0);
  DebuggerString(TString(u"#2> "));
  DebuggerString(TString(u"joined\n"));
  DebuggerString(TString(u"two\nlines\n"));
  // Another thread's pieces do not mix with this one's.
  DebuggerString(TString(u"#3> mine "));
  // Joining here fixes the order: "theirs" is complete while "#3> mine " still waits for its
  // newline, so it comes first in the file.
  std::thread([] { DebuggerString(TString(u"theirs\n")); }).join();
  DebuggerString(TString(u"too\n"));
  TString word = TString::FromUtf8("\xc3\xa9t\xc3\xa9");
  // This one call accounts for two of the expected lines, one starting "#0> " and one "[log] ".
  DebugLogf(0x300, "level %d of %s", 0, &word);
  DebuggerString(TString(u"unfinished"));
  // Closing must write out the pending "unfinished", which never got a newline.
  HostLogClose();
  DebuggerString(TString(u"after close\n"));  // back to stderr

  std::vector<std::string> texts;
  for (const std::string& l : Lines(path)) texts.push_back(TextOf(l));
  EXPECT_EQ(texts, (std::vector<std::string>{"#2> joined", "two", "lines", "theirs", "#3> mine too",
                                             "#0> level 0 of \xc3\xa9t\xc3\xa9",
                                             "[log] level 0 of \xc3\xa9t\xc3\xa9", "unfinished"}));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HostLog, AppendsAndFailsOnABadPath) {
  TempFolder tmp;
  std::string path = tmp.path + "/debug.log";
  WriteFile(path, "earlier\n");
  ASSERT_EQ(HostLogOpen(path), 0);
  DebuggerString(TString(u"later\n"));
  HostLogClose();
  std::vector<std::string> lines = Lines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier");
  EXPECT_EQ(TextOf(lines[1]), "later");
  // Opening does not create the absent folder.
  EXPECT_EQ(HostLogOpen(tmp.path + "/missing/debug.log"), -1);
}

}  // namespace
