// The tests' clientd: a real process on a loopback address of its own with a
// fresh settings folder (a courier state with a drive table), its output
// collected line by line; the server's keys, pinned by it; links to it.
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clientd/link.h"
#include "clientd/linkpriv.h"
#include "clientd/tests/spawntied.h"
#include "courier/tests/pipedriver.h"

extern char** environ;

namespace clientd_test {

using courier_test::kBound;
using courier_test::TempFolder;
constexpr int kBoundMs = int(kBound.count());

// Runs a program to its end: its exit status and standard output.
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

// Waits for pid to end within bound: true (reaped) or false.
inline bool WaitEnd(pid_t pid, int boundMs) {
  const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  pollfd p{pidfd, POLLIN, 0};
  const bool ended = poll(&p, 1, boundMs) == 1;
  close(pidfd);
  if (ended) waitpid(pid, nullptr, 0);
  return ended;
}

class Daemon {
 public:
  // A fresh settings folder under base with conf's lines after the address.
  Daemon(const std::string& base, const std::string& address, const std::string& confLines = "")
      : address_(address) {
    folder_ = courier_test::MakeClientState(base, {});
    WriteConf(confLines);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() {
    Stop();
    // clientd, its links and their couriers run under the tests' sanitizers too.
    for (const char* fault : {"Sanitizer", "runtime error:"}) EXPECT_TRUE(NoLineSince(0, fault)) << fault;
    if (::testing::Test::HasFailure())
      for (const std::string& line : lines_) std::fprintf(stderr, "%s\n", line.c_str());
  }

  void WriteConf(const std::string& lines) {
    confLines_ = lines;
    const std::string text = "address = " + address_ + "\nport = " + std::to_string(confPort_) + "\n" + lines;
    FILE* f = std::fopen((folder_ + "/clientd.conf").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  // A program clientd is started through, as its first arguments (e.g. ip netns exec NS).
  void SetWrapper(std::vector<std::string> wrapper) { wrapper_ = std::move(wrapper); }
  const std::string& folder() const { return folder_; }
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // clientd --id: the fingerprint.
  std::string Id() {
    std::string out;
    EXPECT_EQ(RunCapture({CLIENTD_BIN, "--settings", folder_, "--id"}, &out), 0);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // clientd --pair fp: true when it paired.
  bool Pair(const std::string& fp) {
    std::string out;
    return RunCapture({CLIENTD_BIN, "--settings", folder_, "--pair", fp}, &out) == 0;
  }

  // Starts serving; true once it listens (its port known).
  bool Start(const std::vector<std::string>& env = {}) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    std::vector<std::string> args = wrapper_;
    args.insert(args.end(), {CLIENTD_BIN, "--settings", folder_});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = SpawnTied(argv.data(), envp.data(), p[1], p[1]);
    close(p[1]);
    if (pid_ < 0) {
      close(p[0]);
      pid_ = -1;
      return false;
    }
    size_t mark = 0;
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

  // The next Start listens on the port of this one, as a restarted client the server knows.
  void KeepPort() {
    confPort_ = port_;
    WriteConf(confLines_);
  }

  // Ends clientd with SIGTERM (SIGKILL after the bound), or with sig.
  void Stop(int sig = SIGTERM) {
    if (pid_ > 0) {
      kill(pid_, sig);
      if (!WaitEnd(pid_, kBoundMs)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

  // The first output line from line number from on holding text, waited for
  // within the bound; "" when none came.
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
  // The number of lines so far, to wait for a later one.
  size_t Mark() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_.size();
  }
  // True when no line from line number from on holds text (no waiting).
  bool NoLineSince(size_t from, const std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    for (size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].find(text) != std::string::npos) return false;
    return true;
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
    ended_ = true;  // every writer (clientd, its links, couriers) ended
    seen_.notify_all();
  }

  std::string address_, folder_, confLines_;
  int port_ = 0, confPort_ = 0;  // confPort_: the port the conf names, 0 any
  std::vector<std::string> wrapper_;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex lock_;  // guards lines_ and ended_
  std::condition_variable seen_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

// The server's keys in a folder of their own.
struct ServerKeys {
  explicit ServerKeys(const std::string& dir) {
    mkdir(dir.c_str(), 0700);
    std::string why;
    EXPECT_EQ(ClKeysLoad(dir, &keys, &why), 0) << why;
    fp = ClKeysFingerprint(keys);
  }
  ~ServerKeys() { ClKeysFree(keys); }
  ServerKeys(const ServerKeys&) = delete;
  ServerKeys& operator=(const ServerKeys&) = delete;
  ClKeys* keys = nullptr;
  std::string fp;
};

}  // namespace clientd_test
