// Machine facts and the string table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "beaconcm/info.h"
#include "testutil.h"
#include "windows/winfiles.h"
#include "windows/winreg.h"

namespace {

class InfoTest : public BeaconTest {
 protected:
  void SetUp() override {
    BeaconTest::SetUp();
    // The version code and the product type are kept once computed, so a value from an earlier
    // test would otherwise be returned.
    InfoForgetCaches();
  }
  void TearDown() override {
    WinSetVersion(2, 5, 0, 2195);
    WinRegistryReload();
    WinSetComputerName(nullptr);
    SetStringFile(nullptr);
    // This comes after the version and strings are put back, so that the next caller computes from
    // the restored values.
    InfoForgetCaches();
    BeaconTest::TearDown();
  }
  // Writes the string file and makes it the table's.
  int32_t UseStrings(const char* text) {
    std::string file = Path("strings.txt");
    FILE* f = fopen(file.c_str(), "w");
    fputs(text, f);
    fclose(f);
    return SetStringFile(file.c_str());
  }
  // The size passed is in bytes and includes the closing zero: WinNT takes 5 * 2 + 2 = 12.
  static LONG SetProductType(const std::u16string& text) {
    return WinRegSetValue(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions",
                          u"ProductType", REG_SZ, text.c_str(), DWORD(text.size() * 2 + 2));
  }
};

TEST_F(InfoTest, OsVersionCodeFromTheVersion) {
  // On platform 1, versions up to 4.0 give 5 and those from 4.10 give 6; on platform 2, code 15
  // begins with major 6. Platform 3 gives 0.
  struct Case {
    DWORD platform, major, minor;
    int32_t code;
  } cases[] = {
      {0, 3, 10, 3},  {1, 4, 0, 5},  {1, 3, 95, 5}, {1, 4, 10, 6}, {1, 4, 90, 6},
      {1, 5, 0, 6},   {2, 4, 0, 14}, {2, 5, 0, 14}, {2, 5, 1, 14}, {2, 6, 0, 15},
      {2, 10, 0, 15}, {3, 5, 0, 0},
  };
  for (const Case& c : cases) {
    WinSetVersion(c.platform, c.major, c.minor, 1);
    InfoForgetCaches();
    EXPECT_EQ(GetOSVersionCode(), c.code) << c.platform << " " << c.major << "." << c.minor;
  }
  // Computed once: a later change of version is not seen.
  WinSetVersion(1, 4, 0, 1);
  // The 0 is left from the last case, platform 3; version 4.0 of platform 1 would give 5 if
  // computed anew.
  EXPECT_EQ(GetOSVersionCode(), 0);
}

TEST_F(InfoTest, ProductTypeFromTheRegistry) {
  // Upper and lower case are alike, but the whole text must match: WinNTx gives 0, as does an
  // empty value.
  struct Case {
    const char16_t* value;
    int32_t type;
  } cases[] = {{u"WinNT", 2},    {u"WINNT", 2},   {u"ServerNT", 3}, {u"servernt", 3},
               {u"LanmanNT", 4}, {u"Other", 0},   {u"", 0},         {u"WinNTx", 0}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(SetProductType(cases[i].value), 0);
    InfoForgetCaches();
    EXPECT_EQ(GetProductType(), cases[i].type) << "case " << i;
  }
}

TEST_F(InfoTest, UnreadableProductTypeIsReadAgain) {
  // A text past the 256-byte buffer cannot be read.
  ASSERT_EQ(SetProductType(std::u16string(300, u'A')), 0);
  // The failure is returned as -1 but not kept, which is why the next call sees ServerNT.
  EXPECT_EQ(GetProductType(), -1);
  ASSERT_EQ(SetProductType(u"ServerNT"), 0);
  EXPECT_EQ(GetProductType(), 3);
  ASSERT_EQ(SetProductType(u"WinNT"), 0);
  EXPECT_EQ(GetProductType(), 3);  // kept once read
}

TEST_F(InfoTest, MachineNameNeedsSixteenCharacters) {
  // The length must be at least 16, for 15 characters and a closing zero, even when the name is
  // shorter: SHORT needs 6 bytes and is still refused with 15. A refusal leaves an empty string.
  struct Case {
    const char16_t* name;
    uint32_t length;
    int32_t result;
    const char* text;
  } cases[] = {
      {u"ABCDEFGHIJKLMNO", 15, 0, ""},
      {u"ABCDEFGHIJKLMNO", 16, 1, "ABCDEFGHIJKLMNO"},
      {u"SHORT", 15, 0, ""},
      {u"SHORT", 16, 1, "SHORT"},
      {u"SHORT", 64, 1, "SHORT"},
  };
  for (const Case& c : cases) {
    WinSetComputerName(c.name);
    char buffer[64];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(GetMachineName(buffer, c.length), c.result) << c.length;
    EXPECT_STREQ(buffer, c.text);
  }
}

TEST_F(InfoTest, ProtocolVersionFromString3017) {
  // Version 1 comes from the built-in string. An id without a value removes the string; that and a
  // text that is no number both give 3, with the same last log line.
  struct Case {
    const char* file;
    uint32_t version;
    const char* logged;  // the last log line, empty for none
  } cases[] = {
      {nullptr, 1, ""},
      {"3017=7\n", 7, ""},
      {"3017\n", 3, "GetPorloVersion(): error converting string to version"},
      {"3017=abc\n", 3, "GetPorloVersion(): error converting string to version"},
  };
  for (const Case& c : cases) {
    if (c.file)
      ASSERT_EQ(UseStrings(c.file), 1);
    else
      SetStringFile(nullptr);
    InfoForgetCaches();
    size_t before = LogTexts().size();
    EXPECT_EQ(GetPorloVersion(), c.version) << (c.file ? c.file : "built in");
    auto texts = LogTexts();
    if (*c.logged) {
      ASSERT_FALSE(texts.empty());
      EXPECT_EQ(texts.back(), c.logged);
    } else {
      EXPECT_EQ(texts.size(), before);
    }
  }
  // A missing string is logged at its load too.
  ASSERT_EQ(UseStrings("3017\n"), 1);
  InfoForgetCaches();
  size_t before = LogTexts().size();
  GetPorloVersion();
  auto texts = LogTexts();
  // Two lines: first the failed load with 1814, the Windows code for a resource name not found,
  // then the failed conversion that follows from it.
  ASSERT_EQ(texts.size(), before + 2);
  EXPECT_EQ(texts[before], "GetPorloVersion(): error loading version: 1814");
}

TEST_F(InfoTest, StringTableLoadsCutsAndOverrides) {
  // The length counts the closing zero, so 10 keeps 9 characters of string 3013. The result is the
  // number of characters copied, 0 when nothing was loaded.
  struct Case {
    HMODULE module;
    uint32_t id;
    int32_t length;
    int32_t result;
    const char* text;  // the buffer afterwards ("-" for untouched)
  } cases[] = {
      {nullptr, 3009, 80, 6, "TCP/IP"},
      {nullptr, 3003, 80, 13, "Porlo_MC_NAME"},
      {nullptr, 3013, 10, 9, "Fatal err"},
      {nullptr, 3004, 80, 5, "49700"},  // overridden by the file
      {nullptr, 3012, 80, 0, "-"},      // removed by the file
      {nullptr, 2999, 80, 0, "-"},
      {nullptr, 3018, 80, 0, "-"},
      {reinterpret_cast<HMODULE>(0x1234), 3009, 80, 0, "-"},
  };
  ASSERT_EQ(UseStrings("# high ports for the tests\r\n3004=49700\r\n\r\n3012\r\n"), 1);
  for (const Case& c : cases) {
    char buffer[80];
    // The mark shows that a failed load leaves the buffer alone, unlike GetMachineName, which
    // empties it.
    strcpy(buffer, "-");
    EXPECT_EQ(LoadResString(c.module, c.id, buffer, c.length), c.result) << c.id;
    EXPECT_STREQ(buffer, c.text) << c.id;
  }
}

TEST_F(InfoTest, MalformedStringFileChangesNothing) {
  ASSERT_EQ(UseStrings("3004=49700\n"), 1);
  for (const char* bad : {"x=1\n", "=1\n", "3004 =1\n", "70000=1\n"})
    EXPECT_EQ(UseStrings(bad), 0) << bad;
  EXPECT_EQ(SetStringFile(Path("missing.txt").c_str()), 0);
  char buffer[10] = {};
  // UseStrings has overwritten the file on disk by now, so 49700 can only come from the table in
  // memory, which a refused file must leave as it was.
  EXPECT_EQ(LoadResString(nullptr, 3004, buffer, 10), 5);
  EXPECT_STREQ(buffer, "49700");
}

TEST_F(InfoTest, SmallFacts) {
  uint32_t n = GetInstanceNumber();
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, 32767u);
  EXPECT_EQ(GetInstanceNumber(), n);
  EXPECT_EQ(GetFirstNSVersion(), 1u);
  EXPECT_EQ(GetCurrentNSVersion(), 1u);
  SetTestTicks(987654);
  EXPECT_EQ(GetTicks(), 987654u);
  SetLastError(1234);
  EXPECT_EQ(GetNetLastError(), 1234u);
  EXPECT_NE(GetProcessorType(), 0u);
  // Only the places given are written.
  uint32_t totalPhys = 0, availVirtual = 7;
  // Null places must be accepted, and the mark 7 in availVirtual must survive until its address is
  // passed.
  GetMemoryStatus(&totalPhys, nullptr, nullptr, nullptr);
  EXPECT_GT(totalPhys, 0u);
  EXPECT_EQ(availVirtual, 7u);
  GetMemoryStatus(nullptr, nullptr, nullptr, &availVirtual);
  EXPECT_NE(availVirtual, 7u);
}

}  // namespace
