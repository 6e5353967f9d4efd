// Garbage collection, keeping, nesting depth, removal of references and keys,
// and referrers.
#include "store_fixture.h"

namespace {

// LmTest answers 0 for an element that is present. Records and blocks are both elements of the
// space, so one check serves for both.
bool Exists(TMemory* space, int32_t n) { return ElementSpace(space).LmTest(n) == 0; }

// Both records come from NewDL kept. Linked hangs on the module by a thread; loose has no holder,
// so once its keep is dropped nothing holds it or its block.
TEST_F(StoreTest, CollectionFreesWhatNothingReaches) {
  Create();
  int32_t linked = NewDL(), loose = NewDL();
  store->send("TSHS"_fc, mod, "kid "_fc, linked);
  store->send("TSBW"_fc, loose, "blok"_fc, "xy", 2);
  // The block's number has to be read before the collection, while loose still exists. A record
  // header takes 20 bytes, so in a record without data byte 20 opens the first item, which starts
  // with the element number it refers to. One byte is read, which is enough for numbers below 256.
  int32_t block = int32_t(Element(loose)[20]);
  store->send("TSDU"_fc, loose);
  ASSERT_EQ(store->send("TSGC"_fc), 0);
  EXPECT_TRUE(Exists(Space(), linked));
  EXPECT_FALSE(Exists(Space(), loose));
  EXPECT_FALSE(Exists(Space(), block));
  EXPECT_EQ(store->send("TSEC"_fc), 0);
}

// Nothing links to kept, so its keep alone carries it and its child through the first collection.
// The child gets no TSDU of its own, yet must go with its holder: being set as an attribute has to
// end the child's own keep.
TEST_F(StoreTest, KeptRecordSurvivesUntilReleased) {
  Create();
  int32_t kept = NewDL(), child = NewDL();
  store->send("TSAS"_fc, kept, "attr"_fc, child);
  ASSERT_EQ(store->send("TSGC"_fc), 0);
  EXPECT_TRUE(Exists(Space(), kept));
  EXPECT_TRUE(Exists(Space(), child));
  store->send("TSDU"_fc, kept);
  store->send("TSDU"_fc, kept);  // a second release changes nothing
  ASSERT_EQ(store->send("TSGC"_fc), 0);
  EXPECT_FALSE(Exists(Space(), kept));
  EXPECT_FALSE(Exists(Space(), child));
}

TEST_F(StoreTest, CollectionRunsByItselfAfterCountedChanges) {
  Create();
  int32_t loose = NewDL();
  store->send("TSDU"_fc, loose);
  int32_t dl = NewDL();
  store->send("TSHS"_fc, mod, "kid "_fc, dl);
  AlmoData* d = AlmoDataOf(store);
  // Counted from the present changeCount, since the calls above may already have added to it. With
  // a limit of 100 and a count of 4, left is 96: the loop makes 95 counted writes and stops at 99.
  int left = kAlmoCollectEvery - d->changeCount;
  for (int i = 1; i < left; ++i) {
    ASSERT_EQ(store->send("TSBW"_fc, dl, "blok"_fc, &i, 4), 0);
    // Immediates, threads and attributes are not counted.
    store->send("TSVS"_fc, dl, "imm "_fc, i);
    store->send("TSHS"_fc, dl, "thr "_fc, mod);
  }
  EXPECT_TRUE(Exists(Space(), loose));
  EXPECT_EQ(d->changeCount, kAlmoCollectEvery - 1);
  // This one counted change reaches the limit, so the write itself runs the collection and sets
  // the count back to 0.
  ASSERT_EQ(store->send("TSBW"_fc, dl, "blok"_fc, "z", 1), 0);
  EXPECT_EQ(d->changeCount, 0);
  EXPECT_FALSE(Exists(Space(), loose));
}

TEST_F(StoreTest, ReplacedChunkValueGoesAtTheNextCollection) {
  Create();
  int32_t dl = NewDL();
  store->send("TSHS"_fc, mod, "kid "_fc, dl);
  TMemory a, b;
  a.SetSize(10);
  b.SetSize(20);
  ASSERT_EQ(store->send("TSRW"_fc, dl, "val "_fc, &a, 0), 0);
  ASSERT_EQ(store->send("TSRW"_fc, dl, "val "_fc, &b, 0), 0);
  // Two chunks here: replacing the value writes a new chunk and leaves the old one in the file
  // until a collection.
  EXPECT_EQ(file->send("HCId"_fc, kChunkValueType), 2);
  ASSERT_EQ(store->send("TSGC"_fc), 0);
  EXPECT_EQ(file->send("HCId"_fc, kChunkValueType), 1);
  EXPECT_EQ(store->send("TSRS"_fc, dl, "val "_fc), 20);
  // A chunk value of a collected record goes too.
  store->send("TSUk"_fc, mod, "kid "_fc);
  ASSERT_EQ(store->send("TSGC"_fc), 0);
  EXPECT_EQ(file->send("HCId"_fc, kChunkValueType), 0);
}

TEST_F(StoreTest, NestingPastTheDeepestAnswersTooDeep) {
  // Root at depth 0, the module at 1: a chain of n records under it reaches 1 + n.
  for (int n : {kAlmoMaxDepth - 1, kAlmoMaxDepth}) {
    SCOPED_TRACE(n);
    Create();
    int32_t up = mod;
    for (int i = 0; i < n; ++i) {
      int32_t dl = NewDL();
      store->send("TSHS"_fc, up, "next"_fc, dl);
      up = dl;
    }
    // With n at kAlmoMaxDepth - 1 the last record lies exactly at kAlmoMaxDepth, which is still
    // allowed; one more record goes past it.
    if (n < kAlmoMaxDepth) {
      EXPECT_EQ(store->send("TSGC"_fc), 0);
      // 0 is a sound store with changes to save; with nothing unsaved the answer would be 1.
      EXPECT_EQ(store->send("TSCk"_fc), 0);
    } else {
      // The collection answers the general kAlmoDamaged; the precise reason has to be asked for
      // with TSEC.
      EXPECT_EQ(store->send("TSGC"_fc), kAlmoDamaged);
      EXPECT_EQ(store->send("TSEC"_fc), kAlmoTooDeep);
    }
    CloseAll();
  }
}

TEST_F(StoreTest, RemovingReferencesTakesAttributeHoldersAlong) {
  Create();
  int32_t holder = NewDL(), target = NewDL(), other = NewDL();
  store->send("TSAS"_fc, holder, "attr"_fc, target);
  store->send("TSLA"_fc, mod, "list"_fc, holder);
  store->send("TSLA"_fc, mod, "list"_fc, other);
  store->send("TSLA"_fc, mod, "list"_fc, target);
  store->send("TSHS"_fc, mod, "thr "_fc, target);
  // Takes target out of the list and off the thread. Holder has target as an attribute, so
  // references to holder go as well, and of the three list entries just other is left.
  store->send("TSDR"_fc, target);
  EXPECT_EQ(store->send("TSLC"_fc, mod, "list"_fc), 1);
  EXPECT_EQ(store->send("TSLE"_fc, mod, "list"_fc, 0), other);
  int v = 0;
  EXPECT_EQ(store->send("TSHG"_fc, mod, "thr "_fc, &v), kAlmoNoKey);
  ASSERT_EQ(store->send("TSGC"_fc), 0);
  EXPECT_FALSE(Exists(Space(), holder));
  EXPECT_FALSE(Exists(Space(), target));
  EXPECT_TRUE(Exists(Space(), other));

  // Trimming a key takes it out of every record reached.
  store->send("TSBW"_fc, other, "trim"_fc, "a", 1);
  store->send("TSBW"_fc, mod, "trim"_fc, "b", 1);
  store->send("TSBW"_fc, other, "stay"_fc, "c", 1);
  store->send("TSTK"_fc, "trim"_fc);
  EXPECT_EQ(store->send("TSBz"_fc, other, "trim"_fc), kAlmoNoKey);
  EXPECT_EQ(store->send("TSBz"_fc, mod, "trim"_fc), kAlmoNoKey);
  EXPECT_EQ(store->send("TSBz"_fc, other, "stay"_fc), 1);
  EXPECT_EQ(store->send("TSCk"_fc), 0);
}

TEST_F(StoreTest, ReferrersAreTheSharedVisibleHolders) {
  Create();
  int32_t a = NewDL(), b = NewDL(), hidden = NewDL(), target = NewDL();
  for (int32_t d : {a, b, hidden}) {
    store->send("TSLA"_fc, mod, "list"_fc, d);
    store->send("TSSS"_fc, d);
  }
  // Hidden is shared like the other two, so being invisible is the one thing that can keep it out
  // of the count below.
  store->send("TSSI"_fc, hidden, 1);
  EXPECT_EQ(store->send("TSTI"_fc, hidden), 1);
  store->send("TSHS"_fc, a, "ref "_fc, target);
  store->send("TSLA"_fc, b, "refs"_fc, target);
  store->send("TSHS"_fc, hidden, "ref "_fc, target);
  int32_t first = -1;
  // Key 0 matches a reference under any key, thread or list: a holds target by 'ref ' and b by
  // 'refs', which makes 2. The order is left open, so either may come first.
  EXPECT_EQ(store->send("TSFR"_fc, target, 0, &first), 2);
  EXPECT_TRUE(first == a || first == b);
  EXPECT_EQ(store->send("TSFR"_fc, target, "refs"_fc, &first), 1);
  EXPECT_EQ(first, b);
  // The module has no shared holder. First still has b from the call before, so the 0 below shows
  // that it is cleared when nothing is found.
  EXPECT_EQ(store->send("TSFR"_fc, mod, 0, &first), 0);
  EXPECT_EQ(first, 0);
}

}  // namespace
