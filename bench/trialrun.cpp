// Child processes of the trial programs.
#include "bench/trialrun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern char** environ;

namespace bench {

namespace {

// Accepts a whole decimal number and leaves *out alone otherwise. "", "12x" and "-1" are refused;
// the sign needs its own test because strtoull would wrap it round to a huge value. errno is
// cleared first so that an overflow shows.
bool Number(const char* text, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || !end || *end || end == text || text[0] == '-') return false;
  *out = v;
  return true;
}

}  // namespace

// An option whose value does not pass its test matches none of the lines and reaches the return
// false at the end of the loop. *out may have changed by then, as with --jobs 65, which is stored
// before its range is tested.
bool ParseTrialOptions(int argc, char** argv, const std::vector<std::string>& kinds, TrialOptions* out) {
  bool seeded = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string k = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[i + 1];
    if (k == "--trials" && Number(v, &out->trials)) continue;
    if (k == "--seed" && Number(v, &out->seed)) {
      seeded = true;
      continue;
    }
    if (k == "--jobs" && Number(v, &out->jobs) && out->jobs > 0 && out->jobs <= 64) continue;
    if (k == "--work" && *v) {
      out->work = v;
      continue;
    }
    if (k == "--only" && std::find(kinds.begin(), kinds.end(), v) != kinds.end()) {
      out->only = v;
      continue;
    }
    return false;
  }
  // Tests the flag and not the value, so an explicit --seed 0 is kept.
  if (!seeded)
    out->seed = uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) ^ uint64_t(getpid());
  if (!out->jobs) out->jobs = std::clamp<uint64_t>(uint64_t(sysconf(_SC_NPROCESSORS_ONLN)), 1, 8);
  if (out->work.empty()) out->work = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  return true;
}

// Runs one program without a shell or a PATH search, so args[0] must be its path. The result has
// ended false unless the program finished by itself.
Exit RunProgram(const std::vector<std::string>& args, const std::string& home, const std::string& out,
                double seconds, const std::vector<std::string>& extra) {
  Exit e;
  std::vector<std::string> env;
  // Names are compared with their "=", so an extra "PATH=/x" replaces "PATH=/bin" but not
  // "PATHS=1". KESTRUM_SETTINGS is dropped and comes back only through extra.
  auto replaced = [&](std::string_view v) {
    if (v.starts_with("HOME=") || v.starts_with("TMPDIR=") || v.starts_with("KESTRUM_SETTINGS=")) return true;
    for (const std::string& x : extra)
      if (v.substr(0, v.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1)) return true;
    return false;
  };
  for (char** p = environ; *p; ++p)
    if (!replaced(*p)) env.emplace_back(*p);
  env.push_back("HOME=" + home);
  env.push_back("TMPDIR=" + home);
  env.insert(env.end(), extra.begin(), extra.end());
  // These arrays point into args and env, which must not change before execve. They are built
  // before the fork, so the child has nothing to allocate.
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const pid_t pid = fork();
  if (pid == 0) {
    // The descriptor itself closes on exec, but the copies dup2 makes on stdout and stderr stay
    // open. The statuses 126 and 127 reach the caller as ordinary exits.
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) return e;
  // A pidfd becomes readable when the process ends, so poll can wait for the exit and the deadline
  // at once.
  const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left rounds to 0 and counts as expired. Without a pidfd the wait
    // cannot be timed, so the child is killed too. The blocking waitpid then collects it, leaving
    // no zombie.
    if (done < 0 || left.count() <= 0 || pidfd < 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      if (pidfd >= 0) close(pidfd);
      return e;
    }
    pollfd p = {pidfd, POLLIN, 0};
    poll(&p, 1, int(left.count()));
  }
  close(pidfd);
  e.ended = true;
  // A program killed by signal 9 gives 128 + 9 = 137.
  e.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return e;
}

void Pool::Start(std::function<int(int lane)> run, std::function<void(int lane, int status)> done) {
  while (Free() < 0) Reap();
  const int lane = Free();
  // The child inherits whatever is still buffered and would print it a second time if it flushed.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  // _exit skips the parent's exit handlers and does not flush stdio, so run must flush what it
  // prints.
  if (pid == 0) _exit(run(lane));
  if (pid < 0) {
    // The lane was never marked busy, so it stays free.
    done(lane, -1);
    return;
  }
  busy_[size_t(lane)] = pid;
  done_[pid] = {lane, std::move(done)};
}

void Pool::Finish() {
  while (!done_.empty()) Reap();
}

int Pool::Free() const {
  for (size_t i = 0; i < busy_.size(); ++i)
    if (!busy_[i]) return int(i);
  return -1;
}

// Waits for any child of the process, not just the pool's; one it does not know is collected and
// ignored.
void Pool::Reap() {
  int status = 0;
  const pid_t pid = wait(&status);
  if (pid < 0) {
    std::perror((std::string(program_) + ": wait").c_str());
    std::exit(3);
  }
  auto it = done_.find(pid);
  if (it == done_.end()) return;
  // The callback is moved out and the lane freed before the call, so done may itself start another
  // job.
  auto [lane, done] = std::move(it->second);
  done_.erase(it);
  busy_[size_t(lane)] = 0;
  done(lane, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

}  // namespace bench
