// Restores onto the restore folder itself, through the program and its run documents:
// replace leaves exactly the snapshot's tree, deleting what it lacks only after a
// clean run; update writes what differs and deletes nothing. A restore killed midway,
// or one whose disk fills, deletes nothing.
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "bench/sample.h"
#include "hosttest.h"
#include "kestrumrun.h"
#include "treediff.h"

namespace {

constexpr int kRunMs = 600000;  // a run's bound, for a slow sanitized build on a busy machine

// A sample tree, a seed with the restore mode given, and the program run on a
// settings folder beside them.
class RestoreModes : public testing::Test {
 protected:
  TempFolder t;
  const std::string src = t.path + "/src", dest = t.path + "/restored", settings = t.path + "/settings";

  // The sample of seed (3 MiB) with a file "big.bin" of big MiB when big is not 0,
  // seeded with the extra keys, backed up.
  void Prepare(uint64_t seed, const std::string& extra, int big = 0) {
    bench::SampleSpec spec;
    spec.seed = seed;
    spec.mib = 3;
    bench::SampleFacts facts;
    std::string what;
    ASSERT_EQ(bench::GenerateSample(src, spec, &facts, &what), 0) << what;
    if (big) WriteFile(src + "/big.bin", std::string(size_t(big) << 20, 'b'));
    fs::create_directories(t.path + "/set");
    WriteFile(t.path + "/seed.txt", "set name = M\nset file = " + t.path + "/set/M.kbf\nsource folder = " + src +
                                        "\nbackup name = Back up\nrestore name = Restore\nrestore folder = " + dest +
                                        "\ndocuments = " + t.path + "/docs\nverify = no\n" + extra);
    for (const char* args : {"--seed", "--run"}) {
      const std::string arg = std::string(args) == "--seed" ? t.path + "/seed.txt" : t.path + "/docs/Back up.krun";
      const RunResult r = Kestrum({args, arg});
      ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
    }
  }
  RunResult Kestrum(std::vector<std::string> args, int ms = kRunMs) {
    args.insert(args.begin(), {"--settings", settings});
    return RunKestrum(args, t.path, {"TZ=NPT-5:45"}, ms);
  }
  RunResult Restore() { return Kestrum({"--run", t.path + "/docs/Restore.krun"}); }
  // The run log from the last restore's start.
  std::string RestoreLog() {
    const std::string all = RunLog(settings);
    const size_t at = all.rfind("Start: Restore");
    return at == std::string::npos ? all : all.substr(at);
  }
  // The first regular file of the sample (a path below src), its size above n bytes.
  std::string SomeFile(uintmax_t n = 0) {
    for (const auto& e : fs::recursive_directory_iterator(src)) {
      if (e.is_regular_file() && !e.is_symlink() && e.file_size() > n) return fs::relative(e.path(), src).string();
    }
    ADD_FAILURE() << "no regular file";
    return {};
  }
  // Extra files and folders where the snapshot has none, and one of its files changed.
  void Disturb(const std::string& changed) {
    WriteFile(dest + "/extra.txt", "not in the snapshot\n");
    fs::create_directories(dest + "/extra dir/deeper");
    WriteFile(dest + "/extra dir/deeper/x", "x\n");
    WriteFile(dest + "/" + changed, "changed on the destination\n");
  }
};

// Replace: the first restore into an empty folder, then one over a folder holding
// more and changed files: each time exactly the snapshot's tree, the times of the
// folders it deleted from too; what it lacked is deleted, each file named in the
// run log.
TEST_F(RestoreModes, ReplaceLeavesExactlyTheSnapshotsTree) {
  ASSERT_NO_FATAL_FAILURE(Prepare(61, "restore mode = replace\n"));
  RunResult r = Restore();
  ASSERT_EQ(r.status, 0) << r.out << RestoreLog();
  EXPECT_EQ(Differences(src, dest), std::vector<std::string>{});

  const std::string changed = SomeFile();
  Disturb(changed);
  fs::remove(dest + "/" + SomeFile(1));  // gone from the destination: comes back
  // One more in a folder of the snapshot's below the top.
  std::string inner;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (e.is_directory() && !e.is_symlink()) {
      inner = fs::relative(e.path(), src).string();
      break;
    }
  }
  ASSERT_FALSE(inner.empty());
  WriteFile(dest + "/" + inner + "/extra beside.txt", "not in the snapshot either\n");
  r = Restore();
  ASSERT_EQ(r.status, 0) << r.out << RestoreLog();
  EXPECT_EQ(Differences(src, dest), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dest + "/extra dir"));
  EXPECT_FALSE(fs::exists(dest + "/" + inner + "/extra beside.txt"));
  const std::string log = RestoreLog();
  EXPECT_NE(log.find("Deleted: "), std::string::npos) << log;
  EXPECT_NE(log.find("extra.txt"), std::string::npos) << log;
  EXPECT_NE(log.find("Completed successfully."), std::string::npos) << log;
}

// Update: differing files take the snapshot's contents, what the snapshot lacks stays.
TEST_F(RestoreModes, UpdateReplacesDifferingFilesAndDeletesNothing) {
  ASSERT_NO_FATAL_FAILURE(Prepare(67, "restore mode = update\n"));
  RunResult r = Restore();
  ASSERT_EQ(r.status, 0) << r.out << RestoreLog();
  EXPECT_EQ(Differences(src, dest), std::vector<std::string>{});

  const std::string changed = SomeFile();
  Disturb(changed);
  r = Restore();
  ASSERT_EQ(r.status, 0) << r.out << RestoreLog();
  EXPECT_TRUE(ReadFile(dest + "/" + changed) == ReadFile(src + "/" + changed)) << changed;
  EXPECT_EQ(ReadFile(dest + "/extra.txt"), "not in the snapshot\n");
  EXPECT_EQ(ReadFile(dest + "/extra dir/deeper/x"), "x\n");
  // Without them, the snapshot's tree (the top folder's time changed by taking them away).
  fs::remove(dest + "/extra.txt");
  fs::remove_all(dest + "/extra dir");
  std::vector<std::string> left = Differences(src, dest);
  std::erase_if(left, [](const std::string& l) { return l.starts_with("mtime .:"); });
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_EQ(RestoreLog().find("Deleted: "), std::string::npos) << RestoreLog();
}

// The pid of the one child process this test has.
pid_t OnlyChild() {
  pid_t found = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t p; in >> p;) found = p;
  }
  return found;
}

// Replace killed with SIGKILL while it writes a large file into the restore folder:
// everything that was there before stays.
TEST_F(RestoreModes, AKilledReplaceDeletesNothing) {
  ASSERT_NO_FATAL_FAILURE(Prepare(71, "restore mode = replace\n", 48));
  fs::create_directories(dest);
  Disturb(SomeFile());
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dest.c_str(), IN_MODIFY), 0);
  RunResult r;
  std::thread run([&] { r = Restore(); });
  // Killed once a file of the restore folder has grown past a megabyte.
  bool killed = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!killed && std::chrono::steady_clock::now() < end) {
    pollfd fd{watch, POLLIN, 0};
    if (poll(&fd, 1, 1000) <= 0) continue;
    char events[4096];
    if (read(watch, events, sizeof events) <= 0) continue;
    for (const auto& e : fs::directory_iterator(dest)) {
      std::error_code ec;
      if (e.is_regular_file(ec) && e.file_size(ec) > (1u << 20)) {
        if (const pid_t child = OnlyChild()) killed = kill(child, SIGKILL) == 0;
        break;
      }
    }
  }
  run.join();
  close(watch);
  ASSERT_TRUE(killed) << r.out;
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(ReadFile(dest + "/extra.txt"), "not in the snapshot\n");
  EXPECT_EQ(ReadFile(dest + "/extra dir/deeper/x"), "x\n");
}

// The restore folder on a 3 MB tmpfs of the test's own mount namespace.
class RestoreModesFullDisk : public RestoreModes {
 protected:
  TmpfsMounts mounts;
  void SetUp() override {
    if (const std::string why = mounts.Mount(dest, "size=3m"); !why.empty()) GTEST_SKIP() << why;
  }
};

// Replace onto a disk too small for the snapshot: write failures, a nonzero exit, a
// line saying nothing was deleted, and the files that were there stay.
TEST_F(RestoreModesFullDisk, AReplaceThatFillsItsDiskDeletesNothing) {
  ASSERT_NO_FATAL_FAILURE(Prepare(73, "restore mode = replace\n"));
  Disturb(SomeFile());
  const RunResult r = Restore();
  EXPECT_NE(r.status, 0) << r.out;
  const std::string log = RestoreLog();
  EXPECT_NE(log.find("(error -1115)"), std::string::npos) << log;
  EXPECT_NE(log.find("Nothing was deleted on "), std::string::npos) << log;
  EXPECT_EQ(log.find("Deleted: "), std::string::npos) << log;
  EXPECT_EQ(ReadFile(dest + "/extra.txt"), "not in the snapshot\n");
  EXPECT_EQ(ReadFile(dest + "/extra dir/deeper/x"), "x\n");
}

}  // namespace
