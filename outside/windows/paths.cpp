// Full and short path names, environment expansion, computer and user names.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "windows/internal.h"
#include "windows/winfiles.h"
#include "windows/winsys.h"

namespace {

// Builds full and short path names, expands %NAME% text and answers the computer and user names.
// The work is done on UTF-16 strings; the A functions widen their input where they have any, use
// the same helpers or the W function, and convert the result to ANSI. Full paths are computed from
// text and the current folder alone, while short paths look up each component on disk. The only
// state kept here is the computer name override, guarded by its mutex.
struct Names {
  std::mutex mu;
  std::u16string computer;  // empty: from the host name
};

// Never freed, so the mutex and name stay usable while other static objects are destroyed at exit.
Names& N() {
  static Names* n = new Names;
  return *n;
}

std::u16string FromUtf8(const std::string& s) { return WinNameToWide(s); }

// Copies s with its NUL when it fits: the length; else the room needed.
DWORD PutText(const std::u16string& s, char16_t* buffer, DWORD size) {
  // "C:\a" answers 4 when copied and 5 when not, so a result equal to the length tells callers
  // that the buffer was filled.
  if (!buffer || s.size() + 1 > size) return DWORD(s.size() + 1);
  std::copy(s.begin(), s.end(), buffer);
  buffer[s.size()] = 0;
  return DWORD(s.size());
}

// The length of the root at the start of p ("X:" or "\\srv\sh"), or 0.
size_t RootLength(const std::u16string& p) {
  // The backslash after the root is not counted: "C:\a" gives 2 and "\\srv\sh\dir" gives 8.
  if (p.size() >= 2 && p[1] == u':') return 2;
  if (p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\') {
    size_t a = p.find(u'\\', 2);
    if (a == std::u16string::npos) return p.size();
    size_t b = p.find(u'\\', a + 1);
    return b == std::u16string::npos ? p.size() : b;
  }
  return 0;
}

std::u16string Current() {
  char16_t b[MAX_PATH + 1];
  DWORD n = GetCurrentDirectoryW(MAX_PATH + 1, b);
  return n && n <= MAX_PATH ? std::u16string(b, n) : u"C:\\";
}

std::u16string FullPath(std::u16string p) {
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  std::u16string cur = Current();
  size_t rl = RootLength(p);
  std::u16string root, rest;
  if (rl == 2 && (p.size() == 2 || p[2] != u'\\')) {
    // "X:rel": relative to the current folder when it is on X:, else to X:\.
    root = p.substr(0, 2);
    // Setting bit 0x20 ignores the drive letter's case. With the current folder C:\work, "c:a"
    // gives the rest "\work\a", but "D:a" gives "\a".
    bool here = cur.size() >= 2 && (cur[0] | 0x20) == (p[0] | 0x20) && cur[1] == u':';
    rest = (here ? cur.substr(2) : u"") + u"\\" + p.substr(2);
  } else if (rl) {
    root = p.substr(0, rl);
    rest = p.substr(rl);
  } else {
    root = cur.substr(0, RootLength(cur));
    // A leading backslash keeps only the current root: in C:\work, "\a" becomes C:\a and "a"
    // becomes C:\work\a.
    rest = (!p.empty() && p[0] == u'\\') ? p : cur.substr(root.size()) + u"\\" + p;
  }
  std::vector<std::u16string> names;
  size_t at = 0;
  while (at <= rest.size()) {
    size_t end = rest.find(u'\\', at);
    if (end == std::u16string::npos) end = rest.size();
    std::u16string piece = rest.substr(at, end - at);
    if (piece == u"..") {
      // A ".." at the root is dropped, so "C:\..\a" becomes "C:\a".
      if (!names.empty()) names.pop_back();
    } else if (!piece.empty() && piece != u".") {
      names.push_back(piece);
    }
    at = end + 1;
  }
  std::u16string out = root;
  for (auto& piece : names) out += u"\\" + piece;
  // A trailing backslash survives, and a bare root gets one: "C:\a\.." gives "C:\", not "C:".
  bool slash = !p.empty() && p.back() == u'\\';
  if (names.empty() || slash) out += u"\\";
  return out;
}


// Copies the ANSI form with its NUL when it fits: the length; else the room needed.
DWORD PutAnsiText(const std::u16string& s, char* buffer, DWORD size) {
  // n includes the NUL. With a buffer, a result below size therefore means copied, since a failed
  // fit answers more than size.
  int n = WideCharToMultiByte(CP_ACP, 0, s.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (!buffer || DWORD(n) > size) return DWORD(n);
  WideCharToMultiByte(CP_ACP, 0, s.c_str(), -1, buffer, n, nullptr, nullptr);
  return DWORD(n - 1);
}

std::u16string ComputerName() {
  std::lock_guard<std::mutex> g(N().mu);
  // An override is returned as given; the upper-casing and the cut to 15 below apply to the host
  // name only.
  if (!N().computer.empty()) return N().computer;
  char host[256] = {};
  // The zeroed last byte is held back, so a truncated host name still ends in a NUL.
  gethostname(host, sizeof host - 1);
  std::string h = host;
  h = h.substr(0, h.find('.'));
  for (char& c : h)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return FromUtf8(h.substr(0, 15));
}

std::u16string UserName() {
  struct passwd pw, *found = nullptr;
  char buf[1024];
  // pw_name points into buf, so it is converted before returning. A missing entry, or one too big
  // for buf, falls through to "user".
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found) return FromUtf8(pw.pw_name);
  return u"user";
}

}  // namespace

void WinSetComputerName(const char16_t* name) {
  std::lock_guard<std::mutex> g(N().mu);
  N().computer = name ? name : u"";
}

DWORD GetFullPathNameW(const char16_t* path, DWORD size, char16_t* buffer, char16_t** filePart) {
  if (!path || !*path) return winimpl::Fail(ERROR_INVALID_NAME, DWORD(0));
  std::u16string full = FullPath(path);
  DWORD n = PutText(full, buffer, size);
  // True only when the text was copied. "C:\a\b.txt" sets filePart to buffer + 5; a path ending in
  // a backslash sets it to null.
  if (filePart && n == full.size()) {
    size_t last = full.rfind(u'\\');
    *filePart = last + 1 < full.size() ? buffer + last + 1 : nullptr;
  }
  return n;
}

DWORD GetShortPathNameW(const char16_t* path, char16_t* buffer, DWORD size) {
  if (!path) return winimpl::Fail(87, DWORD(0));
  std::u16string p = path;
  size_t rl = RootLength(p);
  std::u16string out = p.substr(0, rl);
  size_t at = rl;
  while (at < p.size()) {
    if (p[at] == u'\\') {
      out += u'\\';
      ++at;
      continue;
    }
    size_t end = p.find(u'\\', at);
    if (end == std::u16string::npos) end = p.size();
    std::u16string piece = p.substr(at, end - at);
    if (piece == u"." || piece == u"..") {
      out += piece;
    } else {
      WIN32_FIND_DATAW fd;
      // Looks up the prefix as the caller wrote it, not the shortened text in out. A component
      // that is not found ends the call with 0.
      HANDLE h = FindFirstFileW((p.substr(0, end)).c_str(), &fd);
      if (h == INVALID_HANDLE_VALUE) return 0;
      FindClose(h);
      out += fd.cAlternateFileName[0] ? std::u16string(fd.cAlternateFileName) : piece;
    }
    at = end;
  }
  // A path that is only a root, or empty, never enters the loop, so its existence is checked here.
  if (rl == p.size() && GetFileAttributesW(p.c_str()) == INVALID_FILE_ATTRIBUTES) return 0;
  return PutText(out, buffer, size);
}

// "SystemRoot" and "windir" in any case: the Windows folder.
static bool IsWindowsFolderName(const std::u16string& name) {
  std::u16string folded = name;
  for (auto& c : folded)
    if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
  return folded == u"systemroot" || folded == u"windir";
}

DWORD ExpandEnvironmentStringsW(const char16_t* source, char16_t* buffer, DWORD size) {
  if (!source) return winimpl::Fail(87, DWORD(0));
  std::u16string s = source, out;
  size_t at = 0;
  while (at < s.size()) {
    size_t open = s.find(u'%', at);
    // The npos test matters: npos + 1 wraps to 0 and would search from the start again.
    size_t close = open == std::u16string::npos ? open : s.find(u'%', open + 1);
    if (close == std::u16string::npos) {
      out += s.substr(at);
      break;
    }
    out += s.substr(at, open - at);
    std::string name;
    const char* value = nullptr;
    std::u16string wide = s.substr(open + 1, close - open - 1);
    if (IsWindowsFolderName(wide)) {
      char16_t dir[MAX_PATH + 1];
      UINT n = GetWindowsDirectoryW(dir, MAX_PATH + 1);
      out += std::u16string(dir, n <= MAX_PATH ? n : 0);
      at = close + 1;
      continue;
    }
    // An empty name ("%%") or one WinNameToLinux refuses counts as unset. With A unset and B set,
    // "%A%B%" keeps "%A" and then expands "%B%".
    if (close > open + 1 && WinNameToLinux(wide, &name)) value = getenv(name.c_str());
    if (value) {
      out += FromUtf8(value);
      at = close + 1;
    } else {
      out += s.substr(open, close - open);  // left as it is; the closing % may open the next
      at = close;
    }
  }
  // Unlike PutText, the answer counts the NUL whether or not the text was copied.
  if (out.size() + 1 <= size && buffer) PutText(out, buffer, size);
  return DWORD(out.size() + 1);
}

BOOL GetComputerNameW(char16_t* buffer, DWORD* size) {
  if (!size) return winimpl::Fail(87, 0);
  std::u16string name = ComputerName();
  // On failure *size receives the room needed with the NUL; on success the length without it, so
  // "PC" needs 3 and reports 2.
  if (!buffer || *size < name.size() + 1) {
    *size = DWORD(name.size() + 1);
    return winimpl::Fail(111, 0);
  }
  *size = PutText(name, buffer, *size);
  return 1;
}

BOOL GetUserNameW(char16_t* buffer, DWORD* size) {
  if (!size) return winimpl::Fail(87, 0);
  std::u16string name = UserName();
  // Here success counts the NUL too: "ann" reports 4. Too little room gives 122, where the
  // computer name gives 111.
  if (!buffer || *size < name.size() + 1) {
    *size = DWORD(name.size() + 1);
    return winimpl::Fail(122, 0);
  }
  *size = PutText(name, buffer, *size) + 1;
  return 1;
}

DWORD GetFullPathNameA(const char* path, DWORD size, char* buffer, char** filePart) {
  if (!path || !*path) return winimpl::Fail(ERROR_INVALID_NAME, DWORD(0));
  std::u16string full = FullPath(winimpl::WideOf(path));
  DWORD n = PutAnsiText(full, buffer, size);
  if (filePart && n < size) {
    char* last = nullptr;
    // The last backslash is sought in the converted bytes, because a wide offset need not match
    // when a character takes several bytes.
    for (char* c = buffer; *c; ++c)
      if (*c == '\\') last = c;
    *filePart = last && last[1] ? last + 1 : nullptr;
  }
  return n;
}

DWORD GetShortPathNameA(const char* path, char* buffer, DWORD size) {
  if (!path) return winimpl::Fail(87, DWORD(0));
  char16_t w[MAX_PATH + 1];
  DWORD n = GetShortPathNameW(winimpl::WideOf(path).c_str(), w, MAX_PATH + 1);
  // Above MAX_PATH, w was not filled and n is the room needed in wide characters, so it is passed
  // on without converting.
  if (!n || n > MAX_PATH) return n;
  return PutAnsiText(w, buffer, size);
}

DWORD ExpandEnvironmentStringsA(const char* source, char* buffer, DWORD size) {
  if (!source) return winimpl::Fail(87, DWORD(0));
  // This call only measures. n counts the NUL and is at least 1, so the resize to n - 1 cannot
  // wrap.
  DWORD n = ExpandEnvironmentStringsW(winimpl::WideOf(source).c_str(), nullptr, 0);
  std::u16string w(n, 0);
  ExpandEnvironmentStringsW(winimpl::WideOf(source).c_str(), w.data(), n);
  w.resize(n - 1);
  int bytes = WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (buffer && DWORD(bytes) <= size)
    WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, buffer, bytes, nullptr, nullptr);
  return DWORD(bytes);
}

BOOL GetComputerNameA(char* buffer, DWORD* size) {
  if (!size) return winimpl::Fail(87, 0);
  std::u16string name = ComputerName();
  DWORD n = PutAnsiText(name, buffer, *size);
  // A fitting name answers its length, which is below *size; otherwise n already includes the NUL
  // and is stored as the room needed.
  if (!buffer || n >= *size) {
    *size = n;
    return winimpl::Fail(111, 0);
  }
  *size = n;
  return 1;
}

BOOL GetUserNameA(char* buffer, DWORD* size) {
  if (!size) return winimpl::Fail(87, 0);
  std::u16string name = UserName();
  DWORD n = PutAnsiText(name, buffer, *size);
  // The same test as for the computer name, but success below adds 1 for the NUL.
  if (!buffer || n >= *size) {
    *size = n;
    return winimpl::Fail(122, 0);
  }
  *size = n + 1;
  return 1;
}
