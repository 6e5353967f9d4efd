// The tests' macclientd: a child process on 127.0.0.1 with a fresh state folder,
// its output collected line by line, paired with a server fingerprint, ended by
// its pid.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "clientd/tests/childlines.h"

namespace macclient_test {

constexpr auto kBound = std::chrono::milliseconds(60000);  // generous, for a busy machine

// Runs macclientd to its end: its exit status, its standard output in *out.
inline int RunMacClient(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> all = {MACCLIENTD_BIN};
  all.insert(all.end(), args.begin(), args.end());
  return RunCapture(all, out);
}

class MacClient {
 public:
  // A state folder under base; extra options (volumes, test options) for Start.
  MacClient(const std::string& base, std::vector<std::string> options = {})
      : state_(base + "/macstate"), options_(std::move(options)), child_(kBound) {
    mkdir(base.c_str(), 0700);
    mkdir(state_.c_str(), 0700);
  }
  MacClient(const MacClient&) = delete;
  MacClient& operator=(const MacClient&) = delete;

  const std::string& state() const { return state_; }
  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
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
    std::vector<std::string> args = {MACCLIENTD_BIN, "--state", state_, "--listen",
                                     "127.0.0.1:" + std::to_string(samePort ? port_ : 0)};
    args.insert(args.end(), options_.begin(), options_.end());
    const long mark = child_.Start(std::move(args), environ);
    if (mark < 0) return false;
    port_ = child_.ListenPort(size_t(mark));
    return port_ > 0;
  }

  // Ends it with sig and waits for it: its exit status (1000 + signal when
  // killed), -1 when it did not end within the bound (it is killed then).
  int Stop(int sig = SIGTERM) { return child_.Stop(sig); }

  std::string WaitLine(const std::string& text, size_t from = 0) { return child_.WaitLine(text, from); }
  size_t Mark() { return child_.Mark(); }
  bool NoLineSince(size_t from, const std::string& text) { return child_.NoLineSince(from, text); }
  int CountSince(size_t from, const std::string& text) { return child_.CountSince(from, text); }

 private:
  std::string state_;
  std::vector<std::string> options_;
  int port_ = 0;
  TChildLines child_;
};

}  // namespace macclient_test
