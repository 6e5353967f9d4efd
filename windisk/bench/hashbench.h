// The parts of the file-match benchmarks that measure and compare: CPU time, names,
// the NTFS tree of pchash_bench with its key lines, and `sort` of a file of lines.
#pragma once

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

// Fills tree with files in folders of ten; files run, run + 10, ... (one in each of the
// first run folders) share the name "same.dat", a size and a last write; every other
// file has a key of its own. Answers 0, or -1 when an add failed.
inline int Build(ModuleData* tree, unsigned files, unsigned run) {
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
// The PC tree's match, type 11, of two trees built as above: the CPU seconds of both
// lists and the match; *hits the files marked. -1 when a tree cannot be built.
inline double TimePcMatch(unsigned files, unsigned run, uint32_t* hits) {
  constexpr uint32_t kType = 11, kMarked = 64;
  ModuleData* mine = NewTree();
  ModuleData* theirs = NewTree();
  double match = -1;
  if (Build(mine, files, run) == 0 && Build(theirs, files, run) == 0) {
    const double t0 = ThreadCpu();
    TMemory* l1 = nullptr;
    TMemory* l2 = nullptr;
    mine->send("Thsv"_fc, 0, 0, &l1, kType);
    theirs->send("Thsv"_fc, 0, 0, &l2, kType);
    mine->send("Thld"_fc, l1, theirs, l2, kMarked, kType);
    match = ThreadCpu() - t0;
    *hits = uint32_t(mine->send("TCnt"_fc, 0, kMarked, kMarked, 0));
    delete l1;
    delete l2;
  }
  mine->send("Dspo"_fc);
  theirs->send("Dspo"_fc);
  return match;
}
}  // namespace hashbench
