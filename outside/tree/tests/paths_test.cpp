// Paths of nodes and nodes of paths.
#include "tree_fixture.h"

using namespace treefmt;

namespace {
// Each folder precedes what it holds. Names differing only in case sit side by side, and U+F05C is
// an ordinary name character, not the separator.
const std::vector<std::u16string> kPaths = {
    u"Dir\\",          u"Dir\\a.txt",   u"Dir\\Sub\\",        u"Dir\\Sub\\deep\\", u"Dir\\Sub\\deep\\x\\",
    u"Dir\\Sub\\deep\\x\\y", u"data",   u"Data",              u"DATA\\",           u"DATA\\in",
    u"\uF03Aname",     u"a\uF05Cb",     u"dir\\",             u"dir\\A.TXT",       u"Dir\\Sub\\e",
};
}  // namespace

TEST(TreePaths, MakeAndFindAgree) {
  SmallTree s(kPaths);
  for (const auto& [p, ref] : s.refs) {
    std::u16string made;
    TreeMakePath(s.t, ref, 2, &made);
    // Flag 2 leaves out the root's name, so the made path equals the key the node was added under.
    EXPECT_EQ(made, p);
    EXPECT_EQ(TreeFindPath(s.t, 0, made, 0), ref) << std::string(p.begin(), p.end());
  }
  std::u16string out;
  // The result counts the names on the path, root included: R, Dir, Sub, deep, x, y make 6.
  EXPECT_EQ(TreeMakePath(s.t, s[u"Dir\\Sub\\deep\\x\\y"], 0, &out), 6);
  EXPECT_EQ(out, u"R\\Dir\\Sub\\deep\\x\\y");
  // Reference 0 stands for the root.
  EXPECT_EQ(TreeMakePath(s.t, 0, 0, &out), 1);
  EXPECT_EQ(out, u"R\\");
  // Near misses find nothing.
  for (const char16_t* miss : {u"DIR\\a.txt", u"Dir\\a.txt\\", u"Dir\\A.txt", u"Dir\\\\a.txt", u"Dir\\nope\\x",
                               u"data\\in", u"\uF03A"})
    EXPECT_EQ(TreeFindPath(s.t, 0, miss, 0), 0) << std::string(miss, miss + 3);
  // From a folder: a bare name, or a path starting with the folder's own name.
  EXPECT_EQ(TreeFindPath(s.t, s[u"Dir\\"], u"a.txt", 0), s[u"Dir\\a.txt"]);
  EXPECT_EQ(TreeFindPath(s.t, s[u"Dir\\"], u"Dir\\Sub\\e", 0), s[u"Dir\\Sub\\e"]);
  // A longer path must begin with the start folder's own name, so Sub\e fails where Dir\Sub\e
  // works.
  EXPECT_EQ(TreeFindPath(s.t, s[u"Dir\\"], u"Sub\\e", 0), 0);
  EXPECT_EQ(TreeFindPath(s.t, s[u"Dir\\a.txt"], u"x", 0), 0);
}

TEST(TreePaths, RootPaths) {
  struct Case {
    const char16_t* raw;
    const char16_t* root;
    uint32_t flags;
    const char16_t* want;
  } cases[] = {
      {u"C:\\", u"C:\\", 0, u"\\Dir\\a.txt"},
      {u"C:\\", u"C:\\", 2, u"C:\\Dir\\a.txt"},
      {u"C:\\", u"C:\\", 6, u"LABEL\\Dir\\a.txt"},
      {u"C:", u"C:\\", 0, u"C:\\Dir\\a.txt"},
      {u"\\\\server\\share\\", u"\\\\server\\share\\", 2, u"\\\\server\\share\\Dir\\a.txt"},
      {u"", u"", 2, u"Dir\\a.txt"},
  };
  for (const Case& c : cases) {
    SmallTree s({u"Dir\\", u"Dir\\a.txt"});
    ASSERT_EQ(s.t.SetString(kTreeRawRootPath, c.raw), 0);
    ASSERT_EQ(s.t.SetString(kTreeRootPath, c.root), 0);
    ASSERT_EQ(s.t.SetString(kTreeVolumeName, u"LABEL"), 0);
    std::u16string out;
    TreeMakePath(s.t, s[u"Dir\\a.txt"], c.flags, &out);
    EXPECT_EQ(out, c.want);
    if (c.flags == 2) {
      EXPECT_EQ(TreeFindPath(s.t, 0, out, 0), s[u"Dir\\a.txt"]);
      TreeMakePath(s.t, s[u"Dir\\"], 2, &out);
      EXPECT_EQ(TreeFindPath(s.t, 0, out, 0), s[u"Dir\\"]);
      // A full path also resolves from a folder below the root, with or without its last
      // backslash.
      EXPECT_EQ(TreeFindPath(s.t, s[u"Dir\\"], out, 0), s[u"Dir\\"]);
      out.pop_back();
      EXPECT_EQ(TreeFindPath(s.t, s[u"Dir\\"], out, 0), s[u"Dir\\"]);
    }
  }
  SmallTree s({u"Data\\", u"Data\\x"});
  ASSERT_EQ(s.t.SetString(kTreeRawRootPath, u"D:\\Data"), 0);
  // Data\x exists here, but the drive differs from the stored one, so nothing may match.
  EXPECT_EQ(TreeFindPath(s.t, 0, u"C:\\Data\\x", 0), 0);
  TreeNodes empty;
  ASSERT_EQ(empty.Init(0, TTreeDate{}), 0);
  // Old text shows that the output is cleared even when there is no root.
  std::u16string out = u"old";
  EXPECT_EQ(TreeMakePath(empty, 0, 2, &out), 0);
  EXPECT_EQ(out, u"");
  EXPECT_EQ(TreeFindPath(empty, 0, u"x", 0), 0);
}

TEST(TreePaths, VersionsByPosition) {
  SmallTree s({u"D\\"});
  int32_t v[3];
  for (int i = 0; i < 3; ++i) {
    v[i] = s.t.Add(s[u"D\\"], u"v", false, s.t.NextIdentity());
    // Positions are 10, 20 and 30.
    s.t.SetWide(v[i], kPosition, 10 * (i + 1));
  }
  EXPECT_EQ(TreeFindPath(s.t, 0, u"D\\v", 20), v[1]);
  EXPECT_EQ(TreeFindPath(s.t, 0, u"D\\v", 30), v[2]);
  // Position 0 takes the first version; an unmatched one such as 99 does not fall back to it.
  EXPECT_EQ(TreeFindPath(s.t, 0, u"D\\v", 0), v[0]);
  EXPECT_EQ(TreeFindPath(s.t, 0, u"D\\v", 99), 0);
}
