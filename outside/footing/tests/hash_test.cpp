// The CRC-32 of chunk files: each of its ways against the bitwise definition.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "footing/internal.h"

namespace {

uint32_t Bitwise(uint32_t crc, const uint8_t* p, size_t n) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 0x9E3779B9u;
  for (auto& b : v) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = uint8_t(x >> 24);
  }
  return v;
}

struct Way {
  const char* name;
  Crc32Fn fn;
};

// The ways to check: the chosen one, the tables, and folding where the processor has it.
std::vector<Way> Ways() {
  std::vector<Way> ways = {{"chosen", Crc32Update}, {"tables", Crc32UpdateTables}};
  if (Crc32Folding()) ways.push_back({"folding", Crc32Folding()});
  return ways;
}

TEST(Crc32Test, EveryWayGivesTheBitwiseCrc) {
  const auto ways = Ways();
  // Every length to 300 (the 16-, 64- and 256-byte steps of the folds and their
  // edges), longer ones around powers of two, and a few MiB.
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {511, 512, 513, 1023, 4095, 4096, 4097, 65536 + 15, 65536 + 16, 65536 + 17}) lengths.push_back(n);
  lengths.push_back((3 << 20) + 7);
  const std::vector<uint8_t> data = Pattern(lengths.back() + 16);
  for (size_t n : lengths) {
    // Every start within 16 bytes for the short ones, a few for the long ones.
    const size_t starts = n <= 300 ? 16 : 3;
    for (size_t start = 0; start < starts; ++start) {
      const uint32_t want = Bitwise(0, &data[start], n);
      for (const Way& w : ways) ASSERT_EQ(w.fn(0, &data[start], n), want) << w.name << " n=" << n << " at " << start;
    }
  }
  for (const Way& w : ways) {
    EXPECT_EQ(w.fn(0, "123456789", 9), 0xCBF43926u) << w.name;
    EXPECT_EQ(w.fn(0, "", 0), 0u) << w.name;
    EXPECT_EQ(w.fn(0x12345678u, nullptr, 0), 0x12345678u) << w.name;
  }
  if (!Crc32Folding()) GTEST_LOG_(INFO) << "no carry-less multiply here: folding not checked";
}

// Pieces fed in order give the CRC of the whole, whichever way each piece takes.
TEST(Crc32Test, ChainedPiecesGiveTheWholeCrc) {
  const std::vector<uint8_t> data = Pattern(2000);
  const auto ways = Ways();
  for (size_t n : {0, 1, 15, 16, 17, 63, 64, 65, 100, 255, 256, 257, 1000, 2000}) {
    const uint32_t whole = Bitwise(0, data.data(), n);
    for (size_t cut : {size_t(0), size_t(1), n / 3, n / 2, n > 64 ? n - 64 : 0, n > 0 ? n - 1 : 0, n}) {
      if (cut > n) continue;
      for (const Way& a : ways)
        for (const Way& b : ways)
          ASSERT_EQ(b.fn(a.fn(0, data.data(), cut), data.data() + cut, n - cut), whole)
              << a.name << "+" << b.name << " n=" << n << " cut " << cut;
    }
  }
  // A running value other than 0 goes through too.
  for (const Way& w : ways) EXPECT_EQ(w.fn(0xDEADBEEFu, data.data(), 1000), Bitwise(0xDEADBEEFu, data.data(), 1000));
}

}  // namespace

namespace {

uint32_t BitwiseC(uint32_t crc, const uint8_t* p, size_t n) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0x82F63B78u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

}  // namespace

// CRC-32C, by the chosen way, the tables and the processor's instruction where it
// has one: the check value, every short length and start, and chained pieces.
TEST(Crc32cTest, EveryWayGivesTheBitwiseCrc) {
  std::vector<Way> ways = {{"chosen", Crc32cUpdate}, {"tables", Crc32cUpdateTables}};
  if (Crc32cHardware()) ways.push_back({"hardware", Crc32cHardware()});
  else GTEST_LOG_(INFO) << "no crc32 instruction here: hardware way not checked";
  for (const Way& w : ways) EXPECT_EQ(w.fn(0, "123456789", 9), 0xE3069283u) << w.name;
  const std::vector<uint8_t> data = Pattern(65536 + 64);
  for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(63), size_t(4096), size_t(65536 + 13)})
    for (size_t start = 0; start < 9; ++start)
      for (const Way& w : ways)
        ASSERT_EQ(w.fn(0, &data[start], n), BitwiseC(0, &data[start], n)) << w.name << " n=" << n << " at " << start;
  for (const Way& w : ways) EXPECT_EQ(w.fn(w.fn(0, data.data(), 1000), data.data() + 1000, 3001), BitwiseC(0, data.data(), 4001)) << w.name;
}

// Long runs go as interleaved streams joined again: lengths around the pieces of 256
// and 8192 bytes three at a time, odd starts, and a running value other than 0.
TEST(Crc32cTest, LongRunsGiveTheBitwiseCrc) {
  std::vector<Way> ways = {{"chosen", Crc32cUpdate}};
  if (Crc32cHardware()) ways.push_back({"hardware", Crc32cHardware()});
  const std::vector<uint8_t> data = Pattern(3 * 65536 + 64);
  for (size_t n : {size_t(767), size_t(768), size_t(769), size_t(3 * 768 + 8), size_t(24575), size_t(24576),
                   size_t(24577), size_t(2 * 24576 + 16384), size_t(65536), size_t(3 * 65536 + 7)})
    for (size_t start : {size_t(0), size_t(3)})
      for (uint32_t from : {0u, 0xDEADBEEFu})
        for (const Way& w : ways)
          ASSERT_EQ(w.fn(from, &data[start], n), BitwiseC(from, &data[start], n))
              << w.name << " n=" << n << " at " << start << " from " << from;
}
