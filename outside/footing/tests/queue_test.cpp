/*
 * Checks that TQueue gives back fixed-size records in the order they were added, whatever its
 * capacity does meanwhile. Records are copied in from a local that is reused, and a full queue
 * refuses an add without changing its count.
 */
#include <gtest/gtest.h>

#include "footing/footing.h"

namespace {

struct Rec {
  int id;
  char tag[12];
};

Rec Make(int id) { return Rec{id, "r"}; }

TEST(TQueueTest, AddAnswersNonzeroWhenFull) {
  TQueue q(sizeof(Rec), 2);
  Rec r = Make(1);
  EXPECT_EQ(q.AddToEnd(&r), 0);
  r = Make(2);
  EXPECT_EQ(q.AddToEnd(&r), 0);
  r = Make(3);
  EXPECT_NE(q.AddToEnd(&r), 0);
  EXPECT_EQ(q.Count(), 2u);

  Rec out{};
  ASSERT_TRUE(q.RemoveFront(&out));
  EXPECT_EQ(out.id, 1);
  ASSERT_TRUE(q.RemoveFront(&out));
  EXPECT_EQ(out.id, 2);
  EXPECT_FALSE(q.RemoveFront(&out));
}

TEST(TQueueTest, SetSizeAcrossTheWrapKeepsOrder) {
  TQueue q(sizeof(Rec), 4);
  Rec r{}, out{};
  for (int id = 1; id <= 4; ++id) q.AddToEnd(&(r = Make(id)));
  q.RemoveFront(&out);
  q.RemoveFront(&out);
  // Records 5 and 6 go into the room that 1 and 2 left, so the order 3, 4, 5, 6 now runs across
  // the end of the storage.
  for (int id = 5; id <= 6; ++id) q.AddToEnd(&(r = Make(id)));  // wraps round

  q.SetSize(7);
  EXPECT_EQ(q.GetSize(), 7u);
  for (int id = 7; id <= 9; ++id) EXPECT_EQ(q.AddToEnd(&(r = Make(id))), 0);
  EXPECT_NE(q.AddToEnd(&(r = Make(10))), 0);

  ASSERT_EQ(q.Count(), 7u);
  EXPECT_EQ(static_cast<Rec*>(q.At(0))->id, 3);
  static_cast<Rec*>(q.At(1))->id = 40;  // writable in place
  for (int want : {3, 40, 5, 6, 7, 8, 9}) {
    ASSERT_TRUE(q.RemoveFront(&out));
    EXPECT_EQ(out.id, want);
  }
}

TEST(TQueueTest, SetSizeNeverDropsRecords) {
  TQueue q(sizeof(int), 5);
  for (int v : {1, 2, 3}) q.AddToEnd(&v);
  q.SetSize(1);
  // A capacity of 1 was asked for, but three records are held, so it stops at 3.
  EXPECT_EQ(q.GetSize(), 3u);
  int out = 0;
  for (int want : {1, 2, 3}) {
    ASSERT_TRUE(q.RemoveFront(&out));
    EXPECT_EQ(out, want);
  }
}

}  // namespace
