#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "footing/footing.h"

namespace {

bool AllZero(const void* p, size_t n) {
  auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

TEST(MemoryTest, AllocIsZeroedAlignedAndSized) {
  void* p = MemAlloc(100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  EXPECT_EQ(MemSize(p), 100u);
  EXPECT_TRUE(AllZero(p, 100));
  EXPECT_EQ(MemSize(nullptr), 0u);
  MemFree(p);
  MemFree(nullptr);
}

TEST(MemoryTest, ReallocZeroesOnlyTheGrownBytes) {
  auto* p = static_cast<unsigned char*>(MemAlloc(8));
  std::memset(p, 0xAB, 8);
  p = static_cast<unsigned char*>(MemRealloc(p, 4));  // shrink, then grow over
  p = static_cast<unsigned char*>(MemRealloc(p, 4096));  // the dropped bytes
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(MemSize(p), 4096u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p[i], 0xAB);
  EXPECT_TRUE(AllZero(p + 4, 4096 - 4));
  MemFree(p);

  void* q = MemRealloc(nullptr, 12);
  EXPECT_EQ(MemSize(q), 12u);
  EXPECT_TRUE(AllZero(q, 12));
  MemFree(q);
}

TEST(MemoryTest, BlockMoveHandlesOverlapBothWays) {
  char buf[] = "abcdefgh";
  BlockMove(buf, buf + 2, 5);
  EXPECT_STREQ(buf, "ababcdeh");
  BlockMove(buf + 2, buf, 5);
  EXPECT_STREQ(buf, "abcdedeh");
  ZeroFill(buf + 1, 3);
  EXPECT_TRUE(AllZero(buf + 1, 3));
  EXPECT_EQ(buf[4], 'e');
}

TEST(MemoryTest, PurgeDropsOnlyPurgeableMemory) {
  TMemory m;
  ASSERT_TRUE(m.SetSize(10));
  EXPECT_FALSE(m.Purge());
  EXPECT_EQ(m.GetSize(), 10u);

  m.SetFlags(kMemPurgeable | 0x8, 0);
  EXPECT_EQ(m.GetFlags(), kMemPurgeable | 0x8);
  m.SetFlags(0, 0x8);
  EXPECT_EQ(m.GetFlags(), kMemPurgeable);
  EXPECT_TRUE(m.Purge());
  EXPECT_EQ(m.GetSize(), 0u);
  EXPECT_EQ(m.MemPtr(), nullptr);
  EXPECT_EQ(MemComp(&m), 0);
}

TEST(MemoryTest, HashBlockIsTheZlibCrc) {
  EXPECT_EQ(HashBlock("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(HashBlock("", 0), 0u);
  EXPECT_NE(HashBlock("abc", 3), HashBlock("abd", 3));
  // Eight bytes are folded at a time: every length and start against the bitwise CRC.
  auto bitwise = [](const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
  };
  std::vector<uint8_t> data(80);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + 11);
  for (size_t start = 0; start < 8; ++start)
    for (size_t n = 0; start + n <= data.size(); ++n)
      ASSERT_EQ(HashBlock(&data[start], n), bitwise(&data[start], n)) << start << " " << n;
}

}  // namespace
