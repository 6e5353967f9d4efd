// The ANSI forms of the file calls: code page 1252 around the wide forms.
#include <cstring>
#include <string>

#include "windows/internal.h"
#include "windows/winfiles.h"
#include "windows/winsys.h"

namespace {

// A wide copy of an ANSI text; not ok (87) for a null text.
struct Wide : winimpl::WideText {
  // False only when the text was null. Callers test it before using the wide text and give their
  // own failure value, with the last error already set.
  bool ok;
  explicit Wide(const char* s) : WideText(s), ok(s != nullptr) {
    if (!ok) SetLastError(87);
  }
  // The pointer belongs to this object's text, so the object must outlive the wide call. That is
  // why callers hold it in a named local.
  const char16_t* c_str() const { return text.c_str(); }
};

// Size must be at least 1, because the last byte is written whatever the conversion did. That byte
// ends a text that filled or overran the buffer.
void Narrow(const char16_t* src, char* dst, int size) {
  WideCharToMultiByte(CP_ACP, 0, src, -1, dst, size, nullptr, nullptr);
  dst[size - 1] = 0;
}

void ToAnsi(const WIN32_FIND_DATAW& w, WIN32_FIND_DATAA* a) {
  a->dwFileAttributes = w.dwFileAttributes;
  a->ftCreationTime = w.ftCreationTime;
  a->ftLastAccessTime = w.ftLastAccessTime;
  a->ftLastWriteTime = w.ftLastWriteTime;
  a->nFileSizeHigh = w.nFileSizeHigh;
  a->nFileSizeLow = w.nFileSizeLow;
  // The reserved words are cleared, not copied, so an ANSI caller sees 0 there whatever the wide
  // record holds.
  a->dwReserved0 = a->dwReserved1 = 0;
  // The sizes come from the record's own arrays, so these must stay arrays and not become
  // pointers.
  Narrow(w.cFileName, a->cFileName, sizeof a->cFileName);
  Narrow(w.cAlternateFileName, a->cAlternateFileName, sizeof a->cAlternateFileName);
}

}  // namespace

HANDLE CreateFileA(const char* path, DWORD access, DWORD share, void* security, DWORD disposition,
                   DWORD flags, HANDLE templateFile) {
  Wide p(path);
  return p.ok ? CreateFileW(p.c_str(), access, share, security, disposition, flags, templateFile)
              : INVALID_HANDLE_VALUE;
}
DWORD GetFileAttributesA(const char* path) {
  Wide p(path);
  return p.ok ? GetFileAttributesW(p.c_str()) : INVALID_FILE_ATTRIBUTES;
}
BOOL SetFileAttributesA(const char* path, DWORD attributes) {
  Wide p(path);
  return p.ok && SetFileAttributesW(p.c_str(), attributes);
}
BOOL CreateDirectoryA(const char* path, void* security) {
  Wide p(path);
  return p.ok && CreateDirectoryW(p.c_str(), security);
}
BOOL RemoveDirectoryA(const char* path) {
  Wide p(path);
  return p.ok && RemoveDirectoryW(p.c_str());
}
BOOL DeleteFileA(const char* path) {
  Wide p(path);
  return p.ok && DeleteFileW(p.c_str());
}
BOOL MoveFileA(const char* from, const char* to) {
  Wide a(from), b(to);
  // Both texts are converted before the test, so a null in either one fails before anything is
  // moved.
  return a.ok && b.ok && MoveFileW(a.c_str(), b.c_str());
}
BOOL MoveFileExA(const char* from, const char* to, DWORD flags) {
  Wide a(from);
  // A null target is a valid request here (with the delay-until-reboot flag it means delete), so
  // it goes on as null. Converting it would refuse it with 87.
  if (!to) return a.ok && MoveFileExW(a.c_str(), nullptr, flags);
  Wide b(to);
  return a.ok && b.ok && MoveFileExW(a.c_str(), b.c_str(), flags);
}
BOOL CopyFileA(const char* from, const char* to, BOOL failIfExists) {
  Wide a(from), b(to);
  return a.ok && b.ok && CopyFileW(a.c_str(), b.c_str(), failIfExists);
}
HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data) {
  Wide p(pattern);
  if (!p.ok) return INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW w;
  HANDLE h = FindFirstFileW(p.c_str(), &w);
  // The caller's record is written only on success; after a failure it keeps its old contents.
  if (h != INVALID_HANDLE_VALUE) ToAnsi(w, data);
  return h;
}
BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data) {
  WIN32_FIND_DATAW w;
  if (!FindNextFileW(find, &w)) return 0;
  ToAnsi(w, data);
  return 1;
}
UINT GetDriveTypeA(const char* root) {
  Wide p(root);
  return p.ok ? GetDriveTypeW(p.c_str()) : DRIVE_NO_ROOT_DIR;
}
BOOL GetVolumeInformationA(const char* root, char* label, DWORD labelSize, DWORD* serial,
                           DWORD* maxNameLength, DWORD* flags, char* fsName, DWORD fsNameSize) {
  Wide p(root);
  if (!p.ok) return 0;
  char16_t l[MAX_PATH], f[MAX_PATH];
  if (!GetVolumeInformationW(p.c_str(), l, MAX_PATH, serial, maxNameLength, flags, f, MAX_PATH))
    return 0;
  // Each text is optional. The size test also keeps Narrow from writing before the buffer when the
  // size is 0.
  if (label && labelSize) Narrow(l, label, int(labelSize));
  if (fsName && fsNameSize) Narrow(f, fsName, int(fsNameSize));
  return 1;
}

BOOL IsCharAlphaW(char16_t c) {
  if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')) return 1;
  // This range of Latin-1 is all letters but for the multiplication sign 0xD7 and the division
  // sign 0xF7.
  if (c >= 0xC0 && c <= 0xFF) return c != 0xD7 && c != 0xF7;
  // The letters code page 1252 has outside that range. Others, such as Greek ones, answer 0.
  for (char16_t l : {0x0160, 0x0161, 0x0152, 0x0153, 0x017D, 0x017E, 0x0178, 0x0192, 0x00AA, 0x00B5, 0x00BA})
    if (c == l) return 1;
  return 0;
}

BOOL IsCharAlphaA(char ch) {
  // Stays 0 if the conversion fails, which counts as no letter. Byte 0x8A, for example, becomes
  // 0x0160 and is found in the list above.
  char16_t w = 0;
  MultiByteToWideChar(CP_ACP, 0, &ch, 1, &w, 1);
  return IsCharAlphaW(w);
}

BOOL SetVolumeLabelA(const char* root, const char* label) {
  Wide r(root);
  // A null label asks for the label to be removed, so it is passed on and not treated as a bad
  // argument.
  if (!label) return r.ok && SetVolumeLabelW(r.c_str(), nullptr);
  Wide l(label);
  return r.ok && l.ok && SetVolumeLabelW(r.c_str(), l.c_str());
}
BOOL GetDiskFreeSpaceExA(const char* path, uint64_t* freeToCaller, uint64_t* total,
                         uint64_t* totalFree) {
  Wide p(path);
  return p.ok && GetDiskFreeSpaceExW(p.c_str(), freeToCaller, total, totalFree);
}
BOOL GetDiskFreeSpaceA(const char* root, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                       DWORD* freeClusters, DWORD* totalClusters) {
  Wide p(root);
  return p.ok && GetDiskFreeSpaceW(p.c_str(), sectorsPerCluster, bytesPerSector, freeClusters,
                                   totalClusters);
}

namespace {

// An ANSI answer in the manner of the folder calls: the length copied, or
// the room needed with the NUL when size is too small; 0 when wide failed.
DWORD PutAnsi(const char16_t* wide, DWORD wideCount, char* buffer, DWORD size) {
  // The wide buffer was not filled in this case, so it must not be read.
  if (!wideCount) return 0;
  // Measures only. The -1 makes the count include the NUL: "C:\Windows" gives 11, so a size of 10
  // returns 11, while a size of 11 copies and returns 10.
  int n = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (!buffer || DWORD(n) > size) return DWORD(n);
  WideCharToMultiByte(CP_ACP, 0, wide, -1, buffer, n, nullptr, nullptr);
  return DWORD(n - 1);
}

}  // namespace

UINT GetWindowsDirectoryA(char* buffer, UINT size) {
  char16_t w[MAX_PATH + 1];
  UINT n = GetWindowsDirectoryW(w, MAX_PATH + 1);
  // Above MAX_PATH the text did not fit in w, so the room the wide call asked for is returned and
  // w is left unread.
  return n > MAX_PATH ? n : PutAnsi(w, n, buffer, size);
}
UINT GetSystemDirectoryA(char* buffer, UINT size) {
  char16_t w[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(w, MAX_PATH + 1);
  return n > MAX_PATH ? n : PutAnsi(w, n, buffer, size);
}
// Size comes before buffer here and in GetCurrentDirectoryA, the reverse of the two calls above.
DWORD GetTempPathA(DWORD size, char* buffer) {
  char16_t w[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, w);
  return n > MAX_PATH ? n : PutAnsi(w, n, buffer, size);
}
DWORD GetCurrentDirectoryA(DWORD size, char* buffer) {
  char16_t w[MAX_PATH + 1];
  DWORD n = GetCurrentDirectoryW(MAX_PATH + 1, w);
  return n > MAX_PATH ? n : PutAnsi(w, n, buffer, size);
}
BOOL SetCurrentDirectoryA(const char* path) {
  Wide p(path);
  return p.ok && SetCurrentDirectoryW(p.c_str());
}
UINT GetTempFileNameA(const char* folder, const char* prefix, UINT unique, char* out) {
  Wide f(folder);
  if (!f.ok || !out) return SetLastError(87), 0;
  // A null prefix counts as empty, unlike a null folder, which is refused.
  Wide p(prefix ? prefix : "");
  char16_t w[MAX_PATH];
  UINT n = GetTempFileNameW(f.c_str(), p.c_str(), unique, w);
  // The out buffer must hold MAX_PATH bytes even for a short name, since Narrow always writes its
  // last byte.
  if (n) Narrow(w, out, MAX_PATH);
  return n;
}
