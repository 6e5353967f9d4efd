// The stored backup stream and its parser.
#include "hostio/streamparse.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bytediff.h"
#include "hostio/internal.h"
#include "logsink.h"

using namespace hostio;

namespace {

using Bytes = std::vector<unsigned char>;

// One stored record, written field by field.
Bytes Record(uint32_t id, uint32_t attributes, const std::u16string& name, size_t dataSize,
             uint32_t flags = 0, unsigned char fill = 0xD0) {
  // The fields written are the tag at 0, flags at 8, id at 40, attributes at 44, a 64-bit data
  // size at 48 and the name's length in bytes at 56; the rest of the 60-byte header stays zero.
  // The name follows as little-endian UTF-16, then the data. A name of ":x" with 3 data bytes
  // gives 60 + 4 + 3 = 67 bytes.
  Bytes r(kRecordHeaderSize, 0);
  PutRecordTag(r.data());
  PutLE32(&r[8], flags);
  PutLE32(&r[40], id);
  PutLE32(&r[44], attributes);
  PutLE64(&r[48], dataSize);
  PutLE32(&r[56], uint32_t(name.size() * 2));
  for (char16_t c : name) r.push_back(uint8_t(c)), r.push_back(uint8_t(c >> 8));
  // The data counts up from fill and wraps after 256 bytes, so a lost or repeated byte shifts the
  // pattern and shows in a comparison.
  for (size_t i = 0; i < dataSize; ++i) r.push_back(uint8_t(fill + i));
  return r;
}
// Takes a single record: only the leading 40 bytes go, so the id moves from offset 40 to 0. In a
// run of records the later ones would keep their own 40 bytes.
Bytes Win32Form(const Bytes& stored) { return Bytes(stored.begin() + kRecordOwnSize, stored.end()); }
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The length is what the parser offered, not what the callback took. In these tests kind 1 comes
// with a record's header and kind 2 with its data.
struct Call {
  int kind;
  unsigned length;
};
// Records calls; takes at most `limit` bytes of each (then unlimited).
struct Recorder {
  std::vector<Call> calls;
  Bytes got;
  unsigned limit = ~0u;
  static int Proc(StreamParseData* p, int kind, const void* bytes, unsigned length, unsigned* taken) {
    auto* r = static_cast<Recorder*>(p->context);
    *taken = 0;
    r->calls.push_back({kind, length});
    unsigned n = std::min(length, r->limit);
    // A limit holds for one callback only, so a test has to set it right before the call it wants
    // cut short.
    r->limit = ~0u;
    // Without a byte pointer nothing is collected, but the call is still recorded and its length
    // still reported as taken.
    if (bytes) r->got.insert(r->got.end(), (const unsigned char*)bytes, (const unsigned char*)bytes + n);
    *taken = n;
    return 0;
  }
};
// The parser keeps a bare pointer to the recorder, which therefore has to live as long as the
// parser is fed.
void Attach(StreamParseData& p, Recorder& r) {
  p.callback = Recorder::Proc;
  p.context = &r;
}

// The stored form of a 3-byte data stream named ":x", by hand.
const Bytes kFixture = {
    0x2E, 0x69, 0x73, 0x64, 0x00, 0x01, 0x00, 0x01,  // 'dsi.', 256, 256
    0x00, 0x00, 0x00, 0x00,                          // flags
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,        // reserved (28)
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x04, 0x00, 0x00, 0x00,                          // id 4
    0x02, 0x00, 0x00, 0x00,                          // attributes
    0x03, 0, 0, 0, 0, 0, 0, 0,                       // size 3
    0x04, 0x00, 0x00, 0x00,                          // name size 4
    0x3A, 0x00, 0x78, 0x00,                          // ":x"
    0xAA, 0xAB, 0xAC};

TEST(StreamRecordTest, FixtureReadsFieldByField) {
  const unsigned char* r = kFixture.data();
  EXPECT_EQ(GetLE32(r), kRecordTag);
  EXPECT_EQ(GetLE16(r + 4), 256);
  EXPECT_EQ(RecordFlags(r), 0u);
  EXPECT_EQ(RecordStreamId(r), 4u);
  EXPECT_EQ(RecordAttributes(r), 2u);
  EXPECT_EQ(RecordSize(r), 3u);
  EXPECT_EQ(RecordNameSize(r), 4u);
  // Ties the builder to the bytes written by hand: with a fill of 0xAA the three data bytes are AA
  // AB AC, so the whole record must equal the fixture. The later tests rely on the builder alone.
  EXPECT_EQ(Record(4, 2, u":x", 3, 0, 0xAA), (Bytes{kFixture.begin(), kFixture.end() - 3} + Bytes{0xAA, 0xAB, 0xAC}));

  // Parsed from its stored and its Win32 form: same table, same positions.
  for (int win32 : {0, 1}) {
    StreamParseData p;
    Recorder rec;
    Attach(p, rec);
    Bytes in = win32 ? Win32Form(kFixture) : kFixture;
    unsigned used = 0;
    int rc = win32 ? BackupParseStreamsWin32(0, in.data(), unsigned(in.size()), &used, &p, 0)
                   : BackupParseStreams(0, in.data(), unsigned(in.size()), &used, &p);
    ASSERT_EQ(rc, 0);
    // The bytes used are counted in the form that was fed, 67 stored or 67 - 40 = 27 in Win32
    // form, while the position counts stored bytes and is 67 for both.
    EXPECT_EQ(used, in.size());
    EXPECT_EQ(p.position, kFixture.size());
    EXPECT_EQ(rec.got, kFixture);
    ASSERT_EQ(p.GetStreamCount(), 1);
    // The table entry keeps header and name, 64 bytes here, but none of the data.
    EXPECT_EQ(Bytes(p.GetStream(0), p.GetStream(0) + p.GetStreamSize(0)),
              Bytes(kFixture.begin(), kFixture.end() - 3));
    EXPECT_EQ(p.name, u":x");
    EXPECT_EQ(p.state, StreamParseData::kHeader);
  }
}

TEST(StreamParseTest, SplitHeaderGivesOneHeaderCall) {
  Bytes in = Record(1, 0, u"", 5);
  StreamParseData p;
  Recorder rec;
  Attach(p, rec);
  unsigned used = 0;
  // Seven bytes are not a whole header. They count as used, so the parser has to hold them itself,
  // and the callback hears nothing until the other 53 arrive.
  ASSERT_EQ(BackupParseStreams(0, in.data(), 7, &used, &p), 0);
  EXPECT_EQ(used, 7u);
  EXPECT_TRUE(rec.calls.empty());
  ASSERT_EQ(BackupParseStreams(0, in.data() + 7, 53 + 5, &used, &p), 0);
  EXPECT_EQ(used, 58u);
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[0].kind, 1);
  EXPECT_EQ(rec.calls[0].length, 60u);
  EXPECT_EQ(rec.got, in);
  EXPECT_EQ(p.GetStreamSize(0), 60u);
}

TEST(StreamParseTest, PartialTakeResumesWhereItStopped) {
  Bytes in = Record(1, 0, u"", 100);
  StreamParseData p;
  Recorder rec;
  Attach(p, rec);
  unsigned used = 0;
  ASSERT_EQ(BackupParseStreams(0, in.data(), 60, &used, &p), 0);
  // Set only after the header has been fed, because the first callback to run uses the limit up.
  rec.limit = 10;
  ASSERT_EQ(BackupParseStreams(0, in.data() + 60, 100, &used, &p), 0);
  // Used covers only what the callback took, so the caller must offer the other 90 bytes again,
  // starting at 60 + 10 = 70.
  EXPECT_EQ(used, 10u);
  EXPECT_EQ(p.dataRemaining, 90u);
  ASSERT_EQ(BackupParseStreams(0, in.data() + 70, 90, &used, &p), 0);
  EXPECT_EQ(used, 90u);
  EXPECT_EQ(rec.got, in);
  EXPECT_EQ(p.position, 160u);
}

TEST(StreamParseTest, EmptyStreamOffersNoData) {
  Bytes in = Record(1, 0, u"", 0);
  StreamParseData p;
  Recorder rec;
  Attach(p, rec);
  unsigned used = 0;
  ASSERT_EQ(BackupParseStreams(0, in.data(), 60, &used, &p), 0);
  ASSERT_EQ(rec.calls.size(), 2u);
  // A data call still comes, with length 0, and the parser is ready for the next header without
  // further input.
  EXPECT_EQ(rec.calls[1].kind, 2);
  EXPECT_EQ(rec.calls[1].length, 0u);
  EXPECT_EQ(p.state, StreamParseData::kHeader);
}

TEST(StreamParseTest, Win32StreamGetsTheStoredHeaderAndEndRecord) {
  Bytes data = Win32Form(Record(1, 0, u"", 5));
  StreamParseData p;
  Recorder rec;
  Attach(p, rec);
  unsigned used = 0;
  ASSERT_EQ(BackupParseStreamsWin32(0, data.data(), unsigned(data.size()), &used, &p, 0), 0);
  // The input was 20 + 5 = 25 bytes; the 40 that only the stored form has are counted as well,
  // which gives 65.
  EXPECT_EQ(p.position, 65u);
  ASSERT_EQ(p.GetStreamSize(0), 60u);
  // These eight bytes are not in the Win32 input; the parser supplies them.
  EXPECT_EQ(Bytes(p.GetStream(0), p.GetStream(0) + 8),
            (Bytes{0x2E, 0x69, 0x73, 0x64, 0x00, 0x01, 0x00, 0x01}));
  Bytes end(kWin32HeaderSize, 0);
  // With 1 as the last argument, 20 zero bytes become a stored record that carries kRecordEnd. It
  // adds a full 60 bytes to the position: 65 + 60 = 125.
  ASSERT_EQ(BackupParseStreamsWin32(0, end.data(), 20, &used, &p, 1), 0);
  ASSERT_EQ(p.GetStreamCount(), 2);
  EXPECT_EQ(RecordFlags(p.GetStream(1)), kRecordEnd);
  EXPECT_EQ(p.position, 125u);
}

TEST(StreamParseTest, RawChunksMergeIntoOneEntry) {
  Bytes in = Record(0, 0, u"", 0x8000, kRecordRaw) + Record(0, 0, u"", 0x8000, kRecordRaw) +
             Record(0, 0, u"", 100, kRecordRaw) + Record(1, 0, u"", 4);
  StreamParseData p;
  Recorder rec;
  Attach(p, rec);
  unsigned used = 0;
  ASSERT_EQ(BackupParseStreams(0, in.data(), unsigned(in.size()), &used, &p), 0);
  ASSERT_EQ(p.GetStreamCount(), 2);
  // The entry's size is the sum of the three chunks: 32768 + 32768 + 100 = 65636.
  EXPECT_EQ(RecordSize(p.GetStream(0)), 65636u);
  // The stored length also counts the header of each merged chunk, 3 * 60 = 180, although the
  // table holds just one of them.
  EXPECT_EQ(p.StoredLength(0), 65636u + 180);
  uint64_t off = in.size();
  // Choice 1 without a filter delivers everything, so the offset must stay as it is. Counting one
  // header for the raw run instead of three would make it 120 too small.
  p.FixOffset(&off, 1, 0);
  EXPECT_EQ(off, in.size());
}

TEST(StreamParseTest, AbsurdNameSizeIsADamagedStream) {
  Bytes in = Record(4, 0, u"", 0);
  // Added to 60 in 32 bits, this size wraps round to 44, so a plain 32-bit sum would look like a
  // short record.
  PutLE32(&in[56], 0xFFFFFFF0u);
  for (int win32 : {0, 1}) {
    StreamParseData p;
    Recorder rec;
    Attach(p, rec);
    Bytes src = win32 ? Win32Form(in) : in;
    unsigned used = 0;
    int rc = win32 ? BackupParseStreamsWin32(0, src.data(), unsigned(src.size()), &used, &p, 0)
                   : BackupParseStreams(0, src.data(), unsigned(src.size()), &used, &p);
    EXPECT_EQ(rc, kStreamDamaged);
    // Only the fixed header is kept, and the callback is not called for a record whose name size
    // is refused.
    EXPECT_EQ(p.GetStreamSize(0), 60u);
    EXPECT_TRUE(rec.calls.empty());
  }
  // The damaged record stays in the table, the caller goes on past it: the
  // offsets and a restart over it do not take its name size as it stands.
  for (uint32_t nameSize : {0xFFFFFFF0u, 0x10002u}) {
    // The second value, 65538, does not wrap when 60 is added, so it has to be refused for its
    // size alone.
    PutLE32(&in[56], nameSize);
    Bytes all = in + Record(1, 0, u"", 5);
    StreamParseData p;
    BackupCopyData c{};
    c.choice = 1;
    Bytes out(all.size());
    c.input = all.data(), c.inputLength = unsigned(all.size());
    c.output = out.data(), c.outputSize = unsigned(out.size());
    unsigned used = 0;
    EXPECT_EQ(BackupCopyStreams(&c, &p, &used), kStreamDamaged);
    // The header is used up even though the call fails, which is what lets the caller go on at
    // byte 60 with the same parser.
    ASSERT_EQ(used, 60u);
    c.input = all.data() + 60, c.inputLength = unsigned(all.size() - 60);
    ASSERT_EQ(BackupCopyStreams(&c, &p, &used), 0);
    ASSERT_EQ(p.position, all.size());
    // The damaged record was never delivered, so an offset right behind its header maps to 0
    // delivered bytes.
    uint64_t off = 60;
    p.FixOffset(&off, 1, 0);
    EXPECT_EQ(off, 0u) << nameSize;
    // Byte 100 lies 40 bytes into the second record, so the replay has to pass the damaged entry
    // first. It stops there with the same error and writes no output.
    c.restartAt = 100;
    c.input = all.data() + 100, c.inputLength = unsigned(all.size() - 100);
    EXPECT_EQ(BackupCopyStreams(&c, &p, &used), kStreamDamaged) << nameSize;
    EXPECT_EQ(c.outputFilled, 0u);
  }
}

// [security 100][data 1000][AfpInfo 8][object id 0][end]
StreamParseData* Parsed(Bytes* all) {
  *all = Record(3, 0, u"", 100) + Record(1, 0, u"", 1000) +
         Record(4, 0, u":AFP_AfpInfo:$DATA", 8) + Record(7, 0, u"", 0) + Record(0, 0, u"", 0, kRecordEnd);
  // The caller owns the parser; both tests put it in a unique_ptr at once.
  auto* p = new StreamParseData;
  // Static because the returned parser still points to it after this function has returned.
  static Recorder rec;
  Attach(*p, rec);
  unsigned used = 0;
  EXPECT_EQ(BackupParseStreams(0, all->data(), unsigned(all->size()), &used, p), 0);
  return p;
}

// FixOffset turns a stored offset, in place, into the number of bytes delivered up to there. With
// choice -3 the security record's 160 bytes drop out, so 160 + 70 becomes 70. A point inside a
// header counts nothing of that record, so 160 + 30 becomes 0.
TEST(StreamOffsetTest, FixOffsetCountsWhatAChoiceDelivers) {
  Bytes all;
  std::unique_ptr<StreamParseData> p(Parsed(&all));
  struct {
    uint64_t offset;
    int choice, filter;
    uint64_t want;
  } cases[] = {
      {160 + 70, -3, 0, 70},     // 10 bytes into the data
      {160 + 30, -3, 0, 0},      // inside the data header
      {160 + 70, 1, 0, 230},
      {160 + 70, 0, 0, 70},
      {160 + 70, -1, 0, 160},
      {all.size(), -2, 0, 1060 + 104 + 60},  // the end record is always delivered
      {all.size(), -1, 0, 160 + 104 + 60},   // the AfpInfo stream too, as reads take it
      {all.size(), 1, 1, 160 + 1060 + 60},   // the AfpInfo and empty records filtered
  };
  for (auto& c : cases) {
    uint64_t off = c.offset;
    p->FixOffset(&off, c.choice, c.filter);
    EXPECT_EQ(off, c.want) << c.offset << " choice " << c.choice;
  }
}

// The offset comes back relative to its record. A boundary belongs to the record that ends there,
// with 0: offset 160 gives id 3 and 0, while 161 gives id 1 and 1. Offset 0 has no record before
// it and gives id 0; the end record is reported as -1.
TEST(StreamOffsetTest, OffsetToStreamNamesTheRecord) {
  Bytes all;
  std::unique_ptr<StreamParseData> p(Parsed(&all));
  struct {
    uint64_t offset;
    int id;
    std::u16string name;
    uint64_t relative;
    unsigned room = 128;  // name bytes the caller has room for
  } cases[] = {
      {0, 0, u"", 0}, {50, 3, u"", 50}, {160, 3, u"", 0}, {161, 1, u"", 1},
      {1220 + 70, 4, u":AFP_AfpInfo:$DATA", 70}, {all.size() - 1, -1, u"", 59},
      {1220 + 70, 4, u"", 70, 0}, {1220 + 70, 4, u":AF", 70, 6}};
  for (auto& c : cases) {
    uint64_t off = c.offset;
    // No case expects 99, so an id that was never set shows up.
    int id = 99;
    char16_t name[64] = {};
    // Goes in as the room in bytes and comes back as the bytes written, without a terminator. Room
    // for 6 gives the three characters ":AF", and room for 0 gives no name but still the id and
    // the offset.
    unsigned bytes = c.room;
    p->OffsetToStream(&off, &id, name, &bytes);
    EXPECT_EQ(id, c.id) << c.offset;
    EXPECT_EQ(std::u16string(name, bytes / 2), c.name) << c.offset;
    EXPECT_EQ(off, c.id == 0 ? c.offset : c.relative) << c.offset;
  }
}

// Choice 1 takes all records, 0 leaves out security and a record with attribute 2, -1 takes
// security and AfpInfo, -2 the data and the two AFP streams, -3 the data alone. The filter further
// drops object ids, empty named streams, records with attribute 1 and AfpInfo. End records pass
// regardless.
TEST(StreamChoiceTest, ChoicesAndTheVolatileFilter) {
  struct {
    Bytes record;
    int choice, filter, want;
  } cases[] = {
      {Record(3, 0, u"", 10), 0, 0, 0},
      {Record(1, 2, u"", 10), 0, 0, 0},
      {Record(1, 0, u"", 10), 0, 0, 1},
      {Record(3, 0, u"", 10), -1, 0, 1},
      {Record(4, 0, u":afp_afpinfo:$data", 10), -1, 0, 1},
      {Record(1, 0, u"", 10), -1, 0, 0},
      {Record(4, 0, u":AFP_Resource:$DATA", 10), -2, 0, 1},
      {Record(4, 0, u":other:$DATA", 10), -2, 0, 0},
      {Record(4, 0, u":AFP_Resource:$DATA", 10), -3, 0, 0},
      {Record(1, 0, u"", 10), -3, 0, 1},
      {Record(7, 0, u"", 10), 1, 0, 1},
      {Record(7, 0, u"", 10), 1, 1, 0},
      {Record(4, 0, u":s:$DATA", 0), 1, 1, 0},
      {Record(1, 1, u"", 10), 1, 1, 0},
      {Record(4, 0, u":AFP_AfpInfo:$DATA", 10), 1, 1, 0},
      {Record(3, 0, u"", 10), 1, 1, 1},
      {Record(0, 0, u"", 0, kRecordEnd), -3, 1, 1},
  };
  for (auto& c : cases) {
    TPCString name;
    // The name size is in bytes, hence steps of two; the name starts right behind the 60-byte
    // header.
    for (unsigned b = 0; b < RecordNameSize(c.record.data()); b += 2)
      name += char16_t(GetLE16(&c.record[kRecordHeaderSize + b]));
    EXPECT_EQ(StreamChoiceTakes(c.record.data(), name, c.choice, c.filter), c.want)
        << RecordStreamId(c.record.data()) << " choice " << c.choice << " filter " << c.filter;
  }
  struct {
    std::u16string name;
    const char16_t* literal;
    int want;
  } names[] = {{u":afp_afpinfo:$data", kAfpInfoName, 0}, {u":AFP", kAfpInfoName, 0},
               {u"", kAfpInfoName, 0}, {u":AFQ_AfpInfo:$DATA", kAfpInfoName, 15}};
  // Zero means a match, whatever the case, and also for a name that is only the beginning of the
  // literal or is empty. For ":AFQ_AfpInfo:$DATA" the result is 15, its 18 characters less the
  // three of ":AF" that agree.
  for (auto& n : names) EXPECT_EQ(streamNameCompare(Record(4, 0, n.name, 0).data(), n.literal), n.want);
}

// With win32 set, each record here gets plan 1, raw ones included. Without it a data stream gets
// 2, security and the end record get 0, and raw data is refused.
TEST(StreamChoiceTest, WritePlanRefusesRawDataOnThePlainPath) {
  struct {
    Bytes record;
    int win32, want;
  } cases[] = {
      {Record(0, 0, u"", 10, kRecordRaw), 0, kNotSupportedHere},
      {Record(0, 0, u"", 10, kRecordRaw), 1, 1},
      {Record(1, 0, u"", 10), 0, 2},
      {Record(3, 0, u"", 10), 0, 0},
      {Record(3, 0, u"", 10), 1, 1},
      {Record(0, 0, u"", 0, kRecordEnd), 0, 0},
      {Record(0, 0, u"", 0, kRecordEnd), 1, 1},
  };
  for (auto& c : cases)
    EXPECT_EQ(StreamWritePlan(c.record.data(), c.win32), c.want)
        << RecordStreamId(c.record.data()) << " flags " << RecordFlags(c.record.data());
}

// Copies in pieces of `piece` input bytes into an output of `room`.
Bytes CopyAll(const Bytes& in, int choice, int filter, unsigned piece, unsigned room) {
  // Parser and copy state live across all rounds, since a header or name cut by one piece is
  // finished in a later one.
  StreamParseData p;
  BackupCopyData c{};
  c.choice = choice, c.filter = uint32_t(filter);
  Bytes out, buf(room);
  size_t at = 0;
  // Until the input is used and a call copies nothing more.
  for (int guard = 0; guard < 100000; ++guard) {
    c.input = in.data() + at;
    c.inputLength = unsigned(std::min<size_t>(piece, in.size() - at));
    c.output = buf.data(), c.outputSize = room;
    unsigned taken = 0;
    EXPECT_EQ(BackupCopyStreams(&c, &p, &taken), 0);
    out.insert(out.end(), buf.begin(), buf.begin() + c.outputFilled);
    at += taken;
    // Used-up input is not enough to stop: with less room than a record needs, output can still be
    // waiting, and calls with no input fetch it. The guard ends a copy that never gets there, and
    // the comparison then fails.
    if (at == in.size() && c.outputFilled == 0) break;
  }
  return out;
}

TEST(StreamCopyTest, DeliversTheChosenStreams) {
  Bytes sec = Record(3, 0, u"", 100), data = Record(1, 0, u"", 1000),
        afp = Record(4, 0, u":AFP_AfpInfo:$DATA", 8), oid = Record(7, 0, u"", 16),
        end = Record(0, 0, u"", 0, kRecordEnd);
  Bytes all = sec + data + afp + oid + end;
  Bytes secFiltered = sec;
  // With the filter on, a security record arrives with two bytes zeroed: byte 3 of its header, the
  // last of the tag, and byte 3 of its data, which was 0xD3.
  secFiltered[3] = 0, secFiltered[60 + 3] = 0;
  struct {
    int choice, filter;
    Bytes want;
  } cases[] = {
      {1, 0, all},
      {0, 0, data + afp + oid + end},
      {-1, 0, sec + afp + end},
      {-2, 0, data + afp + end},
      {-3, 0, data + end},
      {1, 1, secFiltered + data + end},
  };
  // A piece of 7 cuts every 60-byte header, while 4096 takes the whole input at once. The output
  // room of 33 is smaller than a header in both, so the result must not depend on where either
  // side is cut.
  for (auto& c : cases)
    for (unsigned piece : {7u, 4096u})
      EXPECT_EQ(Diff(CopyAll(all, c.choice, c.filter, piece, 33), c.want), "")
          << "choice " << c.choice << " filter " << c.filter << " piece " << piece;
}

// FixOffset counts, for every choice and filter, exactly what a copy delivers.
TEST(StreamCopyTest, FixOffsetAgreesWithWhatIsCopied) {
  Bytes all = Record(3, 0, u"", 100) + Record(1, 2, u"", 30) + Record(1, 0, u"", 1000) +
              Record(4, 0, u":AFP_AfpInfo:$DATA", 8) + Record(4, 0, u":AFP_Resource:$DATA", 9) +
              Record(4, 1, u":v:$DATA", 5) + Record(4, 0, u":e:$DATA", 0) + Record(7, 0, u"", 16) +
              Record(0, 0, u"", 0, kRecordEnd);
  for (int choice : {1, 0, -1, -2, -3})
    for (int filter : {0, 1}) {
      StreamParseData p;
      BackupCopyData c{};
      c.choice = choice, c.filter = uint32_t(filter);
      c.input = all.data(), c.inputLength = unsigned(all.size());
      // As large as the input, so a single call has room for whatever the choice delivers.
      Bytes out(all.size());
      c.output = out.data(), c.outputSize = unsigned(out.size());
      unsigned taken = 0;
      ASSERT_EQ(BackupCopyStreams(&c, &p, &taken), 0);
      // The position is the end of the whole input, skipped records included; FixOffset has to
      // bring it down to the bytes really written.
      uint64_t off = p.position;
      p.FixOffset(&off, choice, filter);
      EXPECT_EQ(off, c.outputFilled) << "choice " << choice << " filter " << filter;
    }
}

TEST(StreamCopyTest, RestartsFromTheTableAndRefusesAPointAhead) {
  Bytes plain = Record(3, 0, u"", 100) + Record(4, 0, u":AFP_Resource:$DATA", 50) +
                Record(1, 0, u"", 1000) + Record(0, 0, u"", 0, kRecordEnd);
  // The chunks need different fills: 0x8000 is a multiple of 256, so with one fill the first two
  // would be identical and a mix-up would go unnoticed.
  Bytes raw = Record(0, 0, u"", 0x8000, kRecordRaw) + Record(0, 0, u"", 0x8000, kRecordRaw, 7) +
              Record(0, 0, u"", 100, kRecordRaw, 9) + Record(1, 0, u"", 20) +
              Record(0, 0, u"", 0, kRecordEnd);
  // The stored length of a full chunk, 32828 bytes, so the third chunk starts at 65656.
  const uint64_t kChunk = 60 + 0x8000;
  struct {
    const Bytes* all;
    uint64_t fed, restart;
  } cases[] = {
      {&plain, plain.size(), 20},              // in the first header
      {&plain, plain.size(), 160 + 30},        // in a header
      {&plain, plain.size(), 160 + 60 + 20},   // in a name
      {&plain, plain.size(), 160 + 148},       // on a record boundary
      {&plain, plain.size(), 1400},            // in data
      {&plain, 30, 20},                        // the table holds half a header
      {&plain, 100, 80},                       // the parser stopped in data
      {&raw, raw.size(), 100},                 // in the first chunk
      {&raw, raw.size(), kChunk + 30},         // in a later chunk's header
      {&raw, raw.size(), kChunk + 100},        // in a later chunk's data
      {&raw, raw.size(), 2 * kChunk},          // between chunks
      {&raw, raw.size(), 2 * kChunk + 160 + 5},  // after the raw run
  };
  for (auto& c : cases) {
    const Bytes& all = *c.all;
    StreamParseData p;
    BackupCopyData k{};
    k.choice = 1;
    Bytes buf(all.size());
    k.input = all.data(), k.inputLength = unsigned(c.fed);
    k.output = buf.data(), k.outputSize = unsigned(buf.size());
    unsigned taken = 0;
    ASSERT_EQ(BackupCopyStreams(&k, &p, &taken), 0);
    // The output has room for everything, so all the input is taken, even where it ends inside a
    // header.
    ASSERT_EQ(taken, c.fed);

    // One byte past what was parsed is already refused. The refusal must leave parser and table
    // usable, since the restart below goes on with both.
    k.restartAt = p.position + 1;
    EXPECT_EQ(BackupCopyStreams(&k, &p, &taken), -1);

    // The table is replayed up to the restart point, then the input goes on there.
    k.restartAt = c.restart;
    // The new input starts at the restart point, not where parsing had stopped: after 100 bytes
    // fed and a restart at 80, bytes 80 to 99 come a second time.
    k.input = all.data() + c.restart, k.inputLength = unsigned(all.size() - c.restart);
    ASSERT_EQ(BackupCopyStreams(&k, &p, &taken), 0) << c.restart;
    EXPECT_EQ(taken, all.size() - c.restart) << c.restart;
    // Only bytes from the restart point on may come out; what is replayed from the table before it
    // is not delivered again.
    EXPECT_EQ(Diff(Bytes(buf.begin(), buf.begin() + k.outputFilled), Bytes(all.begin() + c.restart, all.end())), "")
        << c.restart;
    // The position stays a place in the whole stream, though this call was given only the rest of
    // it.
    EXPECT_EQ(p.position, all.size()) << c.restart;
    if (c.all == &raw) {
      // Chunks seen before the restart must not be added to the merged entry twice. The table ends
      // with three entries: the raw run, the data stream and the end record.
      EXPECT_EQ(RecordSize(p.GetStream(0)), 65636u) << c.restart;
      EXPECT_EQ(p.GetStreamCount(), 3) << c.restart;
    }
  }
}

}  // namespace
