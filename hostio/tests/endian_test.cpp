/*
 * Checks byte-order conversion, the 8-byte headers that carry a tag and two versions, and backward
 * searches in pair tables. ChangeEndian walks a buffer by a layout string, converts it in place
 * and returns the address after the last byte it passed; counts may stand in the layout, in the
 * data or in an extra argument. The header tests build on the swaps to make a header as the other
 * byte order would store it. Expected bytes assume a host that stores the low byte first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "hostio/endian.h"

using namespace hostio;

namespace {

using Bytes = std::vector<unsigned char>;

TEST(EndianTest, Swaps) {
  EXPECT_EQ(SwapUint32(0x11223344u), 0x44332211u);
  EXPECT_EQ(SwapSint16(int16_t(0x0180)), int16_t(0x8001));
  // The sign comes from the old low byte: 0x80 moves to the top, so a positive value turns
  // negative.
  EXPECT_LT(SwapSint16(int16_t(0x0180)), 0);
  EXPECT_EQ(SwapUint16(0xABCD), 0xCDAB);
  EXPECT_EQ(SwapSint32(1), 0x01000000);
  EXPECT_EQ(SwapUint64(0x0102030405060708ull), 0x0807060504030201ull);
  EXPECT_EQ(SwapSint64(-2), int64_t(0xFEFFFFFFFFFFFFFFull));
}

TEST(EndianTest, LayoutsConvertInPlace) {
  struct Case {
    const char* layout;
    Bytes in, out;
  } cases[] = {
      {"2wl", {1, 2, 3, 4, 5, 6, 7, 8}, {2, 1, 4, 3, 8, 7, 6, 5}},
      {"v", {1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"W2bw", {1, 2, 9, 9, 5, 6}, {2, 1, 9, 9, 6, 5}},
      {"sw", {3, 'a', 'b', 'c', 1, 2}, {3, 'a', 'b', 'c', 2, 1}},
      // A count field read after swapping (other order in), then used as n.
      {"4Kkw", {0, 0, 0, 2, 1, 2, 3, 4}, {2, 0, 0, 0, 2, 1, 4, 3}},
      // Read before swapping (this order in): the count is 2 as stored.
      {"2Ckw", {2, 0, 1, 2, 3, 4}, {0, 2, 2, 1, 4, 3}},
      // A one-byte count is not swapped.
      {"1Ckl", {1, 1, 2, 3, 4}, {1, 4, 3, 2, 1}},
      // The group runs three times; n stays 4 after R until "1".
      {"4R1fwn", {3, 0, 0, 0, 1, 2, 3, 4, 5, 6}, {0, 0, 0, 3, 2, 1, 4, 3, 6, 5}},
      // Without the "1" the first pass swaps four fields.
      {"4Rfwn", {3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {0, 0, 0, 3, 2, 1, 4, 3, 6, 5, 8, 7, 10, 9, 12, 11}},
      // A repeat count of 0 still runs the group once.
      {"4r1fwn", {0, 0, 0, 0, 1, 2}, {0, 0, 0, 0, 2, 1}},
  };
  for (const Case& c : cases) {
    // Works on a copy because the conversion overwrites its input.
    Bytes b = c.in;
    unsigned char* end = static_cast<unsigned char*>(ChangeEndian(b.data(), c.layout));
    EXPECT_EQ(b, c.out) << c.layout;
    EXPECT_EQ(end - b.data(), long(c.in.size())) << c.layout;
  }
}

TEST(EndianTest, LongLayoutPassesItsBytes) {
  Bytes b(68);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i);
  Bytes want = b;
  auto rev = [&](size_t at, size_t w) { std::reverse(want.begin() + long(at), want.begin() + long(at + w)); };
  // The layout adds up to 68 bytes: 2w and l take 8, 8b passes 8, 2w takes 4, 4l takes 16 and 32b
  // passes the rest. The b ranges stay as they were.
  rev(0, 2), rev(2, 2), rev(4, 4), rev(16, 2), rev(18, 2);
  for (size_t i = 0; i < 4; ++i) rev(20 + 4 * i, 4);
  void* end = ChangeEndian(b.data(), "2wl8b2w4l32b");
  EXPECT_EQ(static_cast<unsigned char*>(end) - b.data(), 68);
  EXPECT_EQ(b, want);

  Bytes c = {1, 2, 3, 4, 5, 6};
  // The % takes its count from the argument: 3 fields of 2 bytes, 6 in all.
  end = ChangeEndian(c.data(), "%w", 3);
  EXPECT_EQ(c, (Bytes{2, 1, 4, 3, 6, 5}));
  EXPECT_EQ(static_cast<unsigned char*>(end) - c.data(), 6);
}

constexpr uint32_t kTag = 0x54657374;  // "Test"

TEST(EndianTest, PersistHeaders) {
  unsigned char h[8];
  EXPECT_EQ(_initpersist(h, kTag, 2, 1), h + 8);
  uint32_t tag;
  int16_t v1, v2;
  std::memcpy(&tag, h, 4), std::memcpy(&v1, h + 4, 2), std::memcpy(&v2, h + 6, 2);
  EXPECT_EQ(tag, kTag);
  EXPECT_EQ(v1, 2);
  EXPECT_EQ(v2, 1);

  unsigned char other[8];  // the same header written in the other byte order
  _initpersist(other, SwapUint32(kTag), SwapSint16(2), SwapSint16(1));
  unsigned char zeroTag[8];
  _initpersist(zeroTag, 0, 2, 1);
  unsigned char highBit[8];
  _initpersist(highBit, kTag | 0x80, 2, 1);
  unsigned char lowBytes[8];  // every byte below 0x20
  _initpersist(lowBytes, 0x01020304, 2, 1);
  unsigned char noVersion[8];
  _initpersist(noVersion, kTag, 0, 1);
  unsigned char negVersion[8];
  _initpersist(negVersion, kTag, 1, -3);

  // Header h holds versions 2 and 1. Range 2 to 3 fails with -693 because the second is below the
  // minimum; range 1 to 1 fails with -694 because the first is above the maximum. The malformed
  // headers give -691 even when the requested tag matches.
  const struct {
    const unsigned char* header;
    uint32_t tag;
    unsigned short minV, maxV;
    int want;
  } cases[] = {
      {h, kTag, 1, 3, 0},          {other, kTag, 1, 3, -690},    {h, kTag, 2, 3, -693},
      {h, kTag, 1, 1, -694},       {h, 0x4F746872, 1, 3, -692},  {zeroTag, 0, 1, 3, -691},
      {highBit, kTag, 1, 3, -691}, {lowBytes, 0x01020304, 1, 3, -691},
      {noVersion, kTag, 0, 3, -691}, {negVersion, kTag, 0, 3, -691},
      {other, kTag, 2, 3, -693},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_checkpersist(c.header, c.tag, c.minV, c.maxV), c.want) << &c - cases;
}

TEST(EndianTest, BackwardScansStopAtTheSentinel) {
  HIOPair table[4] = {{0, 0}, {5, 50}, {6, 60}, {7, 70}};
  EXPECT_EQ(LongSearchKey(table + 3, 6), table + 2);
  EXPECT_EQ(LongSearchData(table + 3, 50), table + 1);
  // Slot 0 is planted with the wanted key, so the scan has a place to stop; real entries start at
  // slot 1.
  table[0] = {9, 0};
  EXPECT_EQ(LongSearchKey(table + 3, 9), table);  // found only at the sentinel: absent
}

}  // namespace
