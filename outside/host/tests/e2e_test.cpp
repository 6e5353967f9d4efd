// The program as a user runs it: a seeded sample tree backed up from a run document,
// restored from another and compared; then changed, backed up incrementally and
// restored again; metadata changed between two backups. A backup that fills its disk,
// the files it recorded restored by its session's time, and a smaller one after it. A restore of a snapshot whose latest session was removed
// from the set's catalog. A restore folder differing from the source only in case;
// entries whose paths are too long. Folders' own security: restored exact as root;
// as an unprivileged user, with the access warning once; changed between two backups.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <tuple>

#include "bench/sample.h"
#include "footing/footing.h"
#include "hosttest.h"
#include "kestrumrun.h"
#include "setcalls.h"
#include "treediff.h"
#include "spine/fourchar.h"
#include "vaults/tests/arc_fixture.h"

namespace {

constexpr int kRunMs = 600000;  // a run's bound, for a slow sanitized build on a busy machine

// What the access warning says, whatever the user and the privilege.
const char* const kAccessWarning = "does not hold the privilege needed for";

// How many times what occurs in text.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A sample tree in a temporary folder, a seed file for a set named set, and kestrum
// run on a settings folder there, 5:45 ahead of UTC (no zone files needed).
class KestrumEndToEnd : public testing::Test {
 protected:
  TempFolder t;
  const std::string src = t.path + "/src", settings = t.path + "/settings";
  bench::SampleFacts facts;

  // The sample of seed, and the seed file with extra keys (a failure is fatal).
  void Prepare(uint64_t seed, const std::string& set, const std::string& extra) {
    bench::SampleSpec spec;
    spec.seed = seed;
    spec.mib = 3;
    std::string what;
    ASSERT_EQ(bench::GenerateSample(src, spec, &facts, &what), 0) << what;
    fs::create_directories(t.path + "/set");
    WriteFile(t.path + "/seed.txt", "set name = " + set + "\nset file = " + t.path + "/set/" + set +
                                        ".kbf\nsource folder = " + src +
                                        "\nbackup name = Back up\nrestore name = Restore\nrestore folder = " + t.path +
                                        "/restored\ndocuments = " + t.path + "/docs\n" + extra);
  }
  RunResult Kestrum(std::vector<std::string> args) {
    args.insert(args.begin(), {"--settings", settings});
    return RunKestrum(args, t.path, {"TZ=NPT-5:45"}, kRunMs);
  }
};

TEST_F(KestrumEndToEnd, BackUpRestoreChangeAndBackUpAgain) {
  ASSERT_NO_FATAL_FAILURE(Prepare(37, "Sample", ""));
  std::string what;
  RunResult r = Kestrum({"--seed", t.path + "/seed.txt"});
  ASSERT_EQ(r.status, 0) << r.out;

  // Every entry is written: files, links, FIFOs.
  r = Kestrum({"--run", t.path + "/docs/Back up.krun"});
  ASSERT_EQ(r.status, 0) << r.out;
  const long all = FilesDone(r.out);
  EXPECT_EQ(all, long(facts.files + facts.hardLinks + facts.symlinks + facts.fifos)) << r.out;
  EXPECT_NE(r.out.find("kestrum: 1 items done, 0 with errors, 0 failed"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(t.path + "/set/Sample.kfc"));  // the catalog is back in the data file
  // The files and the execution's state folder are both verified.
  const std::string log = RunLog(settings);
  EXPECT_NE(log.find("Verifying State Information"), std::string::npos) << log;
  EXPECT_NE(log.find("Completed successfully."), std::string::npos) << log;
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;

  r = Kestrum({"--run", t.path + "/docs/Restore.krun"});
  EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);
  // The summary names the folder the restore made.
  EXPECT_NE(r.out.find("kestrum: Restore: done, into " + t.path + "/restored/Sample\n"), std::string::npos) << r.out;
  // Folders included: the 0700 and 1777 folders, and (as root) the folder of another
  // user with its attribute and default ACL come back exact.
  EXPECT_EQ(Differences(src, t.path + "/restored/Sample"), std::vector<std::string>{});
  if (geteuid() == 0) {
    EXPECT_EQ(RunLog(settings).find(kAccessWarning), std::string::npos) << RunLog(settings);
  }

  // An incremental backup writes what changed and what is new, not the rest.
  bench::ChangeFacts change;
  ASSERT_EQ(bench::ChangeSample(src, 38, &change, &what), 0) << what;
  r = Kestrum({"--run", t.path + "/docs/Back up.krun"});
  ASSERT_EQ(r.status, 0) << r.out;
  const long again = FilesDone(r.out);
  EXPECT_GE(again, long(change.rewritten + change.resized + change.added)) << r.out;
  EXPECT_LT(again, all / 2) << r.out;

  // The latest snapshot comes back into a new folder beside the first.
  r = Kestrum({"--run", t.path + "/docs/Restore.krun"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(t.path + "/restored")) made.push_back(e.path().filename().string());
  ASSERT_EQ(made.size(), 2u) << testing::PrintToString(made);
  const std::string second = made[0] == "Sample" ? made[1] : made[0];
  EXPECT_NE(r.out.find("kestrum: Restore: done, into " + t.path + "/restored/" + second + "\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(Differences(src, t.path + "/restored/" + second), std::vector<std::string>{});

  // A set whose data file is gone fails the run: exit status 1.
  fs::remove(t.path + "/set/Sample.kbf");
  r = Kestrum({"--run", t.path + "/docs/Back up.krun"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("failed"), std::string::npos) << r.out;
}

// With the option 'ExBR' a backup's end writes the execution report into the settings
// folder: the column heads, then the line of the backup's event with its figures, and
// a line for each other volume the program knows. Without the option it is left alone.
TEST_F(KestrumEndToEnd, TheOptionsAskForTheReportAfterABackup) {
  ASSERT_NO_FATAL_FAILURE(Prepare(41, "Sample", ""));
  RunResult r = Kestrum({"--seed", t.path + "/seed.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string report = settings + "/Kestrum report.txt";
  WriteFile(settings + "/options.txt", "ExBR 1\n");
  r = Kestrum({"--run", t.path + "/docs/Back up.krun"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string text = Utf16File(report);
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF" "Date\tVolume\t", 0), 0u) << text;  // the mark, then the heads
  const std::regex line("\r\n\\$\\[[0-9]+\\]\tsrc\t[^\t]+\tsrc\t[^\t]+\t0\tcompleted\t[0-9]+\t[0-9]+\t" +
                        std::to_string(FilesDone(r.out)) + "\t[0-9]+\tBack up\t");
  EXPECT_TRUE(std::regex_search(text, line)) << text << r.out;
  EXPECT_EQ(Count(text, "\tcompleted\t"), 1u) << text;
  EXPECT_EQ(Count(text, "failed"), 0u) << text;
  EXPECT_EQ(RunLog(settings).find("could not be written"), std::string::npos) << RunLog(settings);

  WriteFile(settings + "/options.txt", "ExBR 0\n");
  r = Kestrum({"--run", t.path + "/docs/Back up.krun"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Utf16File(report), text);
}

// A seeded schedule: --serve, its clock started three seconds before the time, starts
// the backup when it comes due, once, and sums it up; the restore then gives the
// sample back.
TEST_F(KestrumEndToEnd, ServingStartsTheSeededScheduleWhenItComesDue) {
  ASSERT_NO_FATAL_FAILURE(Prepare(41, "Timed", "schedule = 22:00 mon wed\n"));
  // Monday 11 January 2027.
  RunResult r = RunKestrum({"--settings", settings, "--seed", t.path + "/seed.txt"}, t.path,
                           {"TZ=NPT-5:45", "KESTRUM_TEST_CLOCK=2027-01-11 12:00:00"}, kRunMs);
  ASSERT_EQ(r.status, 0) << r.out;
  r = RunKestrum({"--settings", settings, "--serve"}, t.path,
                 {"TZ=NPT-5:45", "KESTRUM_TEST_CLOCK=2027-01-11 21:59:57"}, kRunMs, false, "", {" items done, "});
  ASSERT_TRUE(r.finished) << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("kestrum: serving scheduled runs until SIGTERM\nkestrum: started Back up\n"), 0u) << r.out;
  EXPECT_EQ(Count(r.out, "started"), 1u) << r.out;
  EXPECT_EQ(FilesDone(r.out), long(facts.files + facts.hardLinks + facts.symlinks + facts.fifos)) << r.out;
  EXPECT_NE(r.out.find("kestrum: 1 items done, 0 with errors, 0 failed"), std::string::npos) << r.out;
  // The run log dates the start at 22:00 on the program's clock, not before.
  std::smatch start;
  const std::string log = RunLog(settings);
  ASSERT_TRUE(std::regex_search(log, start, std::regex("Start: Normal backup[^\n]*\\$\\[([0-9]+)\\]"))) << log;
  const uint64_t at = std::stoull(start[1]), due = 134441577000000000ULL;  // 2027-01-11 22:00 at +05:45
  EXPECT_GE(at, due);
  EXPECT_LT(at, due + 60 * 10000000ULL);

  r = Kestrum({"--run", t.path + "/docs/Restore.krun"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Differences(src, t.path + "/restored/Timed"), std::vector<std::string>{});
}

namespace {

// Rewrites the data file at path in the form sets had before their data was checked
// per block: the same chunks, the data with one CRC over it all (version 1). *version
// the version written.
void WriteOldForm(const std::string& path, int* version) {
  const TFileLoc from(TString::FromUtf8(path)), to(TString::FromUtf8(path + ".old"));
  {
    TFile in, out;
    ASSERT_EQ(in.Open(&from, kFileRead), 0);
    ASSERT_EQ(out.Create(&to, kFileReadWrite), 0);
    ChunkManager src, dst;
    ASSERT_EQ(src.CHOpenRef(&in), 0);
    ASSERT_EQ(dst.CHOpenRef(&out), 0);
    ASSERT_EQ(dst.CHSetLead("DATA"_fc, 1001, 1024), 0);
    for (int t = 1; t <= src.CHCountTypes(); ++t) {
      const uint32_t type = src.CHGetIndType(t);
      for (int i = 1; i <= src.CHCountIDs(type); ++i) {
        const int32_t id = src.CHGetIndID(type, i);
        TMemory* m = nullptr;
        ASSERT_EQ(src.CHGetChunk(type, id, &m), 0);
        ASSERT_EQ(src.CHDetachChunk(m), 0);
        ASSERT_EQ(dst.CHAddChunk(m, type, id), 0);
      }
    }
    ASSERT_EQ(dst.CHSave(), 0);
  }
  fs::rename(path + ".old", path);
  const std::string head = ReadFile(path).substr(0, 10);
  *version = uint8_t(head[8]) | uint8_t(head[9]) << 8;
}

// The whole-file verify of the chunk file at path, lead data included.
int VerifyWhole(const std::string& path) {
  const TFileLoc loc(TString::FromUtf8(path));
  TFile f;
  ChunkManager cm;
  int r = f.Open(&loc, kFileRead);
  if (!r) r = cm.CHOpenRef(&f);
  return r ? r : cm.CHVerifyWhole();
}

}  // namespace

// A set written before its data was checked per block opens and restores; its data's
// one CRC is checked by the whole verify; the next backup into it gives it block
// checks, and both snapshots restore.
TEST_F(KestrumEndToEnd, ASetOfTheOlderFormOpensAndRestores) {
  ASSERT_NO_FATAL_FAILURE(Prepare(43, "Old", ""));
  const std::string set = t.path + "/set/Old.kbf";
  for (const char* run : {"--seed", "--run"}) {
    const RunResult r = Kestrum({run, std::string(run) == "--seed" ? t.path + "/seed.txt" : t.path + "/docs/Back up.krun"});
    ASSERT_EQ(r.status, 0) << r.out;
  }
  int version = 0;
  ASSERT_NO_FATAL_FAILURE(WriteOldForm(set, &version));
  EXPECT_EQ(version, 1);
  EXPECT_EQ(VerifyWhole(set), 0);
  RunResult r = Kestrum({"--run", t.path + "/docs/Restore.krun"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Differences(src, t.path + "/restored/Old"), std::vector<std::string>{});

  // Damage in the old form's data is found by the whole verify only.
  {
    std::string bytes = ReadFile(set);
    bytes[5000] ^= 1;
    WriteFile(set + ".bad", bytes);
    EXPECT_EQ(VerifyWhole(set + ".bad"), kErrCorrupt);
    fs::remove(set + ".bad");
  }

  std::string what;
  bench::ChangeFacts change;
  ASSERT_EQ(bench::ChangeSample(src, 44, &change, &what), 0) << what;
  r = Kestrum({"--run", t.path + "/docs/Back up.krun"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string head = ReadFile(set).substr(0, 10);
  EXPECT_EQ(uint8_t(head[8]), 3);
  EXPECT_EQ(VerifyWhole(set), 0);
  r = Kestrum({"--run", t.path + "/docs/Restore.krun"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(t.path + "/restored")) made.push_back(e.path().filename().string());
  ASSERT_EQ(made.size(), 2u) << testing::PrintToString(made);
  const std::string second = made[0] == "Old" ? made[1] : made[0];
  EXPECT_EQ(Differences(src, t.path + "/restored/" + second), std::vector<std::string>{});
}

// A flat restore by run document: every entry of the tree in the one new folder, each
// with its contents and metadata, entries of one name numbered.
TEST_F(KestrumEndToEnd, AFlatRestorePutsEveryEntryInOneFolder) {
  ASSERT_NO_FATAL_FAILURE(Prepare(41, "Flat", "flat restore = yes\nverify = no\n"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--seed", t.path + "/seed.txt"}, {"--run", t.path + "/docs/Back up.krun"},
        {"--run", t.path + "/docs/Restore.krun"}}) {
    const RunResult r = Kestrum(args);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  EXPECT_EQ(Differences(src, t.path + "/restored/Flat", true), std::vector<std::string>{});
  // The sample has files of one name in several folders: they come back numbered.
  int numbered = 0;
  for (const auto& e : fs::directory_iterator(t.path + "/restored/Flat"))
    numbered += e.path().filename().string().find("-1.") != std::string::npos;
  EXPECT_GT(numbered, 0);
}

}  // namespace

namespace {

// Folders of the test with a tmpfs mounted on each (the set's, 20 MB; the restore's,
// 3 MB), in a mount namespace of the test's own (the kestrum runs it starts share
// it); unmounted in teardown.
class KestrumFullDisk : public KestrumEndToEnd {
 protected:
  const std::string disk = t.path + "/set", small = t.path + "/restored";
  TmpfsMounts mounts;

  void SetUp() override {
    for (const auto& [at, size] : {std::pair{disk, "size=20m"}, std::pair{small, "size=3m"}})
      if (const std::string why = mounts.Mount(at, size); !why.empty()) GTEST_SKIP() << why;
  }
};

// Count bytes that do not compress, made from seed.
std::string Noise(uint32_t seed, size_t count) {
  std::string s(count, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < count; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&s[i], &x, std::min<size_t>(8, count - i));
  }
  return s;
}

TEST_F(KestrumFullDisk, ASmallerBackupFitsWhereAFailedOneStopped) {
  // 24 MiB that do not compress; the estimate (six tenths, compressed) lets it start.
  const std::string big = t.path + "/src/big";
  for (int i = 0; i < 6; ++i) WriteFile(big + "/part" + std::to_string(i), Noise(i + 1, 4 << 20));
  WriteFile(t.path + "/src/keep.txt", "kept\n");
  WriteFile(t.path + "/seed.txt", "set name = Full\nset file = " + disk + "/Full.kbf\nsource folder = " + t.path +
                                      "/src\nbackup name = Back up\nrestore name = Restore\nrestore folder = " +
                                      t.path + "/restored\ndocuments = " + t.path + "/docs\nverify = no\n");
  RunResult r = Kestrum({"--seed", t.path + "/seed.txt"});
  ASSERT_EQ(r.status, 0) << r.out;

  r = Kestrum({"--run", t.path + "/docs/Back up.krun"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("failed (error -104, no room left on the medium)"), std::string::npos) << r.out;
  const std::string log = RunLog(settings);
  EXPECT_NE(log.find("Full is full at "), std::string::npos) << log;
  // The files written whole stay in the set; the one cut short went from the data
  // file, and the disk has its room again.
  struct statvfs vfs;
  ASSERT_EQ(statvfs(disk.c_str(), &vfs), 0);
  EXPECT_GT(uint64_t(vfs.f_bavail) * vfs.f_frsize, 1u << 20);

  // The failed run saved no snapshot; a restore naming its session's time gives back
  // the files it recorded, and only those.
  setenv("TZ", "NPT-5:45", 1);
  tzset();
  Catalog c;
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(disk + "/Full.kbf", &c));
  ASSERT_EQ(c.sessions.size(), 1u);
  EXPECT_TRUE(c.snapshots.empty());
  std::set<std::string> recorded;
  for (const std::string& f : c.files[0])
    if (fs::is_regular_file(t.path + "/src" + f)) recorded.insert(f);
  EXPECT_TRUE(recorded.count("/big/part0"));
  EXPECT_FALSE(recorded.count("/big/part5"));
  const std::string back = t.path + "/back";
  fs::create_directories(back);
  WriteFile(t.path + "/failed.krun", "kestrum operation 1\noperation = restore\nset = Full\nsnapshot = " +
                                         LocalText(c.sessions[0]) + "\ndestination = " + back +
                                         "\nmode = new folder\n");
  r = Kestrum({"--run", t.path + "/failed.krun"});
  EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);
  ExpectRestoredOnly(t.path + "/src", back + "/Full", recorded);

  // Nothing else freed: a smaller backup goes where the failed one's last whole file
  // ended, its data and catalog in the room the file cut short held.
  fs::remove_all(big);
  WriteFile(t.path + "/src/small/one", Noise(100, 1 << 19));
  r = Kestrum({"--run", t.path + "/docs/Back up.krun"});
  EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);
  r = Kestrum({"--run", t.path + "/docs/Restore.krun"});
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  EXPECT_EQ(Differences(t.path + "/src", t.path + "/restored/Full"), std::vector<std::string>{});
}

// Two seeds made in the same second (one clock for both) give two sets, each its
// own: the first set's backup runs into it, not the second's, and each keeps its name.
TEST_F(KestrumEndToEnd, TwoSetsSeededInOneSecondStayApart) {
  ASSERT_NO_FATAL_FAILURE(Prepare(44, "A", ""));
  const std::string seedA = ReadFile(t.path + "/seed.txt");
  std::string seedB = seedA;
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"set name = A", "set name = B"}, {"/set/A.kbf", "/set/B.kbf"}, {"Back up", "Back up B"},
           {"name = Restore", "name = Restore B"}, {"/restored", "/restoredB"}, {"/docs", "/docsB"}})
    seedB.replace(seedB.find(from), from.size(), to);
  WriteFile(t.path + "/seedB.txt", seedB);
  for (const char* seed : {"/seed.txt", "/seedB.txt"}) {
    const RunResult r = RunKestrum({"--settings", settings, "--seed", t.path + seed}, t.path,
                                   {"TZ=NPT-5:45", "KESTRUM_TEST_CLOCK=2027-01-11 12:00:00"}, kRunMs);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  for (const auto& [doc, line] : {std::pair<std::string, std::string>{"/docs/Back up.krun", "Back up: src / A: done"},
                                  {"/docsB/Back up B.krun", "Back up B: src / B: done"}}) {
    const RunResult r = Kestrum({"--run", t.path + doc});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  }
  const RunResult r = Kestrum({"--run", t.path + "/docsB/Restore B.krun"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Differences(src, t.path + "/restoredB/B"), std::vector<std::string>{});
}

// A set whose catalog fails its check says it is damaged, in the run log and on the
// command line, and the data file is left as it was.
TEST_F(KestrumEndToEnd, ADamagedCatalogIsReportedAsDamaged) {
  ASSERT_NO_FATAL_FAILURE(Prepare(43, "Hurt", "verify = no\n"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--seed", t.path + "/seed.txt"}, {"--run", t.path + "/docs/Back up.krun"}}) {
    const RunResult r = Kestrum(args);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // One byte of the catalog's chunks (after the data, before the directory) flipped.
  const std::string file = t.path + "/set/Hurt.kbf";
  std::string bytes = ReadFile(file);
  ASSERT_GT(bytes.size(), 4096u);
  bytes[bytes.size() - 2048] ^= 0x40;
  WriteFile(file, bytes);

  for (const char* doc : {"Back up", "Restore"}) {
    SCOPED_TRACE(doc);
    const RunResult r = Kestrum({"--run", t.path + "/docs/" + doc + ".krun"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("failed (error -1123, the storage set is damaged)"), std::string::npos) << r.out;
    const std::string log = RunLog(settings);
    EXPECT_NE(log.find(" is damaged: its catalog failed a check (-1,123)."), std::string::npos) << log;
    EXPECT_EQ(log.find("-1,101"), std::string::npos) << log;
    EXPECT_TRUE(ReadFile(file) == bytes);
    EXPECT_FALSE(fs::exists(t.path + "/set/Hurt.kfc"));
  }
}

// A restore that fills its disk: each file that fails is absent, never left partly
// written under its name, and is not counted completed; what is there is whole.
TEST_F(KestrumFullDisk, ARestoreThatFillsItsDiskLeavesNoPartFile) {
  ASSERT_NO_FATAL_FAILURE(Prepare(47, "Part", "verify = no\n"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--seed", t.path + "/seed.txt"}, {"--run", t.path + "/docs/Back up.krun"}}) {
    const RunResult r = Kestrum(args);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  const RunResult r = Kestrum({"--run", t.path + "/docs/Restore.krun"});
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string all = RunLog(settings), log = all.substr(all.find("Start: Restore"));
  EXPECT_NE(log.find("(error -1115); it is deselected."), std::string::npos) << log;
  long entries = 0;
  for (const auto& e : fs::recursive_directory_iterator(small + "/Part")) {
    if (e.is_directory() && !e.is_symlink()) continue;
    const std::string rel = fs::relative(e.path(), small + "/Part").string();
    EXPECT_EQ(rel.find(".kestrum"), std::string::npos) << rel;
    if (e.is_regular_file() && !e.is_symlink()) {
      EXPECT_TRUE(ReadFile(e.path().string()) == ReadFile(src + "/" + rel)) << rel;
    }
    ++entries;
  }
  EXPECT_GT(entries, 0);
  // No file counted completed is missing (the figures may lag behind a run that stops).
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("Completed: ([0-9]+) files"))) << log;
  EXPECT_LE(std::stol(m[1]), entries) << log;
}

}  // namespace

namespace {

// Removes the latest session of the file set at path from its catalog, as the loss of
// the member holding its data would leave it: the latest snapshot still names its files.
void DropLatestSession(const std::string& path) {
  SetCalls calls(path);
  ASSERT_EQ(calls.opened, 0);
  // Each backup made a session of the volume's files, which names the volume; the
  // session of its run's state information is hidden.
  const int32_t sessions = int32_t(calls.set->send("RSCt"_fc, 1));
  ASSERT_EQ(sessions, 2);
  TDate latest;
  int32_t ofVolume = 0;
  for (int32_t i = 0; i < sessions; ++i) {
    TDate date;
    ASSERT_EQ(calls.set->send("RSEn"_fc, i, &date), 0);
    ArcSessInfo info;
    ASSERT_EQ(calls.Data()->sessCon->send("rssi"_fc, calls.Data()->sessCon->send("rsen"_fc, i, 0), &info), 0);
    if (info.volumeUIName.Length() == 0) continue;
    ++ofVolume;
    if (latest.IsDefault() || date > latest) latest = date;
  }
  ASSERT_EQ(ofVolume, 2);
  ASSERT_EQ(calls.set->send("RSsD"_fc, &latest), 0);
  ASSERT_EQ(calls.set->send("FUpd"_fc), 0);
}

// A restore whose snapshot names files that no session of the set holds (the session
// of the second backup, which wrote only the files added since the first, removed from
// the catalog): each is named in the run log and counted as left, every other file
// comes back whole, and the run ends with errors (exit 2). Before any backup, the
// restore says the set holds no snapshot.
TEST_F(KestrumEndToEnd, FilesNoSessionHoldsAreNamedAndTheRestRestored) {
  ASSERT_NO_FATAL_FAILURE(Prepare(53, "Lost", "verify = no\n"));
  RunResult r = Kestrum({"--seed", t.path + "/seed.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  // Before any backup there is nothing to restore, and the line says of which set.
  r = Kestrum({"--run", t.path + "/docs/Restore.krun"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(RunLog(settings).find("The storage set Lost holds no snapshot."), std::string::npos) << RunLog(settings);
  fs::remove(settings + "/run.log");
  r = Kestrum({"--run", t.path + "/docs/Back up.krun"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<std::string> added = {"added one.txt", "sizes/added two.bin", "new folder/added three.txt"};
  for (size_t i = 0; i < added.size(); ++i) WriteFile(src + "/" + added[i], Noise(uint32_t(i + 7), 1000 + i));
  r = Kestrum({"--run", t.path + "/docs/Back up.krun"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(FilesDone(r.out), long(added.size())) << r.out;
  ASSERT_NO_FATAL_FAILURE(DropLatestSession(t.path + "/set/Lost.kbf"));

  r = Kestrum({"--run", t.path + "/docs/Restore.krun"});
  const std::string all = RunLog(settings), log = all.substr(all.find("Start: Restore"));
  EXPECT_EQ(r.status, 2) << r.out << log;
  EXPECT_NE(r.out.find("kestrum: 0 items done, 1 with errors, 0 failed"), std::string::npos) << r.out;
  EXPECT_EQ(log.find("Completed successfully."), std::string::npos) << log;
  // The snapshot's state is found through its session: when the run names it lost,
  // the folders' own security is what it left out (files carry their own).
  const bool stateLost =
      log.find("The snapshot's system state (the security of its files and folders) was not restored") !=
      std::string::npos;
  EXPECT_NE(log.find(stateLost ? "Completed with 4 error(s)." : "Completed with 3 error(s)."), std::string::npos)
      << log;
  EXPECT_NE(log.find("Remaining: 3 files, "), std::string::npos) << log;
  // One line each, naming the file by its path.
  std::vector<std::string> named;
  static const std::regex line("\\\\src\\\\([^\\n]*) was not restored: no session of the storage set holds it");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    std::string rel = (*it)[1];
    std::replace(rel.begin(), rel.end(), '\\', '/');
    named.push_back(rel);
  }
  std::vector<std::string> want = added;
  std::sort(want.begin(), want.end());
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, want) << log;
  // The rest is restored whole; the new folder, which held only a lost file, is not made.
  std::vector<std::string> missing = {"missing new folder"};
  for (const std::string& a : added) missing.push_back("missing " + a);
  std::sort(missing.begin(), missing.end());
  std::vector<std::string> diff = Differences(src, t.path + "/restored/Lost", false, !stateLost);
  std::sort(diff.begin(), diff.end());
  EXPECT_EQ(diff, missing);
}

// A POSIX ACL in the kernel's xattr form: the owner rw, user uid r, the group r,
// mask r, others nothing; for a folder each but the others may also search.
std::string AccessAcl(uint32_t uid, bool folder = false) {
  std::string b;
  auto add16 = [&](uint16_t v) { b.push_back(char(v & 0xFF)), b.push_back(char(v >> 8)); };
  auto add32 = [&](uint32_t v) { add16(uint16_t(v)), add16(uint16_t(v >> 16)); };
  const uint16_t x = folder ? 1 : 0;
  add32(2);
  for (auto [tag, perm, id] :
       {std::tuple<uint16_t, uint16_t, uint32_t>{0x01, 6 | x, 0xFFFFFFFF}, {0x02, 4 | x, uid},
        {0x04, 4 | x, 0xFFFFFFFF}, {0x10, 4 | x, 0xFFFFFFFF}, {0x20, 0, 0xFFFFFFFF}}) {
    add16(tag), add16(perm), add32(id);
  }
  return b;
}

// An attribute's value at path, or "(none)".
std::string Xattr(const std::string& path, const char* name) {
  char b[256];
  const ssize_t n = lgetxattr(path.c_str(), name, b, sizeof b);
  return n < 0 ? "(none)" : std::string(b, size_t(n));
}

// A chmod, a chown, a setfacl and a setfattr between two backups change no name,
// size or time the sets match by: the second backup takes those files again (and only
// those), and the latest snapshot restores the new mode, owner, ACL and attribute,
// of files and of folders.
TEST_F(KestrumEndToEnd, MetadataChangedBetweenBackupsIsRestored) {
  ASSERT_NO_FATAL_FAILURE(Prepare(61, "Meta", "verify = no\n"));
  const std::string meta = src + "/meta";
  fs::create_directories(meta);
  const std::vector<std::string> names = {"private.txt", "owned.txt", "acl.txt", "attr.txt", "same.txt"};
  for (size_t i = 0; i < names.size(); ++i) {
    WriteFile(meta + "/" + names[i], Noise(uint32_t(i + 70), 500 + i));
    ASSERT_EQ(chmod((meta + "/" + names[i]).c_str(), 0644), 0);
  }
  const std::string dirs = src + "/folders";
  for (const char* f : {"private", "owned", "acl", "attr"}) {
    WriteFile(dirs + "/" + f + "/inside.txt", f);
    ASSERT_EQ(chmod((dirs + "/" + f).c_str(), 0755), 0);
  }
  RunResult r = Kestrum({"--seed", t.path + "/seed.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  r = Kestrum({"--run", t.path + "/docs/Back up.krun"});
  ASSERT_EQ(r.status, 0) << r.out;

  long changed = 0;
  ASSERT_EQ(chmod((meta + "/private.txt").c_str(), 0600), 0);
  ++changed;
  if (geteuid() == 0) {
    ASSERT_EQ(lchown((meta + "/owned.txt").c_str(), 4321, 4322), 0);
    ++changed;
  }
  const std::string acl = AccessAcl(4321);
  if (setxattr((meta + "/acl.txt").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0)
    ++changed;
  else
    ADD_FAILURE() << "no ACLs here: " << strerror(errno);
  if (setxattr((meta + "/attr.txt").c_str(), "user.note", "kept", 4, 0) == 0)
    ++changed;
  else
    ADD_FAILURE() << "no user attributes here: " << strerror(errno);
  // The same on folders, whose files are left as they were.
  ASSERT_EQ(chmod((dirs + "/private").c_str(), 01700), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(lchown((dirs + "/owned").c_str(), 4321, 4322), 0);
  }
  const std::string folderAcl = AccessAcl(4321, true);
  for (const char* kind : {"system.posix_acl_access", "system.posix_acl_default"})
    ASSERT_EQ(setxattr((dirs + "/acl").c_str(), kind, folderAcl.data(), folderAcl.size(), 0), 0) << strerror(errno);
  ASSERT_EQ(setxattr((dirs + "/attr").c_str(), "user.note", "folder", 6, 0), 0) << strerror(errno);
  r = Kestrum({"--run", t.path + "/docs/Back up.krun"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(FilesDone(r.out), changed) << r.out;

  r = Kestrum({"--run", t.path + "/docs/Restore.krun"});
  EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);
  EXPECT_EQ(Differences(src, t.path + "/restored/Meta"), std::vector<std::string>{});
  struct stat st;
  ASSERT_EQ(stat((t.path + "/restored/Meta/meta/private.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string back = t.path + "/restored/Meta/folders";
  ASSERT_EQ(stat((back + "/private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01700u);
  if (geteuid() == 0) {
    ASSERT_EQ(stat((back + "/owned").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  EXPECT_TRUE(Xattr(back + "/acl", "system.posix_acl_default") == folderAcl);
  EXPECT_EQ(Xattr(back + "/attr", "user.note"), "folder");
}

}  // namespace

namespace {

// A restore folder that differs from the source folder only in case is a folder of
// its own on a case-sensitive file system: the restore goes there, and the source
// is left as it was.
TEST_F(KestrumEndToEnd, ARestoreFolderDifferingOnlyInCaseIsNotTheSource) {
  const std::string source = t.path + "/X/Data", target = t.path + "/X/data";
  WriteFile(source + "/one.txt", "one\n");
  WriteFile(source + "/sub/two.txt", "two\n");
  fs::create_directories(t.path + "/set");
  WriteFile(t.path + "/seed.txt", "set name = Case\nset file = " + t.path + "/set/Case.kbf\nsource folder = " + source +
                                      "\nbackup name = Back up\nrestore name = Restore\nrestore folder = " + target +
                                      "\ndocuments = " + t.path + "/docs\nverify = no\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--seed", t.path + "/seed.txt"}, {"--run", t.path + "/docs/Back up.krun"},
        {"--run", t.path + "/docs/Restore.krun"}}) {
    const RunResult r = Kestrum(args);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  std::vector<std::string> inSource;
  for (const auto& e : fs::directory_iterator(source)) inSource.push_back(e.path().filename().string());
  std::sort(inSource.begin(), inSource.end());
  EXPECT_EQ(inSource, (std::vector<std::string>{"one.txt", "sub"}));
  EXPECT_EQ(Differences(source, target + "/Case"), std::vector<std::string>{});
}

// Folders and files whose paths are too long to read are counted scan errors, named
// in the run log with the folder that holds them; the backup takes the rest and
// ends with errors (exit 2). A restore whose paths pass the limit ends with an error.
TEST_F(KestrumEndToEnd, EntriesPastThePathLimitEndTheBackupWithErrors) {
  fs::create_directories(src);
  WriteFile(src + "/top.txt", "top\n");
  // Folders down to a path of 16,339 units, made one below the other (no single
  // system call sees the whole path).
  const size_t prefix = WindowsPathLength(src), want = 16339;
  ASSERT_LT(prefix, 1000u);
  const size_t levels = (want - prefix - 2) / 251 + 1, last = want - prefix - (levels - 1) * 251 - 1;
  ASSERT_TRUE(last >= 1 && last <= 251) << last;
  int at = open(src.c_str(), O_DIRECTORY | O_RDONLY);
  ASSERT_GE(at, 0);
  for (size_t i = 0; i < levels; ++i) {
    const std::string name(i + 1 < levels ? 250 : last, 'd');
    ASSERT_EQ(mkdirat(at, name.c_str(), 0755), 0);
    const int next = openat(at, name.c_str(), O_DIRECTORY | O_RDONLY);
    close(at);
    at = next;
    ASSERT_GE(at, 0);
  }
  const std::string longFolder(100, 'x'), longFile(60, 'y');
  ASSERT_EQ(mkdirat(at, longFolder.c_str(), 0755), 0);
  for (const std::string& f : {longFile, std::string("near.txt")}) {
    const int fd = openat(at, f.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x\n", 2), 2);
    close(fd);
  }
  close(at);
  fs::create_directories(t.path + "/set");
  WriteFile(t.path + "/seed.txt", "set name = Deep\nset file = " + t.path + "/set/Deep.kbf\nsource folder = " + src +
                                      "\nbackup name = Back up\nrestore name = Restore\nrestore folder = " + t.path +
                                      "/restored/" + std::string(60, 'r') + "\ndocuments = " + t.path + "/docs\nverify = no\n");
  RunResult r = Kestrum({"--seed", t.path + "/seed.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  r = Kestrum({"--run", t.path + "/docs/Back up.krun"});
  const std::string log = RunLog(settings);
  EXPECT_EQ(r.status, 2) << r.out << log;
  EXPECT_NE(r.out.find("Deep: 2 errors, 2 files, "), std::string::npos) << r.out;  // top.txt and near.txt
  EXPECT_NE(log.find("holds " + longFolder + ", whose path is too long to read"), std::string::npos) << log;
  EXPECT_NE(log.find("holds " + longFile + ", whose path is too long to read"), std::string::npos) << log;
  EXPECT_EQ(log.find("Completed successfully."), std::string::npos) << log;

  // Restored 60 units deeper, the deepest folder's path passes the limit: the
  // restore ends with the path's error, and not as a success.
  fs::remove(settings + "/run.log");
  r = Kestrum({"--run", t.path + "/docs/Restore.krun"});
  const std::string restoreLog = RunLog(settings);
  EXPECT_NE(r.status, 0) << r.out << restoreLog;
  EXPECT_EQ(restoreLog.find("Completed successfully."), std::string::npos) << restoreLog;
  EXPECT_NE(restoreLog.find("(error -1013)"), std::string::npos) << restoreLog;  // the path is too long
  EXPECT_EQ(system(("rm -rf '" + src + "' '" + t.path + "/restored'").c_str()), 0);
}

}  // namespace

namespace {

// Kestrum run by an unprivileged user (nobody) on a folder, settings folder and set
// of that user's own: folders of every kind of own security, a file in each.
class KestrumUnprivileged : public KestrumEndToEnd {
 protected:
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home, mine, ours;  // the user's folder, its tree and its settings folder

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "running kestrum as another user needs root";
    const passwd* pw = getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no user nobody to run kestrum as";
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    home = t.path + "/home", mine = home + "/src", ours = home + "/settings";
    ASSERT_EQ(chmod(t.path.c_str(), 0711), 0);
    WriteFile(mine + "/plain.txt", "plain\n");
    WriteFile(mine + "/private/inside.txt", "private\n");
    ASSERT_EQ(chmod((mine + "/private/inside.txt").c_str(), 0600), 0);
    WriteFile(mine + "/shared/note.txt", "shared\n");
    fs::create_directories(mine + "/tagged");
    const std::string acl = AccessAcl(4242, true);
    ASSERT_EQ(setxattr((mine + "/tagged").c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0)
        << strerror(errno);
    ASSERT_EQ(setxattr((mine + "/tagged").c_str(), "user.note", "mine", 4, 0), 0) << strerror(errno);
    WriteFile(mine + "/tagged/inherits.txt", "inherits\n");  // takes the default ACL
    for (const auto& [rel, mode] : {std::pair{"private", 0700}, {"shared", 01777}, {"tagged", 0750}})
      ASSERT_EQ(chmod((mine + "/" + rel).c_str(), mode_t(mode)), 0);
    fs::create_directories(home + "/set");
    WriteFile(home + "/seed.txt", "set name = Mine\nset file = " + home + "/set/Mine.kbf\nsource folder = " + mine +
                                      "\nbackup name = Back up\nrestore name = Restore\nrestore folder = " + home +
                                      "/restored\ndocuments = " + home + "/docs\nverify = no\n");
    ASSERT_EQ(lchown(home.c_str(), uid, gid), 0);
    for (const auto& e : fs::recursive_directory_iterator(home))
      ASSERT_EQ(lchown(e.path().c_str(), uid, gid), 0) << e.path();
  }

  RunResult AsUser(std::vector<std::string> args) {
    args.insert(args.begin(), {"--settings", ours});
    return RunKestrum(args, home, {"TZ=NPT-5:45"}, kRunMs, false, "", {}, uid, gid);
  }
};

// Without the backup and restore privileges each run gives the access warning once,
// which counts as an error (exit 2); every file is taken and comes back with its mode.
TEST_F(KestrumUnprivileged, EachRunWarnsOnceAndTheFilesComeBack) {
  RunResult r = AsUser({"--seed", home + "/seed.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  r = AsUser({"--run", home + "/docs/Back up.krun"});
  const std::string backupLog = RunLog(ours);
  EXPECT_EQ(r.status, 2) << r.out << backupLog;
  EXPECT_NE(r.out.find("Mine: 1 errors, 4 files, "), std::string::npos) << r.out;
  EXPECT_EQ(Count(backupLog, kAccessWarning), 1u) << backupLog;
  EXPECT_NE(backupLog.find("The user nobody does not hold the privilege needed for "), std::string::npos)
      << backupLog;
  fs::remove(ours + "/run.log");

  r = AsUser({"--run", home + "/docs/Restore.krun"});
  const std::string log = RunLog(ours);
  EXPECT_EQ(r.status, 2) << r.out << log;
  EXPECT_EQ(Count(log, kAccessWarning), 1u) << log;
  EXPECT_NE(log.find("Completed with 1 error(s)."), std::string::npos) << log;
  const std::string back = home + "/restored/Mine";
  EXPECT_NE(r.out.find("kestrum: Restore: 1 errors, into " + back + "\n"), std::string::npos) << r.out;
  for (const auto& [rel, mode] : {std::pair{"plain.txt", 0644}, {"private/inside.txt", 0600}}) {
    struct stat st;
    ASSERT_EQ(lstat((back + "/" + rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_mode & 07777, mode_t(mode)) << rel;
    EXPECT_EQ(st.st_uid, uid) << rel;
  }
  EXPECT_EQ(Xattr(back + "/tagged/inherits.txt", "system.posix_acl_access"),
            Xattr(mine + "/tagged/inherits.txt", "system.posix_acl_access"));
}

// The user's own folders come back with their modes, though the privileges are missing.
TEST_F(KestrumUnprivileged, TheUsersOwnFoldersKeepTheirModes) {
  const RunResult seeded = AsUser({"--seed", home + "/seed.txt"});
  ASSERT_EQ(seeded.status, 0) << seeded.out;
  for (const char* doc : {"Back up", "Restore"}) {
    const RunResult r = AsUser({"--run", home + "/docs/" + doc + ".krun"});
    ASSERT_NE(r.status, 1) << r.out << RunLog(ours);
  }
  const std::string back = home + "/restored/Mine";
  for (const auto& [rel, mode] : {std::pair{"private", 0700}, {"shared", 01777}, {"tagged", 0750}}) {
    struct stat st;
    ASSERT_EQ(lstat((back + "/" + rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_mode & 07777, mode_t(mode)) << rel;
    EXPECT_EQ(st.st_uid, uid) << rel;
  }
}

// A read-only folder of the user's keeps its files: it stays writable while they
// are restored into it and becomes read-only at its end.
TEST_F(KestrumUnprivileged, AReadOnlyFolderKeepsItsFiles) {
  const std::string folder = mine + "/read only folder";
  WriteFile(folder + "/kept.txt", "kept\n");
  WriteFile(folder + "/inner/deeper.txt", "deeper\n");
  for (const std::string& p : {folder, folder + "/kept.txt", folder + "/inner", folder + "/inner/deeper.txt"})
    ASSERT_EQ(lchown(p.c_str(), uid, gid), 0) << p;
  ASSERT_EQ(chmod((folder + "/inner").c_str(), 0555), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  const RunResult seeded = AsUser({"--seed", home + "/seed.txt"});
  ASSERT_EQ(seeded.status, 0) << seeded.out;
  RunResult r = AsUser({"--run", home + "/docs/Back up.krun"});
  EXPECT_EQ(r.status, 2) << r.out << RunLog(ours);  // the access warning
  fs::remove(ours + "/run.log");
  r = AsUser({"--run", home + "/docs/Restore.krun"});
  const std::string log = RunLog(ours);
  EXPECT_EQ(r.status, 2) << r.out << log;
  EXPECT_NE(log.find("Completed with 1 error(s)."), std::string::npos) << log;  // the access warning only
  EXPECT_EQ(Count(log, kAccessWarning), 1u) << log;
  const std::string back = home + "/restored/Mine/read only folder";
  EXPECT_EQ(ReadFile(back + "/kept.txt"), "kept\n");
  EXPECT_EQ(ReadFile(back + "/inner/deeper.txt"), "deeper\n");
  for (const char* rel : {"", "/inner"}) {
    struct stat st;
    ASSERT_EQ(lstat((back + rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_mode & 07777, 0555u) << rel;
  }
}

}  // namespace
