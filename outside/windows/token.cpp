// The process token: privileges backed by Linux capabilities, and the
// process-wide record of which of them are enabled.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <vector>
#include <string>

#include "windows/internal.h"
#include "windows/winsys.h"

namespace {

// Answers privilege questions for the process from two sources: the Linux capabilities it has and
// a shared record of enabled and withheld bits. Token objects carry no state of their own, so each
// token handle sees the same TokenState. A caller opens a token, turns a name into a LUID, enables
// it with AdjustTokenPrivileges and tests it with PrivilegeCheck.
constexpr DWORD kErrOtherSystem = 1722;
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(intptr_t(-1));

struct Privilege {
  const char16_t* name;
  DWORD luid;
  std::vector<int> caps;
};

// An entry's position is its bit number in TokenState's masks, so the table can hold at most 32
// entries.
const Privilege kPrivileges[] = {
    {u"SeBackupPrivilege", 17, {CAP_DAC_READ_SEARCH}},
    {u"SeRestorePrivilege", 18, {CAP_CHOWN, CAP_FOWNER, CAP_DAC_OVERRIDE}},
};

struct TokenState {
  std::mutex mu;
  uint32_t enabled = 0;   // bit i: kPrivileges[i] enabled; guarded by mu
  uint32_t withheld = 0;  // bit i: treated as not held; guarded by mu
};

TokenState& Tok() {
  static TokenState t;
  return t;
}

struct Token : winimpl::Object {
  Token() : Object(kToken) {}
};

int IndexOf(DWORD luid) {
  for (size_t i = 0; i < std::size(kPrivileges); ++i)
    if (kPrivileges[i].luid == luid) return int(i);
  return -1;
}

// Held by this process: every capability it stands for, and not withheld. Lock held.
bool Held(TokenState& t, int i) {
  if (t.withheld & (1u << i)) return false;
  for (int cap : kPrivileges[i].caps)
    if (!winimpl::HaveCap(cap)) return false;
  return true;
}

bool IsToken(HANDLE h) {
  // The core lock is released on return, before the callers take the token lock, so these two are
  // not nested.
  winimpl::Guard g(winimpl::St().mu);
  auto obj = winimpl::LookupHandle(h);
  return obj && obj->kind == winimpl::Object::kToken;
}

}  // namespace

namespace winimpl {

bool HaveCap(int cap) {
  // Version 3 of the call fills two 32-bit blocks, hence the array of two. Capability 33 would be
  // bit 1 of data[1]. Pid 0 asks about the calling thread, and a failed call counts as not having
  // the capability.
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  return syscall(SYS_capget, &head, data) == 0 && (data[cap / 32].effective >> (cap % 32)) & 1;
}

}  // namespace winimpl

using winimpl::Fail;

HANDLE GetCurrentProcess() { return kCurrentProcess; }

BOOL OpenProcessToken(HANDLE process, DWORD, HANDLE* token) {
  if (!token) return Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
  if (process != kCurrentProcess) return Fail<BOOL>(winimpl::kErrInvalidHandle, 0);
  winimpl::Guard g(winimpl::St().mu);
  *token = winimpl::AddHandle(std::make_shared<Token>());
  return 1;
}

BOOL LookupPrivilegeValueW(const char16_t* system, const char16_t* name, LUID* luid) {
  if (!name || !luid) return Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
  // A null or empty system name means this machine.
  if (system && *system) return Fail<BOOL>(kErrOtherSystem, 0);
  for (const Privilege& p : kPrivileges)
    if (std::u16string(p.name) == name) {
      *luid = LUID{p.luid, 0};
      return 1;
    }
  return Fail<BOOL>(ERROR_NO_SUCH_PRIVILEGE, 0);
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* newState, DWORD,
                           TOKEN_PRIVILEGES* previous, DWORD*) {
  if (!IsToken(token)) return Fail<BOOL>(winimpl::kErrInvalidHandle, 0);
  if (previous || (!disableAll && !newState)) return Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
  TokenState& t = Tok();
  std::lock_guard<std::mutex> g(t.mu);
  if (disableAll) {
    t.enabled = 0;
    SetLastError(0);
    return 1;
  }
  // Checks every LUID before changing anything, so an unknown one leaves the enabled bits as they
  // were. It also means IndexOf cannot give -1 in the loop below.
  for (DWORD n = 0; n < newState->PrivilegeCount; ++n)
    if (IndexOf(newState->Privileges[n].Luid.LowPart) < 0)
      return Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
  DWORD last = 0;
  for (DWORD n = 0; n < newState->PrivilegeCount; ++n) {
    const LUID_AND_ATTRIBUTES& p = newState->Privileges[n];
    int i = IndexOf(p.Luid.LowPart);
    // A privilege that is not held is skipped while the rest still apply. The call then succeeds
    // with ERROR_NOT_ALL_ASSIGNED, so callers must read the last error, which is set to 0 on full
    // success.
    if (!Held(t, i)) {
      last = ERROR_NOT_ALL_ASSIGNED;
      continue;
    }
    if (p.Attributes & SE_PRIVILEGE_ENABLED) t.enabled |= 1u << i;
    else t.enabled &= ~(1u << i);
  }
  SetLastError(last);
  return 1;
}

BOOL PrivilegeCheck(HANDLE token, PRIVILEGE_SET* set, BOOL* result) {
  if (!IsToken(token)) return Fail<BOOL>(winimpl::kErrInvalidHandle, 0);
  if (!set || !result) return Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
  TokenState& t = Tok();
  std::lock_guard<std::mutex> g(t.mu);
  // An empty set passes. An unknown LUID fails the call and leaves *result unwritten.
  bool all = true;
  for (DWORD n = 0; n < set->PrivilegeCount; ++n) {
    int i = IndexOf(set->Privilege[n].Luid.LowPart);
    if (i < 0) return Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
    all = all && Held(t, i) && (t.enabled & (1u << i));
  }
  *result = all ? 1 : 0;
  return 1;
}

// Leaves the enabled bit alone: PrivilegeCheck fails while the privilege is withheld and can pass
// again once that is lifted. An unknown name changes nothing.
void WinWithholdPrivilege(const char16_t* name, bool withheld) {
  TokenState& t = Tok();
  std::lock_guard<std::mutex> g(t.mu);
  for (size_t i = 0; i < std::size(kPrivileges); ++i)
    if (std::u16string(kPrivileges[i].name) == name) {
      if (withheld) t.withheld |= 1u << i;
      else t.withheld &= ~(1u << i);
    }
}
