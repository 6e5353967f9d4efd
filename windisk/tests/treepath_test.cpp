// Paths of PC tree nodes: made with 'Tmph', found again with 'Tpth'.
#include <gtest/gtest.h>

#include "spine/tests/kernel_fixture.h"
#include "tree/treeclass.h"
#include "windisk/treefat.h"

namespace {
// Checks that the path text made from a tree node leads back to that same node. A test builds a
// tree, adds folders and files below its root folder, gets their paths through Path and looks the
// text up through Find. The tree and the reference of its root folder live in the fixture, so
// Build must run before anything that uses top. References below zero are folders, those above
// zero are files, and 0 from a lookup means that nothing matched.
class PcPathTest : public KernelTest {
 protected:
  // An NTFS tree rooted at raw, labelled LABEL, root folder "R".
  void Build(const char16_t* raw) {
    tree = NewOf(SpineLookup("@tnt"_fc));
    tree->send("Setu"_fc);
    ASSERT_EQ(tree->send("Tnew"_fc, "Disk"_fc, nullptr), 0);
    TString root(raw), empty, label(u"LABEL");
    tree->send("Tsrp"_fc, &root, &empty, &empty, 0);
    tree->send("TSVL"_fc, &label);
    TString r(u"R");
    top = int32_t(tree->send("Tadd"_fc, 0, &r, 2, 0));
    ASSERT_LT(top, 0);
  }
  void TearDown() override {
    if (tree) tree->send("Dspo"_fc);
  }
  int32_t Folder(int32_t parent, const std::u16string& name) {
    TString n(name);
    return int32_t(tree->send("Tadd"_fc, parent, &n, uint32_t(tree->send("Tnid"_fc)), 0));
  }
  int32_t File(int32_t parent, const std::u16string& name, uint64_t position = 0) {
    TString n(name);
    const int32_t f = int32_t(tree->send("tadf"_fc, parent, &n, -1));
    TreeNodeSpace(tree)->SetWide(f, treefmt::kPosition, position);
    return f;
  }
  std::u16string Path(int32_t ref, uint32_t flags, int* count = nullptr) {
    TString out;
    const int n = int(tree->send("Tmph"_fc, ref, &out, flags));
    if (count) *count = n;
    return out.Str();
  }
  // The 64-bit position travels as two 32-bit words, low half first. Position 0 accepts any
  // version of the name.
  int32_t Find(int32_t start, const std::u16string& path, uint64_t position = 0) {
    return int32_t(tree->send("Tpth"_fc, start, path.data(), int32_t(path.size()), uint32_t(position),
                              uint32_t(position >> 32)));
  }
  ModuleData* tree = nullptr;
  int32_t top = 0;
};
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }
}  // namespace

TEST_F(PcPathTest, FlagsGiveTheRootPathOrTheLabel) {
  const struct {
    const char16_t* raw;
    uint32_t flags;
    const char16_t* want;
    int count;
  } cases[] = {
      {u"C:\\", 0, u"\\Dir\\a.txt", 3}, {u"C:\\", 2, u"C:\\Dir\\a.txt", 3},
      {u"C:\\", 6, u"LABEL\\Dir\\a.txt", 3}, {u"C:", 0, u"C:\\Dir\\a.txt", 3},
      {u"\\\\server\\share", 2, u"\\\\server\\share\\Dir\\a.txt", 4},
  };
  for (const auto& c : cases) {
    Build(c.raw);
    const int32_t f = File(Folder(top, u"Dir"), u"a.txt");
    int count = 0;
    EXPECT_EQ(Path(f, c.flags, &count), c.want) << Narrow(c.raw) << " " << c.flags;
    EXPECT_EQ(count, c.count) << Narrow(c.raw) << " " << c.flags;
    // The lookup uses the flags 2 path whatever flags the case tests, since that form carries the
    // root path.
    EXPECT_EQ(Find(0, Path(f, 2)), f) << Narrow(c.raw);
    // Build overwrites the pointer, so each tree is disposed of here; the null keeps TearDown from
    // disposing of the last one twice.
    tree->send("Dspo"_fc);
    tree = nullptr;
  }
}

TEST_F(PcPathTest, EveryNameRoundTripsToItsNode) {
  Build(u"D:\\");
  const std::u16string longName(255, u'n');
  const std::u16string privateUse = u"\uE000\uF8FF.dat";
  std::vector<int32_t> nodes;
  // These folders differ only in case, as do the files x and X in each, so a lookup that folded
  // case would return the wrong node.
  for (const char16_t* folder : {u"Data", u"data", u"DATA"}) {
    const int32_t d = Folder(top, folder);
    nodes.push_back(d);
    nodes.push_back(File(d, u"x"));
    nodes.push_back(File(d, u"X"));
  }
  const int32_t deep = Folder(nodes[0], longName);
  nodes.push_back(deep);
  nodes.push_back(File(deep, longName));
  nodes.push_back(File(deep, privateUse));
  nodes.push_back(Folder(deep, u"\uE001"));
  for (int32_t n : nodes) {
    const std::u16string p = Path(n, 2);
    EXPECT_EQ(Find(0, p), n) << Narrow(p);
    if (n < 0) {
      EXPECT_EQ(p.back(), u'\\');
      EXPECT_EQ(Find(n, Path(n, 2)), n) << "a folder's own path";
    }
  }
  EXPECT_EQ(Path(nodes[1], 2), u"D:\\Data\\x");
  EXPECT_EQ(Find(0, u"D:\\dATA\\x"), 0);
  EXPECT_EQ(Find(0, u"C:\\Data\\x"), 0);
}

TEST_F(PcPathTest, VersionsAreToldApartByStoragePosition) {
  Build(u"C:\\");
  const int32_t d = Folder(top, u"D");
  const int32_t v10 = File(d, u"v", 10), v20 = File(d, u"v", 20), v30 = File(d, u"v", 30);
  // These neighbours share positions 20 and 30 with versions of v, so matching by position alone
  // would not be enough.
  File(d, u"u", 20);
  File(d, u"w", 30);
  EXPECT_EQ(Find(0, u"C:\\D\\v", 10), v10);
  EXPECT_EQ(Find(0, u"C:\\D\\v", 20), v20);
  EXPECT_EQ(Find(0, u"C:\\D\\v", 30), v30);
  const int32_t any = Find(0, u"C:\\D\\v", 0);
  EXPECT_TRUE(any == v10 || any == v20 || any == v30);
  // An unknown position finds nothing rather than the nearest version.
  EXPECT_EQ(Find(0, u"C:\\D\\v", 99), 0);
  EXPECT_EQ(Find(0, u"C:\\D\\"), d);
  EXPECT_EQ(Find(0, u"C:\\D"), d);
}

TEST_F(PcPathTest, EmptyTreeHasNoPath) {
  tree = NewOf(SpineLookup("@tft"_fc));
  tree->send("Setu"_fc);
  ASSERT_EQ(tree->send("Tnew"_fc, "Disk"_fc, nullptr), 0);
  int count = -1;
  EXPECT_EQ(Path(0, 2, &count), u"");
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Find(0, u"x"), 0);
}
