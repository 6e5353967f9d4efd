// The mark algebra, through the sequences the operations send.
#include <random>

#include "tree_fixture.h"

using namespace treefmt;

namespace {
using Outcome = std::vector<std::pair<std::u16string, uint32_t>>;

// R: a b  D\{c d E\{e}}  F\{f g}  G\ (empty).
struct Sample : SmallTree {
  Sample() : SmallTree({u"a", u"b", u"D\\", u"D\\c", u"D\\d", u"D\\E\\", u"D\\E\\e", u"F\\", u"F\\f", u"F\\g", u"G\\"}) {}
  void Mark(std::initializer_list<std::pair<const char16_t*, uint32_t>> marks) {
    for (const auto& [p, m] : marks) t.SetFlags((*this)[p], m, 0);
  }
  std::vector<int32_t> Files() const {
    std::vector<int32_t> out;
    t.Walk(0, [&](int32_t r) {
      if (r > 0) out.push_back(r);
    });
    return out;
  }
};
}  // namespace

// Backup: already saved files carry 64, all are selected, written files get 8 and
// a read failure swaps 2 for 128; the pruning leaves the problem view.
TEST(TreeMarks, BackupPruning) {
  Sample s;
  s.Mark({{u"a", 64}, {u"D\\E\\e", 64}});
  TreeAll(s.t, 2, 0);
  TreeSpread(s.t, 2, 0, 1);
  s.Mark({{u"b", 8}, {u"D\\c", 8}, {u"F\\f", 8}});
  s.t.SetFlags(s[u"D\\d"], 128, 2);
  TreeRemoveMarked(s.t, 130, 0);
  TreeRemoveMarked(s.t, 64, 64);
  TreeRemoveMarked(s.t, 10, 10);
  TreeTrim(s.t, 0, 0);
  EXPECT_EQ(s.Remaining(), (Outcome{{u"", 2}, {u"D\\", 2}, {u"D\\d", 128}, {u"F\\", 2}, {u"F\\g", 2}}));
}

// Verify: 2 means compared equal; failures get 32 and are all that is left.
TEST(TreeMarks, Verify) {
  Sample s;
  TreeAll(s.t, 2, 0);
  s.t.SetFlags(s[u"D\\E\\e"], 0, 2);
  s.t.SetFlags(s[u"b"], 0, 2);
  TreeCondCopy(s.t, 2, 2, 1, 0, kTreeFiles);
  TreeCondCopy(s.t, 2, 0, 32, 0, kTreeFiles);
  TreeRemoveMarked(s.t, 1, 1);
  TreeTrim(s.t, 0, 0);
  EXPECT_EQ(s.Remaining(), (Outcome{{u"", 2}, {u"b", 32}, {u"D\\", 2}, {u"D\\E\\", 2}, {u"D\\E\\e", 32}}));
}

// Move: files the source still holds lose 2; spreading 2 over folders must not
// give it back to them, or they would be deleted.
TEST(TreeMarks, MoveKeepsFileMarks) {
  Sample s;
  TreeAll(s.t, 3, 0);
  s.t.SetFlags(s[u"D\\c"], 0, 1);            // the failure the source still holds
  TreeCondCopy(s.t, 1, 0, 0, 2, kTreeFiles);  // loses 2
  TreeSpread(s.t, 2, 1, 1);
  EXPECT_EQ(s.t.Flags(s[u"D\\c"]), 0u);
  EXPECT_EQ(s.t.Flags(s[u"D\\"]) & 2, 2u);
  EXPECT_EQ(TreeCount(s.t, 0, 3, 3, kTreeFiles), 6u);
}

// Restore with a selection: everything gets 2, the selection narrows it, and the
// pruning drops unselected files and the folders the selection emptied; the empty
// folder G stays.
TEST(TreeMarks, RestoreWithSelection) {
  Sample s;
  TreeAll(s.t, 2, 0);
  for (const char16_t* p : {u"a", u"D\\d", u"D\\E\\e", u"F\\f", u"F\\g"}) s.t.SetFlags(s[p], 0, 2);
  TreeCondCopy(s.t, 0, 0, 0, 2, kTreeFolders);
  TreeSpread(s.t, 2, 0, 1);
  TreeRemoveMarked(s.t, 2, 0);
  EXPECT_EQ(s.Remaining(), (Outcome{{u"", 2}, {u"b", 2}, {u"D\\", 2}, {u"D\\c", 2}, {u"G\\", 0}}));
  // The snapshot's second pass drops files without a position, never a folder
  // whose files all have one.
  s.t.SetFlags(s[u"b"], 64, 0);
  s.t.SetFlags(s[u"D\\c"], 64, 0);
  TreeRemoveMarked(s.t, 64, 0);
  EXPECT_EQ(s.Remaining().size(), 5u);
  // In the result tree every file carries 2: the folder chain keeps all folders.
  TreeFillFolders(s.t, 2);
  TreeSpread(s.t, 2, 0, 1);
  EXPECT_EQ(TreeRemoveUnmarked(s.t, 0, 2), 0);
  EXPECT_EQ(s.Remaining(), (Outcome{{u"", 2}, {u"b", 66}, {u"D\\", 2}, {u"D\\c", 66}, {u"G\\", 2}}));
}

// Duplicate, not pre-pruned: folders holding only unselected files go.
TEST(TreeMarks, Duplicate) {
  Sample s;
  TreeAll(s.t, 2, 0);
  for (const char16_t* p : {u"F\\f", u"F\\g", u"D\\E\\e"}) s.t.SetFlags(s[p], 0, 2);
  TreeCondCopy(s.t, 0, 0, 0, 2, kTreeFolders);
  TreeSpread(s.t, 2, 0, 1);
  TreeRemoveMarked(s.t, 2, 0);
  EXPECT_EQ(s.Remaining(), (Outcome{{u"", 2}, {u"a", 2}, {u"b", 2}, {u"D\\", 2}, {u"D\\c", 2}, {u"D\\d", 2},
                                    {u"G\\", 0}}));
}

// Truncation at A: files reaching A or past it go, then their empty folders.
TEST(TreeMarks, Truncation) {
  Sample s;
  struct Span {
    const char16_t* p;
    uint64_t pos, len;
  } spans[] = {{u"a", 0x100, 0x100}, {u"b", 0x200, 0x100}, {u"D\\c", 0x2FF, 2}, {u"D\\d", 0x300, 0},
               {u"D\\E\\e", 0x400, 5}, {u"F\\f", 0x1FF, 1}, {u"F\\g", 0x2F0, 0x10}};
  for (const Span& x : spans) {
    s.t.SetWide(s[x.p], kPosition, x.pos);
    s.t.SetWide(s[x.p], kLength, x.len);
  }
  TreeMarkRange(s.t, 0x300, uint64_t(1) << 63, 1, 0);
  TreeRemoveMarked(s.t, 1, 1);
  TreeTrim(s.t, 0, 0);
  EXPECT_EQ(s.Remaining(), (Outcome{{u"", 0}, {u"a", 0}, {u"b", 0}, {u"F\\", 0}, {u"F\\f", 0}, {u"F\\g", 0}}));
}

// The browser's expose sequence: only folders holding a flagged file get 0x10.
TEST(TreeMarks, ExposeFlaggedFiles) {
  Sample s;
  s.Mark({{u"D\\E\\e", 0x100}});
  TreeCondCopy(s.t, 0x100, 0x100, 0x18, 0, kTreeFiles);
  TreeSpread(s.t, 0x8, 1, 0);
  TreeSpread(s.t, 0x10, 0, 0);
  TreeCondCopy(s.t, 0x8, 0x8, 0, 0x10, kTreeFolders);
  TreeSpread(s.t, 0x10, 0, 1);
  std::vector<std::u16string> exposed;
  for (const auto& [p, f] : s.Remaining())
    if (f & 0x10) exposed.push_back(p);
  EXPECT_EQ(exposed, (std::vector<std::u16string>{u"", u"D\\", u"D\\E\\", u"D\\E\\e"}));
}

TEST(TreeMarks, CountsAndSizes) {
  Sample s;
  s.t.SetFileSize(s[u"a"], 1);
  s.t.SetFileSize(s[u"D\\c"], 1024);
  s.t.SetFileSize(s[u"D\\E\\e"], 1025);
  s.Mark({{u"a", 4}, {u"D\\c", 4}, {u"D\\E\\e", 4}, {u"D\\", 4}});
  EXPECT_EQ(TreeCount(s.t, 0, 0, 0, kTreeBoth), 12u);
  EXPECT_EQ(TreeCount(s.t, 0, 0, 0, kTreeFolders), 5u);
  EXPECT_EQ(TreeCount(s.t, 0, 4, 4, kTreeFiles), 3u);
  EXPECT_EQ(TreeCount(s.t, s[u"D\\"], 4, 4, kTreeBoth), 3u);
  EXPECT_EQ(TreeSize(s.t, 0, 4, 4, 0), 2050u);
  EXPECT_EQ(TreeSize(s.t, 0, 4, 4, 1024), 4096u);
  EXPECT_EQ(TreeSize(s.t, s[u"D\\E\\"], 0, 0, 1024), 2048u);
  TreeFillFolders(s.t, 4);
  EXPECT_EQ(s.t.Flags(s[u"D\\"]), 0u);       // d lacks 4
  EXPECT_EQ(s.t.Flags(s[u"D\\E\\"]), 4u);
  EXPECT_EQ(s.t.Flags(s[u"G\\"]), 4u);       // empty: vacuously full
  EXPECT_EQ(TreeRemoveUnmarked(s.t, s[u"D\\"], 4), 1);  // d; c and E keep theirs
  EXPECT_FALSE(s.t.Valid(s[u"D\\d"]));
  EXPECT_TRUE(s.t.Valid(s[u"D\\E\\e"]));
  EXPECT_EQ(TreeRemoveUnmarked(s.t, s[u"a"], 4), kTreeBadRef);
}

// Over random marks: 'Tsep' never changes a file; 'Tmrm' removes exactly the
// matching files and only folders it emptied; mask 0 removes nothing.
TEST(TreeMarks, Invariants) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    Sample s;
    s.t.Walk(0, [&](int32_t r) { s.t.SetFlags(r, rng() & 0xF, 0); });
    std::vector<std::pair<int32_t, uint32_t>> files;
    for (int32_t f : s.Files()) files.emplace_back(f, s.t.Flags(f));
    TreeSpread(s.t, 1u << (rng() % 4), int(rng() % 3) - 1, int(rng() % 3) - 1);
    for (const auto& [f, flags] : files) ASSERT_EQ(s.t.Flags(f), flags);

    const uint32_t mask = round % 10 == 0 ? 0 : rng() & 0xF, value = rng() & mask;
    std::vector<int32_t> emptyBefore;
    s.t.Walk(0, [&](int32_t r) {
      if (r < 0 && s.t.ChildCount(r) == 0) emptyBefore.push_back(r);
    });
    const size_t before = s.Remaining().size();
    const uint32_t removed = TreeRemoveMarked(s.t, mask, value);
    if (mask == 0) {
      EXPECT_EQ(removed, 0u);
    }
    EXPECT_EQ(s.Remaining().size(), before - removed);
    for (const auto& [f, flags] : files) EXPECT_EQ(s.t.Valid(f), mask == 0 || (flags & mask) != value);
    for (int32_t f : emptyBefore) EXPECT_TRUE(s.t.Valid(f));
    EXPECT_TRUE(s.t.Valid(s[u""]));
    s.t.Walk(0, [&](int32_t r) {
      if (r > 0) {
        EXPECT_TRUE(s.t.Valid(s.t.Parent(r)));
      }
    });
  }
}

TEST(TreeMarks, GatherAndMarkBelow) {
  Sample s;
  s.Mark({{u"a", 0x400}, {u"D\\c", 0x400}, {u"D\\E\\e", 0x408}, {u"D\\", 0x400}});
  s.t.SetWide(s[u"D\\c"], kPosition, 77);
  s.t.SetWide(s[u"D\\E\\e"], kPosition, 77);
  EXPECT_EQ(TreeGather(s.t, 0x400, 0x400, kTreeFiles, 0), (std::vector<int32_t>{s[u"a"], s[u"D\\c"], s[u"D\\E\\e"]}));
  EXPECT_EQ(TreeGather(s.t, 0x400, 0x400, kTreeFiles, 77), (std::vector<int32_t>{s[u"D\\c"], s[u"D\\E\\e"]}));
  EXPECT_EQ(TreeGather(s.t, 0x408, 0x408, kTreeFiles, 0), (std::vector<int32_t>{s[u"D\\E\\e"]}));
  EXPECT_EQ(TreeGather(s.t, 0x400, 0x400, kTreeBoth, 0),
            (std::vector<int32_t>{s[u"a"], s[u"D\\"], s[u"D\\c"], s[u"D\\E\\e"]}));
  TreeMarkBelow(s.t, s[u"D\\"], 0x400, 0x400, 0x1, 0x400);
  EXPECT_EQ(s.t.Flags(s[u"D\\"]), 0x400u);
  EXPECT_EQ(s.t.Flags(s[u"D\\c"]), 0x1u);
  EXPECT_EQ(s.t.Flags(s[u"D\\E\\e"]), 0x9u);
  EXPECT_EQ(s.t.Flags(s[u"D\\d"]), 0u);
  EXPECT_EQ(s.t.Flags(s[u"a"]), 0x400u);
}
