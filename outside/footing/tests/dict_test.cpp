#include <gtest/gtest.h>

#include <vector>

#include "footing/footing.h"

namespace {

std::vector<intptr_t> Keys(const TDict& d) {
  std::vector<intptr_t> keys;
  for (int i = 0; i < d.Count(); ++i) keys.push_back(d.KeyAt(i));
  return keys;
}

TEST(TDictTest, LookupFollowsTheParentChain) {
  TDict root, middle(&root), leaf(&middle);
  root.Define(1, 10);
  root.Define(2, 20);
  middle.Define(2, 200);  // shadows the root's value

  EXPECT_EQ(leaf.Lookup(1), 10);
  EXPECT_EQ(leaf.Lookup(2), 200);
  EXPECT_EQ(leaf.Lookup(3), 0);

  intptr_t v = -1;
  EXPECT_FALSE(leaf.LookupOwn(1, &v));
  EXPECT_TRUE(middle.LookupOwn(2, &v));
  EXPECT_EQ(v, 200);

  leaf.SetParent(nullptr);
  EXPECT_EQ(leaf.Lookup(1), 0);
}

TEST(TDictTest, OrderSurvivesRedefineAndUndefine) {
  TDict d;
  for (intptr_t k : {5, 3, 9, 7}) d.Define(k, k * 10);

  d.Define(3, 333);  // keeps its place
  EXPECT_EQ(Keys(d), (std::vector<intptr_t>{5, 3, 9, 7}));
  EXPECT_EQ(d.ValueAt(1), 333);

  EXPECT_TRUE(d.Undefine(5));
  EXPECT_FALSE(d.Undefine(5));
  EXPECT_EQ(Keys(d), (std::vector<intptr_t>{3, 9, 7}));
  // The index must still match the entries after the shift.
  EXPECT_EQ(d.Lookup(3), 333);
  EXPECT_EQ(d.Lookup(9), 90);
  EXPECT_EQ(d.Lookup(7), 70);

  d.Define(5, 1);  // back, at the end
  EXPECT_EQ(Keys(d), (std::vector<intptr_t>{3, 9, 7, 5}));
  EXPECT_EQ(d.KeyAt(-1), 0);
  EXPECT_EQ(d.KeyAt(4), 0);
  EXPECT_EQ(d.ValueAt(4), 0);
}

TEST(TDictTest, FindAnswersTheFirstKeyInOrder) {
  TDict d;
  d.Define(8, 1);
  d.Define(4, 2);
  d.Define(6, 2);
  EXPECT_EQ(d.Find(2), 4);
  EXPECT_EQ(d.Find(3), 0);
  d.Undefine(4);
  EXPECT_EQ(d.Find(2), 6);
}

}  // namespace
