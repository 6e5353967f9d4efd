// The account list as the programs load it ("netapi32.dll" beside them), over a
// registry in a temporary state folder.
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "windows/winfiles.h"
#include "windows/winreg.h"
#include "windows/winsys.h"

namespace {

using EnumFn = DWORD (*)(const char16_t*, DWORD, DWORD, void**, DWORD, DWORD*, DWORD*, DWORD*);
using FreeFn = DWORD (*)(void*);

constexpr char16_t kList[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";

// Widens byte by byte, which is right only for ASCII text such as uid digits and plain account
// names.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A uid the machine has no user for.
uid_t UnusedUid() {
  for (uid_t u = 4000000000u;; ++u)
    if (!getpwuid(u)) return u;
}

class Accounts : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/netapi_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder = tmpl;
    WinSetStateFolder(folder);
    // The reload must follow the change of state folder, so that the keys a test writes and reads
    // belong to the new folder and not to what was loaded before.
    WinRegistryReload();
    lib = LoadLibraryA("netapi32.dll");
    ASSERT_NE(lib, nullptr);
    Enum = reinterpret_cast<EnumFn>(GetProcAddress(lib, "NetUserEnum"));
    Free = reinterpret_cast<FreeFn>(GetProcAddress(lib, "NetApiBufferFree"));
    ASSERT_NE(Enum, nullptr);
    ASSERT_NE(Free, nullptr);
  }
  void TearDown() override {
    // TearDown also runs when an assertion stopped SetUp early, so lib may still be null. Enum and
    // Free point into the library and must not be called after this.
    if (lib) FreeLibrary(lib);
    WinSetStateFolder("");
    WinRegistryReload();
    std::filesystem::remove_all(folder);
  }
  // A fatal assertion returns only from this function, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  static void Profile(const std::u16string& sid) {
    const std::u16string key = kList + sid, path = u"C:\\Profiles\\" + sid;
    // The size is in bytes and includes the terminator: for S-1-22-1-0 the path has 22 units, so
    // 46 is passed.
    ASSERT_EQ(WinRegSetValue(HKEY_LOCAL_MACHINE, key.c_str(), u"ProfileImagePath", REG_SZ, path.c_str(),
                             DWORD(path.size() + 1) * 2),
              0);
  }
  // Every name, fetched in batches of preferred bytes; the batch sizes in *batches.
  std::vector<std::u16string> All(DWORD preferred, std::vector<DWORD>* batches = nullptr) {
    std::vector<std::u16string> out;
    DWORD resume = 0;
    // The bound ends the loop even if the resume handle never moves on and ERROR_MORE_DATA keeps
    // coming.
    for (int guard = 0; guard < 100; ++guard) {
      void* buffer = nullptr;
      DWORD read = 0, total = 0;
      const DWORD r = Enum(nullptr, 0, 2, &buffer, preferred, &read, &total, &resume);
      EXPECT_TRUE(r == 0 || r == ERROR_MORE_DATA) << r;
      auto** names = static_cast<char16_t**>(buffer);
      // Level 0 gives an array of string pointers, and the names are copied because their storage
      // goes when the buffer is freed.
      for (DWORD i = 0; i < read; ++i) out.push_back(names[i]);
      if (batches) batches->push_back(read);
      EXPECT_EQ(Free(buffer), 0u);
      if (r != ERROR_MORE_DATA) {
        // The last batch must reset the resume handle, and its total counts the whole list, not
        // just the names in that batch.
        EXPECT_EQ(resume, 0u);
        EXPECT_EQ(total, out.size());
        break;
      }
    }
    return out;
  }

  std::string folder;
  HMODULE lib = nullptr;
  EnumFn Enum = nullptr;
  FreeFn Free = nullptr;
};

// The users with a profile, in the order of their profile keys; profiles of groups,
// of other kinds of SID and of uids with no user are no accounts.
TEST_F(Accounts, TheUsersWithAProfileAreTheAccounts) {
  const passwd* daemon = getpwnam("daemon");
  ASSERT_NE(daemon, nullptr);
  const std::u16string daemonSid = u"S-1-22-1-" + Wide(std::to_string(daemon->pw_uid));
  // Only the first two are accounts. The others have a different branch, a different authority, a
  // leading zero, a non-digit, a number beyond 32 bits and a uid without a user.
  for (const std::u16string& sid : std::vector<std::u16string>{u"S-1-22-1-0", daemonSid, u"S-1-22-2-0", u"S-1-5-18", u"S-1-22-1-00",
                                                                u"S-1-22-1-x", u"S-1-22-1-99999999999",
                                                                u"S-1-22-1-" + Wide(std::to_string(UnusedUid()))})
    ASSERT_NO_FATAL_FAILURE(Profile(sid));
  EXPECT_EQ(All(0xFFFFFFFFu), (std::vector<std::u16string>{u"root", u"daemon"}));
}

TEST_F(Accounts, NoProfilesGiveNoAccounts) {
  // The outputs start with junk, so the checks prove that the call overwrites them even when there
  // is nothing to list.
  void* buffer = reinterpret_cast<void*>(1);
  DWORD read = 9, total = 9, resume = 0;
  EXPECT_EQ(Enum(nullptr, 0, 2, &buffer, 8192, &read, &total, &resume), 0u);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(Free(nullptr), 0u);
}

// Batches of what fits the preferred size (at least one name), continued from the
// resume handle, with 234 while names remain.
TEST_F(Accounts, BatchesFollowThePreferredSizeAndTheResumeHandle) {
  std::vector<std::u16string> expected;
  // Uids this machine lacks are skipped, but two must remain so that a batch of one name leaves
  // something to resume.
  for (uid_t u : {0u, 1u, 2u, 3u})
    if (const passwd* p = getpwuid(u)) {
      ASSERT_NO_FATAL_FAILURE(Profile(u"S-1-22-1-" + Wide(std::to_string(u))));
      expected.push_back(Wide(p->pw_name));
    }
  ASSERT_GE(expected.size(), 2u);
  // "root": a pointer and 5 units is 18 bytes.
  const struct {
    DWORD preferred;
    size_t firstBatch;
  } cases[] = {{1, 1}, {18, 1}, {8192, expected.size()}, {0xFFFFFFFFu, expected.size()}};
  // A size of 1 still yields one name, and 18 holds root with no byte left for a second. Whatever
  // the batch size, the joined batches must give the same list.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preferred);
    std::vector<DWORD> batches;
    EXPECT_EQ(All(c.preferred, &batches), expected);
    ASSERT_FALSE(batches.empty());
    EXPECT_EQ(batches[0], c.firstBatch);
  }
}

TEST_F(Accounts, OnlyLevelZeroOfOrdinaryAccountsOnThisMachine) {
  ASSERT_NO_FATAL_FAILURE(Profile(u"S-1-22-1-0"));
  const struct {
    const char16_t* server;
    DWORD level, filter, expected;
  } cases[] = {{nullptr, 1, 2, 124}, {nullptr, 0, 0, 87}, {nullptr, 0, 8, 87}, {u"\\\\other", 0, 2, 87},
               {u"", 0, 2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.level << " " << c.filter);
    void* buffer = nullptr;
    DWORD read = 0, total = 0, resume = 0;
    EXPECT_EQ(Enum(c.server, c.level, c.filter, &buffer, 8192, &read, &total, &resume), c.expected);
    // Only root has a profile here, so success reads one name, while a failure must leave neither
    // a count nor a buffer.
    EXPECT_EQ(read, c.expected ? 0u : 1u);
    EXPECT_EQ(buffer == nullptr, c.expected != 0);
    Free(buffer);
  }
  DWORD read = 0, total = 0;
  EXPECT_EQ(Enum(nullptr, 0, 2, nullptr, 8192, &read, &total, nullptr), 87u);
}

}  // namespace
