// A PC tree written to a keyed store and read back: root words, PC times, backup dates.
#include "almo/tests/store_fixture.h"
#include "tree/treeclass.h"
#include "windisk/treefat.h"

namespace {
// Writes an NTFS tree to a keyed store, reads it into a second tree and checks that the next
// identity, the zone words, the backup dates and the last-write time came back. NewTree lists each
// tree it makes, so that TearDown can dispose of them before the base fixture is torn down.
class PcTreeStoreTest : public StoreTest {
 protected:
  ModuleData* NewTree() {
    ModuleData* t = Make(SpineLookup("@tnt"_fc));
    trees.push_back(t);
    return t;
  }
  void TearDown() override {
    for (ModuleData* t : trees) t->send("Dspo"_fc);
    StoreTest::TearDown();
  }
  std::vector<ModuleData*> trees;
};
}  // namespace

TEST_F(PcTreeStoreTest, ReadingRestoresRootWordsTimesAndBackupDates) {
  Create();
  const int32_t dl = NewDL();
  ModuleData* a = NewTree();
  const TTreeDate date{0x01DA'0000'0000'0000ULL};
  ASSERT_EQ(a->send("Tnew"_fc, "Disk"_fc, &date), 0);
  a->send("TSZI"_fc, -300, 4);
  TString r(u"R"), d(u"D"), f(u"f");
  const int32_t root = int32_t(a->send("Tadd"_fc, 0, &r, 2, 0));
  const int32_t dir = int32_t(a->send("Tadd"_fc, root, &d, uint32_t(a->send("Tnid"_fc)), 0));
  const int32_t file = int32_t(a->send("tadf"_fc, dir, &f, -1));
  ASSERT_GT(file, 0);
  // Identities start at 16: the folder D took 16 and the file 17, so the tree read back must hand
  // out 18 next.
  EXPECT_EQ(TreeNodeSpace(a)->Identity(file), 17u);
  // PC times reach the file from another tree's node.
  ModuleData* src = NewTree();
  ASSERT_EQ(src->send("Tnew"_fc, "Disk"_fc, nullptr), 0);
  const int32_t sroot = int32_t(src->send("Tadd"_fc, 0, &r, 2, 0));
  const int32_t sfile = int32_t(src->send("tadf"_fc, sroot, &f, -1));
  ASSERT_EQ(src->send("Tfxf"_fc, src, sfile, sfile), 0);
  TreeNodes& s = *TreeNodeSpace(src);
  uint8_t* rec = s.Node(sfile);
  // The PC times follow the end of the record's own data, so the offset is counted from there.
  // Only the last write is set; the creation time must later read as default.
  PutLE64(rec + TFSEndOfData(rec) + pctree::kLastWrite, 0x01D9'1234'5678'9ABCULL);
  ASSERT_EQ(a->send("Tfxf"_fc, src, sfile, file), 0);
  ASSERT_EQ(a->send("Tchg"_fc), 0);
  ASSERT_EQ(a->send("Twri"_fc, store, dl, "TREE"_fc), 0);

  ModuleData* b = NewTree();
  ASSERT_EQ(b->send("Tred"_fc, store, dl, "TREE"_fc, 0, 1), 0);
  EXPECT_EQ(b->send("Tnid"_fc), 18);
  int32_t gmt = 0, zone = 0;
  b->send("TGZI"_fc, &gmt, &zone, nullptr);
  EXPECT_EQ(gmt, -300);
  EXPECT_EQ(zone, 4);
  TreeNodes& t = *TreeNodeSpace(b);
  // No node was given a date of its own; all three carry the one passed to 'Tnew'.
  for (int32_t n : {root, dir, file}) EXPECT_EQ(t.Wide(n, treefmt::kDate), date.value) << n;
  TDate created, written;
  ASSERT_EQ(b->send("TnGD"_fc, file, &created, &written, nullptr), 0);
  EXPECT_TRUE(created.IsDefault());
  EXPECT_EQ(written.ToFileTime(), 0x01D9'1234'5678'9ABCULL);  // universal: no shift
}
