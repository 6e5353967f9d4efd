// TProcessToken: the backup and restore privileges of the process token on
// Windows NT. All objects share one token, open while any of them lives.
#pragma once

#include "hostio/api.h"

namespace hostio {

// Which privileges EnablePrivileges asks for.
enum eTokenPrivType { kTokenBoth = 0, kTokenBackup = 1, kTokenRestore = 2 };

class HIO_API TProcessToken {
 public:
  // NT: counts a user; the first opens the process token (a failure is
  // logged and leaves no token: every request then answers 0).
  TProcessToken();
  // NT: the last user closes the token.
  ~TProcessToken();
  TProcessToken(const TProcessToken&) = delete;
  TProcessToken& operator=(const TProcessToken&) = delete;

  // 1 when the privilege (a wide name) is enabled (enable non-zero) or
  // disabled and the token holds it; else 0. 95/98: 1.
  int SetPrivilege(const char16_t* name, int enable);
  // 1 when every privilege asked for is enabled and held; the restore
  // privilege is tried first and the backup one whatever its outcome.
  int EnablePrivileges(eTokenPrivType which);
};

}  // namespace hostio
