// windows: system facts, run-time libraries, critical sections and the
// national-language calls. The ANSI code page is Windows-1252 and the only
// locale is 1033 (English, United States), so results are the same everywhere.
#pragma once

#include <string>

#include "windows/windows.h"

typedef void* HMODULE;
typedef void (*FARPROC)();
typedef DWORD LCID;
typedef DWORD LCTYPE;

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char szCSDVersion[128];
};

// A critical section; Initialize before use, Delete after.
struct CRITICAL_SECTION {
  void* impl;
};

#define VER_PLATFORM_WIN32_WINDOWS 1u
#define VER_PLATFORM_WIN32_NT 2u

#define CP_ACP 0u
#define CP_MACCP 2u
#define MB_PRECOMPOSED 0x00000001u

#define LOCALE_SYSTEM_DEFAULT 0x0800u
#define LOCALE_USER_DEFAULT 0x0400u
#define LOCALE_SDECIMAL 0x0000000Eu
#define LOCALE_STHOUSAND 0x0000000Fu

#define NORM_IGNORECASE 0x00000001u
#define SORT_STRINGSORT 0x00001000u
#define CSTR_LESS_THAN 1
#define CSTR_EQUAL 2
#define CSTR_GREATER_THAN 3

#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u

// ---- System facts -----------------------------------------------------------
// Fills *info from the version setting (default: Windows NT 5.0, build 2195).
// False (87) when info is null or its size field is below the structure's.
BOOL GetVersionExA(OSVERSIONINFOA* info);
// The version setting: platform (VER_PLATFORM_WIN32_*), major, minor, build.
void WinSetVersion(DWORD platformId, DWORD major, DWORD minor, DWORD build);

// ---- Run-time libraries ---------------------------------------------------------
// Loads "name.dll" as lib<name>.so (name lower-cased), looked for in the
// program's folder first, then by the system loader; a name holding "/" is a
// path. "advapi32.dll" loads this library itself, for its raw encrypted-file
// calls, and so does "ws2_32.dll" (WSAIoctl) unless the WinSock settings
// withhold it. Null (126) when none loads. Each load counts; FreeLibrary undoes one.
HMODULE LoadLibraryA(const char* name);
HMODULE LoadLibraryW(const char16_t* name);
// The named export of module, or null (127: absent, 6: null module).
FARPROC GetProcAddress(HMODULE module, const char* name);
// False (6) for a null module.
BOOL FreeLibrary(HMODULE module);
// "x.exe": the running program when its file is named x (any case); "x.dll":
// lib<x>.so when already loaded; null: the program. Null (126) otherwise.
HMODULE GetModuleHandleA(const char* name);
HMODULE GetModuleHandleW(const char16_t* name);
// The Windows path of the module's file (null: the program), cut to size - 1
// units (then size, error 122); 0 when no mapped drive holds the file (2).
DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size);
DWORD GetModuleFileNameW(HMODULE module, char16_t* buffer, DWORD size);
// Test hook: the running program's Linux file (empty: the real one).
void WinSetProgramFile(const std::string& file);

// ---- Critical sections ----------------------------------------------------------
// Re-entrant for the owning thread; Leave as often as Enter.
void InitializeCriticalSection(CRITICAL_SECTION* cs);
void DeleteCriticalSection(CRITICAL_SECTION* cs);
void EnterCriticalSection(CRITICAL_SECTION* cs);
void LeaveCriticalSection(CRITICAL_SECTION* cs);

// ---- National language ----------------------------------------------------------
// Both answer 1033.
LCID GetUserDefaultLCID();
LCID GetSystemDefaultLCID();
// Copies the locale's text for type (LOCALE_SDECIMAL ".", LOCALE_STHOUSAND ",")
// with its NUL into buf. Answers the chars written (or needed when size is 0);
// 0 on failure (87: other locale or type, 122: buf too small).
int GetLocaleInfoA(LCID locale, LCTYPE type, char* buf, int size);

// Code page CP_ACP or 1252, or Mac Roman (CP_MACCP or 10000). len -1 converts up to
// and with the NUL. Answers the units written (or needed when dstLen is 0); 0 on failure (87, 122).
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int len,
                        char16_t* dst, int dstLen);
// Units the code page lacks become defChar (default "?") and set *usedDef.
int WideCharToMultiByte(UINT codePage, DWORD flags, const char16_t* src, int len,
                        char* dst, int dstLen, const char* defChar, BOOL* usedDef);

// Compares after folding case (Latin-1 and the letters of 1252); unless
// NORM_IGNORECASE, texts equal when folded order lower case first. len -1:
// up to the NUL. Answers CSTR_*, or 0 (87: other locale, null text).
int CompareStringW(LCID locale, DWORD flags, const char16_t* a, int aLen,
                   const char16_t* b, int bLen);
int CompareStringA(LCID locale, DWORD flags, const char* a, int aLen, const char* b, int bLen);

// Changes the case of a NUL-terminated text in place, as CompareString folds;
// answer the text.
char16_t* CharLowerW(char16_t* text);
char16_t* CharUpperW(char16_t* text);
char* CharLowerA(char* text);
char* CharUpperA(char* text);

// ---- Process token and privileges -------------------------------------------
// A privilege is held when the process's effective Linux capabilities cover
// it: "SeBackupPrivilege" CAP_DAC_READ_SEARCH, "SeRestorePrivilege" CAP_CHOWN,
// CAP_FOWNER and CAP_DAC_OVERRIDE. Enabling is remembered for the process.
struct LUID {
  DWORD LowPart;
  int32_t HighPart;
};
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
struct PRIVILEGE_SET {
  DWORD PrivilegeCount;
  DWORD Control;
  LUID_AND_ATTRIBUTES Privilege[1];
};

#define TOKEN_QUERY 0x0008u
#define TOKEN_ADJUST_PRIVILEGES 0x0020u
#define SE_PRIVILEGE_ENABLED 0x00000002u
#define ERROR_NOT_ALL_ASSIGNED 1300u
#define ERROR_NO_SUCH_PRIVILEGE 1313u

// The pseudo handle of the calling process.
HANDLE GetCurrentProcess();
// A new handle to the calling process's token (close it with CloseHandle);
// false (6) for another process.
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
// The identifier of a privilege by name (null system: this one); false (1313)
// for a name not known here, (1722) for another system.
BOOL LookupPrivilegeValueW(const char16_t* system, const char16_t* name, LUID* luid);
// Enables or disables the privileges listed (previous state not kept: null).
// True also when one is not held: then it is left alone and the last error is
// 1300; else the last error is 0. False (6, 87) for a bad token or list.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* newState,
                           DWORD length, TOKEN_PRIVILEGES* previous, DWORD* returnLength);
// *result: every privilege of the set is held and enabled. False (6, 87) for
// a bad token or set.
BOOL PrivilegeCheck(HANDLE token, PRIVILEGE_SET* set, BOOL* result);
// Test hook: the process behaves as lacking the privilege (name) when
// withheld, whatever its capabilities.
void WinWithholdPrivilege(const char16_t* name, bool withheld);

// ---- Processes ----------------------------------------------------------------
#define CREATE_NEW_PROCESS_GROUP 0x00000200u

struct PROCESS_INFORMATION {
  HANDLE hProcess;  // waitable: signalled when the process has ended
  HANDLE hThread;   // null here
  DWORD dwProcessId;
  DWORD dwThreadId;
};

// Starts a program without a command line and without a shell: the file at
// the Windows path program runs (one with an interpreter line under that
// interpreter) with args[0..count) as its arguments after its own name, each
// passed as it is; its current folder is the program's folder, its standard
// handles are the null device and it inherits nothing else. False with the
// last error: 2 or 3 not found, 5 refused, 193 not a program, 8 no memory.
// With CREATE_NEW_PROCESS_GROUP the program leads a process group of its own,
// which its children join.
BOOL WinCreateProcess(const char16_t* program, const char16_t* const* args, DWORD count,
                      PROCESS_INFORMATION* info, DWORD flags = 0);
// The exit code: 259 while it runs, 128 + the signal for one ended by a signal.
BOOL GetExitCodeProcess(HANDLE process, DWORD* code);
// Ends the process (nothing happens to one that has ended); the handle is
// signalled once it is gone. The code is not kept: it reads as 128 + 9.
BOOL TerminateProcess(HANDLE process, UINT code);
// Ends a process started with CREATE_NEW_PROCESS_GROUP together with every
// process left in its group; false (87) for one started without. Once the
// process has ended nothing happens (what it left running stays).
BOOL WinTerminateProcessGroup(HANDLE process);

// ---- Message boxes and the event log (notices.cpp, NOTICES.md) ------------------
#define MB_OK 0x00000000u
#define MB_ICONHAND 0x00000010u
#define MB_ICONSTOP MB_ICONHAND
#define IDOK 1

#define EVENTLOG_SUCCESS 0x0000u
#define EVENTLOG_ERROR_TYPE 0x0001u
#define EVENTLOG_WARNING_TYPE 0x0002u
#define EVENTLOG_INFORMATION_TYPE 0x0004u
#define ERROR_EVENTLOG_CANT_START 1501u

// Nobody answers a box here: writes "caption: text" as one line to the
// message log and answers IDOK. 0 (87) for a null text; a null caption is "Error".
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type);
int MessageBoxW(HWND owner, const char16_t* text, const char16_t* caption, UINT type);
// The message log's Linux file (empty: standard error).
void WinSetMessageLog(const std::string& file);

// A handle for reporting events under source, or null (87: no source,
// 1722: a server other than this machine).
HANDLE RegisterEventSourceA(const char* server, const char* source);
// Appends one entry with the strings to the event log. False (6) for a bad
// handle, (87) for a missing string, (1501) when no event-log file is known
// or it cannot be written.
BOOL ReportEventA(HANDLE source, uint16_t type, uint16_t category, DWORD eventId, void* userSid,
                  uint16_t numStrings, DWORD dataSize, const char** strings, void* data);
// Closes a handle of RegisterEventSourceA; false (6) for a bad one.
BOOL DeregisterEventSource(HANDLE source);
// The event log's Linux file (empty: "events.log" in the state folder, none
// without a state folder).
void WinSetEventLogFile(const std::string& file);
