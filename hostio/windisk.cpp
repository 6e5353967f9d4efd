// Volume roots: naming, validity, serial number and comparison.
#include "hostio/windisk.h"

#include "hostio/fileloc.h"
#include "hostio/folderloc.h"
#include "hostio/internal.h"

namespace hostio {

int TWinDisk::Set(const TPCString* path) {
  const TPCString& p = *path;
  short n = p.Length();
  short c = p.FindChar(u'\\');
  TPCString root;
  if (c == 0) {
    if (n < 2 || p[1] != u'\\') return -1102;
    short s = p.FindChar(u'\\', 2);
    if (s < 0 || s == 2) {
      DebugLogf(3, "TWinDisk::Set: no volume name");
      return -1102;
    }
    short t = p.FindChar(u'\\', short(s + 1));
    if (t < 0 && s + 1 < n) root = p;
    else if (t > s + 1 && t < n) root = p.Left(short(t + 1));
    else {
      DebugLogf(3, "TWinDisk::Set: no volume name");
      return -1102;
    }
  } else {
    if (n < 2 || p[1] != u':' || !UIsCharAlpha(p[0])) {
      DebugLogf(3, "TWinDisk::Set: not a drive letter nor UNC name");
      return -1102;
    }
    if (c < 0 && n == 2) root = p;
    else if (c == 2) root = p.Left(3);
    else {
      DebugLogf(3, "TWinDisk::Set: not a drive letter nor UNC name");
      return -1102;
    }
  }
  root.AddTrailingBackslash();
  m_rootpath = root;
  return 0;
}

int TWinDisk::Set(const TPCFolderLoc* folder) { return Set(&folder->Path()); }

int TWinDisk::Set(const TPCFileLoc* file) { return Set(&file->Path()); }

int TWinDisk::GetPath(TPCString* out) const {
  *out = m_rootpath;
  return 0;
}

int TWinDisk::IsValid(int requireSerial) const {
  const TPCString& p = m_rootpath;
  short n = p.Length();
  if (n < 2) return 0;
  short c = p.FindChar(u'\\');
  bool valid;
  if (c != 0) {
    valid = p[1] == u':' && UIsCharAlpha(p[0]) && ((c < 0 && n == 2) || (c == 2 && n == 3));
  } else {
    short s = n > 1 && p[1] == u'\\' ? p.FindChar(u'\\', 2) : -1;
    short t = s > 2 ? p.FindChar(u'\\', short(s + 1)) : -1;
    valid = s > 2 && ((t < 0 && s + 1 < n) || (t > s + 1 && n == t + 1));
  }
  if (valid && requireSerial) {
    uint32_t serial;
    valid = UGetVolumeInformation(&m_rootpath, nullptr, &serial, nullptr, nullptr) == 0;
  }
  return valid;
}

int TWinDisk::GetSerialNo(uint32_t* serial) const {
  int err = UGetVolumeInformation(&m_rootpath, nullptr, serial, nullptr, nullptr);
  return err ? MapAndLogErr(&m_rootpath, "TWinDisk::GetSerialNo: UGetVolumeInformation failed", err)
             : 0;
}

int TWinDisk::NetExport(void* dest, int size) const {
  return LocationNetExport(m_rootpath, NetStoreSize(), dest, size);
}

int TWinDisk::NetImport(const void* src, int size) {
  return LocationNetImport(&m_rootpath, src, size, "TWinDisk::NetImport - elsize %d, sz %d",
                           "TWinDisk::NetImport (m_rootpath) - elsize %d, sz %d");
}

bool TWinDisk::operator==(const TWinDisk& other) const {
  return m_rootpath.Compare(other.m_rootpath, 0) == 0;
}

bool TWinDisk::operator==(const TPCFolderLoc& folder) const {
  TWinDisk other;
  return other.Set(&folder) == 0 && *this == other;
}

}  // namespace hostio
