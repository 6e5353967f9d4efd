// Matches a Mac catalog tree of 10^6 files (ten per folder) against a copy of it by
// file-match lists in modes 1 (name, dates, both forks, type, creator) and 9 (match
// identity), where 10,000 files in as many folders share one key in each mode: one
// run of 10,000 equal keys. In the same run: `sort` of both trees' key lines (one
// thread, C locale), and the PC tree's match of pchash_bench (type 11). Prints the CPU
// time of each and the ratios. Not a test: run by hand.
//   machash_bench [folder [files [run]]]   (default: the temporary folder, 1000000, 10000)
#include "hfsdisk/mactree.h"
#include "windisk/bench/hashbench.h"

using namespace hashbench;

namespace {
constexpr uint32_t kMarked = 64;
constexpr uint32_t kCreated = 3'000'000'000u;

ModuleData* NewMacTree() {
  ModuleData* t = FromWord<ModuleData*>(gHfsTreeClass->send("New "_fc));
  t->send("Setu"_fc);
  t->send("Tnew"_fc, "Disk"_fc, nullptr);
  return t;
}

// Fills tree as pchash_bench does its tree (BuildLayout, folder i with identity
// 100 + i): the files of the run share dates, sizes, type, creator and match identity
// 1; every other file has a key of its own (match identity i + 2). 0, or -1 when an
// add failed.
int BuildMac(ModuleData* tree, unsigned files, unsigned run) {
  using namespace hfstree;
  TreeNodes& t = *TreeNodeSpace(tree);
  return BuildLayout(
      tree, u"Mac HD", files, run, [](unsigned i) { return uint32_t(100 + i); },
      [&](int32_t ref, unsigned i, bool same) {
        t.SetFileSize(ref, same ? 4096 : i);
        t.SetWide(ref, treefmt::kMatchId, same ? 1 : i + 2);
        uint8_t* p = MacDataFor(t, ref);
        if (!p) return -1;
        PutLE64(p + kRsrcSize, same ? 512 : i % 7);
        PutLE32(p + kFileCreated, kCreated);
        PutLE32(p + kFileModified, same ? kCreated : kCreated + i);
        PutLE32(p + kType, "TEXT"_fc);
        PutLE32(p + kCreator, "ttxt"_fc);
        return 0;
      });
}

// Appends a key line for each file of tree in list order: hash, name, dates, forks,
// match identity.
void MacKeyLines(ModuleData* tree, const TMemory* list, FILE* out) {
  using namespace hfstree;
  TreeNodes& t = *TreeNodeSpace(tree);
  const auto* p = static_cast<const uint8_t*>(list->MemPtr());
  for (size_t i = 0, n = (list->GetSize() - 8) / 8; i < n; ++i) {
    const int32_t ref = int32_t(GetLE32(p + 12 + 8 * i));
    std::fprintf(out, "%08x %s %u %u %llu %llu %llu\n", GetLE32(p + 8 + 8 * i), Narrow(t.Name(ref)).c_str(),
                 MacWord(t, ref, kFileCreated), MacWord(t, ref, kFileModified),
                 (unsigned long long)t.FileSize(ref), (unsigned long long)MacRsrcSize(t, ref),
                 (unsigned long long)t.Wide(ref, treefmt::kMatchId));
  }
}

// Both lists and the match in mode, marks cleared first; the lists are kept in *l1,
// *l2 (the caller frees them).
Measure TimeMacMatch(ModuleData* mine, ModuleData* theirs, uint32_t mode, TMemory** l1, TMemory** l2) {
  mine->send("Tall"_fc, 0, kMarked);
  return TimeMatch(mine, theirs, mode, kMarked, l1, l2);
}
}  // namespace

int main(int argc, char** argv) {
  ModMain();
  Args args;
  if (!ReadArgs(argc, argv, "machash_bench", &args)) return 2;
  const unsigned files = args.files, run = args.run;
  ModuleData* mine = NewMacTree();
  ModuleData* theirs = NewMacTree();
  if (BuildMac(mine, files, run) != 0 || BuildMac(theirs, files, run) != 0) {
    std::fprintf(stderr, "building the trees failed\n");
    return 1;
  }
  std::printf("%u files in %u folders, a run of %u equal keys\n", files, files / 10, run);
  uint32_t pcHits = 0;
  const double pc = TimePcMatch(files, run, &pcHits);
  bool good = pc > 0 && pcHits == files;
  double sorted = -1;
  for (uint32_t mode : {1u, 9u}) {
    TMemory* l1 = nullptr;
    TMemory* l2 = nullptr;
    const Measure m = TimeMacMatch(mine, theirs, mode, &l1, &l2);
    const std::optional<double> keys = SortLines(args.folder, "machash_bench", [&](FILE* f) {
      MacKeyLines(mine, l1, f);
      MacKeyLines(theirs, l2, f);
    });
    if (!keys) return 1;
    sorted = *keys;
    delete l1;
    delete l2;
    std::printf("  Mac match, mode %u     %8.3f s  (%d, %u of %u files matched)\n", mode, m.seconds, m.code, m.hits,
                files);
    std::printf("  sort of %u key lines %8.3f s  (ratio %.2f)\n", 2 * files, sorted, sorted > 0 ? m.seconds / sorted : 0);
    good = good && m.code == 0 && m.hits == files && sorted > 0;
    if (mode == 1)
      std::printf("  PC match, type 11      %8.3f s  (%u of %u files matched; ratio to sort %.2f)\n", pc, pcHits, files,
                  sorted > 0 ? pc / sorted : 0);
    std::printf("  Mac mode %u / PC        %8.2f\n", mode, pc > 0 ? m.seconds / pc : 0);
  }
  mine->send("Dspo"_fc);
  theirs->send("Dspo"_fc);
  return good ? 0 : 1;
}
