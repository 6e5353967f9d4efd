// Process privileges: one process token shared by every TProcessToken.
#include "hostio/privileges.h"

#include "hostio/internal.h"
#include "hostio/runtime.h"
#include "windows/winsys.h"

namespace hostio {

namespace {

// The open token and its users; guarded by ProcessTokenLock().
HANDLE gToken = nullptr;
int gUsers = 0;

// Holds the token lock for a scope.
class TokenLock {
 public:
  TokenLock() { ProcessTokenLock().Enter(); }
  ~TokenLock() { ProcessTokenLock().Exit(); }
  TokenLock(const TokenLock&) = delete;
  TokenLock& operator=(const TokenLock&) = delete;
};

}  // namespace

HANDLE ProcessTokenHandle() {
  // The lock covers the read alone. The handle stays open only while some TProcessToken lives, so
  // a caller must keep one alive while using it.
  TokenLock lock;
  return gToken;
}

TProcessToken::TProcessToken() {
  if (!IsNT()) return;
  TokenLock lock;
  // The count rises even when the open fails, so later objects do not try again until it has gone
  // back to zero.
  if (gUsers++ == 0 &&
      !OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &gToken)) {
    gToken = nullptr;
    MapAndLogErr(nullptr, "TProcessToken: OpenProcessToken failed", 0);
  }
}

TProcessToken::~TProcessToken() {
  if (!IsNT()) return;
  TokenLock lock;
  // With two objects alive, the first destructor takes the count from 2 to 1 and leaves the token
  // open; the second reaches 0 and closes it.
  if (--gUsers == 0 && gToken) {
    CloseHandle(gToken);
    gToken = nullptr;
  }
}

int TProcessToken::SetPrivilege(const char16_t* name, int enable) {
  if (!IsNT()) return 1;
  TokenLock lock;
  LUID luid{};
  if (!LookupPrivilegeValueW(nullptr, name, &luid)) {
    MapAndLogErr(nullptr, "TProcessToken::SetPrivilege: LookupPrivilegeValueW failed", 0);
    return 0;
  }
  TOKEN_PRIVILEGES change{};
  change.PrivilegeCount = 1;
  change.Privileges[0].Luid = luid;
  change.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
  if (!AdjustTokenPrivileges(gToken, 0, &change, 16, nullptr, nullptr)) {
    MapAndLogErr(nullptr, "TProcessToken::SetPrivilege: AdjustTokenPrivileges failed", 0);
    return 0;
  }
  // A token without the privilege takes the adjustment and changes nothing.
  PRIVILEGE_SET check{};
  check.PrivilegeCount = 1;
  check.Privilege[0].Luid = luid;
  BOOL held = 0;
  return PrivilegeCheck(gToken, &check, &held) && held ? 1 : 0;
}

int TProcessToken::EnablePrivileges(eTokenPrivType which) {
  // SetPrivilege enters the same lock again, which works because a critical section is re-entrant
  // for its thread. Holding it here keeps the two requests together.
  TokenLock lock;
  int result = 1;
  if (which == kTokenBoth || which == kTokenRestore)
    result = SetPrivilege(u"SeRestorePrivilege", 1);
  // Success leaves result alone, so for kTokenBoth a failed restore request still answers 0 after
  // the backup one succeeds.
  if ((which == kTokenBoth || which == kTokenBackup) && !SetPrivilege(u"SeBackupPrivilege", 1))
    result = 0;
  return result;
}

}  // namespace hostio
