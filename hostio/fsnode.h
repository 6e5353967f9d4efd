// File, folder, transfer, scan and volume records filled by the Windows layer,
// and their wire forms (WIRE.md).
#pragma once

#include <cstdint>

#include "hostio/api.h"
#include "hostio/folderloc.h"
#include "hostio/pcstring.h"
#include "hostio/windisk.h"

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
  // The status-change time (UTC file time, in either mode) from a listing where the
  // volume keeps one, else 0. Not in the wire form: a record from the wire has 0.
  uint64_t m_changed = 0;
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

// A file's or a folder's information; each travels as its node.
struct HIO_API VPcFsFileInfo {
  VPcFsNodeInfo m_info;
  // Leaves the node as it is (it is reset when constructed); answers 0.
  int Reset() { return 0; }
};
struct HIO_API VPcFsDirInfo {
  VPcFsNodeInfo m_info;
  int Reset() { return 0; }
};

// One file or stream item of a transfer.
struct HIO_API VPcFsFileData {
  enum { kResult = 0, kFlags = 3 };  // words of m_block
  enum { kFlagFolderItself = 4 };    // the item is m_parFolder, not m_name in it
  uint32_t m_block[13] = {};         // word 0 result code, word 3 flags, others carried
  TPCString m_name;
  TPCFolderLoc m_parFolder;
  TPCString m_streamName;            // the data stream's name
  uint32_t m_streamId = 0;

  int Reset();
  // Wire form: 60 + the sizes of m_name, m_parFolder and m_streamName.
  int NetStoreSize() const;
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);
};

// A folder-scan request: word 0 carries the scan's result back, words 1 to 4
// are the requester's own.
struct HIO_API PcFsVolDirScan {
  uint32_t m_block[5] = {};
  TPCFolderLoc m_folder;

  int Reset();
  // Wire form: 24 + the folder's size.
  int NetStoreSize() const;
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);
};

// A scan result: word 0 the entry's 1-based number, words 1 to 4 the request's.
struct HIO_API PcFsVolNodeScan {
  uint32_t m_block[5] = {};
  TPCFolderLoc m_parFolder;
  VPcFsNodeInfo m_node;

  int Reset();
  // Wire form: 24 + the sizes of the folder and the node.
  int NetStoreSize() const;
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);
};

// Volume information: the leading block (its byte offsets in the comments),
// then the members.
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
  TPCString m_vname;             // the volume label
  TPCString m_name;              // the volume's display name
  TPCString m_username;          // the user the volume belongs to or is connected as
  TPCFolderLoc m_sysFolder;      // the Windows folder, on the system volume
  TPCFolderLoc m_rootFolder;
  TWinDisk m_vol;

  // Clears the block and the members; answers 0.
  int Reset();
  // Wire form: 160 + the six members' sizes.
  int NetStoreSize() const;
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);
};

// A named volume: words 0 and 1 of the block survive Reset.
struct HIO_API PcFsVolData {
  uint32_t m_block[5] = {};
  TPCString m_name;
  TWinDisk m_vol;

  int Reset();
  // Wire form: 24 + the sizes of m_name and m_vol.
  int NetStoreSize() const;
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);
};

// What identifies a volume. With a serial number, == compares that alone;
// without one, == holds when any of total bytes, flags, cluster size or
// label match and != when any of them differs (so the two may both hold).
struct HIO_API TPcFsUniqueVolAttrib {
  uint32_t m_serial = 0;
  uint64_t m_totalBytes = 0;
  uint32_t m_volFlags = 0;
  uint32_t m_clusterSize = 0;
  TPCString m_vname;
  TWinDisk m_vol;

  int Reset();
  // Takes the identifying fields of info.
  TPcFsUniqueVolAttrib& operator=(const PcFsVolInfo& info);
  bool operator==(const TPcFsUniqueVolAttrib& other) const;
  bool operator!=(const TPcFsUniqueVolAttrib& other) const;
  bool operator==(const PcFsVolInfo& info) const;
  bool operator!=(const PcFsVolInfo& info) const;
};

}  // namespace hostio
