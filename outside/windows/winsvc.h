// windows: the service control manager and Sleep. The machine offers only the
// services installed with WinServiceInstall (none by default).
#pragma once

#include "windows/windows.h"

typedef void* SC_HANDLE;

#define SC_MANAGER_ALL_ACCESS 0x000F003Fu
#define SERVICE_ALL_ACCESS 0x000F01FFu
#define SERVICE_CONTROL_STOP 0x00000001u

#define SERVICE_STOPPED 1u
#define SERVICE_START_PENDING 2u
#define SERVICE_STOP_PENDING 3u
#define SERVICE_RUNNING 4u

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

// Opens the manager of this machine (machine null or empty, database null);
// null with 1065 for another database, 1722 for another machine.
SC_HANDLE OpenSCManagerW(const char16_t* machine, const char16_t* database, DWORD access);
// Opens an installed service by name, ignoring case; null with 1060 when there
// is none, 6 for a bad manager handle.
SC_HANDLE OpenServiceW(SC_HANDLE manager, const char16_t* name, DWORD access);
// Sends a control; the status comes back in *status. Errors as the service answers.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
BOOL StartServiceW(SC_HANDLE service, DWORD argc, const char16_t** argv);
// Closes a manager or service handle; false (6) for an unknown one.
BOOL CloseServiceHandle(SC_HANDLE handle);

// Waits ms by the library's clock (see WinSetClock).
void Sleep(DWORD ms);

// A service as the stand-in's manager sees it. Each call answers true, or
// false with the Windows error in *error.
class WinService {
 public:
  virtual ~WinService() = default;
  virtual bool Control(DWORD control, SERVICE_STATUS* status, DWORD* error) = 0;
  virtual bool Query(SERVICE_STATUS* status, DWORD* error) = 0;
  virtual bool Start(DWORD* error) = 0;
};

// Installs (or with null removes) a service under name; the caller keeps it
// alive while installed.
void WinServiceInstall(const char16_t* name, WinService* service);
