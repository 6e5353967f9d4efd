#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "footing/footing.h"

namespace {

std::vector<intptr_t> Words(const TList& l) {
  std::vector<intptr_t> w;
  for (int i = 0; i < l.Count(); ++i) w.push_back(l.At(i));
  return w;
}

std::vector<int32_t> Refs(const RNList& l) {
  std::vector<int32_t> r;
  for (int32_t i = 0; i < l.Count(); ++i) r.push_back(l.Enum(i));
  return r;
}

RNList& Fill(RNList& l, std::initializer_list<int32_t> refs) {
  l.SetSize(0);
  for (int32_t r : refs) EXPECT_EQ(l.Add(r), 0);
  return l;
}

TEST(TListTest, InsertAtFrontAndEndKeepsOrder) {
  TList l;
  EXPECT_EQ(l.Count(), 0);
  l.Add(2);
  l.Insert(0, 1);   // the front: newest first, as the menu list
  l.Add(4);
  l.Insert(2, 3);   // between
  l.Insert(99, 5);  // past the end appends
  l.Insert(-1, 6);  // below 0 appends
  EXPECT_EQ(Words(l), (std::vector<intptr_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(l.At(-1), 0);
  EXPECT_EQ(l.At(6), 0);
}

TEST(TListTest, RemoveAndSetByPositionAndValue) {
  // Two lists indexed together (children and their counts): a removal by position
  // in one must match the other.
  TList children, counts;
  for (intptr_t c : {100, 200, 300}) {
    children.Add(c);
    counts.Add(0);
  }
  EXPECT_TRUE(counts.Set(1, -2));
  EXPECT_FALSE(counts.Set(3, 1));
  int i = children.Find(200);
  EXPECT_EQ(i, 1);
  EXPECT_EQ(counts.At(i), -2);
  EXPECT_TRUE(children.RemoveAt(i));
  EXPECT_TRUE(counts.RemoveAt(i));
  EXPECT_EQ(Words(children), (std::vector<intptr_t>{100, 300}));
  EXPECT_EQ(Words(counts), (std::vector<intptr_t>{0, 0}));

  children.Add(100);  // twice: Remove takes the first only
  EXPECT_TRUE(children.Remove(100));
  EXPECT_EQ(Words(children), (std::vector<intptr_t>{300, 100}));
  EXPECT_FALSE(children.Remove(7));
  EXPECT_FALSE(children.RemoveAt(-1));
  EXPECT_EQ(children.Find(7), -1);
}

TEST(RNListTest, BlockIsTheLittleEndianKeyListForm) {
  RNList l;
  Fill(l, {0x01020304, -2});
  ASSERT_EQ(l.GetSize(), 8u);
  const uint8_t want[] = {0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::memcmp(l.MemPtr(), want, 8), 0);

  // A block written whole (as the store's list copy does) reads as entries.
  RNList m;
  ASSERT_TRUE(m.SetSize(8));
  std::memcpy(m.MemPtr(), want, 8);
  EXPECT_EQ(Refs(m), (std::vector<int32_t>{0x01020304, -2}));
}

TEST(RNListTest, EnumFindAndDel) {
  RNList l;
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(l.Enum(0), 0);
  Fill(l, {5, 0, 7, 0, 5, 9});
  EXPECT_EQ(l.Enum(-1), 0);
  EXPECT_EQ(l.Enum(6), 0);
  EXPECT_EQ(l.Find(5), 0);
  EXPECT_EQ(l.Find(9), 5);
  EXPECT_EQ(l.Find(8), -1);

  EXPECT_EQ(l.Del(0), 2);  // every zero goes, the rest keep their order
  EXPECT_EQ(Refs(l), (std::vector<int32_t>{5, 7, 5, 9}));
  EXPECT_EQ(l.Del(5), 2);
  EXPECT_EQ(l.Del(42), 0);
  EXPECT_EQ(Refs(l), (std::vector<int32_t>{7, 9}));
  EXPECT_EQ(l.GetSize(), 8u);  // the block shrinks with the list
  EXPECT_EQ(l.Del(7) + l.Del(9), 2);
  EXPECT_EQ(l.Count(), 0);
}

TEST(RNListTest, CopyAppendAndRemoveBetweenLists) {
  RNList a, b;
  Fill(a, {1, 2, 3});
  Fill(b, {9});
  EXPECT_EQ(a.Copy(&b), 0);  // a into b, replacing b
  EXPECT_EQ(Refs(b), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(a.Copy(&a), 0);
  EXPECT_EQ(Refs(a), (std::vector<int32_t>{1, 2, 3}));

  Fill(b, {7});
  EXPECT_EQ(a.Append(&b), 0);  // a after b's own
  EXPECT_EQ(Refs(b), (std::vector<int32_t>{7, 1, 2, 3}));
  EXPECT_EQ(a.Append(&a), 0);  // onto itself: the entries as they were, twice
  EXPECT_EQ(Refs(a), (std::vector<int32_t>{1, 2, 3, 1, 2, 3}));

  RNList drop;
  Fill(drop, {2, 8});
  EXPECT_EQ(drop.Remove(&a), 2);  // every occurrence of each of drop's entries
  EXPECT_EQ(Refs(a), (std::vector<int32_t>{1, 3, 1, 3}));
  EXPECT_EQ(a.Remove(&a), 4);
  EXPECT_EQ(a.Count(), 0);

  RNList empty;
  EXPECT_EQ(empty.Copy(&b), 0);
  EXPECT_EQ(b.Count(), 0);
  EXPECT_EQ(empty.Append(&drop), 0);
  EXPECT_EQ(Refs(drop), (std::vector<int32_t>{2, 8}));
}

TEST(RNListTest, SortsInPlaceThroughItsBlock) {
  // Callers sort a list's entries where they lie, four bytes each.
  RNList l;
  Fill(l, {30, -1, 20});
  auto cmp = [](void*, const void* a, const void* b) {
    int32_t x = static_cast<int32_t>(GetLE32(static_cast<const uint8_t*>(a)));
    int32_t y = static_cast<int32_t>(GetLE32(static_cast<const uint8_t*>(b)));
    return x < y ? -1 : x > y;
  };
  EXPECT_EQ(Sort(l.MemPtr(), l.Count(), 4, nullptr, cmp), 0);
  EXPECT_EQ(Refs(l), (std::vector<int32_t>{-1, 20, 30}));
}

}  // namespace
