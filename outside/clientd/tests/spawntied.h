// Starts a program that dies with the test process, so a crashed test leaves
// no daemon behind holding the test's output open.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

// Its pid, or -1. outFd and errFd (when not -1) become its fds 1 and 2. Call it
// from the test's main thread: the tie is to the thread that starts it.
inline pid_t SpawnTied(char* const argv[], char* const envp[], int outFd, int errFd) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
  if ((outFd >= 0 && dup2(outFd, 1) < 0) || (errFd >= 0 && dup2(errFd, 2) < 0)) _exit(127);
  execve(argv[0], argv, envp);
  _exit(127);
}
