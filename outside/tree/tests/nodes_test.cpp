// Adding, finding, removing and walking nodes.
#include <random>
#include <unordered_map>

#include "tree_fixture.h"

using namespace treefmt;

namespace {
std::vector<std::u16string> ChildNames(const TreeNodes& t, int32_t f) {
  std::vector<std::u16string> out;
  for (uint32_t i = 0; i < t.ChildCount(f); ++i) out.push_back(t.Name(t.Child(f, i)));
  return out;
}
}  // namespace

TEST(TreeNodes, ChildrenFilesFirstInNameOrder) {
  SmallTree s({u"b", u"Sub\\", u"a", u"data", u"Data", u"sub2\\", u"C", u"Data\\"});
  const int32_t root = s[u""];
  EXPECT_EQ(ChildNames(s.t, root),
            (std::vector<std::u16string>{u"a", u"b", u"C", u"Data", u"data", u"Data", u"Sub", u"sub2"}));
  EXPECT_EQ(s.t.FileCount(root), 5u);
  EXPECT_EQ(s.t.ChildCount(root), 8u);
  EXPECT_EQ(s.t.FileAt(root, 4), s[u"data"]);
  EXPECT_EQ(s.t.FileAt(root, 5), 0);
  EXPECT_EQ(s.t.Child(root, 8), 0);
  // Case-only siblings stay distinct; a file and a folder may share a name.
  EXPECT_EQ(s.t.Find(root, u"Data", false), s[u"Data"]);
  EXPECT_EQ(s.t.Find(root, u"data", false), s[u"data"]);
  EXPECT_EQ(s.t.Find(root, u"Data", true), s[u"Data\\"]);
  EXPECT_EQ(s.t.Find(root, u"DATA", false), 0);
  EXPECT_EQ(s.t.Find(root, u"sub", true), 0);
  EXPECT_LT(s[u"Sub\\"], 0);
  EXPECT_GT(s[u"a"], 0);
}

TEST(TreeNodes, RefusedAdds) {
  SmallTree s({u"f", u"D\\"});
  int code = 0;
  EXPECT_EQ(s.t.Add(s[u"f"], u"x", false, 9, 0, &code), 0);
  EXPECT_EQ(code, kTreeBadRef);      // a file holds nothing
  EXPECT_EQ(s.t.Add(-s[u"f"], u"x", false, 9, 0, &code), 0);
  EXPECT_EQ(code, kTreeBadRef);     // a file's number as a folder
  EXPECT_EQ(s.t.Add(0, u"R2", true, 9, 0, &code), 0);
  EXPECT_EQ(code, kTreeBadRef);            // a second root
  EXPECT_EQ(s.t.Add(s[u"D\\"], u"", false, 9, 0, &code), 0);
  EXPECT_EQ(code, kTreeBadRef);     // no name
  EXPECT_EQ(s.t.Add(-999, u"x", false, 9, 0, &code), 0);
  EXPECT_EQ(code, kTreeBadRef);
  TreeNodes empty;
  ASSERT_EQ(empty.Init(0, TTreeDate{}), 0);
  EXPECT_EQ(empty.Add(0, u"f", false, 9, 0, &code), 0);
  EXPECT_EQ(code, kTreeBadRef);          // the root is a folder
  EXPECT_EQ(empty.Root(), 0);
}

TEST(TreeNodes, ReferencesStayAcrossRemoval) {
  SmallTree s({u"A\\", u"A\\x", u"A\\B\\", u"A\\B\\y", u"z", u"C\\", u"C\\w"});
  const uint64_t idW = s.t.Identity(s[u"C\\w"]);
  ASSERT_EQ(s.t.Remove(s[u"A\\"]), 0);
  for (const char16_t* gone : {u"A\\", u"A\\x", u"A\\B\\", u"A\\B\\y"}) EXPECT_FALSE(s.t.Valid(s[gone]));
  for (const char16_t* kept : {u"z", u"C\\", u"C\\w"}) EXPECT_TRUE(s.t.Valid(s[kept]));
  EXPECT_EQ(s.t.Name(s[u"C\\w"]), u"w");
  EXPECT_EQ(s.t.Parent(s[u"C\\w"]), s[u"C\\"]);
  EXPECT_EQ(s.t.ByIdentity(idW), s[u"C\\w"]);
  EXPECT_EQ(s.t.ChildCount(s[u""]), 2u);
  EXPECT_EQ(s.t.Remove(s[u"A\\"]), kTreeBadRef);
  // A new node takes a freed number; the kept ones keep theirs.
  const int32_t n = s.t.Add(s[u""], u"new", false, 99);
  EXPECT_GT(n, 0);
  EXPECT_EQ(s.t.Find(s[u"C\\"], u"w", false), s[u"C\\w"]);
  EXPECT_EQ(s.t.Remove(s[u""]), 0);
  EXPECT_EQ(s.t.Root(), 0);
  EXPECT_EQ(s.t.ByIdentity(idW), 0);
}

TEST(TreeNodes, FolderListPreorder) {
  SmallTree s({u"b\\", u"a\\", u"a\\q\\", u"a\\f", u"a\\f2", u"b\\p\\"});
  const DirPairList& l = s.t.Folders();
  ASSERT_EQ(l.size(), 5u);
  const int32_t want[] = {s[u""], s[u"a\\"], s[u"a\\q\\"], s[u"b\\"], s[u"b\\p\\"]};
  const uint32_t depth[] = {0, 1, 2, 1, 2}, files[] = {0, 2, 0, 0, 0};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(l[i].ref, want[i]);
    EXPECT_EQ(l[i].depth, depth[i]);
    EXPECT_EQ(l[i].files, files[i]);
  }
  EXPECT_EQ(s.t.FolderAt(5), 0);
  s.Add(u"b\\c\\");
  EXPECT_EQ(s.t.FolderCount(), 6u);
  EXPECT_EQ(s.t.FolderAt(4), s[u"b\\c\\"]);
}

TEST(TreeNodes, FetchGivesTheHeadWords) {
  SmallTree s({u"D\\", u"D\\f"});
  const int32_t f = s[u"D\\f"], d = s[u"D\\"];
  s.t.SetFlags(f, 0x42, 0);
  s.t.SetWide(f, kMatchId, 0x1111222233334444ULL);
  s.t.SetWide(f, kPosition, 0x500000001ULL);
  s.t.SetWide(f, kLength, 0x600000002ULL);
  s.t.SetWide(f, kIdentity, 0x700000003ULL);
  s.t.SetFileSize(f, 12345);
  TreeFileInfo fi;
  TreeDirInfo di;
  TreeNodeInfo info;
  info.file = &fi;
  info.dir = &di;
  ASSERT_EQ(s.t.Fetch(f, &info), 0);
  const uint32_t want[13] = {1, 0, 0x42, uint32_t(d), 3, 7, 0x33334444, 0x11112222, uint32_t(f), 1, 5, 2, 6};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(info.words[i], want[i]) << i;
  EXPECT_EQ(info.name, TString(u"f"));
  EXPECT_EQ(fi.size, 12345u);
  EXPECT_EQ(s.t.ByIdentity(0x700000003ULL), f);
  ASSERT_EQ(s.t.Fetch(d, &info), 0);
  EXPECT_EQ(info.words[0], 0xFFFFFFFFu);
  EXPECT_EQ(info.words[3], uint32_t(d));
  EXPECT_EQ(di.fileCount, 1u);
  EXPECT_EQ(di.childCount, 1u);
  EXPECT_EQ(di.depth, 1u);
  EXPECT_EQ(s.t.Fetch(0, &info), kTreeBadRef);
}

TEST(TreeNodes, KeyedStrings) {
  TreeNodes t;
  ASSERT_EQ(t.Init(0, TTreeDate{}), 0);
  EXPECT_EQ(t.GetString("VNam"_fc), u"");
  ASSERT_EQ(t.SetString("VNam"_fc, u"Volume"), 0);
  ASSERT_EQ(t.SetString("Ownr"_fc, u"x"), 0);
  ASSERT_EQ(t.SetString("VNam"_fc, u"Vol"), 0);
  EXPECT_EQ(t.GetString("VNam"_fc), u"Vol");
  EXPECT_EQ(t.GetString("Ownr"_fc), u"x");
  ASSERT_EQ(t.SetString("Ownr"_fc, u""), 0);
  EXPECT_EQ(t.GetString("Ownr"_fc), u"");
}

// The string table's element is never taken for a file, whichever image the tree
// holds, and a file on that number in another image is one.
TEST(TreeNodes, StringTableIsNoFile) {
  TreeNodes withTable, withFile;
  ASSERT_EQ(withTable.Init(0, TTreeDate{}), 0);
  ASSERT_EQ(withFile.Init(0, TTreeDate{}), 0);
  const int32_t root = withTable.Add(0, u"R", true, 2);
  ASSERT_EQ(withTable.SetString("VNam"_fc, u"Vol"), 0);
  const int32_t file = withTable.Add(root, u"f", false, 3);
  ASSERT_EQ(withFile.Add(0, u"R", true, 2), root);
  ASSERT_EQ(withFile.Add(root, u"g", false, 4), 3);  // where the other keeps its table
  ASSERT_EQ(file, 4);
  EXPECT_FALSE(withTable.Valid(3));
  EXPECT_TRUE(withTable.Valid(file));
  const Bytes tableImage = withTable.Save(), fileImage = withFile.Save();
  TreeNodes t;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(t.Load(fileImage.data(), fileImage.size()), 0);
    EXPECT_TRUE(t.Valid(3));
    EXPECT_EQ(t.Name(3), u"g");
    ASSERT_EQ(t.Load(tableImage.data(), tableImage.size()), 0);
    EXPECT_FALSE(t.Valid(3));
    EXPECT_TRUE(t.Valid(4));
    EXPECT_EQ(t.GetString("VNam"_fc), u"Vol");
  }
  ASSERT_EQ(t.Init(0, TTreeDate{}), 0);
  ASSERT_EQ(t.Add(0, u"R", true, 2), root);
  EXPECT_EQ(t.Add(root, u"h", false, 5), 3);
  EXPECT_TRUE(t.Valid(3));
}

TEST(TreeNodes, RenameMoveAndNewRoot) {
  SmallTree s({u"a", u"m", u"z", u"D\\", u"D\\x", u"E\\", u"E\\F\\", u"E\\F\\y"});
  const int32_t root = s[u""];
  ASSERT_EQ(s.t.Rename(s[u"a"], u"q-longer-name"), 0);
  EXPECT_EQ(ChildNames(s.t, root), (std::vector<std::u16string>{u"m", u"q-longer-name", u"z", u"D", u"E"}));
  ASSERT_EQ(s.t.Rename(s[u"E\\"], u"B"), 0);
  EXPECT_EQ(ChildNames(s.t, root), (std::vector<std::u16string>{u"m", u"q-longer-name", u"z", u"B", u"D"}));
  EXPECT_EQ(s.t.FileCount(s[u"E\\"]), 0u);
  EXPECT_EQ(s.t.Child(s[u"E\\"], 0), s[u"E\\F\\"]);  // what it holds stays
  EXPECT_EQ(s.t.Rename(s[u"m"], u""), kTreeBadRef);

  ASSERT_EQ(s.t.Move(s[u"E\\F\\"], s[u"D\\"]), 0);
  EXPECT_EQ(s.t.Parent(s[u"E\\F\\"]), s[u"D\\"]);
  EXPECT_EQ(ChildNames(s.t, s[u"D\\"]), (std::vector<std::u16string>{u"x", u"F"}));
  EXPECT_EQ(s.t.ChildCount(s[u"E\\"]), 0u);
  EXPECT_EQ(s.t.Depth(s[u"E\\F\\"]), 2u);
  EXPECT_EQ(s.t.Move(s[u"D\\"], s[u"E\\F\\"]), kTreeBadRef);  // into what it holds
  EXPECT_EQ(s.t.Move(root, s[u"D\\"]), kTreeBadRef);
  ASSERT_EQ(s.t.Move(s[u"z"], s[u"E\\F\\"]), 0);
  EXPECT_EQ(s.t.Find(s[u"E\\F\\"], u"z", false), s[u"z"]);

  const int32_t top = s.t.NewRoot(u"Top", 1);
  ASSERT_LT(top, 0);
  EXPECT_EQ(s.t.Root(), top);
  EXPECT_EQ(s.t.Parent(root), top);
  EXPECT_EQ(s.t.Depth(root), 1u);
  EXPECT_EQ(s.t.Depth(s[u"E\\F\\"]), 3u);
  EXPECT_EQ(s.t.Folders().front().ref, top);
  // The image still reads back: every check of the stored form holds.
  const Bytes img = s.t.Save();
  TreeNodes back;
  EXPECT_EQ(back.Load(img.data(), img.size()), 0);
}

// Appended nodes go at the end of their run; the folder is put in name order when it
// is next read, equal names keeping the order they came in, and the marks callers
// set never touch the library's sorting bits.
TEST(TreeNodes, AppendsAreSortedWhenRead) {
  SmallTree s({});
  TreeNodes& t = s.t;
  const int32_t root = s[u""];
  std::vector<int32_t> v;
  for (const char16_t* n : {u"m", u"b", u"v", u"A", u"v", u"a"}) v.push_back(t.Add(root, n, false, 0, 0, nullptr, true));
  const int32_t z = t.Add(root, u"z", true, 0, 0, nullptr, true);
  const int32_t y = t.Add(root, u"Y", true, 0, 0, nullptr, true);
  EXPECT_EQ(t.Flags(root), kSortFiles | kSortFolders);
  t.SetFlags(root, 0, 0xFFFFFFFF);
  EXPECT_EQ(t.Flags(root), kSortFiles | kSortFolders);
  EXPECT_EQ(ChildNames(t, root), (std::vector<std::u16string>{u"A", u"a", u"b", u"m", u"v", u"v", u"Y", u"z"}));
  EXPECT_EQ(t.Flags(root), 0u);
  EXPECT_EQ(t.Child(root, 4), v[2]);  // the first v added comes first
  EXPECT_EQ(t.Child(root, 5), v[4]);
  EXPECT_EQ(t.Child(root, 6), y);
  EXPECT_EQ(t.Child(root, 7), z);
  // In order, appending sets nothing.
  const int32_t d = t.Add(root, u"D", true, 0);
  for (const char16_t* n : {u"a", u"b", u"b", u"c"}) t.Add(d, n, false, 0, 0, nullptr, true);
  EXPECT_EQ(t.Flags(d), 0u);
  // A stored image is always in order, even when written before any read.
  t.Add(d, u"0", false, 0, 0, nullptr, true);
  EXPECT_EQ(t.Flags(d), kSortFiles);
  const std::vector<uint8_t> image = t.Save();
  TreeNodes back;
  ASSERT_EQ(back.Load(image.data(), image.size()), 0);
  EXPECT_EQ(ChildNames(back, d), (std::vector<std::u16string>{u"0", u"a", u"b", u"b", u"c"}));
  EXPECT_EQ(back.Find(d, u"0", false), t.Find(d, u"0", false));
}

// The identity index against a plain map, through adds, replacements and removals
// that leave long probe runs behind. The index keeps tags only: the "nodes" here are
// a map from reference to identity, and removed ones name no identity.
TEST(TreeNodes, IdentityIndexAgreesWithAMap) {
  std::unordered_map<int32_t, uint64_t> nodes;
  auto holds = [](const void* owner, int32_t ref, uint64_t id) {
    const auto& n = *static_cast<const std::unordered_map<int32_t, uint64_t>*>(owner);
    const auto it = n.find(ref);
    return it != n.end() && it->second == id;
  };
  TreeIdIndex index(holds, &nodes);
  std::unordered_map<uint64_t, int32_t> want;
  std::mt19937 rng(5);
  int32_t next = 1;
  for (int i = 0; i < 20000; ++i) {
    // Close identities (runs share homes) and some far apart.
    const uint64_t id = rng() % 3000 + (uint64_t(rng() % 3) << 32);
    switch (rng() % 4) {
      case 0:
      case 1: {
        const int32_t ref = next++;
        nodes[ref] = id;
        index.Set(id, ref);
        want[id] = ref;
        break;
      }
      case 2: {
        const int32_t ref = next++;
        nodes[ref] = id;
        index.Set(id, ref, false);
        want.emplace(id, ref);
        break;
      }
      default: {
        auto it = want.find(id);
        if (it == want.end()) break;
        const int32_t named = it->second;
        index.Erase(id, named + 1000000);  // names another node: no change
        ASSERT_EQ(index.Find(id), named);
        index.Erase(id, named);
        nodes.erase(named);
        want.erase(it);
        ASSERT_EQ(index.Find(id), 0);
      }
    }
    if (i % 997 == 0) {
      for (const auto& [k, v] : want) ASSERT_EQ(index.Find(k), v);
    }
  }
  for (const auto& [k, v] : want) EXPECT_EQ(index.Find(k), v);
  EXPECT_EQ(index.Find(0xFFFFFFFFFFULL), 0);
}
