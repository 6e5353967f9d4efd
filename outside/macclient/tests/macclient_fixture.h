// The tests' macclientd: a child process on 127.0.0.1 with a fresh state folder,
// its output collected line by line, paired with a server fingerprint, ended by
// its pid.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clientd/tests/spawntied.h"

extern char** environ;

namespace macclient_test {

constexpr auto kBound = std::chrono::milliseconds(60000);  // generous, for a busy machine

// Runs macclientd to its end: its exit status, its standard output in *out.
inline int RunMacClient(const std::vector<std::string>& args, std::string* out) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> all = {MACCLIENTD_BIN};
  all.insert(all.end(), args.begin(), args.end());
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

class MacClient {
 public:
  // A state folder under base; extra options (volumes, test options) for Start.
  MacClient(const std::string& base, std::vector<std::string> options = {})
      : state_(base + "/macstate"), options_(std::move(options)) {
    mkdir(base.c_str(), 0700);
    mkdir(state_.c_str(), 0700);
  }
  MacClient(const MacClient&) = delete;
  MacClient& operator=(const MacClient&) = delete;
  ~MacClient() {
    Stop();
    for (const char* fault : {"Sanitizer", "runtime error:"}) EXPECT_TRUE(NoLineSince(0, fault)) << fault;
    if (::testing::Test::HasFailure())
      for (const std::string& line : lines_) std::fprintf(stderr, "%s\n", line.c_str());
  }

  const std::string& state() const { return state_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  void SetOptions(std::vector<std::string> options) { options_ = std::move(options); }

  std::string Id() {
    std::string out;
    EXPECT_EQ(RunMacClient({"--state", state_, "--id"}, &out), 0);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  bool Pair(const std::string& fp) {
    std::string out;
    return RunMacClient({"--state", state_, "--pair", fp}, &out) == 0;
  }

  // Starts it listening on 127.0.0.1 (the port of the last start when kept):
  // true once its port line came.
  bool Start(bool samePort = false) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    std::vector<std::string> args = {MACCLIENTD_BIN, "--state", state_, "--listen",
                                     "127.0.0.1:" + std::to_string(samePort ? port_ : 0)};
    args.insert(args.end(), options_.begin(), options_.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = SpawnTied(argv.data(), environ, p[1], p[1]);
    close(p[1]);
    if (pid_ < 0) {
      close(p[0]);
      return false;
    }
    size_t mark;
    {
      std::lock_guard<std::mutex> hold(lock_);
      mark = lines_.size();
      ended_ = false;
    }
    reader_ = std::thread([this, fd = p[0]] { ReadLines(fd); });
    const std::string line = WaitLine("listening on ", mark);
    const size_t colon = line.rfind(':', line.find(", certificate"));
    if (colon == std::string::npos) return false;
    port_ = std::atoi(line.c_str() + colon + 1);
    return port_ > 0;
  }

  // Ends it with sig and waits for it: its exit status (1000 + signal when
  // killed), -1 when it did not end within the bound (it is killed then).
  int Stop(int sig = SIGTERM) {
    int status = -1;
    if (pid_ > 0) {
      kill(pid_, sig);
      const int pidfd = int(syscall(SYS_pidfd_open, pid_, 0));
      pollfd p{pidfd, POLLIN, 0};
      if (pidfd < 0 || poll(&p, 1, int(kBound.count())) != 1) kill(pid_, SIGKILL);
      if (pidfd >= 0) close(pidfd);
      int w = 0;
      waitpid(pid_, &w, 0);
      status = WIFEXITED(w) ? WEXITSTATUS(w) : 1000 + WTERMSIG(w);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    return status;
  }

  std::string WaitLine(const std::string& text, size_t from = 0) {
    std::unique_lock<std::mutex> hold(lock_);
    std::string found;
    seen_.wait_for(hold, kBound, [&] {
      for (size_t i = from; i < lines_.size(); ++i)
        if (lines_[i].find(text) != std::string::npos) return found = lines_[i], true;
      return ended_;
    });
    return found;
  }
  size_t Mark() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_.size();
  }
  bool NoLineSince(size_t from, const std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    for (size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].find(text) != std::string::npos) return false;
    return true;
  }
  int CountSince(size_t from, const std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    int n = 0;
    for (size_t i = from; i < lines_.size(); ++i) n += lines_[i].find(text) != std::string::npos;
    return n;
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
    ended_ = true;
    seen_.notify_all();
  }

  std::string state_;
  std::vector<std::string> options_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex lock_;  // guards lines_ and ended_
  std::condition_variable seen_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

}  // namespace macclient_test
