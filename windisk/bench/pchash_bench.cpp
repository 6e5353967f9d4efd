// Matches an NTFS catalog tree of 10^6 files (ten per folder) against a copy of it by
// file-match lists of type 11 (name, size, last write and path), where 10,000 files in
// as many folders share one name, size and last write: one run of 10,000 equal keys.
// Then writes every file's key line (hash, name, size, last write, path) of both trees
// to a file and sorts it with `sort` (one thread, C locale). Prints the CPU time of
// each and the ratio. Not a test: run by hand.
//   pchash_bench [folder [files [run]]]   (default: the temporary folder, 1000000, 10000)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "spine/kernel.h"
#include "tree/treeclass.h"
#include "windisk/treefat.h"

extern char** environ;

namespace {
constexpr uint64_t kWritten = 0x01D6'0000'0000'0000ULL;
constexpr uint32_t kType = 11;
constexpr uint32_t kMarked = 64;

double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
std::u16string Name(const char* prefix, unsigned n) {
  char b[32];
  std::snprintf(b, sizeof b, "%s%u", prefix, n);
  return std::u16string(b, b + std::strlen(b));
}
std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? char(c) : '?';
  return out;
}

// An NTFS tree on drive C: with a root folder.
ModuleData* NewTree() {
  ModuleData* t = FromWord<ModuleData*>(SpineLookup("@tnt"_fc)->send("New "_fc));
  t->send("Setu"_fc);
  t->send("Tnew"_fc, "Disk"_fc, nullptr);
  TString root(u"C:\\"), empty;
  t->send("Tsrp"_fc, &root, &empty, &empty, 0);
  return t;
}

// Fills tree with files in folders of ten; files run, run + 10, ... (one in each of the
// first run folders) share the name "same.dat", a size and a last write; every other
// file has a key of its own. Answers 0, or -1 when an add failed.
int Build(ModuleData* tree, unsigned files, unsigned run) {
  TreeNodes& t = *TreeNodeSpace(tree);
  TString rootName(u"R");
  const int32_t root = int32_t(tree->send("Tadd"_fc, 0, &rootName, 2, 0));
  tree->send("TSeX"_fc, 1);
  std::vector<int32_t> folders;
  for (unsigned i = 0; i < files / 10; ++i) {
    TString name(Name("folder", i));
    const int32_t parent = i < 100 ? root : folders[i % 100];
    folders.push_back(int32_t(tree->send("Tadd"_fc, parent, &name, uint32_t(tree->send("Tnid"_fc)), 0)));
    if (folders.back() >= 0) return -1;
  }
  for (unsigned i = 0; i < files; ++i) {
    const bool same = i % 10 == 0 && i / 10 < run;
    TString name(same ? u"same.dat" : Name("file", i));
    const int32_t ref = int32_t(tree->send("tadf"_fc, folders[i / 10], &name, -1));
    if (ref <= 0) return -1;
    const uint32_t at = TFSEndOfData(t.Node(ref));
    if (t.Space().LmSet(ref, at + 24) != 0) return -1;
    t.SetWide(ref, TNSEndOfData(t.Node(ref)) + treefmt::kFileSize, same ? 4096 : i);
    t.SetWide(ref, at, kWritten - 1000);
    t.SetWide(ref, at + 8, same ? kWritten : kWritten + i);
  }
  tree->send("TSeX"_fc, 0);
  return 0;
}

// Appends a key line for each file of tree, in list order.
void KeyLines(ModuleData* tree, const TMemory* list, FILE* out) {
  TreeNodes& t = *TreeNodeSpace(tree);
  const auto* p = static_cast<const uint8_t*>(list->MemPtr());
  for (size_t i = 0, n = (list->GetSize() - 8) / 8; i < n; ++i) {
    const int32_t ref = int32_t(GetLE32(p + 12 + 8 * i));
    const uint8_t* rec = t.Node(ref);
    const PcNodeTimes times = PcTimesOfRecord(rec, size_t(t.Space().LmSize(ref)));
    TString path;
    tree->send("Tmph"_fc, ref, &path, 6);
    std::fprintf(out, "%08x %s %llu %llu %s\n", GetLE32(p + 8 + 8 * i), Narrow(t.Name(ref)).c_str(),
                 (unsigned long long)GetLE64(rec + TNSEndOfData(rec) + treefmt::kFileSize),
                 (unsigned long long)times.lastWrite, Narrow(path.Str()).c_str());
  }
}

// Runs sort on the file, without a shell: the child's CPU seconds, or -1.
double TimeSort(const std::string& in, const std::string& out) {
  std::vector<std::string> args = {"sort", "--parallel=1", "-o", out, in};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"LC_ALL=C"};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "LC_", 3) != 0 && std::strncmp(*e, "LANG", 4) != 0) env.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sort", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  rusage use{};
  if (wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) + double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) * 1e-6;
}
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
