// TWinDisk: a Windows volume named by its root, X:\ or \\server\share\.
// Only naming, validity, the serial number and comparison live here so far.
#pragma once

#include <cstdint>

#include "hostio/api.h"
#include "hostio/pcstring.h"

namespace hostio {

class TPCFileLoc;
class TPCFolderLoc;

class HIO_API TWinDisk {
 public:
  TWinDisk() = default;
  TWinDisk(const TWinDisk& other) = default;
  TWinDisk& operator=(const TWinDisk& other) = default;

  // Takes the volume root of path (X:\ from X:\folder, \\srv\sh\ from
  // \\srv\sh\folder), always with a trailing backslash. 0, or -1102 when the
  // path names no volume (logged at level 3).
  int Set(const TPCString* path);
  // Set from the location's path.
  int Set(const TPCFolderLoc* folder);
  int Set(const TPCFileLoc* file);
  // Copies the root into out; answers 0.
  int GetPath(TPCString* out) const;
  const TPCString& Root() const { return m_rootpath; }
  // Takes root as it is, unchecked (for validity tests of a bare path).
  void SetRootPath(const TPCString& root) { m_rootpath = root; }
  // Boolean: the root has the form of a volume root; with requireSerial the
  // volume must also answer its serial number.
  int IsValid(int requireSerial) const;
  // The volume's serial number; a mapped and logged error on failure.
  int GetSerialNo(uint32_t* serial) const;
  void Reset() { m_rootpath.Clear(); }
  // Roots equal without regard to case.
  bool operator==(const TWinDisk& other) const;
  bool operator!=(const TWinDisk& other) const { return !(*this == other); }
  // The volume the folder lies on is this one (false when it names none).
  bool operator==(const TPCFolderLoc& folder) const;
  bool operator!=(const TPCFolderLoc& folder) const { return !(*this == folder); }

  // Wire form (WIRE.md): the total, then the root as a TPCString.
  int NetStoreSize() const { return 4 + m_rootpath.NetStoreSize(); }
  // The bytes written, or -3103 (nothing written) when size is below the total.
  int NetExport(void* dest, int size) const;
  // The stored total, or -3102 (logged) when short or malformed.
  int NetImport(const void* src, int size);

 private:
  TPCString m_rootpath;
};

}  // namespace hostio
