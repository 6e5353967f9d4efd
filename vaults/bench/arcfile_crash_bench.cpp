// arcfile_crash_bench [trials]: kills a child writing a file set at random moments
// (200 times by default) and checks after each kill that the next open finds a catalog
// matching the data on disk with nothing earlier lost. Exit 1 on any fault.
#include <linux/limits.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "crashtrial.h"

int main(int argc, char** argv) {
  int trials = argc > 1 ? std::atoi(argv[1]) : 200;
  ModMain();
  char self[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string exe(self, n > 0 ? size_t(n) : 0);
  std::string child = exe.substr(0, exe.find_last_of('/') + 1) + "arcfile_child";
  std::string folder = std::filesystem::temp_directory_path().string() + "/arccrash-XXXXXX";
  if (!mkdtemp(folder.data()) || crashtrial::Create(folder) != 0) {
    std::fprintf(stderr, "arcfile_crash_bench: no folder\n");
    return 1;
  }
  std::random_device seed;
  unsigned s = seed();
  std::mt19937 rng(s);
  int faults = 0;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < trials; ++t) {
    int after = int(rng() % 13);
    std::string fault = crashtrial::Trial(child, folder, after, 60000);
    if (!fault.empty()) {
      ++faults;
      std::printf("trial %d (kill after %d saves): %s\n", t, after, fault.c_str());
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d trials (seed %u), %d faults, %.1f s; document %ju bytes\n", trials, s, faults, secs,
              uintmax_t(std::filesystem::file_size(crashtrial::DocPath(folder))));
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return faults ? 1 : 0;
}
