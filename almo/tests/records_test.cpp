// Whole records: duplication, comparison, reachability, swap, extensions, and the
// controllers that own records.
#include "store_fixture.h"

namespace {

// The link comes back through the out parameter and the message's own answer is dropped. Because v
// starts at 0, a message that writes nothing reads as 0.
int32_t Thread(ModuleData* store, int32_t dl, uint32_t key) {
  int v = 0;
  store->send("TSHG"_fc, dl, key, &v);
  return v;
}
int32_t Attribute(ModuleData* store, int32_t dl, uint32_t key) {
  int v = 0;
  store->send("TSAG"_fc, dl, key, &v);
  return v;
}

TEST_F(StoreTest, DuplicateCopiesOwnedPartsAndSharesShared) {
  Create();
  int32_t top = NewDL(), shared = NewDL(), attr = NewDL(), kid = NewDL();
  store->send("TSSS"_fc, shared);
  store->send("TSHS"_fc, top, "shrd"_fc, shared);
  store->send("TSAS"_fc, top, "attr"_fc, attr);
  store->send("TSHS"_fc, attr, "back"_fc, top);  // a thread inside the copied tree
  store->send("TSLA"_fc, top, "kids"_fc, kid);
  store->send("TSBW"_fc, kid, "blok"_fc, "abc", 3);
  // Gives top a link from outside its own tree. The copy has no such link when TSGC runs near the
  // end, so the two records survive for different reasons.
  store->send("TSHS"_fc, mod, "top "_fc, top);

  int32_t copy = int32_t(store->send("TSDD"_fc, top));
  ASSERT_GT(copy, 0);
  EXPECT_EQ(Thread(store, copy, "shrd"_fc), shared);
  int32_t attrCopy = Attribute(store, copy, "attr"_fc);
  EXPECT_NE(attrCopy, attr);
  EXPECT_EQ(Thread(store, attrCopy, "back"_fc), copy);  // re-pointed at the copy
  int32_t kidCopy = int32_t(store->send("TSLE"_fc, copy, "kids"_fc, 0));
  EXPECT_NE(kidCopy, kid);
  EXPECT_EQ(store->send("TSBz"_fc, kidCopy, "blok"_fc), 3);
  // Equal sizes alone would not show a real copy. Two different data pointers do.
  EXPECT_NE(store->send("TSBP"_fc, kidCopy, "blok"_fc), store->send("TSBP"_fc, kid, "blok"_fc));
  EXPECT_EQ(store->send("TSTS"_fc, copy), 0);
  // Comparison goes by content, not by record number: attr and attrCopy differ in number, and
  // their "back" threads name top and copy, yet the answer is 0.
  EXPECT_EQ(store->send("TSDC"_fc, top, copy), 0);

  // A change deep in the copy: the comparison answers where it differs.
  store->send("TSBW"_fc, kidCopy, "blok"_fc, "abd", 3);
  // Both blocks stay three bytes long and differ in the last one, inside a record of the "kids"
  // list, so the comparison has to follow the list and read the data.
  intptr_t diff = store->send("TSDC"_fc, top, copy);
  EXPECT_NE(diff, 0);
  // The copy is kept until linked; collection leaves the original alone.
  ASSERT_EQ(store->send("TSGC"_fc), 0);
  EXPECT_EQ(store->send("TSCt"_fc, copy), 3);
  EXPECT_EQ(store->send("TSCt"_fc, top), 3);
}

TEST_F(StoreTest, ReachabilityStopsAtSharedRecords) {
  Create();
  int32_t top = NewDL(), mid = NewDL(), shared = NewDL(), beyond = NewDL();
  store->send("TSLA"_fc, top, "kids"_fc, mid);
  store->send("TSHS"_fc, mid, "shrd"_fc, shared);
  store->send("TSSS"_fc, shared);
  store->send("TSHS"_fc, shared, "next"_fc, beyond);
  EXPECT_EQ(store->send("TSTW"_fc, top, mid), 1);
  EXPECT_EQ(store->send("TSTW"_fc, top, shared), 1);
  // The path is top, mid, shared, beyond. The shared record itself is found, but its own links are
  // not followed, so beyond stays out of reach.
  EXPECT_EQ(store->send("TSTW"_fc, top, beyond), 0);
  EXPECT_EQ(store->send("TSTW"_fc, mid, top), 0);
  // The search must release each lock it takes, also when it ends early on a match.
  EXPECT_EQ(ElementSpace(Space()).LmLockCount(), 0);
}

TEST_F(StoreTest, SwapExchangesRecordsAndTellsControllers) {
  Create();
  ModuleData* ctl = Make(ControllerClass());
  ctl->send("poAd"_fc, store);
  int32_t a = NewDL("Aaaa"_fc), b = NewDL("Bbbb"_fc);
  // Leaves a as the one kept record before the swap. Afterwards b holds what a held, so TSGC must
  // spare b and free a.
  store->send("TSDU"_fc, b);
  HeardLog().clear();
  store->send("TSSw"_fc, a, b);
  EXPECT_EQ(HeardLog(), (std::vector<Heard>{{"XTSW"_fc, a, b, 0}}));
  EXPECT_EQ(store->send("TSDT"_fc, a), "Bbbb"_fc);
  EXPECT_EQ(store->send("TSDT"_fc, b), "Aaaa"_fc);
  // The keep list follows the record: the kept one is now b.
  ASSERT_EQ(store->send("TSGC"_fc), 0);
  EXPECT_EQ(store->send("TSDT"_fc, b), "Aaaa"_fc);
  EXPECT_EQ(ElementSpace(Space()).LmTest(a), kErrBadArgument);
  // A swap with nothing is refused whole: no notice, the keep list unchanged.
  HeardLog().clear();
  {
    DebugExpect quiet;
    // No record here has the number 9999. Had the keep list been exchanged before that was
    // noticed, the next TSGC would free b.
    store->send("TSSw"_fc, b, 9999);
    EXPECT_GT(quiet.Count(), 0);
  }
  EXPECT_TRUE(HeardLog().empty());
  ASSERT_EQ(store->send("TSGC"_fc), 0);
  EXPECT_EQ(store->send("TSDT"_fc, b), "Aaaa"_fc);
  ctl->send("Dspo"_fc);
}

TEST_F(StoreTest, ExtensionsAreAttributesMadeOnDemand) {
  Create();
  int32_t dl = NewDL();
  // A last argument of 0 only looks the extension up and answers 0 when there is none; 1 makes it.
  EXPECT_EQ(store->send("TSEX"_fc, dl, "ext1"_fc, 0), 0);
  int32_t e = int32_t(store->send("TSEX"_fc, dl, "ext1"_fc, 1));
  ASSERT_GT(e, 0);
  EXPECT_EQ(store->send("TSDT"_fc, e), "TEx1"_fc);
  EXPECT_EQ(store->send("TSEX"_fc, dl, "ext1"_fc, 0), e);
  // Extensions hang two levels down: dl holds the list under "_tx1", and the list holds e under
  // "ext1".
  int32_t list = Attribute(store, dl, "_tx1"_fc);
  EXPECT_EQ(store->send("TSDT"_fc, list), "TxL1"_fc);
  // Links of earlier stores, held as threads, become attributes when touched.
  store->send("TSHS"_fc, dl, "_tx1"_fc, list);
  store->send("TSHS"_fc, list, "ext1"_fc, e);
  // A plain lookup, with 0, is enough to turn both links back into attributes, which the two reads
  // below confirm.
  EXPECT_EQ(store->send("TSEX"_fc, dl, "ext1"_fc, 0), e);
  EXPECT_EQ(Attribute(store, dl, "_tx1"_fc), list);
  EXPECT_EQ(Attribute(store, list, "ext1"_fc), e);
}

intptr_t gSentTo = 0;
intptr_t answerSend(ModuleData* self, int32_t dl, intptr_t a, intptr_t b) {
  gSentTo = ToWord(self);
  return dl + a + b;
}

TEST_F(StoreTest, RecordsReachTheirModulesController) {
  Create();
  ClassData* cls = Subclass(ControllerClass());
  ModDefine(cls, "Tstx"_fc, Hnd<answerSend>);
  ModuleData* ctl = Make(cls);
  ASSERT_EQ(store->send("TSRM"_fc, kModSig, ctl), 0);
  EXPECT_EQ(store->send("TSRM"_fc, kModSig, ctl), kAlmoBusy);
  EXPECT_EQ(store->send("TSGM"_fc, kModSig), ToWord(ctl));
  int32_t dl = NewDL();
  EXPECT_EQ(store->send("TSCS"_fc, dl), kModSig);
  EXPECT_EQ(store->send("TSCM"_fc, dl), ToWord(ctl));
  // The record leads to kModSig and from there to ctl. The arguments 10 and 100 add 110 to dl, so
  // losing either would show.
  EXPECT_EQ(store->send("TSND"_fc, "Tstx"_fc, dl, 10, 100), dl + 110);
  EXPECT_EQ(gSentTo, ToWord(ctl));
  int32_t loose = int32_t(store->send("TSDN"_fc, "Free"_fc, 0, 0));
  EXPECT_EQ(store->send("TSCS"_fc, loose), 0);
  // A record without a module has no controller to ask. Had the handler run, the answer would be
  // loose + 2.
  EXPECT_EQ(store->send("TSND"_fc, "Tstx"_fc, loose, 1, 1), 0);
  // A second controller is told of its module; the first cannot be replaced.
  ModuleData* other = Make(ControllerClass());
  HeardLog().clear();
  EXPECT_EQ(store->send("TSAM"_fc, other, kModSig), kAlmoBusy);
  // Unregistering must name the controller that holds the module; other does not, so ctl stays
  // until the next line removes it.
  EXPECT_EQ(store->send("TSUM"_fc, kModSig, other), kAlmoBusy);
  EXPECT_EQ(store->send("TSUM"_fc, kModSig, ctl), 0);
  EXPECT_EQ(store->send("TSAM"_fc, other, kModSig), 0);
  std::vector<Heard> want = {{"XTSL"_fc, ToWord(store), kModSig, mod}, {"XTSD"_fc, ToWord(store), 0, 0}};
  EXPECT_EQ(HeardLog(), want);
  EXPECT_EQ(store->send("TSDM"_fc, "None"_fc), kAlmoNoKey);
  other->send("Dspo"_fc);
  ctl->send("Dspo"_fc);
}

}  // namespace
