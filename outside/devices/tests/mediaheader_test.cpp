// The media header against a hand-built fixture.
#include "devices/mediaheader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "footing/tests/tempdir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The numbers have differing bytes, so a wrong byte order shows. The kind of medium is not set
// here: the tests rely on the default being a data file.
DevMediaHeader Sample() {
  DevMediaHeader h;
  h.setKind = "KTPf"_fc;
  h.memberId = 0x0102030405060708;
  h.date = TDate::FromFileTime(0x01D9000011223344);
  h.memberIndex = 3;
  h.blockSize = 512;
  h.setName = u"D\u00e9";
  h.mediumName = u"1-D";
  h.cipher = TCipher(kCipherTypeSimple);
  h.cipher.SetKeyHash(0x11223344);
  TString hint(u"H\u00e9");
  h.cipher.SetHint(&hint);
  return h;
}

// The sample's stored form, byte by byte.
Bytes Fixture() {
  // Bytes not set below stay zero, so the comparison also covers the gaps and the unused ends of
  // the names.
  Bytes b(kDevHeaderSize, 0);
  auto at = [&b](size_t off, std::initializer_list<uint8_t> v) { std::copy(v.begin(), v.end(), b.begin() + long(off)); };
  at(0x00, {'K', 'x', 'v', 'k', 'D', 'F', 'i', 'l', 0x00, 0x01, 0x00, 0x00, 'K', 'T', 'P', 'f'});
  at(0x10, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x01, 0xD9, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44});
  // Numbers are stored with the high byte first: the index 3 is 00 00 00 03 and the block size 512
  // is 00 00 02 00.
  at(0x20, {0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x02, 0x00});
  at(0x28, {0x00, 'D', 0x00, 0xE9});                                 // set name
  at(0x80, {0x00, '1', 0x00, '-', 0x00, 'D'});                       // medium name
  // 0xD8 is 216, where the swapped form is expected to hold the cipher record too.
  at(0xD8, {'c', 'y', 's', 'p', 0x11, 0x22, 0x33, 0x44});            // cipher record
  at(0xE8, {0x00, 'H', 0x00, 0xE9});                                 // its hint
  return b;
}

TEST(MediaHeader, WritesAndReadsTheFixture) {
  // Filled with 0xEE so that a byte the writer leaves alone differs from the fixture's zero.
  Bytes out(kDevHeaderSize, 0xEE);
  ASSERT_EQ(DevHeaderWrite(Sample(), out.data()), 0);
  EXPECT_EQ(out, Fixture());

  DevMediaHeader h;
  // Reads the fixture, not the bytes just written, so that an error made alike in writing and
  // reading can't cancel out.
  ASSERT_EQ(DevHeaderRead(Fixture().data(), &h), 0);
  const DevMediaHeader s = Sample();
  EXPECT_EQ(h.medium, kDevMediumDataFile);
  EXPECT_EQ(h.setKind, s.setKind);
  EXPECT_EQ(h.memberId, s.memberId);
  EXPECT_EQ(h.date.ToFileTime(), s.date.ToFileTime());
  EXPECT_EQ(h.memberIndex, 3);
  EXPECT_EQ(h.blockSize, 512u);
  EXPECT_EQ(h.setName, s.setName);
  EXPECT_EQ(h.mediumName, s.mediumName);
  EXPECT_EQ(h.cipher.Type(), kCipherTypeSimple);
  EXPECT_EQ(h.cipher.KeyHash(), 0x11223344u);
  EXPECT_EQ(h.cipher.Hint(), TString(u"H\u00e9"));
}

// Readers swap the stored form and take little-endian words: the tag, the kind of
// medium and the cipher record at 216.
TEST(MediaHeader, SwappedFormGivesWordsAndTheCipherRecord) {
  Bytes b = Fixture();
  DevSwapHeader(b.data());
  uint32_t tag, medium;
  // Copied as host words, so the comparison holds on a little-endian machine; memcpy also avoids
  // any demand on alignment.
  std::memcpy(&tag, b.data(), 4);
  std::memcpy(&medium, b.data() + 4, 4);
  EXPECT_EQ(tag, kDevHeaderTag);
  EXPECT_EQ(medium, kDevMediumDataFile);
  CipherSpec spec;
  std::memcpy(spec.bytes, b.data() + kDevHeaderCipherOffset, CipherSpec::kSize);
  TCipher c(&spec);
  EXPECT_EQ(c.Type(), kCipherTypeSimple);
  EXPECT_EQ(c.KeyHash(), 0x11223344u);
}

TEST(MediaHeader, SwappingTwiceIsIdentity) {
  Bytes any(kDevHeaderSize);
  // The step 37 is odd, so any 256 bytes in a row all differ (11, 48, 85 and so on) and every
  // moved byte shows.
  for (size_t i = 0; i < any.size(); ++i) any[i] = uint8_t(i * 37 + 11);
  for (const Bytes& start : {Fixture(), any}) {
    Bytes b = start;
    DevSwapHeader(b.data());
    // Without this check a swap that does nothing would pass as its own inverse.
    EXPECT_NE(b, start);
    DevSwapHeader(b.data());
    EXPECT_EQ(b, start);
  }
}

TEST(MediaHeader, RefusesWhatItCannotHold) {
  struct Case {
    size_t offset;
    uint8_t value;
    int code;
  };
  // Each case changes one byte of a good header, so the code can come from that byte alone. Byte 9
  // is the low byte of the version, which is 1 in the fixture.
  const Case cases[] = {
      {0, 'k', kErrCorrupt},            // another tag
      {9, 0x00, kErrCorrupt},           // version 0
      {9, 0x02, kErrNotSupported},      // a newer version
  };
  for (const Case& c : cases) {
    Bytes b = Fixture();
    b[c.offset] = c.value;
    DevMediaHeader h;
    EXPECT_EQ(DevHeaderRead(b.data(), &h), c.code) << c.offset;
  }
  DevMediaHeader h = Sample();
  // One character over the limit is refused, while a name of exactly the limit must come back
  // whole.
  h.mediumName = TString(std::u16string(kDevHeaderNameMax + 1, u'x'));
  Bytes out(kDevHeaderSize);
  EXPECT_EQ(DevHeaderWrite(h, out.data()), kErrBadName);
  h.mediumName = TString(std::u16string(kDevHeaderNameMax, u'x'));
  ASSERT_EQ(DevHeaderWrite(h, out.data()), 0);
  DevMediaHeader back;
  ASSERT_EQ(DevHeaderRead(out.data(), &back), 0);
  EXPECT_EQ(back.mediumName, h.mediumName);
}

// A data file holds its header at byte 1024; a file that ends before the header's
// end holds none.
TEST(MediaHeader, DataFileHoldsItAt1024) {
  TempDir dir;
  std::string path = dir.Path("set.kbf");
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // The file reaches past the header's end at 1536, so the store must write in place and leave the
  // size at 4000.
  ASSERT_EQ(ftruncate(fd, 4000), 0);
  ASSERT_EQ(DevHeaderStore(fd, kDevDataFileHeaderOffset, Sample()), 0);
  std::string file = Slurp(path);
  ASSERT_EQ(file.size(), 4000u);
  EXPECT_EQ(Bytes(file.begin() + 1024, file.begin() + 1536), Fixture());
  EXPECT_EQ(file.substr(0, 1024), std::string(1024, '\0'));  // nothing else touched

  struct Case {
    off_t size;
    int code;
  };
  // The sizes must go down: cutting to 1536 keeps the whole header, 1535 loses its last byte, and
  // 1000 ends before it starts. A file made longer again would have zeros where the header was.
  for (Case c : {Case{1536, 0}, Case{1535, kErrCorrupt}, Case{1000, kErrCorrupt}}) {
    ASSERT_EQ(ftruncate(fd, c.size), 0);
    DevMediaHeader h;
    EXPECT_EQ(DevHeaderLoad(fd, kDevDataFileHeaderOffset, &h), c.code) << c.size;
    if (c.code == 0) {
      EXPECT_EQ(h.memberId, Sample().memberId);
    }
  }
  DevMediaHeader tooLong = Sample();
  tooLong.setName = TString(std::u16string(kDevHeaderNameMax + 1, u'x'));
  // The store passes on the same refusal of a long name as DevHeaderWrite gives.
  EXPECT_EQ(DevHeaderStore(fd, kDevDataFileHeaderOffset, tooLong), kErrBadName);
  close(fd);
}

}  // namespace
