// The words of a transfer item (VPcFsFileData's block) as the file commands use
// them, and what the fetch, write and compare commands share about an item.
#pragma once

#include <cstdint>

#include "hostio/fileloc.h"
#include "hostio/fsnode.h"

// Words of VPcFsFileData::m_block.
enum : int {
  kItResult = 0,     // the item's result code
  kItRef = 1,        // the catalog reference (the pending marker of a dump)
  kItFlags = 3,      // the flag bits below
  kItState = 4,      // compare status: 0, 1 difference, 4 data missing, 8 size differs
  kItReplace = 5,    // replace rule of a restore
  kItTimeRule = 6,   // time rule of a restore
  kItSize = 7,       // 64-bit: words 7 (low) and 8
  kItTotal = 9,      // 64-bit: words 9 (low) and 10: offset in, bytes done out
};

// Item flag bits.
enum : uint32_t {
  kItSecurityOnly = 0x2,
  kItFolder = 0x4,
  kItNoSecurity = 0x8,
  kItDataOnly = 0x10,
  kItMacStreams = 0x20,
  kItIgnoreEncrypted = 0x40,
  kItNoSecurityWrite = 0x80,
};

// Compare states.
enum : uint32_t { kItDifferent = 1, kItGap = 4, kItSizeDiffers = 8 };

constexpr uint32_t kAttrReadOnly = 0x1, kAttrDirectory = 0x10, kAttrArchive = 0x20, kAttrEncrypted = 0x4000;
constexpr uint32_t kVolUtc = 0x400000;  // volume flag: NTFS, times in UTC
constexpr int kMacOfRawRead = -2351;    // Macintosh streams asked of a file read raw

uint64_t ItGet64(const hostio::VPcFsFileData& item, int word);
void ItSet64(hostio::VPcFsFileData* item, int word, uint64_t value);

// The stream choice of an item's flags: -1, 0, -2, -3 or 1 (0x2, 0x8, 0x20, 0x10
// tested in that order); with writeSide the flag 0x80 counts as 0x8.
int ItChoice(uint32_t flags, bool writeSide);

// The item's path: its folder itself (a root keeps its backslash) for a folder
// item, else folder + name. 0 or the location's error.
int ItPath(const hostio::VPcFsFileData& item, hostio::TPCFileLoc* out);

// 1 when the item (its folder for a folder item, else its file) is refused.
int ItRefused(const hostio::VPcFsFileData& item, const hostio::TPCFileLoc& path);

// The encrypted-file handler of one command (WinDiskBackupStart), ended when
// the command ends.
class PtEncHandler {
 public:
  PtEncHandler() = default;
  PtEncHandler(const PtEncHandler&) = delete;
  PtEncHandler& operator=(const PtEncHandler&) = delete;
  ~PtEncHandler();
  // 0, or the start's error.
  int Start();
  void* Get() const { return m_handler; }

 private:
  void* m_handler = nullptr;
};
