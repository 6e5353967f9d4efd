// The archive media records against hand-built bytes, the writer's sizing
// rules, the readers' rules and damaged input.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "hostio/endian.h"
#include "mover/archive.h"

using namespace archive;

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the listed bytes into b at offset at.
void Set(Bytes& b, size_t at, std::initializer_list<int> v) {
  for (int x : v) b[at++] = uint8_t(x);
}
Bytes Append(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr uint64_t kDate = 0x01D9A0B1C2D3E4F5;

// 'Sgmt' by hand: every field a distinct value, names "Vol" and "Set".
Bytes SegmentFixture() {
  Bytes b(1200, 0);
  Set(b, 0, {'S', 'g', 'm', 't', 0, 0, 0x04, 0xB0, 'K', 'x', 'k', '.', 0x01, 0x00, 0x01, 0x00});
  Set(b, 16, {0, 0, 0, 7});                                    // session count
  Set(b, 20, {0x01, 0xD9, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5});  // session date
  Set(b, 28, {0, 0, 0, 3});                                    // segment count
  Set(b, 32, {0, 0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB});      // member position past 4 GiB
  Set(b, 40, {0, 0, 0, 0x02, 0, 0, 0x02, 0});                  // start address
  Set(b, 56, {0, 0, 0, 0, 0, 0, 0x10, 0x01});                  // volume date
  Set(b, 64, {0, 'V', 0, 'o', 0, 'l'});
  Set(b, 576, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});  // set id
  Set(b, 584, {0, 'S', 0, 'e', 0, 't'});
  Set(b, 1096, {'T', 'g', 'c', 's'});
  Set(b, 1100, {0, 0, 0, 0, 0, 0, 0x20, 0x02});  // snapshot date
  Set(b, 1108, {0, 0, 0, 2});                    // member index
  Set(b, 1112, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8});
  Set(b, 1120, {0, 0, 0x02, 0});  // block size 512
  Set(b, 1124, {0, 0, 0, 5});
  Set(b, 1132, {0, 0, 0, 5});
  return b;
}

FASegment SegmentValue() {
  FASegment s;
  s.sessionCount = 7;
  s.sessionDate = TTreeDate{kDate};
  s.segmentCount = 3;
  s.memberPosition = 0x0123456789AB;
  s.startAddress = 0x200000200;
  s.volumeDate = TTreeDate{0x1001};
  FASegment::SetName(s.volumeName, u"Vol");
  s.setId = 0x1122334455667788;
  FASegment::SetName(s.setName, u"Set");
  s.treeKind = "Tgcs"_fc;
  s.snapshotDate = TTreeDate{0x2002};
  s.memberIndex = 2;
  s.memberId = 0xA1A2A3A4A5A6A7A8;
  s.blockSize = 512;
  s.indexOnMember = 5;
  s.indexOnMemberAgain = 5;
  return s;
}

// 'Diry' of 4 body bytes: parent 1, node 0x42, folder word 9.
Bytes FolderFixture() {
  Bytes b(60, 0);
  Set(b, 0, {'D', 'i', 'r', 'y', 0, 0, 0, 60, 0x01, 0xD9, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5});
  Set(b, 16, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x42, 0, 0, 0, 9});
  Set(b, 56, {'a', 'b', 'c', 'd'});
  return b;
}

// 'File' head alone, parent 0x42, node 0x1234567890.
Bytes FileFixture(char k3 = 'F', char k2 = 'i', char k1 = 'l', char k0 = 'e') {
  Bytes b(56, 0);
  Set(b, 0, {k3, k2, k1, k0, 0, 0, 0, 56, 0x01, 0xD9, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5});
  Set(b, 16, {0, 0, 0, 0, 0, 0, 0, 0x42, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x90});
  return b;
}

// 'Fork' head of a compressed run of 3 bytes at offset 2^32 + 5.
Bytes ForkFixture() {
  Bytes b(43, 0);
  Set(b, 0, {'F', 'o', 'r', 'k', 0, 0, 0, 43, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x90});
  Set(b, 16, {0, 0, 0, 1, 0, 0, 0, 5, 'r', 'c', 'z', 'C'});
  Set(b, 40, {7, 8, 9});
  return b;
}

Bytes TailFixture() {
  Bytes b(32, 0);
  Set(b, 0, {'T', 'a', 'i', 'l', 0, 0, 0, 32, 0x01, 0xD9, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5});
  Set(b, 16, {0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x90});
  return b;
}

Bytes HeadOnly(char a, char b, char c, char d, uint32_t len, size_t body) {
  Bytes r(8 + body, 0x5A);
  Set(r, 0, {a, b, c, d, int(len >> 24), int(len >> 16 & 0xFF), int(len >> 8 & 0xFF), int(len & 0xFF)});
  return r;
}

template <class R>
Bytes PutOf(const R& r, size_t size) {
  Bytes b(size, 0xEE);
  r.Put(b.data());
  return b;
}

// An exact-size copy, so a read past its end is caught by the address checker.
std::unique_ptr<uint8_t[]> Exact(const Bytes& b, size_t n) {
  auto p = std::make_unique<uint8_t[]>(n ? n : 1);
  if (n) std::memcpy(p.get(), b.data(), n);
  return p;
}

}  // namespace

TEST(ArchiveRecords, SegmentHeaderMatchesItsBytes) {
  Bytes fix = SegmentFixture();
  FASegment want = SegmentValue();
  EXPECT_EQ(PutOf(want, 1200), fix);
  FASegment got;
  ASSERT_EQ(got.Get(fix.data(), fix.size()), 0);
  EXPECT_TRUE(got == want);
  EXPECT_EQ(FASegment::Name(got.volumeName), u"Vol");
  EXPECT_EQ(got.memberPosition, 0x0123456789ABu);
  EXPECT_TRUE(got.PersistOk());
}

TEST(ArchiveRecords, EntryForkAndTailMatchTheirBytes) {
  FADirectory d;
  d.magic = kDiry;
  d.length = 60;
  d.sessionDate = TTreeDate{kDate};
  d.parentId = kTopParentId;
  d.nodeId = 0x42;
  d.folderWord = 9;
  Bytes folder = FolderFixture();
  EXPECT_EQ(Bytes(PutOf(d, 56)), Bytes(folder.begin(), folder.begin() + 56));
  FADirectory dg;
  ASSERT_EQ(dg.Get(folder.data(), folder.size()), 0);
  EXPECT_EQ(dg, d);

  FAFile f;
  f.magic = kFile;
  f.sessionDate = TTreeDate{kDate};
  f.parentId = 0x42;
  f.nodeId = 0x1234567890;
  EXPECT_EQ(PutOf(f, 56), FileFixture());
  FAFile link = f;
  link.magic = kLink;
  EXPECT_EQ(PutOf(link, 56), FileFixture('L', 'i', 'n', 'k'));
  FAFile fg;
  ASSERT_EQ(fg.Get(FileFixture('L', 'i', 'n', 'k').data(), 56), 0);
  EXPECT_EQ(fg, link);

  FAFork k;
  k.length = 43;
  k.nodeId = 0x1234567890;
  k.offset = (uint64_t(1) << 32) + 5;
  k.compression = "rczC"_fc;
  Bytes fork = ForkFixture();
  EXPECT_EQ(PutOf(k, 40), Bytes(fork.begin(), fork.begin() + 40));
  FAFork kg;
  ASSERT_EQ(kg.Get(fork.data(), fork.size()), 0);
  EXPECT_EQ(kg, k);

  FATail t;
  t.sessionDate = TTreeDate{kDate};
  t.nodeId = 0x1234567890;
  EXPECT_EQ(PutOf(t, 32), TailFixture());
  FATail tg;
  ASSERT_EQ(tg.Get(TailFixture().data(), 32), 0);
  EXPECT_EQ(tg, t);

  // 'TInf' and 'Cont' are the common head and their body.
  EXPECT_EQ(PutOf(RecordHead{kTInf, 12}, 8), Bytes({'T', 'I', 'n', 'f', 0, 0, 0, 12}));
  EXPECT_EQ(PutOf(RecordHead{kCont, 32768}, 8), Bytes({'C', 'o', 'n', 't', 0, 0, 0x80, 0}));
}

// Each layout swaps exactly the fields that the records hold, is its own
// inverse, and leaves the header's last 4 bytes alone.
TEST(ArchiveRecords, LayoutsMatchTheFields) {
  struct Case {
    Bytes media;
    const char* layout;
    std::vector<std::pair<size_t, int>> fields;  // offset, width
  };
  std::vector<Case> cases = {
      {FolderFixture(), kEntryLayout, {{0, 4}, {4, 4}, {8, 8}, {16, 8}, {24, 8}, {32, 4}}},
      {ForkFixture(), kForkLayout, {{0, 4}, {4, 4}, {8, 8}, {16, 8}, {24, 4}}},
      {TailFixture(), kTailLayout, {{0, 4}, {4, 4}, {8, 8}, {16, 8}}},
      {HeadOnly('C', 'o', 'n', 't', 9, 1), kHeadLayout, {{0, 4}, {4, 4}}},
      {SegmentFixture(), kSegmentLayout,
       {{0, 4}, {4, 4}, {8, 4}, {12, 2}, {14, 2}, {16, 4}, {20, 8}, {28, 4}, {32, 8}, {40, 8}, {56, 8},
        {64, 2}, {66, 2}, {576, 8}, {584, 2}, {1096, 4}, {1100, 8}, {1108, 4}, {1112, 8}, {1120, 4}, {1124, 4},
        {1132, 4}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.layout);
    Bytes host = c.media;
    hostio::ChangeEndian(host.data(), c.layout);
    for (auto [at, w] : c.fields)
      for (int i = 0; i < w; ++i) EXPECT_EQ(host[at + i], c.media[at + w - 1 - i]) << "offset " << at;
    Bytes again = host;
    hostio::ChangeEndian(again.data(), c.layout);
    EXPECT_EQ(again, c.media);
  }
  Bytes seg = SegmentFixture();
  Set(seg, 1196, {1, 2, 3, 4});
  uint8_t* end = static_cast<uint8_t*>(hostio::ChangeEndian(seg.data(), kSegmentLayout));
  EXPECT_EQ(end, seg.data() + 1196);
  EXPECT_EQ(Bytes(seg.begin() + 1196, seg.end()), Bytes({1, 2, 3, 4}));
  FASegment s;
  ASSERT_EQ(s.Get(SegmentFixture().data(), 1200), 0);
  EXPECT_EQ(Bytes(s.last4, s.last4 + 4), Bytes(4, 0));
}

TEST(ArchiveRecords, NamesAreCutTo255Units) {
  FASegment s;
  FASegment::SetName(s.setName, std::u16string(300, u'x'));
  EXPECT_EQ(FASegment::Name(s.setName).size(), 255u);
  EXPECT_EQ(s.setName[255], 0);
  Bytes b = PutOf(s, 1200);
  EXPECT_EQ(GetBE16(&b[584 + 2 * 254]), u'x');
  EXPECT_EQ(GetBE16(&b[584 + 2 * 255]), 0);
}

TEST(ArchiveRecords, SegmentPersistCheck) {
  struct Case {
    uint32_t tag;
    uint16_t v1, v2;
    bool ok;
  } cases[] = {{"Kxk."_fc, 256, 256, true}, {"Kxk,"_fc, 256, 256, false}, {"Kxk."_fc, 257, 256, false},
               {"Kxk."_fc, 256, 255, false}};
  for (auto c : cases) {
    FASegment s;
    s.persistTag = c.tag;
    s.version1 = c.v1;
    s.version2 = c.v2;
    FASegment r;
    ASSERT_EQ(r.Get(PutOf(s, 1200).data(), 1200), 0);
    EXPECT_EQ(r.PersistOk(), c.ok) << c.v1 << " " << c.v2;
  }
}

// The checks a reader makes of a header against where it was found and the
// header before it on the member.
TEST(ArchiveRecords, SegmentStartAndSet) {
  struct Start {
    uint64_t start, found;
    uint32_t block;
    bool ok;
    uint64_t after;
  } starts[] = {
      {70000, 70000, 65536, true, 70000},
      {131072, 70000, 65536, true, 131072},  // the found address rounded up to the block
      {131073, 70000, 65536, false, 70000},
      {65536, 70000, 65536, false, 70000},
      {(uint64_t(1) << 33) + 512, (uint64_t(1) << 33) + 1, 512, true, (uint64_t(1) << 33) + 512},
      {5, 9, 0, false, 9},
  };
  for (auto c : starts) {
    FASegment s;
    s.startAddress = c.start;
    s.blockSize = c.block;
    EXPECT_EQ(s.FixStart(c.found), c.ok) << c.start;
    EXPECT_EQ(s.startAddress, c.after);
  }
  FASegment a = SegmentValue(), b = SegmentValue();
  EXPECT_TRUE(b.SameSet(a, false));
  FASegment::SetName(b.setName, u"Other");
  EXPECT_FALSE(b.SameSet(a, false));
  EXPECT_TRUE(b.SameSet(a, true));  // a file storage set's name may differ
  b.setId = 1;
  EXPECT_FALSE(b.SameSet(a, true));
}

// The reader's test of a head.
TEST(ArchiveRead, HeadValidity) {
  struct Case {
    Bytes b;
    int code;
  } cases[] = {
      {HeadOnly('F', 'i', 'l', 'e', 7, 0), kArcBadHead},
      {HeadOnly('F', 'i', 'l', 'e', 32769, 0), kArcBadHead},
      {HeadOnly('F', 'i', 'l', 'e', 8, 0), 0},
      {HeadOnly('F', 'i', 'l', 'e', 32768, 0), 0},
      {HeadOnly('F', char(0x80), 'l', 'e', 56, 0), kArcBadHead},
      {HeadOnly('F', 'i', 'l', char(0xFF), 56, 0), kArcBadHead},
      {HeadOnly('F', 0, 'l', 'e', 56, 0), kArcBadHead},
      {HeadOnly('F', 'i', 0, 'e', 56, 0), kArcBadHead},
      {HeadOnly('F', 'i', 'l', 0, 56, 0), kArcBadHead},
      {HeadOnly(0, 'i', 'l', 'e', 56, 0), kArcPadding},
      {HeadOnly(1, 127, 1, 127, 8, 0), 0},
      {Bytes({'F', 'i', 'l', 'e', 0, 0, 0}), kArcShort},
      {Bytes({0}), kArcPadding},
      {Bytes(), kArcShort},
  };
  for (auto& c : cases) {
    auto p = Exact(c.b, c.b.size());
    RecordHead h;
    EXPECT_EQ(ReadHead(p.get(), c.b.size(), &h), c.code) << ::testing::PrintToString(c.b);
  }
}

// A record of each kind refuses every short prefix and a head of another kind.
TEST(ArchiveRead, ShortAndWrongRecordsAreRefused) {
  struct Case {
    Bytes b;
    size_t need;
    std::function<int(const uint8_t*, size_t)> get;
  };
  std::vector<Case> cases = {
      {SegmentFixture(), 1200, [](const uint8_t* p, size_t n) { return FASegment().Get(p, n); }},
      {FolderFixture(), 56, [](const uint8_t* p, size_t n) { return FAEntry().Get(p, n); }},
      {ForkFixture(), 40, [](const uint8_t* p, size_t n) { return FAFork().Get(p, n); }},
      {TailFixture(), 32, [](const uint8_t* p, size_t n) { return FATail().Get(p, n); }},
  };
  for (auto& c : cases) {
    for (size_t n = 0; n < c.need; ++n) {
      auto p = Exact(c.b, n);
      EXPECT_EQ(c.get(p.get(), n), kArcShort) << n;
    }
    EXPECT_EQ(c.get(c.b.data(), c.need), 0);
  }
  Bytes tail = TailFixture();
  EXPECT_EQ(FAEntry().Get(tail.data(), tail.size()), kArcBadRecord);
  EXPECT_EQ(FAFork().Get(tail.data(), tail.size()), kArcBadRecord);
  EXPECT_EQ(FASegment().Get(tail.data(), tail.size()), kArcBadRecord);
  Bytes file = FileFixture();
  EXPECT_EQ(FATail().Get(file.data(), file.size()), kArcBadRecord);
  Set(file, 24, {0, 0, 0, 0, 0, 0, 0, 0});  // node id 0
  EXPECT_EQ(FAEntry().Get(file.data(), file.size()), kArcBadRecord);
  Bytes longTail = TailFixture();
  longTail[7] = 33;
  EXPECT_EQ(FATail().Get(longTail.data(), longTail.size()), kArcBadRecord);
  Bytes zero(1200, 0);
  EXPECT_EQ(FASegment().Get(zero.data(), zero.size()), kArcBadHead);
}

// The writer's sizing rules.
TEST(ArchiveSizing, RunsSplitIntoForkAndCont) {
  // A 60,000-byte run all buffered: 'Fork' of length 32,768 and 'Cont' of 27,280.
  uint32_t first = ForkData(60000);
  EXPECT_EQ(first + kForkHeadSize, 32768u);
  EXPECT_EQ(ContData(60000 - first, kNoSpaceLimit) + kHeadSize, 27280);
  EXPECT_EQ(ForkData(0), 0u);  // a run with no data: 'Fork' of length 40
  EXPECT_EQ(ContData(100000, kNoSpaceLimit), int64_t(kContMaxData));
}

TEST(ArchiveSizing, RecordsAtTheEndOfTheSpace) {
  struct Case {
    uint64_t want, space;
    int64_t cont;
  } cases[] = {
      {5000, 100, 92}, {5000, 5, -1}, {5000, 8, 0}, {5000, 7, -1}, {5000, 5008, 5000},
      {5000, 5007, 4999},  // the head counts: the record ends exactly at the end of the space
      {5000, 5000, 4992},  {0, 8, 0},
  };
  for (auto c : cases) EXPECT_EQ(ContData(c.want, c.space), c.cont) << c.want << " in " << c.space;
  for (uint64_t space = 0; space < 200; ++space)
    for (uint64_t want : {0, 1, 100, 191, 5000}) {
      int64_t n = ContData(want, space);
      if (n >= 0) {
        EXPECT_LE(uint64_t(n) + kHeadSize, space);
      }
    }
  // A 'Fork' head of length 1,040 with 20 bytes left after it: 20 bytes stay,
  // the other 980 are the first 'Cont' of the next segment.
  EXPECT_EQ(ForkDataInSpace(1000, 40 + 20), 20);
  EXPECT_EQ(ContData(980, kNoSpaceLimit), 980);
  EXPECT_EQ(ForkDataInSpace(1000, 39), -1);
  EXPECT_EQ(ForkDataInSpace(1000, 2000), 1000);
}

TEST(ArchiveSizing, GapBeforeASegment) {
  struct Case {
    uint64_t at;
    uint32_t block;
    uint64_t space, zeros;
  } cases[] = {
      {100000, 65536, kNoSpaceLimit, 96608},  // starts at 196,608
      {0, 512, kNoSpaceLimit, 32768},
      {1000, 1, kNoSpaceLimit, 32792},        // a byte device still starts on a 512 unit
      {0, 1000, kNoSpaceLimit, 64000},        // a multiple of both 1,000 and 512
      {100000, 65536, 5000, 5000},            // never more than the space
      {(uint64_t(5) << 32) + 7, 4096, kNoSpaceLimit, 36857},
  };
  for (auto c : cases) {
    uint64_t z = SegmentGap(c.at, c.block, c.space);
    EXPECT_EQ(z, c.zeros) << c.at;
    if (z < c.space) {
      EXPECT_EQ((c.at + z) % 512, 0u);
      EXPECT_EQ((c.at + z) % c.block, 0u);
      EXPECT_GE(z, kGapMin);
    }
  }
}

// Hunting for a head after damage.
TEST(ArchiveRead, HuntHead) {
  struct Case {
    Bytes b;
    int64_t at;
    uint32_t magic, length;
  } cases[] = {
      {{'Q', 'u', 'u', 'x', 0, 0, 0, 56}, -1, 0, 0},                   // unknown magic
      {{'F', 'i', 'l', 'e', 0, 0x80, 0, 0}, -1, 0, 0},                 // length over 32,768
      {{'a', 'b', 'c', 'F', 'i', 'l', 'e', 0, 0, 0, 56}, 3, kFile, 56},  // three other letters first
      {{'T', 'a', 'i', 'l', 0, 0, 0, 32, 'C', 'o', 'n', 't', 0, 0, 0, 8}, 8, kCont, 8},
      {{'T', 'I', 'n', 'f', 0, 0, 0, 9, 'F', 'o', 'r', 'k', 0, 0, 0, 40}, -1, 0, 0},
      {{'F', 0x90, 'i', 'l', 'e', 0, 0, 0, 56}, -1, 0, 0},             // a high byte clears
      {{'F', 'i', 'l', 'e', 0, 0, 0}, -1, 0, 0},                       // length past the end
      {{'x', 'S', 'g', 'm', 't', 0, 0, 4, 0xB0}, 1, kSgmt, 1200},
      {{0, 0, 0, 'D', 'i', 'r', 'y', 0, 0, 0, 60}, 3, kDiry, 60},
      {{'L', 'i', 'n', 'k', 0, 0, 0, 7, 'L', 'i', 'n', 'k', 0, 0, 0, 56}, 8, kLink, 56},
  };
  for (auto& c : cases) {
    auto p = Exact(c.b, c.b.size());
    RecordHead h;
    int64_t at = HuntHead(p.get(), c.b.size(), &h);
    EXPECT_EQ(at, c.at) << ::testing::PrintToString(c.b);
    if (at >= 0) {
      EXPECT_EQ(h, (RecordHead{c.magic, c.length}));
    }
  }
}

namespace {

struct Walked {
  uint64_t offset;
  uint32_t magic, length, present;
  bool operator==(const Walked&) const = default;
};

std::vector<Walked> Walk(const Bytes& seg, uint64_t base, int* last) {
  auto p = Exact(seg, seg.size());
  SegmentWalker w(p.get(), seg.size(), base);
  std::vector<Walked> out;
  RecordSpot s;
  while ((*last = w.Next(&s)) == 0) out.push_back({s.offset, s.head.magic, s.head.length, s.present});
  return out;
}

}  // namespace

// A segment: header, top information, a folder, a file with no data, a file
// whose run is cut at the end; padding in between.
TEST(ArchiveRead, WalkASegment) {
  Bytes seg = SegmentFixture();
  seg = Append(seg, HeadOnly('T', 'I', 'n', 'f', 20, 12));
  seg = Append(seg, FolderFixture());
  seg = Append(seg, FileFixture());
  FAFork empty;
  empty.nodeId = 0x1234567890;
  seg = Append(seg, PutOf(empty, 40));
  seg = Append(seg, TailFixture());
  size_t zeroAt = seg.size();  // 1200+20+60+56+40+32 = 1408
  seg.resize(1536, 0);         // a zero byte skips to the next 512 unit
  seg = Append(seg, FileFixture());
  Bytes fork = ForkFixture();
  Set(fork, 4, {0, 0, 0x04, 0x10});  // length 1,040, cut after its third data byte
  seg = Append(seg, fork);
  ASSERT_EQ(zeroAt, 1408u);
  for (uint64_t base : {uint64_t(0), (uint64_t(3) << 32) + 512}) {
    int last = 0;
    std::vector<Walked> want = {
        {0, kSgmt, 1200, 1200}, {1200, kTInf, 20, 20}, {1220, kDiry, 60, 60},  {1280, kFile, 56, 56},
        {1336, kFork, 40, 40},  {1376, kTail, 32, 32}, {1536, kFile, 56, 56}, {1592, kFork, 1040, 43},
    };
    EXPECT_EQ(Walk(seg, base, &last), want) << base;
    EXPECT_EQ(last, kArcEnd);
  }
}

TEST(ArchiveRead, PaddingSkipCountsFromTheMembersStart) {
  EXPECT_EQ(PaddingSkip(1000), 1024u);
  EXPECT_EQ(PaddingSkip(1024), 1536u);
  EXPECT_EQ(PaddingSkip(0), 512u);
  EXPECT_EQ(PaddingSkip((uint64_t(7) << 32) + 1000), (uint64_t(7) << 32) + 1024);
  // A zero byte 1,000 bytes into a segment goes on at offset 1,024.
  Bytes seg(1000, 0);
  Set(seg, 0, {'T', 'I', 'n', 'f', 0, 0, 0x03, 0xE8});
  seg.resize(1024, 0);
  seg = Append(seg, TailFixture());
  int last = 0;
  std::vector<Walked> want = {{0, kTInf, 1000, 1000}, {1024, kTail, 32, 32}};
  EXPECT_EQ(Walk(seg, uint64_t(9) << 32, &last), want);
  // The unit counts from the member's start, not from the segment's: a
  // segment read from member position 100 goes on at member position 1,536.
  seg.resize(1000);
  seg.resize(1436, 0);
  seg = Append(seg, TailFixture());
  want = {{0, kTInf, 1000, 1000}, {1436, kTail, 32, 32}};
  EXPECT_EQ(Walk(seg, (uint64_t(9) << 32) + 100, &last), want);
}

TEST(ArchiveRead, BadHeadStopsUntilResync) {
  Bytes seg = Append(TailFixture(), Bytes({'F', 0x81, 'l', 'e', 0, 0, 0, 56, 'x', 'y'}));
  seg = Append(seg, FileFixture());
  auto p = Exact(seg, seg.size());
  SegmentWalker w(p.get(), seg.size(), 0);
  RecordSpot s;
  ASSERT_EQ(w.Next(&s), 0);
  EXPECT_EQ(w.Next(&s), kArcBadHead);
  EXPECT_EQ(s.offset, 32u);
  EXPECT_EQ(s.head.magic, 0x46816C65u);  // the magic as read
  EXPECT_EQ(w.Next(&s), kArcBadHead);    // it stays
  ASSERT_EQ(w.Resync(), 0);
  ASSERT_EQ(w.Next(&s), 0);
  EXPECT_EQ(s.offset, 42u);
  EXPECT_EQ(s.head.magic, kFile);
  EXPECT_EQ(w.Next(&s), kArcEnd);

  Bytes tailEnd = Append(TailFixture(), Bytes({'F', 'i', 'l'}));
  auto q = Exact(tailEnd, tailEnd.size());
  SegmentWalker v(q.get(), tailEnd.size(), 0);
  ASSERT_EQ(v.Next(&s), 0);
  EXPECT_EQ(v.Next(&s), kArcShort);
  EXPECT_EQ(v.Resync(), kArcEnd);
  EXPECT_EQ(v.Next(&s), kArcEnd);
}

// Mutated and cut fixtures are refused with a code or read within their bytes.
TEST(ArchiveRead, DamagedInputNeverReadsPast) {
  Bytes stream = SegmentFixture();
  for (const Bytes& b : {FolderFixture(), FileFixture(), ForkFixture(), TailFixture()}) stream = Append(stream, b);
  std::mt19937 rng(24);
  for (int round = 0; round < 3000; ++round) {
    Bytes b = stream;
    int flips = 1 + int(rng() % 8);
    for (int i = 0; i < flips; ++i) b[rng() % b.size()] = uint8_t(rng() % 4 ? rng() : 0);
    size_t n = rng() % 3 ? b.size() : rng() % b.size();
    size_t from = rng() % 2 ? 0 : 1200 + rng() % 60;
    if (from > n) from = 0;
    auto p = Exact(Bytes(b.begin() + from, b.end()), n - from);
    const uint8_t* q = p.get();
    size_t m = n - from;
    auto allowed = [](int r) { return r == 0 || r == kArcShort || r == kArcBadHead || r == kArcBadRecord; };
    FASegment sg;
    EXPECT_TRUE(allowed(sg.Get(q, m)));
    FAEntry e;
    int re = e.Get(q, m);
    EXPECT_TRUE(allowed(re));
    if (re == 0) {
      EXPECT_GE(e.length, kEntryHeadSize);
      EXPECT_EQ(PutOf(e, 56), Bytes(q, q + 56));
    }
    FAFork f;
    EXPECT_TRUE(allowed(f.Get(q, m)));
    FATail t;
    EXPECT_TRUE(allowed(t.Get(q, m)));
    RecordHead h;
    HuntHead(q, m, &h);
    SegmentWalker w(q, m, 0);
    RecordSpot s;
    for (int steps = 0; steps < 100; ++steps) {
      int r = w.Next(&s);
      if (r == kArcEnd) break;
      if (r == 0) {
        EXPECT_LE(s.offset + s.present, m);
        const uint8_t* rec = w.Record(s);
        EXPECT_TRUE(allowed(FASegment().Get(rec, s.present)));
        EXPECT_TRUE(allowed(FAEntry().Get(rec, s.present)));
        EXPECT_TRUE(allowed(FAFork().Get(rec, s.present)));
        EXPECT_TRUE(allowed(FATail().Get(rec, s.present)));
      } else if (w.Resync() == kArcEnd) {
        break;
      }
    }
  }
}

// A file whose run does not fit: the old segment ends with the cut 'Fork',
// the new one goes on with 'Cont' and 'Tail' and no 'File'; a folder head
// whose body did not fit is the last record of its segment. A segment is read
// to its recorded length; zero padding after its last whole record ends it.
TEST(ArchiveRead, ARunSplitAcrossSegments) {
  Bytes data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
  uint64_t space = 1200 + 56 + 60;  // room for the 'Fork' head and 20 data bytes
  FAFork fork;
  fork.nodeId = 0x1234567890;
  fork.length = kForkHeadSize + 1000;
  int64_t first = ForkDataInSpace(1000, space - 1200 - 56);
  ASSERT_EQ(first, 20);
  Bytes a = Append(SegmentFixture(), FileFixture());
  a = Append(a, PutOf(fork, 40));
  a.insert(a.end(), data.begin(), data.begin() + first);
  ASSERT_EQ(a.size(), space);

  int64_t rest = ContData(1000 - uint64_t(first), kNoSpaceLimit);
  ASSERT_EQ(rest, 980);
  Bytes b = Append(SegmentFixture(), HeadOnly('T', 'I', 'n', 'f', 12, 4));
  b = Append(b, PutOf(RecordHead{kCont, uint32_t(rest + 8)}, 8));
  b.insert(b.end(), data.begin() + first, data.end());
  b = Append(b, TailFixture());
  b.resize(2560, 0);  // padded to the device block

  Bytes dir = FolderFixture();
  Set(dir, 4, {0, 0, 0, 200});  // its body went to the next segment
  Bytes c = Append(SegmentFixture(), Bytes(dir.begin(), dir.begin() + 56));

  int last = 0;
  std::vector<Walked> wantA = {{0, kSgmt, 1200, 1200}, {1200, kFile, 56, 56}, {1256, kFork, 1040, 60}};
  EXPECT_EQ(Walk(a, 0, &last), wantA);
  EXPECT_EQ(last, kArcEnd);
  std::vector<Walked> wantB = {
      {0, kSgmt, 1200, 1200}, {1200, kTInf, 12, 12}, {1212, kCont, 988, 988}, {2200, kTail, 32, 32}};
  EXPECT_EQ(Walk(b, 1 << 20, &last), wantB);
  EXPECT_EQ(last, kArcEnd);
  std::vector<Walked> wantC = {{0, kSgmt, 1200, 1200}, {1200, kDiry, 200, 56}};
  EXPECT_EQ(Walk(c, 0, &last), wantC);
  EXPECT_EQ(last, kArcEnd);
  Bytes joined(a.begin() + 1296, a.end());
  joined.insert(joined.end(), b.begin() + 1220, b.begin() + 2200);
  EXPECT_EQ(joined, data);
}

// Resynchronisation passes over 'TInf', 'Fork' and 'Tail' heads and over a
// zeroed block, and stops at the next 'Sgmt', 'Diry', 'File', 'Link' or 'Cont'.
TEST(ArchiveRead, ResyncPoints) {
  Bytes garbage({'G', 0x91, 'r', 'b', 0, 0, 0, 9});
  struct Case {
    Bytes after;  // what follows the bad head
    uint64_t at;  // where the walk goes on, from the bad head
    uint32_t magic;
  };
  Bytes zeros(4096, 0);
  std::vector<Case> cases = {
      {Append(Append(HeadOnly('T', 'I', 'n', 'f', 12, 4), TailFixture()), FileFixture()), 8 + 12 + 32, kFile},
      {Append(ForkFixture(), HeadOnly('C', 'o', 'n', 't', 10, 2)), 8 + 43, kCont},
      {Append(zeros, SegmentFixture()), 8 + 4096, kSgmt},
      {Append(zeros, FolderFixture()), 8 + 4096, kDiry},
      {Append(Bytes({0xFF, 0xFE}), FileFixture('L', 'i', 'n', 'k')), 8 + 2, kLink},
  };
  for (auto& c : cases) {
    Bytes seg = Append(garbage, c.after);
    auto p = Exact(seg, seg.size());
    SegmentWalker w(p.get(), seg.size(), 0);
    RecordSpot s;
    ASSERT_EQ(w.Next(&s), kArcBadHead);
    ASSERT_EQ(w.Resync(), 0);
    ASSERT_EQ(w.Next(&s), 0);
    EXPECT_EQ(s.offset, c.at);
    EXPECT_EQ(s.head.magic, c.magic);
  }
  // Nothing to resynchronise on: the walk ends and stays ended.
  Bytes seg = Append(garbage, Append(TailFixture(), zeros));
  auto p = Exact(seg, seg.size());
  SegmentWalker w(p.get(), seg.size(), 0);
  RecordSpot s;
  ASSERT_EQ(w.Next(&s), kArcBadHead);
  EXPECT_EQ(w.Resync(), kArcEnd);
  EXPECT_EQ(w.Next(&s), kArcEnd);
  EXPECT_EQ(w.Next(&s), kArcEnd);
}

TEST(ArchiveRead, EmptyAndZeroedSegments) {
  for (size_t n : {0, 1, 511, 512, 513, 5000}) {
    Bytes seg(n, 0);
    int last = 0;
    EXPECT_TRUE(Walk(seg, 0, &last).empty());
    EXPECT_EQ(last, kArcEnd) << n;
  }
}
