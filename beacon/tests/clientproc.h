// A test's helper program with its input and output on pipes, asked one line at a
// time and ended by its pid.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

class ClientProc {
 public:
  // Starts args[0] with args; pid() is 0 when it could not start.
  explicit ClientProc(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ClientProc(const ClientProc&) = delete;
  ClientProc& operator=(const ClientProc&) = delete;
  ~ClientProc() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      int status = 0;
      if (!WaitExit(&status)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (from_ >= 0) close(from_);
  }
  pid_t pid() const { return pid_; }
  // Sends a command line and answers the line it prints back ("" on a fault).
  std::string Ask(const std::string& command) {
    std::string line = command + "\n";
    if (write(to_, line.data(), line.size()) != ssize_t(line.size())) return "";
    return Line();
  }
  // A line of its output (180 s at most).
  std::string Line() {
    std::string s;
    for (;;) {
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, 180000) != 1) return s;
      char c;
      if (read(from_, &c, 1) != 1) return s;
      if (c == '\n') return s;
      s += c;
    }
  }
  // Closes its input and waits for its exit: true with status 0 (a sanitizer's
  // report ends it otherwise); any other status is printed.
  bool End() {
    close(to_);
    to_ = -1;
    int status = 0;
    if (pid_ <= 0 || !WaitExit(&status)) return false;
    const pid_t was = pid_;
    pid_ = 0;
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!clean) fprintf(stderr, "process %d ended with status %#x\n", int(was), status);
    return clean;
  }
  // Ends it by its pid now.
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = 0;
    }
  }

 private:
  // Waits (120 s at most) for its output to end once its input is closed, then for its exit.
  bool WaitExit(int* status) {
    for (int i = 0; i < 1200; ++i) {
      pollfd p{from_, POLLIN, 0};
      poll(&p, 1, 100);
      char b[256];
      if ((p.revents & (POLLIN | POLLHUP)) && read(from_, b, sizeof b) <= 0)
        return waitpid(pid_, status, 0) == pid_;  // its output ended: it is ending
    }
    return false;
  }
  pid_t pid_ = 0;
  int to_ = -1, from_ = -1;
};
