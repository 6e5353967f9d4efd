// The records exchanged with a Mac client. The wire is big-endian; each record is kept
// in host order and turned around in place just after receiving and before sending, by
// Marshall (a byte-order template for hostio's ChangeEndian) or by netimport/netexport.
// Layouts and examples: hfsdisk/MACWIRE.md.
#pragma once

#include <cstddef>
#include <cstdint>

class TString;

// ---- Connection records ----

struct KiteRsrcHdr {  // 8 bytes
  uint32_t tag;       // 'PCod': a packed client code fragment
  uint32_t unpacked;  // unpacked size
  KiteRsrcHdr();
  KiteRsrcHdr& operator=(const KiteRsrcHdr&) = default;
  void netimport();
  void netexport();
};
struct KiteServInfo {  // 36 bytes
  uint16_t setWord;     // 512
  uint16_t setVersion;  // 33
  char service[32];     // ANSI, zero-filled
  KiteServInfo();
  KiteServInfo& operator=(const KiteServInfo&) = default;
  void netimport();
  void netexport();
};
struct KiteRsrcInfo {  // 12 bytes
  uint32_t type;       // Mac resource type
  uint16_t id;
  uint16_t size;       // unpacked size of a 'PCod', else the byte length (low 16 bits)
  uint16_t length;     // bytes sent after the record (low 16 bits)
  uint16_t zero;
  KiteRsrcInfo();
  KiteRsrcInfo& operator=(const KiteRsrcInfo&) = default;
  void netimport();
  void netexport();
};
struct RFXferTiming {  // 16 bytes
  uint32_t micros;     // the client's duration of the last test transfer
  uint32_t other[3];
  RFXferTiming();
  RFXferTiming& operator=(const RFXferTiming&) = default;
  void netimport();
  void netexport();
};
struct KiteCountdownSpec {  // 256 bytes
  static constexpr int kMaxMessage = 250;
  uint32_t value;
  uint8_t message[252];     // length byte, then at most 250 ANSI bytes; the rest zero
  KiteCountdownSpec();
  KiteCountdownSpec& operator=(const KiteCountdownSpec&) = default;
  // The message in ANSI, cut to 250 bytes; the length byte holds the cut length.
  void SetMessage(const TString& text);
  void netimport();
  void netexport();
};

// ---- Volume-operation records: Marshall converts in place, both directions ----

struct MacFInfo {  // "2lw2ww", 16
  uint32_t type, creator;
  uint16_t finderFlags;
  uint16_t vertical, horizontal;
  uint16_t window;
  void Marshall();
};
struct MacFXInfo {  // "4w2bwl", 16
  uint16_t iconId;
  uint16_t reserved[3];
  uint8_t script, extFlags;
  uint16_t commentId;
  uint32_t putAway;
  void Marshall();
};
struct RFDataHash {  // "2l", 8
  uint32_t length, hash;
  void Marshall();
};
struct MacBootInfo {  // "1024b8l8l", 1088
  uint8_t boot[1024];  // "LK" then the system file's name as a counted string at 10
  uint32_t finderInfo[8];
  uint32_t more[8];
  void Marshall();
};
struct RFFileData {  // "2l32b", 40
  uint32_t volRef, folderId;
  uint8_t name[32];
  void Marshall();
};
struct RFStampData {  // "2l32b", 40
  uint32_t stamp;     // Mac seconds since 1904
  uint32_t folderId;
  uint8_t name[32];   // empty for a folder or volume stamp
  void Marshall();
};
struct MacFileData {  // "2wl8b2w4l32b", 68
  uint16_t result;
  uint16_t w2;
  uint32_t fileKey;
  uint8_t bytes[8];   // bytes[0]: the fork (0 data)
  uint16_t mode;
  uint16_t w18;
  uint32_t rsrcLength, dataLength, position, parentId;
  uint8_t name[32];
  void Marshall();
};
struct MacFileInfo {  // "4w5l2w5l6wl2w4w2bwl4l32b", 136
  uint16_t result, attributes, finderFlags, w6;
  uint32_t created, modified, backup, nodeId, parentId;
  uint16_t location[2];
  uint32_t nodeWord3, rsrcSize, dataSize, type, creator;
  uint16_t extFlags, mode, owner, group, device, w62;
  uint32_t l64;
  uint16_t w68[2];
  uint8_t extFinder[16];  // MacFXInfo form
  uint32_t l88[4];
  uint8_t name[32];
  void Marshall();
};
struct MacDirInfo {  // "4w5l2wl4w2w2w4w2l2w2wl2wl4l32b", 136
  uint16_t result, attributes, finderFlags, w6;
  uint32_t created, modified, backup, nodeId, parentId;
  uint16_t location[2];
  uint32_t access;
  uint16_t window[4];
  uint16_t view, folderWord;
  uint16_t extFolder[2];
  uint16_t w52, mode, owner, group;
  uint32_t l60[2];
  uint16_t w68[2];
  uint8_t extFinder[16];  // "2w2wl2wl" on the wire
  uint32_t l88[4];
  uint8_t name[32];
  void Marshall();
};
struct RFFileBegin {  // 204
  MacFileData data;
  MacFileInfo info;
  void Marshall();
};
struct RFDumpInfo {  // 140
  uint32_t word;
  MacFileInfo info;
  void Marshall();
};
using RFDupeData = RFDumpInfo;
struct RFDirSet {  // 140
  uint16_t w0, w2;
  MacDirInfo info;
  void Marshall();
};
struct RFDirResult {  // "2wl", 8
  uint16_t result, w2;
  uint32_t folderId;
  void Marshall();
};
struct HfsDiskDirScan {  // "2wl2wl", 16
  uint16_t result;
  uint16_t w2;  // 0 when sent
  uint32_t folderNode;
  uint16_t word, depth;
  uint32_t dirId;
  void Marshall();
};
struct HfsDiskNodeScan {  // "2l2w", 12; a MacDirInfo or MacFileInfo follows on the wire
  uint32_t parentNode, word;
  uint16_t depth, w10;
  void Marshall();
};
struct MacAccessInfo {  // "2w5l256b", 280
  uint16_t result, w2;
  uint32_t key, owner, group, rights, parentId;
  uint8_t name[256];
  void Marshall();
};
struct MacPrivInfo {  // "2l2w34b", travels as 48 bytes with two zero bytes at 46
  uint32_t ref, id;
  uint16_t kind;  // 1 user, 2 group
  uint16_t result;
  uint8_t name[34];
  uint8_t tail[2];
  void Marshall();
};
struct RFVolItem {  // "3l", 12
  uint32_t w0;
  uint32_t volRef;  // 0 not found
  uint32_t w8;
  void Marshall();
};
struct HfsDiskData {  // "2l28b", 36
  uint32_t w0, w4;
  uint8_t name[28];  // counted
  void Marshall();
};
struct HfsDiskInfo {  // "3l2ll20b3lw2b32b34bwl28b4l9l", 212
  uint32_t words[6];
  uint8_t b24[20];
  uint32_t words44[3];
  uint16_t w56;
  uint8_t b58[2];
  uint8_t topName[32];  // zero-terminated
  uint8_t b92[34];      // the client's text the live tree names its user by; not the volume's name
  uint16_t w126;
  uint32_t l128;        // the volume's creation date
  uint8_t b132[28];     // the volume's name, zero-terminated
  uint32_t tail[13];
  HfsDiskInfo() { Reset(); }
  void Reset();
  void Marshall();
};
struct RFVolInfo {  // 224
  RFVolItem item;
  HfsDiskInfo info;
  void Marshall();
};

namespace macwire {
constexpr const char* kFileData = "2wl8b2w4l32b";
constexpr const char* kFileInfo = "4w5l2w5l6wl2w4w2bwl4l32b";
constexpr const char* kDirInfo = "4w5l2wl4w2w2w4w2l2w2wl2wl4l32b";
constexpr const char* kDiskInfo = "3l2ll20b3lw2b32b34bwl28b4l9l";
constexpr uint16_t kAttrFolder = 0x10;
}  // namespace macwire

// The program's code for a Mac OS code: 0 for 0, the table's code (logged at 'Vols'
// level 7), else -1002 (logged at level 2).
int32_t MapMacError(int32_t macCode);
