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
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = argc > 1 ? argv[1] : tmp ? tmp : "/tmp";
  const unsigned files = argc > 2 ? unsigned(std::strtoul(argv[2], nullptr, 10)) / 10 * 10 : 1000000;
  const unsigned run = argc > 3 ? unsigned(std::strtoul(argv[3], nullptr, 10)) : 10000;
  if (files == 0 || run > files / 10) {
    std::fprintf(stderr, "pchash_bench [folder [files [run]]]: run at most files / 10\n");
    return 2;
  }
  ModuleData* mine = NewTree();
  ModuleData* theirs = NewTree();
  if (Build(mine, files, run) != 0 || Build(theirs, files, run) != 0) {
    std::fprintf(stderr, "building the trees failed\n");
    return 1;
  }

  const double t0 = ThreadCpu();
  TMemory* l1 = nullptr;
  TMemory* l2 = nullptr;
  mine->send("Thsv"_fc, 0, 0, &l1, kType);
  theirs->send("Thsv"_fc, 0, 0, &l2, kType);
  const int matched = int(mine->send("Thld"_fc, l1, theirs, l2, kMarked, kType));
  const double match = ThreadCpu() - t0;
  const uint32_t hits = uint32_t(mine->send("TCnt"_fc, 0, kMarked, kMarked, 0));

  const std::string in = folder + "/pchash_bench.keys", out = folder + "/pchash_bench.sorted";
  FILE* f = std::fopen(in.c_str(), "w");
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", in.c_str());
    return 1;
  }
  KeyLines(mine, l1, f);
  KeyLines(theirs, l2, f);
  const bool written = std::fclose(f) == 0;
  const double sorted = written ? TimeSort(in, out) : -1;
  std::remove(in.c_str());
  std::remove(out.c_str());
  delete l1;
  delete l2;
  mine->send("Dspo"_fc);
  theirs->send("Dspo"_fc);

  std::printf("%u files in %u folders, a run of %u equal keys, type %u\n", files, files / 10, run, kType);
  std::printf("  match by hash lists  %8.3f s  (%d, %u of %u files matched)\n", match, matched, hits, files);
  if (sorted < 0) {
    std::printf("  sort                 failed\n");
    return 1;
  }
  std::printf("  sort of %u key lines %8.3f s\n", 2 * files, sorted);
  std::printf("  ratio match / sort   %8.2f\n", match / sorted);
  return matched == 0 && hits == files ? 0 : 1;
}
