// File check values: the hash over pieces and after going back, and what a sink
// makes of the runs it sees.
#include "mover/filecheck.h"

#include <gtest/gtest.h>

#include <vector>

#include "mover/pipe.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  uint32_t x = seed;
  for (auto& c : b) c = uint8_t((x = x * 1103515245 + 12345) >> 16);
  return b;
}

TEST(FileCheck, ValuesAreXxh3WithZeroKeptForNone) {
  EXPECT_EQ(FileCheckOf(nullptr, 0), 0x2D06800538D394C2ULL);
  EXPECT_EQ(FileCheckOf("abc", 3), 0x78AF5F94892F3950ULL);
  CheckHash h;
  EXPECT_EQ(h.Value(), 0x2D06800538D394C2ULL);
}

// Pieces of any size give the value of the whole; a going back to a kept state
// hashes again from there; a state never kept leaves no value.
TEST(FileCheck, HashFollowsPiecesAndGoesBackToKeptStates) {
  const Bytes data = Pattern(100000);
  const uint64_t want = FileCheckOf(data.data(), data.size());
  CheckHash h;
  h.Mark(7);
  h.Update(data.data(), 30000);
  h.Mark(7);
  h.Update(data.data() + 30000, 50000);
  h.Mark(8);  // another file's key
  h.Update(data.data() + 80000, 1234);
  ASSERT_TRUE(h.Rewind(7, 30000));
  EXPECT_EQ(h.Offset(), 30000u);
  h.Update(data.data() + 30000, 70000);
  EXPECT_EQ(h.Value(), want);
  // The states after the one gone back to are gone; a restart keeps the rest.
  h.Restart();
  EXPECT_TRUE(h.Rewind(7, 0));
  EXPECT_FALSE(h.Rewind(8, 80000));
  EXPECT_FALSE(h.Valid());
  EXPECT_EQ(h.Value(), 0u);
  h.Reset();
  EXPECT_FALSE(h.Rewind(7, 0));
}

// The oldest kept state goes once the ring is full.
TEST(FileCheck, KeepsTheLatestStates) {
  CheckHash h;
  const uint8_t b = 1;
  for (int i = 0; i <= CheckHash::kKept; ++i) {
    h.Mark(0);
    h.Update(&b, 1);
  }
  EXPECT_TRUE(h.Rewind(0, 1));
  EXPECT_FALSE(h.Rewind(0, 0));
}

// Runs as a sink sees them: (offset, first byte, count) of the file's data.
struct Piece {
  uint64_t offset;
  uint64_t from;
  uint64_t count;
};

TEST(FileCheck, SinkVerdicts) {
  const Bytes data = Pattern(300000, 3);
  const uint64_t value = FileCheckOf(data.data(), data.size());
  const uint64_t chunk = uint64_t(kForkChunkMax);
  const struct Case {
    const char* name;
    std::vector<Piece> runs;
    uint64_t expected;
    bool flip;  // one byte of the data differs
    SinkCheck::Verdict verdict;
  } cases[] = {
      {"one run", {{0, 0, 300000}}, value, false, SinkCheck::kGood},
      {"runs in order", {{0, 0, 100000}, {100000, 100000, 200000}}, value, false, SinkCheck::kGood},
      {"a run cut and sent again", {{0, 0, 100000}, {100000, 100000, 5000}, {100000, 100000, 200000}}, value,
       false, SinkCheck::kGood},
      {"sent again from two runs back",
       {{0, 0, 100000}, {100000, 100000, 100000}, {200000, 200000, 3000}, {100000, 100000, 200000}}, value, false,
       SinkCheck::kGood},
      {"a flipped byte", {{0, 0, 300000}}, value, true, SinkCheck::kMismatch},
      {"bytes missing", {{0, 0, 100000}, {150000, 150000, 150000}}, value, false, SinkCheck::kMismatch},
      {"sent again from no run start", {{0, 0, 100000}, {100000, 100000, 100000}, {50000, 50000, 250000}}, value,
       false, SinkCheck::kMismatch},
      {"no value", {{0, 0, 100000}, {150000, 150000, 150000}}, 0, true, SinkCheck::kGood},
      {"a run into the next", {{0, 0, 100000}, {90000, 90000, 210000}}, 0, false, SinkCheck::kBadRun},
      {"a run longer than a chunk", {{0, 0, chunk + 1}}, 0, false, SinkCheck::kBadRun},
  };
  Bytes big(size_t(kForkChunkMax) + 1, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SinkCheck s;
    s.Begin(c.expected);
    for (const Piece& r : c.runs) {
      s.Run(r.offset);
      if (r.count > data.size()) {
        s.Data(big.data(), size_t(r.count));
        continue;
      }
      Bytes piece(data.begin() + long(r.from), data.begin() + long(r.from + r.count));
      if (c.flip) piece[piece.size() / 2] ^= 1;
      // In pieces, as the pipe hands them on.
      for (size_t at = 0; at < piece.size(); at += 65536)
        s.Data(piece.data() + at, std::min<size_t>(65536, piece.size() - at));
    }
    EXPECT_EQ(s.Damaged(), c.verdict == SinkCheck::kBadRun);
    EXPECT_EQ(s.End(), c.verdict);
  }
  // A file without data: one empty run.
  SinkCheck s;
  s.Begin(FileCheckOf(nullptr, 0));
  s.Run(0);
  EXPECT_EQ(s.End(), SinkCheck::kGood);
}

}  // namespace
