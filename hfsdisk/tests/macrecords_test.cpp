// Mac names in the Mac character set, the server's forms of the client's records and
// LongBlock sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hfsdisk/macrecords.h"
#include "spine/tests/kernel_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies out the raw bytes of a record so that a test can check its wire form. The copy has to be
// taken before the conversion back, which turns the record to host order in place.
template <class T>
Bytes Of(const T& t) {
  const auto* p = reinterpret_cast<const uint8_t*>(&t);
  return Bytes(p, p + sizeof t);
}
// Builds the number byte by byte, so the checks hold whatever the host's order. The casts come
// before the shifts because a byte of 0x80 or more, shifted by 24, would not fit in an int.
uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

class MacRecordsTest : public KernelTest {};

TEST_F(MacRecordsTest, MacCodePageIsMacRoman) { EXPECT_EQ(getMacCP(), 2u); }

// ':' and U+F000 both become byte 0, because ':' separates folders in classic Mac paths. So "a:b"
// goes out as a, 0, b and comes back as a, U+F000, b; the way back cannot tell which of the two it
// was.
TEST_F(MacRecordsTest, NamesGoToMacBytesAndBack) {
  const struct {
    std::u16string text;
    Bytes mac;
  } table[] = {
      {u"abc", {'a', 'b', 'c'}},
      {u"a:b", {'a', 0, 'b'}},
      {u"a\uF000b", {'a', 0, 'b'}},
      {u"\u00E9\u0192\u2248\u03C0\u03A9\u2206\uF8FF", {0x8E, 0xC4, 0xC5, 0xB9, 0xBD, 0xC6, 0xF0}},
  };
  for (const auto& c : table) {
    uint8_t field[32];
    const TString text(c.text);
    TStringToPString(&text, field, 32);
    ASSERT_EQ(field[0], c.mac.size());
    EXPECT_EQ(Bytes(field + 1, field + 1 + c.mac.size()), c.mac);
    // The rest of the field must be zero, or leftover bytes of the stack buffer would travel with
    // the name.
    for (size_t i = 1 + c.mac.size(); i < 32; ++i) EXPECT_EQ(field[i], 0);
    // Back: byte 0 and ':' both come back as U+F000.
    TString back;
    MacAnsiToTString(c.mac.data(), int(c.mac.size()), &back, 31);
    std::u16string expected = c.text;
    for (char16_t& u : expected)
      if (u == u':') u = 0xF000;
    EXPECT_TRUE(back.Str() == expected) << back.ToUtf8();
  }
  const uint8_t colon[] = {'x', ':', 'y'};
  TString back;
  MacAnsiToTString(colon, 3, &back, 31);
  EXPECT_TRUE(back.Str() == u"x\uF000y");
}

TEST_F(MacRecordsTest, NamesAreCutToTheirFields) {
  const TString long300(std::u16string(300, u'n'));
  uint8_t work[256];
  // Both calls give 255 for a room of 256. With termination the last byte is the 0; without it the
  // count is still held to 255, the most a length byte can tell.
  EXPECT_EQ(TStringToMacAnsi(long300, work, 256, 0), 255);
  EXPECT_EQ(TStringToMacAnsi(long300, work, 256, 1), 255);
  EXPECT_EQ(work[255], 0);
  uint8_t access[256];
  TStringToPString(&long300, access, 256);
  EXPECT_EQ(access[0], 255);
  // A name field of 32 bytes holds 31 characters.
  for (size_t length : {31u, 40u}) {
    const TString name(std::u16string(length, u'k'));
    uint8_t field[32];
    TStringToPString(&name, field, 32);
    EXPECT_EQ(field[0], 31);
    TString back;
    PStringToTString(field, 32, &back);
    EXPECT_EQ(back.Length(), 31u);
  }
  // No text leaves a zero field.
  uint8_t field[34];
  // Filled with 0xAA first, so a byte that the null case failed to clear would show.
  std::memset(field, 0xAA, sizeof field);
  TStringToPString(nullptr, field, 34);
  EXPECT_EQ(Bytes(field, field + 34), Bytes(34, 0));
  // Terminated into 5 bytes: 4 bytes and the 0.
  uint8_t small[5];
  EXPECT_EQ(TStringToMacAnsi(TString(u"abcdefg"), small, 5, 1), 4);
  EXPECT_EQ(Bytes(small, small + 5), (Bytes{'a', 'b', 'c', 'd', 0}));
}

TEST_F(MacRecordsTest, ReadsStayInsideTheField) {
  // A length byte past the field's room reads the field only (the field ends the buffer).
  Bytes field(32, 'z');
  // The vector is exactly as long as the field, so believing the 200 would read past its end. The
  // answer is 31, the field less its count byte.
  field[0] = 200;
  TString text;
  PStringToTString(field.data(), int(field.size()), &text);
  EXPECT_EQ(text.Length(), 31u);
  // A 28-byte volume name with no terminator reads as 28 characters.
  Bytes volume(28, 'v');
  // A count of -1 means read up to the 0, and the last argument bounds that search. With 28 full
  // bytes and no 0, it is the bound that stops the read.
  MacAnsiToTString(volume.data(), -1, &text, 28);
  EXPECT_EQ(text.Length(), 28u);
  // A terminated one stops at its 0; a count of 0 is empty.
  volume[5] = 0;
  MacAnsiToTString(volume.data(), -1, &text, 28);
  EXPECT_EQ(text.Length(), 5u);
  MacAnsiToTString(volume.data(), 0, &text, 28);
  EXPECT_EQ(text.Length(), 0u);
  // A counted string copied into a smaller field is cut to its room.
  Bytes from(40, 'p');
  from[0] = 39;
  Bytes to(10, 0xAA);
  // Ten bytes leave room for the count and 9 characters. The count written must be the cut 9 and
  // not the 39 read, or a later reader would run past the field.
  PStringToPString(from.data(), to.data(), int(to.size()));
  EXPECT_EQ(to[0], 9);
  EXPECT_EQ(to[9], 'p');
}

// A LongBlock keeps a size in a signed 32-bit number: from 0 up it is bytes, below 0 it is a
// number of 512-byte blocks. 4,194,303 blocks are 2,147,483,136 bytes and still fit; one block
// more is 2^31, one past the largest value, so it becomes -4,194,304.
TEST_F(MacRecordsTest, LongBlockEdgeCases) {
  EXPECT_EQ(BlockToLongBlock(4'194'303), 2'147'483'136);
  EXPECT_EQ(BlockToLongBlock(4'194'304), -4'194'304);
  EXPECT_EQ(BlockToLongBlock(0), 0);
  EXPECT_EQ(LongBlockToBlock(1), 1u);
  EXPECT_EQ(LongBlockToBlock(512), 1u);
  EXPECT_EQ(LongBlockToBlock(513), 2u);
  // Bytes are rounded up to whole blocks: (2,147,483,647 + 511) / 512 is 4,194,304. A negative
  // value only loses its sign.
  EXPECT_EQ(LongBlockToBlock(INT32_MAX), 4'194'304u);
  EXPECT_EQ(LongBlockToBlock(-5), 5u);
  // Three blocks are 1536 bytes, which rounds up to 2 K.
  EXPECT_EQ(LongBlockToK(-3), 2u);
  EXPECT_EQ(LongBlockToK(1024), 1u);
  // 4,000,000,000 bytes do not fit, so the sum goes over to blocks: 4,000,000,000 / 512 =
  // 7,812,500. Where one side is in blocks already, as two lines on, the 512 bytes of the other
  // add 1 block.
  EXPECT_EQ(LongBlockAdd(2'000'000'000, 2'000'000'000), -7'812'500);
  EXPECT_EQ(LongBlockAdd(1000, 24), 1024);
  EXPECT_EQ(LongBlockAdd(-4'194'304, 512), -4'194'305);
  EXPECT_EQ(LongBlockSub(-7'812'500, -7'812'500), 0);
  EXPECT_EQ(LongBlockSub(1000, 1000), 0);
  // Taking away more than there is gives 0, because a negative result would read as blocks.
  EXPECT_EQ(LongBlockSub(1000, 2000), 0);
  EXPECT_EQ(LongBlockSub(2000, 1000), 1000);
  // A difference of two block values goes back to bytes once it is small enough: 3,805,696 blocks
  // are 1,948,516,352 bytes. In the next check 100 bytes count as one whole block.
  EXPECT_EQ(LongBlockSub(-8'000'000, -4'194'304), BlockToLongBlock(8'000'000 - 4'194'304));
  EXPECT_EQ(LongBlockSub(-4'194'304, 100), BlockToLongBlock(4'194'304 - 1));
  const struct {
    LongBlock a, b;
    int expected;
  } compare[] = {{1, 2, -1}, {2, 1, 1}, {5, 5, 0}, {-1, INT32_MAX, 1}, {INT32_MAX, -1, -1},
                 {-5'000'000, -4'194'304, 1}, {-4'194'304, -4'194'304, 0}};
  // The sign decides before the size: a value in blocks counts as larger than one in bytes, so -1
  // beats INT32_MAX although it stands for 512 bytes. Of two negative values the lower one is
  // larger, as it has more blocks.
  for (const auto& c : compare) EXPECT_EQ(LongBlockCompare(c.a, c.b), c.expected) << c.a << " " << c.b;
  EXPECT_EQ(LongBlockCeiling(1, 4096), 4096);
  EXPECT_EQ(LongBlockFloor(5000, 4096), 4096);
  // 4096 bytes are 8 blocks, so 4,194,305 goes up to 4,194,312 and, below, 4,194,311 goes down to
  // 4,194,304. Both keep their sign.
  EXPECT_EQ(LongBlockCeiling(-4'194'305, 4096), -4'194'312);
  EXPECT_EQ(LongBlockFloor(-4'194'311, 4096), -4'194'304);
}

TEST_F(MacRecordsTest, VolumeDataResetKeepsTheKind) {
  MacVData v;
  EXPECT_EQ(v.kind, 0u);
  EXPECT_EQ(v.flags, 0u);
  v.flags = 5;
  v.volRef = 6;
  v.freeBytes = 7;
  v.topFolder = 2;
  v.timeZone = -3600;
  v.kind = 3;
  v.name = TString(u"Mac HD");
  v.volName = TString(u"Mac HD");
  // Reset leaves kind alone, so whoever reuses a record for another volume has to set kind again.
  v.Reset();
  EXPECT_EQ(v.flags, 0u);
  EXPECT_EQ(v.volRef, 0u);
  EXPECT_EQ(v.freeBytes, 0u);
  EXPECT_EQ(v.topFolder, 0);
  EXPECT_EQ(v.timeZone, 0);
  EXPECT_EQ(v.kind, 3u);
  EXPECT_EQ(v.name.Length() + v.volName.Length(), 0u);
}

// The fatal codes are a list and not a range: -1110 is not fatal although it lies between -1108
// and -1112, which are.
TEST_F(MacRecordsTest, FileFatalCodes) {
  for (int32_t code : {-1122, -1121, -1118, -1115, -1113, -1112, -1108, -1103, -1102, -1018, -1015, -1010})
    EXPECT_EQ(mvolFileFatal(code), 1) << code;
  for (int32_t code : {0, -1, -1002, -1101, -1110, -1123}) EXPECT_EQ(mvolFileFatal(code), 0) << code;
}

// ---- Records: every converted field a distinct value, to the wire and back ----

VMacFileInfo SampleFile() {
  // Used by the file test and the node scan test. The attributes 0x0041 leave bit 0x10 clear, and
  // that is what makes the scan read this record as a file.
  VMacFileInfo v;
  v.result = -43;  // a Mac code: back it comes as the program's
  v.nodeWord3 = 0x1000'0003;
  v.dataSize = 0x1000'0004;
  v.nodeId = 0x1000'0005;
  v.parentId = 0x1000'0006;
  v.attributes = 0x0041;
  HfsFileNodeData& d = v.data;
  d.rsrcSize = 0x1000'0007;
  d.created = 0xB000'0001;
  d.modified = 0xB000'0002;
  d.backup = 0xB000'0003;
  d.owner = 501;
  d.group = 20;
  d.mode = 0x81A4;
  d.creator = "ttxt"_fc;
  d.type = "TEXT"_fc;
  d.finderFlags = 0x4108;
  const uint8_t location[4] = {1, 2, 3, 4};
  std::memcpy(d.location, location, 4);
  for (int i = 0; i < 16; ++i) d.extFinder[i] = uint8_t(0x60 + i);
  v.name = TString(u"R\u00E9sum\u00E9 a:b");
  return v;
}

TEST_F(MacRecordsTest, FileInfoToTheWireAndBack) {
  const VMacFileInfo v = SampleFile();
  MacFileInfo w;
  // Filled with 0xCC so that the gaps and unsent fields checked for 0 below prove that the
  // conversion clears them.
  std::memset(&w, 0xCC, sizeof w);
  VMacToMacFileInfo(v, &w, 1);
  const Bytes b = Of(w);
  EXPECT_EQ(BE16(&b[0]), 0xFFD5);
  EXPECT_EQ(BE16(&b[2]), 0x0041);
  EXPECT_EQ(BE16(&b[4]), 0x4108);
  EXPECT_EQ(BE32(&b[8]), 0xB0000001u);
  EXPECT_EQ(BE32(&b[20]), 0x10000005u);
  EXPECT_EQ(BE32(&b[32]), 0x10000003u);
  EXPECT_EQ(BE32(&b[36]), 0x10000007u);
  EXPECT_EQ(BE32(&b[40]), 0x10000004u);
  EXPECT_EQ(BE32(&b[44]), "TEXT"_fc);
  EXPECT_EQ(BE32(&b[48]), "ttxt"_fc);
  // 0x69 is byte 9 of the pattern 0x60 + i from SampleFile, sent here as a 16-bit value.
  EXPECT_EQ(BE16(&b[52]), 0x69);  // the extended Finder flags
  EXPECT_EQ(BE16(&b[54]), 0x81A4);
  EXPECT_EQ(BE16(&b[56]), 501);
  EXPECT_EQ(BE16(&b[58]), 20);
  EXPECT_EQ(BE16(&b[60]), 0);  // the device is not sent
  EXPECT_EQ(b[104], 10);
  EXPECT_EQ(b[106], 0x8E);
  EXPECT_EQ(b[113], 0);  // ':' as 0
  for (size_t i : {6, 62, 64, 68, 88, 100}) EXPECT_EQ(b[i], 0) << i;

  VMacFileInfo back;
  back.word = 77;
  MacToVMacFileInfo(&w, &back, 1);
  // -43 went out unchanged as 0xFFD5 but is mapped to the program's own code on the way back, so a
  // result does not survive the round trip as it was.
  EXPECT_EQ(back.result, -1101);
  EXPECT_EQ(back.word, 0u);  // reset first
  EXPECT_EQ(back.nodeWord3, v.nodeWord3);
  EXPECT_EQ(back.dataSize, v.dataSize);
  EXPECT_EQ(back.nodeId, v.nodeId);
  EXPECT_EQ(back.parentId, v.parentId);
  EXPECT_EQ(back.attributes, v.attributes);
  VMacFileInfo same = v;
  same.result = back.result;
  EXPECT_EQ(std::memcmp(&back.data, &same.data, sizeof same.data), 0);
  EXPECT_EQ(std::memcmp(back.reserved, Bytes(16, 0).data(), 16), 0);
  EXPECT_TRUE(back.name.Str() == u"R\u00E9sum\u00E9 a\uF000b") << back.name.ToUtf8();
  // Sign and zero extension: attributes are signed, sizes are not.
  MacFileInfo big;
  VMacFileInfo hi;
  hi.attributes = -2;
  hi.dataSize = 0xFFFF'FFF0;
  VMacToMacFileInfo(hi, &big, 1);
  MacToVMacFileInfo(&big, &hi, 1);
  EXPECT_EQ(hi.attributes, -2);
  EXPECT_EQ(hi.dataSize, 0xFFFF'FFF0u);
}

TEST_F(MacRecordsTest, FolderInfoToTheWireAndBack) {
  VMacDirInfo v;
  v.result = 0;
  v.word1 = v.word2 = v.word = 0;
  v.nodeId = 0x2000'0001;
  v.parentId = 0x2000'0002;
  v.attributes = 0x10;
  v.folderWord = 0x0003;
  HfsDirNodeData& d = v.data;
  d.created = 0xC000'0001;
  d.modified = 0xC000'0002;
  d.backup = 0xC000'0003;
  d.access = 0x0707'0707;
  d.owner = 502;
  d.group = 21;
  d.mode = 0x41ED;
  for (int i = 0; i < 8; ++i) d.window[i] = uint8_t(0x30 + i);
  d.finderFlags = 0x0400;
  const uint8_t location[4] = {9, 8, 7, 6};
  std::memcpy(d.location, location, 4);
  d.view = 0x0200;
  for (int i = 0; i < 16; ++i) d.extFinder[i] = uint8_t(0x90 + i);
  v.name = TString(u"Folder");
  MacDirInfo w;
  VMacToMacDirInfo(v, &w, 1);
  const Bytes b = Of(w);
  EXPECT_EQ(BE16(&b[2]), 0x10);
  EXPECT_EQ(BE32(&b[12]), 0xC0000002u);
  EXPECT_EQ(BE32(&b[32]), 0x07070707u);
  EXPECT_EQ(BE16(&b[44]), 0x0200);
  EXPECT_EQ(BE16(&b[46]), 3);
  EXPECT_EQ(BE16(&b[54]), 0x41ED);
  EXPECT_EQ(b[105], 'F');
  VMacDirInfo back;
  MacToVMacDirInfo(&w, &back, 1);
  EXPECT_EQ(back.nodeId, v.nodeId);
  EXPECT_EQ(back.parentId, v.parentId);
  EXPECT_EQ(back.attributes, 0x10);
  EXPECT_EQ(back.folderWord, 3u);
  // The byte comparison also covers what is not checked one by one above, such as the window and
  // location bytes.
  EXPECT_EQ(std::memcmp(&back.data, &v.data, sizeof v.data), 0);
  EXPECT_TRUE(back.name == v.name);
  // The first 4 bytes of the extended folder information also travel at +48 (w is in
  // host order again).
  EXPECT_EQ(std::memcmp(w.extFolder, v.data.extFinder, 4), 0);
}

TEST_F(MacRecordsTest, FileDataToTheWireAndBack) {
  VMacFileData v;
  v.result = -36;
  v.fileKey = 0xA1A2'A3A4;
  v.byte8 = 1;
  v.byte9 = 0x19;
  v.byte10 = 0x1A;
  v.byte11 = 3;
  v.byte12 = 2;
  v.byte13 = 0x1D;
  v.byte14 = 0x1E;
  v.byte15 = 0x11F;  // only the low byte travels
  // Set only to show that it does not travel: the record read back has 0 here.
  v.xferFlags = 0x55;
  v.mode = 0x81ED;
  v.w18 = 0x1818;
  v.rsrcLength = 0x3000'0001;
  v.dataLength = 0x3000'0002;
  // Goes out as 0xFFFFFFF0 and has to be sign extended on the way back to be -16 again.
  v.position = -16;
  v.parentId = 0x3000'0004;
  v.name = TString(u"data");
  MacFileData w;
  VMacToMacFileData(v, &w, 1);
  const Bytes b = Of(w);
  EXPECT_EQ(BE16(&b[0]), 0xFFDC);
  EXPECT_EQ(BE32(&b[4]), 0xA1A2A3A4u);
  EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 16), (Bytes{1, 0x19, 0x1A, 3, 2, 0x1D, 0x1E, 0x1F}));
  EXPECT_EQ(BE32(&b[20]), 0x30000001u);
  EXPECT_EQ(BE32(&b[24]), 0x30000002u);
  EXPECT_EQ(BE32(&b[28]), 0xFFFFFFF0u);
  EXPECT_EQ(b[36], 4);
  VMacFileData back;
  MacToVMacFileData(&w, &back, 1);
  EXPECT_EQ(back.result, -1110);
  EXPECT_EQ(back.fileKey, v.fileKey);
  EXPECT_EQ(back.byte8, 1u);
  EXPECT_EQ(back.byte9, 0x19u);
  EXPECT_EQ(back.byte10, 0x1Au);
  EXPECT_EQ(back.byte11, 3u);
  EXPECT_EQ(back.byte12, 2u);
  EXPECT_EQ(back.byte13, 0x1Du);
  EXPECT_EQ(back.byte14, 0x1Eu);
  EXPECT_EQ(back.byte15, 0x1Fu);
  EXPECT_EQ(back.xferFlags, 0u);
  EXPECT_EQ(back.mode, 0x81ED);
  EXPECT_EQ(back.w18, 0x1818);
  EXPECT_EQ(back.rsrcLength, v.rsrcLength);
  EXPECT_EQ(back.dataLength, v.dataLength);
  EXPECT_EQ(back.position, -16);
  EXPECT_EQ(back.parentId, int64_t(v.parentId));
  EXPECT_TRUE(back.name == v.name);
}

TEST_F(MacRecordsTest, ScanAccessAndPrivilegeRecords) {
  {
    VHfsDiskDirScan v{.result = -39, .folderNode = 0x4000'0001, .word = -2, .depth = 7, .dirId = -3};
    HfsDiskDirScan w;
    VMacToHfsDiskDirScan(v, &w, 1);
    const Bytes b = Of(w);
    EXPECT_EQ(BE16(&b[2]), 0);
    EXPECT_EQ(BE32(&b[4]), 0x40000001u);
    EXPECT_EQ(BE16(&b[8]), 0xFFFE);
    // Preset to 5, which none of the sent fields holds, so a field that the conversion leaves out
    // would show.
    VHfsDiskDirScan back{.result = 5, .folderNode = 5, .word = 5, .depth = 5, .dirId = 5};
    MacToVHfsDiskDirScan(&w, &back, 1);
    EXPECT_EQ(back.result, -1114);
    EXPECT_EQ(back.folderNode, v.folderNode);
    EXPECT_EQ(back.word, -2);
    EXPECT_EQ(back.depth, 7);
    EXPECT_EQ(back.dirId, -3);
  }
  {
    VMacAccessInfo v;
    v.result = 0;
    v.key = 0x5000'0001;
    v.owner = 0x5000'0002;
    v.group = 0x5000'0003;
    v.rights = 0x5000'0004;
    v.parentId = 0x5000'0005;
    v.name = TString(std::u16string(200, u'q'));
    MacAccessInfo w;
    VMacToMacAccessInfo(v, &w, 1);
    EXPECT_EQ(BE32(&Of(w)[20]), 0x50000005u);
    EXPECT_EQ(w.name[0], 200);
    VMacAccessInfo back;
    MacToVMacAccessInfo(&w, &back, 1);
    EXPECT_EQ(back.result, 0);
    EXPECT_EQ(back.key, v.key);
    EXPECT_EQ(back.owner, v.owner);
    EXPECT_EQ(back.group, v.group);
    EXPECT_EQ(back.rights, v.rights);
    EXPECT_EQ(back.parentId, v.parentId);
    EXPECT_TRUE(back.name == v.name);
  }
  {
    VMacPrivInfo v;
    v.ref = 0x6000'0001;
    v.id = 0x6000'0002;
    v.kind = 2;
    v.result = -5019;
    // The name field takes 34 bytes from +12, a count and 33 characters, so 40 are cut to 33. It
    // ends at +45; bytes 46 and 47 fill the record up to 48 and must be 0.
    v.name = TString(std::u16string(40, u'g'));
    MacPrivInfo w;
    VMacToMacPrivInfo(v, &w, 1);
    EXPECT_EQ(sizeof w, 48u);
    const Bytes b = Of(w);
    EXPECT_EQ(BE16(&b[8]), 2);
    EXPECT_EQ(BE16(&b[10]), uint16_t(-5019));
    EXPECT_EQ(b[12], 33);
    EXPECT_EQ(b[46], 0);
    EXPECT_EQ(b[47], 0);
    VMacPrivInfo back;
    MacToVMacPrivInfo(&w, &back, 1);
    EXPECT_EQ(back.ref, v.ref);
    EXPECT_EQ(back.id, v.id);
    EXPECT_EQ(back.kind, 2);
    EXPECT_EQ(back.result, -1010);
    EXPECT_EQ(back.name.Length(), 33u);
  }
}

TEST_F(MacRecordsTest, NodeScanReadsFolderOrFileByAttributeBit4) {
  for (const bool folder : {true, false}) {
    // Laid out as the reader expects it: 12 bytes of head, then one node record. The head and the
    // record are each put into wire order on their own before they are copied in.
    uint8_t wire[12 + 136] = {};
    HfsDiskNodeScan head{.parentNode = 0x7000'0001, .word = 0xFFFF'FFFF, .depth = 4, .w10 = 0};
    head.Marshall();
    std::memcpy(wire, &head, 12);
    if (folder) {
      VMacDirInfo d;
      // Bit 0x10 tells the reader which layout follows the head. Without it these folder bytes
      // would be taken for a file record.
      d.attributes = 0x10;
      d.nodeId = 44;
      d.data.view = 0x0102;
      d.name = TString(u"dir");
      MacDirInfo w;
      VMacToMacDirInfo(d, &w, 1);
      std::memcpy(wire + 12, &w, sizeof w);
    } else {
      VMacFileInfo f = SampleFile();
      MacFileInfo w;
      VMacToMacFileInfo(f, &w, 1);
      std::memcpy(wire + 12, &w, sizeof w);
    }
    VHfsDiskNodeScan v;
    MacToVHfsDiskNodeScan(wire, &v, 1);
    EXPECT_EQ(v.parentNode, 0x70000001u);
    EXPECT_EQ(v.word, -1);
    EXPECT_EQ(v.depth, 4);
    EXPECT_EQ(v.unused, 0u);
    EXPECT_EQ(v.node.IsFolder(), folder);
    if (folder) {
      EXPECT_EQ(v.node.dir.nodeId, 44u);
      EXPECT_EQ(v.node.dir.data.view, 0x0102);
      EXPECT_TRUE(v.node.name == TString(u"dir"));
    } else {
      EXPECT_EQ(v.node.file.nodeId, 0x10000005u);
      EXPECT_EQ(v.node.file.data.type, "TEXT"_fc);
      EXPECT_EQ(v.node.file.data.rsrcSize, 0x10000007u);
    }
  }
}

}  // namespace
