// A private X server for tests: Xvfb started on a fresh display and ended by pid, and
// xdotool run to its end. Header-only, so that any test program can use it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace xtest {

// True when program is an executable file in a folder of PATH.
inline bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string all = path ? path : "";
  size_t at = 0;
  while (at <= all.size()) {
    size_t end = all.find(':', at);
    if (end == std::string::npos) end = all.size();
    const std::string dir = all.substr(at, end - at);
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// Starts a program; quiet sends its output to /dev/null, silent its errors too. -1 when it
// did not start.
inline pid_t SpawnProgram(const std::vector<std::string>& args, bool quiet = false, bool silent = false) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet || silent) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (silent) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), ::environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Runs xdotool with args to its end; true when it succeeded. Unless the last command takes
// the rest as text (type), a question to the server ends it, so all it sent is done when it
// ends.
inline ::testing::AssertionResult Xdotool(std::vector<std::string> args) {
  if (args.empty() || args[0] != "type") args.push_back("getmouselocation");
  args.insert(args.begin(), "xdotool");
  const pid_t pid = SpawnProgram(args, true);
  if (pid < 0) return ::testing::AssertionFailure() << "xdotool did not start";
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return ::testing::AssertionFailure() << "xdotool failed: " << status;
  return ::testing::AssertionSuccess();
}

// Xvfb on a display number it chooses (1024 x 768 x 24, no TCP), ended by pid. Its output
// goes nowhere: a test program that aborts leaves the server behind, and it must not hold the
// runner's pipes open.
class Server {
 public:
  // Starts the server and waits (up to waitMs) for its display; empty on failure, with why.
  std::string Start(int waitMs, std::string* why) {
    int fds[2];
    if (pipe(fds) != 0) return *why = "no pipe", "";
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    pid_ = SpawnProgram({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-noreset",
                         "-screen", "0", "1024x768x24"},
                        false, true);
    close(fds[1]);
    std::string number;
    bool told = false;
    while (pid_ > 0 && !told) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, waitMs) != 1) break;
      char c;
      if (read(fds[0], &c, 1) != 1) break;
      if (c == '\n') told = true;
      else number += c;
    }
    close(fds[0]);
    if (!told) return *why = pid_ > 0 ? "Xvfb told no display" : "Xvfb did not start", "";
    return ":" + number;
  }
  // Ends the server with signal and waits for it (nothing when it is not running).
  void Stop(int signal = SIGTERM) {
    if (pid_ > 0) {
      kill(pid_, signal);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  ~Server() { Stop(); }

 private:
  pid_t pid_ = -1;
};

// Skips the running test, with the reason, when Xvfb or xdotool is not installed.
#define XTEST_NEED_SERVER()                                                           \
  do {                                                                                \
    if (!::xtest::OnPath("Xvfb") || !::xtest::OnPath("xdotool"))                      \
      GTEST_SKIP() << "Xvfb or xdotool is not installed (tools/deps.sh installs both)"; \
  } while (0)

}  // namespace xtest
