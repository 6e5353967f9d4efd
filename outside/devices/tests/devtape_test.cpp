// The simulated tape: its image against a fixture, its codes, and a queue over it.
#include "devices/devtape.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "footing/tests/tempdir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each test gets a fresh image file whose one descriptor, fd_, is shared by the medium under test
// and by direct pwrite and ftruncate calls. A test first assigns tape_ a medium over fd_, then
// calls Make, which formats the image before loading it.
class Tape : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Path("tape-1");
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { close(fd_); }
  // A tape of the capacity, loaded.
  void Make(uint64_t capacity) {
    ASSERT_EQ(DevTapeMedium::Format(fd_, capacity), 0);
    ASSERT_EQ(tape_.Load(), 0);
  }
  // A zero code must mean that every byte was taken; with another code the count may fall short,
  // so that is left to the caller.
  int Write(const std::string& s) {
    size_t done = 0;
    int r = tape_.Write(reinterpret_cast<const uint8_t*>(s.data()), s.size(), &done);
    EXPECT_TRUE(r != 0 || done == s.size());
    return r;
  }
  // Reads up to n bytes: the bytes and the code.
  std::pair<std::string, int> Read(size_t n) {
    // The buffer is cut to what was delivered, so bytes read ahead of a file mark or the end of
    // data come back together with that code.
    std::string s(n, '\0');
    size_t done = 0;
    int r = tape_.Read(reinterpret_cast<uint8_t*>(s.data()), n, &done);
    s.resize(done);
    return {s, r};
  }
  Bytes Image() const {
    std::string s = Slurp(path_);
    return Bytes(s.begin(), s.end());
  }

  TempDir dir_;
  std::string path_;
  int fd_ = -1;
  // Holds no usable descriptor until a test replaces it, since fd_ is opened only in SetUp.
  DevTapeMedium tape_{-1};
};

TEST_F(Tape, ImageMatchesTheFixture) {
  tape_ = DevTapeMedium(fd_);
  Make(1000);
  ASSERT_EQ(Write("abc"), 0);
  ASSERT_EQ(tape_.WriteFileMark(), 0);
  ASSERT_EQ(Write("de"), 0);
  // Integers are little-endian: E8 03 is the capacity, 1000. After the 16-byte header each record
  // has a four-byte tag and a four-byte length, and a mark is a record of length 0.
  const Bytes fixture = {
      0x70, 0x61, 0x74, 0x4B, 0x01, 0x00, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // header
      0x41, 0x54, 0x41, 0x44, 0x03, 0x00, 0x00, 0x00, 'a',  'b',  'c',                                // data
      0x4B, 0x52, 0x41, 0x4D, 0x00, 0x00, 0x00, 0x00,                                                  // mark
      0x41, 0x54, 0x41, 0x44, 0x02, 0x00, 0x00, 0x00, 'd',  'e',
  };
  EXPECT_EQ(Image(), fixture);

  DevTapeMedium again(fd_);
  ASSERT_EQ(again.Load(), 0);
  EXPECT_EQ(again.Capacity(), 1000u);
}

TEST_F(Tape, ReadsStopAtFileMarksAndTheEndOfData) {
  tape_ = DevTapeMedium(fd_);
  Make(1000);
  ASSERT_EQ(Write("abc"), 0);
  ASSERT_EQ(tape_.WriteFileMark(), 0);
  ASSERT_EQ(Write("de"), 0);
  ASSERT_EQ(Write("fg"), 0);
  tape_.Rewind();
  struct Case {
    size_t want;
    std::string got;
    int code;
    uint64_t used;
  };
  // Each case goes on where the one before stopped. The second takes "c" and passes the mark, so
  // the third starts at "de" and joins two records into "def". Used counts data bytes only: it
  // stays 3 across the mark.
  const Case cases[] = {
      {2, "ab", 0, 2}, {5, "c", kDevFileMark, 3}, {3, "def", 0, 6}, {5, "g", kDevEndOfData, 7},
      {5, "", kDevEndOfData, 7},
  };
  for (const Case& c : cases) {
    auto [got, code] = Read(c.want);
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(tape_.Used(), c.used);
  }
}

TEST_F(Tape, WritingEndsTheTapeWhereItStands) {
  tape_ = DevTapeMedium(fd_);
  Make(1000);
  ASSERT_EQ(Write("abcdef"), 0);
  ASSERT_EQ(tape_.WriteFileMark(), 0);
  ASSERT_EQ(Write("gh"), 0);
  tape_.Rewind();
  EXPECT_EQ(Read(2).first, "ab");
  ASSERT_EQ(Write("XY"), 0);  // inside the first record
  tape_.Rewind();
  EXPECT_EQ(Read(10), std::make_pair(std::string("abXY"), kDevEndOfData));
  // The first record is cut to "ab" and "XY" follows as its own record; the old mark and "gh" are
  // gone. That leaves 36 bytes.
  EXPECT_EQ(Image().size(), 16u + 8 + 2 + 8 + 2);
}

TEST_F(Tape, TheCapacityEndsTheMedium) {
  tape_ = DevTapeMedium(fd_);
  Make(5);
  EXPECT_EQ(Write("abc"), 0);
  size_t done = 0;
  // Three of the five bytes are used, so "de" fits and the code comes with a partial count.
  EXPECT_EQ(tape_.Write(reinterpret_cast<const uint8_t*>("defg"), 4, &done), kDevEndOfMedium);
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(Write("h"), kDevEndOfMedium);
  EXPECT_EQ(tape_.WriteFileMark(), 0);  // marks take no capacity
  tape_.Rewind();
  EXPECT_EQ(Read(10), std::make_pair(std::string("abcde"), kDevFileMark));
  EXPECT_EQ(Read(10), std::make_pair(std::string(), kDevEndOfData));
}

TEST_F(Tape, DamagedImagesAreRefused) {
  tape_ = DevTapeMedium(fd_);
  EXPECT_EQ(tape_.Load(), kErrCorrupt);  // empty
  Make(100);
  ASSERT_EQ(Write("abcdef"), 0);
  uint8_t two = 2;
  // Offset 4 is the byte after the header's tag; Load takes 1 there and refuses 2.
  ASSERT_EQ(pwrite(fd_, &two, 1, 4), 1);
  EXPECT_EQ(tape_.Load(), kErrNotSupported);
  uint8_t one = 1;
  ASSERT_EQ(pwrite(fd_, &one, 1, 4), 1);
  ASSERT_EQ(ftruncate(fd_, 16 + 8 + 3), 0);  // the record cut short
  // Load accepts the cut record, so this damage shows only when Read reaches it: 3 of its 6 bytes
  // remain.
  ASSERT_EQ(tape_.Load(), 0);
  EXPECT_EQ(Read(10).second, kErrCorrupt);
  ASSERT_EQ(pwrite(fd_, "XXXX", 4, 16), 4);  // not a record
  tape_.Rewind();
  EXPECT_EQ(Read(10).second, kErrCorrupt);
}

// Segments written through the queue with file marks between them, read back through it.
TEST_F(Tape, QueueReadsSegmentsBetweenFileMarks) {
  tape_ = DevTapeMedium(fd_);
  constexpr uint32_t kTransfer = 1024;
  Make(3 * kTransfer);  // room for two segments and half of a third
  Bytes seg1(kTransfer + 512), seg2(kTransfer);
  for (size_t i = 0; i < seg1.size(); ++i) seg1[i] = uint8_t(i * 3);
  for (size_t i = 0; i < seg2.size(); ++i) seg2[i] = uint8_t(i * 5 + 1);
  for (const Bytes* seg : {&seg1, &seg2}) {
    TDeviceQueue q(&tape_);
    ASSERT_EQ(q.Init(nullptr, 2 * kTransfer, nullptr), 0);
    ASSERT_EQ(q.Open(512, kTransfer, kDevQueueWrite), 0);
    size_t n = seg->size();
    ASSERT_EQ(q.Put(seg->data(), &n), 0);
    ASSERT_EQ(q.Close(1), 0);
    ASSERT_EQ(tape_.WriteFileMark(), 0);
  }
  {
    TDeviceQueue q(&tape_);  // the third segment runs into the end of the medium
    ASSERT_EQ(q.Init(nullptr, 2 * kTransfer, nullptr), 0);
    ASSERT_EQ(q.Open(512, kTransfer, kDevQueueWrite), 0);
    size_t n = seg2.size();
    int put = q.Put(seg2.data(), &n);
    // Put may return before the end of the medium is known, so either code passes here; Close must
    // report it.
    EXPECT_TRUE(put == 0 || put == kDevEndOfMedium);
    EXPECT_EQ(q.Close(1), kDevEndOfMedium);
    // The first two segments took 1536 and 1024 of the 3072 bytes, leaving 512.
    EXPECT_EQ(q.GetOffset(), 512u);  // what reached the tape
  }
  tape_.Rewind();
  TDeviceQueue q(&tape_);
  ASSERT_EQ(q.Init(nullptr, 2 * kTransfer, nullptr), 0);
  ASSERT_EQ(q.Open(512, kTransfer, kDevQueueRead), 0);
  struct Case {
    size_t want;
    Bytes got;
    int code;
  };
  const Case cases[] = {
      {4096, seg1, kDevFileMark},
      {4096, seg2, kDevFileMark},
      {4096, Bytes(seg2.begin(), seg2.begin() + 512), kDevEndOfData},
      {1, {}, kDevEndOfData},
  };
  // One queue stays open throughout: a Get ended by a mark returns a short count, and the next Get
  // starts on the following segment.
  for (const Case& c : cases) {
    Bytes b(c.want);
    size_t n = b.size();
    EXPECT_EQ(q.Get(b.data(), &n), c.code);
    b.resize(n);
    EXPECT_EQ(b, c.got);
  }
  EXPECT_EQ(q.Close(1), 0);
}

}  // namespace
