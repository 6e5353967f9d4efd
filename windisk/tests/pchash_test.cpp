// File-match lists of the PC trees: keys with the PC times, and which pairs match.
#include <gtest/gtest.h>

#include <cstring>

#include "footing/footing.h"
#include "spine/tests/kernel_fixture.h"
#include "spine/words.h"
#include "tree/treeclass.h"
#include "windisk/treefat.h"

namespace {
constexpr uint64_t kSec = 10'000'000;
constexpr uint64_t kWritten = 0x01D6'0000'0000'0000ULL;
constexpr uint32_t kMarked = 64;

// A file: its folders below the root folder, name, size, creation and last-write
// times, match identity and storage position.
struct File {
  std::vector<std::u16string> folders;
  std::u16string name = u"a.txt";
  uint64_t size = 5;
  uint64_t created = kWritten - 100 * kSec;
  uint64_t written = kWritten;
  uint64_t matchId = 0;
  uint64_t position = 0;
};

class PcHashTest : public KernelTest {
 protected:
  void TearDown() override {
    for (ModuleData* t : trees) t->send("Dspo"_fc);
  }
  ModuleData* Tree(uint32_t sig) {
    ModuleData* t = NewOf(SpineLookup(sig));
    trees.push_back(t);
    t->send("Setu"_fc);
    EXPECT_EQ(t->send("Tnew"_fc, "Disk"_fc, nullptr), 0);
    TString root(u"C:\\"), empty;
    t->send("Tsrp"_fc, &root, &empty, &empty, 0);
    TString r(u"R");
    EXPECT_LT(int32_t(t->send("Tadd"_fc, 0, &r, 2, 0)), 0);
    return t;
  }
  // Adds f below the root folder (folders made as needed); its reference.
  int32_t Add(ModuleData* tree, const File& f) {
    TreeNodes& t = *TreeNodeSpace(tree);
    int32_t parent = t.Root();
    for (const std::u16string& name : f.folders) {
      TString n(name);
      const int32_t found = t.Find(parent, name, true);
      parent = found < 0 ? found : int32_t(tree->send("Tadd"_fc, parent, &n, uint32_t(tree->send("Tnid"_fc)), 0));
    }
    TString n(f.name);
    const int32_t ref = int32_t(tree->send("tadf"_fc, parent, &n, -1));
    EXPECT_GT(ref, 0);
    const uint32_t at = TFSEndOfData(t.Node(ref));
    EXPECT_EQ(t.Space().LmSet(ref, at + 24), 0);
    t.SetWide(ref, TNSEndOfData(t.Node(ref)) + treefmt::kFileSize, f.size);
    t.SetWide(ref, at, f.created);
    t.SetWide(ref, at + 8, f.written);
    t.SetWide(ref, at + 16, 0);
    t.SetWide(ref, treefmt::kMatchId, f.matchId);
    t.SetWide(ref, treefmt::kPosition, f.position);
    return ref;
  }
  TMemory* List(ModuleData* tree, uint32_t type) {
    TMemory* list = nullptr;
    EXPECT_EQ(tree->send("Thsv"_fc, 0, 0, &list, type), 0);
    lists.emplace_back(list);
    return list;
  }
  // Matches receiver r against other o by type: 0 or the code of 'Thld'.
  int Match(ModuleData* r, ModuleData* o, uint32_t type) {
    return int(r->send("Thld"_fc, List(r, type), o, List(o, type), kMarked, type));
  }
  bool Marked(ModuleData* tree, int32_t ref) {
    return (GetLE32(TreeNodeSpace(tree)->Node(ref) + treefmt::kFlags) & kMarked) != 0;
  }
  std::vector<ModuleData*> trees;
  std::vector<std::unique_ptr<TMemory>> lists;
};

std::u16string Str(const std::string& s) { return std::u16string(s.begin(), s.end()); }

TEST_F(PcHashTest, KeyCarriesNameSizeAndLastWrite) {
  ModuleData* t = Tree("@tnt"_fc);
  const int32_t f = Add(t, File{{}, u"a", 0x100000002ULL});
  TMemory* list = List(t, 1);
  ASSERT_EQ(list->GetSize(), 16u);
  const auto* p = static_cast<const uint8_t*>(list->MemPtr());
  EXPECT_EQ(GetLE32(p), "@tnt"_fc);
  const uint8_t name[] = {0x61, 0};
  uint8_t key[32] = {};
  PutLE32(key + 4, HashBlock(name, 2));
  PutLE32(key + 8, 2);
  PutLE32(key + 12, 1);
  PutLE64(key + 24, kWritten);
  EXPECT_EQ(GetLE32(p + 8), HashBlock(key, 32));
  EXPECT_EQ(int32_t(GetLE32(p + 12)), f);
}

TEST_F(PcHashTest, MatchTable) {
  const File plain;
  File copied = plain;  // made later by a copy: creation after the last write
  copied.created = kWritten + 50 * kSec;
  File otherCreation = plain;
  otherCreation.created = plain.created - 7 * kSec;
  File sameSecond = plain;
  sameSecond.created = plain.created + 3;  // a fraction of a second apart
  File later = plain;
  later.written = kWritten + kSec;
  File otherCase = plain;
  otherCase.name = u"A.txt";
  File withId = plain;
  withId.matchId = 7;
  File inData = plain, indata = plain;
  inData.folders = {u"Data"};
  indata.folders = {u"data"};
  const struct {
    const char* what;
    uint32_t mode, sigR, sigO;
    File r, o;
    bool match;
  } cases[] = {
      {"same file", 1, "@tnt"_fc, "@tnt"_fc, plain, plain, true},
      {"copied file", 1, "@tnt"_fc, "@tnt"_fc, copied, plain, true},
      {"copied file, other side", 1, "@tft"_fc, "@tft"_fc, plain, copied, true},
      {"creation conflict", 1, "@tnt"_fc, "@tnt"_fc, plain, otherCreation, false},
      {"creation within a second", 1, "@tnt"_fc, "@tnt"_fc, plain, sameSecond, true},
      {"other last write", 1, "@tnt"_fc, "@tnt"_fc, plain, later, false},
      {"name case", 1, "@tnt"_fc, "@tnt"_fc, plain, otherCase, false},
      {"mode 12 copied", 12, "@tnt"_fc, "@tnt"_fc, copied, plain, false},
      {"mode 12 same", 12, "@tnt"_fc, "@tnt"_fc, plain, plain, true},
      {"mode 3 earlier", 3, "@tnt"_fc, "@tnt"_fc, plain, later, true},
      {"mode 3 not earlier", 3, "@tnt"_fc, "@tnt"_fc, later, plain, false},
      {"mode 4 later", 4, "@tnt"_fc, "@tnt"_fc, later, plain, true},
      {"mode 5 same creation", 5, "@tnt"_fc, "@tnt"_fc, sameSecond, plain, true},
      {"mode 5 other creation", 5, "@tnt"_fc, "@tnt"_fc, otherCreation, plain, false},
      {"mode 8 conflict", 8, "@tnt"_fc, "@tnt"_fc, otherCreation, later, false},
      {"mode 2 same folder", 2, "@tnt"_fc, "@tnt"_fc, indata, indata, true},
      {"mode 2 folder case", 2, "@tnt"_fc, "@tnt"_fc, inData, indata, false},
      {"mode 9 identity 0", 9, "@tnt"_fc, "@tnt"_fc, plain, plain, false},
      {"mode 9 identity 7", 9, "@tnt"_fc, "@tnt"_fc, withId, withId, true},
      {"NTFS and FAT", 1, "@tnt"_fc, "@tft"_fc, plain, plain, false},
      {"FAT and FAT32", 1, "@tft"_fc, "@tf3"_fc, plain, plain, true},
  };
  for (const auto& c : cases) {
    ModuleData* r = Tree(c.sigR);
    ModuleData* o = Tree(c.sigO);
    const int32_t a = Add(r, c.r);
    Add(o, c.o);
    EXPECT_EQ(Match(r, o, c.mode), 0) << c.what;
    EXPECT_EQ(Marked(r, a), c.match) << c.what;
  }
}

// Case-only sibling folders: each file matches only the one in the folder of its exact name.
TEST_F(PcHashTest, CaseOnlySiblingsNeverMatch) {
  ModuleData* r = Tree("@tnt"_fc);
  ModuleData* o = Tree("@tnt"_fc);
  File upper, lower;
  upper.folders = {u"Data"};
  lower.folders = {u"data"};
  const int32_t a = Add(r, upper), b = Add(r, lower);
  Add(o, lower);
  ASSERT_EQ(Match(r, o, 2), 0);
  EXPECT_FALSE(Marked(r, a));
  EXPECT_TRUE(Marked(r, b));
  ASSERT_EQ(Match(r, r, 2), 0);  // matched against itself, each file is its own match
  EXPECT_TRUE(Marked(r, a));
}

// Paths the other tree has made, counted by a handler of its own.
int gPathsMade = 0;
int CountedPath(ModuleData*, int32_t ref, TString* out, uint32_t flags) {
  ++gPathsMade;
  return int(gNtFsTreeClass->pass("Tmph"_fc, ref, out, flags));
}

int gPairsTested = 0;
int CountedPair(ModuleData*, int32_t a, ModuleData* other, int32_t b, uint32_t type, const uint8_t* pa,
                const uint8_t* pb) {
  ++gPairsTested;
  return int(gNtFsTreeClass->pass("TnHf"_fc, a, other, b, type, pa, pb));
}

// A long run of equal keys in many folders: each file takes the data of the file at
// its own path, each path of the other tree is made once, and each file is tested
// only against the file of its path (not against every file of the run).
TEST_F(PcHashTest, RunOfEqualKeysMatchesByPath) {
  ModuleData* r = Tree("@tnt"_fc);
  ModuleData* o = Tree("@tnt"_fc);
  o->send("Defn"_fc, "Tmph"_fc, Hnd<CountedPath>);
  r->send("Defn"_fc, "TnHf"_fc, Hnd<CountedPair>);
  gPathsMade = 0;
  gPairsTested = 0;
  constexpr int kFiles = 300;
  std::vector<int32_t> mine;
  for (int i = 0; i < kFiles; ++i) {
    File f;
    f.folders = {Str("f" + std::to_string(i))};
    mine.push_back(Add(r, f));
    f.folders = {Str("f" + std::to_string(kFiles - 1 - i))};  // the other tree in reverse
    f.position = uint64_t(kFiles - i);
    Add(o, f);
  }
  ASSERT_EQ(Match(r, o, 2 | 0x8000), 0);
  EXPECT_EQ(gPathsMade, kFiles);
  EXPECT_EQ(gPairsTested, kFiles);
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(Marked(r, mine[size_t(i)])) << i;
    EXPECT_EQ(GetLE64(TreeNodeSpace(r)->Node(mine[size_t(i)]) + treefmt::kPosition), uint64_t(i + 1)) << i;
  }
}

TEST_F(PcHashTest, PairTestAlone) {
  ModuleData* r = Tree("@tnt"_fc);
  ModuleData* o = Tree("@tnt"_fc);
  File copied;
  copied.created = kWritten + kSec;
  File inData = copied;
  inData.folders = {u"Data"};
  const int32_t a = Add(r, copied), b = Add(o, File{}), c = Add(o, inData);
  EXPECT_EQ(r->send("TnHf"_fc, a, o, b, 1, nullptr, nullptr), 1);
  EXPECT_EQ(r->send("TnHf"_fc, a, o, b, 2, nullptr, nullptr), 1);
  EXPECT_EQ(r->send("TnHf"_fc, a, o, c, 1, nullptr, nullptr), 1);
  EXPECT_EQ(r->send("TnHf"_fc, a, o, c, 2, nullptr, nullptr), 0) << "other path";
  EXPECT_EQ(r->send("TnHf"_fc, a, o, b, 6, nullptr, nullptr), 1);
  const long before = DebugCount();
  EXPECT_EQ(r->send("TnHf"_fc, a, o, b, 7, nullptr, nullptr), 0);
  EXPECT_EQ(DebugCount(), before + 1);
}
}  // namespace
