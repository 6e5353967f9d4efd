// A check condition mid-write through the program (kestrum_faketape: the program on the
// transport's fake, a changer of six blank tapes whose drive fails a write on cue and
// warns of the tape's end after 4 MiB): the write error is reported, the backup goes on
// with the next tape, and what it backed up restores.
// The fault comes on the run's first member, new when the run asked for it: that tape
// keeps what the drive took, ended by a mark, and is set aside; the member is begun
// again on the next tape.
#include <cstdlib>
#include <set>

#include "bench/treegen.h"
#include "faketapes.h"
#include "hosttest.h"
#include "kestrumrun.h"
#include "setcalls.h"
#include "treediff.h"

namespace {

constexpr int kRunMs = 600000;  // a run's bound on a busy machine
constexpr int kRecord = 65536;  // the fake port's largest transfer: a record's bytes

// A tape's records: their lengths, -1 for a mark.
std::vector<int> Layout(const FakeSlot& slot) {
  std::vector<int> out;
  for (const FakeRecord& r : slot.tape) out.push_back(r.mark ? -1 : int(r.data.size()));
  return out;
}
// The member index its media header (the first record) names.
int32_t MemberOf(const FakeSlot& slot) {
  if (slot.tape.empty() || slot.tape[0].data.size() < 36) return -1;
  const uint8_t* b = slot.tape[0].data.data() + 32;  // big-endian, MEDIAHEADER.md
  return int32_t(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
}

class TapeFault : public testing::Test {
 protected:
  // The tree backed up and the data bytes on a tape past which writes warn.
  uint64_t seed = 59, treeBytes = 10u << 20, warnBytes = 4u << 20;
  unsigned treeFiles = 150;
  TempFolder t;
  const std::string src = t.path + "/src", settings = t.path + "/settings", catalogFile = t.path + "/set/Tape.kbc",
                    tapes = t.path + "/tapes.bin", restored = t.path + "/restored/Tape";

  // failWrite: the n-th WRITE(6) of this run fails with a medium error.
  RunResult Kestrum(std::vector<std::string> args, int failWrite = 0) {
    args.insert(args.begin(), {"--settings", settings});
    return RunKestrum(args, t.path,
                      {"TZ=NPT-5:45", "KESTRUM_FAKE_TAPES=" + tapes, "KESTRUM_FAKE_SLOTS=6",
                       "KESTRUM_FAKE_WARN=" + std::to_string(warnBytes),
                       "KESTRUM_FAKE_FAIL_WRITE=" + std::to_string(failWrite)},
                      kRunMs);
  }
  RunResult Backup(int failWrite = 0) { return Kestrum({"--run", t.path + "/docs/Back up.krun"}, failWrite); }
  // The tapes after the runs, each slot's.
  std::vector<FakeSlot> Tapes() {
    std::vector<FakeSlot> slots;
    EXPECT_TRUE(FakeTapesRead(tapes, &slots)) << tapes;
    return slots;
  }
  // The latest snapshot restored into a new folder, checked against the source.
  void RestoresWhole() {
    fs::create_directories(t.path + "/restored");
    WriteFile(t.path + "/restore.krun", "kestrum operation 1\noperation = restore\nset = Tape\nsnapshot = latest\n"
                                        "destination = " + t.path + "/restored\nmode = new folder\n");
    const RunResult r = Kestrum({"--run", t.path + "/restore.krun"});
    ASSERT_TRUE(r.finished) << "the restore did not end in time";
    ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
    EXPECT_EQ(Differences(src, restored), std::vector<std::string>{});
  }

  void SetUp() override {
    setenv("TZ", "NPT-5:45", 1);
    tzset();
    fs::create_directories(settings);
    bench::TreeSpec spec;
    spec.seed = seed;
    spec.bytes = treeBytes;
    spec.files = treeFiles;
    bench::TreeFacts facts;
    std::string what;
    ASSERT_EQ(bench::GenerateTree(src, spec, &facts, &what), 0) << what;
    WriteFile(settings + "/options.txt", "MdWt 1\n");
    fs::create_directories(t.path + "/set");
    WriteFile(t.path + "/seed.txt", "set name = Tape\nset kind = tape\nset file = " + catalogFile +
                                        "\nsource folder = " + src +
                                        "\nbackup name = Back up\nrestore name = Restore\nrestore folder = " +
                                        t.path + "/restored\ndocuments = " + t.path + "/docs\n");
    const RunResult r = Kestrum({"--seed", t.path + "/seed.txt"});
    ASSERT_EQ(r.status, 0) << r.out;
  }
};

TEST_F(TapeFault, AWriteFaultIsReportedItsTapeSetAsideAndTheRunGoesOnWithTheNext) {
  // The twentieth record of the run fails: the header is the first.
  RunResult r = Backup(20);
  ASSERT_TRUE(r.finished) << "the backup did not end in time";
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("kestrum: Back up: src / Tape: 1 errors, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("kestrum:   Can't write member 1 of Tape at 1152 KB (error -1108).\n"), std::string::npos)
      << r.out;

  // The first tape keeps what the drive took, ended by a mark; member 1 again on the
  // next tape, and each member after on a tape of its own.
  Catalog c;
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(catalogFile, &c, false));
  ASSERT_EQ(c.sessions.size(), 1u);
  ASSERT_GE(c.members, 2);
  const std::vector<FakeSlot> slots = Tapes();
  ASSERT_EQ(slots.size(), 6u);
  std::vector<int> expected{512, -1};
  expected.insert(expected.end(), 18, kRecord);
  expected.push_back(-1);
  EXPECT_EQ(Layout(slots[0]), expected);
  EXPECT_EQ(MemberOf(slots[0]), 0);
  for (int32_t i = 0; i < c.members; ++i) EXPECT_EQ(MemberOf(slots[size_t(i) + 1]), i) << "tape " << i + 1;
  for (size_t i = size_t(c.members) + 1; i < slots.size(); ++i) EXPECT_EQ(Layout(slots[i]), std::vector<int>{});
  ASSERT_NO_FATAL_FAILURE(RestoresWhole());
}

// Files whose data goes on from one tape onto the next: the tape that warns of its end
// ends its member inside a file's run, which the next member begins again. The
// backup's compare finds nothing changed, a verify of the set finds every file, a
// restore matches the source; a byte changed on the second tape is found by a restore.
class TapeSpan : public TapeFault {
 protected:
  TapeSpan() {
    treeBytes = 24u << 20;
    treeFiles = 200;
    warnBytes = 9u << 20;
  }
};

TEST_F(TapeSpan, AFileGoingOnToTheNextTapeComparesEqualAndADamagedByteThereIsFound) {
  RunResult r = Backup();
  ASSERT_TRUE(r.finished) << "the backup did not end in time";
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  EXPECT_EQ(RunLog(settings).find("has changed"), std::string::npos) << RunLog(settings);
  Catalog c;
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(catalogFile, &c, false));
  ASSERT_EQ(c.sessions.size(), 1u);
  ASSERT_GE(c.members, 3);
  WriteFile(t.path + "/verify.krun", "kestrum operation 1\noperation = verify\nset = Tape\n");
  r = Kestrum({"--run", t.path + "/verify.krun"});
  ASSERT_TRUE(r.finished) << "the verify did not end in time";
  EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);
  ASSERT_NO_FATAL_FAILURE(RestoresWhole());

  // A byte in the middle of the second member's tape changed: the file that holds it
  // is found damaged, the others restore.
  std::vector<FakeSlot> slots = Tapes();
  FakeSlot* second = nullptr;
  for (FakeSlot& s : slots)
    if (MemberOf(s) == 1) second = &s;
  ASSERT_NE(second, nullptr);
  ASSERT_GT(second->tape.size(), 10u);
  FakeRecord& record = second->tape[second->tape.size() / 2];
  ASSERT_EQ(record.data.size(), size_t(kRecord));
  record.data[kRecord / 2] ^= 0x55;
  ASSERT_TRUE(FakeTapesWrite(tapes, slots));
  const std::string before = RunLog(settings);
  fs::remove_all(t.path + "/restored");
  fs::create_directories(t.path + "/restored");
  r = Kestrum({"--run", t.path + "/restore.krun"});
  ASSERT_TRUE(r.finished) << "the restore did not end in time";
  EXPECT_EQ(r.status, 2) << r.out;
  const std::string log = RunLog(settings);
  EXPECT_NE(log.find("The backed-up data of ", before.size()), std::string::npos) << log;
  const std::vector<std::string> differences = Differences(src, restored);
  EXPECT_EQ(differences.size(), 1u) << testing::PrintToString(differences);
}

}  // namespace
