// A tape set through the program against tgtd's changer (the `changer` fixture of
// outside/scsi/tests/tgtd_fixture.sh, made afresh for this program: four blank 64 MiB
// tapes in its slots). A tree larger than a tape is backed up into a seeded tape set,
// each next member on a blank tape the changer loads; the catalog names each member's
// medium; a restore matches the tree, a verify is clean, and a transfer into a file set
// restores the same. KESTRUM_TGTD_CHANGER names the fixture's folder.
#include <cstdlib>
#include <set>

#include "bench/treegen.h"
#include "hosttest.h"
#include "kestrumrun.h"
#include "setcalls.h"
#include "treediff.h"

namespace {

constexpr int kRunMs = 1800000;  // a run's bound: tapes over iSCSI in a sanitized build on a busy machine

class TapeSetEndToEnd : public testing::Test {
 protected:
  TempFolder t;
  const std::string src = t.path + "/src", settings = t.path + "/settings", catalogFile = t.path + "/set/Tape.kbc",
                    copyFile = t.path + "/copy/Off.kbf";
  int restores = 0;

  RunResult Kestrum(std::vector<std::string> args) {
    args.insert(args.begin(), {"--settings", settings});
    return RunKestrum(args, t.path, {"TZ=NPT-5:45"}, kRunMs);
  }
  RunResult Run(const std::string& document) { return Kestrum({"--run", document}); }
  RunResult Operation(const std::string& keys) {
    const std::string path = t.path + "/operation.krun";
    WriteFile(path, "kestrum operation 1\n" + keys);
    return Run(path);
  }
  // The snapshot of set made by the session of date, restored into a new folder: its path.
  std::string RestoreOf(const std::string& set, const TDate& date) {
    const std::string into = t.path + "/restores/" + std::to_string(++restores);
    fs::create_directories(into);
    const RunResult r = Operation("operation = restore\nset = " + set + "\nsnapshot = " + LocalText(date) +
                                  "\ndestination = " + into + "\nmode = new folder\n");
    EXPECT_TRUE(r.finished) << "the restore of " << set << " did not end in time";
    EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);
    return into + "/" + set;
  }

  void SetUp() override {
    setenv("TZ", "NPT-5:45", 1);
    tzset();
    const char* fixture = std::getenv("KESTRUM_TGTD_CHANGER");
    ASSERT_TRUE(fixture && *fixture) << "KESTRUM_TGTD_CHANGER is not set: the tgtd changer fixture did not run";
    const std::string scsi = std::string(fixture) + "/settings/scsi.txt";
    ASSERT_TRUE(fs::is_regular_file(scsi)) << scsi << " is missing: tgtd did not start";
    fs::create_directories(settings);
    fs::copy_file(scsi, settings + "/scsi.txt");
    // tgtd's changer (LUN 2) does not name its drive (LUN 4).
    WriteFile(settings + "/drives.txt", "changer 2 = Tape 4\n");

    bench::TreeSpec spec;
    spec.seed = 59;
    spec.bytes = 150u << 20;
    spec.files = 1200;
    bench::TreeFacts facts;
    std::string what;
    ASSERT_EQ(bench::GenerateTree(src, spec, &facts, &what), 0) << what;
    fs::create_directories(t.path + "/set");
    fs::create_directories(t.path + "/copy");
    WriteFile(t.path + "/seed.txt", "set name = Tape\nset kind = tape\nset file = " + catalogFile +
                                        "\nsource folder = " + src +
                                        "\nbackup name = Back up\nrestore name = Restore\nrestore folder = " +
                                        t.path + "/restored\ndocuments = " + t.path +
                                        "/docs\ntransfer name = Send off\ntransfer set name = Off\n"
                                        "transfer set file = " + copyFile + "\n");
    const RunResult r = Kestrum({"--seed", t.path + "/seed.txt"});
    ASSERT_EQ(r.status, 0) << r.out;
  }
};

TEST_F(TapeSetEndToEnd, BacksUpAcrossTapesRestoresVerifiesAndTransfers) {
  RunResult r = Run(t.path + "/docs/Back up.krun");
  ASSERT_TRUE(r.finished) << "the backup did not end in time";
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);

  // More than one tape, each member on a medium of its own.
  Catalog c;
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(catalogFile, &c, false));
  ASSERT_EQ(c.sessions.size(), 1u);
  EXPECT_GE(c.members, 2);
  ASSERT_EQ(c.media.size(), size_t(c.members));
  for (int32_t i = 0; i < c.members; ++i) EXPECT_FALSE(c.media[size_t(i)].empty()) << "member " << i;
  EXPECT_EQ(std::set<std::string>(c.media.begin(), c.media.end()).size(), c.media.size());

  EXPECT_EQ(Differences(src, RestoreOf("Tape", c.sessions[0])), std::vector<std::string>{});

  r = Run(t.path + "/docs/Tape verify.krun");
  ASSERT_TRUE(r.finished) << "the verify did not end in time";
  EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);
  EXPECT_NE(r.out.find("kestrum: verify of Tape: done\n"), std::string::npos) << r.out;

  r = Run(t.path + "/docs/Send off.krun");
  ASSERT_TRUE(r.finished) << "the transfer did not end in time";
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  Catalog off;
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(copyFile, &off));
  ASSERT_EQ(off.sessions, c.sessions);
  EXPECT_EQ(off.files, c.files);
  EXPECT_EQ(Differences(src, RestoreOf("Off", off.sessions[0])), std::vector<std::string>{});
}

}  // namespace
