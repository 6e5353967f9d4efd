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

namespace {
// Files whose columns order differently; each file's backup date, last write,
// attributes and size.
class PcSortTest : public PcBrowseTest {
 protected:
  void SetUp() override {
    PcBrowseTest::SetUp();
    const uint64_t early = TCalendar(2026, 1, 1, 8, 0, 0).ToDate().ToFileTime();
    const uint64_t late = TCalendar(2026, 1, 2, 8, 0, 0).ToDate().ToFileTime();
    a = Add(u"a", 0x1, TCalendar(2025, 1, 1, 0, 0).ToDate(), late, 30);    // R
    b = Add(u"b", 0x20, TCalendar(2025, 1, 2, 0, 0).ToDate(), late, 10);   // A
    c = Add(u"c", 0x21, TCalendar(2025, 1, 3, 0, 0).ToDate(), early, 20);  // RA
    d = Add(u"D", 0, TDate(), 0, 10);
  }
  int32_t Add(const char16_t* name, uint32_t attributes, const TDate& backup, uint64_t lastWrite, uint64_t size) {
    TString n(name);
    const int32_t ref = int32_t(tree->send("tadf"_fc, root, &n, -1));
    std::unique_ptr<TreeNodeInfo> info(FromWord<TreeNodeInfo*>(tree->send("TnAl"_fc)));
    EXPECT_EQ(tree->send("Tfet"_fc, ref, info.get()), 0);
    info->words[1] = attributes;
    info->date = TTreeDate::FromTDate(backup);
    info->file->size = size;
    static_cast<VFatFileInfo*>(info->file)->times.lastWrite = lastWrite;
    EXPECT_EQ(tree->send("Tstf"_fc, info.get()), ref);
    return ref;
  }
  // The list {a, b, c, d} sorted by key in order: the answer, and the list.
  std::pair<intptr_t, std::vector<int32_t>> Sorted(uint32_t key, int32_t order) {
    RNList list;
    for (int32_t r : {a, b, c, d}) list.Add(r);
    const intptr_t answer = tree->send("TBSN"_fc, key, &list, order);
    std::vector<int32_t> out;
    for (int32_t i = 0; i < list.Count(); ++i) out.push_back(list.Enum(i));
    return {answer, out};
  }
  int32_t a = 0, b = 0, c = 0, d = 0;
};
}  // namespace

// Each column sorts rising and falling: dates with ties by name, attributes by their
// letters, name and size by the tree library; another key leaves the list as it was.
TEST_F(PcSortTest, SortsByEachColumn) {
  const struct {
    uint32_t key;
    std::vector<int32_t> rising;
  } cases[] = {
      {"tbbd"_fc, {d, a, b, c}},  // no backup date first
      {"tbmd"_fc, {d, c, a, b}},  // a and b written at once: by name
      {"tbfa"_fc, {d, b, a, c}},  // "", "A", "R", "RA"
      {"tbna"_fc, {a, b, c, d}},
      {"tbsz"_fc, {b, d, c, a}},  // b and D of 10 bytes: by name
  };
  for (const auto& k : cases) {
    EXPECT_EQ(Sorted(k.key, 1), std::make_pair(intptr_t(0), k.rising)) << k.key;
    const std::vector<int32_t> falling(k.rising.rbegin(), k.rising.rend());
    EXPECT_EQ(Sorted(k.key, 2), std::make_pair(intptr_t(0), falling)) << k.key;
  }
  EXPECT_EQ(Sorted("xxxx"_fc, 1), std::make_pair(intptr_t("xxxx"_fc), std::vector<int32_t>{a, b, c, d}));
  RNList bad;
  bad.Add(a);
  bad.Add(777);
  EXPECT_EQ(tree->send("TBSN"_fc, "tbmd"_fc, &bad, 1), kTreeBadRef);
  EXPECT_EQ(bad.Enum(0), a);
}

// 'TBNC' answers each column's comparison; the comparisons by date fall back on the
// names, exactly.
TEST_F(PcSortTest, Comparisons) {
  const struct {
    uint32_t sel;
    intptr_t key;
    int32_t x, y;
    intptr_t answer;
  } cases[] = {
      {"TBNC"_fc, intptr_t("tbbd"_fc), a, b, -1}, {"TBNC"_fc, intptr_t("tbbd"_fc), c, a, 1},
      {"TBNC"_fc, intptr_t("tbmd"_fc), a, c, 1},  {"TBNC"_fc, intptr_t("tbmd"_fc), a, b, -1},
      {"TBNC"_fc, intptr_t("tbfa"_fc), a, b, 1},  {"TBNC"_fc, intptr_t("tbfa"_fc), a, a, 0},
      {"TBNC"_fc, intptr_t("tbna"_fc), a, b, 0},  {"TBNC"_fc, intptr_t("xxxx"_fc), a, b, 0},
  };
  for (const auto& k : cases) EXPECT_EQ(tree->send(k.sel, k.key, k.x, k.y), k.answer) << k.key << " " << k.x;
  EXPECT_EQ(tree->send("Tdcp"_fc, b, a), 1);  // same time: "b" after "a"
  EXPECT_EQ(tree->send("Tbcp"_fc, d, d), 0);
  EXPECT_EQ(tree->send("TAtC"_fc, root, d), 0);  // a folder has no letters
}
