// The duplicate through the program, from run documents, on a generated tree: update
// mode matches the source, and after a change writes only what changed; replace mode
// then leaves the destination equal to the source. A full destination, a source file
// that vanishes during the run, and destinations the run refuses delete nothing.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "bench/sample.h"
#include "bench/treegen.h"
#include "hosttest.h"
#include "kestrumrun.h"
#include "treediff.h"

namespace {

constexpr int kRunMs = 600000;  // a run's bound, for a slow sanitized build on a busy machine

// The inode of every regular file under folder, by its path below it.
std::map<std::string, ino_t> Inodes(const std::string& folder) {
  std::map<std::string, ino_t> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    if (lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      out[fs::relative(e.path(), folder).string()] = st.st_ino;
  }
  return out;
}

// The differences that are not lines of kind (e.g. "extra ").
std::vector<std::string> Except(const std::vector<std::string>& lines, const std::string& kind) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.rfind(kind, 0) != 0) out.push_back(l);
  return out;
}

// The differences of b from a but the modification times of folders.
std::vector<std::string> ButFolderTimes(const std::string& a, const std::string& b) {
  std::vector<std::string> left;
  for (const std::string& l : Differences(a, b)) {
    const size_t colon = l.find(':');
    const std::string path = colon == std::string::npos ? "" : l.substr(6, colon - 6);
    if (l.rfind("mtime ", 0) != 0 || !fs::is_directory(a + "/" + path)) left.push_back(l);
  }
  return left;
}

class DuplicateEndToEnd : public testing::Test {
 protected:
  TempFolder t;
  const std::string src = t.path + "/src", copy = t.path + "/copy", settings = t.path + "/settings";
  bench::TreeFacts facts;
  int seeds = 0;

  void Generate(unsigned files, uint64_t bytes) {
    bench::TreeSpec spec;
    spec.seed = 71;
    spec.bytes = bytes;
    spec.files = files;
    std::string what;
    ASSERT_EQ(bench::GenerateTree(src, spec, &facts, &what), 0) << what;
  }
  RunResult Kestrum(std::vector<std::string> args) {
    args.insert(args.begin(), {"--settings", settings});
    return RunKestrum(args, t.path, {"TZ=NPT-5:45"}, kRunMs);
  }
  // Seeds a set of its own with a duplicate script name onto folder, with extra keys.
  void Seed(const std::string& name, const std::string& folder, const std::string& extra,
            const std::string& from = "") {
    const std::string n = std::to_string(++seeds);
    fs::create_directories(t.path + "/set");
    WriteFile(t.path + "/seed" + n, "set name = S" + n + "\nset file = " + t.path + "/set/S" + n +
                                        ".kbf\nsource folder = " + (from.empty() ? src : from) + "\nbackup name = Back up " + n +
                                        "\nrestore name = Restore " + n + "\nrestore folder = " + t.path +
                                        "/restored\ndocuments = " + t.path + "/docs\nduplicate name = " + name +
                                        "\nduplicate folder = " + folder + "\n" + extra);
    const RunResult r = Kestrum({"--seed", t.path + "/seed" + n});
    ASSERT_EQ(r.status, 0) << r.out;
  }
  RunResult Run(const std::string& name) { return Kestrum({"--run", t.path + "/docs/" + name + ".krun"}); }
};

// Update matches the source; a change then writes only the changed files; replace
// deletes the extra files after its run, leaving the destination equal to the source.
TEST_F(DuplicateEndToEnd, UpdateThenReplace) {
  ASSERT_NO_FATAL_FAILURE(Generate(1500, 6u << 20));
  ASSERT_NO_FATAL_FAILURE(Seed("Update", copy, ""));
  ASSERT_NO_FATAL_FAILURE(Seed("Replace", copy, "duplicate mode = replace\n"));

  RunResult r = Run("Update");
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  EXPECT_EQ(Differences(src, copy), std::vector<std::string>{});
  const std::string log = RunLog(settings);
  EXPECT_NE(log.find("Completed successfully."), std::string::npos) << log;

  const std::map<std::string, ino_t> before = Inodes(copy);
  bench::ChangeFacts change;
  std::string what;
  ASSERT_EQ(bench::ChangeSample(src, 72, &change, &what), 0) << what;
  const size_t moved = Inodes(src + "/" + change.renamedTo).size();
  r = Run("Update");
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  // Written: a new inode (the writer replaces a file whole) or a new path.
  const std::map<std::string, ino_t> after = Inodes(copy);
  size_t written = 0;
  for (const auto& [path, ino] : after) written += !before.count(path) || before.at(path) != ino;
  const size_t least = change.rewritten + change.resized + change.added + moved;
  EXPECT_GE(written, least);
  EXPECT_LE(written, least + change.touched);
  EXPECT_LT(written, before.size() / 2);
  // Update deletes nothing: the deleted files and the renamed folder's old name stay.
  const std::vector<std::string> diff = Differences(src, copy);
  EXPECT_EQ(Except(diff, "extra "), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(copy + "/" + change.renamedFrom));

  r = Run("Replace");
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  // Equal, the times of the folders the clean-up deleted from too.
  EXPECT_EQ(Differences(src, copy), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(copy + "/" + change.renamedFrom));
  EXPECT_NE(RunLog(settings).find("Deleted: "), std::string::npos);
}

// The copy's a/x and b/y: one file, or two.
struct Pair {
  struct stat x {}, y {};
  bool Linked() const { return x.st_ino == y.st_ino && x.st_dev == y.st_dev; }
};
Pair PairIn(const std::string& folder) {
  Pair p;
  EXPECT_EQ(lstat((folder + "/a/x").c_str(), &p.x), 0);
  EXPECT_EQ(lstat((folder + "/b/y").c_str(), &p.y), 0);
  return p;
}

void Link(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  ASSERT_EQ(link(from.c_str(), to.c_str()), 0) << to;
}

// Hard links an update meets: a name new in this run becomes a link to its other name,
// whether that one is written too or left as it stands, met first or second; a link
// broken at the source is broken on the copy, the other name left as it was.
TEST_F(DuplicateEndToEnd, AnUpdateKeepsHardLinks) {
  struct Case {
    const char* name;
    std::function<void(const std::string& s)> first, second;  // the source before each run
    bool linked;  // a/x and b/y one file on the copy after the second run
  };
  const auto put = [](const std::string& path, const std::string& text) { WriteFile(path, text); };
  const Case cases[] = {
      {"the name left as it stands met first", [&](auto& s) { put(s + "/a/x", "shared\n"); },
       [&](auto& s) { Link(s + "/a/x", s + "/b/y"); }, true},
      {"the name left as it stands met second", [&](auto& s) { put(s + "/b/y", "shared\n"); },
       [&](auto& s) { Link(s + "/b/y", s + "/a/x"); }, true},
      {"both names new", [&](auto& s) { put(s + "/c/z", "other\n"); },
       [&](auto& s) {
         put(s + "/a/x", "shared\n");
         Link(s + "/a/x", s + "/b/y");
       },
       true},
      {"both names left as they stand",
       [&](auto& s) {
         put(s + "/a/x", "shared\n");
         Link(s + "/a/x", s + "/b/y");
       },
       [](auto&) {}, true},
      {"an old copy made a link",
       [&](auto& s) {
         put(s + "/a/x", "shared\n");
         put(s + "/b/y", "an old copy\n");
       },
       [&](auto& s) {
         fs::remove(s + "/b/y");
         Link(s + "/a/x", s + "/b/y");
       },
       true},
      {"both names changed",
       [&](auto& s) {
         put(s + "/a/x", "old\n");
         Link(s + "/a/x", s + "/b/y");
       },
       [&](auto& s) {
         std::ofstream(s + "/a/x", std::ios::trunc) << "shared\n";
       },
       true},
      {"a link broken at the source",
       [&](auto& s) {
         put(s + "/a/x", "shared\n");
         Link(s + "/a/x", s + "/b/y");
       },
       [&](auto& s) {
         put(s + "/b/new", "broken\n");
         fs::rename(s + "/b/new", s + "/b/y");
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = t.path + "/src" + std::to_string(++n), to = t.path + "/copy" + std::to_string(n);
    const std::string name = "Links " + std::to_string(n);
    fs::create_directories(from);
    c.first(from);
    ASSERT_NO_FATAL_FAILURE(Seed(name, to, "", from));
    RunResult r = Run(name);
    ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
    c.second(from);
    r = Run(name);
    ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
    EXPECT_EQ(Differences(from, to), std::vector<std::string>{});
    const Pair p = PairIn(to);
    EXPECT_EQ(p.Linked(), c.linked);
    EXPECT_EQ(p.x.st_nlink, c.linked ? 2u : 1u);
    EXPECT_EQ(p.y.st_nlink, c.linked ? 2u : 1u);
    EXPECT_EQ(ReadFile(to + "/a/x"), "shared\n");
    EXPECT_EQ(ReadFile(to + "/b/y"), ReadFile(from + "/b/y"));
  }
}

// A name left as it stands that no longer holds its source's data (same size and
// times): the new name is copied whole, the missing link reported, the old name kept.
TEST_F(DuplicateEndToEnd, ALinkToAChangedCopyIsACopyAndAnError) {
  WriteFile(src + "/a/x", "shared\n");
  ASSERT_NO_FATAL_FAILURE(Seed("Links", copy, ""));
  RunResult r = Run("Links");
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  struct stat st {};
  ASSERT_EQ(lstat((copy + "/a/x").c_str(), &st), 0);
  WriteFile(copy + "/a/x", "spoilt\n");
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (copy + "/a/x").c_str(), times, 0), 0);
  Link(src + "/a/x", src + "/b/y");
  r = Run("Links");
  EXPECT_NE(r.status, 0) << r.out;
  const std::string log = RunLog(settings);
  EXPECT_NE(log.find("y was copied, but not made a hard link of the file it shares its data with."),
            std::string::npos)
      << log;
  EXPECT_EQ(ReadFile(copy + "/a/x"), "spoilt\n");
  EXPECT_EQ(ReadFile(copy + "/b/y"), "shared\n");
  EXPECT_FALSE(PairIn(copy).Linked());
}

// Destinations the run refuses: inside the source, the source itself. Nothing is
// written or deleted and the run fails with its line.
TEST_F(DuplicateEndToEnd, OverlappingDestinationsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Generate(50, 1u << 20));
  ASSERT_NO_FATAL_FAILURE(Seed("Inside", src + "/inner", "duplicate mode = replace\n"));
  ASSERT_NO_FATAL_FAILURE(Seed("Same", src, "duplicate mode = replace\n"));
  const std::set<std::string> tree = ListTree(src);
  for (const char* name : {"Inside", "Same"}) {
    SCOPED_TRACE(name);
    const RunResult r = Run(name);
    EXPECT_NE(r.status, 0) << r.out;
    const std::string log = RunLog(settings);
    EXPECT_NE(log.find("overlap: one holds the other, or both are the same folder."), std::string::npos) << log;
    EXPECT_EQ(ListTree(src), tree);
  }
}

// A source file gone between the scan and its copy is reported; replace mode then
// deletes nothing on the destination.
TEST_F(DuplicateEndToEnd, ASourceFileVanishingMidRunDeletesNothing) {
  // Many files first, the one that vanishes last in the walk.
  for (int i = 0; i < 2000; ++i) WriteFile(src + "/a/f" + std::to_string(i), std::string(2048, char('a' + i % 26)));
  WriteFile(src + "/z/victim", "soon gone\n");
  WriteFile(copy + "/extra.txt", "only on the destination\n");
  ASSERT_NO_FATAL_FAILURE(Seed("Mirror", copy, "duplicate mode = replace\n"));
  std::atomic<bool> done{false};
  std::thread remover([&] {
    // Once the copy has begun writing, the file goes.
    while (!done && !fs::exists(copy + "/a")) std::this_thread::yield();
    fs::remove(src + "/z/victim");
  });
  const RunResult r = Run("Mirror");
  done = true;
  remover.join();
  EXPECT_NE(r.status, 0) << r.out;
  const std::string log = RunLog(settings);
  EXPECT_NE(log.find("victim"), std::string::npos) << log;
  EXPECT_NE(log.find("Nothing was deleted on "), std::string::npos) << log;
  EXPECT_EQ(ReadFile(copy + "/extra.txt"), "only on the destination\n");
}

// A move with verify off still compares (said once), then takes every source file,
// read-only ones too, and the folders it empties; never the source folder itself.
TEST_F(DuplicateEndToEnd, AMoveTakesTheSourceFilesAndTheFoldersItEmpties) {
  WriteFile(src + "/a/one.txt", "one\n");
  WriteFile(src + "/a/b/two.txt", "two\n");
  WriteFile(src + "/locked.txt", "read-only\n");
  ASSERT_EQ(chmod((src + "/locked.txt").c_str(), 0444), 0);
  ASSERT_NO_FATAL_FAILURE(Seed("Move", copy, "duplicate verify = no\nduplicate move = yes\n"));
  const RunResult r = Run("Move");
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  const std::string log = RunLog(settings);
  EXPECT_NE(log.find("compared with their copies before they are moved"), std::string::npos) << log;
  EXPECT_NE(log.find("3 file(s) deleted."), std::string::npos) << log;
  EXPECT_TRUE(fs::is_directory(src));
  EXPECT_TRUE(fs::is_empty(src)) << testing::PrintToString(ListTree(src));
  EXPECT_EQ(ReadFile(copy + "/locked.txt"), "read-only\n");
  EXPECT_EQ(ReadFile(copy + "/a/b/two.txt"), "two\n");
}

// A destination that fills up: an error line and a nonzero exit; nothing deleted, the
// destination's earlier files intact, no file there cut short.
class DuplicateFullDisk : public DuplicateEndToEnd {
 protected:
  TmpfsMounts mounts;
  void SetUp() override {
    if (const std::string why = mounts.Mount(copy, "size=3m"); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(DuplicateFullDisk, AFullDestinationFailsAndDeletesNothing) {
  ASSERT_NO_FATAL_FAILURE(Generate(300, 8u << 20));
  WriteFile(copy + "/earlier.txt", "was here first\n");
  ASSERT_NO_FATAL_FAILURE(Seed("Full", copy, "duplicate mode = replace\n"));
  const RunResult r = Run("Full");
  EXPECT_NE(r.status, 0) << r.out;
  const std::string log = RunLog(settings);
  EXPECT_NE(log.find("Error"), std::string::npos) << log;
  EXPECT_NE(log.find("Nothing was deleted on "), std::string::npos) << log;
  EXPECT_EQ(ReadFile(copy + "/earlier.txt"), "was here first\n");
  // What is there is whole: only missing files, the earlier one, and the folders'
  // times and the top's mode (a folder's information is set at the end of a whole
  // run) differ.
  const std::vector<std::string> left = Except(Except(ButFolderTimes(src, copy), "missing "), "extra earlier.txt");
  EXPECT_EQ(Except(left, "mode .:"), std::vector<std::string>{});
}

}  // namespace
