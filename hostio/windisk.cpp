// Volumes: naming, validity, kind, flags, label, sizes, information record
// and the enumeration of drive letters.
#include "hostio/windisk.h"

#include <atomic>

#include "hostio/fileloc.h"
#include "hostio/folderloc.h"
#include "hostio/fsnode.h"
#include "hostio/internal.h"
#include "hostio/netrecords.h"
#include "hostio/privileges.h"
#include "hostio/runtime.h"
#include "windows/winfiles.h"
#include "windows/winreg.h"
#include "windows/winsvc.h"
#include "windows/shell.h"

namespace hostio {

int TWinDisk::Set(const TPCString* path) {
  const TPCString& p = *path;
  short n = p.Length();
  short c = p.FindChar(u'\\');
  TPCString root;
  if (c == 0) {
    if (n < 2 || p[1] != u'\\') return -1102;
    short s = p.FindChar(u'\\', 2);
    // Index 2 would mean an empty server name, as in \\\share.
    if (s < 0 || s == 2) {
      DebugLogf(3, "TWinDisk::Set: no volume name");
      return -1102;
    }
    short t = p.FindChar(u'\\', short(s + 1));
    // Without a further backslash the share name runs to the end of the path and must hold at
    // least one character. With one, t > s + 1 rejects an empty share such as \\srv\\x.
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
    // The first backslash has to come right after the colon, so a drive-relative path such as
    // C:dir is refused rather than taken for the root of C.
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

// Stricter than Set: nothing may follow the root, though the trailing backslash may be missing.
// With requireSerial the system must also answer a volume query, so a well-formed root still fails
// when the volume cannot be read.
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
    // When a backslash follows the share name it must be the last character, hence n == t + 1.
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

namespace {

// Linux keeps no modification date for a volume: the time of the query stands in,
// made to grow at every query (even where the clock does not) so that no rescan
// takes the volume for unchanged. Local time unless utc.
uint64_t QueryTime(int utc) {
  // One value serves all volumes and threads, so two queries never get the same UTC time, even on
  // different volumes.
  static std::atomic<uint64_t> last{0};
  FILETIME clock;
  GetSystemTimeAsFileTime(&clock);
  const uint64_t now = (uint64_t(clock.dwHighDateTime) << 32) | clock.dwLowDateTime;
  uint64_t prev = last.load(), next = 0;
  // A failed exchange loads the current value into prev, so next is worked out again from what
  // another thread stored. With last at 1000 and the clock also at 1000, the result is 1001.
  do {
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  if (utc) return next;
  const FILETIME in{DWORD(next), DWORD(next >> 32)};
  FILETIME out;
  // If the conversion to local time fails, the UTC value is returned instead.
  return FileTimeToLocalFileTime(&in, &out) ? (uint64_t(out.dwHighDateTime) << 32) | out.dwLowDateTime : next;
}

// The first four bits are drive kinds, compared with what UGetDriveType reports. The others are
// added to the same flag word from the volume query or by the methods here, so the two groups must
// not overlap.
constexpr uint32_t kRemovable = 0x1, kFixed = 0x2, kRemote = 0x4, kCdrom = 0x8;
constexpr uint32_t kSubst = 0x20, kSizesUnknown = 0x4000, kNtfs = 0x400000, kOtherFs = 0x10000000;
constexpr int kMediaTypesBytes = 480;  // 20 geometry records of 24 bytes

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }

// The text of s from its last backslash on (all of it without one).
TPCString AfterLastBackslash(const TPCString& s) {
  // Starting at -1 makes the count equal the whole length when there is no backslash. In
  // \\srv\data the last one is at 5 of 10 characters, so Right(4) gives data. A text ending in a
  // backslash gives an empty result, so callers strip it first.
  short at = -1;
  for (short i = 0; i < s.Length(); ++i)
    if (s[i] == u'\\') at = i;
  return s.Right(short(s.Length() - at - 1));
}

// Whether text holds one of the super-floppy names, ASCII case ignored.
bool NamesSuperFloppy(const TPCString& text) {
  for (const char16_t* name : {u"SuperDisk", u"LS-120", u"Travel"}) {
    TPCString n(name);
    if (text.FindSubstring(n, 0, 0) >= 0) return true;
  }
  return false;
}

// A string value of key of at most 256 units, empty when it cannot be read.
TPCString RegText(HKEY key, const char16_t* name) {
  TPCString n(name), value;
  uint32_t type = 0, size = 256;
  if (URegQueryValueEx(key, &n, nullptr, &type, &value, &size, 1) != 0) value.Clear();
  return value;
}

// Calls visit(key) for each subkey of key (closed after).
template <class F>
void EachSubkey(HKEY key, F visit) {
  TPCString name;
  for (uint32_t i = 0;; ++i) {
    // The length is both input and output of the call, so it has to be set to the buffer size
    // again for each subkey.
    uint32_t length = 256;
    // Any error ends the walk, including the ordinary one after the last subkey. A subkey that
    // merely cannot be opened is skipped below. Since subkeys are found by index, visit must not
    // add or delete any at this level.
    if (URegEnumKeyEx(key, i, &name, &length, nullptr, nullptr, nullptr, nullptr) != 0) return;
    HKEY sub = nullptr;
    if (URegOpenKeyEx(key, &name, 0, KEY_READ, &sub) != 0) continue;
    visit(sub);
    URegCloseKey(sub);
  }
}

// 95/98: a key at \HKEY_LOCAL_MACHINE\Enum\*\*\* describes a super-floppy
// drive holding letter.
bool SuperFloppy95(char16_t letter) {
  TPCString enumName(u"Enum");
  HKEY root = nullptr;
  if (URegOpenKeyEx(HKEY_LOCAL_MACHINE, &enumName, 0, KEY_READ, &root) != 0) return false;
  bool found = false;
  // The three nested walks match the three levels under Enum.
  EachSubkey(root, [&](HKEY bus) {
    EachSubkey(bus, [&](HKEY model) {
      EachSubkey(model, [&](HKEY device) {
        // EachSubkey cannot be stopped early, so once a match is found the remaining devices
        // return here. Without this test a later device could set found back to false.
        if (found || !NamesSuperFloppy(RegText(device, u"DeviceDesc"))) return;
        TPCString assigned = RegText(device, u"CurrentDriveLetterAssignment");
        found = assigned.Length() > 0 && Upper(assigned[0]) == Upper(letter);
      });
    });
  });
  URegCloseKey(root);
  return found;
}

}  // namespace

// Zero-based: A is 0, C is 2. A UNC root starts with a backslash and gives -1, which callers use
// as the sign of a volume without a letter. Some of the 95/98 helpers take this number as it is,
// others a one-based drive, so check which before adding a call.
int TWinDisk::getDriveNum() const {
  if (m_rootpath.Length() < 1) return -1;
  char16_t c = Upper(m_rootpath[0]);
  return c >= u'A' && c <= u'Z' ? c - u'A' : -1;
}

int TWinDisk::GetDeviceNumber(uint32_t* out) const {
  *out = uint32_t(getDriveNum());
  return 0;
}

int TWinDisk::GetName(TPCString* out) const {
  int err = UGetVolumeInformation(&m_rootpath, out, nullptr, nullptr, nullptr);
  return err ? MapAndLogErr(&m_rootpath, "TWinDisk::GetName: UGetVolumeInformation failed", err) : 0;
}

int TWinDisk::SetLabel(const TPCString* label) {
  int err = USetVolumeLabel(&m_rootpath, label);
  return err ? MapAndLogErr(&m_rootpath, "TWinDisk::SetLabel: USetVolumeLabel failed", err) : 0;
}

namespace {

// A failed size question: 50 is expected (and not logged) where the system
// has no UNC free-space call.
int StatsFailure(const TPCString* root, const char* message, int err) {
  // Everything else is logged. GetInfo asks the same support question before it tolerates a failed
  // size query on a network volume.
  if (err == 50 && !UDiskStatsUNCSupport()) return MapWindowsError(err);
  return MapAndLogErr(root, message, err);
}

}  // namespace

// Total, used and free are each optional and are written only after the query succeeds; used is
// derived as total minus free.
int TWinDisk::GetStats(uint64_t* total, uint64_t* used, uint64_t* free, uint32_t* blockSize) const {
  uint64_t t = 0, f = 0;
  int failedInEx = 0;
  int err = UGetDiskStats(&m_rootpath, &t, &f, blockSize, &failedInEx);
  if (err)
    return StatsFailure(&m_rootpath,
                        failedInEx ? "TWinDisk::GetStats: UGetDiskStats failed in GetDiskFreeSpaceEx"
                                   : "TWinDisk::GetStats: UGetDiskStats failed in GetDiskFreeSpace",
                        err);
  if (total) *total = t;
  if (free) *free = f;
  if (used) *used = t - f;
  return 0;
}

int TWinDisk::GetBlockSize(uint32_t* out) const {
  int err = UGetDiskStats(&m_rootpath, nullptr, nullptr, out, nullptr);
  return err ? StatsFailure(&m_rootpath, "TWinDisk::GetBlockSize: UGetDiskFreeSpace failed", err) : 0;
}

// The output is set even on failure. If the drive type is unknown it holds only kOtherFs; if just
// the volume query fails, the drive kind is kept and kOtherFs added.
int TWinDisk::GetFlags(uint32_t* out, int withVolumeInfo) const {
  unsigned kind = 0;
  int err = UGetDriveType(&m_rootpath, &kind);
  if (err) {
    *out = kOtherFs;
    return MapAndLogErr(&m_rootpath, "TWinDisk::GetFlags: UGetDriveType failed", err);
  }
  *out = kind;
  if (!withVolumeInfo) return 0;
  uint32_t fs = 0;
  err = UGetVolumeInformation(&m_rootpath, nullptr, nullptr, nullptr, &fs);
  if (err) {
    *out |= kOtherFs;
    return MapAndLogErr(&m_rootpath, "TWinDisk::GetFlags: UGetVolumeInformation failed", err);
  }
  *out |= fs;
  return 0;
}

// Fills the record in stages, and an early return leaves in place what was gathered so far.
// m_incomplete stays 1 until names, flags, user and sizes are all in, so a caller can tell a
// partial record from a full one.
int TWinDisk::GetInfo(PcFsVolInfo* info) const {
  info->Reset();
  const HIOHostFacts& facts = HostFacts();
  info->m_nt = uint32_t(facts.nt);
  info->m_ntServer = uint32_t(facts.ntServer);
  info->m_osMajor = facts.major;
  info->m_osMinor = facts.minor;
  info->m_incomplete = 1;
  if (!IsValid(0)) return -1102;
  info->m_vol = *this;
  info->m_rootFolder.Set(this);

  unsigned kind = 0;
  int err = UGetDriveType(&m_rootpath, &kind);
  if (err) return MapWindowsError(err);
  // Stored now so that the drive kind survives if the volume query below fails; the full flags
  // replace it later.
  info->m_volFlags = kind;
  uint32_t working = 0;
  err = UGetVolumeInformation(&m_rootpath, &info->m_vname, &info->m_serial, &info->m_maxNameLength, &working);
  if (err) return MapAndLogErr(&m_rootpath, "TWinDisk::GetInfo: UGetVolumeInformation failed", err);
  // The working flags collect what is learned beyond the drive kind and are merged with it only
  // once the user name is known.
  if (UIsDriveSubst(&m_rootpath)) working |= kSubst;

  const bool remote = kind & kRemote;
  if (remote) {
    TPCString share;
    int netErr = 0;
    // A UNC root already names its share; a drive letter has to be resolved to one. The connection
    // is asked for with the bare letter and colon, without the backslash.
    if (getDriveNum() < 0) {
      share = m_rootpath;
      share.RemoveTrailingBackslash();
    } else {
      TPCString letter = m_rootpath.Left(2);
      netErr = UNetGetConnection(&letter, &share);
    }
    if (!netErr && share.FindChar(u'\\') >= 0) info->m_vname = AfterLastBackslash(share);
    // A network volume has no serial of its own: its root names it.
    info->m_serial = PCHashBlock(reinterpret_cast<const unsigned char*>(m_rootpath.Data()),
                                 2 * m_rootpath.Length());
    // Reported only here so that the serial is filled in even when the connection could not be
    // resolved.
    if (netErr) return MapWindowsError(netErr);
  }
  // For a share whose name starts with a dot the local user name is used; other network volumes
  // get the user of the connection through GetUser.
  if (remote && info->m_vname.Length() > 0 && info->m_vname[0] == u'.') {
    UGetUserName(&info->m_username);
  } else if ((err = GetUser(&info->m_username)) != 0) {
    return err;
  }
  info->m_volFlags = kind | working;
  if (info->m_volFlags & kNtfs) {
    TProcessToken token;
    if (token.EnablePrivileges(kTokenBackup)) info->m_volFlags |= 0x8000;
    if (token.EnablePrivileges(kTokenRestore)) info->m_volFlags |= 0x10000;
  }
  info->m_name = info->m_vname;

  err = GetStats(&info->m_totalBytes, &info->m_usedBytes, &info->m_freeBytes, &info->m_clusterSize);
  // Where the system cannot give sizes for a network volume, the record is still completed:
  // GetStats wrote no totals, and the flag says they are unknown. Any other failure ends the call
  // with the record incomplete.
  if (err == -1012 && remote && !UDiskStatsUNCSupport()) info->m_volFlags |= kSizesUnknown;
  else if (err) return err;

  int locked = 0;
  IsLocked(&locked);
  // IsLocked answers 0 for every volume, so in practice a CD-ROM drive is what sets this.
  info->m_locked = (kind & kCdrom) ? 1 : uint32_t(locked);
  info->m_incomplete = 0;

  TPCFolderLoc windows;
  if (windows.SetToWindows() == 0) {
    TPCString win = windows.Path(), root = m_rootpath;
    win.MakeUpper();
    root.MakeUpper();
    info->m_sysVolume = win.Left(root.Length()) == root ||
                        (root.Length() == win.Length() + 1 && root.Left(win.Length()) == win);
  }
  info->m_removable = (kind & kRemovable) ? 1 : 0;
  int ejectable = 0;
  IsEjectable(&ejectable, info->m_volFlags);
  info->m_ejectable = uint32_t(ejectable);
  info->m_word92 = 0;
  int empty = 0;
  IsEmpty(&empty);
  info->m_empty = uint32_t(empty);
  info->m_cdromOrNetwork = (kind & (kCdrom | kRemote)) ? 1 : 0;
  info->m_cdrom = (kind & kCdrom) ? 1 : 0;
  info->m_network = remote ? 1 : 0;
  info->m_disk = (kind & (kRemovable | kFixed)) && !(info->m_locked && info->m_removable) ? 1 : 0;

  // The order matters, since each later match overrides the earlier ones. A substituted letter on
  // a fixed disk first gets 0 and then 7, and the volume holding the Windows folder ends as 1
  // whatever its kind.
  if (kind & kFixed) info->m_volKind = 0;
  if (kind & kRemovable) {
    int floppy = 0;
    // The result is ignored on purpose of the default: floppy is 0 when the query fails, which
    // gives kind 5.
    IsFloppy(&floppy, nullptr);
    info->m_volKind = floppy ? 3 : 5;
  }
  if (working & kSubst) info->m_volKind = 7;
  if (kind & kCdrom) info->m_volKind = 4;
  if (remote) info->m_volKind = 6;
  if (info->m_sysVolume) {
    info->m_volKind = 1;
    info->m_sysFolder = windows;
  }

  // NTFS volumes use UTC and the rest local time. The same value goes to QueryTime and to the
  // three date calls, so that the modification time and its marking agree.
  const int utc = (info->m_volFlags & kNtfs) ? 1 : 0;
  info->m_modified = QueryTime(utc);
  intSetValid(&info->m_created, utc);
  intSetValid(&info->m_modified, utc);
  intSetValid(&info->m_thirdDate, utc);

  TIME_ZONE_INFORMATION zone;
  DWORD id = GetTimeZoneInformation(&zone);
  // Biases are minutes to add to local time to get UTC. With a zone bias of -60 and a daylight
  // bias of -60, summer gives m_bias -120 while m_standardBias is -60.
  if (id == TIME_ZONE_ID_DAYLIGHT) info->m_bias = zone.Bias + zone.DaylightBias;
  else if (id == TIME_ZONE_ID_STANDARD) info->m_bias = zone.Bias + zone.StandardBias;
  if (id != TIME_ZONE_ID_INVALID) info->m_standardBias = zone.Bias + zone.StandardBias;
  return 0;
}

// Opens the drive as a device; the caller closes the handle. Without exclusive it asks for no
// access rights, which is enough to query the device. With exclusive it serves removable and
// CD-ROM drives only: a fixed disk gets INVALID_HANDLE_VALUE with nothing logged, and so do Lock,
// IsBusy and the others built on it.
void* TWinDisk::openAsNtDevice(int exclusive) const {
  const int drive = getDriveNum();
  if (drive < 0) return INVALID_HANDLE_VALUE;
  DWORD access = 0, share = FILE_SHARE_WRITE;
  if (exclusive) {
    unsigned kind = 0;
    int err = UGetDriveType(&m_rootpath, &kind);
    if (err) {
      MapAndLogErr(&m_rootpath, "TWinDisk::openAsNtDevice: UGetDriveType failed", err);
      return INVALID_HANDLE_VALUE;
    }
    if (kind == kRemovable) access = GENERIC_READ | GENERIC_WRITE;
    else if (kind == kCdrom) access = GENERIC_READ;
    else return INVALID_HANDLE_VALUE;
    // Opening shares both ways even here, as Windows requires for a volume handle. Exclusive use
    // comes from the FSCTL_LOCK_VOLUME that Lock sends afterwards.
    share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  }
  // For drive 2 this is \\.\C: with no trailing backslash; with one, the name would mean the root
  // folder instead of the volume.
  const char16_t name[] = {u'\\', u'\\', u'.', u'\\', char16_t(u'A' + drive), u':', 0};
  HANDLE h = CreateFileW(name, access, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) MapAndLogErr(&m_rootpath, "TWinDisk::openAsNtDevice: CreateFile failed", LastErr());
  return h;
}

// Returns -1 when the drive cannot be asked, with the outputs already at 0, so callers may ignore
// the result and read that as no floppy.
int TWinDisk::IsFloppy(int* floppy, int* superFloppy) const {
  *floppy = 0;
  if (superFloppy) *superFloppy = 0;
  if (!IsNT()) {
    const int drive = getDriveNum();
    if (drive < 0 || !IsFloppy95(drive)) return -1;
    *floppy = !SuperFloppy95(char16_t(u'A' + drive));
    return 0;
  }
  HANDLE h = openAsNtDevice(0);
  if (h == INVALID_HANDLE_VALUE) return -1;
  unsigned char types[kMediaTypesBytes] = {};
  DWORD returned = 0;
  // The type field occupies bytes 8 to 11 of a record, so at least 12 bytes must have come back
  // before it is read.
  const bool read = DeviceIoControl(h, IOCTL_DISK_GET_MEDIA_TYPES, nullptr, 0, types, sizeof types, &returned, nullptr) &&
                    returned >= 12;
  if (read) {
    const uint32_t media = GetLE32(types + 8);  // the first record's media type
    // Types 1 to 10 count as a floppy and 13 as a super-floppy; any other type leaves both answers
    // at 0.
    if (media >= 1 && media <= 10) *floppy = 1;
    else if (media == 13 && superFloppy) *superFloppy = 1;
  }
  CloseHandle(h);
  return read ? 0 : -1;
}

// Flags of 0 mean that the caller has none, and the drive kind is then queried. GetInfo passes its
// own flags to spare that call.
int TWinDisk::IsEjectable(int* out, uint32_t flags) const {
  if (flags == 0) GetFlags(&flags, 0);
  *out = (flags & (kRemovable | kCdrom)) ? 1 : 0;
  uint8_t map[16] = {};
  // On 95/98 the drive map refines a yes, using a one-based drive number. If the map cannot be
  // read, the answer from the drive kind stands.
  if (*out && !IsNT() && GetDriveMapInfo95(getDriveNum() + 1, map)) *out = (map[2] & 0x08) ? 1 : 0;
  return 0;
}

int TWinDisk::IsEmpty(int* out) const {
  TPCFolderLoc root;
  root.Set(this);
  void* search = nullptr;
  VPcFsNodeInfo node;
  *out = root.StartFind(&search, &node, 1) != 0 ? 1 : 0;
  root.EndFind(&search);
  return 0;
}

int TWinDisk::IsLocked(int* out) const {
  *out = 0;
  return 0;
}

namespace {

// A device control without data; boolean.
bool Control(HANDLE h, DWORD code) {
  DWORD returned = 0;
  return DeviceIoControl(h, code, nullptr, 0, nullptr, 0, &returned, nullptr) != 0;
}

// Allows (prevent 0) or prevents the removal of the media; boolean.
bool MediaRemoval(HANDLE h, bool prevent) {
  unsigned char in = prevent ? 1 : 0;
  DWORD returned = 0;
  return DeviceIoControl(h, IOCTL_STORAGE_MEDIA_REMOVAL, &in, 1, nullptr, 0, &returned, nullptr) != 0;
}

constexpr int kLockTries = 5;
constexpr DWORD kLockPauseMs = 400, kEjectPauseMs = 2000;

}  // namespace

// On NT it finds out by trying: a volume in use refuses the lock, and a lock that succeeds is
// dropped at once. A drive that cannot be opened exclusively, such as a fixed disk, reports 0. On
// 95/98 one open file on the drive is enough.
int TWinDisk::IsBusy() const {
  if (!IsNT()) {
    unsigned char path[260] = {};
    return EnumOpenFiles95(getDriveNum() + 1, path, 0, 0) ? 1 : 0;
  }
  HANDLE h = openAsNtDevice(1);
  if (h == INVALID_HANDLE_VALUE) return 0;
  const bool busy = !Control(h, FSCTL_LOCK_VOLUME);
  if (!busy) Control(h, FSCTL_UNLOCK_VOLUME);
  CloseHandle(h);
  return busy;
}

// On NT the handle in *out carries the lock and stays open even when all tries fail, so the caller
// must pass it to Unlock either way. On 95/98 *out is not written, so it should be initialized
// before the call. Level and permissions matter only there.
int TWinDisk::Lock(void** out, uint32_t level, uint32_t permissions) {
  const int drive = getDriveNum();
  if (IsNT()) {
    *out = openAsNtDevice(1);
    if (*out == INVALID_HANDLE_VALUE) return -1;
  } else if (drive < 0) {
    return -1;
  }
  for (int i = 0; i < kLockTries; ++i) {
    if (IsNT() ? Control(*out, FSCTL_LOCK_VOLUME) : DoLockUnlockVolume95(drive, 1, int(level), int(permissions)))
      return 0;
    // Five tries with 400 ms after each make a refused lock take about 2 seconds.
    Sleep(kLockPauseMs);
  }
  return -1;
}

int TWinDisk::Unlock(void* handle) {
  if (!IsNT()) DoLockUnlockVolume95(getDriveNum(), 0, 0, 0);
  else if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);  // closing ends the lock
  return 0;
}

int TWinDisk::Eject() {
  if (!IsNT()) {
    if (TryShellEject(&m_rootpath)) return -1;
    Sleep(kEjectPauseMs);
    return 0;
  }
  Sleep(kEjectPauseMs);
  // Preset because Lock may leave it untouched. If the device cannot be opened, the controls below
  // fail on this value and the error is reported from the first checked one.
  void* h = INVALID_HANDLE_VALUE;
  Lock(&h, 1, 1);  // ejected even when the lock or the dismount fails
  Control(h, FSCTL_DISMOUNT_VOLUME);
  int err = 0;
  // Removal has to be allowed before the eject is requested; if that fails, the eject is not
  // tried. Unlock runs in both cases and closes the handle.
  if (!MediaRemoval(h, false))
    err = MapAndLogErr(&m_rootpath, "TWinDisk::Eject: DeviceIoControl can't change media removal", LastErr());
  else if (!Control(h, IOCTL_STORAGE_EJECT_MEDIA))
    err = MapAndLogErr(&m_rootpath, "TWinDisk::Eject: DeviceIoControl can't eject media", LastErr());
  Unlock(h);
  return err;
}

// Hands the work to the shell's format dialog, which runs until the user is done. The label
// argument is not used. Cancelling gives the same -1110 as a failed format.
int TWinDisk::Format(void* owner, const TPCString*) {
  const int drive = getDriveNum();
  if (drive < 0) return -1102;
  HWND window = owner ? static_cast<HWND>(owner) : GetActiveWindow();
  const DWORD result = SHFormatDrive(window, UINT(drive), SHFMT_ID_DEFAULT, SHFMT_OPT_FULL);
  if (result == SHFMT_ERROR || result == SHFMT_CANCEL || result == SHFMT_NOFORMAT) {
    DebugLogf(6, "TVol::Format: SHFormatDrive %s failed, winerr = %~d, err = %~d", &m_rootpath, int(result), -1110);
    return -1110;
  }
  return 0;
}

int TWinDisk::MakeEjectable(int flag) {
  bool done;
  if (IsNT()) {
    HANDLE h = openAsNtDevice(1);
    // The sense is turned round: MediaRemoval takes prevent, so a flag of 0 forbids removal and
    // any other value allows it.
    done = h != INVALID_HANDLE_VALUE && MediaRemoval(h, flag == 0);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  } else {
    int count = 0;
    done = getDriveNum() >= 0 && DoLockUnlockMedia95(getDriveNum(), flag ? 1 : 0, &count);
  }
  return done ? 0 : -1102;
}

// Each output is optional. On 95/98 the call returns 0 without writing any of them, so callers
// should preset the values.
int TWinDisk::GetScsiInfo(uint32_t* port, uint32_t* path, uint32_t* target, uint32_t* lun) const {
  if (!IsNT()) return 0;
  HANDLE h = openAsNtDevice(1);
  if (h == INVALID_HANDLE_VALUE)
    return MapAndLogErr(&m_rootpath, "TVol::GetScsiInfo: openAsNtDevice can't open device", LastErr());
  // The SCSI_ADDRESS structure starts with its own length as a 4-byte little-endian number, here
  // 8, followed by one byte each for port, path, target and unit.
  unsigned char address[8] = {8, 0, 0, 0};
  DWORD returned = 0;
  int err = 0;
  if (!DeviceIoControl(h, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, address, sizeof address, &returned, nullptr)) {
    err = MapAndLogErr(&m_rootpath, "TVol::GetScsiInfo: DeviceIoControl can't get scsi info", LastErr());
  } else if (returned != sizeof address) {
    err = MapAndLogErr(&m_rootpath, "TVol::GetScsiInfo: did not return sizeof(SCSI_ADDRESS) bytes %d",
                       int(returned));
  } else {
    if (port) *port = address[4];
    if (path) *path = address[5];
    if (target) *target = address[6];
    if (lun) *lun = address[7];
  }
  CloseHandle(h);
  return err;
}

int TWinDisk::GetConnInfo(TNetResource* out) const {
  out->m_displayType = 3;  // a share
  out->m_usage = 1;        // connectable
  out->m_remoteName = m_rootpath;
  unsigned kind = 0;
  // The tests run left to right: the length guards the index, and kind is read only after a
  // successful query. A UNC root, a local drive or a failed query keeps the root as remote name
  // and returns 0.
  if (m_rootpath.Length() < 2 || m_rootpath[1] != u':' || UGetDriveType(&m_rootpath, &kind) || kind != kRemote)
    return 0;
  TPCString letter = m_rootpath.Left(2);
  int err = UNetGetConnection(&letter, &out->m_remoteName);
  return err ? MapAndLogErr(&m_rootpath, "TWinDisk::GetConnInfo: UNetGetConnection failed", err) : 0;
}

// The root changes only after a successful connection and is taken directly from the resource,
// without the checks of Set.
int TWinDisk::Connect(TNetResource* res, const TPCString* user, const TPCString* password) {
  int err = res->Connect(user, password);
  if (err) return err;
  m_rootpath = res->m_remoteName;
  m_rootpath.AddTrailingBackslash();
  return 0;
}

int TWinDisk::Disconnect(int force) {
  int err = m_netResource.Disconnect(force);
  if (!err) Reset();
  return err;
}

// Local drives report the logged-on user; network volumes report the user the connection was made
// with, which may differ.
int TWinDisk::GetUser(TPCString* out) const {
  unsigned kind = 0;
  int err = UGetDriveType(&m_rootpath, &kind);
  if (err) return MapAndLogErr(&m_rootpath, "TWinDisk::GetUser: UGetDriveType failed", err);
  if (kind != kRemote) {
    UGetUserName(out);
    return 0;
  }
  err = UNetGetUser(&m_rootpath, out);
  return err ? MapAndLogErr(&m_rootpath, "TWinDisk::GetUser: UNetGetUser failed", err) : 0;
}

// Takes a snapshot of the drive letters, with bit 0 for A; drives added later do not show up. An
// empty mask is a system error if one is recorded, otherwise -1001 for no drives. Must run before
// NextEnum.
int TWinDiskEnum::StartEnum() {
  m_count = 0;
  m_mask = GetLogicalDrives();
  if (m_mask) return 0;
  DWORD err = GetLastError();
  return err ? MapWindowsError(int(err)) : -1001;
}

// Shifts the mask until a set bit has passed, counting in m_count. With C and D present the mask
// is binary 1100: the first call shifts three times and yields C, the next once and yields D, and
// the third finds 0 and returns -1024. The check for 0 also keeps the loop from running forever.
int TWinDiskEnum::NextEnum(TWinDisk* out) {
  if (m_mask == 0) return -1024;
  bool present = false;
  while (!present) {
    present = m_mask & 1;
    m_mask >>= 1;
    ++m_count;
  }
  const char16_t root[] = {char16_t(u'A' + m_count - 1), u':', u'\\', 0};
  TPCString r(root);
  return out->Set(&r);
}

// Compares the roots as text, so a mapped letter and the UNC name of the same share are different
// volumes.
bool TWinDisk::operator==(const TWinDisk& other) const {
  return m_rootpath.Compare(other.m_rootpath, 0) == 0;
}

// The folder is first reduced to its volume root by Set; a folder whose path has no usable root
// equals no volume.
bool TWinDisk::operator==(const TPCFolderLoc& folder) const {
  TWinDisk other;
  return other.Set(&folder) == 0 && *this == other;
}

}  // namespace hostio
