// The export: its text, appending, and stopping when the progress says so.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "spine/dork.h"
#include "spine/tests/kernel_fixture.h"
#include "tree/treeclass.h"

namespace {
// The handler the stop test installs for 'PgPl'; its nonzero result is expected back from 'TExp'
// unchanged.
intptr_t stopNow(ModuleData*, intptr_t) { return -1201; }

class ExportTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    std::string tmpl = testing::TempDir() + "treexp-XXXXXX";
    // mkdtemp replaces the XXXXXX inside tmpl itself, so dir may be copied from it only
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    tree = NewOf(SpineLookup("@gtr"_fc));
    tree->send("Setu"_fc);
    ASSERT_EQ(tree->send("Tnew"_fc, "Rslt"_fc, nullptr), 0);
    file = NewOf(gDorkClass);
    file->send("Setu"_fc);
    const TFileLoc loc(TString::FromUtf8(dir + "/export.txt"));
    ASSERT_EQ(file->send("FCrt"_fc, &loc), 0);
  }
  // Runs even when an ASSERT in SetUp failed, so either object may still be null here.
  void TearDown() override {
    if (file) file->send("Dspo"_fc);
    if (tree) tree->send("Dspo"_fc);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // The file's units, closed first.
  std::u16string Text() {
    file->send("FClo"_fc);
    std::ifstream in(dir + "/export.txt", std::ios::binary);
    const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string s;
    // Joins byte pairs low byte first, so FF FE reads as U+FEFF; an odd last byte is dropped.
    for (size_t i = 0; i + 1 < b.size(); i += 2) s += char16_t(uint8_t(b[i]) | uint8_t(b[i + 1]) << 8);
    return s;
  }
  std::string dir;
  ModuleData* tree = nullptr;
  ModuleData* file = nullptr;
};
}  // namespace

TEST_F(ExportTest, LinesInTreeOrderAppended) {
  TreeNodes& t = *TreeNodeSpace(tree);
  const int32_t r = t.Add(0, u"R", true, 2);
  const int32_t d = t.Add(r, u"D", true, 3);
  t.SetFileSize(t.Add(d, u"b", false, 4), 1234);
  // Added after D but expected before it: the export lists R's children in the tree's order, not
  // in the order of the Add calls.
  t.SetFileSize(t.Add(r, u"a \uE000", false, 5), 5);
  const TString first(u"Session 1"), second(u"Session 2");
  ASSERT_EQ(tree->send("TExp"_fc, file, 0, &first, nullptr), 0);
  ASSERT_EQ(tree->send("TExp"_fc, file, 0, &second, nullptr), 0);
  // Folders end in a backslash and carry no size; files have a tab and their size.
  const std::u16string once = u"R\\\r\nR\\a \uE000\t5\r\nR\\D\\\r\nR\\D\\b\t1234\r\n";
  // The byte order mark stands once, at the start: the second export appends its title and lines
  // without another.
  EXPECT_EQ(Text(), u"\uFEFFSession 1\r\n" + once + u"Session 2\r\n" + once);
  EXPECT_EQ(tree->send("TGVR"_fc), 0);
}

TEST_F(ExportTest, StopsWhenTheProgressSaysSo) {
  TreeNodes& t = *TreeNodeSpace(tree);
  const int32_t r = t.Add(0, u"R", true, 2);
  // Names repeat after 26 files, while the last argument stays distinct, 10 to 309.
  for (int i = 0; i < 300; ++i) t.Add(r, u"f" + std::u16string(1, char16_t(u'A' + i % 26)), false, 10 + i);
  ClassData* cls = Subclass(Root());
  ModDefine(cls, "PgPl"_fc, Hnd<stopNow>);
  ModuleData* progress = NewOf(cls);
  const TString title(u"T");
  EXPECT_EQ(tree->send("TExp"_fc, file, 0, &title, progress), -1201);
  progress->send("Dspo"_fc);
  EXPECT_EQ(tree->send("TExp"_fc, nullptr, 0, &title, nullptr), kErrInvalidFile);
}
