// A Mac tree written to a keyed store and read back node for node.
#include <cstring>

#include "almo/tests/store_fixture.h"
#include "hfsdisk/tests/mactree_fixture.h"

using namespace hfstree;

namespace {
class MacStoreTest : public StoreTest {
 protected:
  MacTrees trees;
};
// A copy of one node's stored bytes, so that whole records can be compared. Folder references are
// negative, so the sign is dropped to get the element's number in the tree's space.
std::vector<uint8_t> Record(ModuleData* t, int32_t ref) {
  const ElementSpace es = Nodes(t).Space();
  const int32_t n = ref < 0 ? -ref : ref;
  const auto* p = static_cast<const uint8_t*>(es.LmGet(n));
  return std::vector<uint8_t>(p, p + es.LmSize(n));
}
}  // namespace

TEST_F(MacStoreTest, TenThousandFilesComeBackNodeForNode) {
  Create();
  const int32_t dl = NewDL();
  const TDate when = TDate::FromMacDateTime(3'000'000'000u);
  ModuleData* a = trees.New(TTreeDate::FromTDate(when).value);
  a->send("TSVc"_fc, 2'900'000'000u);
  a->send("TSLT"_fc, 3);
  std::vector<int32_t> refs = {RootOf(a)};
  for (uint32_t d = 0; d < 1000; ++d) {
    // refs[0] is the root, so folder k is refs[1 + k]: the first ten hang from the root and the
    // rest from those ten. The name spells d in mixed digits, so none repeats: 999 gives "Folder
    // L8d".
    const int32_t folder = AddFolder(a, d < 10 ? RootOf(a) : refs[1 + d % 10], u"Folder " + std::u16string(1, char16_t(u'A' + d % 26)) + char16_t(u'0' + d / 26 % 10) + char16_t(u'a' + d / 260), 100 + d);
    ASSERT_LT(folder, 0) << d;
    uint8_t* p = MacDataFor(Nodes(a), folder);
    PutLE32(p + kDirCreated, 1000 + d);
    PutLE16(p + kDirFinderFlags, uint16_t(d));
    p[kDirExtFinder + 3] = uint8_t(d);
    refs.push_back(folder);
  }
  for (uint32_t i = 0; i < 10000; ++i) {
    // Each folder gets ten files, told apart by the letter for the thousands: 1234 becomes "file
    // b4" in refs[235].
    const int32_t f = AddFile(a, refs[1 + i % 1000], u"file " + std::u16string(1, char16_t(u'a' + i / 1000)) + char16_t(u'0' + i % 10),
                              {.data = i * 37ull << 20, .rsrc = i, .created = 5 + i, .modified = 6 + i, .backup = 7,
                               .type = "TEXT"_fc + i, .creator = "ttxt"_fc, .finder = uint16_t(i), .mode = 0x8000 | i % 512});
    uint8_t* p = MacDataFor(Nodes(a), f);
    p[kFileExtFinder + 9] = uint8_t(i);
    p[kFileLocation] = uint8_t(i >> 8);
    refs.push_back(f);
  }
  ASSERT_EQ(a->send("Tsba"_fc), 0);
  ASSERT_EQ(a->send("Tchg"_fc), 0);
  ASSERT_EQ(a->send("Twri"_fc, store, dl, "TREE"_fc), 0);

  ModuleData* b = trees.Blank();
  ASSERT_EQ(b->send("Tred"_fc, store, dl, "TREE"_fc, 0, 1), 0);
  EXPECT_EQ(b->send("TCnt"_fc, 0, 0, 0, 0), 10000);
  // The root is counted beside the thousand folders added.
  EXPECT_EQ(b->send("TCnt"_fc, 0, 0, 0, -1), 1001);
  // A reference must lead to the same bytes in both trees, so the numbering has to survive as well
  // as the contents.
  for (int32_t r : refs) ASSERT_EQ(Record(b, r), Record(a, r)) << r;
  HfsTreeTopInfo* top = nullptr;
  ASSERT_EQ(b->send("Tpft"_fc, &top), 0);
  EXPECT_EQ(top->volCreated, 2'900'000'000u);
  EXPECT_EQ(top->loginType, 3u);
  delete top;
  // The last file was added with a backup date of 7; what is expected here is the tree's own date.
  EXPECT_EQ(MacWord(Nodes(b), refs.back(), kFileBackup), 3'000'000'000u);
}
