// Mac names, the server's forms of the client's records and LongBlock sizes.
#include "hfsdisk/macrecords.h"

#include <algorithm>
#include <cstring>

#include "hostio/endian.h"
#include "spine/debuglog.h"
#include "windows/winsys.h"

// Converts names and fixed-layout records between the Mac client's form and the program's, and
// does arithmetic on sizes packed in 32 bits. Incoming blocks are put in host order in place, then
// copied field by field, with results mapped and length-prefixed names turned into strings.
// Outgoing blocks are zeroed, filled, and put in wire order last. The name routines share one code
// page, chosen on first use. Sizes hold bytes while they fit and a negated count of 512-byte
// blocks beyond that.
static_assert(sizeof(HfsFileNodeData) == 80 && sizeof(HfsDirNodeData) == 72);
// A node holds either body in the same storage, so the folder bit must be readable before it is
// known which one is there.
static_assert(offsetof(VMacFileBody, attributes) == offsetof(VMacDirBody, attributes));

namespace {
constexpr char16_t kColonUnit = 0xF000;
constexpr int kMaxName = 255;

// 1 when "xyzzy" goes to UTF-16 and back unchanged in page cp.
bool TestCP(uint32_t cp) {
  const char probe[] = "xyzzy";
  char16_t wide[5];
  char back[5];
  if (MultiByteToWideChar(cp, 0, probe, 5, wide, 5) != 5) return false;
  if (WideCharToMultiByte(cp, 0, wide, 5, back, 5, nullptr, nullptr) != 5) return false;
  return std::memcmp(probe, back, 5) == 0;
}

// 2 is the system's current Mac code page and 10000 is Mac Roman; 0, the ANSI page, is the
// fallback when neither converts.
uint32_t FindMacCP() {
  for (uint32_t cp : {2u, 10000u})
    if (TestCP(cp)) return cp;
  DebugLogf(0x605, "Mac code pages failed: using ANSI instead");
  return 0;
}

// A Mac OS result code of a reply as the program's.
int32_t FromMac(uint16_t code) { return MapMacError(int16_t(code)); }
// Keeps the low 16 bits, so -43 goes out as 0xFFD5. Unlike FromMac it does no mapping.
uint16_t ToMac(int32_t code) { return uint16_t(code); }

// Expects a block already in host order. Body and name are separate arguments so that both a plain
// file record and a scanned node can be filled.
void FileFromWire(const MacFileInfo& w, VMacFileBody* b, TString* name) {
  b->result = FromMac(w.result);
  b->nodeWord3 = w.nodeWord3;
  b->dataSize = w.dataSize;
  b->nodeId = w.nodeId;
  b->parentId = w.parentId;
  b->attributes = int16_t(w.attributes);
  HfsFileNodeData& d = b->data;
  d.rsrcSize = w.rsrcSize;
  d.created = w.created;
  d.modified = w.modified;
  d.backup = w.backup;
  d.owner = w.owner;
  d.group = w.group;
  d.mode = w.mode;
  d.device = w.device;
  d.creator = w.creator;
  d.type = w.type;
  d.finderFlags = w.finderFlags;
  std::memcpy(d.location, w.location, 4);
  std::memcpy(d.extFinder, w.extFinder, 16);
  PStringToTString(w.name, sizeof w.name, name);
}

// The folder counterpart of FileFromWire, with the same need for host order.
void DirFromWire(const MacDirInfo& w, VMacDirBody* b, TString* name) {
  b->result = FromMac(w.result);
  b->nodeId = w.nodeId;
  b->parentId = w.parentId;
  b->attributes = int16_t(w.attributes);
  b->folderWord = w.folderWord;
  HfsDirNodeData& d = b->data;
  d.created = w.created;
  d.modified = w.modified;
  d.backup = w.backup;
  d.access = w.access;
  d.owner = w.owner;
  d.group = w.group;
  d.mode = w.mode;
  std::memcpy(d.window, w.window, 8);
  d.finderFlags = w.finderFlags;
  std::memcpy(d.location, w.location, 4);
  d.view = w.view;
  std::memcpy(d.extFinder, w.extFinder, 16);
  PStringToTString(w.name, sizeof w.name, name);
}
}  // namespace

// ---- Names ----

uint32_t getMacCP() {
  // The pages are tested once, on the first call; later calls reuse the answer.
  static const uint32_t cp = FindMacCP();
  return cp;
}

// A Mac name cannot hold a colon, so U+F000 stands for it in the program and a zero byte on the
// wire. "a", U+F000, "b" becomes 61 00 62 with an answer of 3. As zero bytes can be part of the
// name, callers must use the returned length rather than look for a terminator.
int TStringToMacAnsi(const TString& text, uint8_t* buffer, int size, int terminate) {
  if (!buffer || size <= 0) return 0;
  // The work area is 256 bytes and the copy below takes size bytes from it, so a larger size would
  // read past its end.
  size = std::min(size, 256);
  const int units = int(std::min<size_t>(text.Length(), kMaxName));
  std::u16string part(text.GetBuffer(), size_t(units));
  std::replace(part.begin(), part.end(), kColonUnit, u':');
  char work[256] = {};
  int n = 0;
  if (units > 0) n = WideCharToMultiByte(getMacCP(), 0, part.c_str(), units, work, kMaxName, nullptr, nullptr);
  // A failed conversion answers 0, also when the text needs more than 255 bytes, and leaves an
  // empty name.
  n = std::clamp(n, 0, kMaxName);
  std::replace(work, work + n, ':', '\0');
  n = std::min(n, terminate ? size - 1 : size);
  // Copies size bytes, not n, so the buffer must really hold size (up to 256). The terminator is
  // written after this because a shortened name still has a character there.
  std::memcpy(buffer, work, size_t(size));
  if (terminate) buffer[n] = 0;
  return n;
}

// A positive count takes that many bytes, zero bytes included, which become U+F000. A negative
// count reads up to the first zero byte. Both stop at room, itself limited to 255. A count of 0,
// null bytes or a failed conversion gives empty text.
void MacAnsiToTString(const uint8_t* bytes, int count, TString* text, int room) {
  text->Clear();
  room = std::clamp(room, 0, kMaxName);
  if (!bytes || count == 0 || room == 0) return;
  char work[256];
  int n = 0;
  if (count > 0) {
    n = std::min(count, room);
    for (int i = 0; i < n; ++i) work[i] = bytes[i] == 0 ? ':' : char(bytes[i]);
  } else {
    while (n < room && bytes[n] != 0) {
      work[n] = char(bytes[n]);
      ++n;
    }
  }
  if (n == 0) return;
  char16_t wide[256];
  const int units = MultiByteToWideChar(getMacCP(), 0, work, n, wide, 256);
  std::u16string out(wide, size_t(std::max(units, 0)));
  std::replace(out.begin(), out.end(), char16_t(u':'), kColonUnit);
  *text = TString(std::move(out));
}

// Clears the whole field first, so no old bytes remain behind a short name. One byte goes to the
// length: a 32-byte field holds at most 31, and longer names are cut. Null text gives an empty
// name.
void TStringToPString(const TString* text, uint8_t* buffer, int size) {
  if (!buffer || size <= 0) return;
  std::memset(buffer, 0, size_t(size));
  if (!text) return;
  const int n = int(std::min<size_t>(size_t(std::min(size - 1, kMaxName)), text->Length()));
  buffer[0] = uint8_t(n > 0 ? TStringToMacAnsi(*text, buffer + 1, n, 0) : 0);
}

// Shortens to what the target holds and leaves the bytes behind the string as they were. src and
// dst may be the same field.
void PStringToPString(const uint8_t* src, uint8_t* dst, int size) {
  if (!src || !dst || size <= 0) return;
  const int n = std::min<int>(src[0], size - 1);
  dst[0] = uint8_t(n);
  std::memmove(dst + 1, src + 1, size_t(n));
}

// The length byte is limited to the field: 200 in a 32-byte field reads 31 bytes, not beyond it.
void PStringToTString(const uint8_t* field, int fieldSize, TString* text) {
  const int room = fieldSize - 1;
  MacAnsiToTString(field + 1, std::min<int>(field[0], room), text, room);
}

// ---- Records ----

void VMacFileInfo::Reset() {
  // Only the plain body is cleared bytewise; the name is an object and has to be emptied through
  // its own method.
  std::memset(static_cast<VMacFileBody*>(this), 0, sizeof(VMacFileBody));
  name.Clear();
}
void VMacDirInfo::Reset() {
  std::memset(static_cast<VMacDirBody*>(this), 0, sizeof(VMacDirBody));
  name.Clear();
}
void VMacNodeInfo::Reset() {
  // The two bodies overlap, so the larger size is cleared whichever one was in use.
  std::memset(&file, 0, std::max(sizeof file, sizeof dir));
  name.Clear();
}
void VMacFileData::Reset() {
  result = 0;
  fileKey = byte9 = xferFlags = byte11 = byte14 = byte15 = 0;
  dataLength = 0;
  position = parentId = 0;
  byte8 = byte10 = byte12 = byte13 = 0;
  mode = w18 = 0;
  rsrcLength = 0;
  name.Clear();
}

// With convert set, the wire block itself is changed to host order and stays so; converting the
// same block a second time would swap it back.
void MacToVMacFileData(MacFileData* wire, VMacFileData* v, int convert) {
  v->Reset();
  if (convert) wire->Marshall();
  const MacFileData& w = *wire;
  v->result = FromMac(w.result);
  v->fileKey = w.fileKey;
  v->byte8 = w.bytes[0];
  v->byte9 = w.bytes[1];
  v->byte10 = w.bytes[2];
  v->byte11 = w.bytes[3];
  v->byte12 = w.bytes[4];
  v->byte13 = w.bytes[5];
  v->byte14 = w.bytes[6];
  v->byte15 = w.bytes[7];
  v->dataLength = w.dataLength;
  v->position = int32_t(w.position);
  v->parentId = int32_t(w.parentId);
  v->mode = w.mode;
  v->w18 = w.w18;
  v->rsrcLength = w.rsrcLength;
  PStringToTString(w.name, sizeof w.name, &v->name);
}

void VMacToMacFileData(const VMacFileData& v, MacFileData* w, int convert) {
  // Zeroing first keeps bytes that no field sets from carrying old memory to the client.
  std::memset(w, 0, sizeof *w);
  w->result = ToMac(v.result);
  w->fileKey = v.fileKey;
  const uint32_t bytes[8] = {v.byte8, v.byte9, v.byte10, v.byte11, v.byte12, v.byte13, v.byte14, v.byte15};
  // One byte of each value goes out; higher bits are dropped.
  for (int i = 0; i < 8; ++i) w->bytes[i] = uint8_t(bytes[i]);
  w->mode = v.mode;
  w->w18 = v.w18;
  w->rsrcLength = uint32_t(v.rsrcLength);
  w->dataLength = uint32_t(v.dataLength);
  w->position = uint32_t(v.position);
  w->parentId = uint32_t(v.parentId);
  TStringToPString(&v.name, w->name, sizeof w->name);
  // Must stay last: the fields above are set in host order, and after this the block is no longer
  // readable as such.
  if (convert) w->Marshall();
}

void MacToVMacFileInfo(MacFileInfo* wire, VMacFileInfo* v, int convert) {
  v->Reset();
  if (convert) wire->Marshall();
  FileFromWire(*wire, v, &v->name);
}

void VMacToMacFileInfo(const VMacFileInfo& v, MacFileInfo* w, int convert) {
  std::memset(w, 0, sizeof *w);
  const HfsFileNodeData& d = v.data;
  w->result = ToMac(v.result);
  w->attributes = uint16_t(v.attributes);
  w->finderFlags = d.finderFlags;
  w->created = d.created;
  w->modified = d.modified;
  w->backup = d.backup;
  w->nodeId = uint32_t(v.nodeId);
  w->parentId = uint32_t(v.parentId);
  w->nodeWord3 = uint32_t(v.nodeWord3);
  w->rsrcSize = uint32_t(d.rsrcSize);
  w->dataSize = uint32_t(v.dataSize);
  std::memcpy(w->location, d.location, 4);
  w->type = d.type;
  w->creator = d.creator;
  w->mode = uint16_t(d.mode);
  w->owner = uint16_t(d.owner);
  w->group = uint16_t(d.group);
  std::memcpy(w->extFinder, d.extFinder, 16);
  // The flags are sent twice: inside the 16 Finder bytes and again in this field, taken from byte
  // 9. Reading a block back uses only the 16 bytes.
  w->extFlags = d.extFinder[9];
  TStringToPString(&v.name, w->name, sizeof w->name);
  if (convert) w->Marshall();
}

void MacToVMacDirInfo(MacDirInfo* wire, VMacDirInfo* v, int convert) {
  v->Reset();
  if (convert) wire->Marshall();
  DirFromWire(*wire, v, &v->name);
}

void VMacToMacDirInfo(const VMacDirInfo& v, MacDirInfo* w, int convert) {
  std::memset(w, 0, sizeof *w);
  const HfsDirNodeData& d = v.data;
  w->result = ToMac(v.result);
  w->attributes = uint16_t(v.attributes);
  w->nodeId = uint32_t(v.nodeId);
  w->parentId = uint32_t(v.parentId);
  w->folderWord = uint16_t(v.folderWord);
  w->created = d.created;
  w->modified = d.modified;
  w->backup = d.backup;
  w->access = d.access;
  w->owner = uint16_t(d.owner);
  w->group = uint16_t(d.group);
  w->mode = uint16_t(d.mode);
  std::memcpy(w->window, d.window, 8);
  w->finderFlags = d.finderFlags;
  std::memcpy(w->location, d.location, 4);
  w->view = d.view;
  std::memcpy(w->extFinder, d.extFinder, 16);
  // Repeats the first four of the 16 Finder bytes in a field of its own; DirFromWire does not read
  // it.
  std::memcpy(w->extFolder, d.extFinder, 4);
  TStringToPString(&v.name, w->name, sizeof w->name);
  if (convert) w->Marshall();
}

void MacToVHfsDiskDirScan(HfsDiskDirScan* wire, VHfsDiskDirScan* v, int convert) {
  if (convert) wire->Marshall();
  v->result = FromMac(wire->result);
  v->folderNode = wire->folderNode;
  v->word = int16_t(wire->word);
  v->depth = int16_t(wire->depth);
  v->dirId = int32_t(wire->dirId);
}

void VMacToHfsDiskDirScan(const VHfsDiskDirScan& v, HfsDiskDirScan* w, int convert) {
  std::memset(w, 0, sizeof *w);
  w->result = ToMac(v.result);
  w->folderNode = v.folderNode;
  w->word = uint16_t(v.word);
  w->depth = uint16_t(v.depth);
  w->dirId = uint32_t(v.dirId);
  if (convert) w->Marshall();
}

// The block is a scan header followed directly by a folder or file record. Each part is copied to
// a local, converted and copied back, which avoids any need for alignment and leaves the wire
// block in host order. The caller must supply the full size of the record that follows the header.
void MacToVHfsDiskNodeScan(uint8_t* wire, VHfsDiskNodeScan* v, int convert) {
  HfsDiskNodeScan head;
  std::memcpy(&head, wire, sizeof head);
  if (convert) head.Marshall();
  std::memcpy(wire, &head, sizeof head);
  v->parentNode = head.parentNode;
  v->word = int32_t(head.word);
  v->depth = int16_t(head.depth);
  uint8_t* body = wire + sizeof head;
  int16_t attributes;
  // The attributes lie at offset 2 of either record and are read ahead of the conversion, since
  // their folder bit decides which layout to convert with. Only this copy is swapped here; the one
  // in the block is swapped with its record.
  std::memcpy(&attributes, body + 2, 2);
  if (convert) attributes = hostio::SwapSint16(attributes);
  v->node.Reset();
  if (attributes & macwire::kAttrFolder) {
    MacDirInfo d;
    std::memcpy(&d, body, sizeof d);
    if (convert) d.Marshall();
    std::memcpy(body, &d, sizeof d);
    DirFromWire(d, &v->node.dir, &v->node.name);
  } else {
    MacFileInfo f;
    std::memcpy(&f, body, sizeof f);
    if (convert) f.Marshall();
    std::memcpy(body, &f, sizeof f);
    FileFromWire(f, &v->node.file, &v->node.name);
  }
}

void MacToVMacAccessInfo(MacAccessInfo* wire, VMacAccessInfo* v, int convert) {
  if (convert) wire->Marshall();
  v->result = FromMac(wire->result);
  v->key = wire->key;
  v->owner = wire->owner;
  v->group = wire->group;
  v->rights = wire->rights;
  v->parentId = wire->parentId;
  PStringToTString(wire->name, sizeof wire->name, &v->name);
}

void VMacToMacAccessInfo(const VMacAccessInfo& v, MacAccessInfo* w, int convert) {
  std::memset(w, 0, sizeof *w);
  w->result = ToMac(v.result);
  w->key = v.key;
  w->owner = v.owner;
  w->group = v.group;
  w->rights = v.rights;
  w->parentId = uint32_t(v.parentId);
  TStringToPString(&v.name, w->name, sizeof w->name);
  if (convert) w->Marshall();
}

void MacToVMacPrivInfo(MacPrivInfo* wire, VMacPrivInfo* v, int convert) {
  if (convert) wire->Marshall();
  v->ref = wire->ref;
  v->id = wire->id;
  v->kind = int16_t(wire->kind);
  v->result = FromMac(wire->result);
  PStringToTString(wire->name, sizeof wire->name, &v->name);
}

void VMacToMacPrivInfo(const VMacPrivInfo& v, MacPrivInfo* w, int convert) {
  std::memset(w, 0, sizeof *w);
  w->ref = v.ref;
  w->id = v.id;
  w->kind = uint16_t(v.kind);
  w->result = ToMac(v.result);
  TStringToPString(&v.name, w->name, sizeof w->name);
  if (convert) w->Marshall();
}

void MacVData::Reset() {
  flags = volRef = classMask = identity = 0;
  created = modified = backup = 0;
  freeBytes = usedBytes = 0;
  reservedWord = reservedStamp = 0;
  topFolder = 0;
  volCreated = glyphKind = 0;
  gmtOffset = timeZone = 0;
  name.Clear();
  volName.Clear();
}

// ---- LongBlock ----

LongBlock BlockToLongBlock(uint32_t blocks) {
  // The product must fit a signed 32-bit value, so kLongBlockFrom may not exceed 4194304, where
  // 512 times the count reaches 2^31. 5,000,000 blocks are therefore held as -5000000.
  if (blocks < kLongBlockFrom) return LongBlock(blocks * 512);
  return -LongBlock(std::min<uint32_t>(blocks, INT32_MAX));  // more blocks cannot be held
}

// Rounds bytes up to whole blocks: 1025 gives 3.
uint32_t LongBlockToBlock(LongBlock v) {
  // Widened before negating, as the lowest 32-bit value has no positive counterpart.
  if (v < 0) return uint32_t(-int64_t(v));
  // Adding 511 would overflow here. No value in this range is a multiple of 512, so dividing and
  // adding one is the same rounding.
  if (v > INT32_MAX - 511) return uint32_t(v / 512 + 1);
  return uint32_t((v + 511) / 512);
}

// Values in block form count as larger than any in byte form, which holds as long as sizes that
// fit in bytes are kept in bytes. Two negative values are compared by their block counts, since
// the more negative one is the larger size.
int LongBlockCompare(LongBlock a, LongBlock b) {
  if (a >= 0 && b >= 0) return a > b ? 1 : a < b ? -1 : 0;
  if (a < 0 && b >= 0) return 1;
  if (a >= 0) return -1;
  const uint32_t ba = LongBlockToBlock(a), bb = LongBlockToBlock(b);
  return ba > bb ? 1 : ba < bb ? -1 : 0;
}

namespace {
LongBlock FromBlocks64(uint64_t blocks) { return BlockToLongBlock(uint32_t(std::min<uint64_t>(blocks, UINT32_MAX))); }
}  // namespace

// The sum stays exact in bytes while it fits. Otherwise both sides are rounded up to blocks first:
// 2,000,000,000 + 1,000,000,000 is 3906250 + 1953125 blocks, held as -5859375.
LongBlock LongBlockAdd(LongBlock a, LongBlock b) {
  if (a >= 0 && b >= 0 && int64_t(a) + b <= INT32_MAX) return a + b;
  return FromBlocks64(uint64_t(LongBlockToBlock(a)) + LongBlockToBlock(b));
}

// Never goes below 0. Past the first test, a byte-form a means b is in bytes too, so the plain
// difference is exact. Otherwise -5000000 less 1000 bytes is 5000000 - 2 blocks, held as -4999998.
LongBlock LongBlockSub(LongBlock a, LongBlock b) {
  if (LongBlockCompare(a, b) <= 0) return 0;
  if (a >= 0) return a - b;
  return BlockToLongBlock(LongBlockToBlock(a) - LongBlockToBlock(b));
}

// Two blocks make one K, rounded up: 1025 bytes are 3 blocks, so 2.
uint32_t LongBlockToK(LongBlock v) { return uint32_t((uint64_t(LongBlockToBlock(v)) + 1) / 2); }

namespace {
// A unit under 512 is reported and counted as one block, which keeps the callers from dividing by
// zero. A remainder is dropped: 1000 also gives 1.
uint64_t BlocksPerUnit(uint32_t unit) {
  if (unit < 512) {
    Debug(__FILE__, __LINE__);
    return 1;
  }
  return unit / 512;
}
}  // namespace

// Works in whole blocks: 1025 bytes with a unit of 2048 are 3 blocks, raised to 4, which is 2048
// bytes.
LongBlock LongBlockCeiling(LongBlock v, uint32_t unit) {
  const uint64_t per = BlocksPerUnit(unit), blocks = LongBlockToBlock(v);
  return FromBlocks64((blocks + per - 1) / per * per);
}

// Drops to a multiple of the unit in blocks: 2560 bytes with a unit of 2048 are 5 blocks, lowered
// to 4, which is 2048 bytes.
LongBlock LongBlockFloor(LongBlock v, uint32_t unit) {
  const uint64_t per = BlocksPerUnit(unit), blocks = LongBlockToBlock(v);
  return FromBlocks64(blocks / per * per);
}

// Answers 1 for exactly the listed codes and 0 for others, success included. The search is linear,
// so the order of the table does not matter.
int mvolFileFatal(int32_t code) {
  static constexpr int32_t kFatal[] = {-1122, -1121, -1118, -1115, -1113, -1112,
                                       -1108, -1103, -1102, -1018, -1015, -1010};
  return std::find(std::begin(kFatal), std::end(kFatal), code) != std::end(kFatal) ? 1 : 0;
}
