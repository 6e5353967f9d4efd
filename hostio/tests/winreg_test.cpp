// The Windows layer's registry and SID members on NT and 95/98, the host
// facts read from the registry, and the objects built at load.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostio/fileloc.h"
#include "hostio/internal.h"
#include "hostio/runtime.h"
#include "voltemp.h"
#include "windows/winreg.h"

using namespace hostio;

namespace {

std::u16string U(const TPCString& s) { return std::u16string(s.Data(), size_t(s.Length())); }

class WinRegTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    // After the base class, which prepares base_: the registry's file lies below it, and reloading
    // earlier would not read this test's state.
    WinRegistryReload();
  }
  void TearDown() override {
    VolumeTest::TearDown();
    WinRegistryReload();
    // Building the object fills HostFacts() from the current version and registry, so it has to
    // come after the reload; the object itself is not needed.
    TRunTimeLinking facts;  // back to the facts of the default host
  }
  // The size is in bytes and includes the null: the two units of "a" and U+4E00 give 2 * 2 + 2 =
  // 6.
  static void SetText(const char16_t* path, const char16_t* name, const std::u16string& text) {
    ASSERT_EQ(WinRegSetValue(HKEY_LOCAL_MACHINE, path, name, REG_SZ, text.c_str(),
                             DWORD(text.size() * 2 + 2)), 0);
  }
};

// One pass per system over a whole key: create, query, enumerate, save, restore, replace. U+4E00
// survives on NT and becomes "?" on 95/98, where the raw value takes one byte per character, 3
// instead of 6.
TEST_F(WinRegTest, KeysAndValuesOnNTAndOn9x) {
  struct Case {
    bool nt;
    const char16_t* text;   // "a" + U+4E00 as read back
    uint32_t textUnits;     // units given back, null included
    uint32_t rawBytes;      // the raw size of the same value
  } cases[] = {{true, u"a\u4e00", 3, 6}, {false, u"a?", 3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nt ? "NT" : "95/98");
    SetNT(c.nt);
    // File first, then reload, so that the keys of the NT pass are neither on disk nor in memory
    // and the create below reports a new key.
    unlink((base_ + "/state/registry").c_str());  // a first start
    WinRegistryReload();
    TPCString path(u"Soft\\Kest"), cls(u"C");
    HKEY k = nullptr;
    uint32_t disp = 0;
    ASSERT_EQ(URegCreateKeyEx(HKEY_LOCAL_MACHINE, &path, 0, &cls, 0, KEY_ALL_ACCESS, nullptr, &k, &disp), 0);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    SetText(u"Soft\\Kest", u"T", u"a\u4e00");
    uint32_t seven = 7;
    // Sub does not exist yet: setting a value in it creates it, which is why the later
    // URegCreateKeyEx reports an existing key.
    ASSERT_EQ(WinRegSetValue(k, u"Sub", u"N", REG_DWORD, &seven, 4), 0);

    // Query as text and raw.
    TPCString name(u"t"), text;
    uint32_t type = 0, size = 16;
    // The value was stored as "T" and is asked for as "t", so names match without regard to case.
    // The last argument 1 asks for text and counts size in units; 0 gives raw bytes.
    ASSERT_EQ(URegQueryValueEx(k, &name, nullptr, &type, &text, &size, 1), 0);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(U(text), c.text);
    EXPECT_EQ(size, c.textUnits);
    size = 2;  // short: more data, and the room needed
    EXPECT_EQ(URegQueryValueEx(k, &name, nullptr, &type, &text, &size, 1), int(ERROR_MORE_DATA));
    EXPECT_EQ(size, c.textUnits);
    // A text that does not fit is left empty, not cut short.
    EXPECT_TRUE(text.IsEmpty());
    uint8_t raw[16];
    size = sizeof raw;
    ASSERT_EQ(URegQueryValueEx(k, &name, nullptr, nullptr, raw, &size, 0), 0);
    EXPECT_EQ(size, c.rawBytes);
    TPCString missing(u"none");
    EXPECT_EQ(URegQueryValueEx(k, &missing, nullptr, nullptr, &text, &size, 1), int(ERROR_FILE_NOT_FOUND));

    // Enumeration: the subkey with its class room, then the values.
    TPCString sub(u"Sub");
    HKEY s = nullptr;
    ASSERT_EQ(URegCreateKeyEx(k, &sub, 0, nullptr, 0, KEY_READ, nullptr, &s, &disp), 0);
    EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
    TPCString keyName, keyClass;
    // Lengths go in as room and come back as the length found without the null: 32 becomes 4 for
    // "Kest", 8 becomes 1 for "C".
    uint32_t nameLen = 32, classLen = 8;
    FILETIME t{};
    HKEY soft = nullptr;
    TPCString softName(u"SOFT");
    ASSERT_EQ(URegOpenKeyEx(HKEY_LOCAL_MACHINE, &softName, 0, KEY_READ, &soft), 0);
    ASSERT_EQ(URegEnumKeyEx(soft, 0, &keyName, &nameLen, nullptr, &keyClass, &classLen, &t), 0);
    EXPECT_EQ(U(keyName), u"Kest");
    EXPECT_EQ(nameLen, 4u);
    EXPECT_EQ(U(keyClass), u"C");
    EXPECT_EQ(classLen, 1u);
    EXPECT_NE(t.dwHighDateTime, 0u);
    // Set again before each enumeration, because the call before replaced it with the length it
    // found, which may be too little room for the next name.
    nameLen = 32;
    EXPECT_EQ(URegEnumKeyEx(soft, 1, &keyName, &nameLen, nullptr, nullptr, nullptr, nullptr),
              int(ERROR_NO_MORE_ITEMS));
    nameLen = 32;
    size = 8;
    ASSERT_EQ(URegEnumValue(k, 0, &keyName, &nameLen, nullptr, &type, &text, &size, 1), 0);
    EXPECT_EQ(U(keyName), u"T");
    EXPECT_EQ(nameLen, 1u);
    EXPECT_EQ(U(text), c.text);
    EXPECT_EQ(size, c.textUnits);
    uint32_t n = 0;
    nameLen = 32;
    // With 0 as the last argument the data is a plain buffer and size counts bytes, so the number
    // goes straight into n.
    size = 4;
    ASSERT_EQ(URegEnumValue(s, 0, &keyName, &nameLen, nullptr, &type, &n, &size, 0), 0);
    EXPECT_EQ(U(keyName), u"N");
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(n, 7u);
    nameLen = 32;
    EXPECT_EQ(URegEnumValue(s, 1, &keyName, &nameLen, nullptr, &type, &n, &size, 0),
              int(ERROR_NO_MORE_ITEMS));

    // Save, restore elsewhere, and replace at the next start.
    TPCString hivePath(u"T:\\kest.hiv"), oldPath(u"T:\\old.hiv");
    TPCFileLoc hive, old;
    hive.SetPath(&hivePath);
    old.SetPath(&oldPath);
    ASSERT_EQ(URegSaveKey(k, &hive, nullptr), 0);
    // A save does not write over an existing file. For the same reason both files are deleted at
    // the end of the pass, or the first save on 95/98 would fail.
    EXPECT_EQ(URegSaveKey(k, &hive, nullptr), int(ERROR_ALREADY_EXISTS));
    TPCString copyName(u"Copy");
    HKEY copy = nullptr;
    ASSERT_EQ(URegCreateKeyEx(HKEY_LOCAL_MACHINE, &copyName, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &copy, nullptr), 0);
    ASSERT_EQ(URegRestoreKey(copy, &hive, 0), 0);
    size = 16;
    ASSERT_EQ(URegQueryValueEx(copy, &name, nullptr, &type, &text, &size, 1), 0);
    EXPECT_EQ(U(text), c.text);
    ASSERT_EQ(URegReplaceKey(HKEY_LOCAL_MACHINE, &copyName, &hive, &old), 0);
    // The replacement waits for the next start; what can be seen at once is the backup of the
    // key's present contents.
    EXPECT_TRUE(Exists("old.hiv"));
    for (HKEY h : {k, s, soft, copy}) EXPECT_EQ(URegCloseKey(h), 0);
    // 6 is ERROR_INVALID_HANDLE, as k was closed in the loop above.
    EXPECT_EQ(URegCloseKey(k), 6);
    ASSERT_EQ(unlink((vol_ + "/kest.hiv").c_str()), 0);
    ASSERT_EQ(unlink((vol_ + "/old.hiv").c_str()), 0);
  }
}

// ntServer is 1 only on NT and only for the whole text ServerNT or LANMANNT. The padded row has 8
// + 300 = 308 units and must be turned down, not cut to something that matches.
TEST_F(WinRegTest, NTServerFlagAndSystemDevice) {
  struct Case {
    bool nt;
    std::u16string type;
    int server;
  } cases[] = {
      {true, u"ServerNT", 1}, {true, u"LANMANNT", 1}, {true, u"WinNT", 0},
      {true, u"Server", 0},   {true, u"ServerNT" + std::u16string(300, u' '), 0},  // past 256 units
      {false, u"ServerNT", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type.begin(), c.type.begin() + 8) + (c.nt ? " NT" : " 95/98"));
    SetText(u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", u"ProductType", c.type);
    // Version and product type both have to be in place before the TRunTimeLinking below, which
    // reads them while it is built.
    if (c.nt) WinSetVersion(VER_PLATFORM_WIN32_NT, 5, 0, 2195);
    else WinSetVersion(VER_PLATFORM_WIN32_WINDOWS, 4, 10, 2222);
    // Declared outside the block, so that the handle's value outlives rt and can be tried after
    // its destructor has run.
    HANDLE device;
    {
      TRunTimeLinking rt;
      EXPECT_EQ(HostFacts().ntServer, c.server);
      device = rt.vwin32;
      // The device is opened on 95/98 alone; on NT vwin32 stays null.
      EXPECT_EQ(device != nullptr, !c.nt);
    }
    if (device) {
      EXPECT_FALSE(CloseHandle(device));  // closed at unload
    }
  }
  // Not a text: no server.
  uint32_t one = 1;
  ASSERT_EQ(WinRegSetValue(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions",
                           u"ProductType", REG_DWORD, &one, 4), 0);
  WinSetVersion(VER_PLATFORM_WIN32_NT, 5, 0, 2195);
  TRunTimeLinking rt;
  EXPECT_EQ(HostFacts().ntServer, 0);
  TPCString key(u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions"), name(u"ProductType"), text;
  // A number is not passed off as text: the type is checked and the read fails.
  EXPECT_EQ(RegReadText(HKEY_LOCAL_MACHINE, &key, &name, &text, 256), int(ERROR_INVALID_DATA));
}

TEST_F(WinRegTest, SidsAndAccountsOnNTAndOn9x) {
  TPCString root(u"root"), unknown(u"no-such-user-kestrum"), domain;
  // A SID holds 32-bit numbers, hence the alignment; 64 bytes leave ample room for the 16 used
  // here.
  alignas(4) uint8_t sid[64];
  uint32_t size = sizeof sid;
  int use = 0;
  ASSERT_EQ(ULookupAccountName(nullptr, &root, sid, &size, &domain, &use), 0);
  // 8 bytes of fixed part and two sub-authorities of 4 bytes each.
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(use, SidTypeUser);
  char16_t computer[256];
  DWORD cn = 256;
  ASSERT_TRUE(GetComputerNameW(computer, &cn));
  EXPECT_EQ(U(domain), std::u16string(computer));
  // 0 means valid here: the result is an error code, not a truth value as in the Win32 call.
  EXPECT_EQ(UIsValidSid(sid), 0);
  EXPECT_EQ(UGetSidIdentifierAuthority(sid)->Value[5], 22);
  EXPECT_EQ(*UGetSidSubAuthorityCount(sid), 2);
  EXPECT_EQ(*UGetSidSubAuthority(sid, 0), 1u);
  EXPECT_EQ(*UGetSidSubAuthority(sid, 1), 0u);
  // Room for the fixed part alone: the call gives 122, ERROR_INSUFFICIENT_BUFFER, and puts the 16
  // needed into size.
  size = 8;
  EXPECT_EQ(ULookupAccountName(nullptr, &root, sid, &size, nullptr, &use), 122);
  EXPECT_EQ(size, 16u);
  size = sizeof sid;
  // 1332 is ERROR_NONE_MAPPED. domain held the computer's name from the first lookup, so the
  // failure must have emptied it.
  EXPECT_EQ(ULookupAccountName(nullptr, &unknown, sid, &size, &domain, &use), 1332);
  EXPECT_TRUE(domain.IsEmpty());
  // The first byte is the revision, and 1 is the valid one.
  uint8_t bad[8] = {2, 1};
  EXPECT_EQ(UIsValidSid(bad), int(ERROR_INVALID_SID));

  SetNT(false);
  // On 95/98 these calls give 1, ERROR_INVALID_FUNCTION, and the three getters give null, so a
  // caller must check the pointer before reading through it as the NT part does.
  EXPECT_EQ(ULookupAccountName(nullptr, &root, sid, &size, &domain, &use), 1);
  EXPECT_EQ(UIsValidSid(sid), 1);
  EXPECT_EQ(UGetSidIdentifierAuthority(sid), nullptr);
  EXPECT_EQ(UGetSidSubAuthorityCount(sid), nullptr);
  EXPECT_EQ(UGetSidSubAuthority(sid, 0), nullptr);
}

TEST(LoadObjectsTest, TokenLockAndServiceName) {
  TPCMonitor& lock = ProcessTokenLock();
  EXPECT_EQ(&lock, &ProcessTokenLock());
  // Entered twice on one thread: a lock that is not reentrant would hang here. Each Enter needs
  // its own Exit.
  lock.Enter();
  lock.Enter();
  lock.Exit();
  lock.Exit();
  EXPECT_EQ(U(MacFileServiceName()), u"MacFile");
}

}  // namespace
