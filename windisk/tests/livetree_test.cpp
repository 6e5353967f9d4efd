// The live tree classes: their parents, instance data, volume reference and
// permission answers.
#include "livetree_fixture.h"
#include "tree/treeclass.h"

namespace {

// Each row is checked on a bare object first: the instance data is null until 'Setu' and exists
// after it, with stackTop at -1. A new live class needs its own row here, with its signature and
// parent.
TEST(LiveTreeClasses, EachSubclassesItsCatalogTree) {
  EnsureKernel();
  const struct {
    ClassData* cls;
    uint32_t sig;
    ClassData* parent;
  } rows[] = {{gVFatLvTreeClass, "@VFL"_fc, gVFatTreeClass},
              {gVFat32LvTreeClass, "@F3L"_fc, gVFat32TreeClass},
              {gNtFsLvTreeClass, "@NLT"_fc, gNtFsTreeClass}};
  for (const auto& row : rows) {
    ASSERT_NE(row.cls, nullptr);
    EXPECT_EQ(row.cls->sig, row.sig);
    EXPECT_EQ(row.cls->superclass, row.parent);
    ModuleData* t = NewOf(row.cls);
    EXPECT_EQ(LvTreeData(t), nullptr);
    t->send("Setu"_fc);
    ASSERT_NE(LvTreeData(t), nullptr);
    EXPECT_EQ(LvTreeData(t)->stackTop, -1);
    EXPECT_EQ(LvTreeClass(t), row.cls);
    t->send("Dspo"_fc);
  }
}

TEST_F(LiveTreeTest, TheVolumeReferenceAndThePermissions) {
  ModuleData* t = MakeTree(gNtFsLvTreeClass, u"T:");
  EXPECT_EQ(t->send("TGVR"_fc), rec);
  // The tree sits in the provider's pool for as long as it holds the volume, so this count and
  // 'TGVR' must change together: 1 and rec here, 0 and 0 once 'Tsrn' gets a null provider.
  EXPECT_EQ(ModCntPool(ToWord(provider)), 1);
  const int32_t root = int32_t(t->send("Troo"_fc));
  EXPECT_EQ(t->send("TASV"_fc, root), 0);
  EXPECT_EQ(t->send("TASV"_fc, root - 1), 1);
  EXPECT_EQ(t->send("TAOp"_fc, root), 1);
  EXPECT_EQ(t->send("TASe"_fc, root), 1);
  EXPECT_EQ(t->send("Tsrn"_fc, nullptr, 0), 0);
  EXPECT_EQ(t->send("TGVR"_fc), 0);
  EXPECT_EQ(ModCntPool(ToWord(provider)), 0);
  t->send("Dspo"_fc);
}

int gNotices = 0;
// Counts the notices and checks that each carries kind 0; the test zeroes the count before it
// sends anything.
intptr_t heardChange(ModuleData*, ModuleData*, intptr_t kind, ModuleData*) {
  EXPECT_EQ(kind, 0);
  ++gNotices;
  return 0;
}

// The volume's entry deleted: the tree forgets its volume, its pool hears of it,
// and a rescan then has no volume.
TEST_F(LiveTreeTest, DeletingTheVolumesEntryLeavesTheTreeWithoutAVolume) {
  ModuleData* t = MakeTree(gVFatLvTreeClass, u"T:");
  ClassData* listener = Subclass(Root());
  ModDefine(listener, "XTMd"_fc, Hnd<heardChange>);
  ModuleData* l = NewOf(listener);
  // Joining the tree's pool is what lets the listener hear 'XTMd'.
  l->send("poAd"_fc, t);
  gNotices = 0;
  // MakeTree sets rec to the number of records, so with one record this sends 2, which must not
  // match the tree's 1.
  t->send("PoXD"_fc, 0, 0, rec + 1);  // another volume's entry
  EXPECT_EQ(t->send("TGVR"_fc), rec);
  EXPECT_EQ(gNotices, 0);
  provider->send("PoXD"_fc);  // nothing of the tree's
  // Sent from the provider, this reaches the tree through the pool.
  TransBlock(provider, "PoXD"_fc, 0, 0, rec);
  EXPECT_EQ(t->send("TGVR"_fc), 0);
  EXPECT_EQ(gNotices, 1);
  EXPECT_EQ(ModCntPool(ToWord(provider)), 0);
  // The provider's openCode is still 0, so -1102 comes from the tree having no volume, not from a
  // failed open.
  EXPECT_EQ(t->send("Tscn"_fc, 0, nullptr), -1102);
  l->send("Dspo"_fc);
  t->send("Dspo"_fc);
}

TEST_F(LiveTreeTest, ANeverBackedUpTreeShowsNoBackupDateColumn) {
  ModuleData* t = MakeTree(gNtFsLvTreeClass, u"T:");
  RNList columns;
  ASSERT_EQ(t->send("TBCL"_fc, &columns), 0);
  EXPECT_EQ(columns.Find(int32_t("tbbd"_fc)), -1);
  EXPECT_GE(columns.Find(int32_t("tbmd"_fc)), 0);
  // A nonzero backup date in the tree's top is all that changes between the two column lists.
  TreeNodeSpace(t)->SetTopWide(treefmt::kTopBackupDate, 0x01D0000000000000ULL);
  ASSERT_EQ(t->send("TBCL"_fc, &columns), 0);
  EXPECT_GE(columns.Find(int32_t("tbbd"_fc)), 0);
  t->send("Dspo"_fc);
}

}  // namespace
