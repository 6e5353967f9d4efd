// The tests' clientd: a real process on a loopback address of its own with a
// fresh settings folder (a courier state with a drive table), its output
// collected line by line; the server's keys, pinned by it; links to it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "clientd/link.h"
#include "clientd/linkpriv.h"
#include "clientd/tests/childlines.h"
#include "courier/tests/pipedriver.h"

namespace clientd_test {

using courier_test::kBound;
using courier_test::TempFolder;
constexpr int kBoundMs = int(kBound.count());

using ::RunCapture;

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
      : address_(address), child_(kBound) {
    folder_ = courier_test::MakeClientState(base, {});
    WriteConf(confLines);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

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
  pid_t pid() const { return child_.pid(); }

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
    std::vector<std::string> args = wrapper_;
    args.insert(args.end(), {CLIENTD_BIN, "--settings", folder_});
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    const long mark = child_.Start(std::move(args), envp.data());
    if (mark < 0) return false;
    port_ = child_.ListenPort(size_t(mark));
    return port_ > 0;
  }

  // The next Start listens on the port of this one, as a restarted client the server knows.
  void KeepPort() {
    confPort_ = port_;
    WriteConf(confLines_);
  }

  // Ends clientd with SIGTERM (SIGKILL after the bound), or with sig. clientd, its
  // links and their couriers run under the tests' sanitizers too: a report in
  // their output fails the test.
  void Stop(int sig = SIGTERM) { child_.Stop(sig); }

  // The first output line from line number from on holding text, waited for
  // within the bound; "" when none came.
  std::string WaitLine(const std::string& text, size_t from = 0) { return child_.WaitLine(text, from); }
  // The number of lines so far, to wait for a later one.
  size_t Mark() { return child_.Mark(); }
  // True when no line from line number from on holds text (no waiting).
  bool NoLineSince(size_t from, const std::string& text) { return child_.NoLineSince(from, text); }
  std::vector<std::string> Lines() { return child_.Lines(); }

 private:
  std::string address_, folder_, confLines_;
  int port_ = 0, confPort_ = 0;  // confPort_: the port the conf names, 0 any
  std::vector<std::string> wrapper_;
  TChildLines child_;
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
