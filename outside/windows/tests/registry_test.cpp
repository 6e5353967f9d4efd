// The registry stand-in: keys and values, its store in the state folder,
// hive files, and security identifiers.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "testutil.h"
#include "windows/winreg.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A fresh state folder and drive T: per test; the registry starts as at a first start.
class RegistryTest : public TempDriveTest {
 protected:
  // The order matters: the base class prepares the folders, then the volume is mapped, and only
  // then is the registry reloaded, so it does not carry over an earlier test's keys. The macro
  // stops here when a called function fails, as an ASSERT inside that function only leaves the
  // function itself.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDriveTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(MapVolume());
    WinRegistryReload();
  }
  void TearDown() override {
    // The state folder is unset before the reload, so the registry has let go of the temporary
    // folder by the time the base class tears down.
    WinSetStateFolder("");
    WinRegistryReload();
    TempDriveTest::TearDown();
  }
  std::string State(const char* name) { return base_ + "/state/" + name; }
  // The host folder behind drive T:, so a file written to Vol("in.hiv") is opened by the registry
  // calls as T:\in.hiv.
  std::string Vol(const char* name) { return base_ + "/vol/" + name; }
  // A file that cannot be opened reads as no bytes, so a comparison with expected content fails
  // instead of crashing.
  static Bytes Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  static void Write(const std::string& path, const Bytes& b) {
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file when Write returns.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  }
  static LONG SetDword(HKEY key, const char16_t* path, const char16_t* name, DWORD v) {
    return WinRegSetValue(key, path, name, REG_DWORD, &v, 4);
  }
  static LONG SetText(HKEY key, const char16_t* path, const char16_t* name, const std::u16string& t) {
    // The size is in bytes and includes the closing NUL: "kestrum" has 7 units, so 7 x 2 + 2 = 16.
    return WinRegSetValue(key, path, name, REG_SZ, t.c_str(), DWORD(t.size() * 2 + 2));
  }
  static std::u16string QueryText(HKEY key, const char16_t* name) {
    char16_t b[300] = {};
    DWORD size = sizeof b, type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(b), &size)) return u"<none>";
    return b;
  }
};

// A hive: value V = 7 (REG_DWORD); subkey Sub with its default value "x".
const Bytes kHive = {
    'K', 'H', 'I', 'V', 1, 0, 0, 0,                   // magic, version 1
    0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01,   // last write
    1, 0, 0, 0,                                       // one value
    1, 0, 'V', 0, 4, 0, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0,  // "V", REG_DWORD, 4 bytes, 7
    1, 0, 0, 0,                                       // one subkey
    3, 0, 'S', 0, 'u', 0, 'b', 0, 0, 0,               // "Sub", no class
    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x08,   // its last write
    1, 0, 0, 0,                                       // one value
    0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 'x', 0, 0, 0,       // default, REG_SZ, "x"
    0, 0, 0, 0,                                       // no subkeys
};

// A store: HKEY_LOCAL_MACHINE holding the key SYSTEM, HKEY_USERS empty.
const Bytes kStore = {
    'K', 'R', 'E', 'G', 1, 0, 0, 0,
    1, 0, 0, 0, 0, 0, 0, 0,                         // HKLM: last write 1
    0, 0, 0, 0, 1, 0, 0, 0,                         // no values, one subkey
    6, 0, 'S', 0, 'Y', 0, 'S', 0, 'T', 0, 'E', 0, 'M', 0, 0, 0,
    2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // last write 2, nothing in it
    3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // HKU: last write 3, empty
};

TEST_F(RegistryTest, CreateQueryAndEnumerate) {
  HKEY k = nullptr;
  DWORD disp = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Soft\\App", 0, u"cls", 0, KEY_ALL_ACCESS,
                            nullptr, &k, &disp), 0);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  HKEY again = nullptr;
  // The other letter case and the trailing backslash must still lead to the key made above, not to
  // a second one.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFT\\app\\", 0, nullptr, 0, KEY_READ, nullptr,
                            &again, &disp), 0);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);  // names fold case
  ASSERT_EQ(SetText(k, nullptr, u"Name", u"kestrum"), 0);
  ASSERT_EQ(SetDword(k, nullptr, u"count", 5), 0);
  ASSERT_EQ(SetDword(k, u"b", nullptr, 1), 0);
  ASSERT_EQ(SetDword(k, u"A", nullptr, 1), 0);

  // Sizes: asked with null data, too short (234), exact.
  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExW(again, u"NAME", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(type, REG_SZ);
  // Seven letters and the NUL at two bytes each.
  EXPECT_EQ(size, 16u);
  uint8_t buf[16];
  // One byte short of the 16 needed. The failing call writes the required size back into size,
  // which is why the next call succeeds without setting it again.
  size = 15;
  EXPECT_EQ(RegQueryValueExW(again, u"name", nullptr, nullptr, buf, &size), LONG(ERROR_MORE_DATA));
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(RegQueryValueExW(again, u"name", nullptr, nullptr, buf, &size), 0);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buf)), u"kestrum");
  EXPECT_EQ(RegQueryValueExW(again, u"none", nullptr, nullptr, buf, &size), LONG(ERROR_FILE_NOT_FOUND));

  // Subkeys in folded-name order, values in the order they were made.
  std::vector<std::u16string> keys, values;
  char16_t name[32];
  DWORD n = 32;
  // The call replaces n with the length of the name it found, so the step sets it back to the
  // buffer's full room before the next call.
  for (DWORD i = 0; RegEnumKeyExW(k, i, name, &n, nullptr, nullptr, nullptr, nullptr) == 0; ++i, n = 32)
    keys.push_back(name);
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"A", u"b"}));
  for (DWORD i = 0; RegEnumValueW(k, i, name, &n, nullptr, nullptr, nullptr, nullptr) == 0; ++i, n = 32)
    values.push_back(name);
  EXPECT_EQ(values, (std::vector<std::u16string>{u"Name", u"count"}));
  n = 32;
  EXPECT_EQ(RegEnumValueW(k, 2, name, &n, nullptr, nullptr, nullptr, nullptr), LONG(ERROR_NO_MORE_ITEMS));
  n = 1;  // "A" needs two units with its NUL
  EXPECT_EQ(RegEnumKeyExW(k, 0, name, &n, nullptr, nullptr, nullptr, nullptr), LONG(ERROR_MORE_DATA));
  char16_t cls[8];
  DWORD cn = 8;
  n = 32;
  HKEY soft = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"soft", 0, KEY_READ, &soft), 0);
  ASSERT_EQ(RegEnumKeyExW(soft, 0, name, &n, nullptr, cls, &cn, nullptr), 0);
  EXPECT_EQ(std::u16string(name), u"App");
  // The returned lengths leave out the NUL, although the room passed in has to include it.
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::u16string(cls), u"cls");
  EXPECT_EQ(cn, 3u);
  for (HKEY h : {k, again, soft}) EXPECT_EQ(RegCloseKey(h), 0);
}

TEST_F(RegistryTest, ErrorsOfKeysAndHandles) {
  HKEY k = nullptr, ro = nullptr, vol = nullptr, out = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"E", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
  // This handle may only enumerate subkeys, so reading a value or creating a key through it must
  // fail with 5, ERROR_ACCESS_DENIED.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"E", 0, KEY_ENUMERATE_SUB_KEYS, &ro), 0);
  ASSERT_EQ(RegCreateKeyExW(k, u"V", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &vol,
                            nullptr), 0);
  DWORD size = 0;
  // The calls run while the table is being filled, from top to bottom, so the order of rows
  // matters: ro and vol must still be open in the rows that use them. In "close twice" the comma
  // runs the first close and keeps the result of the second, 6, ERROR_INVALID_HANDLE. Closing a
  // predefined root succeeds.
  struct Case {
    const char* what;
    LONG got, want;
  } cases[] = {
      {"missing key", RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"E\\none", 0, KEY_READ, &out), 2},
      {"empty name", RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"E\\\\x", 0, KEY_READ, &out), 161},
      {"leading backslash", RegCreateKeyExW(k, u"\\x", 0, nullptr, 0, 0, nullptr, &out, nullptr), 161},
      {"reserved", RegCreateKeyExW(k, u"x", 1, nullptr, 0, 0, nullptr, &out, nullptr), 87},
      {"query without the right", RegQueryValueExW(ro, u"", nullptr, nullptr, nullptr, &size), 5},
      {"create without the right", RegCreateKeyExW(ro, u"x", 0, nullptr, 0, 0, nullptr, &out, nullptr), 5},
      {"lasting under volatile", RegCreateKeyExW(vol, u"x", 0, nullptr, 0, 0, nullptr, &out, nullptr), 1021},
      {"unkept root", RegOpenKeyExW(HKEY_DYN_DATA, u"x", 0, KEY_READ, &out), 6},
      {"bad handle", RegOpenKeyExW(reinterpret_cast<HKEY>(uintptr_t(0x77)), u"x", 0, KEY_READ, &out), 6},
      {"close twice", (RegCloseKey(ro), RegCloseKey(ro)), 6},
      {"close a root", RegCloseKey(HKEY_LOCAL_MACHINE), 0},
      {"class too long for the store",
       RegCreateKeyExW(k, u"c", 0, std::u16string(16384, u'c').c_str(), 0, 0, nullptr, &out, nullptr), 87},
      {"value name too long for the store",
       WinRegSetValue(k, nullptr, std::u16string(16384, u'n').c_str(), REG_NONE, nullptr, 0), 87},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  RegCloseKey(vol);
  RegCloseKey(k);
}

TEST_F(RegistryTest, AnsiFormsGiveCodePage1252) {
  // The Chinese character has no place in code page 1252, so the ANSI read gives "?" for it, while
  // the accented letter becomes the byte E9. Three characters and the NUL make the 4 bytes
  // expected below.
  ASSERT_EQ(SetText(HKEY_LOCAL_MACHINE, u"Ansi", u"caf\u00e9", u"a\u4e00\u00e9"), 0);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "ANSI", 0, KEY_READ, &k), 0);
  char text[8] = {};
  DWORD size = sizeof text, type = 0;
  ASSERT_EQ(RegQueryValueExA(k, "caf\xe9", nullptr, &type, reinterpret_cast<uint8_t*>(text), &size), 0);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 4u);  // bytes of the ANSI text with its NUL
  EXPECT_STREQ(text, "a?\xe9");
  char name[8];
  DWORD n = sizeof name;
  // The earlier query changed size to the length it returned, so the room has to be set again.
  size = sizeof text;
  ASSERT_EQ(RegEnumValueA(k, 0, name, &n, nullptr, &type, reinterpret_cast<uint8_t*>(text), &size), 0);
  EXPECT_STREQ(name, "caf\xe9");
  // The name's length without its NUL, in bytes of the ANSI form.
  EXPECT_EQ(n, 4u);
  // Other types pass unchanged.
  ASSERT_EQ(SetDword(k, nullptr, u"d", 0x01020304), 0);
  DWORD d = 0;
  size = 4;
  ASSERT_EQ(RegQueryValueExA(k, "D", nullptr, nullptr, reinterpret_cast<uint8_t*>(&d), &size), 0);
  EXPECT_EQ(d, 0x01020304u);
  RegCloseKey(k);
}

TEST_F(RegistryTest, SeedAndAliasedRoots) {
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"system\\currentcontrolset\\control\\productoptions",
                          0, KEY_READ, &k), 0);
  // Nothing in this test wrote this value; it is part of what the registry holds at a first start.
  EXPECT_EQ(QueryText(k, u"ProductType"), u"WinNT");
  RegCloseKey(k);
  // HKEY_CURRENT_USER is the effective user's key under HKEY_USERS.
  ASSERT_EQ(SetDword(HKEY_CURRENT_USER, u"Prefs", u"x", 3), 0);
  // The user's key is named by a SID ending in the numeric user id, so user 0 has S-1-22-1-0. The
  // digits are ASCII and can be widened one by one.
  std::u16string sid = u"S-1-22-1-";
  for (char c : std::to_string(geteuid())) sid += char16_t(c);
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, (sid + u"\\Prefs").c_str(), 0, KEY_READ, &k), 0);
  RegCloseKey(k);
  // Written through HKEY_CLASSES_ROOT and read back under HKEY_LOCAL_MACHINE, which shows that
  // both names reach the same key.
  ASSERT_EQ(SetDword(HKEY_CLASSES_ROOT, u".txt", u"x", 3), 0);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\.txt", 0, KEY_READ, &k), 0);
  RegCloseKey(k);
}

TEST_F(RegistryTest, StoreIsKeptAndReloaded) {
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"Kept", u"v", 9), 0);
  HKEY vol = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Gone", 0, nullptr, REG_OPTION_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &vol, nullptr), 0);
  HKEY held = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Kept", 0, KEY_READ, &held), 0);
  // Drops the tree in memory and loads the store again, much as a new process would.
  WinRegistryReload();
  DWORD size = 0;
  // A handle opened before the reload refers to the old tree. It must report a deleted key and not
  // quietly reach the new key of the same name.
  EXPECT_EQ(RegQueryValueExW(held, u"v", nullptr, nullptr, nullptr, &size), LONG(ERROR_KEY_DELETED));
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Kept", 0, KEY_READ, &k), 0);
  DWORD v = 0;
  size = 4;
  EXPECT_EQ(RegQueryValueExW(k, u"v", nullptr, nullptr, reinterpret_cast<uint8_t*>(&v), &size), 0);
  EXPECT_EQ(v, 9u);
  // Volatile keys are not written to the store, so this one ends with the reload.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Gone", 0, KEY_READ, &k), LONG(ERROR_FILE_NOT_FOUND));
  for (HKEY h : {vol, held, k}) RegCloseKey(h);

  // A malformed store is set aside and the registry starts afresh.
  Bytes bad = kStore;
  // Without its last byte the final count is cut short, so the store cannot be parsed.
  bad.pop_back();
  Write(State("registry"), bad);
  WinRegistryReload();
  // The damaged file is moved aside byte for byte, so its content can still be recovered.
  EXPECT_EQ(Read(State("registry.bad")), bad);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions",
                          0, KEY_READ, &k), 0);
  RegCloseKey(k);
}

// A tree loaded before the state folder was set is never saved over that
// folder's store: the folder's own store is loaded instead.
TEST_F(RegistryTest, ChangedStateFolderLoadsItsStore) {
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"Kept", u"v", 9), 0);
  WinSetStateFolder("");
  // The tree now in memory holds only the first-start keys and knows nothing of "Kept".
  WinRegistryReload();  // a start without a state folder
  HKEY held = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM", 0, KEY_READ, &held), 0);
  WinSetStateFolder(base_ + "/state");
  // The first access after the folder changes must load that folder's store and only then add the
  // value. Saving the tree already in memory would wipe out "Kept".
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"Added", u"v", 1), 0);
  DWORD size = 0;
  // The old handle is dead because the tree it belonged to has been replaced.
  EXPECT_EQ(RegQueryValueExW(held, u"x", nullptr, nullptr, nullptr, &size), LONG(ERROR_KEY_DELETED));
  RegCloseKey(held);
  WinRegistryReload();
  // Both must be read back from disk: "Kept" shows that the older content survived, "Added" that
  // the new write reached the same store.
  for (const char16_t* name : {u"Kept", u"Added"}) {
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, name, 0, KEY_READ, &k), 0);
    RegCloseKey(k);
  }
}

// What the store could not hold is refused, so the store still loads.
TEST_F(RegistryTest, StoreStillLoadsAfterRefusedNames) {
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"Kept", u"v", 9), 0);
  HKEY k = nullptr;
  // Lengths of names and classes take two bytes in the file, so 70000 would be cut to 70000 -
  // 65536 = 4464 and the rest of the store would be read out of step. The result is not checked
  // here; what counts is that the reload below works.
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Classy", 0, std::u16string(70000, u'c').c_str(), 0,
                  KEY_ALL_ACCESS, nullptr, &k, nullptr);
  RegCloseKey(k);
  WinRegSetValue(HKEY_LOCAL_MACHINE, u"Kept", std::u16string(70000, u'n').c_str(), REG_NONE, nullptr, 0);
  WinRegistryReload();
  struct stat st;
  // No registry.bad means that the store was parsed and not set aside.
  EXPECT_NE(stat(State("registry.bad").c_str(), &st), 0);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Kept", 0, KEY_READ, &k), 0);
  RegCloseKey(k);
}

// A damaged store that cannot be set aside stays as it is, whatever changes.
TEST_F(RegistryTest, DamagedStoreThatCannotBeSetAsideIsNeverWritten) {
  Bytes bad = kStore;
  bad.pop_back();
  Write(State("registry"), bad);
  ASSERT_EQ(mkdir(State("registry.bad").c_str(), 0700), 0);  // rename fails onto a full folder
  Write(State("registry.bad/x"), {1});
  // The store neither parses nor can be renamed, so the registry goes on in memory with its
  // first-start keys.
  WinRegistryReload();
  EXPECT_EQ(Read(State("registry")), bad);
  EXPECT_NE(SetDword(HKEY_LOCAL_MACHINE, u"New", u"v", 1), 0);  // kept in memory, not stored
  HKEY k = nullptr;
  // 1016 is ERROR_REGISTRY_IO_FAILED. Unlike the value above, which reports an error but stays in
  // memory, a failed create must also hand back no handle.
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Made", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr), 1016);
  EXPECT_EQ(k, nullptr);  // no handle to leak
  // Read again after both changes, to show that neither of them touched the damaged file.
  EXPECT_EQ(Read(State("registry")), bad);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions",
                          0, KEY_READ, &k), 0);
  RegCloseKey(k);
}

TEST_F(RegistryTest, StoreMatchesItsFixture) {
  Write(State("registry"), kStore);
  WinRegistryReload();
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet", 0, KEY_READ, &k),
            LONG(ERROR_FILE_NOT_FOUND));  // the store's contents, not the first ones
  char16_t name[16];
  DWORD n = 16;
  FILETIME t{};
  ASSERT_EQ(RegEnumKeyExW(HKEY_LOCAL_MACHINE, 0, name, &n, nullptr, nullptr, nullptr, &t), 0);
  EXPECT_EQ(std::u16string(name), u"SYSTEM");
  // The fixture gives this key a last write of 2, so the low half is 2 and the high half 0.
  EXPECT_EQ(t.dwLowDateTime, 2u);
  EXPECT_EQ(t.dwHighDateTime, 0u);

  // A value on HKEY_USERS: the store is rewritten with it and a new time.
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Converts the clock to FILETIME units of 100 ns, counted from 1601; the constant is the span
  // from 1601 to 1970. The fraction of a second is dropped, so before is never later than the true
  // time and the check below cannot fail by rounding.
  uint64_t before = uint64_t(now.tv_sec) * 10000000ull + 116444736000000000ull;
  ASSERT_EQ(SetDword(HKEY_USERS, nullptr, u"n", 1), 0);
  // The last 16 bytes of the fixture are the HKEY_USERS record: 8 of time, 4 for the value count
  // and 4 for the subkey count. They are replaced by a 32-byte record with the new value in it.
  Bytes want(kStore.begin(), kStore.end() - 16);
  Bytes users = {0, 0, 0, 0, 0, 0, 0, 0,                         // time, checked below
                 1, 0, 0, 0, 1, 0, 'n', 0, 4, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0,
                 0, 0, 0, 0};
  want.insert(want.end(), users.begin(), users.end());
  Bytes got = Read(State("registry"));
  ASSERT_EQ(got.size(), want.size());
  size_t at = kStore.size() - 16;
  uint64_t written = 0;
  // Builds the time from its highest byte down, as it is stored little-endian. Each byte is
  // cleared once read, so that the whole file can then be compared with want, whose time is zero.
  for (int i = 7; i >= 0; --i) written = (written << 8) | got[at + i], got[at + i] = 0;
  EXPECT_GE(written, before);
  // The equality covers HKEY_LOCAL_MACHINE as well: a change under one root must leave the other's
  // bytes and times alone.
  EXPECT_EQ(got, want);
}

TEST_F(RegistryTest, HiveRestoreAndSaveRoundTrip) {
  Write(Vol("in.hiv"), kHive);
  HKEY k = nullptr, sub = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"H", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
  // A key that is not in the hive, to show that a restore replaces the content and does not merge
  // into it.
  ASSERT_EQ(SetDword(k, u"Old", nullptr, 1), 0);
  HKEY old = nullptr;
  ASSERT_EQ(RegOpenKeyExW(k, u"Old", 0, KEY_READ, &old), 0);
  ASSERT_EQ(RegRestoreKeyW(k, u"T:\\in.hiv", 0), 0);
  DWORD size = 0;
  // The restore removed "Old", so the handle still open on it must report a deleted key.
  EXPECT_EQ(RegQueryValueExW(old, nullptr, nullptr, nullptr, nullptr, &size), LONG(ERROR_KEY_DELETED));
  ASSERT_EQ(RegOpenKeyExW(k, u"sub", 0, KEY_READ, &sub), 0);
  EXPECT_EQ(QueryText(sub, nullptr), u"x");
  DWORD v = 0;
  size = 4;
  EXPECT_EQ(RegQueryValueExW(k, u"v", nullptr, nullptr, reinterpret_cast<uint8_t*>(&v), &size), 0);
  EXPECT_EQ(v, 7u);

  // Saved again, byte for byte; an existing file is kept; volatile keys stay out
  // (the new key changes only the time).
  ASSERT_EQ(RegSaveKeyW(k, u"T:\\out.hiv", nullptr), 0);
  // Equal bytes mean that the restore took over the last-write times from the file as well as the
  // names and values.
  EXPECT_EQ(Read(Vol("out.hiv")), kHive);
  EXPECT_EQ(RegSaveKeyA(k, "T:\\out.hiv", nullptr), LONG(ERROR_ALREADY_EXISTS));
  // The refused save must not have emptied or rewritten the file.
  EXPECT_EQ(Read(Vol("out.hiv")), kHive);
  HKEY vol = nullptr;
  ASSERT_EQ(RegCreateKeyExW(k, u"Tmp", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &vol, nullptr), 0);
  ASSERT_EQ(RegSaveKeyW(k, u"T:\\out2.hiv", nullptr), 0);
  EXPECT_EQ(Read(Vol("out2.hiv")).size(), kHive.size());
  EXPECT_EQ(RegSaveKeyW(k, u"T:\\nofolder\\out.hiv", nullptr), LONG(ERROR_PATH_NOT_FOUND));

  // Malformed or missing hives change nothing.
  struct Case {
    Bytes bytes;
    LONG want;
  } cases[] = {
      {Bytes(kHive.begin(), kHive.end() - 1), LONG(ERROR_BADDB)},
      {[] { Bytes b = kHive; b.push_back(0); return b; }(), LONG(ERROR_BADDB)},
      {[] { Bytes b = kHive; b[4] = 2; return b; }(), LONG(ERROR_BADDB)},           // version
      {[] { Bytes b = kHive; b[42] = 0; return b; }(), LONG(ERROR_BADDB)},          // NUL in a key name
      {[] { Bytes b = kHive; b[44] = '\\'; return b; }(), LONG(ERROR_BADDB)},       // backslash in it
  };
  for (const Case& c : cases) {
    Write(Vol("bad.hiv"), c.bytes);
    EXPECT_EQ(RegRestoreKeyW(k, u"T:\\bad.hiv", 0), c.want);
    // sub was opened before these attempts and still reads its value, so a refused hive leaves the
    // tree and its open handles untouched.
    EXPECT_EQ(QueryText(sub, nullptr), u"x");
  }
  EXPECT_EQ(RegRestoreKeyW(k, u"T:\\none.hiv", 0), LONG(ERROR_FILE_NOT_FOUND));
  // 50 is ERROR_NOT_SUPPORTED: this restore flag is refused even though the hive itself is good.
  EXPECT_EQ(RegRestoreKeyW(k, u"T:\\in.hiv", REG_WHOLE_HIVE_VOLATILE), 50);
  for (HKEY h : {k, sub, old, vol}) RegCloseKey(h);
}

TEST_F(RegistryTest, ReplaceTakesEffectAtTheNextStart) {
  Write(Vol("new.hiv"), kHive);
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"R", u"before", 1), 0);
  // Saves the key's present content to old.hiv at once and only queues new.hiv. The live key does
  // not change until the restart.
  ASSERT_EQ(RegReplaceKeyW(HKEY_LOCAL_MACHINE, u"R", u"T:\\new.hiv", u"T:\\old.hiv"), 0);
  // Fails because the first call already made old.hiv, and an existing backup is not overwritten.
  EXPECT_EQ(RegReplaceKeyW(HKEY_LOCAL_MACHINE, u"R", u"T:\\new.hiv", u"T:\\old.hiv"),
            LONG(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(RegReplaceKeyW(HKEY_LOCAL_MACHINE, u"None", u"T:\\new.hiv", u"T:\\o2.hiv"),
            LONG(ERROR_FILE_NOT_FOUND));
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"R", 0, KEY_READ, &k), 0);
  DWORD size = 0;
  // The old value is still there, so the swap has not happened yet.
  EXPECT_EQ(RegQueryValueExW(k, u"before", nullptr, nullptr, nullptr, &size), 0);
  RegCloseKey(k);
  // The old file holds what the key held.
  ASSERT_EQ(RegRestoreKeyW(HKEY_USERS, u"T:\\old.hiv", 0), 0);
  EXPECT_EQ(RegQueryValueExW(HKEY_USERS, u"before", nullptr, nullptr, nullptr, &size), 0);

  // Only now is the hive put in place: "Sub" from the hive appears and "before" is gone.
  WinSimulateReboot();
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"R\\Sub", 0, KEY_READ, &k), 0);
  RegCloseKey(k);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"R", 0, KEY_READ, &k), 0);
  EXPECT_EQ(RegQueryValueExW(k, u"before", nullptr, nullptr, nullptr, &size), LONG(ERROR_FILE_NOT_FOUND));
  RegCloseKey(k);
}

// The swap waits in "registry.pending" beside the store, so a later process of the
// state folder (the registry reloaded) still makes it at the simulated restart; the
// file is gone after it. A file that does not parse is set aside and nothing swapped.
TEST_F(RegistryTest, AWaitingSwapOutlivesTheProcess) {
  Write(Vol("new.hiv"), kHive);
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"A\\R", u"before", 1), 0);
  ASSERT_EQ(RegReplaceKeyW(HKEY_LOCAL_MACHINE, u"A\\R", u"T:\\new.hiv", u"T:\\old.hiv"), 0);
  // The hive is 80 bytes long, so its size fits in the first of the four size bytes. A fixture of
  // more than 255 bytes would need the next byte filled too.
  Bytes want = {'K', 'R', 'P', 'N', 1, 0, 0, 0,  // magic, version 1
                1, 0, 0, 0,                      // one swap
                0, 0, 0, 0,                      // HKEY_LOCAL_MACHINE
                2, 0, 0, 0,                      // two names
                1, 0, 'A', 0, 1, 0, 'R', 0,      // "A", "R"
                uint8_t(kHive.size()), 0, 0, 0};  // the hive's size, then its bytes
  want.insert(want.end(), kHive.begin(), kHive.end());
  EXPECT_EQ(Read(State("registry.pending")), want);

  WinRegistryReload();  // as a new process would start
  HKEY k = nullptr;
  DWORD size = 0;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A\\R", 0, KEY_READ, &k), 0);
  // A reload alone must not make the swap, so the old value is still readable here.
  EXPECT_EQ(RegQueryValueExW(k, u"before", nullptr, nullptr, nullptr, &size), 0);
  RegCloseKey(k);
  WinSimulateReboot();
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A\\R\\Sub", 0, KEY_READ, &k), 0);
  RegCloseKey(k);
  EXPECT_FALSE(std::filesystem::exists(State("registry.pending")));

  // A cut file: kept aside, nothing swapped.
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"A\\R", u"again", 1), 0);
  // Cuts the last byte of the hive inside the file, so the stated size of 80 no longer matches
  // what follows.
  Write(State("registry.pending"), Bytes(want.begin(), want.end() - 1));
  WinRegistryReload();
  WinSimulateReboot();
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A\\R", 0, KEY_READ, &k), 0);
  // The value set just before survives the restart, so no part of the cut file was applied.
  EXPECT_EQ(RegQueryValueExW(k, u"again", nullptr, nullptr, nullptr, &size), 0);
  RegCloseKey(k);
  EXPECT_TRUE(std::filesystem::exists(State("registry.pending.bad")));
}

// ---- Security identifiers ----

TEST(SidTest, ValidityAndParts) {
  // Revision 1, two sub-authorities, a six-byte authority with its highest byte first, then 32-bit
  // little-endian numbers: 21, and F4 01 for 0x01F4 = 500. The alignment allows those numbers to
  // be read in place.
  alignas(4) uint8_t sid[16] = {1, 2, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 0xF4, 0x01, 0, 0};
  EXPECT_TRUE(IsValidSid(sid));
  EXPECT_EQ(GetSidIdentifierAuthority(sid)->Value[5], 5);
  EXPECT_EQ(*GetSidSubAuthorityCount(sid), 2);
  EXPECT_EQ(*GetSidSubAuthority(sid, 0), 21u);
  EXPECT_EQ(*GetSidSubAuthority(sid, 1), 500u);
  // Two sub-authorities have the indexes 0 and 1, so index 2 gives null and not a pointer past the
  // end.
  EXPECT_EQ(GetSidSubAuthority(sid, 2), nullptr);
  // Only revision 1 is valid, and a SID has at most 15 sub-authorities, so 16 is refused. Each row
  // is wrong in its first two bytes, which is why the buffers need no sub-authorities.
  struct Case {
    uint8_t revision, count;
  } bad[] = {{2, 2}, {0, 1}, {1, 16}};
  for (const Case& c : bad) {
    uint8_t b[8] = {c.revision, c.count};
    EXPECT_FALSE(IsValidSid(b));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
    EXPECT_EQ(GetSidSubAuthorityCount(b), nullptr);
  }
}

TEST(SidTest, LookupAccountName) {
  // Fixes the name that the lookups report as the domain, so the test does not depend on the
  // machine it runs on.
  WinSetComputerName(u"KESTHOST");
  alignas(4) uint8_t sid[64];
  char16_t domain[32];
  DWORD sidSize = sizeof sid, domainSize = 32;
  int use = 0;
  ASSERT_TRUE(LookupAccountNameW(nullptr, u"root", sid, &sidSize, domain, &domainSize, &use));
  // S-1-22-1-0: authority 22, then 1 for a user, then the user id of root.
  const uint8_t root[16] = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(sidSize, 16u);
  EXPECT_EQ(memcmp(sid, root, 16), 0);
  EXPECT_EQ(std::u16string(domain), u"KESTHOST");
  EXPECT_EQ(domainSize, 8u);
  EXPECT_EQ(use, SidTypeUser);

  // If either buffer is too small (15 bytes of 16, or 8 characters of 9) the call fails with 122
  // and reports both sizes, the domain's with its NUL: 9, against 8 on success. The other failures
  // leave both sizes as they were passed in.
  struct Case {
    const char16_t* system;
    const char16_t* name;
    DWORD sidRoom, domainRoom;
    BOOL ok;
    DWORD error, sidSize, domainSize;
  } cases[] = {
      {nullptr, u"kesthost\\ROOT", 64, 32, 1, 0, 16, 8},
      {u"\\\\KestHost", u"root", 64, 32, 1, 0, 16, 8},
      {nullptr, u"root", 15, 32, 0, 122, 16, 9},
      {nullptr, u"root", 16, 8, 0, 122, 16, 9},
      {nullptr, u"no-such-user-kestrum", 64, 32, 0, 1332, 64, 32},
      {nullptr, u"OTHER\\root", 64, 32, 0, 1332, 64, 32},
      {u"elsewhere", u"root", 64, 32, 0, 1722, 64, 32},
  };
  for (const Case& c : cases) {
    sidSize = c.sidRoom;
    domainSize = c.domainRoom;
    // The rows that succeed expect 0, so an error left by the row before must be cleared.
    SetLastError(0);
    EXPECT_EQ(LookupAccountNameW(c.system, c.name, sid, &sidSize, domain, &domainSize, &use), c.ok);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(sidSize, c.sidSize);
    EXPECT_EQ(domainSize, c.domainSize);
  }

  // A group that is no user's name maps to S-1-22-2-<gid>.
  std::string groupName;
  gid_t gid = 0;
  setgrent();
  // Which groups exist depends on the machine, so the first suitable one is used. Its name and id
  // are copied because the record belongs to the C library and is reused by later calls.
  while (group* g = getgrent()) {
    if (!getpwnam(g->gr_name)) {
      groupName = g->gr_name;
      gid = g->gr_gid;
      break;
    }
  }
  endgrent();
  // On a machine where each group shares its name with a user there is nothing to look up, and
  // this part is passed over.
  if (!groupName.empty()) {
    std::u16string wide(groupName.begin(), groupName.end());
    sidSize = sizeof sid;
    domainSize = 32;
    ASSERT_TRUE(LookupAccountNameW(nullptr, wide.c_str(), sid, &sidSize, domain, &domainSize, &use));
    EXPECT_EQ(use, SidTypeGroup);
    // The first sub-authority tells the kinds apart, 2 for a group and 1 for a user, so equal
    // numeric ids still give different SIDs.
    EXPECT_EQ(sid[8], 2);
    EXPECT_EQ(*GetSidSubAuthority(sid, 1), uint32_t(gid));
  }
  char adomain[32];
  DWORD aSize = 32;
  sidSize = sizeof sid;
  ASSERT_TRUE(LookupAccountNameA(nullptr, "ROOT", sid, &sidSize, adomain, &aSize, &use));
  EXPECT_STREQ(adomain, "KESTHOST");
  EXPECT_EQ(aSize, 8u);
  WinSetComputerName(nullptr);
}

}  // namespace
