// The run log read from outside: names found as the catalog writes them, the first
// error, and the file's UTF-16 text.
#include "bench/runlogtext.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

TEST(RunLogTextTest, NamesStandWholeInTheirWindowsForm) {
  const std::u16string log =
      u"\t\tError:\n"
      u"\t\tCan't restore Plain\\bulk\\x 18\\notes-2.txt (error -36); it is deselected.\n"
      u"\t\tThe data of Plain\\sizes\\size 1.bin was not taken to its end; it is deselected.\n"
      u"\t\tCan't restore Plain\\names\\forbidden\\a\uF022b.txt (error -36); it is deselected.\n"
      u"\t\tCan't restore Plain/links/last\n"
      u"\t\tCan't restore (Plain\\empty\\e.txt)\n"
      u"\t\tThe information of the folder Plain\\times was not set in full.\n"
      u"\t\tCan't restore Plain\\meta\\end.txt.";
  const struct {
    const char* path;
    bool named;
  } kCases[] = {
      {"bulk/x 18/notes-2.txt", true},
      {"x 18/notes-2.txt", true},  // the end of the path is what the log shows
      {"bulk/x 18/notes-2.tx", false},
      {"bulk/x 18/notes-2.txt.bak", false},
      {"bulk/x 18/otes-2.txt", false},
      {"sizes/size 1.bin", true},
      {"sizes/size 1", false},
      {"names/forbidden/a:b.txt", true},  // ':' as the Windows layer names it
      {"names/forbidden/a b.txt", false},
      {"links/last", true},
      {"empty/e.txt", true},
      {"times", true},
      {"meta/end.txt", true},
      {"meta/end", false},
      {"bulk", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(bench::NamedInLog(log, c.path), c.named) << c.path;
}

TEST(RunLogTextTest, FirstErrorIsTheLineAfterError) {
  EXPECT_EQ(bench::FirstError(u"\t\tStart: Restore\n\t\tError:\n\t\tThe storage set could not be opened (-1,101).\r\n"
                              u"\t\tError:\n\t\tsecond\n"),
            "The storage set could not be opened (-1,101).");
  EXPECT_EQ(bench::FirstError(u"\t\tError:\n\t\tlast line, caf\u00e9"), "last line, caf\xC3\xA9");
  EXPECT_EQ(bench::FirstError(u"\t\tStart: Restore\n"), "no error in the run log");
}

TEST(RunLogTextTest, ReadsUtf16WithoutItsMark) {
  std::string path = ::testing::TempDir() + "runlog-XXXXXX";
  const int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  close(fd);
  // "A\u00e9" after the byte-order mark, then one odd byte that is dropped.
  std::ofstream(path, std::ios::binary) << std::string("\xff\xfe" "A\0\xe9\0" "\x01", 7);
  EXPECT_EQ(bench::ReadRunLog(path), u"A\u00e9");
  unlink(path.c_str());
  EXPECT_EQ(bench::ReadRunLog(path), u"");
}

}  // namespace
