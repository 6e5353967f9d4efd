/*
 * Checks the system calls declared in windows/winsys.h against fixed answers: version, code pages,
 * comparison and case mapping, locale strings, library loading and critical sections. The tests
 * call the functions directly, and where an error code matters they read GetLastError straight
 * after the failing call, since another call in between could replace it. The reported version is
 * a setting of the whole process, so the test that changes it also puts it back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "windows/winsys.h"

namespace {

TEST(WinSysTest, VersionComesFromTheSetting) {
  OSVERSIONINFOA v{};
  EXPECT_FALSE(GetVersionExA(&v));  // size field not set
  EXPECT_EQ(GetLastError(), 87u);
  v.dwOSVersionInfoSize = sizeof v;
  ASSERT_TRUE(GetVersionExA(&v));
  EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(v.dwMajorVersion, 5u);
  EXPECT_EQ(v.dwMinorVersion, 0u);

  WinSetVersion(VER_PLATFORM_WIN32_WINDOWS, 4, 10, 2222);
  // The size field set before the first successful call is still in v, so the structure can be
  // passed again as it is.
  ASSERT_TRUE(GetVersionExA(&v));
  EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_WINDOWS);
  EXPECT_EQ(v.dwMinorVersion, 10u);
  EXPECT_EQ(v.dwBuildNumber, 2222u);
  // Back to NT 5.0, which the first expectations of this test rely on; without it, later code in
  // the process would read 4.10.
  WinSetVersion(VER_PLATFORM_WIN32_NT, 5, 0, 2195);
}

TEST(WinSysTest, CodePage1252RoundTripsAndMarksWhatItLacks) {
  const char ansi[] = "a\x80\x9f\xe9";  // a, euro sign, Y diaeresis, e acute
  char16_t wide[8] = {};
  // A length of -1 means the text ends at its NUL, and the count includes it: four characters and
  // the terminator make 5.
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, ansi, -1, wide, 8), 5);
  EXPECT_EQ(std::u16string(wide), u"a\u20ac\u0178\u00e9");
  // With an explicit length no terminator is counted, and a buffer size of 0 only asks how much
  // room is needed.
  EXPECT_EQ(MultiByteToWideChar(1252, 0, ansi, 4, nullptr, 0), 4);
  EXPECT_EQ(MultiByteToWideChar(1252, 0, ansi, 4, wide, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // UTF-8 is a page this layer is expected to refuse, even with room in the buffer.
  EXPECT_EQ(MultiByteToWideChar(65001, 0, ansi, 4, wide, 8), 0);

  char back[8] = {};
  // Starts true so that the check for false proves the call wrote it.
  BOOL usedDef = 1;
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, wide, -1, back, 8, nullptr, &usedDef), 5);
  EXPECT_STREQ(back, ansi);
  EXPECT_FALSE(usedDef);
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, u"x\u4e00", 2, back, 8, nullptr, &usedDef), 2);
  EXPECT_EQ(std::string(back, 2), "x?");
  EXPECT_TRUE(usedDef);
}

TEST(WinSysTest, MacRomanPagesMapEveryByteBothWays) {
  // Both numbers name Mac Roman and must give the same table.
  for (UINT page : {UINT(CP_MACCP), 10000u}) {
    char all[256];
    for (int i = 0; i < 256; ++i) all[i] = char(i);
    char16_t wide[256];
    // The length is explicit because byte 0 is among the input; -1 would stop there.
    ASSERT_EQ(MultiByteToWideChar(page, 0, all, 256, wide, 256), 256);
    const struct {
      unsigned char byte;
      char16_t unit;
    } known[] = {{'a', u'a'}, {0x8E, 0x00E9}, {0xC4, 0x0192}, {0xC5, 0x2248}, {0xB9, 0x03C0},
                 {0xBD, 0x03A9}, {0xC6, 0x2206}, {0xF0, 0xF8FF}, {0xDB, 0x20AC}, {0xFF, 0x02C7}};
    // A round trip alone would pass with any one-to-one table, so known pairs pin the actual
    // mapping.
    for (const auto& k : known) EXPECT_EQ(wide[k.byte], k.unit) << int(k.byte);
    char back[256];
    BOOL usedDef = 1;
    ASSERT_EQ(WideCharToMultiByte(page, 0, wide, 256, back, 256, nullptr, &usedDef), 256);
    EXPECT_FALSE(usedDef);
    EXPECT_EQ(std::memcmp(all, back, 256), 0);
  }
  // A unit Mac Roman lacks becomes the default byte.
  const char16_t lacking[] = {0x00A4, 0};
  char out[2];
  BOOL usedDef = 0;
  EXPECT_EQ(WideCharToMultiByte(10000, 0, lacking, -1, out, 2, nullptr, &usedDef), 2);
  EXPECT_EQ(out[0], '?');
  EXPECT_TRUE(usedDef);
}

TEST(WinSysTest, CompareFoldsCaseAndPutsLowerCaseFirst) {
  struct Case {
    const char16_t *a, *b;
    DWORD flags;
    int want;
  } cases[] = {
      {u"abc", u"ABC", NORM_IGNORECASE, CSTR_EQUAL},
      {u"abc", u"ABC", 0, CSTR_LESS_THAN},
      {u"ABC", u"abc", 0, CSTR_GREATER_THAN},
      {u"abc", u"abd", NORM_IGNORECASE, CSTR_LESS_THAN},
      {u"ab", u"ABC", NORM_IGNORECASE, CSTR_LESS_THAN},
      {u"\u00e9t\u00e9", u"\u00c9T\u00c9", NORM_IGNORECASE, CSTR_EQUAL},
  };
  // The trace text takes three units, which stays inside even u"ab": its third unit is the
  // terminator.
  for (const Case& c : cases)
    EXPECT_EQ(CompareStringW(1033, c.flags | SORT_STRINGSORT, c.a, -1, c.b, -1), c.want)
        << std::string(c.a, c.a + 3);
  // These bytes are S and s with caron in page 1252, so folding has to go through the code page,
  // not just ASCII.
  EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, "\x8a", 1, "\x9a", 1), CSTR_EQUAL);
  // A locale other than the supported one fails with 0, which differs from each CSTR_ result.
  EXPECT_EQ(CompareStringW(1031, 0, u"a", -1, u"a", -1), 0);

  // The case functions change the buffer in place and return it, so it must be a writable array,
  // not a literal. The lower-casing below starts from the upper-cased result.
  char16_t w[] = u"Ab\u00ff";
  EXPECT_EQ(std::u16string(CharUpperW(w)), u"AB\u0178");
  EXPECT_EQ(std::u16string(CharLowerW(w)), u"ab\u00ff");
  char a[] = "Ab\xff";
  EXPECT_STREQ(CharUpperA(a), "AB\x9f");
}

TEST(WinSysTest, LocaleGivesCommaAndDot) {
  EXPECT_EQ(GetUserDefaultLCID(), 1033u);
  char buf[4];
  // Size query: the comma and its terminator make 2.
  EXPECT_EQ(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STHOUSAND, nullptr, 0), 2);
  ASSERT_EQ(GetLocaleInfoA(1033, LOCALE_STHOUSAND, buf, 4), 2);
  EXPECT_STREQ(buf, ",");
  ASSERT_EQ(GetLocaleInfoA(1033, LOCALE_SDECIMAL, buf, 4), 2);
  EXPECT_STREQ(buf, ".");
  EXPECT_EQ(GetLocaleInfoA(1031, LOCALE_SDECIMAL, buf, 4), 0);
}

TEST(WinSysTest, LibrariesLoadByDllNameAndMissingOnesFail) {
  EXPECT_EQ(LoadLibraryA("nosuchlibrary.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  HMODULE self = LoadLibraryA("Windows.DLL");  // the stand-in, next to this program
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(GetProcAddress(self, "NoSuchEntry"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(self));
  EXPECT_FALSE(FreeLibrary(nullptr));
}

TEST(WinSysTest, CriticalSectionIsReentrant) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  // A lock that is not recursive would hang here. Each entry needs its own leave before the
  // section is deleted.
  EnterCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);
}

}  // namespace
