// System folders, the current folder and temporary file names.
#include <mutex>
#include <string>

#include "windows/winfiles.h"
#include "windows/winsys.h"

namespace {

// Keeps the process's folder names behind one mutex and serves them through the Windows calls.
// Getters copy a name out with Read under the lock, then hand it to Put, which applies the
// buffer-size rule. SetCurrentDirectoryW stores a path only after its attributes show a folder.
// GetTempFileNameW draws numbers from the shared counter and lets file creation decide which name
// is free.
struct Folders {
  std::mutex mu;
  std::u16string windows = u"C:\\WINDOWS", system = u"C:\\WINDOWS\\SYSTEM32", temp = u"C:\\TEMP",
                 current = u"C:\\";
  UINT next = 1;
};

// Allocated once and not destroyed, so calls made during process exit still find it.
Folders& F() {
  static Folders* f = new Folders;
  return *f;
}

DWORD Put(const std::u16string& s, char16_t* buffer, DWORD size) {
  // Too small or null: the result counts the terminator. "C:\WINDOWS" has 10 characters, so size
  // 10 returns 11, while size 11 copies and returns 10.
  if (!buffer || s.size() + 1 > size) return DWORD(s.size() + 1);
  std::copy(s.begin(), s.end(), buffer);
  buffer[s.size()] = 0;
  return DWORD(s.size());
}

std::u16string Read(std::u16string Folders::*member) {
  std::lock_guard<std::mutex> g(F().mu);
  return F().*member;
}

}  // namespace

void WinSetFolders(const char16_t* windows, const char16_t* system, const char16_t* temp) {
  std::lock_guard<std::mutex> g(F().mu);
  if (windows) F().windows = windows;
  if (system) F().system = system;
  if (temp) F().temp = temp;
}

UINT GetWindowsDirectoryW(char16_t* buffer, UINT size) { return Put(Read(&Folders::windows), buffer, size); }
UINT GetSystemDirectoryW(char16_t* buffer, UINT size) { return Put(Read(&Folders::system), buffer, size); }

DWORD GetTempPathW(DWORD size, char16_t* buffer) {
  std::u16string t = Read(&Folders::temp);
  // Added to the copy only; "C:\TEMP" goes out as 8 characters and needs a buffer of 9.
  if (t.empty() || t.back() != u'\\') t += u'\\';
  return Put(t, buffer, size);
}

DWORD GetCurrentDirectoryW(DWORD size, char16_t* buffer) { return Put(Read(&Folders::current), buffer, size); }

BOOL SetCurrentDirectoryW(const char16_t* path) {
  DWORD a = GetFileAttributesW(path);
  if (a == INVALID_FILE_ATTRIBUTES) return 0;
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
    SetLastError(267);  // not a folder
    return 0;
  }
  std::lock_guard<std::mutex> g(F().mu);
  F().current = path;
  return 1;
}

UINT GetTempFileNameW(const char16_t* folder, const char16_t* prefix, UINT unique, char16_t* out) {
  if (!folder || !out) {
    SetLastError(87);
    return 0;
  }
  std::u16string base = folder;
  if (base.empty() || base.back() != u'\\') base += u'\\';
  base += std::u16string(prefix ? prefix : u"").substr(0, 3);
  auto name = [&](UINT n) {
    static const char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string s = base;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      UINT d = (n >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is always written: 0x2A gives "2A" and 0
      // gives "0".
      if (d || started || shift == 0) s += kHex[d], started = true;
    }
    return s + u".TMP";
  };
  // A number given by the caller only forms a name; no file is created or looked for.
  if (unique) {
    std::u16string s = name(unique & 0xFFFF);
    if (s.size() >= MAX_PATH) {
      SetLastError(206);
      return 0;
    }
    Put(s, out, MAX_PATH);
    return unique;
  }
  for (int tries = 0; tries < 0x10000; ++tries) {
    UINT n;
    {
      std::lock_guard<std::mutex> g(F().mu);
      n = F().next;
      // Runs from 1 to 0xFFFF and back to 1, skipping 0, which callers read as failure.
      F().next = F().next % 0xFFFF + 1;
    }
    std::u16string s = name(n);
    if (s.size() >= MAX_PATH) {
      SetLastError(206);
      return 0;
    }
    // CREATE_NEW tests and claims the name in one step; the empty file stays behind to hold it.
    HANDLE h = CreateFileW(s.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      Put(s, out, MAX_PATH);
      return n;
    }
    // Only a taken name is worth another number; other errors would recur.
    if (GetLastError() != ERROR_FILE_EXISTS) return 0;
  }
  SetLastError(80);
  return 0;
}
