// The server's forms of the Mac client's records (64-bit sizes and ids, program result
// codes, TString names), their conversions to and from the wire records of macwire.h,
// Mac names in the Mac character set, LongBlock sizes and the file-fatal test.
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "hfsdisk/macwire.h"

// ---- Names ----

// The Mac code page: 2, else 10000, else 0 (ANSI, with a debug line); kept for the process.
uint32_t getMacCP();
// At most 255 units of text in the Mac character set, U+F000 and ':' as byte 0, into
// exactly size bytes (at most 256) zero-padded; with terminate one byte is kept for the
// 0 after the text. Answers the bytes of text written.
int TStringToMacAnsi(const TString& text, uint8_t* buffer, int size, int terminate);
// count bytes (-1: up to a 0 byte; 0: empty), never more than room (at most 255) bytes
// read; byte 0 and ':' become U+F000.
void MacAnsiToTString(const uint8_t* bytes, int count, TString* text, int room);
// A counted string of at most size - 1 bytes in a zeroed field of size bytes; no text
// leaves the field zero.
void TStringToPString(const TString* text, uint8_t* buffer, int size);
// Copies a counted string, cut to the destination's room of size bytes.
void PStringToPString(const uint8_t* src, uint8_t* dst, int size);
// The text of a counted name in a field of fieldSize bytes (the length byte included).
void PStringToTString(const uint8_t* field, int fieldSize, TString* text);

// ---- Records ----

// The first 80 bytes of a file's platform part (HFSTREE.md), as fields.
struct HfsFileNodeData {
  uint64_t rsrcSize;
  uint32_t reserved;
  uint32_t created, extra, modified, accessed, backup;
  uint32_t owner, group, mode, device, creator, type;
  uint16_t finderFlags;
  uint8_t location[4];
  uint16_t pad;
  uint8_t extFinder[16];
};
// The first 72 bytes of a folder's platform part.
struct HfsDirNodeData {
  uint32_t created, extra, modified, accessed, backup;
  uint32_t access, owner, group, mode, device;
  uint8_t window[8];
  uint16_t finderFlags;
  uint8_t location[4];
  uint16_t view;
  uint8_t extFinder[16];
};

struct VMacFileBody {
  int32_t result;
  uint64_t nodeWord3, dataSize, nodeId, parentId;
  uint64_t word;  // not converted
  int32_t attributes;  // bit 4: folder
  HfsFileNodeData data;
  uint8_t reserved[16];
};
struct VMacDirBody {
  int32_t result;
  uint64_t word1, word2;  // not converted
  uint64_t nodeId, parentId;
  uint64_t word;  // not converted
  int32_t attributes;
  uint32_t folderWord;
  uint32_t reserved32;
  HfsDirNodeData data;
  uint8_t reserved[16];
};

struct VMacFileInfo : VMacFileBody {
  TString name;
  VMacFileInfo() { Reset(); }
  void Reset();
};
struct VMacDirInfo : VMacDirBody {
  TString name;
  VMacDirInfo() { Reset(); }
  void Reset();
};
// Either record; the attributes say which (bit 4 a folder).
struct VMacNodeInfo {
  union {
    VMacFileBody file;
    VMacDirBody dir;
  };
  TString name;
  VMacNodeInfo() { Reset(); }
  void Reset();
  bool IsFolder() const { return (file.attributes & macwire::kAttrFolder) != 0; }
};

struct VMacFileData {
  int32_t result;
  uint32_t fileKey;
  uint32_t byte9;
  uint32_t xferFlags;  // not converted
  uint32_t byte11;     // bit 0 data fork differs, bit 1 resource fork differs
  uint32_t byte14, byte15;
  uint64_t dataLength;
  int64_t position;
  int64_t parentId;
  uint32_t byte8;   // fork: 0 data
  uint32_t byte10;
  uint32_t byte12;  // compare kind
  uint32_t byte13;
  uint16_t mode;
  uint16_t w18;
  uint64_t rsrcLength;
  TString name;
  VMacFileData() { Reset(); }
  void Reset();
};

struct VHfsDiskDirScan {
  int32_t result = 0;
  uint32_t folderNode = 0;
  int32_t word = 0;
  int32_t depth = 0;
  int64_t dirId = 0;
};
struct VHfsDiskNodeScan {
  uint32_t parentNode = 0;
  int64_t word = 0;
  int32_t depth = 0;
  uint32_t unused = 0;
  VMacNodeInfo node;
};
struct VMacAccessInfo {
  int32_t result = 0;
  uint32_t key = 0, owner = 0, group = 0, rights = 0;
  uint64_t parentId = 0;
  TString name;
};
struct VMacPrivInfo {
  uint32_t ref = 0, id = 0;
  int32_t kind = 0;  // 1 user, 2 group
  int32_t result = 0;
  TString name;
};

// From the wire: convert set turns the wire record to host order in place first; the
// file, folder and file-data forms are reset first. Result codes go through MapMacError.
// To the wire: the wire record is zeroed, filled and, with convert, turned to wire order;
// result codes are cut to 16 bits.
void MacToVMacFileData(MacFileData* wire, VMacFileData* v, int convert);
void VMacToMacFileData(const VMacFileData& v, MacFileData* wire, int convert);
void MacToVMacFileInfo(MacFileInfo* wire, VMacFileInfo* v, int convert);
void VMacToMacFileInfo(const VMacFileInfo& v, MacFileInfo* wire, int convert);
void MacToVMacDirInfo(MacDirInfo* wire, VMacDirInfo* v, int convert);
void VMacToMacDirInfo(const VMacDirInfo& v, MacDirInfo* wire, int convert);
void MacToVHfsDiskDirScan(HfsDiskDirScan* wire, VHfsDiskDirScan* v, int convert);
void VMacToHfsDiskDirScan(const VHfsDiskDirScan& v, HfsDiskDirScan* wire, int convert);
// wire: the 12-byte head followed by the 136-byte record; the record is folder
// information when its attributes (in host order) have bit 4.
void MacToVHfsDiskNodeScan(uint8_t* wire, VHfsDiskNodeScan* v, int convert);
void MacToVMacAccessInfo(MacAccessInfo* wire, VMacAccessInfo* v, int convert);
void VMacToMacAccessInfo(const VMacAccessInfo& v, MacAccessInfo* wire, int convert);
void MacToVMacPrivInfo(MacPrivInfo* wire, VMacPrivInfo* v, int convert);
void VMacToMacPrivInfo(const VMacPrivInfo& v, MacPrivInfo* wire, int convert);

// The in-memory form of a Mac volume record. Reset zeroes every field from the flags to
// the time zone and empties both texts; the kind keeps its value.
struct MacVData {
  uint32_t flags;
  uint32_t volRef;     // the client's volume reference while online, else 0
  uint32_t classMask;  // bit 4: a volume of a Mac client
  uint32_t identity;
  uint32_t created, modified, backup;  // Mac seconds
  uint64_t freeBytes, usedBytes;
  uint32_t reservedWord, reservedStamp;
  int64_t topFolder;  // 2: the volume's root folder
  uint32_t volCreated;
  uint32_t glyphKind;
  int32_t gmtOffset, timeZone;
  uint32_t kind = 0;  // file-system kind 1..5
  TString name, volName;
  MacVData() { Reset(); }
  void Reset();
};

// ---- LongBlock: 0 or more a byte count, negative the negated count of 512-byte blocks ----

using LongBlock = int32_t;
constexpr uint32_t kLongBlockFrom = 4'194'304;  // blocks from which the negative form is used
LongBlock BlockToLongBlock(uint32_t blocks);
uint32_t LongBlockToBlock(LongBlock v);  // bytes rounded up to whole blocks
int LongBlockCompare(LongBlock a, LongBlock b);  // 1, 0 or -1
LongBlock LongBlockAdd(LongBlock a, LongBlock b);
LongBlock LongBlockSub(LongBlock a, LongBlock b);  // 0 when a does not exceed b
uint32_t LongBlockToK(LongBlock v);
// Rounded up (down) to a multiple of unit bytes; a unit below 512 is reported and taken as 512.
LongBlock LongBlockCeiling(LongBlock v, uint32_t unit);
LongBlock LongBlockFloor(LongBlock v, uint32_t unit);

// 1 when the program result code ends a dump, else 0.
int mvolFileFatal(int32_t code);
