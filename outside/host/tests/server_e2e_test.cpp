// The backup server under --serve, through the program: a seeded server script over
// two generated folders and two file sets backs each folder up soon after the start,
// each into the set least recently used for it, and not again before its interval
// (later starts of the program, with a later test clock); a destination without room
// (a small tmpfs) fails the backup, and after the retry wait the source goes to the other set; a
// SIGTERM while a backup runs lets the backup end, the server logs its stop and the
// program exits 0. What was backed up verifies and restores as its folder. A
// removable-disk set without its medium waits, and the medium written into the drives
// setting lets the backup run; a start event the user's event handler refuses keeps the
// server from beginning and the program exits with its failure status.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "bench/treegen.h"
#include "hosttest.h"
#include "kestrumrun.h"
#include "treediff.h"

namespace {

constexpr int kRunMs = 600000;  // a run's bound, for a slow sanitized build on a busy machine

class ServerEndToEnd : public testing::Test {
 protected:
  TempFolder t;
  const std::string settings = t.path + "/settings", one = t.path + "/one", two = t.path + "/two";

  using OutputFn = std::function<void(const std::string&)>;
  RunResult Kestrum(std::vector<std::string> args, const std::string& clock = "",
                    std::vector<std::string> termOn = {}, const OutputFn& onOutput = nullptr) {
    args.insert(args.begin(), {"--settings", settings});
    std::vector<std::string> env{"TZ=NPT-5:45"};
    if (!clock.empty()) env.push_back("KESTRUM_TEST_CLOCK=" + clock);
    return RunKestrum(args, t.path, env, kRunMs, false, t.path + "/err", std::move(termOn), uid_t(-1), gid_t(-1),
                      onOutput);
  }
  RunResult Serve(const std::string& clock, std::vector<std::string> termOn, const OutputFn& onOutput = nullptr) {
    return Kestrum({"--serve"}, clock, std::move(termOn), onOutput);
  }
  RunResult Operation(const std::string& keys) {
    const std::string path = t.path + "/operation.krun";
    WriteFile(path, "kestrum operation 1\n" + keys);
    return Kestrum({"--run", path});
  }
  // Seeds set A in folder (and B with both or withB), the server script "Watch" over
  // "one" (and "two" with both) with the extra keys; with disk, A is a removable-disk set.
  void Seed(bool both, const std::string& keys, bool withB = false, const std::string& folder = "",
            bool disk = false) {
    fs::create_directories(t.path + "/sets");
    const std::string at = folder.empty() ? t.path + "/sets" : folder;
    std::string text = (disk ? "set kind = removable disk\nset name = A\nset file = " + at + "/A.kbc"
                             : "set name = A\nset file = " + at + "/A.kbf") +
                       "\nsource folder = " + one +
                       "\nbackup name = Back up\nrestore name = Restore\nrestore folder = " + t.path +
                       "/restored\ndocuments = " + t.path + "/docs\nserver name = Watch\n" + keys;
    if (both || withB)
      text += "transfer name = Copy\ntransfer set name = B\ntransfer set file = " + t.path + "/sets/B.kbf\n";
    if (both) text += "server source = " + two + "\n";
    WriteFile(t.path + "/seed.txt", text);
    const RunResult r = Kestrum({"--seed", t.path + "/seed.txt"});
    ASSERT_EQ(r.status, 0) << r.out;
  }
  static void Tree(const std::string& folder, uint64_t seed) {
    bench::TreeSpec spec;
    spec.seed = seed;
    spec.bytes = 1u << 20;
    spec.files = 200;
    bench::TreeFacts facts;
    std::string what;
    ASSERT_EQ(bench::GenerateTree(folder, spec, &facts, &what), 0) << what;
  }
  // The latest snapshot of set, restored into a new folder: its path.
  std::string RestoreLatest(const std::string& set) {
    const std::string into = t.path + "/restores/" + set;
    fs::create_directories(into);
    const RunResult r = Operation("operation = restore\nset = " + set +
                                  "\nsnapshot = latest\ndestination = " + into + "\nmode = new folder\n");
    EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);
    return into + "/" + set;
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(ServerEndToEnd, EachSourceToItsLeastRecentlyUsedSetOncePerInterval) {
  ASSERT_NO_FATAL_FAILURE(Tree(one, 57));
  ASSERT_NO_FATAL_FAILURE(Tree(two, 58));
  ASSERT_NO_FATAL_FAILURE(Seed(true, "server interval = 24\n"));

  // Never backed up: both are due at once; the triggers go in the order of the script's
  // sources, and neither set was used for either, so both go to the first.
  RunResult r = Serve("2027-01-04 10:00:00", {"kestrum: Watch: two / A: "});
  ASSERT_TRUE(r.finished) << r.out;
  EXPECT_EQ(r.status, 0) << r.out << ReadFile(t.path + "/err");
  EXPECT_NE(r.out.find("kestrum: the window of Watch is open: the backup server starts\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("kestrum: Watch: one / A: done, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("kestrum: Watch: two / A: done, "), std::string::npos) << r.out;
  EXPECT_EQ(Count(r.out, "kestrum: the backup server starts a backup\n"), 2u) << r.out;
  EXPECT_TRUE(r.out.ends_with("kestrum: ending the backup server; the backups it runs end first\n"
                              "kestrum: the backup server ended\nkestrum: stopped (code 0)\n"))
      << r.out;
  std::string log = RunLog(settings);
  EXPECT_EQ(Count(log, "Backup server started"), 1u) << log;
  EXPECT_EQ(Count(log, "Backup server stopped"), 1u) << log;
  EXPECT_NE(log.find("Backing up \\g20603;one in "), std::string::npos) << log;
  EXPECT_NE(log.find("Backing up \\g20603;two in "), std::string::npos) << log;
  const std::string debug = ReadFile(settings + "/debug.log");
  EXPECT_NE(debug.find("Backup server: trigger "), std::string::npos);
  EXPECT_NE(debug.find("Backup server: Starting a backup"), std::string::npos);

  // An hour and a half later: within the interval, nothing is backed up (a status line
  // comes after a minute).
  r = Serve("2027-01-04 11:30:00", {"] executions under way: "});
  ASSERT_TRUE(r.finished) << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("kestrum: Watch: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("starts a backup"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("; backup server: "), std::string::npos) << r.out;

  // A day later both are due again, each into B, the set it has not used.
  r = Serve("2027-01-05 10:30:00", {"kestrum: Watch: two / B: "});
  ASSERT_TRUE(r.finished) << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("kestrum: Watch: one / B: done, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("kestrum: Watch: two / B: done, "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(" / A: "), std::string::npos) << r.out;

  // What they wrote reads back: each set verifies, and the latest snapshot of each
  // (the second folder's) restores as that folder.
  for (const std::string set : {"A", "B"}) {
    SCOPED_TRACE(set);
    r = Operation("operation = verify\nset = " + set + "\n");
    EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);
    EXPECT_EQ(Differences(two, RestoreLatest(set)), std::vector<std::string>{});
  }
}

// A set on a disk too small for the source: the backup fails as the disk fills, the
// trigger waits the retry and then backs up into the other set.
TEST_F(ServerEndToEnd, AFullDestinationIsRetriedIntoTheOtherSet) {
  const std::string small = t.path + "/small";
  fs::create_directories(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "no tmpfs can be mounted here";
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  // Two megabytes that do not compress.
  fs::create_directories(one);
  std::string noise(2u << 20, '\0');
  std::mt19937_64 random(57);
  for (char& c : noise) c = char(random());
  WriteFile(one + "/noise", noise);
  ASSERT_NO_FATAL_FAILURE(Seed(false, "server retry = 10\n", true, small));

  RunResult r = Serve("2027-01-04 10:00:00", {"kestrum: Watch: one / A: "});
  ASSERT_TRUE(r.finished) << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  // The set's room is checked before the data is written (-1115).
  EXPECT_NE(r.out.find("kestrum: Watch: one / A: failed (error -1115)"), std::string::npos)
      << r.out << RunLog(settings);
  // Within the retry wait nothing runs.
  r = Serve("2027-01-04 10:05:00", {"] executions under way: "});
  ASSERT_TRUE(r.finished) << r.out;
  EXPECT_EQ(r.out.find("starts a backup"), std::string::npos) << r.out;
  // After it, into B: A was used for the source, B never.
  r = Serve("2027-01-04 10:11:00", {"kestrum: Watch: one / B: "});
  ASSERT_TRUE(r.finished) << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("kestrum: Watch: one / B: done, 1 files"), std::string::npos) << r.out << RunLog(settings);
  EXPECT_EQ(Differences(one, RestoreLatest("B")), std::vector<std::string>{});
}

// A SIGTERM while the server's backup runs: the backup ends first, the server logs
// its stop, the program exits 0 and the set verifies.
TEST_F(ServerEndToEnd, SIGTERMDuringABackupLetsItEnd) {
  fs::create_directories(one);
  constexpr int kFiles = 24;
  for (int i = 0; i < kFiles; ++i) {
    const int fd = open((one + "/large" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(16) << 20), 0);
    close(fd);
  }
  ASSERT_NO_FATAL_FAILURE(Seed(false, "server window = always\n"));
  const RunResult r = Serve("", {"kestrum: the backup server starts a backup\n"});
  ASSERT_TRUE(r.finished) << r.out;
  EXPECT_EQ(r.status, 0) << r.out << ReadFile(t.path + "/err");
  const size_t ending = r.out.find("kestrum: ending the backup server; the backups it runs end first\n");
  ASSERT_NE(ending, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("kestrum: Watch: one / A: done, " + std::to_string(kFiles) + " files", ending),
            std::string::npos)
      << r.out;
  const std::string log = RunLog(settings);
  EXPECT_NE(log.find("Backup server stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("Stopped by the user."), std::string::npos) << log;
  const RunResult v = Operation("operation = verify\nset = A\n");
  EXPECT_EQ(v.status, 0) << v.out << RunLog(settings);
}

// A removable-disk set whose drive is empty: the destination is not ready (3) and the
// source's trigger waits for it (3); the medium written into drives.txt while the
// program runs is seen at the server's next poll of the drives, and the backup runs
// into it and restores.
TEST_F(ServerEndToEnd, ARemovableDiskWaitsForItsMedium) {
  ASSERT_NO_FATAL_FAILURE(Tree(one, 59));
  const std::string media = t.path + "/media";
  fs::create_directories(media + "/Monday");  // a blank medium
  ASSERT_NO_FATAL_FAILURE(Seed(false, "", false, "", true));
  const std::string drives = settings + "/drives.txt";
  WriteFile(drives, "disk Bay = " + media + "\n");

  // The status line of the first minute shows the server waiting for its destination;
  // then the medium goes in, written aside and renamed, as the drives are read again.
  const std::string waiting = "; backup server: Waiting for a destination to be ready\n";
  bool inserted = false;
  const RunResult r = Serve("", {"kestrum: Watch: one / A: "}, [&](const std::string& out) {
    if (inserted || out.find(waiting) == std::string::npos) return;
    WriteFile(drives + ".new", "disk Bay = " + media + "\nmedium Bay = Monday\n");
    fs::rename(drives + ".new", drives);
    inserted = true;
  });
  ASSERT_TRUE(r.finished) << r.out;
  EXPECT_EQ(r.status, 0) << r.out << ReadFile(t.path + "/err");
  ASSERT_TRUE(inserted) << r.out;
  const size_t waited = r.out.find(waiting), started = r.out.find("kestrum: the backup server starts a backup\n");
  ASSERT_NE(started, std::string::npos) << r.out;
  EXPECT_LT(waited, started) << r.out;
  EXPECT_NE(r.out.find("kestrum: Watch: one / A: done, ", started), std::string::npos)
      << r.out << RunLog(settings);
  const std::string debug = ReadFile(settings + "/debug.log");
  EXPECT_TRUE(std::regex_search(debug, std::regex("Backup server: destination [0-9]+ changed: state 3,")));
  EXPECT_TRUE(std::regex_search(debug, std::regex("Backup server: trigger [0-9]+ changed: state 3,")));
  EXPECT_TRUE(fs::is_regular_file(media + "/Monday/member.kdm"));
  EXPECT_EQ(Differences(one, RestoreLatest("A")), std::vector<std::string>{});
}

// The user's event handler, in the settings folder, refuses the server's start event:
// the server does not begin ('BUSA' in the run log), the program says so and exits 1
// by itself.
TEST_F(ServerEndToEnd, AStartRefusedByTheEventHandlerEndsTheProgram) {
  fs::create_directories(one);
  WriteFile(one + "/a", "a");
  ASSERT_NO_FATAL_FAILURE(Seed(false, ""));
  const std::string handler = settings + "/KestEventHandler.exe";
  WriteFile(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> events.txt\n[ \"$1\" = StartServer ] && exit 1\nexit 0\n");
  ASSERT_EQ(chmod(handler.c_str(), 0700), 0);
  const RunResult r = Serve("", {});
  ASSERT_TRUE(r.finished) << r.out;
  EXPECT_EQ(r.status, 1) << r.out << ReadFile(t.path + "/err");
  EXPECT_NE(r.out.find("kestrum: the backup server did not start: the event handler refused it (error -1063)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("starts a backup"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("kestrum: stopped (code 1)\n")) << r.out;
  const std::string log = RunLog(settings);
  EXPECT_NE(log.find("The backup server did not start: the event handler refused it (-1063)."), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Backing up"), std::string::npos) << log;
  EXPECT_NE(ReadFile(settings + "/events.txt").find("StartServer\n"), std::string::npos);
}

}  // namespace
