// Runs the kestrum program built with the tests, as a user would, and gathers
// what it prints and what it logs.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "footing/footing.h"
#include "hosttest.h"

extern char** environ;

struct RunResult {
  bool finished = false;  // false: killed at the deadline
  int status = -1;        // exit status
  std::string out;        // standard output
};

// The program RunKestrum starts: the one built with the tests unless a test points
// it at a copy in a program folder of its own.
inline std::string gKestrumBin = KESTRUM_BIN;

// Runs kestrum in folder cwd with HOME and TMPDIR pointing there too, so any
// stray file lands where the test looks; kills it after timeoutMs. Its error output
// goes to errPath when one is given; it is sent SIGTERM once its output holds
// termOn[0], again once it holds termOn[1] after that, and so on. Given a user (the caller being root), it runs as that
// user and group, with no other groups and no capabilities. onOutput, when given, is
// called with the output so far each time more of it came.
inline RunResult RunKestrum(const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::string>& extraEnv, int timeoutMs, bool closeErrors = false,
                     const std::string& errPath = "", std::vector<std::string> termOn = {}, uid_t user = uid_t(-1),
                     gid_t group = gid_t(-1), const std::function<void(const std::string&)>& onOutput = nullptr) {
  RunResult r;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v = *e;
    if (v.starts_with("HOME=") || v.starts_with("TMPDIR=") || v.starts_with("KESTRUM_SETTINGS=")) continue;
    env.emplace_back(v);
  }
  env.push_back("HOME=" + cwd);
  env.push_back("TMPDIR=" + cwd);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> argv{gKestrumBin.data()}, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    if (user != uid_t(-1) &&
        (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 || setresuid(user, user, user) != 0))
      _exit(125);
    if (chdir(cwd.c_str()) != 0 || dup2(out[1], STDOUT_FILENO) < 0) _exit(126);
    if (closeErrors) close(STDERR_FILENO);
    if (!errPath.empty()) {
      const int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(126);
    }
    execve(gKestrumBin.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return r;
  }
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  EXPECT_GE(pidfd, 0) << std::strerror(errno);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  size_t seen = 0;  // output already matched by a sent SIGTERM
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || pidfd < 0) break;
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {out[0], POLLIN, 0}};
    if (poll(fds, 2, int(left.count())) < 0 && errno != EINTR) break;
    const size_t had = r.out.size();
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, size_t(n));
    if (onOutput && r.out.size() != had) onOutput(r.out);
    if (!termOn.empty()) {
      if (const size_t at = r.out.find(termOn.front(), seen); at != std::string::npos) {
        kill(pid, SIGTERM);
        seen = at + termOn.front().size();
        termOn.erase(termOn.begin());
      }
    }
    if (fds[0].revents & POLLIN) {
      r.finished = true;
      break;
    }
  }
  int st = 0;
  if (!r.finished) kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, size_t(n));
  close(out[0]);
  if (pidfd >= 0) close(pidfd);
  if (r.finished && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

// The files an item line reports ("...: done, N files, ..."), or -1.
inline long FilesDone(const std::string& out) {
  std::smatch m;
  static const std::regex done(": done, ([0-9]+) files, ");
  return std::regex_search(out, m, done) ? std::stol(m[1]) : -1;
}

// A file of UTF-16 text (as the run log writes it), as UTF-8.
inline std::string Utf16File(const std::string& path) {
  const std::string bytes = ReadFile(path);
  std::u16string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    text += char16_t(uint8_t(bytes[i]) | uint16_t(uint8_t(bytes[i + 1])) << 8);
  return TString(text.c_str()).ToUtf8();
}

// The run log's text, as UTF-8.
// A test clock (KESTRUM_TEST_CLOCK=...) for the n-th of a series of runs: two hours
// before now and ten minutes apart, in the local time of the test's TZ, so runs that
// take less than a second still get dates of their own.
inline std::string PastClock(int n) {
  const time_t at = time(nullptr) - 7200 + 600 * n;
  struct tm local;
  localtime_r(&at, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string("KESTRUM_TEST_CLOCK=") + text;
}

inline std::string RunLog(const std::string& settings) { return Utf16File(settings + "/run.log"); }

// The length in units of folder's path as the program names it: a drive letter and
// colon for the file system's mount root, then the path below it.
inline size_t WindowsPathLength(const std::string& folder) {
  fs::path at = fs::canonical(folder);
  struct stat st, up;
  while (at.has_parent_path() && at != at.root_path()) {
    if (stat(at.c_str(), &st) != 0 || stat(at.parent_path().c_str(), &up) != 0 || st.st_dev != up.st_dev) break;
    at = at.parent_path();
  }
  const std::string root = at == at.root_path() ? "" : at.string();
  return 2 + fs::canonical(folder).string().size() - root.size();
}


// A source folder "src" of slow work in folder (400 sparse files, read whole by a
// backup, a stop seen between them) and "seed.txt" making set S with its "Back up"
// and "Restore" scripts, the set file in "set", restores into "restored", documents
// in "docs". The files' size follows the room left on folder's disk, as a backup
// first checks the set's disk can hold the whole source: at most a third of it, and
// never under 8 MB each (several seconds' work for the fastest build).
inline void WriteSlowSourceAndSeed(const std::string& folder) {
  constexpr int kCount = 400;
  std::filesystem::create_directories(folder + "/src");
  std::filesystem::create_directories(folder + "/set");
  struct statvfs room {};
  ASSERT_EQ(statvfs(folder.c_str(), &room), 0);
  const uint64_t third = uint64_t(room.f_bavail) * room.f_frsize / 3 / kCount;
  const off_t size = off_t(std::clamp<uint64_t>(third & ~uint64_t((1 << 20) - 1), 8 << 20, 64 << 20));
  for (int i = 0; i < kCount; ++i) {
    const std::string path = folder + "/src/large" + std::to_string(i);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
  }
  WriteFile(folder + "/seed.txt", "set name = S\nset file = " + folder + "/set/S.kbf\nsource folder = " + folder +
                                      "/src\nbackup name = Back up\nrestore name = Restore\nrestore folder = " +
                                      folder + "/restored\ndocuments = " + folder + "/docs\n");
}
