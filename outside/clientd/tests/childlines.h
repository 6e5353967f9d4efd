// A daemon as the tests' child: started tied to the test, its output (fds 1 and
// 2) collected line by line and waited on, ended by its pid.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clientd/tests/spawntied.h"

extern char** environ;

// Runs a program to its end: its exit status (1000 + signal when killed, -1
// when it could not run) and its standard output in *out.
inline int RunCapture(const std::vector<std::string>& args, std::string* out) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> all = args;
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  out->clear();
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = read(p[0], buf, sizeof buf)) > 0;) out->append(buf, size_t(n));
  close(p[0]);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

class TChildLines {
 public:
  explicit TChildLines(std::chrono::milliseconds bound) : bound_(bound) {}
  TChildLines(const TChildLines&) = delete;
  TChildLines& operator=(const TChildLines&) = delete;
  // Ends the child; a sanitizer report in its output fails the test, and a failed
  // test shows every line.
  ~TChildLines() {
    Stop();
    for (const char* fault : {"Sanitizer", "runtime error:"}) EXPECT_TRUE(NoLineSince(0, fault)) << fault;
    if (::testing::Test::HasFailure())
      for (const std::string& line : lines_) std::fprintf(stderr, "%s\n", line.c_str());
  }

  pid_t pid() const { return pid_; }

  // Starts argv with envp, its output read from here on: the line number its
  // output starts at, or -1 when it could not start.
  long Start(std::vector<std::string> argv, char* const envp[]) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = SpawnTied(args.data(), envp, p[1], p[1]);
    close(p[1]);
    if (pid_ < 0) {
      close(p[0]);
      pid_ = -1;
      return -1;
    }
    size_t mark = 0;
    {
      std::lock_guard<std::mutex> hold(lock_);
      mark = lines_.size();
      ended_ = false;
    }
    reader_ = std::thread([this, fd = p[0]] { ReadLines(fd); });
    return long(mark);
  }

  // The port of the "listening on HOST:PORT, certificate" line from line number
  // from on, waited for; 0 when none came.
  int ListenPort(size_t from) {
    const std::string line = WaitLine("listening on ", from);
    const size_t colon = line.rfind(':', line.find(", certificate"));
    if (colon == std::string::npos) return 0;
    const int port = std::atoi(line.c_str() + colon + 1);
    return port > 0 ? port : 0;
  }

  // Ends the child with sig (SIGKILL after the bound) and reaps it: its exit
  // status, 1000 + signal when killed, -1 without a child.
  int Stop(int sig = SIGTERM) {
    int status = -1;
    if (pid_ > 0) {
      kill(pid_, sig);
      const int pidfd = int(syscall(SYS_pidfd_open, pid_, 0));
      pollfd p{pidfd, POLLIN, 0};
      if (pidfd < 0 || poll(&p, 1, int(bound_.count())) != 1) kill(pid_, SIGKILL);
      if (pidfd >= 0) close(pidfd);
      int w = 0;
      waitpid(pid_, &w, 0);
      status = WIFEXITED(w) ? WEXITSTATUS(w) : 1000 + WTERMSIG(w);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    return status;
  }

  // The first line from line number from on holding text, waited for within the
  // bound; "" when none came before the output ended.
  std::string WaitLine(const std::string& text, size_t from = 0) {
    std::unique_lock<std::mutex> hold(lock_);
    std::string found;
    seen_.wait_for(hold, bound_, [&] {
      for (size_t i = from; i < lines_.size(); ++i)
        if (lines_[i].find(text) != std::string::npos) return found = lines_[i], true;
      return ended_;
    });
    return found;
  }
  // The number of lines so far, to wait for a later one.
  size_t Mark() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_.size();
  }
  // True when no line from line number from on holds text (no waiting).
  bool NoLineSince(size_t from, const std::string& text) { return CountSince(from, text) == 0; }
  // The lines from line number from on holding text (no waiting).
  int CountSince(size_t from, const std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    int n = 0;
    for (size_t i = from; i < lines_.size(); ++i) n += lines_[i].find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }

 private:
  void ReadLines(int fd) {
    std::string part;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
      if (n < 0) continue;
      part.append(buf, size_t(n));
      for (size_t nl; (nl = part.find('\n')) != std::string::npos; part.erase(0, nl + 1)) {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.push_back(part.substr(0, nl));
        seen_.notify_all();
      }
    }
    close(fd);
    std::lock_guard<std::mutex> hold(lock_);
    ended_ = true;  // every writer (the child and what it started) ended
    seen_.notify_all();
  }

  const std::chrono::milliseconds bound_;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex lock_;  // guards lines_ and ended_
  std::condition_variable seen_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};
