// What a verify's result tree becomes: the file's name, and one path a line.
#include <gtest/gtest.h>

#include "oprun.h"
#include "spine/tests/kernel_fixture.h"
#include "tree/treeclass.h"
#include "windows/winfiles.h"

namespace {

TEST(OperationList, TheNameCarriesTheSetAndTheLocalTime) {
  EXPECT_EQ(OperationListName("Sample set", TCalendar(2027, 1, 11, 22, 15, 3).ToDate()),
            "verify-Sample set-2027-01-11-221503.txt");
}

class OperationTree : public KernelTest {};

// Files carrying the mask, in tree order, each from the volume's root; Linux names as
// they were, a backslash and a line feed escaped; folders and other files left out.
TEST_F(OperationTree, MarkedFilesOnePathALine) {
  ModuleData* tree = NewOf(SpineLookup("@gtr"_fc));
  tree->send("Setu"_fc);
  ASSERT_EQ(tree->send("Tnew"_fc, "Rslt"_fc, nullptr), 0);
  TreeNodes& t = *TreeNodeSpace(tree);
  const int32_t root = t.Add(0, u"Results", true, 1);
  const int32_t d = t.Add(root, u"docs", true, 2);
  const int32_t deep = t.Add(d, WinNameToWide("b\\c"), true, 3);
  const struct {
    int32_t folder;
    std::u16string name;
    uint32_t flags;
  } files[] = {{root, u"top.txt", 1}, {d, u"kept.txt", 0}, {d, WinNameToWide("line\nfeed"), 1},
               {deep, u"caf\u00e9", 3}};
  for (const auto& f : files) t.SetFlags(t.Add(f.folder, f.name, false, t.NextIdentity()), f.flags, 0);
  t.SetFlags(d, 1, 0);
  EXPECT_EQ(OperationTreeLines(tree, 1), "/top.txt\n/docs/line\\nfeed\n/docs/b\\\\c/caf\xc3\xa9\n");
  EXPECT_EQ(OperationTreeLines(tree, 2), "/docs/b\\\\c/caf\xc3\xa9\n");
  EXPECT_EQ(OperationTreeLines(nullptr, 1), "");
  tree->send("Dspo"_fc);
}

}  // namespace
