// The tree classes' messages.
#include <map>
#include "spine/tests/kernel_fixture.h"
#include "tree/treeclass.h"
#include "tree_fixture.h"

namespace {
// Drives a tree entirely through four-character messages, with each test starting from a fresh
// object of class '@gtr'. SetUp creates and sets up the tree, the tests fill it with 'Tnew' and
// Add, and TearDown disposes it. Answers that need more than one word come back through pointers,
// while references come back as the send's result, negative for folders and positive for files.
// Where no message is used to read a field, the tests reach the same nodes through TreeNodeSpace.
class TreeClassTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ClassData* cls = SpineLookup("@gtr"_fc);
    ASSERT_NE(cls, nullptr);
    tree = NewOf(cls);
    tree->send("Setu"_fc);
  }
  void TearDown() override {
    // The null check matters because SetUp returns early, with no tree made, when the class lookup
    // fails.
    if (tree) tree->send("Dspo"_fc);
  }
  // Adds one node and answers its reference, 0 on failure. A folder's 64-bit identity travels as
  // two 32-bit halves, low first. A file goes through 'tadf' with -1, which appends without
  // sorting, and its id argument is dropped, so callers must not expect a file to carry the id
  // they passed.
  int32_t Add(int32_t parent, const char16_t* name, bool folder, uint64_t id = 0) {
    TString n(name);
    if (folder) return int32_t(tree->send("Tadd"_fc, parent, &n, uint32_t(id), uint32_t(id >> 32)));
    return int32_t(tree->send("tadf"_fc, parent, &n, -1));
  }
  ModuleData* tree = nullptr;
};
}  // namespace

TEST_F(TreeClassTest, BuildWalkAndFind) {
  const TTreeDate date{0x01D9000000000000ULL};
  ASSERT_EQ(tree->send("Tnew"_fc, "Rslt"_fc, &date), 0);
  EXPECT_EQ(uint32_t(tree->send("Tgcs"_fc)), "@gtr"_fc);
  EXPECT_EQ(tree->send("Troo"_fc), 0);
  const int32_t root = Add(0, u"R", true, 2);
  const int32_t d = Add(root, u"Dir", true, 0x100000005ULL);
  const int32_t f = Add(d, u"a.txt", false);
  const int32_t g = Add(root, u"top", false);
  ASSERT_LT(root, 0);
  ASSERT_GT(f, 0);
  EXPECT_EQ(tree->send("Troo"_fc), root);
  // The identity 0x100000005 is asked for as low half 5 and high half 1; a lookup that ignored the
  // high half would confuse it with a plain 5.
  EXPECT_EQ(tree->send("Tdrf"_fc, 5, 1), d);
  EXPECT_EQ(tree->send("Tact"_fc), 2);
  // Folders are enumerated from the root at index 0, and an index past the last one answers 0,
  // which ends a caller's loop.
  EXPECT_EQ(tree->send("Taen"_fc, 0), root);
  EXPECT_EQ(tree->send("Taen"_fc, 1), d);
  EXPECT_EQ(tree->send("Taen"_fc, 2), 0);
  EXPECT_EQ(tree->send("Tfen"_fc, root, 0), g);
  EXPECT_EQ(tree->send("Tfen"_fc, root, 1), 0);
  // 'Tcen' counts across both kinds with files first: top is index 0, so Dir is index 1, though
  // 'Tfen' has already run out there.
  EXPECT_EQ(tree->send("Tcen"_fc, root, 1), d);
  EXPECT_EQ(tree->send("Tcen"_fc, d, 1), 0);
  // 'Tden': subfolders only, 0 (and the folder 0) naming the root.
  const int32_t e = Add(root, u"Eve", true, 0x9);
  for (int32_t folder : {root, 0}) {
    EXPECT_EQ(tree->send("Tden"_fc, folder, 0), d);
    EXPECT_EQ(tree->send("Tden"_fc, folder, 1), e);
    EXPECT_EQ(tree->send("Tden"_fc, folder, 2), 0);
  }
  EXPECT_EQ(tree->send("Tden"_fc, d, 0), 0);
  EXPECT_EQ(tree->send("Tdln"_fc, e), 0);
  TString path;
  EXPECT_EQ(tree->send("Tmph"_fc, f, &path, 2), 2);
  // No root path has been set, so the path starts below the root and R does not appear in it.
  // 'Tpth' then takes this same text back to f.
  EXPECT_EQ(path, TString(u"Dir\\a.txt"));
  EXPECT_EQ(tree->send("Tpth"_fc, 0, path.GetBuffer(), int32_t(path.Length()), 0, 0), f);
  EXPECT_EQ(tree->send("TGps"_fc), '\\');
  // A file holds nothing: the add fails and 'Tfre' tells why.
  EXPECT_EQ(Add(f, u"x", false), 0);
  EXPECT_EQ(tree->send("Tfre"_fc), kTreeBadRef);
  TreeNodeInfo info;
  ASSERT_EQ(tree->send("Tfet"_fc, f, &info), 0);
  EXPECT_EQ(int32_t(info.words[3]), d);
  EXPECT_EQ(info.name, TString(u"a.txt"));
  // The answer is the node's raw record carried in a word, hence the cast; the name is read
  // straight from its bytes.
  const auto* bytes = FromWord<const uint8_t*>(tree->send("Tgno"_fc, f));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(TNSGetName(bytes), u"a.txt");
  // Removing a folder takes its contents along: a.txt is gone too, and a second removal of the
  // folder is a bad reference.
  EXPECT_EQ(tree->send("Tdln"_fc, d), 0);
  EXPECT_EQ(tree->send("Tgno"_fc, f), 0);
  EXPECT_EQ(tree->send("Tdln"_fc, d), kTreeBadRef);
}

TEST_F(TreeClassTest, MarksThroughMessages) {
  ASSERT_EQ(tree->send("Tnew"_fc, "Rslt"_fc, nullptr), 0);
  const int32_t root = Add(0, u"R", true, 2);
  const int32_t d = Add(root, u"D", true, 3);
  const int32_t e = Add(root, u"E", true, 4);
  const int32_t a = Add(d, u"a", false), b = Add(e, u"b", false);
  TreeNodes* t = TreeNodeSpace(tree);
  t->SetFileSize(a, 3000);
  t->SetWide(b, treefmt::kPosition, 0x1000);
  t->SetWide(b, treefmt::kLength, 10);
  EXPECT_EQ(tree->send("Tall"_fc, 2, 0), 0);
  // Mask and value select nodes whose flags under the mask equal the value. All five carry 2 after
  // 'Tall': the root, D, E, a and b.
  EXPECT_EQ(tree->send("TCnt"_fc, 0, 2, 2, kTreeBoth), 5);
  // The arguments are bits to set, then bits to clear: a goes from 2 to 0x40.
  EXPECT_EQ(tree->send("Tsfg"_fc, a, 0x40, 2), 0);
  EXPECT_EQ(tree->send("Tgfg"_fc, a), 0x40);
  uint64_t size = 0;
  // Sizes are rounded up to the block given: 3000 bytes take three blocks of 1024, so 3072. Just a
  // matches 0x40.
  EXPECT_EQ(tree->send("TSiz"_fc, 0, 0x40, 0x40, 1024, &size), 0);
  EXPECT_EQ(size, 3072u);
  EXPECT_EQ(tree->send("TFCy"_fc, 0x40, 0x40, 1, 0), 0);
  EXPECT_EQ(tree->send("TCnt"_fc, 0, 1, 1, kTreeBoth), 1);
  EXPECT_EQ(tree->send("TCpy"_fc, 0, 0, 0, 2, kTreeFolders), 0);
  EXPECT_EQ(tree->send("Tsep"_fc, 2, 0, 1, 1), 0);
  // D and E started this sequence with equal flags and differ through their files: b still has 2,
  // while a gave it up and now has 0x41. The 2 that D got from 'Tall' must be gone by here.
  EXPECT_EQ(tree->send("Tgfg"_fc, e), 2);
  EXPECT_EQ(tree->send("Tgfg"_fc, d), 0);
  EXPECT_EQ(tree->send("TFiF"_fc, 0x40), 0);
  // D had 0 and takes 0x40 from a, the file inside it.
  EXPECT_EQ(tree->send("Tgfg"_fc, d), 0x40);
  // A zero mask would match everything, as the count on the next line does, yet this removal takes
  // nothing and all five nodes stay.
  EXPECT_EQ(tree->send("Tmrm"_fc, 0, 0), 0);
  EXPECT_EQ(tree->send("TCnt"_fc, 0, 0, 0, kTreeBoth), 5);
  // b covers 0x1000 up to 0x100A, so position 0x1005 falls inside it and 0x80 joins its 2, giving
  // 0x82.
  EXPECT_EQ(tree->send("Trmk"_fc, 0x1005, 0, 0, 1, 0x80, 0), 0);
  EXPECT_EQ(tree->send("Tgfg"_fc, b), 0x82);
  EXPECT_EQ(tree->send("Tmrm"_fc, 2, 0), 0);  // a, then D it emptied
  EXPECT_EQ(tree->send("Tgno"_fc, d), 0);
  EXPECT_EQ(tree->send("tdco"_fc, 0, 0x80), 0);  // E lacks 0x80
  // b has 0x80 itself but goes with its folder E, which leaves the root alone.
  EXPECT_EQ(tree->send("TCnt"_fc, 0, 0, 0, kTreeBoth), 1);
  // G holds nothing, so the trim takes it away and the count returns to 1.
  Add(root, u"G", true, 9);
  EXPECT_EQ(tree->send("Ttrm"_fc, 0, 0), 0);
  EXPECT_EQ(tree->send("TCnt"_fc, 0, 0, 0, kTreeBoth), 1);
  // None of the adds, marks and removals above raised the changed state; 'Tchg' does so
  // explicitly.
  EXPECT_EQ(tree->send("Thcg"_fc), 0);
  EXPECT_EQ(tree->send("Tchg"_fc), 0);
  EXPECT_EQ(tree->send("Thcg"_fc), 1);
  uint64_t bytes = 0;
  EXPECT_EQ(tree->send("Gsiz"_fc, &bytes), 0);
  EXPECT_GT(bytes, 128u);
  EXPECT_EQ(tree->send("Trst"_fc), 0);
  EXPECT_EQ(tree->send("Troo"_fc), 0);
}

TEST_F(TreeClassTest, TopNamesAndNewRoot) {
  const TTreeDate date{77};
  ASSERT_EQ(tree->send("Tnew"_fc, "Disk"_fc, &date), 0);
  const int32_t old = Add(0, u"C:", true, 2);
  const int32_t f = Add(old, u"f", false);
  TString vol(u"Data"), owner(u"Ann"), user(u"bob"), text;
  const TTreeDate vdate{55}, back{99};
  EXPECT_EQ(tree->send("Tset"_fc, &vol, &vdate, 12, 0), 0);
  EXPECT_EQ(tree->send("TSBk"_fc, &back), 0);
  // 'Tpft' hands over an allocated record that the caller must delete. It gathers what 'Tset' and
  // 'TSBk' stored separately, so neither may overwrite the other's date.
  TreeTopInfo* top = nullptr;
  ASSERT_EQ(tree->send("Tpft"_fc, &top), 0);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->kind, "Disk"_fc);
  EXPECT_EQ(top->volumeValue, 12u);
  EXPECT_EQ(top->volumeDate.value, 55u);
  EXPECT_EQ(top->snapshotDate.value, 99u);
  EXPECT_EQ(top->volumeName, vol);
  delete top;
  EXPECT_EQ(tree->send("Tsre"_fc, &owner), 0);
  EXPECT_EQ(tree->send("Tsun"_fc, &user), 0);
  // Both names are set before either is read back, which would expose two messages sharing one
  // string.
  EXPECT_EQ(tree->send("Tgre"_fc, &text), 0);
  EXPECT_EQ(text, owner);
  EXPECT_EQ(tree->send("Tgun"_fc, &text), 0);
  EXPECT_EQ(text, user);
  TString key(u"label");
  EXPECT_EQ(tree->send("tRSS"_fc, &key, "Rvll"_fc, 0), 0);
  EXPECT_EQ(tree->send("tRGS"_fc, &text, "Rvll"_fc, 0), 0);
  EXPECT_EQ(text, key);
  TString rootPath(u"C:\\");
  EXPECT_EQ(tree->send("Tsrp"_fc, &rootPath, nullptr, nullptr, 0), 0);
  EXPECT_EQ(tree->send("TRpa"_fc, &text), 0);
  EXPECT_EQ(text, rootPath);
  EXPECT_EQ(tree->send("Tmph"_fc, f, &text, 2), 2);
  // With a root path set, it replaces the bare start of the path. It already ends in a separator,
  // and no second one is added.
  EXPECT_EQ(text, TString(u"C:\\f"));
  EXPECT_EQ(tree->send("Tuin"_fc, 0, &text), 0);
  EXPECT_EQ(text, TString(u"C:"));

  TString name(u"Backup");
  // Puts a new root above the old one, which becomes its child with its reference unchanged. The 1
  // and 7 come back as the new root's identity and match identity.
  const int32_t top2 = int32_t(tree->send("Tadr"_fc, &name, &date, 1, 7, 0));
  ASSERT_LT(top2, 0);
  EXPECT_EQ(tree->send("Troo"_fc), top2);
  EXPECT_EQ(TreeNodeSpace(tree)->Parent(old), top2);
  EXPECT_EQ(TreeNodeSpace(tree)->Wide(top2, treefmt::kMatchId), 7u);
  EXPECT_EQ(TreeNodeSpace(tree)->Identity(top2), 1u);
  TString g(u"g");
  EXPECT_EQ(tree->send("tndr"_fc, f, &g), 0);
  EXPECT_EQ(tree->send("tmvn"_fc, f, top2), 0);
  // f keeps its reference through both the rename and the move to another folder.
  EXPECT_EQ(tree->send("Tfen"_fc, top2, 0), f);
  // A folder cannot be moved into itself, since that would make a cycle.
  EXPECT_EQ(tree->send("tmvn"_fc, old, old), kTreeBadRef);
}

// References and identities survive removals and compaction; lists come back filled.
TEST_F(TreeClassTest, CompactionAndLists) {
  ASSERT_EQ(tree->send("Tnew"_fc, "Rslt"_fc, nullptr), 0);
  const int32_t root = Add(0, u"R", true, 2);
  std::vector<int32_t> kept;
  // Names run from nA to nh, so some siblings, such as nC and nc, differ in case alone. Removing
  // odd entries between adds leaves holes for the compaction to close, and 20 nodes remain.
  for (int i = 0; i < 40; ++i) {
    std::u16string name = u"n" + std::u16string(1, char16_t(u'A' + i));
    const int32_t r = Add(root, name.c_str(), i % 3 == 0, 100 + i);
    if (i % 2) {
      EXPECT_EQ(tree->send("Tdln"_fc, r), 0);
    } else {
      kept.push_back(r);
      tree->send("Tsfg"_fc, r, 0x400, 0);
    }
  }
  std::vector<std::u16string> names;
  for (int32_t r : kept) names.push_back(TreeNodeSpace(tree)->Name(r));
  uint64_t before = 0, after = 0;
  tree->send("Gsiz"_fc, &before);
  // The trailing space is part of the message name, which must be four characters long.
  EXPECT_EQ(tree->send("Tgc "_fc), 0);
  tree->send("Gsiz"_fc, &after);
  EXPECT_LT(after, before);
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(TreeNodeSpace(tree)->Name(kept[i]), names[i]);
    // The identity is read from the node rather than taken as 100 + i, because Add drops the id
    // for files.
    EXPECT_EQ(tree->send("Tdrf"_fc, TreeNodeSpace(tree)->Identity(kept[i]), 0), kept[i]);
  }
  RNList list;
  ASSERT_EQ(tree->send("Tghs"_fc, &list, 0x400, 0x400, 0, 0), 0);
  EXPECT_EQ(list.Count(), 13);  // the kept files: even i that are no multiple of 3
  ASSERT_EQ(tree->send("TMLi"_fc, &list, 0x400, 0x400), 0);
  // The list is refilled, not appended to: 20 nodes of both kinds, where adding to the earlier 13
  // would give 33.
  EXPECT_EQ(list.Count(), int32_t(kept.size()));
  EXPECT_EQ(tree->send("TPFg"_fc, root, 0x400, 0x400, 1, 0), 0);
  // The root lacks 0x400 and so stays unmarked, though the walk starts there: 20, not 21.
  EXPECT_EQ(tree->send("TCnt"_fc, 0, 1, 1, kTreeBoth), int(kept.size()));
}

namespace {
// The log is static because the handler is a plain function with no test object to write to. It
// outlives a test, so users must clear it first.
std::vector<std::pair<intptr_t, intptr_t>>& Notices() {
  static std::vector<std::pair<intptr_t, intptr_t>> log;
  return log;
}
intptr_t HearChange(ModuleData*, ModuleData*, intptr_t kind, intptr_t sender) {
  Notices().emplace_back(kind, sender);
  return 0;
}
}  // namespace

TEST_F(TreeClassTest, ChangeNoticesWaitForTheOutermostHold) {
  ClassData* cls = Subclass(Root());
  ModDefine(cls, "XTMd"_fc, Hnd<HearChange>);
  ModuleData* window = NewOf(cls);
  window->send("poAd"_fc, tree);
  // Cleared after the tree is attached, so a notice heard during attachment cannot count.
  Notices().clear();
  tree->send("TMdH"_fc);
  tree->send("TMdH"_fc);
  // This releases the inner hold. Its pair {1, 7} is dropped rather than queued, and the outermost
  // release reports just its own {4, 8}.
  tree->send("TMdS"_fc, 1, 7);
  EXPECT_TRUE(Notices().empty());
  tree->send("TMdS"_fc, 4, 8);
  tree->send("TMdS"_fc, 0, 9);  // with no hold: at once
  EXPECT_EQ(Notices(), (std::vector<std::pair<intptr_t, intptr_t>>{{4, 8}, {0, 9}}));
  window->send("Dspo"_fc);
}

// Between 'TSeX'(1) and 'TSeX'(0) every add appends; 'tadf' with -1 appends at any
// time; the folders are in name order when the batch ends.
TEST_F(TreeClassTest, BatchAddsAreSortedAtTheEnd) {
  ASSERT_EQ(tree->send("Tnew"_fc, "Rslt"_fc, nullptr), 0);
  const int32_t root = Add(0, u"R", true, 2);
  EXPECT_EQ(tree->send("TSeX"_fc, 1), 0);
  const int32_t b = Add(root, u"b", true, 3), a = Add(root, u"a", true, 4);
  // A pending sort shows as a flag on the parent folder, one for folders and one for files; ending
  // the batch sorts and clears it.
  EXPECT_EQ(tree->send("Tgfg"_fc, root), int32_t(treefmt::kSortFolders));
  EXPECT_EQ(tree->send("TSeX"_fc, 0), 0);
  EXPECT_EQ(tree->send("Tgfg"_fc, root), 0);
  EXPECT_EQ(tree->send("Tcen"_fc, root, 0), a);
  EXPECT_EQ(tree->send("Tcen"_fc, root, 1), b);
  const int32_t y = Add(root, u"y", false), x = Add(root, u"x", false);
  EXPECT_EQ(tree->send("Tgfg"_fc, root), int32_t(treefmt::kSortFiles));
  // Outside a batch the order is left to the caller, who sorts this one folder by message.
  EXPECT_EQ(tree->send("Tdfs"_fc, root), 0);
  EXPECT_EQ(tree->send("Tfen"_fc, root, 0), x);
  EXPECT_EQ(tree->send("Tfen"_fc, root, 1), y);
  EXPECT_EQ(tree->send("Tdfs"_fc, y), kTreeBadRef);

  // Folded names first, names equal when folded in exact order.
  const int32_t f = Add(root, u"f", true, 5);
  EXPECT_EQ(tree->send("TSeX"_fc, 1), 0);
  std::map<int32_t, std::u16string> names;
  // Keyed by reference, so the order can be read back as names. A (0x41) precedes a (0x61), both
  // come before ab, and the two umlauts follow b with 0xC4 ahead of 0xE4.
  for (const char16_t* n : {u"\u00e4", u"b", u"\u00c4", u"ab", u"B", u"a", u"A"}) names[Add(f, n, false)] = n;
  EXPECT_EQ(tree->send("TSeX"_fc, 0), 0);
  std::vector<std::u16string> order;
  for (int i = 0; i < 7; ++i) order.push_back(names[int32_t(tree->send("Tfen"_fc, f, i))]);
  EXPECT_EQ(order, (std::vector<std::u16string>{u"A", u"a", u"ab", u"B", u"b", u"\u00c4", u"\u00e4"}));
}
