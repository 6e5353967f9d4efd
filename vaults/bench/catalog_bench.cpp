// catalog_bench [files]: makes a tape set whose one session holds that many files
// (1,000,000 by default, 1,000 to a folder), closes it, then times opening the catalog,
// lending the session's tree and looking one file up by name. Exit 1 when a step fails
// or the file is not found.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/benchrun.h"
#include "spine/threads.h"
#include "spine/vstore.h"
#include "tree/treeclass.h"
#include "vaults/arc.h"

namespace {

using Clock = std::chrono::steady_clock;
double Ms(Clock::time_point from) { return std::chrono::duration<double, std::milli>(Clock::now() - from).count(); }

const TDate kSession = TDate::FromFileTime(133000000000000000ull);
constexpr int kPerFolder = 1000;

std::u16string Name(const char* prefix, int n) {
  std::string s = prefix + std::to_string(n);
  return std::u16string(s.begin(), s.end());
}

// The set's object over a catalog file at loc, made new or opened: null on failure.
ModuleData* Open(const TFileLoc& loc, bool create) {
  auto* file = FromWord<ModuleData*>(gVStoreClass->send("New "_fc));
  file->send("Setu"_fc);
  if ((create ? file->send("FCrt"_fc, &loc) : file->send("FOpn"_fc, &loc, kFileReadWrite)) != 0) return nullptr;
  ArcMakeParms p;
  p.kind = kArcKindTape;
  p.create = create ? 1 : 0;
  p.name = TString(u"Bench");
  p.catalogFile = file;
  auto* set = FromWord<ModuleData*>(gArcClass->send("New "_fc));
  if (set->send("Setu"_fc, &p, nullptr, nullptr) != 0) {
    set->send("Dspo"_fc);
    return nullptr;
  }
  return set;
}

// One session of files files, written and saved: 0 or a code.
int Fill(ModuleData* set, int files) {
  if (intptr_t r = set->send("RSNw"_fc, &kSession, "@gtr"_fc, 0)) return int(r);
  ModuleData* tree = nullptr;
  if (intptr_t r = set->send("RSRq"_fc, &kSession, 1, &tree, 0)) return int(r);
  tree->send("TSeX"_fc, 1);
  TreeNodes* t = TreeNodeSpace(tree);
  const int32_t root = t->Add(0, u"V", true, t->NextIdentity());
  int32_t folder = 0;
  for (int i = 0; i < files; ++i) {
    if (i % kPerFolder == 0) folder = t->Add(root, Name("d", i / kPerFolder), true, t->NextIdentity(), 0, nullptr, true);
    const int32_t f = t->Add(folder, Name("f", i % kPerFolder), false, t->NextIdentity(), 0, nullptr, true);
    if (f == 0) return kErrNoMemory;
    t->SetWide(f, treefmt::kPosition, uint64_t(i) * 4096);
    t->SetWide(f, treefmt::kLength, 4096);
  }
  tree->send("TSeX"_fc, 0);
  tree->send("Tchg"_fc);
  if (intptr_t r = set->send("RSRe"_fc, &kSession, 1)) return int(r);
  return int(set->send("FUpd"_fc));
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 1000000;
  ModMain();
  // The server object whose thread owns the sets.
  auto* server = FromWord<ModuleData*>(SpineLookup("@roo"_fc)->send("New "_fc));
  Define("TRot"_fc, "ObSv"_fc, ToWord(server));
  std::string folder = std::filesystem::temp_directory_path().string() + "/arccat-XXXXXX";
  if (!mkdtemp(folder.data())) return 1;
  const TFileLoc loc(TString::FromUtf8(folder + "/bench.kbc"));
  int fail = 0;
  auto start = Clock::now();
  ModuleData* set = Open(loc, true);
  fail = set ? Fill(set, files) : -1;
  if (set) set->send("Dspo"_fc);
  std::printf("made %d files in %.0f ms; catalog %ju bytes\n", files, Ms(start),
              uintmax_t(std::filesystem::file_size(folder + "/bench.kbc")));

  start = Clock::now();
  set = fail ? nullptr : Open(loc, false);
  const double opened = Ms(start);
  ModuleData* tree = nullptr;
  if (set && set->send("RSRq"_fc, &kSession, 2, &tree, 0) != 0) tree = nullptr;
  const double lent = Ms(start);
  int32_t found = 0;
  if (tree) {
    const TreeNodes* t = TreeNodeSpace(tree);
    const int last = files - 1;
    const int32_t dir = t->Find(t->Root(), Name("d", last / kPerFolder), true);
    found = dir ? t->Find(dir, Name("f", last % kPerFolder), false) : 0;
  }
  const double total = Ms(start);
  std::printf("open %.0f ms, session tree lent %.0f ms, lookup done %.0f ms: %s\n", opened, lent, total,
              found ? "found" : "NOT FOUND");
  if (tree) {
    uint64_t space = 0;
    tree->send("Gsiz"_fc, &space);
    std::printf("first touch of the tree's %.0f MB (the machine's floor for lending it): %.0f ms\n", double(space) / 1e6,
                1000 * bench::FirstTouch(size_t(space)));
  }
  if (set) {
    set->send("RSRe"_fc, &kSession, 2);
    set->send("Dspo"_fc);
  }
  Undefine("TRot"_fc, "ObSv"_fc);
  server->send("Dspo"_fc);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return fail || !found ? 1 : 0;
}
