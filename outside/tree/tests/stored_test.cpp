// The stored image: a hand-built fixture, reading back, and damage.
#include <random>

#include "tree_fixture.h"

using namespace treefmt;

namespace {
// Root R (element 2) holding file a (5) and folder D (4), which holds file b (6);
// element 3 is a hole left by a removed file.
TreeNodes& FixtureTree(TreeNodes& t) {
  EXPECT_EQ(t.Init("Rslt"_fc, TTreeDate{0x01D9000000000000ULL}), 0);
  const int32_t r = t.Add(0, u"R", true, 2);
  const int32_t x = t.Add(r, u"x", false, 3);
  const int32_t d = t.Add(r, u"D", true, 10);
  const int32_t a = t.Add(r, u"a", false, 11);
  const int32_t b = t.Add(d, u"b", false, 12);
  EXPECT_EQ(t.Remove(x), 0);
  t.SetFlags(a, 0x42, 0);
  t.Node(a)[kAttributes] = 0x20;
  t.SetWide(a, kMatchId, 0x0102030405060708ULL);
  t.SetWide(a, kPosition, 0x1000);
  t.SetWide(a, kLength, 0x200);
  t.SetWide(a, kDate, 0x01D8000000000000ULL);
  t.SetFileSize(a, 5);
  t.SetFileSize(b, 0x1234);
  t.SetFileCheck(b, 0x8877665544332211ULL);
  EXPECT_EQ(t.SetFileChange(a, 0x01DA000000000001ULL), 0);
  return t;
}

// The fixture's image with its file records of layout 0 (as version 1 wrote them)
// or of layout 2 (a's change time set, b's 0).
Bytes FixtureBytes(uint32_t layout = 0) {
  Bytes top;
  AddZeros(top, 8);
  Add32(top, "Rslt"_fc);
  Add32(top, 0);
  Add64(top, 0x01D9000000000000ULL);
  AddZeros(top, 32);
  Add32(top, uint32_t(-2));  // root
  Add32(top, 1);             // flags: folder list to rebuild
  Add32(top, 2);             // identity counter
  AddZeros(top, 8);
  Add16(top, '\\');
  Add16(top, 0);
  Add32(top, 0);             // no string table
  AddZeros(top, 44);
  Bytes root, d, a, b;
  AddHead(root, 0, 0, 0, 2, 0, 0, 0, 0, true, 'R');
  AddDirPart(root, 0, {5, -4}, 1);
  AddHead(d, 0, 0, -2, 10, 0, 0, 0, 0, true, 'D');
  AddDirPart(d, 1, {6}, 1);
  AddHead(a, 0x42, 0x20, -2, 11, 0x0102030405060708ULL, 0x1000, 0x200, 0x01D8000000000000ULL, false, 'a');
  Add64(a, 5);
  Add64(a, 0);
  AddHead(b, 0, 0, -4, 12, 0, 0, 0, 0, false, 'b');
  Add64(b, 0x1234);
  Add64(b, 0x8877665544332211ULL);  // check value
  if (layout == kLayoutChange) {
    PutLE32(a.data() + kLayout, kLayoutChange);
    Add64(a, 0x01DA000000000001ULL);  // change time
    PutLE32(b.data() + kLayout, kLayoutChange);
    Add64(b, 0);
  }
  // The element space around them: header, six slots, the packed elements.
  const Bytes* elems[] = {&top, &root, nullptr, &d, &a, &b};
  Bytes img;
  Add32(img, 0x70536D4C);
  Add16(img, 1);
  Add16(img, 0);
  Add32(img, 4096);
  Add32(img, 6);
  Add32(img, 6);
  Add32(img, 128);
  uint32_t end = 128;
  for (const Bytes* e : elems) end += e ? uint32_t(e->size()) : 0;
  Add32(img, end);
  Add32(img, 3);
  uint32_t at = 128;
  for (const Bytes* e : elems) {
    Add32(img, e ? at : 0);
    Add32(img, e ? uint32_t(e->size()) : 0);
    Add32(img, e ? uint32_t(e->size()) : 0);
    Add32(img, e ? 1 : 0);
    at += e ? uint32_t(e->size()) : 0;
  }
  for (const Bytes* e : elems)
    if (e) img.insert(img.end(), e->begin(), e->end());
  return img;
}

// Everything a reader sees of a tree: each node's path, flags and head words.
std::vector<std::string> Describe(TreeNodes& t) {
  std::vector<std::string> out;
  t.Walk(0, [&](int32_t r) {
    TreeNodeInfo info;
    t.Fetch(r, &info);
    std::string line = info.name.ToUtf8() + ":" + std::to_string(t.FileSize(r));
    for (uint32_t w : info.words) line += " " + std::to_string(w);
    line += " " + std::to_string(info.date.value);
    out.push_back(line);
  });
  return out;
}
}  // namespace

TEST(TreeStored, FixtureBytes) {
  TreeNodes t;
  EXPECT_EQ(FixtureTree(t).Save(), FixtureBytes(kLayoutChange));
}

// A version 1 image reads with no change times; a time given to one of its files
// moves that record to layout 2, its other fields and platform data kept.
TEST(TreeStored, FirstLayoutReadsAndMovesOnAChangeTime) {
  const Bytes v1 = FixtureBytes();
  TreeNodes t;
  ASSERT_EQ(t.Load(v1.data(), v1.size()), 0);
  TreeNodeInfo info;
  TreeFileInfo file;
  info.file = &file;
  ASSERT_EQ(t.Fetch(5, &info), 0);
  EXPECT_EQ(file.size, 5u);
  EXPECT_EQ(file.change, 0u);
  EXPECT_EQ(t.FileChange(6), 0u);
  EXPECT_EQ(t.FileCheck(6), 0x8877665544332211ULL);
  ASSERT_EQ(t.Space().LmSet(6, 84 + 4), 0);  // 4 bytes of platform data on b
  PutLE32(t.Node(6) + 84, 0xA1B2C3D4);
  EXPECT_EQ(t.SetFileChange(6, 0), 0);  // no time: stays as it is
  EXPECT_EQ(t.Space().LmSize(6), 88);
  ASSERT_EQ(t.SetFileChange(6, 0x01DA000000000002ULL), 0);
  EXPECT_EQ(t.Space().LmSize(6), 96);
  EXPECT_EQ(GetLE32(t.Node(6) + kLayout), kLayoutChange);
  EXPECT_EQ(GetLE32(t.Node(6) + TFSEndOfData(t.Node(6))), 0xA1B2C3D4u);
  const Bytes img = t.Save();
  TreeNodes back;
  ASSERT_EQ(back.Load(img.data(), img.size()), 0);
  EXPECT_EQ(back.FileChange(6), 0x01DA000000000002ULL);
  EXPECT_EQ(back.FileSize(6), 0x1234u);
  EXPECT_EQ(back.FileCheck(6), 0x8877665544332211ULL);
  EXPECT_EQ(back.FileChange(5), 0u);
  info.file = nullptr;  // not the record's to free
}

TEST(TreeStored, ReadBackComparesEqual) {
  TreeNodes t, back;
  FixtureTree(t);
  ASSERT_EQ(t.SetString("VNam"_fc, u"Vol \uF03A"), 0);
  const Bytes img = t.Save();
  ASSERT_EQ(back.Load(img.data(), img.size()), 0);
  EXPECT_EQ(Describe(back), Describe(t));
  EXPECT_EQ(back.Save(), img);
  EXPECT_EQ(back.GetString("VNam"_fc), u"Vol \uF03A");
  EXPECT_EQ(back.ByIdentity(12), 6);
  // The fixture itself reads, its hole kept for the next node.
  const Bytes fix = FixtureBytes();
  ASSERT_EQ(back.Load(fix.data(), fix.size()), 0);
  EXPECT_EQ(back.ByIdentity(10), -4);
  EXPECT_FALSE(back.Valid(3));
  EXPECT_EQ(back.Add(-2, u"c", false, 13), 3);
}

TEST(TreeStored, StructuralDamageRefused) {
  // Offsets into the fixture: node elements start at 256 (root), 376 (D), 492 (a).
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  } cases[] = {
      {"root names a file", 128 + kTopRoot, 2},
      {"root names a hole", 128 + kTopRoot, uint32_t(-3)},
      {"root past the count", 128 + kTopRoot, uint32_t(-60)},
      {"wrong kind word", 492 + kKind, 0xFFFFFFFF},
      {"wrong parent", 492 + kParent, uint32_t(-4)},
      {"child of the wrong sign", 256 + 68 + kDirChildren, uint32_t(-5)},
      {"child names its own folder", 376 + 68 + kDirChildren + 0, 4},
      {"a cycle", 256 + 68 + kDirChildren + 4, uint32_t(-2)},
      {"counts past the element", 256 + 68 + kDirCount, 9},
      {"file count above the count", 256 + 68 + kDirFiles, 3},
      {"wrong depth", 376 + 68 + kDirDepth, 7},
      {"no terminator", 376 + 68 + kDirChildren + 4, 1},
      {"name past the element", 492 + kNameLength, 40},
      {"string table names a node", 128 + kTopStrings, 5},
      {"unknown file layout", 492 + kLayout, 3},
      {"layout 2 part past the element", 492 + kLayout, kLayoutChange},
  };
  for (const Case& c : cases) {
    Bytes img = FixtureBytes();
    PutLE32(img.data() + c.at, c.value);
    TreeNodes t;
    EXPECT_EQ(t.Load(img.data(), img.size()), kTreeDamaged) << c.what;
    EXPECT_EQ(t.Root(), 0) << c.what;
  }
  // Children out of name order, and an element nobody holds.
  {
    Bytes img = FixtureBytes();
    img[256 + 66] = 'b';
    img[492 + 66] = 'z';
    img[576 + 66] = 'a';
    TreeNodes t;
    EXPECT_EQ(t.Load(img.data(), img.size()), 0);  // each folder still in order
    PutLE32(img.data() + 256 + 68 + kDirFiles, 0);
    PutLE32(img.data() + 256 + 68 + kDirCount, 1);
    PutLE32(img.data() + 256 + 68 + kDirChildren, uint32_t(-4));
    EXPECT_EQ(t.Load(img.data(), img.size()), kTreeDamaged);  // a is held by nobody
  }
}

// Truncated and bit-flipped images are refused or read into a sound tree; never
// read past. KESTRUM_TREE_FUZZ=n runs n rounds instead of 3000.
TEST(TreeStored, FuzzedImages) {
  TreeNodes src;
  FixtureTree(src);
  ASSERT_EQ(src.SetString("VNam"_fc, u"V"), 0);
  const Bytes img = src.Save();
  const char* env = getenv("KESTRUM_TREE_FUZZ");
  const int rounds = env ? atoi(env) : 3000;
  std::mt19937 rng(21);
  for (int i = 0; i < rounds; ++i) {
    Bytes m = img;
    if (i % 3 == 0) {
      m.resize(rng() % m.size());
    } else {
      for (int k = 0, n = 1 + int(rng() % 4); k < n; ++k) m[rng() % m.size()] ^= uint8_t(1u << (rng() % 8));
    }
    TreeNodes t;
    if (t.Load(m.data(), m.size()) != 0) continue;
    // A tree that was taken must hold together: walk, find and save it.
    uint32_t nodes = 0;
    t.Walk(0, [&](int32_t r) {
      ++nodes;
      ASSERT_TRUE(t.Valid(r));
      if (r != t.Root()) {
        EXPECT_NE(t.Find(t.Parent(r), t.Name(r), r < 0), 0);
      }
    });
    t.Folders();
    const Bytes again = t.Save();
    TreeNodes u;
    EXPECT_EQ(u.Load(again.data(), again.size()), 0);
    EXPECT_LE(nodes, 4u);
  }
}
