// Builds catalog trees of 10^5 and 10^6 files (ten per folder) through the tree
// messages, marks them, matches each against a copy by hash lists, stores and reloads
// it, and prints each step's CPU time and the memory per node. Not a test: run by hand.
//   tree_bench [folder [files]]   (default: the temporary folder, for the stored image;
//                                  10^5 then 10^6 files)
// Where first touching memory is dear (virtual machines), huge pages change the figures
// much: footing maps large blocks on them where the system gives them on request.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchrun.h"
#include "spine/kernel.h"
#include "tree/treeclass.h"

namespace {
// The CPU time of this thread, in the program and in the system (page faults, file
// writes): a busy machine's other work does not count.
struct Cpu {
  double user = 0, system = 0;
  Cpu operator-(const Cpu& o) const { return Cpu{user - o.user, system - o.system}; }
};
Cpu Now() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return Cpu{seconds(u.ru_utime), seconds(u.ru_stime)};
}
// Bytes of memory the process holds: the heap's count misses footing's mapped blocks.
size_t Resident() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}
std::u16string Name(const char* prefix, unsigned n) {
  char b[32];
  std::snprintf(b, sizeof b, "%s%u", prefix, n);
  return std::u16string(b, b + std::strlen(b));
}

struct Step {
  const char* what;
  Cpu cpu;
};

void Run(unsigned files, const std::string& folder) {
  const unsigned perFolder = 10, folders = files / perFolder;
  ModuleData* tree = FromWord<ModuleData*>(SpineLookup("@gtr"_fc)->send("New "_fc));
  tree->send("Setu"_fc);
  std::vector<Step> steps;
  const size_t held0 = Resident();
  size_t nameBytes = 0;

  // Build: a hundred top folders, the others spread below them, ten files in each
  // folder added in reverse name order (each out of order, so each folder is sorted).
  Cpu t0 = Now();
  tree->send("Tnew"_fc, "Rslt"_fc, nullptr);
  TString rootName(u"R");
  const int32_t root = int32_t(tree->send("Tadd"_fc, 0, &rootName, 2, 0));
  tree->send("TSeX"_fc, 1);
  std::vector<int32_t> made;
  made.reserve(folders);
  for (unsigned i = 0; i < folders; ++i) {
    TString name(Name("folder", folders - i));
    nameBytes += 2 * name.Length();
    const int32_t parent = i < 100 ? root : made[i % 100];
    const int32_t f = int32_t(tree->send("Tadd"_fc, parent, &name, 100 + i, 0));
    if (f == 0) std::fprintf(stderr, "Tadd failed: %d\n", int(tree->send("Tfre"_fc)));
    made.push_back(f);
  }
  for (unsigned i = 0; i < folders; ++i) {
    for (unsigned k = perFolder; k > 0; --k) {
      TString name(Name("file", k));
      nameBytes += 2 * name.Length();
      if (tree->send("tadf"_fc, made[i], &name, -1) == 0)
        std::fprintf(stderr, "tadf failed: %d\n", int(tree->send("Tfre"_fc)));
    }
  }
  tree->send("TSeX"_fc, 0);
  steps.push_back({"build", Now() - t0});
  const size_t held1 = Resident();
  uint64_t space = 0;
  tree->send("Gsiz"_fc, &space);

  t0 = Now();
  tree->send("Tall"_fc, 2, 0);
  steps.push_back({"mark all", Now() - t0});

  // A copy of the same files, then a hash-list match of the tree against it.
  ModuleData* copy = FromWord<ModuleData*>(SpineLookup("@gtr"_fc)->send("New "_fc));
  copy->send("Setu"_fc);
  {
    auto image = std::make_unique<TMemory>();
    TreeNodeSpace(tree)->Image(image.get());
    TreeNodeSpace(copy)->Load(std::move(image));
  }
  t0 = Now();
  TMemory* mine = nullptr;
  TMemory* theirs = nullptr;
  tree->send("Thsv"_fc, 0, 0, &mine, 10);
  copy->send("Thsv"_fc, 0, 0, &theirs, 10);
  const int matched = int(tree->send("Thld"_fc, mine, copy, theirs, 64, 10));
  delete mine;
  delete theirs;
  steps.push_back({"match by hash lists", Now() - t0});
  const uint32_t hits = uint32_t(tree->send("TCnt"_fc, 0, 64, 64, 0));
  copy->send("Dspo"_fc);

  // Store: the image as 'Twri' makes it, into a file; reload: read it into memory
  // and take it as the node space, as 'Tred' does.
  const std::string path = folder + "/tree_bench.img";
  t0 = Now();
  TMemory image;
  if (TreeNodeSpace(tree)->Image(&image) != 0) std::fprintf(stderr, "no image\n");
  const size_t imageSize = image.GetSize();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(image.MemPtr(), 1, imageSize, f) != imageSize) std::fprintf(stderr, "cannot write %s\n", path.c_str());
  if (f) std::fclose(f);
  steps.push_back({"store", Now() - t0});
  image.SetSize(0);
  t0 = Now();
  auto back = std::make_unique<TMemory>();
  f = std::fopen(path.c_str(), "rb");
  if (!f || !back->SetSize(imageSize) || std::fread(back->MemPtr(), 1, imageSize, f) != imageSize)
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
  if (f) std::fclose(f);
  ModuleData* reread = FromWord<ModuleData*>(SpineLookup("@gtr"_fc)->send("New "_fc));
  reread->send("Setu"_fc);
  const int loaded = TreeNodeSpace(reread)->Load(std::move(back));
  steps.push_back({"reload", Now() - t0});
  std::remove(path.c_str());
  const uint32_t nodes = uint32_t(reread->send("TCnt"_fc, 0, 0, 0, 1));
  reread->send("Dspo"_fc);

  const double n = double(files + folders + 1);
  std::printf("%u files in %u folders\n", files, folders);
  for (const Step& s : steps) {
    const double all = s.cpu.user + s.cpu.system;
    std::printf("  %-22s %8.3f s  %6.0f ns/node  (program %.3f s, system %.3f s)\n", s.what, all, all * 1e9 / n,
                s.cpu.user, s.cpu.system);
  }
  std::printf("  match: %d, %u of %u files matched; reload: %d, %u nodes\n", matched, hits, files, loaded, nodes);
  std::printf("  first touch of the node space's %.0f MB (the machine's floor for build): %.3f s on 4 KB pages,"
              " %.3f s on 2 MB pages\n",
              double(space) / 1e6, bench::FirstTouch(size_t(space), false), bench::FirstTouch(size_t(space), true));
  const double used = double(held1 - held0);
  std::printf("  memory: %.0f bytes/node in all (%.0f beyond names), node space %.0f bytes/node; image %.0f bytes/node\n",
              used / n, (used - double(nameBytes)) / n, double(space) / n, double(imageSize) / n);
  tree->send("Dspo"_fc);
}
}  // namespace

int main(int argc, char** argv) {
  ModMain();
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = argc > 1 ? argv[1] : tmp ? tmp : "/tmp";
  if (argc > 2) {
    Run(unsigned(std::strtoul(argv[2], nullptr, 10)) / 10 * 10, folder);
    return 0;
  }
  for (unsigned files : {100000u, 1000000u}) Run(files, folder);
  return 0;
}
