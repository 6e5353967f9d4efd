// Builds the benchmarks' seeded tree in a new folder and prints what it holds.
//   treegen FOLDER [--mib N] [--files N] [--seed N]      (default: 1024 MiB, 20000 files, seed 1)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/treegen.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) {
    std::fprintf(stderr, "usage: treegen FOLDER [--mib N] [--files N] [--seed N]\n");
    return 2;
  }
  bench::TreeSpec spec;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    unsigned long long v = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--mib") spec.bytes = v << 20;
    else if (k == "--files") spec.files = unsigned(v);
    else if (k == "--seed") spec.seed = v;
    else return std::fprintf(stderr, "treegen: unknown option %s\n", k.c_str()), 2;
  }
  bench::TreeFacts f;
  std::string what;
  if (int err = bench::GenerateTree(argv[1], spec, &f, &what)) {
    std::fprintf(stderr, "treegen: %s: %s\n", what.c_str(), std::strerror(err));
    return 1;
  }
  std::printf("%s: %llu bytes in %u files (largest %llu, %u empty, %u sparse), %u folders, "
              "%u hard links, %u symbolic links\n",
              argv[1], static_cast<unsigned long long>(f.bytes), f.files,
              static_cast<unsigned long long>(f.largest), f.empty, f.sparse, f.folders,
              f.hardLinks, f.symlinks);
  return 0;
}
