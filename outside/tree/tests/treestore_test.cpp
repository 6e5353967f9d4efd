// Trees written to and read from a keyed store, and found again by broadcast.
#include <cstring>

#include "almo/tests/store_fixture.h"
#include "tree/treeclass.h"

namespace {
// Checks trees against a keyed store: writing, reading back, refusing bad content, and being found
// by messages broadcast through the store. NewTree records each tree it makes so that TearDown can
// dispose them all before the store fixture comes down.
class TreeStoreTest : public StoreTest {
 protected:
  ModuleData* NewTree() {
    ModuleData* t = Make(gResultTreeClass);
    trees.push_back(t);
    return t;
  }
  void TearDown() override {
    for (ModuleData* t : trees) t->send("Dspo"_fc);
    StoreTest::TearDown();
  }
  std::vector<ModuleData*> trees;
};

// The saved image, so that two trees can be compared byte for byte.
std::vector<uint8_t> Image(ModuleData* tree) { return TreeNodeSpace(tree)->Save(); }
}  // namespace

TEST_F(TreeStoreTest, WriteReadAndFind) {
  Create();
  const int32_t dl = NewDL();
  ModuleData* a = NewTree();
  const TTreeDate date{0x01DA000000000000ULL};
  ASSERT_EQ(a->send("Tnew"_fc, "Rslt"_fc, &date), 0);
  TreeNodes* t = TreeNodeSpace(a);
  const int32_t root = t->Add(0, u"R", true, 2);
  t->Add(t->Add(root, u"D", true, 3), u"f", false, 4);
  t->SetFlags(root, 0x20, 0);
  EXPECT_EQ(a->send("Tchg"_fc), 0);
  EXPECT_EQ(a->send("Thcg"_fc), 1);
  ASSERT_EQ(a->send("Twri"_fc, store, dl, "TREE"_fc), 0);
  // A successful write clears the changed state.
  EXPECT_EQ(a->send("Thcg"_fc), 0);
  ModuleData* found = nullptr;
  TransBlock(store, "Tssc"_fc, &date, &found);
  EXPECT_EQ(found, a);
  ASSERT_EQ(a->send("Treg"_fc), 0);  // out of the pool: answers no search
  // Reset before searching again, because a search nobody answers leaves the pointer as it was and
  // would seem to find a.
  found = nullptr;
  TransBlock(store, "Tssc"_fc, &date, &found);
  EXPECT_EQ(found, nullptr);

  ModuleData* b = NewTree();
  ASSERT_EQ(b->send("Tred"_fc, store, dl, "TREE"_fc, 0, 1), 0);
  EXPECT_EQ(Image(b), Image(a));
  // References survive storage: D is still -3, and looking f up by identity and by name gives the
  // same node.
  EXPECT_EQ(b->send("Tdrf"_fc, 4, 0), TreeNodeSpace(b)->Find(-3, u"f", false));
  TransBlock(store, "Tssc"_fc, &date, &found);
  // Reading bound b to the store, and with a withdrawn, b is the one that answers for this date.
  EXPECT_EQ(found, b);
  const TTreeDate other{1};
  found = nullptr;
  TransBlock(store, "Tssc"_fc, &other, &found);
  EXPECT_EQ(found, nullptr);
  TransBlock(store, "Tstc"_fc, dl, &found);
  EXPECT_EQ(found, nullptr);  // a session tree is not a snapshot

  // A snapshot tree under 'DISK' answers its record's refnum.
  const int32_t snapDl = NewDL();
  ModuleData* c = NewTree();
  ASSERT_EQ(c->send("Tnew"_fc, "Disk"_fc, nullptr), 0);
  ASSERT_EQ(c->send("Twri"_fc, store, snapDl, "DISK"_fc), 0);
  TransBlock(store, "Tstc"_fc, snapDl, &found);
  EXPECT_EQ(found, c);

  // Both messages answer the number of users registered afterwards. Removing 11 leaves 12 alone,
  // and removing 99, which was not registered, changes nothing.
  EXPECT_EQ(b->send("Turg"_fc, 11), 1);
  EXPECT_EQ(b->send("Turg"_fc, 12), 2);
  EXPECT_EQ(b->send("TDet"_fc, 11), 1);
  EXPECT_EQ(b->send("TDet"_fc, 99), 1);
}

TEST_F(TreeStoreTest, BadValuesRefused) {
  Create();
  const int32_t dl = NewDL();
  ModuleData* t = NewTree();
  EXPECT_EQ(t->send("Tred"_fc, store, dl, "TREE"_fc, 0, 1), kAlmoNoKey);
  // Filler is stored under the same key, so the key is now found and the refusal has to come from
  // the content.
  TMemory junk;
  ASSERT_TRUE(junk.SetSize(100));
  std::memset(junk.MemPtr(), 0x5A, 100);
  ASSERT_EQ(store->send("TSRW"_fc, dl, "TREE"_fc, &junk, 0), 0);
  EXPECT_EQ(t->send("Tred"_fc, store, dl, "TREE"_fc, 0, 1), kTreeDamaged);
  // The refused read leaves no root behind, not a partly loaded tree.
  EXPECT_EQ(t->send("Troo"_fc), 0);
  ModuleData* found = nullptr;
  const TTreeDate none{};
  TransBlock(store, "Tssc"_fc, &none, &found);
  EXPECT_EQ(found, nullptr);  // a refused tree binds to nothing
}
