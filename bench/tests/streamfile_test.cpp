// Entry heads of the benchmarks' file of stored streams.
#include "bench/streamfile.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<unsigned char>;

// The head of a file "a\é" whose stream is 3 bytes long, by hand.
const Bytes kFixture = {0x02,                                            // a file
                        0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // stream length
                        0x06, 0x00,                                      // path bytes
                        0x61, 0x00, 0x5C, 0x00, 0xE9, 0x00};             // "a\é"

TEST(StreamFileTest, HeadIsWrittenAndReadFieldByField) {
  Bytes out = {0xAA};  // appended after what is there
  bench::PutEntryHead({bench::EntryKind::kFile, 3, u"a\\é"}, &out);
  Bytes expected = {0xAA};
  expected.insert(expected.end(), kFixture.begin(), kFixture.end());
  EXPECT_EQ(out, expected);

  Bytes more = kFixture;
  more.push_back(0x77);  // the stream's first byte is not part of the head
  bench::EntryHead h;
  ASSERT_EQ(bench::GetEntryHead(more.data(), more.size(), &h), long(kFixture.size()));
  EXPECT_EQ(h.kind, bench::EntryKind::kFile);
  EXPECT_EQ(h.streamLength, 3u);
  EXPECT_EQ(h.path, u"a\\é");
}

TEST(StreamFileTest, ShortOrDamagedHeads) {
  bench::EntryHead h;
  for (size_t n : {size_t(0), size_t(5), size_t(11), kFixture.size() - 1})
    EXPECT_EQ(bench::GetEntryHead(kFixture.data(), n, &h), 0) << n << " bytes";
  struct {
    size_t at;
    unsigned char value;
  } damage[] = {{0, 0}, {0, 3}, {9, 0}, {9, 5}};  // kinds 0 and 3; empty and odd paths
  for (const auto& d : damage) {
    Bytes b = kFixture;
    b[d.at] = d.value;
    EXPECT_EQ(bench::GetEntryHead(b.data(), b.size(), &h), -1) << d.at << " " << int(d.value);
  }
}

}  // namespace
