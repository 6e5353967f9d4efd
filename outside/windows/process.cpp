// Processes: programs started by fork and execveat on a descriptor of their
// file, beneath its drive; a reaper thread per process records its end.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "windows/fsinternal.h"
#include "windows/internal.h"
#include "windows/winsys.h"

extern char** environ;

namespace {

using winimpl::Fail;

constexpr DWORD kErrBadExe = 193;

struct Process : winimpl::Object {
  pid_t pid = 0;
  bool leader = false;  // leads a process group of its own
  bool ended = false;  // reaped: pid is no longer ours; guarded by St().mu
  DWORD exitCode = winimpl::kStillActive;  // guarded by St().mu
  Process() : Object(kProcess) {}
};

// Plain UTF-8 of a text (an unpaired surrogate becomes U+FFFD).
std::string Utf8(const char16_t* s) {
  std::string out;
  for (; *s; ++s) {
    char32_t c = *s;
    if (c >= 0xD800 && c <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[1] - 0xDC00);
      ++s;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    winimpl::PutUtf8(out, c);
  }
  return out;
}

DWORD ExecErr(int e) {
  if (e == ENOEXEC) return kErrBadExe;
  if (e == ENOMEM || e == E2BIG) return winimpl::kErrNoMemory;
  return winimpl::MapErrno(e);
}

// Runs in the child: only calls that are safe after fork. Reports errno on
// the pipe when the program cannot be started.
[[noreturn]] void Child(int program, int folder, int nullDevice, int report, char** argv, char** envp,
                        bool leader) {
  int e = 0;
  if ((leader && setpgid(0, 0) < 0) || fchdir(folder) < 0 || dup2(nullDevice, 0) < 0 || dup2(nullDevice, 1) < 0 ||
      dup2(nullDevice, 2) < 0 || dup2(program, 3) < 0 || dup2(report, 4) < 0 ||
      fcntl(4, F_SETFD, FD_CLOEXEC) < 0 || syscall(SYS_close_range, 5, ~0u, 0) < 0) {
    e = errno;
  } else {
    syscall(SYS_execveat, 3, "", argv, envp, AT_EMPTY_PATH);
    e = errno;
    report = 4;
  }
  while (write(report, &e, sizeof e) < 0 && errno == EINTR) {
  }
  _exit(127);
}

// Waits for the process to end and signals its handle.
void Reap(std::shared_ptr<Process> p) {
  int status = 0;
  while (waitpid(p->pid, &status, 0) < 0 && errno == EINTR) {
  }
  DWORD code = WIFEXITED(status) ? DWORD(WEXITSTATUS(status)) : DWORD(128 + WTERMSIG(status));
  winimpl::Guard g(winimpl::St().mu);
  p->exitCode = code;
  p->ended = true;
  p->Signal();
}

std::shared_ptr<Process> ProcessOf(HANDLE h) {
  auto obj = winimpl::LookupHandle(h);
  if (!obj || obj->kind != winimpl::Object::kProcess) return nullptr;
  return std::static_pointer_cast<Process>(obj);
}

}  // namespace

namespace winimpl {

BOOL SpawnProgram(const char16_t* program, const char16_t* const* args, DWORD count,
                  PROCESS_INFORMATION* info, DWORD flags, const std::vector<std::string>& extraEnv) {
  if (!program || !info || (count && !args) || (flags & ~DWORD(CREATE_NEW_PROCESS_GROUP)))
    return Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
  const bool leader = flags & CREATE_NEW_PROCESS_GROUP;
  winimpl::Resolved r;
  winimpl::Beneath b;
  if (!winimpl::BeginEntryCall("WinCreateProcess", program, &r, &b)) return 0;
  // Descriptors the child moves to 3 and 4 are kept above them here.
  int opened = openat(b.dir, b.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) return Fail<BOOL>(ExecErr(errno), 0);
  int fd = fcntl(opened, F_DUPFD_CLOEXEC, 10);
  close(opened);
  if (fd < 0) return Fail<BOOL>(ExecErr(errno), 0);
  std::vector<std::string> text{r.path};
  for (DWORD i = 0; i < count; ++i) text.push_back(Utf8(args[i] ? args[i] : u""));
  std::vector<char*> argv;
  for (std::string& t : text) argv.push_back(t.data());
  argv.push_back(nullptr);
  // The environment: the process's own, each extra NAME=value replacing its name.
  std::vector<std::string> env(extraEnv);
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& x : extraEnv) replaced = replaced || x.compare(0, name.size(), name) == 0;
    if (!replaced) env.push_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int nullDevice = open("/dev/null", O_RDWR | O_CLOEXEC);
  int pipeFds[2] = {-1, -1};
  int report = -1;
  if (nullDevice < 0 || pipe2(pipeFds, O_CLOEXEC) < 0 ||
      (report = fcntl(pipeFds[1], F_DUPFD_CLOEXEC, 10)) < 0) {
    int e = errno;
    for (int d : {fd, nullDevice, pipeFds[0], pipeFds[1]})
      if (d >= 0) close(d);
    return Fail<BOOL>(ExecErr(e), 0);
  }
  close(pipeFds[1]);
  pipeFds[1] = report;
  pid_t pid = fork();
  if (pid == 0) Child(fd, b.dir, nullDevice, pipeFds[1], argv.data(), envp.data(), leader);
  int e = pid < 0 ? errno : 0;
  close(fd);
  close(nullDevice);
  close(pipeFds[1]);
  if (pid > 0) {
    int childErr = 0;
    ssize_t n;
    while ((n = read(pipeFds[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
    }
    if (n == ssize_t(sizeof childErr)) {
      // Not started: the child has ended, collect it.
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      e = childErr ? childErr : EIO;
    }
  }
  close(pipeFds[0]);
  if (e) return Fail<BOOL>(ExecErr(e), 0);
  auto p = std::make_shared<Process>();
  p->pid = pid;
  p->leader = leader;  // its group is made before the program runs
  {
    winimpl::Guard g(winimpl::St().mu);
    info->hProcess = winimpl::AddHandle(p);
  }
  std::thread(Reap, p).detach();
  info->hThread = nullptr;
  info->dwProcessId = DWORD(pid);
  info->dwThreadId = 0;
  return 1;
}

}  // namespace winimpl

BOOL WinCreateProcess(const char16_t* program, const char16_t* const* args, DWORD count,
                      PROCESS_INFORMATION* info, DWORD flags) {
  return winimpl::SpawnProgram(program, args, count, info, flags, {});
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* code) {
  if (!code) return Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
  winimpl::Guard g(winimpl::St().mu);
  auto p = ProcessOf(process);
  if (!p) return Fail<BOOL>(winimpl::kErrInvalidHandle, 0);
  *code = p->exitCode;
  return 1;
}

BOOL TerminateProcess(HANDLE process, UINT) {
  winimpl::Guard g(winimpl::St().mu);
  auto p = ProcessOf(process);
  if (!p) return Fail<BOOL>(winimpl::kErrInvalidHandle, 0);
  // Until it is reaped the pid stays ours (a zombie at worst), so the signal
  // cannot reach another process.
  if (!p->ended) kill(p->pid, SIGKILL);
  return 1;
}

BOOL WinTerminateProcessGroup(HANDLE process) {
  winimpl::Guard g(winimpl::St().mu);
  auto p = ProcessOf(process);
  if (!p) return Fail<BOOL>(winimpl::kErrInvalidHandle, 0);
  if (!p->leader) return Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
  // The unreaped leader keeps its pid, and so its group's id, ours.
  if (!p->ended) kill(-p->pid, SIGKILL);
  return 1;
}
