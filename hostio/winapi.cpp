// The Windows API layer: the calls whose form differs between Windows 95/98
// and NT go through here. Members answer Windows error codes (0: success).
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "hostio/fsnode.h"
#include "hostio/internal.h"
#include "hostio/runtime.h"
#include "windows/shell.h"
#include "windows/winfiles.h"
#include "windows/winsys.h"

namespace hostio {

namespace {


// Win32 access rights for hostio's access word.
DWORD TranslateAccess(unsigned word) {
  // Bits add up independently: 0x3 gives GENERIC_READ | GENERIC_WRITE, and 0 gives no rights at
  // all. Either of the bits 0x10 and 0x20 asks for READ_CONTROL. Bits above 0x200 are dropped
  // without an error.
  DWORD a = 0;
  if (word & 0x1) a |= GENERIC_READ;
  if (word & 0x2) a |= GENERIC_WRITE;
  if (word & 0x4) a |= WRITE_OWNER;
  if (word & 0x8) a |= WRITE_DAC;
  if (word & 0x30) a |= READ_CONTROL;
  if (word & 0x40) a |= FILE_READ_ATTRIBUTES;
  if (word & 0x80) a |= FILE_WRITE_ATTRIBUTES;
  if (word & 0x100) a |= FILE_READ_EA;
  if (word & 0x200) a |= FILE_WRITE_EA;
  return a;
}

// The high half is widened before the shift; shifting the 32-bit value itself by 32 would be
// undefined. High 1 and low 2 give 0x100000002, which Split takes apart again.
uint64_t Join(const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }
FILETIME Split(uint64_t v) { return FILETIME{DWORD(v), DWORD(v >> 32)}; }

// Zero stands for "no time" and must stay zero: converted, it would turn into a time zone offset
// and pass for a real date. If the conversion fails, the UTC value comes back unchanged.
uint64_t ToLocal(uint64_t utc) {
  if (!utc) return 0;
  FILETIME in = Split(utc), out;
  return FileTimeToLocalFileTime(&in, &out) ? Join(out) : utc;
}

// Matches exactly "." and "..", so ordinary names that begin with a dot, such as ".x" or "...",
// still count as entries.
bool IsDots(const char16_t* n) {
  return n[0] == u'.' && (n[1] == 0 || (n[1] == u'.' && n[2] == 0));
}

// A find entry, wide on NT and ANSI on 95/98, as wide data.
bool FindNextEither(HANDLE h, WIN32_FIND_DATAW* w) {
  if (IsNT()) return FindNextFileW(h, w);
  WIN32_FIND_DATAA a;
  if (!FindNextFileA(h, &a)) return false;
  // Both find records share one layout up to cFileName, so that part is copied as raw bytes. The
  // names after it differ in character width and have to be converted.
  memcpy(w, &a, offsetof(WIN32_FIND_DATAA, cFileName));
  // The limits 259 and 13 are one less than the 260 and 14 units the two arrays hold, which leaves
  // room for the terminator.
  AnsiToWide(a.cFileName, -1, w->cFileName, 259);
  AnsiToWide(a.cAlternateFileName, -1, w->cAlternateFileName, 13);
  // The ANSI entry gives no change time. Zeroing the field keeps intFindDataToNodeInfo from
  // reading whatever the caller's record held before.
  w->ftChangeTime = FILETIME{};
  return true;
}

}  // namespace

// Assigning a freshly built object returns the fields to their defaults, so a record can be reused
// without keeping values from an earlier file. It cannot fail; the 0 fits the other calls.
int VPcFsNodeInfo::Reset() {
  *this = VPcFsNodeInfo();
  return 0;
}

// Falls back in steps: the user's locale, then the system's, then 1033 (0x0409, US English), so
// callers get a non-zero locale.
uint32_t GetDefaultLCID() {
  LCID id = GetUserDefaultLCID();
  if (!id) id = GetSystemDefaultLCID();
  return id ? id : 1033;
}

int PathFixup(const TPCString* in, TPCString* out) {
  if (!IsNT()) {
    *out = *in;
    return 0;
  }
  // The length is tested before the units are read, so empty and one-unit paths match neither form
  // and fall through to the plain copy.
  const bool unc = in->Length() >= 2 && (*in)[0] == u'\\' && (*in)[1] == u'\\';
  const bool drive = !unc && in->Length() >= 2 && UIsCharAlpha((*in)[0]) && (*in)[1] == u':';
  // The prefix must not push the path's end past the limit.
  if ((unc && in->Length() + 6 > TPCString::kMaxUnits) || (drive && in->Length() + 4 > TPCString::kMaxUnits)) {
    // The output is emptied so that a caller who overlooks the 206 does not go on with a stale
    // path.
    out->Clear();
    return 206;  // ERROR_FILENAME_EXCED_RANGE
  }
  if (unc) {
    // Mid(1) drops one of the two leading backslashes, so \\srv\d becomes the 7 units of \\?\UNC
    // followed by \srv\d. That is a net growth of 6, the figure in the length check above; a drive
    // path grows by the 4 units of \\?\.
    TPCString t(u"\\\\?\\UNC");
    t += in->Mid(1, short(in->Length() - 1));
    *out = t;
  } else if (drive) {
    *out = u"\\\\?\\" + *in;
  } else {
    *out = *in;
  }
  return 0;
}

// NT tests the UTF-16 unit directly. On 95/98 the character is first converted to one ANSI byte;
// the buffer starts zeroed, so a conversion that writes nothing tests 0, which is not a letter.
int UIsCharAlpha(char16_t ch) {
  if (IsNT()) return IsCharAlphaW(ch);
  char c[2] = {0, 0};
  WideToAnsi(&ch, 1, c, 1);
  return IsCharAlphaA(c[0]);
}

// The access argument uses hostio's own bits and goes through TranslateAccess, while share,
// disposition and flags are plain Win32 values. On every failure *handle is INVALID_HANDLE_VALUE,
// also when the path was too long to try.
int UCreateFile(HANDLE* handle, const TPCString* path, unsigned access, uint32_t share,
                void* security, uint32_t disposition, uint32_t flags) {
  TPCString p;
  if (int err = PathFixup(path, &p)) {
    *handle = INVALID_HANDLE_VALUE;
    return err;
  }
  // The Ansi temporary lives until the end of this full expression, so its pointer stays valid
  // during the call. Taking c_str() into a variable beforehand would leave it dangling.
  HANDLE h = IsNT() ? CreateFileW(p.Data(), TranslateAccess(access), share, security, disposition,
                                  flags, nullptr)
                    : CreateFileA(Ansi(&p).c_str(), TranslateAccess(access), share, security,
                                  disposition, flags, nullptr);
  *handle = h;
  return h == INVALID_HANDLE_VALUE ? LastErr() : 0;
}

// Read *attributes only after a 0. A failed query sets it to 0, but a path that PathFixup rejects
// returns 206 and leaves it as it was.
int UGetFileAttributes(const TPCString* path, unsigned* attributes) {
  TPCString p;
  if (int err = PathFixup(path, &p)) return err;
  DWORD a = IsNT() ? GetFileAttributesW(p.Data()) : GetFileAttributesA(Ansi(&p).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    *attributes = 0;
    return LastErr();
  }
  *attributes = a;
  return 0;
}

int USetFileAttributes(const TPCString* path, unsigned attributes) {
  TPCString p;
  if (int err = PathFixup(path, &p)) return err;
  BOOL ok = IsNT() ? SetFileAttributesW(p.Data(), attributes)
                   : SetFileAttributesA(Ansi(&p).c_str(), attributes);
  return ok ? 0 : LastErr();
}

int UCreateDirectory(const TPCString* path) {
  TPCString p;
  if (int err = PathFixup(path, &p)) return err;
  BOOL ok = IsNT() ? CreateDirectoryW(p.Data(), nullptr) : CreateDirectoryA(Ansi(&p).c_str(), nullptr);
  return ok ? 0 : LastErr();
}

// The path goes to the system as given, without PathFixup. The same holds for the delete, move and
// copy calls below, so a caller who needs the long-path form on NT must pass it already prefixed.
int URemoveDirectory(const TPCString* path) {
  BOOL ok = IsNT() ? RemoveDirectoryW(path->Data()) : RemoveDirectoryA(Ansi(path).c_str());
  return ok ? 0 : LastErr();
}

int UDeleteFile(const TPCString* path) {
  BOOL ok = IsNT() ? DeleteFileW(path->Data()) : DeleteFileA(Ansi(path).c_str());
  return ok ? 0 : LastErr();
}

int UMoveFile(const TPCString* from, const TPCString* to) {
  BOOL ok = IsNT() ? MoveFileW(from->Data(), to->Data())
                   : MoveFileA(Ansi(from).c_str(), Ansi(to).c_str());
  return ok ? 0 : LastErr();
}

// A null target is allowed: with the delay-until-reboot flag Windows then deletes the file at the
// next start. Windows 95/98 do not implement this call, so it fails there.
int UMoveFileEx(const TPCString* from, const TPCString* to, uint32_t flags) {
  BOOL ok;
  // The null target is sorted out before any conversion, so no Ansi object is built from it.
  if (IsNT()) ok = MoveFileExW(from->Data(), to ? to->Data() : nullptr, flags);
  else if (to) ok = MoveFileExA(Ansi(from).c_str(), Ansi(to).c_str(), flags);
  else ok = MoveFileExA(Ansi(from).c_str(), nullptr, flags);
  return ok ? 0 : LastErr();
}

int UCopyFile(const TPCString* from, const TPCString* to, int failIfExists) {
  BOOL ok = IsNT() ? CopyFileW(from->Data(), to->Data(), failIfExists)
                   : CopyFileA(Ansi(from).c_str(), Ansi(to).c_str(), failIfExists);
  return ok ? 0 : LastErr();
}

// Drops the fraction and raises odd seconds to the next even one: 3.7 s becomes 4 s, while 4.9 s
// also becomes 4 s. FAT stores modification times in the same two-second steps.
void intMakeEven(uint64_t* time) {
  uint64_t seconds = *time / 10000000ull;
  if (seconds & 1) ++seconds;
  *time = seconds * 10000000ull;
}

// File times count units of 100 ns, so 10,000,000 of them make a second; the integer division cuts
// off the rest.
void intTruncateToSecond(uint64_t* time) { *time = *time / 10000000ull * 10000000ull; }

// Fills in a time only when it is zero; a time already present is left alone.
void intSetValid(uint64_t* time, int toUtc) {
  if (*time) return;
  // DOS date 0x21, time 0: 1980-01-01 00:00:00.
  const uint64_t k1980 = 119600064000000000ull;
  // The constant is 138,426 days after 1601-01-01, times 86,400 seconds, times 10,000,000. It is
  // taken as local time: with toUtc it is converted, and without toUtc, or when the conversion
  // fails, it is stored as it stands.
  FILETIME local = Split(k1980), utc;
  *time = toUtc && LocalFileTimeToFileTime(&local, &utc) ? Join(utc) : k1980;
}

// With keepUtc zero the created, modified and accessed times become local and the modified time is
// rounded to even seconds. m_changed keeps the value from the find data in both modes.
void intFindDataToNodeInfo(const WIN32_FIND_DATAW* data, VPcFsNodeInfo* info, int keepUtc) {
  info->m_attributes = data->dwFileAttributes;
  info->m_created = Join(data->ftCreationTime);
  info->m_modified = Join(data->ftLastWriteTime);
  info->m_accessed = Join(data->ftLastAccessTime);
  info->m_changed = Join(data->ftChangeTime);
  if (!keepUtc) {
    info->m_created = ToLocal(info->m_created);
    info->m_modified = ToLocal(info->m_modified);
    info->m_accessed = ToLocal(info->m_accessed);
    // Rounding comes after the conversion to local time, so it is the stored local value that has
    // even seconds.
    intMakeEven(&info->m_modified);
  }
  // The high half is widened before the shift, so sizes of 4 GB and more survive: high 1 and low 0
  // give 4,294,967,296.
  uint64_t size = (uint64_t(data->nFileSizeHigh) << 32) | data->nFileSizeLow;
  info->m_size1 = info->m_size2 = size;
  info->m_name = data->cFileName;
  info->m_altname = data->cAlternateFileName;
}

// Works in two ways. With a null handle it looks up one entry and closes the search itself. With a
// handle it starts a listing that skips "." and "..", to be continued with UFindNextFile. On
// failure the handle is set to null, not to INVALID_HANDLE_VALUE.
int UFindFirstFile(HANDLE* handle, const TPCString* pattern, VPcFsNodeInfo* info, int keepUtc) {
  TPCString p;
  if (int err = PathFixup(pattern, &p)) {
    if (handle) *handle = nullptr;
    return err;
  }
  WIN32_FIND_DATAW w;
  HANDLE h;
  if (IsNT()) {
    h = FindFirstFileW(p.Data(), &w);
  } else {
    WIN32_FIND_DATAA a;
    h = FindFirstFileA(Ansi(&p).c_str(), &a);
    if (h != INVALID_HANDLE_VALUE) {
      memcpy(&w, &a, offsetof(WIN32_FIND_DATAA, cFileName));
      AnsiToWide(a.cFileName, -1, w.cFileName, 259);
      AnsiToWide(a.cAlternateFileName, -1, w.cAlternateFileName, 13);
      w.ftChangeTime = FILETIME{};
    }
  }
  if (h == INVALID_HANDLE_VALUE) {
    // The error code is fetched first, before another system call can replace it.
    int err = LastErr();
    if (handle) *handle = nullptr;
    return err;
  }
  // A single lookup takes the first match as it is, even "."; UGetVolumeInformation relies on this
  // merely to learn whether the root can be read.
  if (!handle) {
    intFindDataToNodeInfo(&w, info, keepUtc);
    FindClose(h);
    return 0;
  }
  *handle = h;
  // UFindNextFile skips the remaining dot entry and also cleans up at the end. A folder without
  // entries therefore returns ERROR_NO_MORE_FILES here, with the search closed and *handle null.
  if (IsDots(w.cFileName)) return UFindNextFile(handle, info, keepUtc);
  intFindDataToNodeInfo(&w, info, keepUtc);
  return 0;
}

// Closes the search itself on any error, including the normal end of the list, and sets *handle to
// null. The caller calls FindClose only when it stops early.
int UFindNextFile(HANDLE* handle, VPcFsNodeInfo* info, int keepUtc) {
  WIN32_FIND_DATAW w;
  for (;;) {
    if (!FindNextEither(*handle, &w)) {
      // The code must be read before FindClose, which may overwrite the thread's last error.
      int err = LastErr();
      FindClose(*handle);
      *handle = nullptr;
      return err;
    }
    if (!IsDots(w.cFileName)) break;
  }
  intFindDataToNodeInfo(&w, info, keepUtc);
  return 0;
}

// Fills the same record from an open handle, plus volume serial, link count and file index.
// m_name, m_altname and m_changed stay as they were. The modified time is not rounded, so 3 s here
// can stand beside 4 s from a find call for the same file.
int UGetFileInformationByHandle(HANDLE handle, VPcFsNodeInfo* info, int keepUtc) {
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(handle, &bi)) return LastErr();
  info->m_attributes = bi.dwFileAttributes;
  info->m_created = Join(bi.ftCreationTime);
  info->m_modified = Join(bi.ftLastWriteTime);
  info->m_accessed = Join(bi.ftLastAccessTime);
  if (!keepUtc) {
    info->m_created = ToLocal(info->m_created);
    info->m_modified = ToLocal(info->m_modified);
    info->m_accessed = ToLocal(info->m_accessed);
  }
  info->m_volSerial = bi.dwVolumeSerialNumber;
  info->m_size1 = info->m_size2 = (uint64_t(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
  info->m_links = bi.nNumberOfLinks;
  // Together with the volume serial this index identifies the file on its machine, so two hard
  // links to one file show the same pair.
  info->m_fileIndex = (uint64_t(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  return 0;
}

// Opens with the strictest sharing first and relaxes step by step, but only on a sharing
// violation; any other result, success included, is returned at once. For read access 0x1 the
// order is: read sharing, read and write sharing, then both again with write access added.
int UBackupOpenRead(HANDLE* handle, const TPCString* path, unsigned access, uint32_t flags) {
  const uint32_t rw = FILE_SHARE_READ | FILE_SHARE_WRITE;
  // On NT, backup semantics allow folders to be opened and let the backup privilege override file
  // permissions. On 95/98 the caller's flags are left out altogether.
  uint32_t openFlags = IsNT() ? flags | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN
                              : FILE_FLAG_SEQUENTIAL_SCAN;
  // Only the plain read and write bits are kept on 95/98; the others ask for NT security and
  // attribute rights.
  if (!IsNT()) access &= 0x3;
  auto attempt = [&](unsigned a, uint32_t share) {
    return UCreateFile(handle, path, a, share, nullptr, OPEN_EXISTING, openFlags);
  };
  // Sharing only reading keeps writers out, so the contents hold still during the backup. The
  // retries with rw accept a file that others may be changing.
  int err = attempt(access, FILE_SHARE_READ);
  if (err != int(ERROR_SHARING_VIOLATION)) return err;
  // A request for both rights has nothing left to add, so wider sharing is its last try. Without
  // the read bit alone, as with 0x2, no retry is made and the violation is returned.
  if ((access & 0x3) == 0x3) return attempt(access, rw);
  if ((access & 0x3) != 0x1) return err;
  err = attempt(access, rw);
  if (err != int(ERROR_SHARING_VIOLATION)) return err;
  err = attempt(access | 0x2, FILE_SHARE_READ);
  if (err != int(ERROR_SHARING_VIOLATION)) return err;
  return attempt(access | 0x2, rw);
}

// Share mode 0 keeps everyone else out until the file is closed. Without openExisting the file
// must not exist yet: CREATE_NEW refuses to overwrite one.
int UBackupOpenWrite(HANDLE* handle, const TPCString* path, unsigned access, int openExisting,
                     uint32_t flags) {
  uint32_t disposition = openExisting ? OPEN_EXISTING : CREATE_NEW;
  if (IsNT())
    return UCreateFile(handle, path, access, 0, nullptr, disposition,
                       flags | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN);
  // On 95/98 the caller's access and flags are replaced by plain read and write access and the
  // sequential hint.
  return UCreateFile(handle, path, 0x3, 0, nullptr, disposition, FILE_FLAG_SEQUENTIAL_SCAN);
}

namespace {

using BackupCall = BOOL (*)(HANDLE, uint8_t*, DWORD, DWORD*, BOOL, BOOL, void**);

// Ends a BackupRead or BackupWrite sequence. Windows frees the context only through a call with
// the abort argument set, so skipping this leaks it. Context and position are cleared even when
// that call fails. On 95/98 there is no such context, and nothing is touched.
int BackupAbort(BackupCall call, const char16_t* text, HANDLE handle, void** context,
                uint64_t* position, TPCString* message) {
  if (!IsNT()) return 0;
  uint8_t buffer[64] = {};
  DWORD done = 0;
  // The 1 is the abort argument and the 0 the security one; in an abort call no data is
  // transferred, so the small buffer merely fills the parameter.
  int err = call(handle, buffer, sizeof buffer, &done, 1, 0, context) ? 0 : LastErr();
  if (err && message) *message = text;
  *context = nullptr;
  *position = 0;
  return err;
}

}  // namespace

int UBackupAbortRead(HANDLE handle, void** context, uint64_t* position, TPCString* message) {
  return BackupAbort(BackupRead, u"BackupRead failed", handle, context, position, message);
}

int UBackupAbortWrite(HANDLE handle, void** context, uint64_t* position, TPCString* message) {
  return BackupAbort(BackupWrite, u"BackupWrite failed", handle, context, position, message);
}

// Answers one bit per type, so callers can test against a mask of several. An unknown type or
// missing root gives 0 and error 15 (ERROR_INVALID_DRIVE).
int UGetDriveType(const TPCString* root, unsigned* kind) {
  UINT t = IsNT() ? GetDriveTypeW(root->Data()) : GetDriveTypeA(Ansi(root).c_str());
  switch (t) {
    case DRIVE_REMOVABLE: *kind = 0x1; return 0;
    case DRIVE_FIXED: *kind = 0x2; return 0;
    case DRIVE_REMOTE: *kind = 0x4; return 0;
    case DRIVE_CDROM: *kind = 0x8; return 0;
    case DRIVE_RAMDISK: *kind = 0x10; return 0;
    default: *kind = 0; return 15;
  }
}

int UGetVolumeInformation(const TPCString* root, TPCString* label, uint32_t* serial,
                          uint32_t* maxNameLength, uint32_t* flags) {
  // The numbers are zeroed up front and filled in at the very end, so after an error they read 0.
  // The label is written on success only.
  if (serial) *serial = 0;
  if (maxNameLength) *maxNameLength = 0;
  if (flags) *flags = 0;
  TPCString r(*root);
  r.AddTrailingBackslash();
  VPcFsNodeInfo probe;
  TPCString all = r + u"*.*";
  // Reading the root first brings out a drive that is not ready or cannot be reached. An empty
  // root is no failure, hence the two errors let through below.
  int err = UFindFirstFile(nullptr, &all, &probe, 1);
  if (err != 0 && err != int(ERROR_NO_MORE_FILES) && err != int(ERROR_FILE_NOT_FOUND)) return err;
  DWORD ser = 0, maxLen = 0, fsFlags = 0;
  TPCString lab, fs;
  if (IsNT()) {
    BOOL ok = GetVolumeInformationW(r.Data(), lab.GetBuffer(MAX_PATH), MAX_PATH, &ser, &maxLen,
                                    &fsFlags, fs.GetBuffer(MAX_PATH), MAX_PATH);
    // The error code is taken before the string buffers are released, so that nothing in between
    // can change it.
    err = ok ? 0 : LastErr();
    lab.ReleaseBuffer(0);
    fs.ReleaseBuffer(0);
  } else {
    BOOL ok = GetVolumeInformationA(Ansi(&r).c_str(), lab.GetBufferAnsi(MAX_PATH), MAX_PATH, &ser,
                                    &maxLen, &fsFlags, fs.GetBufferAnsi(MAX_PATH), MAX_PATH);
    err = ok ? 0 : LastErr();
    lab.ReleaseBufferAnsi();
    fs.ReleaseBufferAnsi();
  }
  if (err) return err;
  if (label) *label = lab;
  if (serial) *serial = ser;
  if (maxNameLength) *maxNameLength = maxLen;
  if (flags) {
    // The result combines feature bits with exactly one file system bit. A volume named FAT that
    // only preserves case gives 0x100100; an unknown name gives 0x10000000.
    uint32_t f = 0;
    if (fsFlags & FS_CASE_PRESERVED_NAMES) f |= 0x100;
    if (fsFlags & FS_CASE_IS_SENSITIVE) f |= 0x200;
    if (fsFlags & FS_UNICODE_STORED_ON_DISK) f |= 0x400;
    if (fsFlags & FS_PERSISTENT_ACLS) f |= 0x800;
    if (fsFlags & 0x10) f |= 0x1000;      // FS_FILE_COMPRESSION
    if (fsFlags & 0x8000) f |= 0x2000;    // FS_VOL_IS_COMPRESSED
    // The names compared below are in capitals, so a driver that reports lower case still matches.
    fs.MakeUpper();
    if (fs == u"FAT") f |= 0x100000;
    else if (fs == u"FAT32") f |= 0x200000;
    else if (fs == u"NTFS") f |= 0x400000;
    else if (fs.FindSubstring(TPCString(u"NWCOMP"), 0, 1) == 0) f |= 0x800000;
    else if (fs.FindSubstring(TPCString(u"CDFS"), 0, 1) == 0) f |= 0x1000000;
    else f |= 0x10000000;
    *flags = f;
  }
  return 0;
}

int USetVolumeLabel(const TPCString* root, const TPCString* label) {
  BOOL ok = IsNT() ? SetVolumeLabelW(root->Data(), label->Data())
                   : SetVolumeLabelA(Ansi(root).c_str(), Ansi(label).c_str());
  return ok ? 0 : LastErr();
}

int UDiskStatsUNCSupport() { return IsNT() && RunTimeLinking().GetDiskFreeSpaceExW != nullptr; }

// Takes total and free bytes from GetDiskFreeSpaceEx where it is bound, and the block size from
// the older call. With the newer call, free means what the calling user may use, which a disk
// quota can make smaller than the space left on the disk.
int UGetDiskStats(const TPCString* path, uint64_t* total, uint64_t* free, uint32_t* blockSize,
                  int* failedInEx) {
  using ExW = BOOL (*)(const char16_t*, uint64_t*, uint64_t*, uint64_t*);
  using ExA = BOOL (*)(const char*, uint64_t*, uint64_t*, uint64_t*);
  uint64_t t = 0, f = 0;
  if (total) *total = 0;
  if (free) *free = 0;
  *blockSize = 0;
  // Set to 1 until the first stage is over. After an error, 1 means GetDiskFreeSpaceEx failed, and
  // 0 means the older call did.
  if (failedInEx) *failedInEx = 1;
  const TRunTimeLinking& rt = RunTimeLinking();
  bool ex = true;
  BOOL ok = 1;
  if (IsNT() && rt.GetDiskFreeSpaceExW)
    ok = reinterpret_cast<ExW>(rt.GetDiskFreeSpaceExW)(path->Data(), &f, &t, nullptr);
  else if (!IsNT() && rt.GetDiskFreeSpaceExA)
    ok = reinterpret_cast<ExA>(rt.GetDiskFreeSpaceExA)(Ansi(path).c_str(), &f, &t, nullptr);
  else
    ex = false;
  if (!ok) return LastErr();
  if (ex) {
    if (total) *total = t;
    if (free) *free = f;
  }
  if (failedInEx) *failedInEx = 0;
  // The older call is made even after a successful first one, because GetDiskFreeSpaceEx reports
  // no sector or cluster sizes.
  DWORD sectors = 0, bytes = 0, freeClusters = 0, clusters = 0;
  if (IsNT()) {
    ok = GetDiskFreeSpaceW(path->Data(), &sectors, &bytes, &freeClusters, &clusters);
  } else if (ex && path->Length() > 0 && (*path)[0] == u'\\') {
    sectors = 1, bytes = 512;  // a UNC root: 95/98 has no cluster geometry for it
  } else {
    ok = GetDiskFreeSpaceA(Ansi(path).c_str(), &sectors, &bytes, &freeClusters, &clusters);
  }
  // If this stage fails after the first succeeded, total and free already hold valid figures while
  // *blockSize stays 0.
  if (!ok) return LastErr();
  *blockSize = sectors * bytes;
  // The widening must come before the product: 32,768-byte blocks times 131,072 clusters is
  // 4,294,967,296, which would wrap to 0 in 32 bits.
  if (!ex) {
    if (total) *total = uint64_t(*blockSize) * clusters;
    if (free) *free = uint64_t(*blockSize) * freeClusters;
  }
  return 0;
}

namespace {

// Fetches a path of at most MAX_PATH units: 0, the error, or 87 when longer.
// NT calls wide(buffer, size), 95/98 ansi(buffer, size).
template <class Wide, class Narrow>
int FetchPath(TPCString* out, Wide wide, Narrow ansi) {
  // The system calls return the length without terminator on success and the needed size when the
  // buffer is too small. A path of 259 units fits and gives 259; one of 260 units gives 261, so it
  // is emptied and answered with 87.
  DWORD n;
  if (IsNT()) {
    char16_t* b = out->GetBuffer(MAX_PATH);
    b[0] = 0;
    n = wide(b, MAX_PATH);
    if (n == 0 || n > MAX_PATH) b[0] = 0;
    out->ReleaseBuffer(0);
  } else {
    char* b = out->GetBufferAnsi(MAX_PATH);
    b[0] = 0;
    n = ansi(b, MAX_PATH);
    if (n == 0 || n > MAX_PATH) b[0] = 0;
    out->ReleaseBufferAnsi();
  }
  if (n == 0) return LastErr();
  return n > MAX_PATH ? 87 : 0;
}

}  // namespace

// The two lambdas even out the argument order: GetCurrentDirectory and GetTempPath take the size
// first, the system and Windows folder calls take the buffer first.
int UGetCurrentDirectory(TPCString* path) {
  return FetchPath(
      path, [](char16_t* b, DWORD n) { return GetCurrentDirectoryW(n, b); },
      [](char* b, DWORD n) { return GetCurrentDirectoryA(n, b); });
}

int UGetSystemDirectory(TPCString* path) {
  return FetchPath(
      path, [](char16_t* b, DWORD n) { return DWORD(GetSystemDirectoryW(b, n)); },
      [](char* b, DWORD n) { return DWORD(GetSystemDirectoryA(b, n)); });
}

int UGetTempPath(TPCString* path) {
  return FetchPath(
      path, [](char16_t* b, DWORD n) { return GetTempPathW(n, b); },
      [](char* b, DWORD n) { return GetTempPathA(n, b); });
}

// Replaces the last part of the path by the name stored on disk, so its capitals match the folder
// entry. If the lookup fails, the path from the system call stands and the result is still 0.
int UGetWindowsDirectory(TPCString* path) {
  int err = FetchPath(
      path, [](char16_t* b, DWORD n) { return DWORD(GetWindowsDirectoryW(b, n)); },
      [](char* b, DWORD n) { return DWORD(GetWindowsDirectoryA(b, n)); });
  if (err) return err;
  VPcFsNodeInfo info;
  if (UFindFirstFile(nullptr, path, &info, 1) == 0) {
    // Searches backward from the last unit. For C:\WINNT the backslash is at 2, so Left(3) keeps
    // "C:\" and the found name follows.
    short at = path->FindChar(u'\\', short(path->Length() - 1), -1);
    if (at >= 0) *path = path->Left(short(at + 1)) + info.m_name;
  }
  return 0;
}

int USetCurrentDirectory(const TPCString* path) {
  BOOL ok = IsNT() ? SetCurrentDirectoryW(path->Data()) : SetCurrentDirectoryA(Ansi(path).c_str());
  return ok ? 0 : LastErr();
}

// With the number 0 Windows picks an unused name and also creates the empty file, so the caller
// has a file to delete or overwrite. Windows uses just the first three characters of the prefix,
// so names begin with "Cou".
int UGetTempFileName(const TPCString* folder, TPCString* path) {
  UINT n;
  if (IsNT()) {
    char16_t* b = path->GetBuffer(MAX_PATH);
    b[0] = 0;
    n = GetTempFileNameW(folder->Data(), u"Cour", 0, b);
    if (!n) b[0] = 0;
    path->ReleaseBuffer(0);
  } else {
    char* b = path->GetBufferAnsi(MAX_PATH);
    b[0] = 0;
    n = GetTempFileNameA(Ansi(folder).c_str(), "Cour", 0, b);
    if (!n) b[0] = 0;
    path->ReleaseBufferAnsi();
  }
  return n ? 0 : LastErr();
}

// Works on the text of the path and does not check that the file exists. filePart may be null; it
// becomes empty when the path ends in a backslash or the call fails.
int UGetFullPathName(const TPCString* path, TPCString* fullPath, TPCString* filePart) {
  DWORD n;
  TPCString last;
  if (IsNT()) {
    char16_t* file = nullptr;
    char16_t* b = fullPath->GetBuffer(MAX_PATH);
    b[0] = 0;
    // The file pointer points into b, so the name must be taken out before the buffer is released.
    n = GetFullPathNameW(path->Data(), MAX_PATH, b, &file);
    if (n == 0 || n > MAX_PATH) b[0] = 0;
    else if (file) last = file;
    fullPath->ReleaseBuffer(0);
  } else {
    char* file = nullptr;
    char* b = fullPath->GetBufferAnsi(MAX_PATH);
    b[0] = 0;
    n = GetFullPathNameA(Ansi(path).c_str(), MAX_PATH, b, &file);
    if (n == 0 || n > MAX_PATH) b[0] = 0;
    else if (file) last.AssignAnsi(file);
    fullPath->ReleaseBufferAnsi();
  }
  if (filePart) *filePart = last;
  if (n == 0) return LastErr();
  return n > MAX_PATH ? 87 : 0;
}

int UGetShortPathName(const TPCString* path, TPCString* shortPath) {
  return FetchPath(
      shortPath, [path](char16_t* b, DWORD n) { return GetShortPathNameW(path->Data(), b, n); },
      [path](char* b, DWORD n) { return GetShortPathNameA(Ansi(path).c_str(), b, n); });
}

// Unlike its neighbours this returns the system's character count, not an error code. 0 means
// failure, and a count above MAX_PATH means the text did not fit; expanded is empty in both cases.
int UExpandEnvironmentStrings(const TPCString* source, TPCString* expanded) {
  DWORD n;
  if (IsNT()) {
    char16_t* b = expanded->GetBuffer(MAX_PATH);
    b[0] = 0;
    n = ExpandEnvironmentStringsW(source->Data(), b, MAX_PATH);
    if (n == 0 || n > MAX_PATH) b[0] = 0;
    expanded->ReleaseBuffer(0);
  } else {
    char* b = expanded->GetBufferAnsi(MAX_PATH);
    b[0] = 0;
    n = ExpandEnvironmentStringsA(Ansi(source).c_str(), b, MAX_PATH);
    if (n == 0 || n > MAX_PATH) b[0] = 0;
    expanded->ReleaseBufferAnsi();
  }
  return int(n);
}

// Returns non-zero for success, the opposite of UGetUserName and most calls here.
int UGetComputerName(TPCString* name) {
  TPCString scratch;
  // Null and other addresses in the first 64 KB are not valid objects on Windows. For those the
  // name goes to a scratch string and the caller learns just whether the call succeeded.
  TPCString* out = reinterpret_cast<uintptr_t>(name) < 0x10000 ? &scratch : name;
  DWORD size = 256;
  BOOL ok;
  if (IsNT()) {
    char16_t* b = out->GetBuffer(256);
    b[0] = 0;
    ok = GetComputerNameW(b, &size);
    if (!ok) b[0] = 0;
    out->ReleaseBuffer(0);
  } else {
    char* b = out->GetBufferAnsi(256);
    b[0] = 0;
    ok = GetComputerNameA(b, &size);
    if (!ok) b[0] = 0;
    out->ReleaseBufferAnsi();
  }
  return ok;
}

int UGetUserName(TPCString* name) {
  DWORD size = 256;
  BOOL ok;
  if (IsNT()) {
    char16_t* b = name->GetBuffer(256);
    b[0] = 0;
    ok = GetUserNameW(b, &size);
    if (!ok) b[0] = 0;
    name->ReleaseBuffer(0);
  } else {
    char* b = name->GetBufferAnsi(256);
    b[0] = 0;
    ok = GetUserNameA(b, &size);
    if (!ok) b[0] = 0;
    name->ReleaseBufferAnsi();
  }
  if (ok) return 0;
  int err = LastErr();
  // 122 (ERROR_INSUFFICIENT_BUFFER) becomes 87, the code FetchPath also gives for a text that is
  // too long.
  return err == 122 ? 87 : err;
}

// The function is looked up at run time because Windows 95 and NT 4 lack it. Without it the answer
// is 87 and longPath is left alone; a result that does not fit gives 111 instead, so the two cases
// can be told apart.
int UGetLongPathName(const TPCString* path, TPCString* longPath) {
  using LongPathW = DWORD (*)(const char16_t*, char16_t*, DWORD);
  using LongPathA = DWORD (*)(const char*, char*, DWORD);
  const TRunTimeLinking& rt = RunTimeLinking();
  if (IsNT()) {
    if (!rt.GetLongPathNameW) return 87;
    auto fn = reinterpret_cast<LongPathW>(rt.GetLongPathNameW);
    char16_t* b = longPath->GetBuffer(MAX_PATH);
    DWORD n = fn(path->Data(), b, MAX_PATH);
    if (n == 0 || n > MAX_PATH) b[0] = 0;
    longPath->ReleaseBuffer(0);
    return n == 0 ? LastErr() : n > MAX_PATH ? 111 : 0;
  }
  if (!rt.GetLongPathNameA) return 87;
  auto fn = reinterpret_cast<LongPathA>(rt.GetLongPathNameA);
  char* b = longPath->GetBufferAnsi(MAX_PATH);
  DWORD n = fn(Ansi(path).c_str(), b, MAX_PATH);
  if (n == 0 || n > MAX_PATH) b[0] = 0;
  longPath->ReleaseBufferAnsi();
  return n == 0 ? LastErr() : n > MAX_PATH ? 111 : 0;
}

// A null value deletes the key, and a null key deletes the whole section. Section and file must be
// present, since both are used without a test.
int UWritePrivateProfileString(const TPCString* section, const TPCString* key,
                               const TPCString* value, const TPCString* file) {
  BOOL ok;
  if (IsNT()) {
    ok = WritePrivateProfileStringW(section->Data(), key ? key->Data() : nullptr,
                                    value ? value->Data() : nullptr, file->Data());
  } else {
    Ansi s(section), k(key), v(value), f(file);
    ok = WritePrivateProfileStringA(s.c_str(), key ? k.c_str() : nullptr,
                                    value ? v.c_str() : nullptr, f.c_str());
  }
  return ok ? 0 : LastErr();
}

namespace {

// Folds only ASCII letters; other bytes must match exactly. A text shorter than the prefix fails
// at its terminator, and an empty prefix matches everything.
bool StartsWithAscii(const char* text, const char* prefix) {
  for (; *prefix; ++text, ++prefix) {
    char a = *text, b = *prefix;
    if (a >= 'a' && a <= 'z') a = char(a - 32);
    if (b >= 'a' && b <= 'z') b = char(b - 32);
    if (a != b) return false;
  }
  return true;
}

}  // namespace

int UNetFileEnum(const TPCString* server, const TPCString* basePath, const TPCString* user,
                 uint32_t level, void** buffer, uint32_t preferredSize, uint32_t* entriesRead,
                 uint32_t* total, uint32_t* resume) {
  const TRunTimeLinking& rt = RunTimeLinking();
  if (IsNT()) {
    using Fn = DWORD (*)(const char16_t*, const char16_t*, const char16_t*, DWORD, void**, DWORD,
                         DWORD*, DWORD*, DWORD*);
    if (!rt.nt.NetFileEnum) return 1;
    return int(reinterpret_cast<Fn>(rt.nt.NetFileEnum)(WideOrNull(server), WideOrNull(basePath),
                                                       WideOrNull(user), level, buffer,
                                                       preferredSize, entriesRead, total, resume));
  }
  using Fn = unsigned (*)(const char*, const char*, short, char*, unsigned short, unsigned short*,
                          unsigned short*);
  if (!rt.w9x.NetFileEnum) return 1;
  // The 95/98 call takes a 16-bit size, so a request for 100,000 bytes is cut to 32,767. That
  // branch also delivers level 50 records whatever level was asked for.
  unsigned short size = uint16_t(preferredSize > 32767 ? 32767 : preferredSize);
  char* b = static_cast<char*>(calloc(size ? size : 1, 1));
  *buffer = b;
  unsigned short got = 0, all = 0;
  unsigned err;
  {
    Ansi s(server);
    err = reinterpret_cast<Fn>(rt.w9x.NetFileEnum)(server ? s.c_str() : nullptr, nullptr, 50, b,
                                                   size, &got, &all);
  }
  if (all < got) all = got;
  if (err == 0 && basePath) {
    Ansi base(basePath);
    const FileInfo50* e = reinterpret_cast<const FileInfo50*>(b);
    unsigned outside = 0;
    for (unsigned i = 0; i < got; ++i)
      if (!e[i].pathName || !StartsWithAscii(e[i].pathName, base.c_str())) ++outside;
    got = uint16_t(got - outside);
    all = uint16_t(all - outside);
  }
  *entriesRead = got;
  *total = all;
  return int(err);
}

// The counterpart of the enumeration and share queries here: on 95/98 their buffers come from
// calloc, on NT from the network library. Each must go back to its own allocator, so callers
// should use this call and not free().
int UNetApiBufferFree(void* buffer) {
  if (!IsNT()) {
    free(buffer);
    return 0;
  }
  using Fn = DWORD (*)(void*);
  const TRunTimeLinking& rt = RunTimeLinking();
  return rt.NetApiBufferFree ? int(reinterpret_cast<Fn>(rt.NetApiBufferFree)(buffer)) : 1;
}

int QuerySubstDrive95(const TPCString*) { return 0; }

int UIsDriveSubst(const TPCString* root) {
  if (!IsNT()) return QuerySubstDrive95(root);
  if (root->Length() < 1) return 0;
  // The device name is the bare drive letter and colon, without a backslash, as QueryDosDevice
  // requires.
  char16_t device[3] = {(*root)[0], u':', 0};
  char16_t target[256];
  if (!QueryDosDeviceW(device, target, 256)) return 0;
  return target[0] == u'\\' && target[1] == u'?' && target[2] == u'?' && target[3] == u'\\';
}

}  // namespace hostio

namespace hostio {

namespace {

uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Both null and INVALID_HANDLE_VALUE count as "device not open".
bool DeviceValid() {
  HANDLE h = RunTimeLinking().vwin32;
  return h && h != INVALID_HANDLE_VALUE;
}

// A generic block-device request: 1 when it was made and carry came back clear.
int BlockRequest(uintptr_t ebx, int category, int minor, uintptr_t edx, DIOCRegisters* regs,
                 uintptr_t esi = 0, uintptr_t edi = 0) {
  *regs = DIOCRegisters{};
  // The registers follow the DOS generic IOCTL call: 0x440D in AX, category in CH and minor code
  // in CL. Category 0x08 with minor 0x66 gives 0x0866.
  regs->eax = 0x440D;
  regs->ebx = ebx;
  regs->ecx = uintptr_t((category << 8) | minor);
  regs->edx = edx;
  regs->esi = esi;
  regs->edi = edi;
  // Two things must hold: the device accepted the request, and DOS returned with carry (bit 0 of
  // the flags) clear. After a failure the caller can still read the DOS error from regs->eax.
  return DoIOCTL(regs) == 1 && !(regs->flags & 1);
}

}  // namespace

int DoIOCTL(DIOCRegisters* regs) {
  // Carry is set beforehand, so a request that does not get through, for instance because the
  // device is not open, reads as failed.
  regs->flags = 1;
  if (!DeviceValid()) return 0;
  DWORD done = 0;
  return DeviceIoControl(RunTimeLinking().vwin32, 1, regs, sizeof *regs, regs, sizeof *regs, &done,
                         nullptr)
             ? 1
             : 0;
}

// The drive goes into BL unchanged, so this call, GetDriveMapInfo95 and EnumOpenFiles95 take the
// DOS number, 1 for A:. The lock, eject and floppy calls below count from 0 and add 1 themselves.
int GetMediaID95(int drive, void* mediaId) {
  DIOCRegisters r;
  return BlockRequest(uintptr_t(drive), 0x08, 0x66, Addr(mediaId), &r);
}

int GetDriveMapInfo95(int drive, uint8_t* driveMap) {
  // The first byte tells the system how large the block is, so it must be set before the call, and
  // driveMap must have room for at least 16 bytes.
  driveMap[0] = 16;
  DIOCRegisters r;
  return BlockRequest(uintptr_t(drive), 0x08, 0x6F, Addr(driveMap), &r);
}

// One call answers for one open file, the one at position fileIndex, passed in SI; kind goes along
// in DI.
int EnumOpenFiles95(int drive, void* buffer, uint32_t fileIndex, uint32_t kind) {
  DIOCRegisters r;
  return BlockRequest(uintptr_t(drive), 0x08, 0x6D, Addr(buffer), &r, fileIndex, kind);
}

int DoLockUnlockMedia95(int drive, int operation, int* lockCount) {
  // The first byte carries the operation in, and the second brings the lock count back. *lockCount
  // is written only when the request succeeds.
  uint8_t block[2] = {uint8_t(operation), 0};
  DIOCRegisters r;
  if (BlockRequest(uintptr_t(drive + 1), 0x08, 0x48, Addr(block), &r)) {
    *lockCount = block[1];
    return 1;
  }
  // If the device is not open, carry is set but eax still holds 0x440D, which matches no case
  // below, so the answer is 0 there too.
  if (!(r.flags & 1)) return 0;
  uintptr_t code = r.eax;
  // Some DOS errors count as success because the state asked for already holds: unlocking (1) a
  // drive that is not locked gives 0xB0, and locking (0) one whose count is full gives 0xB4.
  switch (operation) {
    case 2: return code == 0xB0 || code == 1;  // not locked
    case 1: return code == 0xB0;
    case 0: return code == 0xB4;               // lock count exceeded
    default: return 0;
  }
}

int DoLockUnlockVolume95(int drive, int lock, int level, int permissions) {
  DIOCRegisters r;
  // Category 0x48 is the form introduced with FAT32; systems without it refuse, and the older 0x08
  // is tried next. BL holds the drive and BH the lock level: drive 2 (C:) at level 1 gives 0x0103.
  for (int category : {0x48, 0x08}) {
    bool ok = lock ? BlockRequest(uintptr_t(drive + 1) | uintptr_t(level << 8), category, 0x4A,
                                  uintptr_t(permissions), &r)
                   : BlockRequest(uintptr_t(drive + 1), category, 0x6A, 0, &r);
    if (ok) return 1;
  }
  return 0;
}

int DoEject95(int drive) {
  DIOCRegisters r;
  return BlockRequest(uintptr_t(drive + 1), 0x08, 0x49, 0, &r);
}

int IsFloppy95(int drive) {
  if (!DeviceValid()) return 0;
  // The block must go in zeroed, since its first byte is also an input that selects what is
  // reported.
  uint8_t params[128] = {};
  DIOCRegisters r;
  if (!BlockRequest(uintptr_t(drive + 1), 0x08, 0x60, Addr(params), &r)) return 0;
  // Byte 1 is the device type. The listed values are diskette formats; others, such as 5 for a
  // fixed disk, answer 0.
  switch (params[1]) {
    case 0: case 1: case 2: case 3: case 4: case 7: case 9: return 1;
    default: return 0;
  }
}

}  // namespace hostio

namespace hostio {

// Each item begins with its own size in bytes, and a size of 0 ends the list. The last item
// therefore yields null and not a pointer to the terminator, so a loop can stop on null.
const SHITEMID* GetNextItemID(const SHITEMID* list) {
  if (!list || list->cb == 0) return nullptr;
  auto next = reinterpret_cast<const SHITEMID*>(reinterpret_cast<const uint8_t*>(list) + list->cb);
  return next->cb == 0 ? nullptr : next;
}

// The name comes in one of three forms: a separate wide string, an offset counted from the start
// of the item, or text inside the record. A wide string is not freed here; that stays with the
// caller. An unknown type leaves text unchanged.
void StrRetToString(const SHITEMID* item, const STRRET* name, TPCString* text) {
  switch (name->uType) {
    case 0: *text = name->pOleStr; break;
    case 1: text->AssignAnsi(reinterpret_cast<const char*>(item) + name->uOffset); break;
    case 2: text->AssignAnsi(name->cStr); break;
    default: break;
  }
}

// Copies the first item alone, not the whole list, and adds a two-byte zero size to end it: an
// item of 20 bytes takes 22. The copy belongs to the caller, who frees it with the same allocator.
SHITEMID* CopyItemID(const SHITEMID* list, ::IMalloc* allocator) {
  const unsigned size = list->cb;
  auto* copy = static_cast<uint8_t*>(allocator->Alloc(size + 2));
  if (!copy) return nullptr;
  memcpy(copy, list, size);
  copy[size] = copy[size + 1] = 0;
  return reinterpret_cast<SHITEMID*>(copy);
}

namespace {

// TryShellEject casts the shell's record to this one, which works only as long as both have the
// same size and the same place for cStr.
static_assert(sizeof(::STRRET) == sizeof(STRRET) && offsetof(::STRRET, cStr) == offsetof(STRRET, cStr),
              "the shell's name record and ours lie alike");

// True when text ends with tail, ASCII letters compared without case.
bool EndsWithNoCase(const TPCString& text, const TPCString& tail) {
  if (text.Length() < tail.Length()) return false;
  TPCString end = text.Right(tail.Length());
  for (short i = 0; i < tail.Length(); ++i) {
    char16_t a = end[i], b = tail[i];
    if (a >= u'a' && a <= u'z') a = char16_t(a - 32);
    if (b >= u'a' && b <= u'z') b = char16_t(b - 32);
    if (a != b) return false;
  }
  return true;
}

// Walks the item's context menu for "Eject": invokes it unless grayed or
// disabled. *found tells whether the item had one.
HRESULT EjectThroughMenu(::IShellFolder* folder, const ::ITEMIDLIST* item, bool* found) {
  *found = false;
  ::IContextMenu* menu = nullptr;
  const ::ITEMIDLIST* items[1] = {item};
  HRESULT hr = folder->GetUIObjectOf(nullptr, 1, items, IID_IContextMenu, nullptr,
                                     reinterpret_cast<void**>(&menu));
  if (FAILED(hr)) return hr;
  HMENU popup = CreatePopupMenu();
  if (!popup) {
    menu->Release();
    return E_OUTOFMEMORY;
  }
  // Command ids start at 1 because 0 could not be told from "no command"; the matching verb offset
  // is id minus 1.
  hr = menu->QueryContextMenu(popup, 0, 1, 0x7FFF, CMF_EXPLORE);
  if (SUCCEEDED(hr)) {
    // A successful QueryContextMenu returns a count in the low bits of its result, so the value is
    // brought back to a plain S_OK.
    hr = S_OK;
    int count = GetMenuItemCount(popup);
    for (int i = 0; i < count && !*found; ++i) {
      char text[256] = {};
      GetMenuStringA(popup, UINT(i), text, sizeof text, MF_BYPOSITION);
      char plain[256];
      size_t n = 0;
      // Removes the ampersands that mark the shortcut letter: "E&ject" becomes "Eject" and can be
      // compared.
      for (const char* c = text; *c; ++c)
        if (*c != '&') plain[n++] = *c;
      plain[n] = 0;
      if (strcasecmp(plain, "Eject") != 0) continue;
      *found = true;
      if (GetMenuState(popup, UINT(i), MF_BYPOSITION) & (MF_GRAYED | MF_DISABLED)) break;
      CMINVOKECOMMANDINFO info{};
      info.cbSize = sizeof info;
      // The shell takes a small number in place of a verb string as the command's offset from the
      // first id given to QueryContextMenu: id 5 becomes offset 4.
      info.lpVerb = reinterpret_cast<const char*>(uintptr_t(GetMenuItemID(popup, i) - 1));
      hr = menu->InvokeCommand(&info);
    }
  }
  DestroyMenu(popup);
  menu->Release();
  return hr;
}

}  // namespace

int TryShellEject(const TPCString* root) {
  if (root->Length() < 2) return 87;
  // Drive items in the shell's computer folder usually end in the letter in brackets, such as
  // "Disc (D:)". From "D:\" this builds "(D:)" to compare with that ending.
  const TPCString target = u"(" + root->Left(2) + u")";
  ::IMalloc* allocator = nullptr;
  ::ITEMIDLIST* drives = nullptr;
  ::IShellFolder* desktop = nullptr;
  ::IShellFolder* computer = nullptr;
  ::IEnumIDList* list = nullptr;
  // Each step runs only if the ones before it succeeded. The pointers start as null, so the
  // cleanup below works from whatever point the chain stopped.
  HRESULT hr = SHGetMalloc(&allocator);
  if (SUCCEEDED(hr)) hr = SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &drives);
  if (SUCCEEDED(hr)) hr = SHGetDesktopFolder(&desktop);
  if (SUCCEEDED(hr))
    hr = desktop->BindToObject(drives, nullptr, IID_IShellFolder, reinterpret_cast<void**>(&computer));
  if (SUCCEEDED(hr)) hr = computer->EnumObjects(nullptr, SHCONTF_FOLDERS, &list);
  bool found = false;
  // list is tested as well, because EnumObjects may report success without an enumerator when
  // there is nothing to list.
  while (SUCCEEDED(hr) && list && !found) {
    ::ITEMIDLIST* item = nullptr;
    ULONG got = 0;
    if (list->Next(1, &item, &got) != S_OK || got != 1) break;
    ::STRRET name{};
    if (SUCCEEDED(computer->GetDisplayNameOf(item, SHGDN_INFOLDER, &name))) {
      TPCString text;
      StrRetToString(reinterpret_cast<const SHITEMID*>(item), reinterpret_cast<const STRRET*>(&name),
                     &text);
      // StrRetToString leaves the shell's wide string alone, so it is freed here with the shell's
      // allocator.
      if (name.uType == STRRET_WSTR) allocator->Free(name.pOleStr);
      if (EndsWithNoCase(text, target)) hr = EjectThroughMenu(computer, item, &found);
    }
    allocator->Free(item);
  }
  if (list) list->Release();
  if (computer) computer->Release();
  if (desktop) desktop->Release();
  // The allocator goes last because it is still needed to free the folder id; its Free accepts
  // null if that id was not obtained.
  if (allocator) {
    allocator->Free(drives);
    allocator->Release();
  }
  if (FAILED(hr)) return int(hr);
  // Nothing offered to eject the drive: ERROR_NOT_FOUND as a shell failure.
  return found ? 0 : int(HRESULT_FROM_WIN32(1168u));
}

}  // namespace hostio

namespace hostio {

// Like the other network wrappers here it answers 1 when the entry point is not bound. A null
// server means the local machine.
int UNetShareDel(const TPCString* server, const TPCString* name) {
  const TRunTimeLinking& rt = RunTimeLinking();
  if (IsNT()) {
    using Fn = DWORD (*)(const char16_t*, const char16_t*, DWORD);
    if (!rt.nt.NetShareDel) return 1;
    return int(reinterpret_cast<Fn>(rt.nt.NetShareDel)(server ? server->Data() : nullptr,
                                                       name->Data(), 0));
  }
  using Fn = unsigned (*)(const char*, const char*, unsigned short);
  if (!rt.w9x.NetShareDel) return 1;
  // The Ansi object is built even for a null server, so its constructor has to accept null; the
  // test in the call then passes null on.
  Ansi s(server), n(name);
  return int(reinterpret_cast<Fn>(rt.w9x.NetShareDel)(server ? s.c_str() : nullptr, n.c_str(), 0));
}

int UNetShareGetInfo(const TPCString* server, const TPCString* name, uint32_t level,
                     void** record) {
  const TRunTimeLinking& rt = RunTimeLinking();
  if (IsNT()) {
    using Fn = DWORD (*)(const char16_t*, const char16_t*, DWORD, void**);
    if (!rt.nt.NetShareGetInfo) return 1;
    return int(reinterpret_cast<Fn>(rt.nt.NetShareGetInfo)(server ? server->Data() : nullptr,
                                                           name->Data(), level, record));
  }
  using Fn = unsigned (*)(const char*, const char*, short, char*, unsigned short, unsigned short*);
  if (!rt.w9x.NetShareGetInfo) return 1;
  // 95/98 has the caller supply the buffer and answers with a level 50 record, whatever level was
  // asked for. *record is set before the call, so it must be released with UNetApiBufferFree after
  // an error too.
  char* b = static_cast<char*>(calloc(4096, 1));
  *record = b;
  unsigned short total = 0;
  Ansi s(server), n(name);
  return int(reinterpret_cast<Fn>(rt.w9x.NetShareGetInfo)(server ? s.c_str() : nullptr, n.c_str(),
                                                          50, b, 4096, &total));
}

// The level argument is ignored: NT takes a level 502 record, and 95/98 a level 50 record of 42
// bytes. The caller must build the one for the running system. parmError is filled in on NT only.
int UNetShareAdd(const TPCString* server, uint32_t, void* record, uint32_t* parmError) {
  const TRunTimeLinking& rt = RunTimeLinking();
  if (IsNT()) {
    using Fn = DWORD (*)(const char16_t*, DWORD, void*, uint32_t*);
    if (!rt.nt.NetShareAdd) return 1;
    return int(reinterpret_cast<Fn>(rt.nt.NetShareAdd)(server ? server->Data() : nullptr, 502,
                                                       record, parmError));
  }
  using Fn = unsigned (*)(const char*, short, const void*, unsigned short);
  if (!rt.w9x.NetShareAdd) return 1;
  Ansi s(server);
  return int(reinterpret_cast<Fn>(rt.w9x.NetShareAdd)(server ? s.c_str() : nullptr, 50, record, 42));
}

// NT honours the given level, while 95/98 expects the 42-byte level 50 record; the final 0 there
// sets the whole record and not a single field.
int UNetShareSetInfo(const TPCString* server, const TPCString* name, uint32_t level,
                     void* record, uint32_t* parmError) {
  const TRunTimeLinking& rt = RunTimeLinking();
  if (IsNT()) {
    using Fn = DWORD (*)(const char16_t*, const char16_t*, DWORD, void*, uint32_t*);
    if (!rt.nt.NetShareSetInfo) return 1;
    return int(reinterpret_cast<Fn>(rt.nt.NetShareSetInfo)(server ? server->Data() : nullptr,
                                                           name->Data(), level, record, parmError));
  }
  using Fn = unsigned (*)(const char*, const char*, short, const void*, unsigned short, short);
  if (!rt.w9x.NetShareSetInfo) return 1;
  Ansi s(server), n(name);
  return int(reinterpret_cast<Fn>(rt.w9x.NetShareSetInfo)(server ? s.c_str() : nullptr, n.c_str(),
                                                          50, record, 42, 0));
}

int UNetShareEnum(const TPCString* server, uint32_t level, void** buffer, uint32_t preferredSize,
                  uint32_t* entriesRead, uint32_t* total, uint32_t* resume) {
  const TRunTimeLinking& rt = RunTimeLinking();
  *buffer = nullptr;
  *entriesRead = *total = 0;
  if (IsNT()) {
    using Fn = DWORD (*)(const char16_t*, DWORD, void**, DWORD, DWORD*, DWORD*, DWORD*);
    if (!rt.nt.NetShareEnum) return 1;
    return int(reinterpret_cast<Fn>(rt.nt.NetShareEnum)(server ? server->Data() : nullptr, level,
                                                        buffer, preferredSize, entriesRead, total,
                                                        resume));
  }
  using Fn = unsigned (*)(const char*, short, char*, unsigned short, unsigned short*,
                          unsigned short*);
  if (!rt.w9x.NetShareEnum) return 1;
  // The size parameter has 16 bits on 95/98, so 70,000 is cut to 65,535; a plain cast would leave
  // 4,464.
  const unsigned short size = preferredSize > 65535 ? 65535 : (unsigned short)preferredSize;
  char* b = static_cast<char*>(calloc(size ? size : 1, 1));
  if (!b) return 8;  // not enough memory
  *buffer = b;
  unsigned short read = 0, all = 0;
  Ansi s(server);
  // There is no resume handle on 95/98: *resume is left untouched, and one call delivers whatever
  // fits the buffer.
  int err = int(reinterpret_cast<Fn>(rt.w9x.NetShareEnum)(server ? s.c_str() : nullptr, 50, b, size,
                                                          &read, &all));
  *entriesRead = read;
  *total = all < read ? read : all;
  return err;
}

// The four outputs are written only when the query succeeds; a missing comment becomes an empty
// string.
int UNetServerGetInfo(const TPCString* server, uint32_t* major, uint32_t* minor, uint32_t* type,
                      TPCString* comment) {
  const TRunTimeLinking& rt = RunTimeLinking();
  if (IsNT()) {
    using Fn = DWORD (*)(const char16_t*, DWORD, void**);
    if (!rt.nt.NetServerGetInfo) return 1;
    void* buffer = nullptr;
    int err = int(reinterpret_cast<Fn>(rt.nt.NetServerGetInfo)(server ? server->Data() : nullptr,
                                                               101, &buffer));
    if (err == 0 && buffer) {
      auto* info = static_cast<const ServerInfo101*>(buffer);
      *major = info->versionMajor;
      *minor = info->versionMinor;
      *type = info->type;
      *comment = info->comment ? info->comment : u"";
    }
    // The record and its comment text live in this buffer, so it is released only after the fields
    // have been taken, and also when the call failed but still handed one out.
    if (buffer) UNetApiBufferFree(buffer);
    return err;
  }
  using Fn = unsigned (*)(const char*, short, void*, unsigned short, unsigned short*);
  if (!rt.w9x.NetServerGetInfo) return 1;
  ServerInfo1 info{};
  unsigned short total = 0;
  Ansi s(server);
  int err = int(reinterpret_cast<Fn>(rt.w9x.NetServerGetInfo)(server ? s.c_str() : nullptr, 1,
                                                              &info, sizeof info, &total));
  if (err == 0) {
    *major = info.versionMajor;
    *minor = info.versionMinor;
    *type = info.type;
    comment->AssignAnsi(info.comment ? info.comment : "");
  }
  return err;
}

int UNetMessageBufferSend(const TPCString* client, const TPCString*, const TPCString* message) {
  if (!IsNT()) return 1;
  using Fn = DWORD (*)(const char16_t*, const char16_t*, const char16_t*, const void*, DWORD);
  const TRunTimeLinking& rt = RunTimeLinking();
  if (!rt.NetMessageBufferSend) return 1;
  // The length is in bytes and leaves out the terminator: "Hi" gives 4. The null server and sender
  // make the local machine send under its own name, so the second parameter of this wrapper is not
  // used.
  return int(reinterpret_cast<Fn>(rt.NetMessageBufferSend)(
      nullptr, client->Data(), nullptr, message->Data(), DWORD(message->Length()) * 2));
}

// Exists on NT only and lists the accounts of the local machine, as the server is passed as null.
// The buffer belongs to the network library and goes back through UNetApiBufferFree.
int UNetUserEnum(uint32_t level, uint32_t filter, void** buffer, uint32_t preferredSize,
                 uint32_t* entriesRead, uint32_t* total, uint32_t* resume) {
  if (!IsNT()) return 1;
  using Fn = DWORD (*)(const char16_t*, DWORD, DWORD, void**, DWORD, DWORD*, DWORD*, DWORD*);
  const TRunTimeLinking& rt = RunTimeLinking();
  if (!rt.NetUserEnum) return 1;
  return int(reinterpret_cast<Fn>(rt.NetUserEnum)(nullptr, level, filter, buffer, preferredSize,
                                                  entriesRead, total, resume));
}

}  // namespace hostio
