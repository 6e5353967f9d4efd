// The PC trees' browser columns, with the host's texts.
#include <gtest/gtest.h>

#include <memory>

#include "spine/tests/kernel_fixture.h"
#include "texts.h"
#include "tree/treeclass.h"
#include "windisk/treefat.h"

namespace {
class PcBrowseTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    HostTextsInstall();
    tree = NewOf(SpineLookup("@tnt"_fc));
    tree->send("Setu"_fc);
    ASSERT_EQ(tree->send("Tnew"_fc, "Disk"_fc, nullptr), 0);
    TString r(u"R"), f(u"f.txt"), g(u"g");
    root = int32_t(tree->send("Tadd"_fc, 0, &r, 2, 0));
    file = int32_t(tree->send("tadf"_fc, root, &f, -1));
    bare = int32_t(tree->send("tadf"_fc, root, &g, -1));
    ASSERT_GT(bare, 0);
    // f.txt: attributes 0x27, written 2026-03-04 05:06:07, backed up 2025-12-31 23:59.
    std::unique_ptr<TreeNodeInfo> info(FromWord<TreeNodeInfo*>(tree->send("TnAl"_fc)));
    ASSERT_EQ(tree->send("Tfet"_fc, file, info.get()), 0);
    info->words[1] = 0x27;
    info->date = TTreeDate::FromTDate(TCalendar(2025, 12, 31, 23, 59).ToDate());
    static_cast<VFatFileInfo*>(info->file)->times.lastWrite = TCalendar(2026, 3, 4, 5, 6, 7).ToDate().ToFileTime();
    ASSERT_EQ(tree->send("Tstf"_fc, info.get()), file);
  }
  void TearDown() override {
    if (tree) tree->send("Dspo"_fc);
    RMSetTextSource(nullptr);
  }
  ModuleData* tree = nullptr;
  int32_t root = 0, file = 0, bare = 0;
};
}  // namespace

TEST_F(PcBrowseTest, ColumnsAndTheirTitles) {
  RNList list;
  list.Add(7);
  ASSERT_EQ(tree->send("TBCL"_fc, &list), 0);
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(uint32_t(list.Enum(0)), "tbbd"_fc);
  EXPECT_EQ(uint32_t(list.Enum(1)), "tbmd"_fc);
  EXPECT_EQ(uint32_t(list.Enum(2)), "tbfa"_fc);
  const struct {
    uint32_t key;
    intptr_t answer;
    const char16_t* title;
    const char16_t* sample;
    int32_t number;
  } cases[] = {
      {"tbbd"_fc, 0, u"Backup date", u"0000-00-00 00:00", 3},
      {"tbmd"_fc, 0, u"Modified", u"0000-00-00 00:00", 3},
      {"tbfa"_fc, 0, u"Attributes", u"RHSA", 1},
      {"tbna"_fc, intptr_t("tbna"_fc), u"keep", u"keep", -5},
  };
  for (const auto& c : cases) {
    TString title(u"keep"), sample(u"keep");
    int32_t number = -5;
    EXPECT_EQ(tree->send("TBCI"_fc, c.key, &title, &sample, &number), c.answer);
    EXPECT_EQ(title.Str(), c.title);
    EXPECT_EQ(sample.Str(), c.sample);
    EXPECT_EQ(number, c.number);
  }
}

TEST_F(PcBrowseTest, NodeTexts) {
  const struct {
    uint32_t key;
    int32_t ref;
    intptr_t answer;
    const char16_t* text;
    int32_t number;
  } cases[] = {
      {"tbfa"_fc, file, 0, u"RHSA", 2},
      {"tbbd"_fc, file, 0, u"2025-12-31 23:59", 2},
      {"tbmd"_fc, file, 0, u"2026-03-04 05:06", 2},
      {"tbbd"_fc, bare, 0, u"", 2},  // never set
      {"tbmd"_fc, bare, 0, u"", 2},
      {"tbfa"_fc, bare, 0, u"", 2},
      {"tbbd"_fc, root, 0, u"", 2},  // folders show nothing
      {"tbfa"_fc, root, 0, u"", 2},
      {"tbmd"_fc, 0, 0, u"", 2},
      {"tbmd"_fc, 999, kTreeBadRef, u"", 2},
      {"tbna"_fc, file, intptr_t("tbna"_fc), u"keep", -5},
  };
  for (const auto& c : cases) {
    TString text(u"keep");
    int32_t number = -5;
    EXPECT_EQ(tree->send("TBNT"_fc, c.key, c.ref, &text, &number), c.answer) << c.ref;
    EXPECT_EQ(text.Str(), c.text) << c.ref;
    EXPECT_EQ(number, c.number) << c.ref;
  }
}
