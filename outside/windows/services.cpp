// The service control manager over a table of in-process services and the
// services kept as files of the state folder (SERVICES.md).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "windows/fsinternal.h"
#include "windows/internal.h"
#include "windows/winsvc.h"
#include "windows/winsys.h"

namespace {

// Folds only A to Z, by adding 32, so "Spooler" and "SPOOLER" share one key while letters outside
// ASCII keep their case. A null text gives an empty key. The same key serves the table, the
// handles and the file names.
std::u16string Folded(const char16_t* s) {
  std::u16string out;
  for (; s && *s; ++s) out += (*s >= u'A' && *s <= u'Z') ? char16_t(*s + 32) : *s;
  return out;
}

// A handle holds the service's name, not a pointer, so each call looks the service up again and a
// handle may outlive its service.
struct Open {
  bool manager;
  std::u16string name;  // the service's folded name
  bool kept = false;    // a service of the state folder
};

struct Table {
  std::mutex mu;  // guards services, handles and next
  // Keyed by folded name. The pointers are borrowed: nothing here deletes a WinService.
  std::map<std::u16string, WinService*> services;
  std::map<uintptr_t, Open> handles;
  // Handle values are plain numbers that count upwards, so a closed one stays unknown instead of
  // naming a newer handle.
  uintptr_t next = 0x5C0000;
};

Table& T() {
  // Allocated once and not deleted, so threads still running at process exit find the table
  // intact.
  static Table* t = new Table;
  return *t;
}

// The caller must hold t.mu. Values step by 4: the first handle is 0x5C0000, the second 0x5C0004.
SC_HANDLE NewHandle(Table& t, Open o) {
  uintptr_t v = t.next;
  t.next += 4;
  t.handles.emplace(v, std::move(o));
  return reinterpret_cast<SC_HANDLE>(v);
}

BOOL Answer(bool ok, DWORD error) {
  // A service that fails without giving an error is reported as 31, so the caller doesn't find 0
  // as the reason. Success leaves the last error as it was.
  if (!ok) SetLastError(error ? error : 31);
  return ok ? 1 : 0;
}

// ---- Kept services: files of the state folder ----

struct Config {
  // The name keeps the caller's spelling here; only the file's own name uses the folded one.
  std::u16string name, display, path, account, description;
  DWORD type = 0, start = 0, error = 0;
};

// The folder of the kept services, made when asked; empty without a state folder.
std::string Folder(bool make) {
  std::string state = winimpl::CurrentStateFolder();
  if (state.empty()) return {};
  std::string folder = state + "/services";
  // Makes one level only, so the state folder itself must exist. A folder already there counts as
  // success.
  if (make && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return folder;
}

// Three files belong to a kept service: ".conf" is its configuration, ".status" its last recorded
// status and ".ctl" the pipe for its controls. Without a state folder the path is empty, and
// opening it fails.
std::string FileOf(const std::u16string& folded, const char* ext) {
  std::string folder = Folder(false);
  return folder.empty() ? std::string() : folder + "/" + winimpl::Hex16(folded) + ext;
}

bool ReadText(const std::string& file, std::string* text) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && text->size() < 65536) text->append(buf, size_t(n));
  close(fd);
  // A read error ends the loop with n below 0, so text gathered before it isn't passed off as the
  // file.
  return n >= 0;
}

// Writes the file whole under a temporary name, then renames it into place;
// with exclusive, a file already there is kept and the answer is EEXIST.
int WriteText(const std::string& file, const std::string& text, bool exclusive) {
  // The process id keeps two processes that write the same file from sharing a temporary one.
  std::string temp = file + ".new." + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  // The data is flushed before the file gets its final name, so a crash does not leave that name
  // on text that never reached the disk.
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
  // A short write need not set errno; EIO then keeps the failure from being returned as 0.
  int e = ok ? 0 : errno ? errno : EIO;
  close(fd);
  // link refuses an existing target in one step, so of two creators one gets EEXIST. rename would
  // silently replace the other's file.
  if (!e && exclusive && link(temp.c_str(), file.c_str()) != 0) e = errno;
  if (!e && !exclusive && rename(temp.c_str(), file.c_str()) != 0) e = errno;
  // After a link this drops the second name, and after a failure the leftover. After a rename the
  // name is already gone and the call has no effect.
  unlink(temp.c_str());
  return e;
}

std::string ConfigText(const Config& c) {
  std::ostringstream o;
  o << "name " << winimpl::Hex16(c.name) << "\ndisplay " << winimpl::Hex16(c.display) << "\ntype " << c.type
    << "\nstart " << c.start << "\nerror " << c.error << "\npath " << winimpl::Hex16(c.path) << "\naccount "
    << winimpl::Hex16(c.account) << "\ndescription " << winimpl::Hex16(c.description) << "\n";
  return o.str();
}

// Reads the file afresh on every call, so changes made by other processes are seen. A file that
// yields no name counts as no service.
bool LoadConfig(const std::u16string& folded, Config* c) {
  std::string text;
  if (!ReadText(FileOf(folded, ".conf"), &text)) return false;
  std::istringstream in(text);
  std::string field, value;
  // Takes word pairs in any order; an unknown field is skipped together with its value.
  while (in >> field >> value) {
    if (field == "name") winimpl::Unhex16(value, &c->name);
    else if (field == "display") winimpl::Unhex16(value, &c->display);
    else if (field == "path") winimpl::Unhex16(value, &c->path);
    else if (field == "account") winimpl::Unhex16(value, &c->account);
    else if (field == "description") winimpl::Unhex16(value, &c->description);
    else if (field == "type") c->type = DWORD(std::strtoul(value.c_str(), nullptr, 10));
    else if (field == "start") c->start = DWORD(std::strtoul(value.c_str(), nullptr, 10));
    else if (field == "error") c->error = DWORD(std::strtoul(value.c_str(), nullptr, 10));
  }
  return !c->name.empty();
}

// The status the service's program last recorded; stopped when that program
// is gone.
SERVICE_STATUS LoadStatus(const std::u16string& folded, bool* running) {
  // The answer for every early return below: a stopped service with zero exit codes.
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = SERVICE_STOPPED;
  *running = false;
  std::string text;
  if (!ReadText(FileOf(folded, ".status"), &text)) return s;
  std::istringstream in(text);
  SERVICE_STATUS r{};
  long pid = 0;
  // The order must match what SetServiceStatus writes, with the process id last. A line with a
  // field missing counts as stopped.
  if (!(in >> r.dwServiceType >> r.dwCurrentState >> r.dwControlsAccepted >> r.dwWin32ExitCode >>
        r.dwServiceSpecificExitCode >> r.dwCheckPoint >> r.dwWaitHint >> pid))
    return s;
  // Signal 0 sends nothing and only tests whether the process exists. Just ESRCH means it is gone;
  // a refusal such as EPERM still proves it is there.
  if (pid <= 0 || (kill(pid_t(pid), 0) != 0 && errno == ESRCH)) return s;
  *running = r.dwCurrentState != SERVICE_STOPPED;
  // A program that recorded a stop but still lives gets its own status back, exit codes included,
  // with running false.
  return r;
}

// ---- The dispatching program's side ----

struct Dispatch {
  std::mutex mu;  // guards every field
  // Empty until StartServiceCtrlDispatcherW sets it and never cleared after, so it also marks that
  // a dispatcher was begun.
  std::u16string folded;
  LPHANDLER_FUNCTION handler = nullptr;
  // Set once a handler is registered; SetServiceStatus refuses to record anything before that.
  bool registered = false;
};

Dispatch& D() {
  static Dispatch* d = new Dispatch;
  return *d;
}

// A dispatching program serves a single service, so one fixed value is enough and SetServiceStatus
// only compares against it.
constexpr uintptr_t kStatusHandle = 0x5D0000;

// Resolves a service handle: an in-process service, or the folded name of a
// kept one; false with the error set.
bool Resolve(SC_HANDLE h, WinService** inProcess, std::u16string* kept) {
  // On success either inProcess is set or it is null and kept holds the key; callers branch on
  // inProcess.
  Table& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  *inProcess = nullptr;
  auto it = t.handles.find(reinterpret_cast<uintptr_t>(h));
  // A manager handle is refused here just like an unknown one, since it names no service.
  if (it == t.handles.end() || it->second.manager) return winimpl::Fail<bool>(6, false);
  if (it->second.kept) {
    *kept = it->second.name;
    Config c;
    // Loaded only to learn whether the service still exists: its file may have been removed, by
    // any process, since the handle was opened.
    if (!LoadConfig(*kept, &c)) return winimpl::Fail<bool>(ERROR_SERVICE_MARKED_FOR_DELETE, false);
    return true;
  }
  auto s = t.services.find(it->second.name);
  // The service was taken out with WinServiceInstall while this handle was open.
  if (s == t.services.end()) return winimpl::Fail<bool>(ERROR_SERVICE_MARKED_FOR_DELETE, false);
  *inProcess = s->second;
  return true;
}

// The Linux text of a Windows text, for the environment.
std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) winimpl::PutUtf8(out, c);
  return out;
}

// The program of a binary path: the quoted part, else up to the first blank.
std::u16string ProgramOf(const std::u16string& path) {
  // For "C:\My App\a.exe" -k the closing quote ends the program, giving C:\My App\a.exe. Without a
  // closing quote, everything after the first one is taken.
  if (!path.empty() && path[0] == u'"') {
    size_t end = path.find(u'"', 1);
    return path.substr(1, end == std::u16string::npos ? std::u16string::npos : end - 1);
  }
  // Unquoted, C:\a.exe -k gives C:\a.exe. With no blank, find returns npos and the whole text is
  // kept.
  return path.substr(0, path.find(u' '));
}

}  // namespace

SC_HANDLE OpenSCManagerW(const char16_t* machine, const char16_t* database, DWORD) {
  if (machine && *machine) return winimpl::Fail<SC_HANDLE>(1722, nullptr);
  if (database) return winimpl::Fail<SC_HANDLE>(1065, nullptr);
  Table& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  return NewHandle(t, Open{true, {}});
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, const char16_t* name, DWORD) {
  Table& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.handles.find(reinterpret_cast<uintptr_t>(manager));
  if (it == t.handles.end() || !it->second.manager) return winimpl::Fail<SC_HANDLE>(6, nullptr);
  if (!name) return winimpl::Fail<SC_HANDLE>(123, nullptr);
  std::u16string key = Folded(name);
  // An in-process service hides a kept one of the same name.
  if (t.services.count(key)) return NewHandle(t, Open{false, key});
  Config c;
  if (!key.empty() && LoadConfig(key, &c)) return NewHandle(t, Open{false, key, true});
  return winimpl::Fail<SC_HANDLE>(ERROR_SERVICE_DOES_NOT_EXIST, nullptr);
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, const char16_t* name, const char16_t* displayName,
                         DWORD, DWORD type, DWORD start, DWORD errorControl,
                         const char16_t* binaryPath, const char16_t*, DWORD* tag, const char16_t*,
                         const char16_t* account, const char16_t*) {
  Table& t = T();
  {
    // The handle is checked in a lock of its own, so the arguments and the folder are dealt with
    // while other calls can use the table.
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.handles.find(reinterpret_cast<uintptr_t>(manager));
    if (it == t.handles.end() || !it->second.manager) return winimpl::Fail<SC_HANDLE>(6, nullptr);
  }
  if (!name || !*name || !binaryPath || !*binaryPath) return winimpl::Fail<SC_HANDLE>(87, nullptr);
  std::u16string key = Folded(name);
  std::string folder = Folder(true);
  if (folder.empty()) return winimpl::Fail<SC_HANDLE>(3, nullptr);
  Config c;
  c.name = name;
  // A null or empty display name falls back to the service's name.
  c.display = displayName && *displayName ? displayName : name;
  c.type = type;
  c.start = start;
  c.error = errorControl;
  c.path = binaryPath;
  c.account = account ? account : u"LocalSystem";
  std::lock_guard<std::mutex> g(t.mu);
  // In-process names are checked under the lock; kept ones are left to the exclusive write, which
  // also catches a service another process creates at the same moment.
  if (t.services.count(key)) return winimpl::Fail<SC_HANDLE>(ERROR_SERVICE_EXISTS, nullptr);
  int e = WriteText(FileOf(key, ".conf"), ConfigText(c), true);
  if (e == EEXIST) return winimpl::Fail<SC_HANDLE>(ERROR_SERVICE_EXISTS, nullptr);
  if (e) return winimpl::Fail<SC_HANDLE>(winimpl::MapErrno(e), nullptr);
  if (tag) *tag = 0;
  return NewHandle(t, Open{false, key, true});
}

// Works in the usual two calls: one with too small a buffer fails but sets needed, the next passes
// a buffer of that size.
BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD size, DWORD* needed) {
  WinService* s;
  std::u16string key;
  if (!Resolve(service, &s, &key)) return 0;
  Config c;
  if (s || !LoadConfig(key, &c)) return winimpl::Fail<BOOL>(ERROR_SERVICE_DOES_NOT_EXIST, 0);
  const std::u16string* texts[] = {&c.path, &c.account, &c.display};
  DWORD want = sizeof(QUERY_SERVICE_CONFIGW) + 2 * 2;  // empty group, empty dependencies
  // Each text counts its ending zero. With lengths 10, 11 and 3 that is (11 + 12 + 4) * 2 = 54
  // bytes, plus 4 for the two empty texts and the structure itself.
  for (const std::u16string* x : texts) want += DWORD(x->size() + 1) * 2;
  if (needed) *needed = want;
  if (!config || size < want) return winimpl::Fail<BOOL>(ERROR_INSUFFICIENT_BUFFER, 0);
  // The texts lie right behind the structure in the caller's buffer, so the pointers set below
  // last as long as that buffer.
  char16_t* at = reinterpret_cast<char16_t*>(config + 1);
  // Copies one text with its ending zero and returns where it starts. Any further text put here
  // must be added to want as well, or it runs past the buffer.
  auto put = [&](const std::u16string& x) {
    char16_t* start = at;
    x.copy(at, x.size());
    at += x.size();
    *at++ = 0;
    return start;
  };
  config->dwServiceType = c.type;
  config->dwStartType = c.start;
  config->dwErrorControl = c.error;
  config->dwTagId = 0;
  config->lpBinaryPathName = put(c.path);
  config->lpLoadOrderGroup = put(u"");
  config->lpDependencies = put(u"");
  config->lpServiceStartName = put(c.account);
  config->lpDisplayName = put(c.display);
  return 1;
}

namespace {

// Loads a kept service's configuration, lets change edit it and writes it back.
template <class F>
BOOL Rewrite(SC_HANDLE service, F change) {
  WinService* s;
  std::u16string key;
  if (!Resolve(service, &s, &key)) return 0;
  Config c;
  // In-process services have no configuration file, so there is nothing to edit.
  if (s || !LoadConfig(key, &c)) return winimpl::Fail<BOOL>(ERROR_SERVICE_DOES_NOT_EXIST, 0);
  change(c);
  // Replaces the file by rename, so a reader meets the old configuration or the new one, not a
  // mixture.
  int e = WriteText(FileOf(key, ".conf"), ConfigText(c), false);
  return e ? winimpl::Fail<BOOL>(winimpl::MapErrno(e), 0) : 1;
}

}  // namespace

BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD type, DWORD start, DWORD errorControl,
                          const char16_t* binaryPath, const char16_t*, DWORD*, const char16_t*,
                          const char16_t* account, const char16_t*, const char16_t* displayName) {
  // SERVICE_NO_CHANGE and null pointers leave a field as it is, while an empty text that isn't
  // null overwrites it.
  return Rewrite(service, [&](Config& c) {
    if (type != SERVICE_NO_CHANGE) c.type = type;
    if (start != SERVICE_NO_CHANGE) c.start = start;
    if (errorControl != SERVICE_NO_CHANGE) c.error = errorControl;
    if (binaryPath) c.path = binaryPath;
    if (account) c.account = account;
    if (displayName) c.display = displayName;
  });
}

extern "C" BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD level, void* info) {
  if (level != SERVICE_CONFIG_DESCRIPTION) return winimpl::Fail<BOOL>(124, 0);
  if (!info) return winimpl::Fail<BOOL>(87, 0);
  const char* text = static_cast<SERVICE_DESCRIPTIONA*>(info)->lpDescription;
  std::u16string description = winimpl::WideOf(text);
  return Rewrite(service, [&](Config& c) {
    // A null description keeps the stored one; an empty text clears it.
    if (text) c.description = description;
  });
}

std::u16string WinServiceDescription(SC_HANDLE service) {
  WinService* s;
  std::u16string key;
  Config c;
  // In-process services, failures and services without a description all give the same empty text.
  if (!Resolve(service, &s, &key) || s || !LoadConfig(key, &c)) return {};
  return c.description;
}

BOOL DeleteService(SC_HANDLE service) {
  WinService* s;
  std::u16string key;
  if (!Resolve(service, &s, &key)) return 0;
  if (s) return winimpl::Fail<BOOL>(5, 0);
  // Removing the configuration is the whole deletion. Handles still open fail in Resolve from then
  // on, and a program already running is not stopped.
  if (unlink(FileOf(key, ".conf").c_str()) != 0)
    return winimpl::Fail<BOOL>(ERROR_SERVICE_MARKED_FOR_DELETE, 0);
  return 1;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  WinService* s;
  std::u16string key;
  if (!Resolve(service, &s, &key)) return 0;
  SERVICE_STATUS ignored{};
  if (!status) status = &ignored;
  if (s) {
    DWORD error = 0;
    bool ok = s->Control(control, status, &error);
    return Answer(ok, error);
  }
  bool running = false;
  *status = LoadStatus(key, &running);
  if (!running) return winimpl::Fail<BOOL>(ERROR_SERVICE_NOT_ACTIVE, 0);
  DWORD accepted = status->dwControlsAccepted;
  // Only stop and shutdown are held against the accepted mask; other controls go straight to the
  // pipe.
  if ((control == SERVICE_CONTROL_STOP && !(accepted & SERVICE_ACCEPT_STOP)) ||
      (control == SERVICE_CONTROL_SHUTDOWN && !(accepted & SERVICE_ACCEPT_SHUTDOWN)))
    return winimpl::Fail<BOOL>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL, 0);
  // Without O_NONBLOCK, opening a pipe that has no reader would wait; with it the open fails at
  // once, which is reported as not active.
  int fd = open(FileOf(key, ".ctl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return winimpl::Fail<BOOL>(ERROR_SERVICE_NOT_ACTIVE, 0);
  uint32_t word = control;
  // Four bytes are below the size a pipe writes in one piece, so the dispatcher reads whole words
  // even with several senders. Success means the control is queued, not handled, and the status
  // returned was recorded before it.
  bool sent = write(fd, &word, sizeof word) == ssize_t(sizeof word);
  close(fd);
  if (!sent) return winimpl::Fail<BOOL>(ERROR_SERVICE_NOT_ACTIVE, 0);
  return 1;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  WinService* s;
  std::u16string key;
  if (!Resolve(service, &s, &key)) return 0;
  SERVICE_STATUS ignored{};
  if (!status) status = &ignored;
  if (s) {
    DWORD error = 0;
    bool ok = s->Query(status, &error);
    return Answer(ok, error);
  }
  // The flag is not needed here: a service that isn't running is still a successful query,
  // answered as stopped.
  bool running;
  *status = LoadStatus(key, &running);
  return 1;
}

BOOL StartServiceW(SC_HANDLE service, DWORD, const char16_t**) {
  WinService* s;
  std::u16string key;
  if (!Resolve(service, &s, &key)) return 0;
  if (s) {
    DWORD error = 0;
    bool ok = s->Start(&error);
    return Answer(ok, error);
  }
  Config c;
  bool running = false;
  LoadStatus(key, &running);
  if (running) return winimpl::Fail<BOOL>(ERROR_SERVICE_ALREADY_RUNNING, 0);
  if (!LoadConfig(key, &c)) return winimpl::Fail<BOOL>(ERROR_SERVICE_MARKED_FOR_DELETE, 0);
  std::u16string program = ProgramOf(c.path);
  PROCESS_INFORMATION info{};
  // The child finds the same service files through the state folder. It gets the name as spelled
  // at creation, not the folded key, because the dispatcher compares it exactly.
  std::vector<std::string> env = {"KESTRUM_WINDOWS_STATE=" + winimpl::CurrentStateFolder(),
                                  "KESTRUM_SERVICE_START=" + Narrow(c.name)};
  // Success means the program was started. Queries go on answering stopped until it records a
  // status of its own.
  if (!winimpl::SpawnProgram(program.c_str(), nullptr, 0, &info, 0, env)) return 0;
  CloseHandle(info.hProcess);
  return 1;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  Table& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  if (!t.handles.erase(reinterpret_cast<uintptr_t>(handle))) return winimpl::Fail<BOOL>(6, 0);
  return 1;
}

// Installing a name again replaces its entry, and a null service removes it. The caller keeps
// ownership, so the object must outlive its entry and any call still using it.
void WinServiceInstall(const char16_t* name, WinService* service) {
  Table& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  if (service)
    t.services[Folded(name)] = service;
  else
    t.services.erase(Folded(name));
}

// ---- The service program's side ----

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(const char16_t* name, LPHANDLER_FUNCTION handler) {
  Dispatch& d = D();
  std::lock_guard<std::mutex> g(d.mu);
  // Refused until the dispatcher has set the name, so a program registers from its service main,
  // not before. Registering again replaces the handler.
  if (d.folded.empty() || Folded(name) != d.folded || !handler)
    return winimpl::Fail<SERVICE_STATUS_HANDLE>(ERROR_SERVICE_DOES_NOT_EXIST, nullptr);
  d.handler = handler;
  d.registered = true;
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(kStatusHandle);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) {
  if (reinterpret_cast<uintptr_t>(handle) != kStatusHandle || !status)
    return winimpl::Fail<BOOL>(6, 0);
  Dispatch& d = D();
  // Held across the write, because threads of one process share the temporary file name and
  // reports must land one after another.
  std::lock_guard<std::mutex> g(d.mu);
  if (!d.registered) return winimpl::Fail<BOOL>(6, 0);
  std::ostringstream o;
  o << status->dwServiceType << " " << status->dwCurrentState << " " << status->dwControlsAccepted
    << " " << status->dwWin32ExitCode << " " << status->dwServiceSpecificExitCode << " "
    << status->dwCheckPoint << " " << status->dwWaitHint << " " << getpid() << "\n";
  int e = WriteText(FileOf(d.folded, ".status"), o.str(), false);
  return e ? winimpl::Fail<BOOL>(winimpl::MapErrno(e), 0) : 1;
}

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  const char* started = getenv("KESTRUM_SERVICE_START");
  // Only the first table entry is looked at, and its name must equal the started one, case
  // included. Run by hand, without the variable, the program fails here.
  if (!table || !table->lpServiceName || !table->lpServiceProc || !started ||
      winimpl::WideOf(started) != table->lpServiceName || Folder(true).empty())
    return winimpl::Fail<BOOL>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, 0);
  Dispatch& d = D();
  {
    std::lock_guard<std::mutex> g(d.mu);
    // The name is never cleared, so a process gets past this point at most once, even after its
    // service has ended.
    if (!d.folded.empty()) return winimpl::Fail<BOOL>(ERROR_SERVICE_ALREADY_RUNNING, 0);
    d.folded = Folded(table->lpServiceName);
  }
  // Controls arrive on a pipe of the state folder; held open for reading and
  // writing here, so it has a reader exactly while this program runs.
  std::string pipe = FileOf(d.folded, ".ctl");
  // A program that was killed leaves its pipe behind, and mkfifo would fail on the existing name.
  unlink(pipe.c_str());
  // Opening for both directions returns without waiting for a writer, and poll reports no hang-up
  // when a sender closes its end.
  int fd = mkfifo(pipe.c_str(), 0600) == 0 ? open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
  // Lets the worker wake the poll loop when the service's main returns.
  int done = eventfd(0, EFD_CLOEXEC);
  if (fd < 0 || done < 0) {
    DWORD e = winimpl::MapErrno(errno);
    if (fd >= 0) close(fd);
    if (done >= 0) close(done);
    return winimpl::Fail<BOOL>(e, 0);
  }
  std::u16string name(table->lpServiceName);
  LPSERVICE_MAIN_FUNCTIONW main = table->lpServiceProc;
  // The service's main runs on a thread of its own so that this one can deliver controls
  // meanwhile. It uses locals by reference, so this function must not return before the join.
  std::thread worker([&] {
    char16_t* argv[] = {name.data(), nullptr};
    main(1, argv);
    uint64_t one = 1;
    // A wake-up lost to a signal would leave the loop below polling forever.
    while (write(done, &one, sizeof one) < 0 && errno == EINTR) {
    }
  });
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {done, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the pipe, so controls still queued when the service's main has returned are
    // dropped.
    if (p[1].revents) break;
    uint32_t control;
    // Drains every queued word; the empty pipe then makes the non-blocking read fail, which leads
    // back to poll.
    while (read(fd, &control, sizeof control) == ssize_t(sizeof control)) {
      LPHANDLER_FUNCTION handler;
      {
        std::lock_guard<std::mutex> g(d.mu);
        // Copied under the lock but called outside it: a handler normally calls SetServiceStatus,
        // which takes the same mutex and would deadlock.
        handler = d.handler;
      }
      // A control that arrives before a handler is registered is read and dropped.
      if (handler) handler(control);
    }
  }
  // Must come before done is closed, since the worker writes to it.
  worker.join();
  // With the name gone, a later ControlService fails to open the pipe and reports the service as
  // not active.
  unlink(pipe.c_str());
  close(fd);
  close(done);
  return 1;
}
