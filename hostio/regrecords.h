// The wire records of registry hives and system-database files as backup
// items: an enumeration entry and an item record for each (WIRE.md).
#pragma once

#include <cstdint>

#include "hostio/api.h"
#include "hostio/fileloc.h"
#include "hostio/pcstring.h"

namespace hostio {

// Hive kinds.
enum : uint32_t { kHiveUser = 0, kHiveUserClasses = 1, kHiveMachine = 2 };
// Item flag: the restore takes effect at the next boot.
constexpr uint32_t kItemAtNextBoot = 0x1000000;
// Result of an enumeration past its last entry.
constexpr int kEnumEnd = -1024;

// Each record: Reset zeroes the block (not the padding) and clears the
// members, answering 0; NetStoreSize is the wire size; NetExport answers
// the size written or -3103 (nothing written); NetImport answers the stored
// size, or -3102 / a member's failure, logged, leaving the record unchanged.

// A hive found on a machine.
struct HIO_API RegFileInfo {
  int32_t m_result = 0;  // 0, a result code, -1024 after the last
  uint32_t m_size = 0;
  uint32_t m_hiveKind = 0;
  TPCString m_aSubkey;  // below HKEY_USERS or HKEY_LOCAL_MACHINE
  TPCFileLoc m_aOrigFileLoc;  // the hive's file

  int Reset();
  int NetStoreSize() const;
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);
};

// A hive being saved or restored.
struct HIO_API RegFData {
  int32_t m_result = 0;
  uint32_t m_flags = 0;  // kItemAtNextBoot; 8: the data received did not match the size
  uint32_t m_size = 0;   // of the saved hive file
  uint32_t m_reserved = 0;
  uint32_t m_hiveKind = 0;
  TPCString m_aSubkey;
  TPCFileLoc m_aOrigFileloc;

  int Reset();
  int NetStoreSize() const;
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);
};

// System-database file kinds.
enum : uint32_t {
  kDbExpiryToken = 0,
  kDbLocations = 1,
  kDbDatabase = 2,
  kDbLog = 3,
  kDbDynamic = 4,
  kDbComPlus = 5,
};

// A file of a database backup.
struct HIO_API Win2DbFileInfo {
  int32_t m_result = 0;
  uint64_t m_size = 0;
  uint32_t m_fileKind = 0;
  uint16_t m_kindChar = 0;  // the type unit before the name; '%' the patch file
  uint16_t m_padding = 0;   // carried as it is
  TPCString m_filePath;

  int Reset();
  int NetStoreSize() const;
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);
};

// A database file being backed up or restored.
struct HIO_API Win2DbFData {
  int32_t m_result = 0;
  uint32_t m_flags = 0;  // kItemAtNextBoot
  uint64_t m_size = 0;
  uint64_t m_transferred = 0;
  uint32_t m_fileKind = 0;
  uint16_t m_kindChar = 0;
  uint16_t m_padding = 0;  // carried as it is
  TPCString m_filePath;

  int Reset();
  int NetStoreSize() const;
  int NetExport(void* dest, int size) const;
  int NetImport(const void* src, int size);
};

}  // namespace hostio
