// Matches an NTFS catalog tree of 10^6 files (ten per folder) against a copy of it by
// file-match lists of type 11 (name, size, last write and path), where 10,000 files in
// as many folders share one name, size and last write: one run of 10,000 equal keys.
// Then writes every file's key line (hash, name, size, last write, path) of both trees
// to a file and sorts it with `sort` (one thread, C locale). Prints the CPU time of
// each and the ratio. Not a test: run by hand.
//   pchash_bench [folder [files [run]]]   (default: the temporary folder, 1000000, 10000)
#include "windisk/bench/hashbench.h"

using namespace hashbench;

namespace {
constexpr uint32_t kType = 11;
constexpr uint32_t kMarked = 64;
}  // namespace

int main(int argc, char** argv) {
  ModMain();
  Args args;
  if (!ReadArgs(argc, argv, "pchash_bench", &args)) return 2;
  const unsigned files = args.files, run = args.run;
  ModuleData* mine = NewTree();
  ModuleData* theirs = NewTree();
  if (Build(mine, files, run) != 0 || Build(theirs, files, run) != 0) {
    std::fprintf(stderr, "building the trees failed\n");
    return 1;
  }

  TMemory* l1 = nullptr;
  TMemory* l2 = nullptr;
  const Measure m = TimeMatch(mine, theirs, kType, kMarked, &l1, &l2);
  const std::optional<double> sorted = SortLines(args.folder, "pchash_bench", [&](FILE* f) {
    KeyLines(mine, l1, f);
    KeyLines(theirs, l2, f);
  });
  if (!sorted) return 1;
  delete l1;
  delete l2;
  mine->send("Dspo"_fc);
  theirs->send("Dspo"_fc);

  std::printf("%u files in %u folders, a run of %u equal keys, type %u\n", files, files / 10, run, kType);
  std::printf("  match by hash lists  %8.3f s  (%d, %u of %u files matched)\n", m.seconds, m.code, m.hits, files);
  if (*sorted < 0) {
    std::printf("  sort                 failed\n");
    return 1;
  }
  std::printf("  sort of %u key lines %8.3f s\n", 2 * files, *sorted);
  std::printf("  ratio match / sort   %8.2f\n", m.seconds / *sorted);
  return m.code == 0 && m.hits == files ? 0 : 1;
}
