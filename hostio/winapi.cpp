// The Windows API layer: the calls whose form differs between Windows 95/98
// and NT go through here. Members answer Windows error codes (0: success).
#include <cstring>

#include "hostio/fsnode.h"
#include "hostio/internal.h"
#include "hostio/runtime.h"
#include "windows/winfiles.h"
#include "windows/winsys.h"

namespace hostio {

namespace {

bool IsNT() { return HostFacts().nt != 0; }

// The last error, never 0 after a failed call.
int LastErr() {
  DWORD e = GetLastError();
  return e ? int(e) : 31;
}

// An ANSI copy of a string for one call.
class Ansi {
 public:
  explicit Ansi(const TPCString* s) : copy_(s ? *s : TPCString()) { text_ = copy_.ReadBufferAnsi(); }
  ~Ansi() { copy_.CloseBufferAnsi(); }
  const char* c_str() const { return text_; }

 private:
  TPCString copy_;
  const char* text_;
};

// Win32 access rights for hostio's access word.
DWORD TranslateAccess(unsigned word) {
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

uint64_t Join(const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }
FILETIME Split(uint64_t v) { return FILETIME{DWORD(v), DWORD(v >> 32)}; }

uint64_t ToLocal(uint64_t utc) {
  if (!utc) return 0;
  FILETIME in = Split(utc), out;
  return FileTimeToLocalFileTime(&in, &out) ? Join(out) : utc;
}

bool IsDots(const char16_t* n) {
  return n[0] == u'.' && (n[1] == 0 || (n[1] == u'.' && n[2] == 0));
}

// A find entry, wide on NT and ANSI on 95/98, as wide data.
bool FindNextEither(HANDLE h, WIN32_FIND_DATAW* w) {
  if (IsNT()) return FindNextFileW(h, w);
  WIN32_FIND_DATAA a;
  if (!FindNextFileA(h, &a)) return false;
  memcpy(w, &a, offsetof(WIN32_FIND_DATAA, cFileName));
  AnsiToWide(a.cFileName, -1, w->cFileName, 259);
  AnsiToWide(a.cAlternateFileName, -1, w->cAlternateFileName, 13);
  return true;
}

}  // namespace

int VPcFsNodeInfo::Reset() {
  *this = VPcFsNodeInfo();
  return 0;
}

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
  if (in->Length() >= 2 && (*in)[0] == u'\\' && (*in)[1] == u'\\') {
    TPCString t(u"\\\\?\\UNC");
    t += in->Mid(1, short(in->Length() - 1));
    *out = t;
  } else if (in->Length() >= 2 && UIsCharAlpha((*in)[0]) && (*in)[1] == u':') {
    *out = u"\\\\?\\" + *in;
  } else {
    *out = *in;
  }
  return 0;
}

int UIsCharAlpha(char16_t ch) {
  if (IsNT()) return IsCharAlphaW(ch);
  char c[2] = {0, 0};
  WideToAnsi(&ch, 1, c, 1);
  return IsCharAlphaA(c[0]);
}

int UCreateFile(HANDLE* handle, const TPCString* path, unsigned access, uint32_t share,
                void* security, uint32_t disposition, uint32_t flags) {
  TPCString p;
  PathFixup(path, &p);
  HANDLE h = IsNT() ? CreateFileW(p.Data(), TranslateAccess(access), share, security, disposition,
                                  flags, nullptr)
                    : CreateFileA(Ansi(&p).c_str(), TranslateAccess(access), share, security,
                                  disposition, flags, nullptr);
  *handle = h;
  return h == INVALID_HANDLE_VALUE ? LastErr() : 0;
}

int UGetFileAttributes(const TPCString* path, unsigned* attributes) {
  TPCString p;
  PathFixup(path, &p);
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
  PathFixup(path, &p);
  BOOL ok = IsNT() ? SetFileAttributesW(p.Data(), attributes)
                   : SetFileAttributesA(Ansi(&p).c_str(), attributes);
  return ok ? 0 : LastErr();
}

int UCreateDirectory(const TPCString* path) {
  TPCString p;
  PathFixup(path, &p);
  BOOL ok = IsNT() ? CreateDirectoryW(p.Data(), nullptr) : CreateDirectoryA(Ansi(&p).c_str(), nullptr);
  return ok ? 0 : LastErr();
}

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

int UMoveFileEx(const TPCString* from, const TPCString* to, uint32_t flags) {
  BOOL ok;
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

void intMakeEven(uint64_t* time) {
  uint64_t seconds = *time / 10000000ull;
  if (seconds & 1) ++seconds;
  *time = seconds * 10000000ull;
}

void intTruncateToSecond(uint64_t* time) { *time = *time / 10000000ull * 10000000ull; }

void intSetValid(uint64_t* time, int toUtc) {
  if (*time) return;
  // DOS date 0x21, time 0: 1980-01-01 00:00:00.
  const uint64_t k1980 = 119600064000000000ull;
  FILETIME local = Split(k1980), utc;
  *time = toUtc && LocalFileTimeToFileTime(&local, &utc) ? Join(utc) : k1980;
}

void intFindDataToNodeInfo(const WIN32_FIND_DATAW* data, VPcFsNodeInfo* info, int keepUtc) {
  info->m_attributes = data->dwFileAttributes;
  info->m_created = Join(data->ftCreationTime);
  info->m_modified = Join(data->ftLastWriteTime);
  info->m_accessed = Join(data->ftLastAccessTime);
  if (!keepUtc) {
    info->m_created = ToLocal(info->m_created);
    info->m_modified = ToLocal(info->m_modified);
    info->m_accessed = ToLocal(info->m_accessed);
    intMakeEven(&info->m_modified);
  }
  uint64_t size = (uint64_t(data->nFileSizeHigh) << 32) | data->nFileSizeLow;
  info->m_size1 = info->m_size2 = size;
  info->m_name = data->cFileName;
  info->m_altname = data->cAlternateFileName;
}

int UFindFirstFile(HANDLE* handle, const TPCString* pattern, VPcFsNodeInfo* info, int keepUtc) {
  TPCString p;
  PathFixup(pattern, &p);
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
    }
  }
  if (h == INVALID_HANDLE_VALUE) {
    int err = LastErr();
    if (handle) *handle = nullptr;
    return err;
  }
  if (!handle) {
    intFindDataToNodeInfo(&w, info, keepUtc);
    FindClose(h);
    return 0;
  }
  *handle = h;
  if (IsDots(w.cFileName)) return UFindNextFile(handle, info, keepUtc);
  intFindDataToNodeInfo(&w, info, keepUtc);
  return 0;
}

int UFindNextFile(HANDLE* handle, VPcFsNodeInfo* info, int keepUtc) {
  WIN32_FIND_DATAW w;
  for (;;) {
    if (!FindNextEither(*handle, &w)) {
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
  info->m_fileIndex = (uint64_t(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  return 0;
}

int UBackupOpenRead(HANDLE* handle, const TPCString* path, unsigned access, uint32_t flags) {
  const uint32_t rw = FILE_SHARE_READ | FILE_SHARE_WRITE;
  uint32_t openFlags = IsNT() ? flags | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN
                              : FILE_FLAG_SEQUENTIAL_SCAN;
  if (!IsNT()) access &= 0x3;
  auto attempt = [&](unsigned a, uint32_t share) {
    return UCreateFile(handle, path, a, share, nullptr, OPEN_EXISTING, openFlags);
  };
  int err = attempt(access, FILE_SHARE_READ);
  if (err != int(ERROR_SHARING_VIOLATION)) return err;
  if ((access & 0x3) == 0x3) return attempt(access, rw);
  if ((access & 0x3) != 0x1) return err;
  err = attempt(access, rw);
  if (err != int(ERROR_SHARING_VIOLATION)) return err;
  err = attempt(access | 0x2, FILE_SHARE_READ);
  if (err != int(ERROR_SHARING_VIOLATION)) return err;
  return attempt(access | 0x2, rw);
}

int UBackupOpenWrite(HANDLE* handle, const TPCString* path, unsigned access, int openExisting,
                     uint32_t flags) {
  uint32_t disposition = openExisting ? OPEN_EXISTING : CREATE_NEW;
  if (IsNT())
    return UCreateFile(handle, path, access, 0, nullptr, disposition,
                       flags | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN);
  return UCreateFile(handle, path, 0x3, 0, nullptr, disposition, FILE_FLAG_SEQUENTIAL_SCAN);
}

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
  if (serial) *serial = 0;
  if (maxNameLength) *maxNameLength = 0;
  if (flags) *flags = 0;
  TPCString r(*root);
  r.AddTrailingBackslash();
  VPcFsNodeInfo probe;
  TPCString all = r + u"*.*";
  int err = UFindFirstFile(nullptr, &all, &probe, 1);
  if (err != 0 && err != int(ERROR_NO_MORE_FILES) && err != int(ERROR_FILE_NOT_FOUND)) return err;
  DWORD ser = 0, maxLen = 0, fsFlags = 0;
  TPCString lab, fs;
  if (IsNT()) {
    BOOL ok = GetVolumeInformationW(r.Data(), lab.GetBuffer(MAX_PATH), MAX_PATH, &ser, &maxLen,
                                    &fsFlags, fs.GetBuffer(MAX_PATH), MAX_PATH);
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
    uint32_t f = 0;
    if (fsFlags & FS_CASE_PRESERVED_NAMES) f |= 0x100;
    if (fsFlags & FS_CASE_IS_SENSITIVE) f |= 0x200;
    if (fsFlags & FS_UNICODE_STORED_ON_DISK) f |= 0x400;
    if (fsFlags & FS_PERSISTENT_ACLS) f |= 0x800;
    if (fsFlags & 0x10) f |= 0x1000;      // FS_FILE_COMPRESSION
    if (fsFlags & 0x8000) f |= 0x2000;    // FS_VOL_IS_COMPRESSED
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

namespace {

// Fetches a path of at most MAX_PATH units: 0, the error, or 87 when longer.
template <class Call>
int FetchPath(TPCString* out, Call call) {
  char16_t* b = out->GetBuffer(MAX_PATH);
  b[0] = 0;
  DWORD n = call(b, MAX_PATH);
  if (n == 0 || n > MAX_PATH) b[0] = 0;
  out->ReleaseBuffer(0);
  if (n == 0) return LastErr();
  return n > MAX_PATH ? 87 : 0;
}

}  // namespace

int UGetCurrentDirectory(TPCString* path) {
  return FetchPath(path, [](char16_t* b, DWORD n) { return GetCurrentDirectoryW(n, b); });
}

int UGetSystemDirectory(TPCString* path) {
  return FetchPath(path, [](char16_t* b, DWORD n) { return DWORD(GetSystemDirectoryW(b, n)); });
}

int UGetTempPath(TPCString* path) {
  return FetchPath(path, [](char16_t* b, DWORD n) { return GetTempPathW(n, b); });
}

int UGetWindowsDirectory(TPCString* path) {
  int err = FetchPath(path, [](char16_t* b, DWORD n) { return DWORD(GetWindowsDirectoryW(b, n)); });
  if (err) return err;
  VPcFsNodeInfo info;
  if (UFindFirstFile(nullptr, path, &info, 1) == 0) {
    short at = path->FindChar(u'\\', short(path->Length() - 1), -1);
    if (at >= 0) *path = path->Left(short(at + 1)) + info.m_name;
  }
  return 0;
}

int USetCurrentDirectory(const TPCString* path) {
  return SetCurrentDirectoryW(path->Data()) ? 0 : LastErr();
}

int UGetTempFileName(const TPCString* folder, TPCString* path) {
  char16_t* b = path->GetBuffer(MAX_PATH);
  b[0] = 0;
  UINT n = GetTempFileNameW(folder->Data(), u"Cour", 0, b);
  if (!n) b[0] = 0;
  path->ReleaseBuffer(0);
  return n ? 0 : LastErr();
}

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

int QuerySubstDrive95(const TPCString*) { return 0; }

int UIsDriveSubst(const TPCString* root) {
  if (!IsNT()) return QuerySubstDrive95(root);
  if (root->Length() < 1) return 0;
  char16_t device[3] = {(*root)[0], u':', 0};
  char16_t target[256];
  if (!QueryDosDeviceW(device, target, 256)) return 0;
  return target[0] == u'\\' && target[1] == u'?' && target[2] == u'?' && target[3] == u'\\';
}

}  // namespace hostio
