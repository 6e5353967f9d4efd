// Flagged-node blocks: the fixture, marking from one, and damage.
#include "tree_fixture.h"

using namespace treefmt;

namespace {
// R holds two files named a, the folder D with b in it, and c. The two versions of a share a path,
// so only their positions, 0x10 and 0x20, tell them apart.
struct Flagged {
  TreeNodes t;
  int32_t r, a, a2, d, b, c;
  Flagged() {
    EXPECT_EQ(t.Init("Rslt"_fc, TTreeDate{}), 0);
    r = t.Add(0, u"R", true, 2);
    a = t.Add(r, u"a", false, 3);
    a2 = t.Add(r, u"a", false, 4);  // a second version of a
    d = t.Add(r, u"D", true, 5);
    b = t.Add(d, u"b", false, 6);
    c = t.Add(r, u"c", false, 7);
    t.SetWide(a, kPosition, 0x10);
    t.SetWide(a2, kPosition, 0x20);
    // Both bits are set on the same nodes, so masks 0x1 and 0x11 pick the same three.
    for (int32_t n : {a2, d, b}) t.SetFlags(n, 0x11, 0);
  }
};

// One entry: kind word, path length in UTF-16 units, 64-bit position, then the path padded to a
// multiple of four bytes. "a" takes 16 + 2 + 2 = 20 bytes, "D\b" 16 + 6 + 2 = 24.
void AddEntry(Bytes& b, bool folder, uint64_t position, const std::u16string& path) {
  Add32(b, folder ? 0xFFFFFFFF : 1);
  Add32(b, uint32_t(path.size()));
  Add64(b, position);
  for (char16_t ch : path) Add16(b, ch);
  if (path.size() % 2) Add16(b, 0);
}
Bytes BlockBytes(uint32_t mode) {
  Bytes b;
  Add32(b, "TFl."_fc);
  Add16(b, 256);
  Add16(b, 256);
  Add32(b, mode ? 2 : 3);
  Add32(b, mode);
  AddEntry(b, false, 0x20, u"a");
  AddEntry(b, true, 0, u"D\\");
  if (!mode) AddEntry(b, false, 0, u"D\\b");
  return b;
}
}  // namespace

TEST(TreeFlagged, BlockFixture) {
  Flagged f;
  EXPECT_EQ(TreeFlaggedBlock(f.t, 0x1, 0), BlockBytes(0));
  EXPECT_EQ(TreeFlaggedBlock(f.t, 0x11, 1), BlockBytes(1));
  // No node carries 0x2, which leaves the head alone.
  EXPECT_EQ(TreeFlaggedBlock(f.t, 0x2, 0).size(), 16u);
}

TEST(TreeFlagged, MarksWhatItLists) {
  for (uint32_t mode : {0u, 1u}) {
    Flagged f;
    const Bytes b = BlockBytes(mode);
    f.t.Add(f.d, u"e", false, 8);  // not listed: marked only through its folder
    EXPECT_EQ(TreeMarkFromBlock(f.t, b.data(), b.size(), 0x4), 0);
    std::vector<std::u16string> marked;
    f.t.Walk(0, [&](int32_t n) {
      if (f.t.Flags(n) & 0x4) marked.push_back(f.t.Name(n));
    });
    const std::vector<std::u16string> want =
        mode ? std::vector<std::u16string>{u"a", u"D", u"b", u"e"} : std::vector<std::u16string>{u"a", u"D", u"b"};
    EXPECT_EQ(marked, want) << mode;
    EXPECT_EQ(f.t.Flags(f.a) & 0x4, 0u);  // the other version stays unmarked
  }
  // The root stands for the whole tree.
  {
    Flagged f, g;
    f.t.SetFlags(f.r, 0x40, 0);
    const Bytes b = TreeFlaggedBlock(f.t, 0x40, 1);
    // Head plus one entry of 16 bytes: the root's path is empty.
    ASSERT_EQ(b.size(), 32u);
    EXPECT_EQ(TreeMarkFromBlock(g.t, b.data(), b.size(), 0x4), 0);
    EXPECT_EQ(TreeCount(g.t, 0, 0x4, 0x4, kTreeBoth), 6u);
  }
  // A node gone from the tree is reported; the others are marked.
  Flagged f;
  const Bytes b = BlockBytes(0);
  ASSERT_EQ(f.t.Remove(f.b), 0);
  // The block still lists D\b, which was just removed.
  EXPECT_EQ(TreeMarkFromBlock(f.t, b.data(), b.size(), 0x4), kErrNotFound);
  EXPECT_EQ(f.t.Flags(f.d) & 0x4, 0x4u);
}

TEST(TreeFlagged, DamageRefused) {
  const Bytes good = BlockBytes(0);
  constexpr size_t kCut = SIZE_MAX;
  // Offsets 0 and 8 are the head's tag and count; 16 and 20 are the first entry's kind and path
  // length.
  const struct Case {
    const char* what;
    size_t at;  // where value goes, or kCut: the block cut by one byte
    uint32_t value;
  } cases[] = {
      {"cut", kCut, 0},         {"wrong tag", 0, "TFx."_fc}, {"count too high", 8, 4},
      {"kind", 16, 2},          {"length past the end", 20, 1000},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    // The last byte is only padding after D\b, yet a block without it must be refused too.
    if (c.at == kCut)
      b.pop_back();
    else
      PutLE32(b.data() + c.at, c.value);
    Flagged f;
    EXPECT_EQ(TreeMarkFromBlock(f.t, b.data(), b.size(), 0x4), kTreeDamaged) << c.what;
    // Entries ahead of the damage must not be marked either, so the whole block has to be checked
    // before the first flag is set.
    f.t.Walk(0, [&](int32_t n) { EXPECT_EQ(f.t.Flags(n) & 0x4, 0u) << c.what; });
  }
}
