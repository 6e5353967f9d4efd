// Runs a command and writes its peak memory in KiB to a file. A child's peak
// counts the pages of the process it was forked from; started from this small
// one, the command's figure leaves out the benchmark's own memory.
//   peakrun FILE COMMAND [ARGS...]      (exits with the command's status)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: peakrun FILE COMMAND [ARGS...]\n");
    return 2;
  }
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) return 127;
  int status = 0;
  rusage use{};
  if (wait4(pid, &status, 0, &use) != pid) return 127;
  std::FILE* f = std::fopen(argv[1], "w");
  if (!f || std::fprintf(f, "%ld\n", use.ru_maxrss) < 0 || std::fclose(f) != 0) return 126;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
