#include <gtest/gtest.h>

#include <utility>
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

// Walks d whole: every (key, value) met, in order.
std::vector<std::pair<intptr_t, intptr_t>> Walk(TDictIter& it) {
  std::vector<std::pair<intptr_t, intptr_t>> met;
  intptr_t k, v;
  while (it.Next(&k, &v)) met.emplace_back(k, v);
  return met;
}

using Met = std::vector<std::pair<intptr_t, intptr_t>>;

TEST(TDictIterTest, WalksOwnEntriesInOrderOnly) {
  TDict parent, d(&parent);
  parent.Define(1, 1);
  for (intptr_t k : {30, 10, 20}) d.Define(k, k + 1);
  TDictIter it(d);
  EXPECT_EQ(Walk(it), (Met{{30, 31}, {10, 11}, {20, 21}}));
  EXPECT_FALSE(it.Next(nullptr, nullptr));  // stays at the end

  TDict empty;
  TDictIter none(empty);
  EXPECT_FALSE(none.Next(nullptr, nullptr));
}

TEST(TDictIterTest, RemovingTheEntryJustMetSkipsNone) {
  // The pattern of callers that empty a table as they walk it.
  TDict d;
  for (intptr_t k = 1; k <= 5; ++k) d.Define(k, k * 10);
  TDictIter it(d);
  std::vector<intptr_t> met;
  intptr_t k;
  while (it.Next(&k, nullptr)) {
    met.push_back(k);
    if (k % 2) {
      EXPECT_TRUE(d.Undefine(k));
    }
  }
  EXPECT_EQ(met, (std::vector<intptr_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Keys(d), (std::vector<intptr_t>{2, 4}));
}

TEST(TDictIterTest, ChangesAheadAndBehindTheWalk) {
  TDict d;
  for (intptr_t k = 1; k <= 5; ++k) d.Define(k, k);
  TDictIter it(d);
  intptr_t k, v;
  ASSERT_TRUE(it.Next(&k, &v));
  ASSERT_TRUE(it.Next(&k, &v));
  EXPECT_EQ(k, 2);
  d.Undefine(1);    // behind: the walk goes on at 3
  d.Undefine(4);    // ahead: never met
  d.Define(5, 55);  // ahead, redefined: met with its new value
  d.Define(9, 9);   // new: met at the end
  EXPECT_EQ(Walk(it), (Met{{3, 3}, {5, 55}, {9, 9}}));

  // Two walks over one table each keep their own place.
  TDictIter a(d), b(d);
  ASSERT_TRUE(a.Next(&k, nullptr));
  EXPECT_EQ(k, 2);
  d.Undefine(2);
  EXPECT_EQ(Walk(b), (Met{{3, 3}, {5, 55}, {9, 9}}));
  EXPECT_EQ(Walk(a), (Met{{3, 3}, {5, 55}, {9, 9}}));
}

TEST(TDictIterTest, AWalkOutlivingItsTableMeetsNothing) {
  auto* d = new TDict;
  d->Define(1, 1);
  d->Define(2, 2);
  TDictIter it(*d);
  intptr_t k;
  ASSERT_TRUE(it.Next(&k, nullptr));
  delete d;
  EXPECT_FALSE(it.Next(&k, nullptr));
}

}  // namespace
