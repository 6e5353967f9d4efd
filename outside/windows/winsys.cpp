// System facts, run-time libraries, critical sections and national-language calls.
#include "windows/internal.h"
#include "windows/winsys.h"
#include "windows/winsock.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

namespace {

// ---- Version setting ----

std::mutex gVersionMu;
// Read and written only under gVersionMu, so GetVersionExA never copies a half-changed version.
// These values (NT platform, 5.0, build 2195) are answered until WinSetVersion replaces them.
OSVERSIONINFOA gVersion = {sizeof(OSVERSIONINFOA), 5, 0, 2195, VER_PLATFORM_WIN32_NT, {}};

// ---- Code page 1252 ----

// Bytes 0x80 to 0x9F; every other byte is its own code point.
constexpr char16_t kHigh1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Total: each byte has a unit, as the gaps in 1252 (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for
// themselves in the table. That lets CharLowerA and CharUpperA go through units and back without
// loss.
char16_t ByteToUnit(unsigned char b) {
  return b >= 0x80 && b < 0xA0 ? kHigh1252[b - 0x80] : char16_t(b);
}

// Mac OS Roman, bytes 0x80 to 0xFF; the bytes below are ASCII.
constexpr char16_t kHighMacRoman[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};

// Code pages 2 (the system's Mac page) and 10000 are Mac Roman here.
bool IsMacPage(UINT cp) { return cp == CP_MACCP || cp == 10000; }

// The same byte differs by page: 0x80 is U+20AC in 1252 but U+00C4 in Mac Roman.
char16_t PageByteToUnit(UINT cp, unsigned char b) {
  if (!IsMacPage(cp)) return ByteToUnit(b);
  return b >= 0x80 ? kHighMacRoman[b - 0x80] : char16_t(b);
}

// The byte for u, or -1 when 1252 lacks it.
int UnitToByte(char16_t u) {
  // Units 0x80 to 0x9F are left to the table, since most of those bytes mean something else:
  // U+0080 finds no entry and gives -1, while U+0153 sits at index 28 and gives 0x9C.
  if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) return u;
  for (int i = 0; i < 32; ++i)
    if (kHigh1252[i] == u) return 0x80 + i;
  return -1;
}

int PageUnitToByte(UINT cp, char16_t u) {
  if (!IsMacPage(cp)) return UnitToByte(u);
  // Only ASCII may pass straight through here. Latin-1 units sit elsewhere in Mac Roman: U+00E9 is
  // index 14, so byte 0x8E, where 1252 has 0xE9.
  if (u < 0x80) return u;
  for (int i = 0; i < 128; ++i)
    if (kHighMacRoman[i] == u) return 0x80 + i;
  return -1;
}

// Any other page, UTF-8 included, makes both conversion calls fail with 87. The conversions rely
// on one byte per unit, so a multi-byte page would need new length arithmetic as well.
bool CodePageOk(UINT cp) { return cp == CP_ACP || cp == 1252 || IsMacPage(cp); }

bool LocaleOk(LCID lcid) {
  return lcid == 1033 || lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_SYSTEM_DEFAULT;
}

// ---- Case ----

char16_t Lower(char16_t u) {
  // U+00D7 is the multiplication sign inside the capital range and has no lower case. Letters
  // outside code page 1252, such as Greek, come back unchanged.
  if ((u >= u'A' && u <= u'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7)) return u + 0x20;
  switch (u) {
    case 0x0160: return 0x0161;
    case 0x0152: return 0x0153;
    case 0x017D: return 0x017E;
    case 0x0178: return 0x00FF;
    default: return u;
  }
}

char16_t Upper(char16_t u) {
  // U+00F7 is the division sign. U+00FF stays out of the range because subtracting 0x20 would give
  // U+00DF, a different letter; its capital is U+0178, handled below.
  if ((u >= u'a' && u <= u'z') || (u >= 0xE0 && u <= 0xFE && u != 0xF7)) return u - 0x20;
  switch (u) {
    case 0x0161: return 0x0160;
    case 0x0153: return 0x0152;
    case 0x017E: return 0x017D;
    case 0x00FF: return 0x0178;
    default: return u;
  }
}

// A negative length means count up to the NUL, which is not included. A given length is taken as
// it is, even across NULs. Callers must have ruled out a null s.
template <class C>
int Len(const C* s, int len) {
  if (len >= 0) return len;
  int n = 0;
  while (s[n]) ++n;
  return n;
}

// Orders by folded units first, then by length, and looks at case only when all else is equal. So
// "apple" is less than "Apple", yet "Apple" is still less than "banana".
int Compare(DWORD flags, const std::u16string& a, const std::u16string& b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    char16_t x = Lower(a[i]), y = Lower(b[i]);
    if (x != y) return x < y ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  // Both texts have length n here and fold alike, so at the first difference exactly one side is
  // lower case, and that side sorts first.
  if (!(flags & NORM_IGNORECASE))
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return a[i] == Lower(a[i]) ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  return CSTR_EQUAL;
}

std::u16string Widen(const char* s, int len) {
  std::u16string w;
  // The cast matters where char is signed: 0xE9 would otherwise be negative and miss its place in
  // the code page.
  for (int i = 0; i < len; ++i) w += ByteToUnit(static_cast<unsigned char>(s[i]));
  return w;
}

}  // namespace

// The null flag keeps a null pointer apart from an empty string, since text is empty for both.
winimpl::WideText::WideText(const char* s) : null(!s) {
  if (s) text = Widen(s, int(std::strlen(s)));
}

namespace {

// ---- Libraries ----

std::string ProgramFolder() {
  char buf[4096];
  // readlink writes no NUL, so the string is built from the returned count.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, size_t(n));
  size_t slash = path.rfind('/');
  // The slash is kept so that a file name can be appended directly.
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

// ---- System facts -----------------------------------------------------------

BOOL GetVersionExA(OSVERSIONINFOA* info) {
  // The caller must set dwOSVersionInfoSize beforehand. A larger structure is accepted, but only
  // the OSVERSIONINFOA part is filled and the size is set back to match.
  if (!info || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOA)) {
    SetLastError(87);
    return 0;
  }
  std::lock_guard<std::mutex> g(gVersionMu);
  *info = gVersion;
  info->dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
  return 1;
}

// Applies to the whole process, for later GetVersionExA calls.
void WinSetVersion(DWORD platformId, DWORD major, DWORD minor, DWORD build) {
  std::lock_guard<std::mutex> g(gVersionMu);
  gVersion.dwPlatformId = platformId;
  gVersion.dwMajorVersion = major;
  gVersion.dwMinorVersion = minor;
  gVersion.dwBuildNumber = build;
}

// ---- Run-time libraries ---------------------------------------------------------

HMODULE LoadLibraryA(const char* name) {
  if (!name || !*name) {
    SetLastError(87);
    return nullptr;
  }
  std::string n(name);
  void* h = nullptr;
  // A name with a slash is a system path and is opened exactly as given. Others are Windows names:
  // "Foo.DLL" becomes "foo" and then "libfoo.so".
  if (n.find('/') != std::string::npos) {
    h = dlopen(n.c_str(), RTLD_NOW | RTLD_LOCAL);
  } else {
    if (n.size() > 4 && strcasecmp(n.c_str() + n.size() - 4, ".dll") == 0) n.resize(n.size() - 4);
    for (char& c : n)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    std::string file = "lib" + n + ".so";
    std::string local = ProgramFolder() + file;
    Dl_info self{};
    if (n == "advapi32" || (n == "ws2_32" && WinSockGet().ws2)) {
      // Its raw encrypted-file calls and WSAIoctl live in this library.
      if (dladdr(reinterpret_cast<void*>(&GetVersionExA), &self) && self.dli_fname)
        h = dlopen(self.dli_fname, RTLD_NOW | RTLD_LOCAL);
    } else if (n != "ws2_32") {
      // A library beside the program wins over one on the loader's search path, which is tried
      // when the local one is absent or does not open.
      if (access(local.c_str(), F_OK) == 0) h = dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!h) h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
  }
  if (!h) SetLastError(ERROR_MOD_NOT_FOUND);
  return h;
}

// Characters that 1252 lacks become '?' in the name. Null is passed on so that LoadLibraryA sets
// the error.
HMODULE LoadLibraryW(const char16_t* name) {
  if (!name) return LoadLibraryA(nullptr);
  std::string n;
  for (; *name; ++name) {
    int b = UnitToByte(*name);
    n += char(b < 0 ? '?' : b);
  }
  return LoadLibraryA(n.c_str());
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  if (!module || !name) {
    SetLastError(6);
    return nullptr;
  }
  void* p = dlsym(module, name);
  if (!p) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(p);
}

BOOL FreeLibrary(HMODULE module) {
  if (!module) {
    SetLastError(6);
    return 0;
  }
  // dlclose answers 0 for success, the reverse of BOOL.
  return dlclose(module) == 0;
}

// ---- Critical sections ----------------------------------------------------------

void InitializeCriticalSection(CRITICAL_SECTION* cs) { cs->impl = new std::recursive_mutex; }

// No thread may hold or wait for the section now. It must be initialized again before another
// Enter.
void DeleteCriticalSection(CRITICAL_SECTION* cs) {
  delete static_cast<std::recursive_mutex*>(cs->impl);
  cs->impl = nullptr;
}

// The mutex is recursive, so the owning thread may enter again; it must leave once for each entry.
void EnterCriticalSection(CRITICAL_SECTION* cs) {
  static_cast<std::recursive_mutex*>(cs->impl)->lock();
}

void LeaveCriticalSection(CRITICAL_SECTION* cs) {
  static_cast<std::recursive_mutex*>(cs->impl)->unlock();
}

// ---- National language ----------------------------------------------------------

LCID GetUserDefaultLCID() { return 1033; }
LCID GetSystemDefaultLCID() { return 1033; }

int GetLocaleInfoA(LCID locale, LCTYPE type, char* buf, int size) {
  const char* text = type == LOCALE_SDECIMAL ? "." : type == LOCALE_STHOUSAND ? "," : nullptr;
  if (!LocaleOk(locale) || !text || size < 0 || (size > 0 && !buf)) {
    SetLastError(87);
    return 0;
  }
  // The count includes the NUL, so either separator needs 2 bytes. Size 0 asks for that count and
  // leaves buf alone.
  int need = int(std::strlen(text)) + 1;
  if (size == 0) return need;
  if (size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buf, text, size_t(need));
  return need;
}

int MultiByteToWideChar(UINT codePage, DWORD, const char* src, int len, char16_t* dst,
                        int dstLen) {
  if (!CodePageOk(codePage) || !src || len < -1 || len == 0 || dstLen < 0 ||
      (dstLen > 0 && !dst)) {
    SetLastError(87);
    return 0;
  }
  // With -1 the NUL is converted and counted: "abc" gives 4. With an explicit length no NUL is
  // added. One byte makes one unit, so the size is known before converting.
  int n = len == -1 ? int(std::strlen(src)) + 1 : len;
  if (dstLen == 0) return n;
  if (dstLen < n) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  for (int i = 0; i < n; ++i) dst[i] = PageByteToUnit(codePage, static_cast<unsigned char>(src[i]));
  return n;
}

int WideCharToMultiByte(UINT codePage, DWORD, const char16_t* src, int len, char* dst,
                        int dstLen, const char* defChar, BOOL* usedDef) {
  if (!CodePageOk(codePage) || !src || len < -1 || len == 0 || dstLen < 0 ||
      (dstLen > 0 && !dst)) {
    SetLastError(87);
    return 0;
  }
  int n = len == -1 ? Len(src, -1) + 1 : len;
  // Cleared before the size question returns, which does not examine the characters.
  if (usedDef) *usedDef = 0;
  if (dstLen == 0) return n;
  if (dstLen < n) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  char def = defChar ? *defChar : '?';
  // Works unit by unit, so a surrogate pair yields two default characters.
  for (int i = 0; i < n; ++i) {
    int b = PageUnitToByte(codePage, src[i]);
    if (b < 0 && usedDef) *usedDef = 1;
    dst[i] = b < 0 ? def : char(b);
  }
  return n;
}

int CompareStringW(LCID locale, DWORD flags, const char16_t* a, int aLen, const char16_t* b,
                   int bLen) {
  if (!LocaleOk(locale) || !a || !b) {
    SetLastError(87);
    return 0;
  }
  return Compare(flags, std::u16string(a, size_t(Len(a, aLen))),
                 std::u16string(b, size_t(Len(b, bLen))));
}

int CompareStringA(LCID locale, DWORD flags, const char* a, int aLen, const char* b, int bLen) {
  if (!LocaleOk(locale) || !a || !b) {
    SetLastError(87);
    return 0;
  }
  return Compare(flags, Widen(a, Len(a, aLen)), Widen(b, Len(b, bLen)));
}

char16_t* CharLowerW(char16_t* text) {
  for (char16_t* p = text; p && *p; ++p) *p = Lower(*p);
  return text;
}

char16_t* CharUpperW(char16_t* text) {
  for (char16_t* p = text; p && *p; ++p) *p = Upper(*p);
  return text;
}

char* CharLowerA(char* text) {
  // Lower of a 1252 character is in 1252 as well, so UnitToByte cannot give -1 here.
  for (char* p = text; p && *p; ++p) *p = char(UnitToByte(Lower(ByteToUnit(static_cast<unsigned char>(*p)))));
  return text;
}

char* CharUpperA(char* text) {
  // The same holds for Upper: byte 0xFF goes through U+00FF and U+0178 to byte 0x9F, so the text
  // keeps its length.
  for (char* p = text; p && *p; ++p) *p = char(UnitToByte(Upper(ByteToUnit(static_cast<unsigned char>(*p)))));
  return text;
}
