// windows: the service control manager and Sleep. The machine offers the
// services installed with WinServiceInstall, which live in this process, and
// the services made with CreateServiceW, which are kept as files of the state
// folder (SERVICES.md) and run as programs of their own.
#pragma once

#include <string>

#include "windows/windows.h"

typedef void* SC_HANDLE;

#define SC_MANAGER_ALL_ACCESS 0x000F003Fu
#define SC_MANAGER_CREATE_SERVICE 0x0002u
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004u
#define SERVICE_ALL_ACCESS 0x000F01FFu
#define SERVICE_QUERY_CONFIG 0x0001u
#define SERVICE_QUERY_STATUS 0x0004u
#define SERVICE_CHANGE_CONFIG 0x0002u
#define SERVICE_STOP 0x0020u
#define SERVICE_DELETE 0x00010000u
#define SERVICE_CONTROL_STOP 0x00000001u
#define SERVICE_CONTROL_INTERROGATE 0x00000004u
#define SERVICE_CONTROL_SHUTDOWN 0x00000005u
#define SERVICE_ACCEPT_STOP 0x00000001u
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004u

#define SERVICE_WIN32_OWN_PROCESS 0x00000010u
#define SERVICE_INTERACTIVE_PROCESS 0x00000100u
#define SERVICE_AUTO_START 2u
#define SERVICE_DEMAND_START 3u
#define SERVICE_ERROR_NORMAL 1u
#define SERVICE_NO_CHANGE 0xFFFFFFFFu
#define SERVICE_CONFIG_DESCRIPTION 1u

#define ERROR_SERVICE_ALREADY_RUNNING 1056u
#define ERROR_SERVICE_DOES_NOT_EXIST 1060u
#define ERROR_SERVICE_CANNOT_ACCEPT_CTRL 1061u
#define ERROR_SERVICE_NOT_ACTIVE 1062u
#define ERROR_FAILED_SERVICE_CONTROLLER_CONNECT 1063u
#define ERROR_SERVICE_MARKED_FOR_DELETE 1072u
#define ERROR_SERVICE_EXISTS 1073u

#define SERVICE_STOPPED 1u
#define SERVICE_START_PENDING 2u
#define SERVICE_STOP_PENDING 3u
#define SERVICE_RUNNING 4u

typedef void* SERVICE_STATUS_HANDLE;
typedef void (*LPSERVICE_MAIN_FUNCTIONW)(DWORD argc, char16_t** argv);
typedef void (*LPHANDLER_FUNCTION)(DWORD control);

struct SERVICE_TABLE_ENTRYW {
  const char16_t* lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

struct QUERY_SERVICE_CONFIGW {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  char16_t* lpBinaryPathName;
  char16_t* lpLoadOrderGroup;
  DWORD dwTagId;
  char16_t* lpDependencies;
  char16_t* lpServiceStartName;
  char16_t* lpDisplayName;
};

struct SERVICE_DESCRIPTIONA {
  const char* lpDescription;
};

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
// Sends a control; the status comes back in *status. Errors as the service
// answers; a kept service: 1062 when its program is not running, 1061 when it
// does not accept the control now.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
// A kept service whose program is not running reads as SERVICE_STOPPED.
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
// A kept service: runs its binary path's program (a quoted Windows path) with
// no arguments and the environment variables KESTRUM_WINDOWS_STATE (the state
// folder) and KESTRUM_SERVICE_START (the service's name) added; 1056 while it
// runs, the program's start errors (2, 3, 5, 193) otherwise.
BOOL StartServiceW(SC_HANDLE service, DWORD argc, const char16_t** argv);

// Makes a kept service (null with 1073 when the name is taken, 3 without a
// state folder, 87 for an empty name or path). Group, tag, dependencies and
// password are not kept; a null account is "LocalSystem".
SC_HANDLE CreateServiceW(SC_HANDLE manager, const char16_t* name, const char16_t* displayName,
                         DWORD access, DWORD type, DWORD start, DWORD errorControl,
                         const char16_t* binaryPath, const char16_t* group, DWORD* tag,
                         const char16_t* dependencies, const char16_t* account,
                         const char16_t* password);
// A kept service's configuration, its texts placed after the structure within
// size bytes; false (122) with *needed when it does not fit.
BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD size,
                         DWORD* needed);
// Changes what is given (SERVICE_NO_CHANGE, null texts: kept) of a kept service.
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD type, DWORD start, DWORD errorControl,
                          const char16_t* binaryPath, const char16_t* group, DWORD* tag,
                          const char16_t* dependencies, const char16_t* account,
                          const char16_t* password, const char16_t* displayName);
// Sets the description (level SERVICE_CONFIG_DESCRIPTION only, else 124). Also
// found by GetProcAddress in LoadLibrary("advapi32.dll").
extern "C" BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD level, void* info);
// The description of a kept service ("" when none is set).
std::u16string WinServiceDescription(SC_HANDLE service);
// Removes a kept service; its running program is left to end.
BOOL DeleteService(SC_HANDLE service);

// In a program StartServiceW ran for the service named in the table's first
// entry: runs its main function on a thread of its own, hands it the
// controls sent, and answers once it has returned. False (1063) in any other
// program.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);
// The status handle of the dispatching service (null, 1060, for another name).
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(const char16_t* name, LPHANDLER_FUNCTION handler);
// Records the service's status for the manager; false (6) for a bad handle.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status);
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
