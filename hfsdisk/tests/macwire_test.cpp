// The Mac client's wire records against hand-built big-endian bytes, and the error map.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hfsdisk/macwire.h"
#include "spine/debuglog.h"
#include "spine/threads.h"
#include "spine/tests/kernel_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A field of a fixture: offset, width (1, 2 or 4) and value, written big-endian.
struct Field {
  // An offset plus its width must stay within the record, since both BigEndian and FieldsRead
  // index by it without a check.
  size_t off;
  int width;
  // The low bytes that fit the width reach the wire, so {0, 2, 0xFFD5} gives FF D5. FieldsRead
  // compares all 32 bits, so there the value must fit its width.
  uint32_t value;
};
// Starts from zeros, so a test lists just the fields it cares about. The shift takes the highest
// byte first: for 0x0102 in two bytes, i = 0 shifts by 8 and stores 01, then i = 1 shifts by 0 and
// stores 02. The result does not depend on the host's byte order.
Bytes BigEndian(size_t size, std::initializer_list<Field> fields) {
  Bytes b(size, 0);
  for (const Field& f : fields)
    for (int i = 0; i < f.width; ++i) b[f.off + i] = uint8_t(f.value >> (8 * (f.width - 1 - i)));
  return b;
}
// The size check does not stop the function and the copy reads sizeof(T) bytes regardless, so b
// must hold at least that many. T must be trivially copyable and default constructible; what its
// constructor sets is overwritten.
template <class T>
T From(const Bytes& b) {
  EXPECT_EQ(b.size(), sizeof(T));
  T t;
  std::memcpy(&t, b.data(), sizeof t);
  return t;
}
// Takes the object's raw memory, padding included, so comparing two results also covers bytes that
// belong to no named field.
template <class T>
Bytes Of(const T& t) {
  const auto* p = reinterpret_cast<const uint8_t*>(&t);
  return Bytes(p, p + sizeof t);
}
// Every byte distinct modulo 251, so a field swapped twice or not at all shows.
Bytes Pattern(size_t size) {
  Bytes b(size);
  // Values run from 1 to 251 and start again (i = 250 gives 251, i = 251 gives 1), so none is zero
  // and close neighbours differ. Reversing two or four adjacent bytes therefore shows.
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t(i % 251 + 1);
  return b;
}

// Converts a record of the class from a pattern and back: answers whether the first
// conversion changed it and the second gave back the same bytes.
template <class T>
std::pair<bool, bool> TwiceOf() {
  const Bytes wire = Pattern(sizeof(T));
  T t = From<T>(wire);
  t.Marshall();
  // True once a single field has been swapped; FieldsRead is what checks fields one by one. This
  // expects a little-endian host, where host order differs from the wire's.
  const bool changed = Of(t) != wire;
  // One call serves both directions because reversing bytes twice restores them. A field skipped
  // on both passes would come back intact too, which is why the change is reported separately.
  t.Marshall();
  return {changed, Of(t) == wire};
}

TEST(MacWireTest, EveryRecordConvertedTwiceGivesItsBytesBack) {
  // The expected sizes are written out by hand, so padding or a resized member shows up. Composite
  // records add up from their parts: RFFileBegin is 68 + 136 = 204 and RFVolInfo is 12 + 212 =
  // 224.
  const struct {
    const char* name;
    size_t size, expected;
    // A plain function pointer lets one loop run a different TwiceOf instantiation for each row.
    std::pair<bool, bool> (*twice)();
  } table[] = {
      {"MacFInfo", sizeof(MacFInfo), 16, TwiceOf<MacFInfo>},
      {"MacFXInfo", sizeof(MacFXInfo), 16, TwiceOf<MacFXInfo>},
      {"RFDataHash", sizeof(RFDataHash), 8, TwiceOf<RFDataHash>},
      {"MacBootInfo", sizeof(MacBootInfo), 1088, TwiceOf<MacBootInfo>},
      {"RFFileData", sizeof(RFFileData), 40, TwiceOf<RFFileData>},
      {"RFStampData", sizeof(RFStampData), 40, TwiceOf<RFStampData>},
      {"MacFileData", sizeof(MacFileData), 68, TwiceOf<MacFileData>},
      {"MacFileInfo", sizeof(MacFileInfo), 136, TwiceOf<MacFileInfo>},
      {"MacDirInfo", sizeof(MacDirInfo), 136, TwiceOf<MacDirInfo>},
      {"RFFileBegin", sizeof(RFFileBegin), 204, TwiceOf<RFFileBegin>},
      {"RFDumpInfo", sizeof(RFDumpInfo), 140, TwiceOf<RFDumpInfo>},
      {"RFDupeData", sizeof(RFDupeData), 140, TwiceOf<RFDupeData>},
      {"RFDirSet", sizeof(RFDirSet), 140, TwiceOf<RFDirSet>},
      {"RFDirResult", sizeof(RFDirResult), 8, TwiceOf<RFDirResult>},
      {"HfsDiskDirScan", sizeof(HfsDiskDirScan), 16, TwiceOf<HfsDiskDirScan>},
      {"HfsDiskNodeScan", sizeof(HfsDiskNodeScan), 12, TwiceOf<HfsDiskNodeScan>},
      {"MacAccessInfo", sizeof(MacAccessInfo), 280, TwiceOf<MacAccessInfo>},
      {"MacPrivInfo", sizeof(MacPrivInfo), 48, TwiceOf<MacPrivInfo>},
      {"RFVolItem", sizeof(RFVolItem), 12, TwiceOf<RFVolItem>},
      {"HfsDiskData", sizeof(HfsDiskData), 36, TwiceOf<HfsDiskData>},
      {"HfsDiskInfo", sizeof(HfsDiskInfo), 212, TwiceOf<HfsDiskInfo>},
      {"RFVolInfo", sizeof(RFVolInfo), 224, TwiceOf<RFVolInfo>},
  };
  for (const auto& c : table) {
    // These checks do not stop the loop, so a single run reports the failing records by name.
    EXPECT_EQ(c.size, c.expected) << c.name;
    const auto [changed, same] = c.twice();
    EXPECT_TRUE(changed) << c.name;
    EXPECT_TRUE(same) << c.name;
  }
}

// Builds the record from big-endian fields, converts it and reads each field in host
// order at its offset; converted back it is the fixture again.
template <class T>
bool FieldsRead(std::initializer_list<Field> fields) {
  // Bytes not listed are zero and look the same swapped or unswapped, so a multi-byte field is
  // proved to be converted only if it is listed here with a value that is not symmetric.
  const Bytes wire = BigEndian(sizeof(T), fields);
  T t = From<T>(wire);
  t.Marshall();
  const auto* p = reinterpret_cast<const uint8_t*>(&t);
  bool ok = true;
  for (const Field& f : fields) {
    uint32_t v = 0;
    if (f.width == 1) v = p[f.off];
    // Goes through a 16-bit variable so that the two bytes are read as a host-order halfword, then
    // widened without sign: 0xFFDD stays 65501 and matches the fixture's value.
    if (f.width == 2) {
      uint16_t h;
      std::memcpy(&h, p + f.off, 2);
      v = h;
    }
    if (f.width == 4) std::memcpy(&v, p + f.off, 4);
    if (v != f.value) {
      // Records the failure and goes on, so the other wrong fields of the record are reported as
      // well.
      ADD_FAILURE() << "field at " << f.off << " reads " << v << ", not " << f.value;
      ok = false;
    }
  }
  // The second conversion compares the whole record, which also catches stray writes to bytes
  // outside the listed fields.
  t.Marshall();
  return ok && Of(t) == wire;
}

TEST(MacWireTest, OtherRecordsReadTheirBigEndianFields) {
  // Offsets 8 and 9 are listed as single bytes with different values: if they were swapped as one
  // halfword, offset 8 would read 0x0A instead of 0x09.
  EXPECT_TRUE(FieldsRead<MacFXInfo>({{0, 2, 0x0102}, {6, 2, 0x0708}, {8, 1, 0x09}, {9, 1, 0x0A},
                                     {10, 2, 0x0B0C}, {12, 4, 0x0D0E0F10}}));
  EXPECT_TRUE(FieldsRead<RFDataHash>({{0, 4, 4096}, {4, 4, 0x12345678}}));
  // Offsets 1024 and 1052 are the first and last words of one 32-byte span, 1056 and 1084 those of
  // the next, which ends at the record's 1088 bytes. Testing both ends catches a conversion that
  // stops one word short.
  EXPECT_TRUE(FieldsRead<MacBootInfo>({{0, 1, 'L'}, {1, 1, 'K'}, {10, 1, 6}, {1024, 4, 0x11},
                                       {1052, 4, 0x18}, {1056, 4, 0x21}, {1084, 4, 0x28}}));
  EXPECT_TRUE(FieldsRead<RFFileData>({{0, 4, 0x8001}, {4, 4, 2}, {8, 1, 1}, {9, 1, 'a'}}));
  EXPECT_TRUE(FieldsRead<RFStampData>({{0, 4, 0xB0000000}, {4, 4, 2}, {8, 1, 0}}));
  // The file data takes the first 68 bytes and the file info follows, so 68 + 48 is the info's
  // creator and 68 + 104 the length byte of its name. Both nested records must be converted
  // exactly once.
  EXPECT_TRUE(FieldsRead<RFFileBegin>({{0, 2, 0xFFDD}, {4, 4, 7}, {32, 4, 400}, {68, 2, 0xFFD5},
                                       {70, 2, 0x10}, {68 + 48, 4, 0x74747874}, {68 + 104, 1, 3}}));
  // Four bytes precede the file info here, hence the 4 + n offsets: 4 + 20 is its node id and 4 +
  // 60 its device.
  EXPECT_TRUE(FieldsRead<RFDumpInfo>({{0, 4, 0x01020304}, {4, 2, 0xFFD5}, {4 + 20, 4, 0x1234},
                                      {4 + 60, 2, 0x0803}, {4 + 84, 4, 0xABCD}}));
  // The folder info starts at byte 4, so 4 + 32 is its access word and 4 + 46 its folderWord.
  EXPECT_TRUE(FieldsRead<RFDirSet>({{0, 2, 1}, {2, 2, 2}, {4, 2, 0}, {6, 2, 0x10}, {4 + 32, 4, 0x0707},
                                    {4 + 46, 2, 9}, {4 + 76, 4, 0x76}, {4 + 84, 4, 0x84}}));
  EXPECT_TRUE(FieldsRead<RFDirResult>({{0, 2, 0xFFDE}, {2, 2, 3}, {4, 4, 0x77}}));
  EXPECT_TRUE(FieldsRead<HfsDiskNodeScan>({{0, 4, 0x70000001}, {4, 4, 0xFFFFFFFF}, {8, 2, 4}, {10, 2, 5}}));
  EXPECT_TRUE(FieldsRead<RFVolItem>({{0, 4, 1}, {4, 4, 0x8001}, {8, 4, 3}}));
  EXPECT_TRUE(FieldsRead<HfsDiskData>({{0, 4, 1}, {4, 4, 2}, {8, 1, 6}, {9, 1, 'M'}, {35, 1, 'z'}}));
  EXPECT_TRUE(FieldsRead<HfsDiskInfo>({{0, 4, 1}, {20, 4, 6}, {24, 1, 0x24}, {44, 4, 0x44}, {52, 4, 0x52},
                                       {56, 2, 0x5656}, {58, 1, 0x58}, {60, 1, 'T'}, {92, 1, 'V'},
                                       {126, 2, 0x1388}, {128, 4, 0x128}, {132, 1, 0x32},
                                       {160, 4, 0x160}, {208, 4, 0x208}}));
  // Each value equals its own offset, so a failure message shows which field's bytes turned up in
  // the wrong place. These offsets fill in what FolderInfoReadsItsBigEndianFields leaves out.
  EXPECT_TRUE(FieldsRead<MacDirInfo>({{6, 2, 6}, {24, 4, 24}, {28, 2, 28}, {30, 2, 30}, {52, 2, 52},
                                      {60, 4, 60}, {64, 4, 64}, {68, 2, 68}, {70, 2, 70}, {72, 2, 72},
                                      {74, 2, 74}, {76, 4, 76}, {80, 2, 80}, {82, 2, 82}, {84, 4, 84},
                                      {88, 4, 88}, {100, 4, 100}}));
  // Uses the same offset-as-value scheme, for file info fields that
  // FileInfoReadsItsBigEndianFields does not set.
  EXPECT_TRUE(FieldsRead<MacFileInfo>({{6, 2, 6}, {62, 2, 62}, {64, 4, 64}, {68, 2, 68}, {70, 2, 70},
                                       {74, 2, 74}, {76, 2, 76}, {78, 2, 78}, {80, 1, 80}, {82, 2, 82},
                                       {88, 4, 88}, {100, 4, 100}}));
}

TEST(MacWireTest, FileInfoReadsItsBigEndianFields) {
  Bytes wire = BigEndian(136, {{0, 2, 0xFFD5}, {2, 2, 0x0001}, {4, 2, 0x4102}, {8, 4, 0xB0000001},
                               {12, 4, 0xB0000002}, {16, 4, 0xB0000003}, {20, 4, 0x00001234},
                               {24, 4, 0x00000002}, {28, 2, 0x0010}, {30, 2, 0x0020},
                               {32, 4, 0x11}, {36, 4, 0x2000}, {40, 4, 0x3000}, {44, 4, "TEXT"_fc},
                               {48, 4, "ttxt"_fc}, {52, 2, 0x0008}, {54, 2, 0x81A4}, {56, 2, 501},
                               {58, 2, 20}, {60, 2, 0x0803}, {72, 2, 0x0101}, {81, 1, 0x08},
                               {84, 4, 0x0000ABCD}, {104, 1, 3}, {105, 1, 'a'}, {106, 1, 'b'},
                               {107, 1, 'c'}});
  MacFileInfo f = From<MacFileInfo>(wire);
  f.Marshall();
  // The cast gives the halfword its sign back: 0xFFD5 is 65493, and 65493 - 65536 = -43.
  EXPECT_EQ(int16_t(f.result), -43);
  EXPECT_EQ(f.attributes, 1);
  EXPECT_EQ(f.finderFlags, 0x4102);
  EXPECT_EQ(f.created, 0xB0000001u);
  EXPECT_EQ(f.modified, 0xB0000002u);
  EXPECT_EQ(f.backup, 0xB0000003u);
  EXPECT_EQ(f.nodeId, 0x1234u);
  EXPECT_EQ(f.parentId, 2u);
  EXPECT_EQ(f.location[0], 0x10);
  EXPECT_EQ(f.location[1], 0x20);
  EXPECT_EQ(f.nodeWord3, 0x11u);
  EXPECT_EQ(f.rsrcSize, 0x2000u);
  EXPECT_EQ(f.dataSize, 0x3000u);
  EXPECT_EQ(f.type, "TEXT"_fc);
  EXPECT_EQ(f.creator, "ttxt"_fc);
  EXPECT_EQ(f.extFlags, 8);
  EXPECT_EQ(f.mode, 0x81A4);
  EXPECT_EQ(f.owner, 501);
  EXPECT_EQ(f.group, 20);
  EXPECT_EQ(f.device, 0x0803);
  // The extended Finder info sits at byte 72 of the record and f.Marshall has already converted it
  // in place. The copy must not be marshalled again, or putAway, from bytes 84 to 87, would no
  // longer read 0xABCD.
  MacFXInfo fx;
  std::memcpy(&fx, f.extFinder, sizeof fx);
  EXPECT_EQ(fx.iconId, 0x0101);
  EXPECT_EQ(fx.extFlags, 0x08);
  EXPECT_EQ(fx.putAway, 0xABCDu);
  // The name is a length byte followed by its characters with no terminator, so the string is
  // built from name[0] = 3 and the bytes from name + 1.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(f.name + 1), f.name[0]), "abc");
  // From here f is back in wire order and its fields no longer hold host values.
  f.Marshall();
  EXPECT_EQ(Of(f), wire);
}

TEST(MacWireTest, FolderInfoReadsItsBigEndianFields) {
  // Folder and file info share a size but not a layout: bytes 36 to 39 are one long in a file and
  // two window halfwords here. Swapped as a long, 00 01 00 02 would become 02 00 01 00, and
  // window[0] would read 2 instead of 1. A round trip alone would not notice.
  Bytes wire = BigEndian(136, {{0, 2, 0}, {2, 2, 0x0010}, {4, 2, 0x0400}, {20, 4, 0x77},
                               {32, 4, 0x01020304}, {36, 2, 1}, {38, 2, 2}, {40, 2, 3}, {42, 2, 4},
                               {44, 2, 0x0100}, {46, 2, 0x9}, {48, 2, 0xA1A2}, {50, 2, 0xB1B2},
                               {54, 2, 0x41ED}, {56, 2, 501}, {58, 2, 80}, {104, 1, 1}, {105, 1, 'F'}});
  MacDirInfo d = From<MacDirInfo>(wire);
  d.Marshall();
  // The fixture writes 0x0010 at offset 2, which ties the constant to its value on the wire.
  EXPECT_EQ(d.attributes, macwire::kAttrFolder);
  EXPECT_EQ(d.finderFlags, 0x0400);
  EXPECT_EQ(d.nodeId, 0x77u);
  EXPECT_EQ(d.access, 0x01020304u);
  EXPECT_EQ(d.window[0], 1);
  EXPECT_EQ(d.window[3], 4);
  EXPECT_EQ(d.view, 0x0100);
  EXPECT_EQ(d.folderWord, 9);
  EXPECT_EQ(d.extFolder[0], 0xA1A2);
  EXPECT_EQ(d.extFolder[1], 0xB1B2);
  EXPECT_EQ(d.mode, 0x41ED);
  EXPECT_EQ(d.owner, 501);
  EXPECT_EQ(d.group, 80);
  d.Marshall();
  EXPECT_EQ(Of(d), wire);
}

TEST(MacWireTest, SmallRecordsReadTheirBigEndianFields) {
  {
    // Bytes 8 to 15 are an opaque run that must keep its order, so its two ends carry different
    // values, 1 and 0xEE. The halfword 0xFFDD at the start reads as -35 once signed.
    const Bytes wire = BigEndian(68, {{0, 2, 0xFFDD}, {4, 4, 0xCAFE0001}, {8, 1, 1}, {15, 1, 0xEE},
                                      {16, 2, 0x81A4}, {18, 2, 7}, {20, 4, 100}, {24, 4, 200},
                                      {28, 4, 300}, {32, 4, 400}, {36, 1, 1}, {37, 1, 'x'}});
    MacFileData d = From<MacFileData>(wire);
    d.Marshall();
    EXPECT_EQ(int16_t(d.result), -35);
    EXPECT_EQ(d.fileKey, 0xCAFE0001u);
    EXPECT_EQ(d.bytes[0], 1);
    EXPECT_EQ(d.bytes[7], 0xEE);
    EXPECT_EQ(d.mode, 0x81A4);
    EXPECT_EQ(d.w18, 7);
    EXPECT_EQ(d.rsrcLength, 100u);
    EXPECT_EQ(d.dataLength, 200u);
    EXPECT_EQ(d.position, 300u);
    EXPECT_EQ(d.parentId, 400u);
    EXPECT_EQ(d.name[1], 'x');
  }
  {
    const Bytes wire = BigEndian(16, {{0, 2, 0xFFDB}, {4, 4, 0x10203040}, {8, 2, 0xFFFF}, {10, 2, 3},
                                      {12, 4, 0x55}});
    HfsDiskDirScan s = From<HfsDiskDirScan>(wire);
    s.Marshall();
    EXPECT_EQ(int16_t(s.result), -37);
    EXPECT_EQ(s.folderNode, 0x10203040u);
    // The field is compared unsigned: 0xFFFF must come out as 65535, not -1.
    EXPECT_EQ(s.word, 0xFFFF);
    EXPECT_EQ(s.depth, 3);
    EXPECT_EQ(s.dirId, 0x55u);
  }
  {
    // The name starts at byte 24 with its length, 2. Being single bytes, it must pass through the
    // conversion unchanged while the longs before it are swapped.
    const Bytes wire = BigEndian(280, {{0, 2, 0xFFDE}, {4, 4, 9}, {8, 4, 501}, {12, 4, 20},
                                       {16, 4, 0x0700}, {20, 4, 2}, {24, 1, 2}, {25, 1, 'o'},
                                       {26, 1, 'k'}});
    MacAccessInfo a = From<MacAccessInfo>(wire);
    a.Marshall();
    EXPECT_EQ(int16_t(a.result), -34);
    EXPECT_EQ(a.key, 9u);
    EXPECT_EQ(a.owner, 501u);
    EXPECT_EQ(a.group, 20u);
    EXPECT_EQ(a.rights, 0x0700u);
    EXPECT_EQ(a.parentId, 2u);
    EXPECT_EQ(a.name[0], 2);
  }
  {
    const Bytes wire = BigEndian(48, {{0, 4, 0x0A0B0C0D}, {4, 4, 1000}, {8, 2, 2}, {10, 2, 0xFFD4},
                                      {12, 1, 5}, {13, 1, 's'}, {17, 1, 'f'}});
    MacPrivInfo p = From<MacPrivInfo>(wire);
    p.Marshall();
    EXPECT_EQ(p.ref, 0x0A0B0C0Du);
    EXPECT_EQ(p.id, 1000u);
    EXPECT_EQ(p.kind, 2);
    EXPECT_EQ(int16_t(p.result), -44);
    // The name starts at byte 12 with its length, 5, so name[5] is byte 17, the last character.
    EXPECT_EQ(p.name[5], 'f');
    p.Marshall();
    EXPECT_EQ(Of(p), wire);
  }
  {
    // The 12-byte item comes first, so a field of info lies 12 bytes further on than in
    // HfsDiskInfo alone: w56 is at 68 and w126 at 138. The tail starts at 172, which puts tail[12]
    // at 172 + 48 = 220, the record's last four bytes.
    const Bytes wire = BigEndian(224, {{4, 4, 0x8001}, {12, 4, 0x11111111}, {36, 1, 0x36},
                                       {56, 4, 0x56}, {68, 2, 0x6868}, {70, 1, 0x70}, {72, 1, 'M'},
                                       {104, 1, 'V'}, {138, 2, 0x1388}, {140, 4, 0x140},
                                       {144, 1, 0x44}, {172, 4, 0x172}, {220, 4, 0x220}});
    RFVolInfo v = From<RFVolInfo>(wire);
    v.Marshall();
    EXPECT_EQ(v.item.volRef, 0x8001u);
    EXPECT_EQ(v.info.words[0], 0x11111111u);
    EXPECT_EQ(v.info.b24[0], 0x36);
    EXPECT_EQ(v.info.words44[0], 0x56u);
    EXPECT_EQ(v.info.w56, 0x6868);
    EXPECT_EQ(v.info.b58[0], 0x70);
    EXPECT_EQ(v.info.topName[0], 'M');
    EXPECT_EQ(v.info.b92[0], 'V');
    EXPECT_EQ(v.info.w126, 0x1388);
    EXPECT_EQ(v.info.l128, 0x140u);
    EXPECT_EQ(v.info.b132[0], 0x44);
    EXPECT_EQ(v.info.tail[0], 0x172u);
    EXPECT_EQ(v.info.tail[12], 0x220u);
    v.Marshall();
    EXPECT_EQ(Of(v), wire);
  }
  {
    const Bytes wire = BigEndian(16, {{0, 4, "APPL"_fc}, {4, 4, "ttxt"_fc}, {8, 2, 0x0100}, {10, 2, 5},
                                      {12, 2, 6}, {14, 2, 7}});
    MacFInfo fi = From<MacFInfo>(wire);
    fi.Marshall();
    EXPECT_EQ(fi.type, "APPL"_fc);
    EXPECT_EQ(fi.creator, "ttxt"_fc);
    EXPECT_EQ(fi.finderFlags, 0x0100);
    EXPECT_EQ(fi.vertical, 5);
    EXPECT_EQ(fi.horizontal, 6);
    EXPECT_EQ(fi.window, 7);
  }
}

TEST(MacWireTest, ConnectionRecordsSwapTheirWordsByHand) {
  KiteRsrcHdr h;
  // A new header must be all zero, so that fields left unset do not send leftover memory.
  EXPECT_EQ(Of(h), Bytes(8, 0));
  // 70000 is 0x00011170 and does not fit 16 bits, so the length has to be handled as a full long.
  h = From<KiteRsrcHdr>(BigEndian(8, {{0, 4, "PCod"_fc}, {4, 4, 70000}}));
  h.netimport();
  EXPECT_EQ(h.tag, "PCod"_fc);
  EXPECT_EQ(h.unpacked, 70000u);
  h.netexport();
  EXPECT_EQ(Of(h), BigEndian(8, {{0, 4, "PCod"_fc}, {4, 4, 70000}}));

  KiteServInfo s;
  s.setWord = 512;
  s.setVersion = 33;
  // Copies seven characters without a terminator. The comparison below expects zeros after them,
  // so it also relies on the constructor clearing the rest of the 36 bytes.
  std::memcpy(s.service, "Kestrum", 7);
  s.netexport();
  Bytes expected = BigEndian(36, {{0, 2, 512}, {2, 2, 33}});
  std::memcpy(expected.data() + 4, "Kestrum", 7);
  EXPECT_EQ(Of(s), expected);

  KiteRsrcInfo r;
  r.type = "PCod"_fc;
  r.id = 128;
  // The field has 16 bits, so the cast keeps the low half: 0x12345 becomes 0x2345.
  r.size = uint16_t(0x12345);
  r.length = 0x2345;
  r.netexport();
  EXPECT_EQ(Of(r), BigEndian(12, {{0, 4, "PCod"_fc}, {4, 2, 128}, {6, 2, 0x2345}, {8, 2, 0x2345}}));
  // Importing the exported record must undo the swap: 128 is 00 80 on the wire and would read as
  // 32768 if left alone.
  r.netimport();
  EXPECT_EQ(r.id, 128);

  RFXferTiming t = From<RFXferTiming>(BigEndian(16, {{0, 4, 250000}, {4, 4, 1}}));
  t.netimport();
  EXPECT_EQ(t.micros, 250000u);
  EXPECT_EQ(t.other[0], 1u);
}

TEST(MacWireTest, CountdownMessageIsCutTo250Bytes) {
  const struct {
    size_t length;
    // Rows 250 and 251 sit on either side of the limit, and 0 covers an empty message.
    uint8_t expected;
  } table[] = {{0, 0}, {12, 12}, {250, 250}, {251, 250}, {300, 250}};
  for (const auto& c : table) {
    KiteCountdownSpec spec;
    spec.value = 60;
    std::u16string text;
    // Cycling through the alphabet gives neighbouring positions different letters, so text shifted
    // by one byte fails.
    for (size_t i = 0; i < c.length; ++i) text += char16_t(u'a' + i % 26);
    spec.SetMessage(TString(text));
    spec.netexport();
    const Bytes b = Of(spec);
    // The value is big-endian, so its low byte is b[3]. The message's length byte follows at b[4]
    // and its text starts at b[5].
    EXPECT_EQ(b[3], 60) << c.length;
    EXPECT_EQ(b[4], c.expected) << c.length;
    for (size_t i = 0; i < c.expected; ++i) ASSERT_EQ(b[5 + i], 'a' + i % 26) << c.length;
    // What follows the text must be zero up to byte 255. Even a full message of 250 bytes ends at
    // byte 254 and leaves one zero.
    for (size_t i = 5 + c.expected; i < 256; ++i) ASSERT_EQ(b[i], 0) << c.length << " at " << i;
  }
}

// ---- MapMacError ----

std::vector<std::string>& Logged() {
  // KeepLine is a plain function and cannot reach the fixture, so the lines live in a static. They
  // outlast a test, which is why SetUp clears them.
  static std::vector<std::string> l;
  return l;
}
// Receives the format and its argument words apart, and formats them at once so that the stored
// line does not depend on either afterwards.
void KeepLine(ModuleData*, const TString* format, const intptr_t* words) {
  TString line;
  line.SPrintf(*format, words);
  Logged().push_back(line.ToUtf8());
}

class MacErrorTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    Logged().clear();
    server = NewOf(Root());
    Define("TRot"_fc, "ObSv"_fc, ToWord(server));
    DebugLogSet(0x607, "TRot"_fc);
    DebugLogSetWriter(KeepLine);
  }
  void TearDown() override {
    // Taken out before the server is disposed, so nothing logged during disposal reaches KeepLine.
    DebugLogSetWriter(nullptr);
    server->send("Dspo"_fc);
  }
  ModuleData* server = nullptr;
};

TEST_F(MacErrorTest, EveryMappedCodeGivesItsProgramCode) {
  // Several Mac codes share one program code, for example -29, -41 and -108 all give -1018, so the
  // mapping cannot be reversed.
  const struct {
    int32_t mac, program;
  } table[] = {
      {-19, -1107}, {-20, -1108}, {-23, -1109}, {-25, -1017}, {-27, -1015}, {-28, -1104},
      {-29, -1018}, {-33, -1118}, {-34, -1115}, {-35, -1102}, {-36, -1110}, {-37, -1013},
      {-38, -1100}, {-39, -1114}, {-40, -1105}, {-41, -1018}, {-42, -1112}, {-43, -1101},
      {-44, -1103}, {-45, -1017}, {-46, -1103}, {-47, -1020}, {-48, -1014}, {-49, -1108},
      {-50, -1010}, {-51, -1109}, {-53, -1102}, {-54, -1017}, {-56, -1102}, {-57, -1102},
      {-61, -1017}, {-80, -1105}, {-81, -1106}, {-108, -1018}, {-120, -1101}, {-124, -1102},
      {-127, -1123}, {-620, -1018}, {-1071, -1020}, {-1072, -1015}, {-1277, -1109},
      {-5000, -1017}, {-5007, -1119}, {-5008, -1115}, {-5009, -1114}, {-5010, -1020},
      {-5012, -1101}, {-5013, -1017}, {-5019, -1010}, {-5026, -1112}, {-5029, -1101},
      {-5031, -1020}, {-5042, -1017}, {0, 0},
  };
  for (const auto& c : table) EXPECT_EQ(MapMacError(c.mac), c.program) << c.mac;
  // A mapped code logs one line and 0 logs none, hence one line fewer than there are rows.
  EXPECT_EQ(Logged().size(), std::size(table) - 1);
  ASSERT_FALSE(Logged().empty());
  // rfind with position 0 can match only at the start, making this a prefix test; the rest of the
  // line is left open.
  EXPECT_EQ(Logged()[0].rfind("MapError: mapped macintosh error -19 to ", 0), 0u) << Logged()[0];
}

TEST_F(MacErrorTest, UnmappedCodesGive1002WithTheirLine) {
  // -27's first row holds no program code: the next one answers.
  EXPECT_EQ(MapMacError(-27), -1015);
  // Drops the line logged for -27, so the count at the end covers just the unknown codes.
  Logged().clear();
  const struct {
    int32_t code;
    const char* shown;  // footing's %d groups digits
  } table[] = {{-64, "-64"}, {-32615, "-32,615"}, {-1, "-1"}, {-5502, "-5,502"}, {-4242, "-4,242"}, {17, "17"}};
  for (const auto& c : table) {
    EXPECT_EQ(MapMacError(c.code), -1002) << c.code;
    // Stops the test here if nothing was logged, because back() on an empty vector is undefined.
    ASSERT_FALSE(Logged().empty());
    EXPECT_EQ(Logged().back(), std::string("MapMacError: unknown macintosh error ") + c.shown + "\n");
  }
  EXPECT_EQ(Logged().size(), 6u);
}

}  // namespace
