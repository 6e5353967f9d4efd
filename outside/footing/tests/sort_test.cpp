#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "footing/footing.h"

namespace {

// A record larger than a word, ordered by key alone; seq tells equal keys apart.
struct Rec {
  int32_t key;
  int32_t seq;
  char pad[124];  // 132 bytes, as the trigger table's entries
};

int ByKey(void* context, const void* a, const void* b) {
  ++*static_cast<int*>(context);
  int32_t x = static_cast<const Rec*>(a)->key, y = static_cast<const Rec*>(b)->key;
  return x < y ? -1 : x > y ? 1 : 0;
}

TEST(SortTest, OrdersByTheComparisonAndKeepsEqualRecordsInOrder) {
  std::mt19937 rng(7);
  std::vector<Rec> recs(500);
  for (int32_t i = 0; i < 500; ++i) {
    recs[size_t(i)] = Rec{static_cast<int32_t>(rng() % 20) - 10, i, {}};
    recs[size_t(i)].pad[123] = static_cast<char>(i);
  }
  int calls = 0;
  ASSERT_EQ(Sort(recs.data(), 500, sizeof(Rec), &calls, ByKey), 0);
  EXPECT_GT(calls, 0);  // the context reached the comparison
  for (size_t i = 1; i < recs.size(); ++i) {
    ASSERT_LE(recs[i - 1].key, recs[i].key);
    if (recs[i - 1].key == recs[i].key) {
      ASSERT_LT(recs[i - 1].seq, recs[i].seq);
    }
  }
  // Records move whole.
  for (const Rec& r : recs) ASSERT_EQ(r.pad[123], static_cast<char>(r.seq));
}

TEST(SortTest, DescendingComparisonAndSmallCounts) {
  // A comparison with its sign inverted (a descending column) orders the other way,
  // equal records still in their order.
  std::vector<Rec> recs = {{1, 0, {}}, {3, 1, {}}, {1, 2, {}}, {2, 3, {}}};
  int calls = 0;
  auto desc = [](void* c, const void* a, const void* b) { return -ByKey(c, a, b); };
  ASSERT_EQ(Sort(recs.data(), 4, sizeof(Rec), &calls, desc), 0);
  std::vector<int32_t> seqs;
  for (const Rec& r : recs) seqs.push_back(r.seq);
  EXPECT_EQ(seqs, (std::vector<int32_t>{1, 3, 0, 2}));

  Rec one{5, 0, {}};
  EXPECT_EQ(Sort(&one, 1, sizeof(Rec), &calls, ByKey), 0);
  EXPECT_EQ(Sort(nullptr, 0, sizeof(Rec), &calls, ByKey), 0);
}

TEST(SortTest, BadArgumentsChangeNothing) {
  std::vector<Rec> recs = {{2, 0, {}}, {1, 1, {}}};
  int calls = 0;
  EXPECT_EQ(Sort(recs.data(), -1, sizeof(Rec), &calls, ByKey), kErrBadArgument);
  EXPECT_EQ(Sort(recs.data(), 2, 0, &calls, ByKey), kErrBadArgument);
  EXPECT_EQ(Sort(recs.data(), 2, sizeof(Rec), &calls, nullptr), kErrBadArgument);
  EXPECT_EQ(Sort(nullptr, 2, sizeof(Rec), &calls, ByKey), kErrBadArgument);
  EXPECT_EQ(recs[0].key, 2);
  EXPECT_EQ(calls, 0);
}

TEST(EqualBlockTest, ComparesEveryByte) {
  const uint8_t a[] = {1, 2, 3, 4}, b[] = {1, 2, 3, 5};
  EXPECT_TRUE(EqualBlock(a, b, 3));
  EXPECT_FALSE(EqualBlock(a, b, 4));
  EXPECT_TRUE(EqualBlock(a, b, 0));
  EXPECT_TRUE(EqualBlock(nullptr, nullptr, 0));
}

}  // namespace
