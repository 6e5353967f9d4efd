// The browser's questions: folder structure and a folder's files in column order.
#include <map>

#include "spine/tests/kernel_fixture.h"
#include "tree/treeclass.h"
#include "tree_fixture.h"

namespace {
// The fixture builds one small tree: folder R holds folder D, which holds folder E, and R also
// holds four files. Tests read node refs back from the tree and turn them into a string of names,
// so an order can be compared as text.
class BrowseTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    tree = NewOf(SpineLookup("@gtr"_fc));
    tree->send("Setu"_fc);
    ASSERT_EQ(tree->send("Tnew"_fc, "Rslt"_fc, nullptr), 0);
    TreeNodes& t = *TreeNodeSpace(tree);
    r = t.Add(0, u"R", true, 2);
    d = t.Add(r, u"D", true, 3);
    e = t.Add(d, u"E", true, 4);
    t.SetFlags(e, 0x10, 0);
    const struct {
      const char16_t* name;
      uint64_t size;
    } files[] = {{u"b", 10}, {u"A", 30}, {u"a", 30}, {u"c", 1}};
    for (const auto& f : files) {
      const int32_t n = t.Add(r, f.name, false, t.NextIdentity());
      t.SetFileSize(n, f.size);
      // Files and the sort test translate refs through this map, so a node without an entry would
      // add nothing to the string.
      names[n] = f.name;
    }
  }
  void TearDown() override {
    if (tree) tree->send("Dspo"_fc);
  }
  std::u16string Files(uint32_t key, int32_t order) {
    RNList list;
    EXPECT_EQ(tree->send("TBGS"_fc, r, "tblf"_fc, &list, key, order), 0);
    std::u16string out;
    for (int32_t i = 0; i < list.Count(); ++i) out += names[list.Enum(i)];
    return out;
  }
  ModuleData* tree = nullptr;
  int32_t r = 0, d = 0, e = 0;
  std::map<int32_t, std::u16string> names;
};
}  // namespace

TEST_F(BrowseTest, FolderStructureInTreeOrder) {
  TMemory m;
  ASSERT_EQ(tree->send("TBSH"_fc, &m), 0);
  Bytes want;
  // Each folder gives four words: its ref, the number of files directly in it, its depth and its
  // flags. R counts 4 because folder D is left out.
  for (const uint32_t w : {uint32_t(r), 4u, 0u, 0u, uint32_t(d), 0u, 1u, 0u, uint32_t(e), 0u, 2u, 0x10u}) Add32(want, w);
  const auto* p = static_cast<const uint8_t*>(m.MemPtr());
  EXPECT_EQ(Bytes(p, p + m.GetSize()), want);
}

TEST_F(BrowseTest, FilesInColumnOrder) {
  EXPECT_EQ(Files("tbna"_fc, 1), u"Aabc");
  EXPECT_EQ(Files("tbna"_fc, 2), u"cbaA");
  EXPECT_EQ(Files("tbsz"_fc, 1), u"cbAa");
  // Descending is the exact reverse of ascending, ties included: cbAa becomes aAbc.
  EXPECT_EQ(Files("tbsz"_fc, 2), u"aAbc");
  EXPECT_EQ(Files("tbbd"_fc, 1), u"Aabc");  // a column this class does not compare keeps tree order
  EXPECT_LT(tree->send("Tncp"_fc, d, e), 0);
  RNList list;
  EXPECT_EQ(tree->send("TBGS"_fc, r, "tbld"_fc, &list, "tbna"_fc, 1), kErrNotSupported);
  EXPECT_EQ(tree->send("TBGS"_fc, 0, "tblf"_fc, &list, "tbna"_fc, 1), kTreeBadRef);
}

// 'TBSN' sorts a list of nodes (folders among them) by name or size in place; another
// column is answered as its key, the list as it was; a stale entry changes nothing.
TEST_F(BrowseTest, NodeListsSortByNameOrSize) {
  // D makes the list mixed. By name it follows c, so case only breaks ties; by ascending size it
  // precedes c, whose size is 1.
  names[d] = u"D";
  std::vector<int32_t> given;
  // The map iterates by key, so the list starts in ascending ref order.
  for (const auto& [ref, name] : names) given.push_back(ref);
  const auto sorted = [&](uint32_t key, int32_t order, intptr_t code) {
    RNList list;
    for (int32_t ref : given) EXPECT_EQ(list.Add(ref), 0);
    EXPECT_EQ(tree->send("TBSN"_fc, key, &list, order), code);
    std::u16string out;
    for (int32_t i = 0; i < list.Count(); ++i) out += names[list.Enum(i)];
    return out;
  };
  std::u16string asGiven;
  for (int32_t ref : given) asGiven += names[ref];
  const struct {
    uint32_t key;
    int32_t order;
    intptr_t code;
    std::u16string want;
  } cases[] = {
      {"tbna"_fc, 1, 0, u"AabcD"},          {"tbna"_fc, 2, 0, u"DcbaA"},
      {"tbsz"_fc, 1, 0, u"DcbAa"},          {"tbsz"_fc, 2, 0, u"aAbcD"},
      {"tbbd"_fc, 1, intptr_t("tbbd"_fc), asGiven},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(c.key, c.order, c.code), c.want);
  // The stale ref has no name and adds nothing to the string, so asGiven is still the expected
  // text.
  given.push_back(0x7FFF);
  EXPECT_EQ(sorted("tbna"_fc, 1, kTreeBadRef), asGiven);
}
