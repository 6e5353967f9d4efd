// Runs the kestrum program built with the tests, as a user would, and gathers
// what it prints.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

struct RunResult {
  bool finished = false;  // false: killed at the deadline
  int status = -1;        // exit status
  std::string out;        // standard output
};

// Runs kestrum in folder cwd with HOME and TMPDIR pointing there too, so any
// stray file lands where the test looks; kills it after timeoutMs. Its error output
// goes to errPath when one is given; it is sent SIGTERM once its output holds
// termOn when that is given. Given a user (the caller being root), it runs as that
// user and group, with no other groups and no capabilities.
inline RunResult RunKestrum(const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::string>& extraEnv, int timeoutMs, bool closeErrors = false,
                     const std::string& errPath = "", std::string termOn = "", uid_t user = uid_t(-1),
                     gid_t group = gid_t(-1)) {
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
  std::vector<char*> argv{const_cast<char*>(KESTRUM_BIN)}, envp;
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
    execve(KESTRUM_BIN, argv.data(), envp.data());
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
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || pidfd < 0) break;
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {out[0], POLLIN, 0}};
    if (poll(fds, 2, int(left.count())) < 0 && errno != EINTR) break;
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, size_t(n));
    if (!termOn.empty() && r.out.find(termOn) != std::string::npos) {
      kill(pid, SIGTERM);
      termOn.clear();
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

