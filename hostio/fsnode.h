// File, folder and volume information records filled by the Windows layer,
// and the wire form of the file and folder record (WIRE.md).
#pragma once

#include <cstdint>

#include "hostio/api.h"
#include "hostio/folderloc.h"
#include "hostio/pcstring.h"

namespace hostio {

// What a listing or an open file tells about one file or folder. Times are
// 64-bit file times, UTC or local as the filling call was asked.
struct HIO_API VPcFsNodeInfo {
  uint32_t m_word0 = 0;             // carried
  uint64_t m_size1 = 0, m_size2 = 0;  // both receive the file's size
  uint32_t m_kind = 0;              // 2 for a volume root
  uint32_t m_word6 = 0;
  uint32_t m_words7[4] = {};        // carried
  TPCString m_name;
  uint32_t m_attributes = 0;
  uint64_t m_created = 0, m_modified = 0, m_accessed = 0;
  uint32_t m_volSerial = 0;         // from an open file or a volume root only
  uint32_t m_links = 0;
  uint64_t m_fileIndex = 0;
  TPCString m_altname;              // the 8.3 name
  TPCFolderLoc m_parFolder;         // the folder holding the entry

  // Back to the state of construction; answers 0.
  int Reset();

  // Wire form (WIRE.md): 92 + the sizes of m_name, m_altname and m_parFolder.
  int NetStoreSize() const;
  // The bytes written, or -3103 (nothing written) when size is below the total.
  int NetExport(void* dest, int size) const;
  // The stored total, or -3102 (logged, the record unchanged) when it is short,
  // malformed or passes size (-1: unknown; the stored total bounds the reads).
  int NetImport(const void* src, int size);
};

// Volume information. Only the leading block (its byte offsets in the
// comments) and the members that folder locations fill are kept so far.
struct HIO_API PcFsVolInfo {
  uint64_t m_created = 0;        // 0
  uint64_t m_modified = 0;       // 8
  uint64_t m_thirdDate = 0;      // 16
  uint32_t m_carried24[2] = {};  // 24
  uint32_t m_serial = 0;         // 32
  uint64_t m_freeBytes = 0;      // 36
  uint64_t m_usedBytes = 0;      // 44
  uint64_t m_totalBytes = 0;     // 52
  uint32_t m_clusterSize = 0;    // 60
  int32_t m_bias = 0;            // 64: current time-zone bias, minutes
  int32_t m_standardBias = 0;    // 68
  uint32_t m_locked = 0;         // 72
  uint32_t m_incomplete = 0;     // 76: 1 while being gathered
  uint32_t m_sysVolume = 0;      // 80
  uint32_t m_ejectable = 0;      // 84
  uint32_t m_removable = 0;      // 88
  uint32_t m_word92 = 0;         // 92: cleared by the fillers
  uint32_t m_empty = 0;          // 96
  uint32_t m_carried100 = 0;     // 100
  uint32_t m_cdromOrNetwork = 0; // 104
  uint32_t m_cdrom = 0;          // 108
  uint32_t m_network = 0;        // 112
  uint32_t m_disk = 0;           // 116
  uint32_t m_nt = 0;             // 120
  uint32_t m_ntServer = 0;       // 124
  uint32_t m_osMajor = 0;        // 128
  uint32_t m_osMinor = 0;        // 132
  uint32_t m_volKind = 0;        // 136: 2 for a folder serving as volume
  uint32_t m_maxNameLength = 0;  // 140
  uint32_t m_volFlags = 0;       // 144: 0x400000 NTFS (times in UTC)
  uint32_t m_carried148[2] = {}; // 148
  TPCString m_name;              // the volume's display name
  TPCFolderLoc m_rootFolder;

  // Clears the block and the members; answers 0.
  int Reset();
};

}  // namespace hostio
