// The live tree classes: their parents, instance data, volume reference and
// permission answers.
#include "livetree_fixture.h"

namespace {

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

}  // namespace
