// The tree conversion module: copies between trees of one class, converters otherwise.
#include "almo/tests/store_fixture.h"
#include "tree/treeclass.h"

namespace {
// Test classes: two tree kinds and converters between them that record their work.
template <uint32_t Sig>
intptr_t classSig(ModuleData*) {
  return Sig;
}
// Holds what the last converter setup was given. It is static because the handlers are plain
// functions with no fixture to write to.
struct Seen {
  ModuleData *src = nullptr, *dst = nullptr;
  int bidder = 0;
};
Seen& seen() {
  static Seen s;
  return s;
}
// Raises the bid only when its own is strictly higher, so the result does not depend on the order
// in which classes are asked, and an equal later bid changes nothing. Only the direction AAAA to
// BBBB is answered.
template <int Bid>
void bidFor(ClassData* self, uint32_t from, uint32_t to, ClassData** answer, int32_t* bid) {
  if (from == "AAAA"_fc && to == "BBBB"_fc && *bid < Bid) {
    *bid = Bid;
    *answer = self;
  }
}
template <int Bid>
intptr_t cvtSetup(ModuleData*, ModuleData* src, ModuleData* dst) {
  seen() = Seen{src, dst, Bid};
  return 0;
}
// An unusual value, so the test can tell that the converter's own result came back through 'FStc'.
intptr_t cvtConvert(ModuleData*) { return -77; }

// The fixture sets up the conversion module on a fresh store and gives tests two tree classes that
// differ in their 'Tgcs' answer. Trees and converters made through the helpers are recorded, and
// TearDown undoes them.
class ConvertTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Create();
    fsuc = NewOf(gTreeConvertClass);
    ASSERT_EQ(fsuc->send("Setu"_fc, store), 0);
    // Made once and shared by later tests, as the statics outlive each fixture object.
    static ClassData *a = nullptr, *b = nullptr;
    if (!a) {
      a = Subclass(SpineLookup("@gtr"_fc));
      ModDefine(a, "Tgcs"_fc, Hnd<classSig<"AAAA"_fc>>);
      b = Subclass(SpineLookup("@gtr"_fc));
      ModDefine(b, "Tgcs"_fc, Hnd<classSig<"BBBB"_fc>>);
    }
    kindA = a;
    kindB = b;
  }
  void TearDown() override {
    for (ModuleData* t : trees) t->send("Dspo"_fc);
    // Takes the converters off the 'TRCN' list, where they would otherwise still bid in later
    // tests.
    for (ClassData* c : converters) c->send("poRm"_fc, intptr_t("TRCN"_fc));
    fsuc->send("Dspo"_fc);
    StoreTest::TearDown();
  }
  ModuleData* Tree(ClassData* cls) {
    ModuleData* t = NewOf(cls);
    t->send("Setu"_fc);
    EXPECT_EQ(t->send("Tnew"_fc, "Disk"_fc, nullptr), 0);
    trees.push_back(t);
    return t;
  }
  template <int Bid>
  void Converter() {
    ClassData* c = Subclass(Root());
    // 'Txco' is defined on the class, since bidding happens before any converter instance exists;
    // 'Setu' and 'TCon' belong to the instance.
    ModDefineClass(c, "Txco"_fc, Hnd<bidFor<Bid>>);
    ModDefine(c, "Setu"_fc, Hnd<cvtSetup<Bid>>);
    ModDefine(c, "TCon"_fc, Hnd<cvtConvert>);
    c->send("poAd"_fc, intptr_t("TRCN"_fc));
    converters.push_back(c);
  }
  ModuleData* fsuc = nullptr;
  ClassData *kindA = nullptr, *kindB = nullptr;
  std::vector<ModuleData*> trees;
  std::vector<ClassData*> converters;
};
}  // namespace

TEST_F(ConvertTest, OneClassCopiesTheNodeSpace) {
  EXPECT_EQ(store->send("TSGM"_fc, "FSUC"_fc), ToWord(fsuc));
  ModuleData* src = Tree(kindA);
  ModuleData* dst = Tree(kindA);
  TreeNodes& s = *TreeNodeSpace(src);
  const int32_t r = s.Add(0, u"R", true, 2);
  const int32_t f = s.Add(r, u"f", false, 77);
  s.SetFlags(f, 0x42, 0);
  ASSERT_EQ(s.SetString("VNam"_fc, u"Vol"), 0);
  EXPECT_EQ(fsuc->send("FStc"_fc, src, dst, -1), 0);
  TreeNodes& d = *TreeNodeSpace(dst);
  EXPECT_EQ(d.Save(), s.Save());
  // The copy keeps node refs as well as identities: 77 leads to the same ref in both trees.
  EXPECT_EQ(d.ByIdentity(77), f);
  EXPECT_EQ(d.Flags(f), 0x42u);
  EXPECT_EQ(d.GetString("VNam"_fc), u"Vol");
  EXPECT_EQ(src->send("Thcg"_fc), 0);  // the source is not made to count as changed
  // A tree cannot be copied onto itself, and a target that is not a tree is refused with the same
  // code.
  EXPECT_EQ(fsuc->send("FStc"_fc, src, src, -1), kErrBadArgument);
  EXPECT_EQ(fsuc->send("FStc"_fc, src, fsuc, -1), kErrBadArgument);
}

TEST_F(ConvertTest, OtherClassesGoToTheHighestBidder) {
  ModuleData* src = Tree(kindA);
  ModuleData* dst = Tree(kindB);
  EXPECT_EQ(fsuc->send("FStc"_fc, src, dst, -1), kErrNotSupported);
  // Registered as 1, 3, 2 so that the winner is neither the first nor the last: 3 outbids 1, then
  // 2 fails to outbid 3.
  Converter<1>();
  Converter<3>();
  Converter<2>();
  seen() = Seen{};
  EXPECT_EQ(fsuc->send("FStc"_fc, src, dst, -1), -77);  // the converter's answer
  EXPECT_EQ(seen().bidder, 3);
  EXPECT_EQ(seen().src, src);
  EXPECT_EQ(seen().dst, dst);
  // The reverse direction gets no bid, so it fails even with three converters registered.
  EXPECT_EQ(fsuc->send("FStc"_fc, dst, src, -1), kErrNotSupported);
}
