// The command line and the helper service.
#include "steward/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>

#include "steward/notify.h"
#include "steward/pass.h"
#include "steward/strings.h"
#include "windows/winfiles.h"
#include "windows/winreg.h"
#include "windows/winsvc.h"
#include "windows/winsys.h"

namespace {

// Turns steward's one-letter command line into action: installing, re-pointing, stopping or
// removing the helper service, or running a restore pass. A pass runs inside the service, entered
// through the dispatcher when no option is given, or directly under -a and -d; both ways use the
// same wrapper. A named event ties the processes together: while it exists a pass is under way,
// and setting it ends the wait that follows the restore. StwMain must fill the platform flag and
// the names first, because the functions it calls read them.
constexpr char16_t kServiceName[] = u"Kestrum Helper";
constexpr char16_t kStopEvent[] = u"KestHelper stop event";
constexpr char16_t kEventLogKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Kestrum Helper";
constexpr DWORD kPassWaitMs = 10000;
constexpr DWORD kEventModifyState = 0x0002;
constexpr DWORD kSynchronize = 0x00100000;

bool gNT = false;
std::u16string gName, gCaption;  // strings 100 and 101

bool Blank(char16_t c) { return c == u' ' || c == u'\t'; }

// ---- Install ----

// This program's full path, "" when it has none.
std::u16string ProgramPath() {
  char16_t path[1024];
  // A result equal to the buffer size means the path was cut, so 1024 counts as a failure just
  // like 0.
  DWORD n = GetModuleFileNameW(nullptr, path, 1024);
  return n > 0 && n < 1024 ? std::u16string(path, n) : std::u16string();
}

// True when group or others can write the running program's file or its
// folder; then the service must not be pointed at it. why tells which.
bool WritableByOthers(std::u16string* why) {
  char real[PATH_MAX];
  if (!realpath("/proc/self/exe", real)) {
    *why = u"its file cannot be found";
    return true;
  }
  std::string file(real);
  size_t slash = file.rfind('/');
  // A slash at index 0 is itself the folder, so one character is kept: /steward gives /, while
  // /opt/k/steward has its last slash at 6 and gives /opt/k.
  std::string folder = file.substr(0, slash == 0 ? 1 : slash);
  for (const std::string& p : {file, folder}) {
    struct stat st;
    // A path whose mode cannot be read is refused like a writable one.
    if (stat(p.c_str(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
      *why = WinPathOfLinux(p);
      if (why->empty()) *why = std::u16string(p.begin(), p.end());
      *why += u" can be written by group or others";
      return true;
    }
  }
  return false;
}

// Points an existing service at quoted; false when there is none.
bool Repoint(const std::u16string& quoted) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return false;
  SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG);
  if (!service) {
    CloseServiceHandle(manager);
    return false;
  }
  // The strings of the answer lie in this buffer behind the structure, so it needs the structure's
  // alignment and must outlive config; old is a copy.
  alignas(QUERY_SERVICE_CONFIGW) unsigned char buffer[1024];
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
  DWORD needed = 0;
  if (QueryServiceConfigW(service, config, sizeof buffer, &needed)) {
    std::u16string old = config->lpBinaryPathName ? config->lpBinaryPathName : u"";
    // Case does not count but the quotes do: an entry with the same path unquoted is rewritten. An
    // equal one is left alone, so a repeated -i logs nothing.
    if (CompareStringW(LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, old.c_str(), -1, quoted.c_str(), -1) !=
        CSTR_EQUAL) {
      // The no-change values and null pointers keep type, start mode, account and display name;
      // the program path alone is replaced.
      bool changed = ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                          quoted.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr) != 0;
      StwEvent(changed ? EVENTLOG_INFORMATION_TYPE : EVENTLOG_ERROR_TYPE,
               (changed ? u"The service was re-pointed from " : u"The service could not be re-pointed from ") +
                   old + u" to " + quoted + u".");
    }
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return true;
}

void SetDescription(SC_HANDLE service) {
  HMODULE advapi = LoadLibraryA("advapi32.dll");
  if (!advapi) return;
  using Change2A = BOOL (*)(SC_HANDLE, DWORD, void*);
  if (auto change = reinterpret_cast<Change2A>(GetProcAddress(advapi, "ChangeServiceConfig2A"))) {
    std::u16string text = StwString(201);
    std::string ansi(text.size() * 2 + 1, '\0');
    // With length -1 the count includes the terminator, hence n - 1 below: the 33 characters of
    // string 201 give n = 34 and a text of 33 bytes.
    int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, ansi.data(), int(ansi.size()), nullptr, nullptr);
    ansi.resize(n > 0 ? size_t(n - 1) : 0);
    SERVICE_DESCRIPTIONA description{ansi.c_str()};
    change(service, SERVICE_CONFIG_DESCRIPTION, &description);
  }
  FreeLibrary(advapi);
}

// Checks the program first, then tries re-pointing, and creates a service only when there was none
// to re-point, so a second -i does not add another.
int Install() {
  std::u16string path = ProgramPath();
  std::u16string why;
  if (path.empty() || WritableByOthers(&why)) {
    StwEvent(EVENTLOG_ERROR_TYPE, u"The service was not installed: " + (path.empty() ? u"no program path" : why) + u".");
    return -1;
  }
  // Without quotes a path with spaces is ambiguous to the service manager, which could take the
  // part before a space as the program.
  std::u16string quoted = u"\"" + path + u"\"";
  if (gNT && Repoint(quoted)) return 0;
  if (!gNT) return -1;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (!manager) return -1;
  SC_HANDLE service = CreateServiceW(manager, kServiceName, gCaption.c_str(), SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                     quoted.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!service) {
    CloseServiceHandle(manager);
    return -1;
  }
  SetDescription(service);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  StwEvent(EVENTLOG_INFORMATION_TYPE, u"The service was installed as " + quoted + u".");
  // The service exists from here on, so a -1 below concerns its event-log source alone.
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventLogKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr))
    return -1;
  DWORD types = 7;
  LONG err = RegSetValueExW(key, u"EventMessageFile", 0, REG_EXPAND_SZ,
                            reinterpret_cast<const uint8_t*>(path.c_str()), DWORD(path.size() + 1) * 2);
  if (!err)
    err = RegSetValueExW(key, u"TypesSupported", 0, REG_DWORD, reinterpret_cast<const uint8_t*>(&types),
                         sizeof types);
  RegCloseKey(key);
  return err ? -1 : 0;
}

// ---- Stop and uninstall ----

void SetStopEvent() {
  HANDLE ev = OpenEventW(kEventModifyState, 0, kStopEvent);
  if (!ev) return;
  SetEvent(ev);
  CloseHandle(ev);
}

void Stop() {
  bool sent = false;
  if (gNT) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? OpenServiceW(manager, kServiceName, SERVICE_STOP) : nullptr;
    SERVICE_STATUS status{};
    sent = service && ControlService(service, SERVICE_CONTROL_STOP, &status);
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
  }
  // No running service took the stop, but a pass may be running under -a or -d in another process;
  // the named event reaches that one.
  if (!sent) SetStopEvent();
}

void Uninstall() {
  // Stops first, because Windows keeps a deleted service until it has stopped and its handles are
  // closed.
  Stop();
  if (!gNT) return;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return;
  if (SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_DELETE)) {
    DeleteService(service);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
}

// ---- The pass wrapper ----

// gStopMu guards gStopEvent, the event of the pass running in this process.
std::mutex gStopMu;
HANDLE gStopEvent = nullptr;

// Lets one pass run at a time across processes, judged by the existence of the named event, and
// returns silently when another pass holds it.
void PassWrapper(bool logOn) {
  if (HANDLE other = OpenEventW(kSynchronize, 0, kStopEvent)) {
    CloseHandle(other);
    return;
  }
  // Manual reset and unset at first: a stop that arrives while the restore is still running stays
  // set, so the wait after it ends at once.
  HANDLE ev = CreateEventW(nullptr, 1, 0, kStopEvent);
  if (!ev) return;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {  // another pass began meanwhile
    CloseHandle(ev);
    return;
  }
  ResetEvent(ev);
  {
    std::lock_guard<std::mutex> g(gStopMu);
    gStopEvent = ev;
  }
  StwRestorePass(logOn);
  WaitForSingleObject(ev, kPassWaitMs);
  {
    std::lock_guard<std::mutex> g(gStopMu);
    // Cleared before the handle is closed, so that the control handler cannot set a closed handle.
    gStopEvent = nullptr;
  }
  CloseHandle(ev);
}

// ---- The service ----

// gStatusMu guards gStatusHandle, gStatus and gCheckPoint: the control
// handler runs on the dispatcher's thread, the main function on its own.
std::mutex gStatusMu;
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
SERVICE_STATUS gStatus{};
DWORD gCheckPoint = 1;

// Records state with the manager; gStatusMu held.
void ReportLocked(DWORD state, DWORD waitHint) {
  gStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  gStatus.dwCurrentState = state;
  gStatus.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  gStatus.dwWin32ExitCode = 0;
  gStatus.dwServiceSpecificExitCode = 0;
  gStatus.dwWaitHint = waitHint;
  // Pending states carry a rising number to show progress, settled ones 0: the start reports 1,
  // and a stop with no report between them that is pending reports 2.
  gStatus.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : gCheckPoint++;
  if (gStatusHandle) SetServiceStatus(gStatusHandle, &gStatus);
}

void Report(DWORD state, DWORD waitHint) {
  std::lock_guard<std::mutex> g(gStatusMu);
  ReportLocked(state, waitHint);
}

// Signals the pass and reports, but does not wait for the end, which ServiceMain reports once the
// wrapper returns. Other control codes repeat the current state.
void ControlHandler(DWORD control) {
  std::lock_guard<std::mutex> g(gStatusMu);
  DWORD state = gStatus.dwCurrentState;
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    state = SERVICE_STOP_PENDING;
    // Taken while gStatusMu is held; code that holds gStopMu must not ask for gStatusMu, or the
    // two threads could block each other.
    std::lock_guard<std::mutex> s(gStopMu);
    if (gStopEvent) SetEvent(gStopEvent);
  }
  ReportLocked(state, 0);
}

// Looks for a running pass before trying its own, since the wrapper does not tell whether it ran
// one. The finding is used after the stopped state has been reported, so the message does not hold
// up the manager.
void ServiceMain(DWORD, char16_t**) {
  bool another = false;
  if (HANDLE other = OpenEventW(kSynchronize, 0, kStopEvent)) {
    another = true;
    CloseHandle(other);
  }
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerW(kServiceName, ControlHandler);
  {
    std::lock_guard<std::mutex> g(gStatusMu);
    gStatusHandle = handle;
    if (!handle) return;
    ReportLocked(SERVICE_START_PENDING, 3000);
  }
  Report(SERVICE_RUNNING, 0);
  PassWrapper(false);
  Report(SERVICE_STOPPED, 0);
  if (another) StwBox(StwString(200), MB_ICONHAND | MB_SETFOREGROUND | MB_TOPMOST);
}

void Dispatch() {
  if (!gNT) return;
  static const SERVICE_TABLE_ENTRYW table[] = {{kServiceName, ServiceMain}, {nullptr, nullptr}};
  // Nobody sees a service's boxes: they go to the event log.
  StwBoxesToEventLog();
  // Blocks until the service has stopped. Started by hand and not by the manager, the call fails
  // and the program ends without a box.
  StartServiceCtrlDispatcherW(table);
}

}  // namespace

int StwParseOption(const char16_t* commandLine) {
  const char16_t* p = commandLine ? commandLine : u"";
  while (Blank(*p)) ++p;
  if (!*p) return 0;
  if (*p != u'-' && *p != u'/') return -2;
  char16_t letter = p[1];
  // After a lone '-' the letter is the terminator, which is answered here with -3 before p could
  // move past the end.
  if (letter != u'?' && letter != u'a' && letter != u'd' && letter != u'i' && letter != u's' && letter != u'u')
    return -3;
  p += 2;
  while (Blank(*p)) ++p;
  // Anything but blanks after the letter is too much: -ix and -i x both answer -1, while -x y has
  // already answered -3.
  return *p ? -1 : int(letter);
}

int StwMain(const char16_t* commandLine) {
  gNT = StwIsNT();
  gName = StwString(100, 128);
  gCaption = StwString(101, 128);
  int option = StwParseOption(commandLine);
  if (option < 0) {
    int reason = option == -3 ? 102 : option == -2 ? 103 : 104;
    StwBox(StwFormat(StwString(105), {gName, StwString(reason)}), MB_ICONEXCLAMATION);
    return 0;
  }
  switch (option) {
    case 0:
      Dispatch();
      return 0;
    case '?':
      StwBox(StwFormat(StwString(111), {StwString(109), StwString(108), StwString(110)}), MB_ICONINFORMATION);
      return 0;
    case 'i':
      return Install();
    case 'u':
      Uninstall();
      return 0;
    case 's':
      Stop();
      return 0;
    default:  // 'a' and 'd'
      PassWrapper(option == 'd');
      return 0;
  }
}
