// Mac file-match lists: keys and tests of every mode, the option bits, colliding
// hashes, foreign heads and the pair test.
#include <cstring>

#include "hfsdisk/tests/mactree_fixture.h"

using namespace hfstree;

namespace {
constexpr uint32_t kMark = 0x40;

// One side of a pair: a tree whose root folder (catalog node id 2) names the volume,
// a folder under it and the file in that folder.
struct Side {
  std::u16string name = u"file";
  uint32_t created = 100, modified = 200;
  uint64_t data = 5000, rsrc = 300;
  uint32_t type = "TEXT"_fc, creator = "ttxt"_fc;
  uint64_t id = 40, parentId = 30, word1 = 0x77, word2 = 0x9000;
  std::u16string volume = u"Mac HD", owner = u"Ann";
  uint32_t volCreated = 50;
};
enum Field { fNoField, fName, fCreated, fModified, fData, fRsrc, fType, fCreator, fId, fParentId, fWord1, fWord2,
             fVolume, fOwner, fVolCreated };
// The other side: the same as s but for field f.
Side Differ(Side s, Field f) {
  switch (f) {
    case fName: s.name = u"File"; break;
    case fCreated: ++s.created; break;
    case fModified: s.modified += 10; break;
    case fData: ++s.data; break;
    case fRsrc: ++s.rsrc; break;
    case fType: s.type = "APPL"_fc; break;
    case fCreator: s.creator = "MSWD"_fc; break;
    case fId: ++s.id; break;
    case fParentId: ++s.parentId; break;
    case fWord1: ++s.word1; break;
    case fWord2: ++s.word2; break;
    case fVolume: s.volume = u"Other"; break;
    case fOwner: s.owner = u"Bob"; break;
    case fVolCreated: ++s.volCreated; break;
    case fNoField: break;
  }
  return s;
}

class MacHashTest : public KernelTest {
 protected:
  // A tree of one side; its file in *file.
  ModuleData* Make(const Side& s, int32_t* file) {
    ModuleData* t = trees.New(0x01D9'0000'0000'0000ULL, s.volume.c_str());
    TString owner(s.owner);
    t->send("Tsre"_fc, &owner);
    t->send("TSVc"_fc, s.volCreated);
    const int32_t d = AddFolder(t, RootOf(t), u"Folder", s.parentId);
    *file = AddFile(t, d, s.name,
                    {.data = s.data, .rsrc = s.rsrc, .created = s.created, .modified = s.modified, .type = s.type,
                     .creator = s.creator});
    TreeNodes& n = Nodes(t);
    n.SetWide(*file, treefmt::kIdentity, s.id);
    n.SetWide(*file, treefmt::kMatchId, s.word1);
    n.SetWide(*file, treefmt::kPosition, s.word2);
    return t;
  }
  static TMemory* List(ModuleData* t, uint32_t option, uint32_t mask = 0, uint32_t value = 0) {
    TMemory* m = nullptr;
    EXPECT_EQ(t->send("Thsv"_fc, mask, value, &m, option), 0);
    return m;
  }
  // Whether a's file gets the mark from b's list under the option.
  static bool Marks(ModuleData* a, int32_t fa, ModuleData* b, uint32_t option, int* code = nullptr) {
    TMemory* la = List(a, option);
    TMemory* lb = List(b, option);
    const int r = int(a->send("Thld"_fc, la, b, lb, kMark, option));
    if (code) *code = r;
    delete la;
    delete lb;
    return (Nodes(a).Flags(fa) & kMark) != 0;
  }
  MacTrees trees;
};
}  // namespace

TEST_F(MacHashTest, EachModeMatchesItsPairAndTellsEachFieldItTests) {
  const std::vector<Field> one = {fName, fCreated, fModified, fData, fRsrc, fType, fCreator};
  std::vector<Field> two = one;
  two.push_back(fId);
  const std::vector<Field> eight = {fName, fCreated, fType, fCreator};
  std::vector<Field> fourteen = eight;
  for (Field f : {fParentId, fVolume, fOwner, fVolCreated}) fourteen.push_back(f);
  const struct {
    uint32_t mode;
    std::vector<Field> tested;
    std::vector<Field> free;  // fields that may differ
  } table[] = {
      {1, one, {fId, fWord1, fWord2, fParentId}},  {2, two, {fWord1, fWord2}},
      {3, eight, {fData, fWord1}},                 {4, eight, {fData, fWord1}},
      {5, {fCreated, fType}, {fName, fModified, fCreator}},
      {6, {fName}, {fCreated, fType, fData}},      {7, {fWord2}, {fName, fData}},
      {8, eight, {fModified, fData, fRsrc}},       {9, {fWord1}, {fName, fCreated}},
      {10, one, {fId}},                            {11, two, {fWord1}},
      {12, two, {fWord2}},                         {13, one, {fId}},
      {14, fourteen, {fModified, fData, fId}},
  };
  for (const auto& c : table) {
    Side mine;
    Side theirs = mine;
    // Mode 3 wants this file modified first, mode 4 the other.
    if (c.mode == 3) theirs.modified = mine.modified + 1;
    if (c.mode == 4) theirs.modified = mine.modified - 1;
    std::vector<std::pair<Field, bool>> cases = {{fNoField, true}};
    for (Field f : c.tested) cases.push_back({f, false});
    for (Field f : c.free) cases.push_back({f, true});
    if (c.mode == 3 || c.mode == 4) cases.push_back({fModified, false});  // equal times: neither is earlier
    for (const auto& [field, match] : cases) {
      int32_t fa = 0, fb = 0;
      ModuleData* a = Make(mine, &fa);
      const Side other = field == fModified && (c.mode == 3 || c.mode == 4) ? mine : Differ(theirs, field);
      ModuleData* b = Make(other, &fb);
      int code = 1;
      EXPECT_EQ(Marks(a, fa, b, c.mode, &code), match) << "mode " << c.mode << " field " << field;
      EXPECT_EQ(code, 0);
    }
  }
  // Mode 9 keys a file without match identity by its own number: a file of the tree
  // matches itself, never another file.
  Side zero;
  zero.word1 = 0;
  int32_t fa = 0, fb = 0;
  ModuleData* a = Make(zero, &fa);
  ModuleData* b = Make(zero, &fb);
  EXPECT_FALSE(Marks(a, fa, b, 9));
}

TEST_F(MacHashTest, ListsOfATreeWithoutRootAndOfForeignHeads) {
  ModuleData* empty = trees.New(0, nullptr);
  TMemory* l = List(empty, 1);
  ASSERT_EQ(l->GetSize(), 8u);
  EXPECT_EQ(GetLE32(static_cast<const uint8_t*>(l->MemPtr())), "@ths"_fc);
  delete l;
  int32_t fa = 0, fb = 0;
  ModuleData* a = Make(Side{}, &fa);
  ModuleData* b = Make(Side{}, &fb);
  TMemory* la = List(a, 1);
  TMemory* lb = List(b, 1);
  ASSERT_EQ(la->GetSize(), 16u);
  PutLE32(static_cast<uint8_t*>(lb->MemPtr()), "@tre"_fc);
  const uint32_t before = Nodes(a).Flags(fa);
  EXPECT_EQ(a->send("Thld"_fc, la, b, lb, kMark, 1), 0);
  EXPECT_EQ(Nodes(a).Flags(fa), before);
  // Only the files whose flags match are listed.
  delete la;
  Nodes(a).SetFlags(fa, 0x2, 0);
  la = List(a, 1, 0x2, 0);
  EXPECT_EQ(la->GetSize(), 8u);
  delete la;
  delete lb;
}

TEST_F(MacHashTest, CollidingEntriesAreTriedInOrderAndTheFirstMatchWins) {
  int32_t fa = 0;
  ModuleData* a = Make(Side{}, &fa);
  ModuleData* b = trees.New();
  // Three files of one hash in the other list: a different type, then two that match.
  std::vector<int32_t> bs;
  for (uint32_t i = 0; i < 3; ++i) {
    const int32_t f = AddFile(b, RootOf(b), u"f" + std::u16string(1, char16_t(u'0' + i)),
                              {.data = 5000, .rsrc = 300, .created = 100, .modified = 200,
                               .type = i == 0 ? "APPL"_fc : "TEXT"_fc, .creator = "ttxt"_fc});
    Nodes(b).SetWide(f, treefmt::kPosition, 0x1000 * (i + 1));
    bs.push_back(f);
  }
  // Mode 5 (creation date and type) with hand-made lists: every entry of hash 7.
  TMemory la, lb;
  ASSERT_TRUE(la.SetSize(16));
  ASSERT_TRUE(lb.SetSize(32));
  auto* pa = static_cast<uint8_t*>(la.MemPtr());
  auto* pb = static_cast<uint8_t*>(lb.MemPtr());
  PutLE32(pa, "@ths"_fc), PutLE32(pa + 4, 0), PutLE32(pa + 8, 7), PutLE32(pa + 12, uint32_t(fa));
  PutLE32(pb, "@ths"_fc), PutLE32(pb + 4, 0);
  for (size_t i = 0; i < 3; ++i) PutLE32(pb + 8 + 8 * i, 7), PutLE32(pb + 12 + 8 * i, uint32_t(bs[i]));
  ASSERT_EQ(a->send("Thld"_fc, &la, b, &lb, kMark, 5 | 0x8000), 0);
  EXPECT_EQ(Nodes(a).Wide(fa, treefmt::kPosition), 0x2000u);
  EXPECT_NE(Nodes(a).Flags(fa) & kMark, 0u);
  // A list naming no file of its tree is refused; nothing changes.
  PutLE32(pb + 12, 12345);
  Nodes(a).SetFlags(fa, 0, kMark);
  EXPECT_EQ(a->send("Thld"_fc, &la, b, &lb, kMark, 5), kTreeDamaged);
  EXPECT_EQ(Nodes(a).Flags(fa) & kMark, 0u);
}

namespace {
struct Placed {
  int calls = 0;
  int32_t folder = 0;
  uint64_t at = 0;
};
Placed gPlaced;
int RecordPlace(ModuleData*, int32_t folder, uint32_t lo, uint32_t hi) {
  ++gPlaced.calls;
  gPlaced.folder = folder;
  gPlaced.at = uint64_t(hi) << 32 | lo;
  return 0;
}
}  // namespace

TEST_F(MacHashTest, OptionBitsTwelveToFifteen) {
  Side theirs;
  theirs.word2 = 0x1'0000'2000ULL;
  // Bit 12: the matched file's record (platform part) is copied.
  {
    int32_t fa = 0, fb = 0;
    ModuleData* a = Make(Side{}, &fa);
    ModuleData* b = Make(theirs, &fb);
    MacDataFor(Nodes(b), fb)[kFileExtFinder + 9] = 0x5A;
    PutLE16(MacDataFor(Nodes(b), fb) + kFileFinderFlags, 0x4000);
    EXPECT_TRUE(Marks(a, fa, b, 1 | 0x1000));
    EXPECT_EQ(MacWord(Nodes(a), fa, kFileFinderFlags) & 0xFFFF, 0x4000u);
    EXPECT_EQ(MacDataOf(Nodes(a), fa)[kFileExtFinder + 9], 0x5A);
  }
  // Bit 13: a file that already carries the flag bits is skipped (no copy).
  {
    int32_t fa = 0, fb = 0;
    ModuleData* a = Make(Side{}, &fa);
    ModuleData* b = Make(theirs, &fb);
    PutLE16(MacDataFor(Nodes(b), fb) + kFileFinderFlags, 0x4000);
    Nodes(a).SetFlags(fa, kMark, 0);
    EXPECT_TRUE(Marks(a, fa, b, 1 | 0x1000 | 0x2000));
    EXPECT_EQ(MacWord(Nodes(a), fa, kFileFinderFlags) & 0xFFFF, 0u);
    EXPECT_EQ(Nodes(a).Flags(fa) & treefmt::kMatchChanged, 0u);
  }
  // Bit 14: the tree's 'Tafr' hears the folder and the matched file's position.
  {
    ClassData* cls = Subclass(gHfsTreeClass);
    ModDefine(cls, "Tafr"_fc, Hnd<RecordPlace>);
    ModuleData* a = NewOf(cls);
    a->send("Setu"_fc);
    ASSERT_EQ(a->send("Tnew"_fc, "Disk"_fc, nullptr), 0);
    TString root(u"Mac HD"), owner(u"Ann");
    AddFolder(a, 0, u"Mac HD", 2);
    a->send("Tsre"_fc, &owner);
    const int32_t d = AddFolder(a, RootOf(a), u"Folder", 30);
    const Side s;
    const int32_t fa = AddFile(a, d, s.name, {.data = s.data, .rsrc = s.rsrc, .created = s.created,
                                              .modified = s.modified, .type = s.type, .creator = s.creator});
    int32_t fb = 0;
    ModuleData* b = Make(theirs, &fb);
    gPlaced = {};
    EXPECT_TRUE(Marks(a, fa, b, 8 | 0x4000));
    EXPECT_EQ(gPlaced.calls, 1);
    EXPECT_EQ(gPlaced.folder, d);
    EXPECT_EQ(gPlaced.at, 0x1'0000'2000ULL);
    a->send("Dspo"_fc);
  }
  // Bit 15: position, length, tree date and flag 0x4 come from the matched file.
  {
    int32_t fa = 0, fb = 0;
    ModuleData* a = Make(Side{}, &fa);
    ModuleData* b = Make(theirs, &fb);
    Nodes(b).SetWide(fb, treefmt::kLength, 0x444);
    Nodes(b).SetWide(fb, treefmt::kDate, 0x01DA'0000'0000'0001ULL);
    Nodes(b).SetFlags(fb, 0x4, 0);
    EXPECT_TRUE(Marks(a, fa, b, 1 | 0x8000));
    EXPECT_EQ(Nodes(a).Wide(fa, treefmt::kPosition), 0x1'0000'2000ULL);
    EXPECT_EQ(Nodes(a).Wide(fa, treefmt::kLength), 0x444u);
    EXPECT_EQ(Nodes(a).Wide(fa, treefmt::kDate), 0x01DA'0000'0000'0001ULL);
    EXPECT_NE(Nodes(a).Flags(fa) & 0x4, 0u);
    EXPECT_NE(Nodes(a).Flags(fa) & treefmt::kMatchChanged, 0u);
  }
  // A match that adds no flag leaves bit 30 clear.
  {
    int32_t fa = 0, fb = 0;
    ModuleData* a = Make(Side{}, &fa);
    ModuleData* b = Make(Side{}, &fb);
    Nodes(a).SetFlags(fa, kMark, 0);
    EXPECT_TRUE(Marks(a, fa, b, 1));
    EXPECT_EQ(Nodes(a).Flags(fa) & treefmt::kMatchChanged, 0u);
  }
}

TEST_F(MacHashTest, PairTestByMode) {
  Side x;
  Side y = Differ(x, fName);
  y.modified = x.modified + 5;
  y.rsrc = 1;
  int32_t fa = 0, fb = 0;
  ModuleData* a = Make(x, &fa);
  ModuleData* b = Make(y, &fb);
  const uint8_t* ra = Nodes(a).Node(fa);
  const uint8_t* rb = Nodes(b).Node(fb);
  const struct {
    uint32_t mode;
    int answer;
    bool report;
  } table[] = {{1, 0, false}, {2, 0, false}, {3, 1, false}, {4, 0, false},
               {8, 1, false}, {6, 1, false}, {5, 0, true},  {7, 0, true}, {20, 0, true}};
  for (const auto& c : table) {
    DebugExpect debug;
    EXPECT_EQ(a->send("TnHf"_fc, 0, 0, 0, c.mode, ra, rb), c.answer) << c.mode;
    EXPECT_EQ(debug.Count(), c.report ? 1 : 0) << c.mode;
  }
  EXPECT_EQ(a->send("TnHf"_fc, 0, 0, 0, 1, ra, ra), 1);
  EXPECT_EQ(a->send("TnHf"_fc, 0, 0, 0, 4, rb, ra), 1);
}
