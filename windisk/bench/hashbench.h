// The parts of the file-match benchmarks that measure and compare: their arguments,
// CPU time, names, the trees' layout, the NTFS tree of pchash_bench with its key lines,
// a timed match, and `sort` of a file of lines.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "spine/kernel.h"
#include "tree/treeclass.h"
#include "windisk/treefat.h"

extern char** environ;

namespace hashbench {
constexpr uint64_t kWritten = 0x01D6'0000'0000'0000ULL;

inline double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
inline std::u16string Name(const char* prefix, unsigned n) {
  char b[32];
  std::snprintf(b, sizeof b, "%s%u", prefix, n);
  return std::u16string(b, b + std::strlen(b));
}
inline std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? char(c) : '?';
  return out;
}

// An NTFS tree on drive C: with a root folder.
inline ModuleData* NewTree() {
  // The class by its symbol: a reference that keeps windisk linked.
  ModuleData* t = FromWord<ModuleData*>(gNtFsTreeClass->send("New "_fc));
  t->send("Setu"_fc);
  t->send("Tnew"_fc, "Disk"_fc, nullptr);
  TString root(u"C:\\"), empty;
  t->send("Tsrp"_fc, &root, &empty, &empty, 0);
  return t;
}

// The arguments [folder [files [run]]]: folder defaults to TMPDIR or /tmp, files
// (rounded down to tens) to 1000000, run to 10000. False, with the usage printed,
// when there are no files or run is more than files / 10.
struct Args {
  std::string folder;
  unsigned files = 0;
  unsigned run = 0;
};
inline bool ReadArgs(int argc, char** argv, const char* program, Args* a) {
  const char* tmp = std::getenv("TMPDIR");
  a->folder = argc > 1 ? argv[1] : tmp ? tmp : "/tmp";
  a->files = argc > 2 ? unsigned(std::strtoul(argv[2], nullptr, 10)) / 10 * 10 : 1000000;
  a->run = argc > 3 ? unsigned(std::strtoul(argv[3], nullptr, 10)) : 10000;
  if (a->files != 0 && a->run <= a->files / 10) return true;
  std::fprintf(stderr, "%s [folder [files [run]]]: run at most files / 10\n", program);
  return false;
}

// Fills tree with files in folders of ten below a root folder, the first hundred
// folders in the root and each other in one of those; files run, run + 10, ... (one in
// each of the first run folders) are named "same.dat", every other "file<i>". Folder i
// takes identity folderId(i); fill(ref, i, same) writes file i's fields, 0 or -1.
// Answers 0, or -1 when an add or a fill failed.
inline int BuildLayout(ModuleData* tree, const char16_t* rootName, unsigned files, unsigned run,
                       const std::function<uint32_t(unsigned)>& folderId,
                       const std::function<int(int32_t, unsigned, bool)>& fill) {
  TString rootText(rootName);
  const int32_t root = int32_t(tree->send("Tadd"_fc, 0, &rootText, 2, 0));
  tree->send("TSeX"_fc, 1);
  std::vector<int32_t> folders;
  for (unsigned i = 0; i < files / 10; ++i) {
    TString name(Name("folder", i));
    const int32_t parent = i < 100 ? root : folders[i % 100];
    folders.push_back(int32_t(tree->send("Tadd"_fc, parent, &name, folderId(i), 0)));
    if (folders.back() >= 0) return -1;
  }
  for (unsigned i = 0; i < files; ++i) {
    const bool same = i % 10 == 0 && i / 10 < run;
    TString name(same ? u"same.dat" : Name("file", i));
    const int32_t ref = int32_t(tree->send("tadf"_fc, folders[i / 10], &name, -1));
    if (ref <= 0 || fill(ref, i, same) != 0) return -1;
  }
  tree->send("TSeX"_fc, 0);
  return 0;
}

// Fills tree as BuildLayout does; the files of the run share a size and a last write,
// every other file has a key of its own. Answers 0, or -1 when an add failed.
inline int Build(ModuleData* tree, unsigned files, unsigned run) {
  TreeNodes& t = *TreeNodeSpace(tree);
  return BuildLayout(
      tree, u"R", files, run, [&](unsigned) { return uint32_t(tree->send("Tnid"_fc)); },
      [&](int32_t ref, unsigned i, bool same) {
        const uint32_t at = TFSEndOfData(t.Node(ref));
        if (t.Space().LmSet(ref, at + 24) != 0) return -1;
        t.SetWide(ref, TNSEndOfData(t.Node(ref)) + treefmt::kFileSize, same ? 4096 : i);
        t.SetWide(ref, at, kWritten - 1000);
        t.SetWide(ref, at + 8, same ? kWritten : kWritten + i);
        return 0;
      });
}

// Appends a key line for each file of tree, in list order.
inline void KeyLines(ModuleData* tree, const TMemory* list, FILE* out) {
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
inline double TimeSort(const std::string& in, const std::string& out) {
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
// A match of two trees by their lists of type: its code, the CPU seconds of both lists
// and the match, and the files marked.
struct Measure {
  double seconds = -1;
  uint32_t hits = 0;
  int code = 0;
};
// Both lists and the match, marking with marked; the lists are kept in *l1, *l2 (the
// caller frees them).
inline Measure TimeMatch(ModuleData* mine, ModuleData* theirs, uint32_t type, uint32_t marked, TMemory** l1,
                         TMemory** l2) {
  Measure m;
  const double t0 = ThreadCpu();
  mine->send("Thsv"_fc, 0, 0, l1, type);
  theirs->send("Thsv"_fc, 0, 0, l2, type);
  m.code = int(mine->send("Thld"_fc, *l1, theirs, *l2, marked, type));
  m.seconds = ThreadCpu() - t0;
  m.hits = uint32_t(mine->send("TCnt"_fc, 0, marked, marked, 0));
  return m;
}

// Writes lines to <folder>/<stem>.keys and sorts it with TimeSort into <stem>.sorted,
// both removed after: sort's CPU seconds, -1 when writing or sorting failed; none
// (with a message) when the file cannot be made.
inline std::optional<double> SortLines(const std::string& folder, const std::string& stem,
                                       const std::function<void(FILE*)>& lines) {
  const std::string in = folder + "/" + stem + ".keys", out = folder + "/" + stem + ".sorted";
  FILE* f = std::fopen(in.c_str(), "w");
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", in.c_str());
    return std::nullopt;
  }
  lines(f);
  const bool written = std::fclose(f) == 0;
  const double sorted = written ? TimeSort(in, out) : -1;
  std::remove(in.c_str());
  std::remove(out.c_str());
  return sorted;
}

// The PC tree's match, type 11, of two trees built as above: the CPU seconds of both
// lists and the match; *hits the files marked. -1 when a tree cannot be built.
inline double TimePcMatch(unsigned files, unsigned run, uint32_t* hits) {
  constexpr uint32_t kType = 11, kMarked = 64;
  ModuleData* mine = NewTree();
  ModuleData* theirs = NewTree();
  double match = -1;
  if (Build(mine, files, run) == 0 && Build(theirs, files, run) == 0) {
    TMemory* l1 = nullptr;
    TMemory* l2 = nullptr;
    const Measure m = TimeMatch(mine, theirs, kType, kMarked, &l1, &l2);
    match = m.seconds;
    *hits = m.hits;
    delete l1;
    delete l2;
  }
  mine->send("Dspo"_fc);
  theirs->send("Dspo"_fc);
  return match;
}
}  // namespace hashbench
