// The registry walk for the adapters' names, over registry fixtures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "beaconcm/info.h"
#include "beaconcm/registry.h"
#include "nettest.h"
#include "windows/winreg.h"
#include "windows/winsys.h"

namespace {

const char16_t* const kNtKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards";
const char16_t* const k95Key = u"SYSTEM\\CurrentControlSet\\Services\\Class\\Net";

// Widens byte by byte, which is right for ASCII only, so the subkeys and descriptions of the cards
// must keep to it.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// One adapter subkey: its name and, unless absent, its text value.
struct Card {
  std::string subkey;
  const char* description;  // null: the subkey has no such value
};

class RegistryWalkTest : public NetTest {
 protected:
  // Replaces the adapter keys of one family with the cards; without cards
  // and with exists false the key is missing.
  void Fixture(const char16_t* key, const char16_t* value, const std::vector<Card>& cards,
               bool exists = true) {
    // Both families go, whichever one is asked for, so that no card of an earlier case is found:
    // the 95 case must fail when only the NT key exists.
    WinRegDeleteTree(HKEY_LOCAL_MACHINE, kNtKey);
    WinRegDeleteTree(HKEY_LOCAL_MACHINE, k95Key);
    if (!exists) return;
    DWORD none = 0;
    std::u16string base(key);
    // Writing a value makes the key itself, so that a case without cards still has a key to walk
    // and differs from a missing one.
    ASSERT_EQ(0, WinRegSetValue(HKEY_LOCAL_MACHINE, key, u"Marker", REG_DWORD, &none, 4));
    for (const Card& c : cards) {
      std::u16string path = base + u"\\" + Wide(c.subkey);
      if (!c.description) {
        ASSERT_EQ(0, WinRegSetValue(HKEY_LOCAL_MACHINE, path.c_str(), u"Other", REG_DWORD, &none,
                                    4));
        continue;
      }
      std::u16string d = Wide(c.description);
      // The size is in bytes and counts the final NUL: "eth0" gives (4 + 1) * 2 = 10.
      ASSERT_EQ(0, WinRegSetValue(HKEY_LOCAL_MACHINE, path.c_str(), value, REG_SZ, d.c_str(),
                                  DWORD((d.size() + 1) * 2)));
    }
  }
  void TearDown() override {
    WinRegistryReload();
    NetTest::TearDown();
  }
};

// The names of a list up to its empty one.
std::vector<std::string> Names(const char* list, size_t size) {
  std::vector<std::string> names;
  // Steps over a name and its NUL: after "eth0" at 0 the next starts at 5. A name without a NUL
  // inside the buffer would send strlen past its end.
  for (size_t at = 0; at < size && list[at]; at += strlen(list + at) + 1) names.push_back(list + at);
  return names;
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

TEST_F(RegistryWalkTest, FixturesGiveTheirNames) {
  // The cards hold bare pointers into these strings, so the strings must outlive the table. Each
  // takes 61 bytes with its NUL: four make 244, a fifth would make 305 and is left out, "abc"
  // still fits at 248, and "defghij" would make 256, one more than the 255 that leave room for the
  // empty name at the end.
  std::string sixty1 = Repeat('a', 60), sixty2 = Repeat('b', 60), sixty3 = Repeat('c', 60),
              sixty4 = Repeat('d', 60), sixty5 = Repeat('e', 60);
  struct Case {
    const char* what;
    std::vector<Card> cards;
    std::vector<std::string> names;
  } cases[] = {
      {"two cards", {{"1", "Intel PRO/100"}, {"2", "Loopback Adapter"}},
       {"Intel PRO/100", "Loopback Adapter"}},
      {"no subkeys", {}, {}},
      {"a card without the value", {{"1", nullptr}, {"2", "eth1"}}, {"eth1"}},
      {"an empty description ends the list", {{"1", "eth0"}, {"2", ""}, {"3", "eth2"}},
       {"eth0"}},
      {"a subkey of 80 characters stops the walk",
       {{"1", "eth0"}, {"2" + Repeat('x', 79), "hidden"}, {"3", "eth3"}},
       {"eth0"}},
      {"a subkey of 79 characters is walked", {{"1", "eth0"}, {"2" + Repeat('y', 78), "eth1"}},
       {"eth0", "eth1"}},
      {"names past 256 bytes",
       {{"1", sixty1.c_str()},
        {"2", sixty2.c_str()},
        {"3", sixty3.c_str()},
        {"4", sixty4.c_str()},
        {"5", sixty5.c_str()},
        {"6", "abc"},
        {"7", "defghij"}},
       {sixty1, sixty2, sixty3, sixty4, "abc"}},
      {"loopback and empty addresses are not listed",
       {{"1", "127.0.0.1"}, {"2", "0.0.0.0 adapter"}, {"3", "127.0.0.10"}, {"4", "eth0"}},
       {"eth0"}},
  };
  for (const Case& c : cases) {
    Fixture(kNtKey, u"Description", c.cards);
    // Larger than the 256 bytes the names may fill and full of a nonzero letter, so the checks
    // below can tell cleared bytes from bytes never written.
    char buf[300];
    memset(buf, 'z', sizeof buf);
    ASSERT_EQ(1, EnumNetworkAdapters(buf, sizeof buf)) << c.what;
    EXPECT_EQ(c.names, Names(buf, 256)) << c.what;
    for (size_t i = 256; i < sizeof buf; ++i) ASSERT_EQ(0, buf[i]) << c.what;  // cleared
    size_t used = 0;
    for (const std::string& n : c.names) used += n.size() + 1;
    EXPECT_LE(used, 255u) << c.what;
  }
}

TEST_F(RegistryWalkTest, TheWindowsFamilyChoosesPathAndValue) {
  struct Case {
    const char* what;
    DWORD platform, major;
    const char16_t* key;
    const char16_t* value;
    int32_t result;
    std::vector<std::string> names;
    const char* logged;
  } cases[] = {
      {"NT", VER_PLATFORM_WIN32_NT, 5, kNtKey, u"Description", 1, {"nt card"}, nullptr},
      {"NT 6", VER_PLATFORM_WIN32_NT, 6, kNtKey, u"Description", 1, {"nt card"}, nullptr},
      {"95", VER_PLATFORM_WIN32_WINDOWS, 4, k95Key, u"DriverDesc", 1, {"nt card"}, nullptr},
      {"NT reading the 95 value", VER_PLATFORM_WIN32_NT, 5, kNtKey, u"DriverDesc", 1, {},
       nullptr},
      {"95 with the NT key only", VER_PLATFORM_WIN32_WINDOWS, 4, kNtKey, u"Description", 0, {},
       "Registry error- Couldn't walk known path"},
      {"Win32s", 0, 3, kNtKey, u"Description", 0, {}, "EnumNetworkAdapters(), invalid OS type"},
  };
  for (const Case& c : cases) {
    WinSetVersion(c.platform, c.major, 0, 0);
    // The caches are dropped after the version changes, since a remembered platform would send
    // this case down the path of the one before.
    InfoForgetCaches();
    Fixture(c.key, c.value, {{"0001", "nt card"}});
    char buf[256];
    EXPECT_EQ(c.result, EnumNetworkAdapters(buf, sizeof buf)) << c.what;
    // buf starts uninitialised, so in the failing cases too the walk must leave an empty name at
    // its start.
    EXPECT_EQ(c.names, Names(buf, sizeof buf)) << c.what;
    // The log is not emptied between cases; the two messages looked for differ, so neither can
    // stand in for the other.
    if (c.logged) {
      EXPECT_NE(std::string::npos, LogText().find(c.logged)) << c.what;
    }
  }
  WinSetVersion(VER_PLATFORM_WIN32_NT, 5, 0, 2195);
  InfoForgetCaches();
}

TEST_F(RegistryWalkTest, MissingKeyIsLoggedWithItsError) {
  Fixture(kNtKey, u"Description", {}, false);
  char buf[256];
  EXPECT_EQ(0, EnumNetworkAdapters(buf, sizeof buf));
  std::string log = LogText();
  EXPECT_NE(std::string::npos, log.find("RegOpenKey() error: 2"));
  EXPECT_NE(std::string::npos, log.find("Registry error- Couldn't walk known path"));
}

TEST_F(RegistryWalkTest, WalkAndQueryAnswerTheirParts) {
  Fixture(kNtKey, u"Description", {{"1", "eth0"}});
  HKEY key = HKEY_LOCAL_MACHINE;
  // The empty string ends the path. WalkKnownPath starts at the key passed in and replaces it by
  // the opened one, which is closed below.
  const char* const path[] = {"SOFTWARE", "Microsoft", "Windows NT", "CurrentVersion",
                              "NetworkCards", "1", ""};
  ASSERT_EQ(1, WalkKnownPath(&key, path));
  // "eth0" with its NUL needs 5 bytes: a room of 5 is enough, 4 fails and leaves size at 4, and 80
  // succeeds with size brought down to 5.
  struct {
    DWORD room;
    int32_t result;
    DWORD size;
  } cases[] = {{5, 1, 5}, {4, 0, 4}, {80, 1, 5}};
  for (const auto& c : cases) {
    char buf[80];
    memset(buf, 'q', sizeof buf);
    DWORD size = c.room;
    EXPECT_EQ(c.result, QueryRegString(key, "Description", buf, &size)) << c.room;
    EXPECT_EQ(c.size, size) << c.room;
    EXPECT_EQ(c.result ? std::string("eth0") : std::string(), std::string(buf, c.result ? 4 : 0));
    if (!c.result) {
      EXPECT_EQ('q', buf[0]);  // untouched
    }
  }
  DWORD size = 80;
  char buf[80];
  EXPECT_EQ(0, QueryRegString(key, "Missing", buf, &size));
  RegCloseKey(key);
  const char* const bad[] = {"SOFTWARE", "NoSuchKey", ""};
  key = HKEY_LOCAL_MACHINE;
  EXPECT_EQ(0, WalkKnownPath(&key, bad));
  // A failed walk leaves null rather than a key half way down, so there is nothing to close.
  EXPECT_EQ(nullptr, key);
}

}  // namespace
