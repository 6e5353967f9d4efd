// Process privileges: enabled when the process holds them, refused when it
// does not, one token shared by the objects alive at once.
#include <gtest/gtest.h>

#include "hostio/internal.h"
#include "hostio/privileges.h"
#include "hostio/runtime.h"
#include "windows/winsys.h"

using namespace hostio;

namespace {

// Withheld privileges and the Windows version belong to the process, not to a test, so every test
// here starts from and returns to the same state.
class PrivilegesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TProcessToken probe;
    // Asks for both privileges at once, as the tables below count on the process getting them when
    // nothing is withheld.
    if (!probe.EnablePrivileges(kTokenBoth)) GTEST_SKIP() << "the process holds neither privilege";
  }
  void TearDown() override {
    WinWithholdPrivilege(u"SeBackupPrivilege", false);
    WinWithholdPrivilege(u"SeRestorePrivilege", false);
    SetNT(true);
  }
  static void SetNT(bool nt) {
    if (nt) WinSetVersion(VER_PLATFORM_WIN32_NT, 5, 0, 2195);
    else WinSetVersion(VER_PLATFORM_WIN32_WINDOWS, 4, 10, 2222);
    // Constructing the object refreshes the host facts after the version change; the object itself
    // is not needed further.
    TRunTimeLinking facts;
  }
};

TEST_F(PrivilegesTest, EnabledAndRefusedByWhatTheTokenHolds) {
  struct Case {
    bool withholdRestore, withholdBackup;
    // Expected results of the three calls below, in their order: both is 1 only if neither
    // privilege is withheld.
    int both, backup, restore;
  } cases[] = {
      {false, false, 1, 1, 1},
      {true, false, 0, 1, 0},  // restore refused: the backup one is still tried
      {false, true, 0, 0, 1},
      {true, true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.withholdRestore << c.withholdBackup);
    WinWithholdPrivilege(u"SeRestorePrivilege", c.withholdRestore);
    WinWithholdPrivilege(u"SeBackupPrivilege", c.withholdBackup);
    TProcessToken token;
    EXPECT_EQ(token.EnablePrivileges(kTokenBoth), c.both);
    EXPECT_EQ(token.EnablePrivileges(kTokenBackup), c.backup);
    EXPECT_EQ(token.EnablePrivileges(kTokenRestore), c.restore);
  }
  TProcessToken token;
  EXPECT_EQ(token.SetPrivilege(u"SeNoSuchPrivilege", 1), 0);
}

TEST_F(PrivilegesTest, NinetyEightHasNoToken) {
  SetNT(false);
  // Withheld on purpose: without a token there is nothing to check, so the calls below succeed all
  // the same.
  WinWithholdPrivilege(u"SeRestorePrivilege", true);
  TProcessToken token;
  EXPECT_EQ(ProcessTokenHandle(), nullptr);
  EXPECT_EQ(token.EnablePrivileges(kTokenBoth), 1);
  EXPECT_EQ(token.SetPrivilege(u"SeNoSuchPrivilege", 1), 1);
}

TEST_F(PrivilegesTest, OneTokenWhileAnyObjectLives) {
  // Kept past the inner scopes so that the handle made for c can be compared with the closed one.
  HANDLE first = nullptr;
  {
    TProcessToken a;
    first = ProcessTokenHandle();
    ASSERT_NE(first, nullptr);
    {
      TProcessToken b;
      EXPECT_EQ(ProcessTokenHandle(), first);
    }
    // The end of b must not close the handle, because a still uses it.
    EXPECT_EQ(ProcessTokenHandle(), first);
  }
  EXPECT_EQ(ProcessTokenHandle(), nullptr);
  TProcessToken c;
  EXPECT_NE(ProcessTokenHandle(), nullptr);
  EXPECT_NE(ProcessTokenHandle(), first);  // a fresh handle, the old one closed
}

}  // namespace
