// Damage to a tape set through the program, each case against a tgtd of its own
// (outside/scsi/tests/tgtd_fixture.sh `changer DIR N MIB`: a changer of four slots, N
// of them holding blank tapes of MIB MiB, and its drive). The unattended wait for a
// medium is one minute ('MdWt' 1).
// - No blank tape left: the backup's wait ends with an error naming the member; the
//   files wholly on the two members it wrote are recorded and restore before any
//   other backup; with blank tapes put in, the next backup sends the rest.
// - The tape of the second member taken out of the changer during a restore: the
//   wait ends, that member's files are named as not restored, the others restore.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <regex>
#include <set>
#include <thread>

#include "bench/treegen.h"
#include "hosttest.h"
#include "kestrumrun.h"
#include "setcalls.h"
#include "treediff.h"

namespace {

constexpr int kRunMs = 600000;  // a run's bound: tapes over iSCSI in a sanitized build on a busy machine

// The files ("/a/b") of the sessions in the tape set of catalog whose records meet the
// set's addresses that member (an index) holds; folders (in src) left out.
std::set<std::string> MemberFiles(const std::string& catalog, int32_t member, const std::string& src) {
  std::set<std::string> out;
  SetCalls calls(catalog, false);
  EXPECT_EQ(calls.opened, 0);
  ModuleData* set = calls.set;
  uint32_t missing = 0;
  uint64_t start = 0, end = 0;
  EXPECT_EQ(set->send("RVRg"_fc, member, &missing, &start, &end), 0);
  for (int32_t i = 0, n = int32_t(set->send("RSCt"_fc, 1)); i < n; ++i) {
    TDate date;
    ModuleData* tree = nullptr;
    EXPECT_EQ(set->send("RSEn"_fc, i, &date), 0);
    EXPECT_EQ(set->send("RSRq"_fc, &date, intptr_t(1), &tree, 1), 0);
    if (const TreeNodes* t = tree ? TreeOf(tree) : nullptr) {
      t->Walk(0, [&](int32_t f) {
        if (f <= 0) return;
        const uint64_t pos = t->Wide(f, treefmt::kPosition), len = t->Wide(f, treefmt::kLength);
        const std::string path = NodeLinuxPath(t, f);
        if (pos < end && (len ? pos + len > start : pos >= start) && !fs::is_directory(src + path)) out.insert(path);
      });
    }
    set->send("RSRe"_fc, &date, intptr_t(1));
  }
  return out;
}

class TapeDamage : public testing::Test {
 protected:
  TempFolder t;
  const std::string tgtd = t.path + "/tgtd", src = t.path + "/src", settings = t.path + "/settings",
                    catalogFile = t.path + "/set/Tape.kbc", restored = t.path + "/restored/Tape";
  bool started = false;

  int Fixture(const std::string& args) {
    return std::system((std::string(KESTRUM_TGTD_SCRIPT) + " " + args + " >/dev/null").c_str());
  }
  // Updates tgtd's changer (LUN 2) with params: tgtadm's status.
  int Changer(const std::string& params) {
    std::string control = ReadFile(tgtd + "/control");
    control.erase(control.find_last_not_of('\n') + 1);
    return std::system(("tgtadm -C " + control + " --lld iscsi --mode logicalunit --op update --tid 1 --lun 2 --params " +
                        params + " >/dev/null")
                           .c_str());
  }
  RunResult Kestrum(std::vector<std::string> args) {
    args.insert(args.begin(), {"--settings", settings});
    return RunKestrum(args, t.path, {"TZ=NPT-5:45"}, kRunMs);
  }
  RunResult Operation(const std::string& keys) {
    const std::string path = t.path + "/operation.krun";
    WriteFile(path, "kestrum operation 1\nset = Tape\n" + keys);
    return Kestrum({"--run", path});
  }
  // Restores the snapshot (latest, or a session's local time) into a new folder, the
  // set's folder then being restored.
  RunResult Restore(const std::string& snapshot) {
    fs::create_directories(t.path + "/restored");
    return Operation("operation = restore\nsnapshot = " + snapshot + "\ndestination = " + t.path +
                     "/restored\nmode = new folder\n");
  }

  // A changer with tapes blank tapes of mib MiB, a tree of bytes in files files made
  // from seed, and a tape set seeded to back it up.
  void Start(int tapes, int mib, uint64_t seed, uint64_t bytes, unsigned files) {
    setenv("TZ", "NPT-5:45", 1);
    tzset();
    ASSERT_EQ(Fixture("changer " + tgtd + " " + std::to_string(tapes) + " " + std::to_string(mib)), 0);
    started = true;
    fs::create_directories(settings);
    fs::copy_file(tgtd + "/settings/scsi.txt", settings + "/scsi.txt");
    WriteFile(settings + "/drives.txt", "changer 2 = Tape 4\n");
    WriteFile(settings + "/options.txt", "MdWt 1\n");
    bench::TreeSpec spec;
    spec.seed = seed;
    spec.bytes = bytes;
    spec.files = files;
    bench::TreeFacts facts;
    std::string what;
    ASSERT_EQ(bench::GenerateTree(src, spec, &facts, &what), 0) << what;
    fs::create_directories(t.path + "/set");
    WriteFile(t.path + "/seed.txt", "set name = Tape\nset kind = tape\nset file = " + catalogFile +
                                        "\nsource folder = " + src +
                                        "\nbackup name = Back up\nrestore name = Restore\nrestore folder = " +
                                        t.path + "/restored\ndocuments = " + t.path + "/docs\n");
    const RunResult r = Kestrum({"--seed", t.path + "/seed.txt"});
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // Puts a blank tape of mib MiB with barcode tag in the changer's empty slot at address.
  void AddTape(int address, const std::string& tag, int mib) {
    const std::string image = tgtd + "/media/" + tag;
    ASSERT_EQ(std::system(("tgtimg --op new --device-type tape --barcode " + tag + " --size " + std::to_string(mib) +
                           " --type data --file " + image + " >/dev/null")
                              .c_str()),
              0);
    ASSERT_EQ(Changer("element_type=2,address=" + std::to_string(address) + ",barcode=" + tag + ",sides=1"), 0);
  }
  void TearDown() override {
    if (started) Fixture("stop " + tgtd);
  }
};

TEST_F(TapeDamage, NoBlankTapeLeftEndsTheWaitNamingTheMemberAndTheMembersWrittenRestore) {
  // Two tapes of 10 MiB for a tree of 24 MiB whose random half grows under the
  // compression: the third member finds no blank tape. Its largest file (a quarter,
  // random) fits on a tape, so the second member holds files of its own whole.
  ASSERT_NO_FATAL_FAILURE(Start(2, 10, 59, 24u << 20, 200));
  const auto begun = std::chrono::steady_clock::now();
  RunResult r = Kestrum({"--run", t.path + "/docs/Back up.krun"});
  const auto waited = std::chrono::steady_clock::now() - begun;
  ASSERT_TRUE(r.finished) << "the backup did not end in time";
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_GE(waited, std::chrono::minutes(1));
  EXPECT_LT(waited, std::chrono::minutes(5));
  EXPECT_NE(r.out.find("kestrum: Back up: src / Tape: failed (error -216)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("kestrum:   Device error on member 3 of Tape (error -216)."), std::string::npos) << r.out;

  Catalog c;
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(catalogFile, &c, false));
  ASSERT_EQ(c.sessions.size(), 1u);
  ASSERT_EQ(c.members, 2);
  EXPECT_NE(c.media[0], c.media[1]);
  EXPECT_TRUE(c.snapshots.empty());  // a failed backup saves none

  // The failed run recorded the files its two members hold whole, the second's own
  // among them.
  std::set<std::string> recorded;
  for (const std::string& f : c.files[0])
    if (!fs::is_directory(src + f)) recorded.insert(f);
  const std::set<std::string> first = MemberFiles(catalogFile, 0, src), second = MemberFiles(catalogFile, 1, src);
  EXPECT_FALSE(first.empty());
  std::set<std::string> onSecondOnly;
  std::set_difference(second.begin(), second.end(), first.begin(), first.end(),
                      std::inserter(onSecondOnly, onSecondOnly.end()));
  EXPECT_FALSE(onSecondOnly.empty());
  std::set<std::string> written = first;
  written.insert(second.begin(), second.end());
  EXPECT_EQ(written, recorded);

  // Before another backup, the failed run's session restores: every file it recorded
  // comes back the same, the others are missing, none comes back wrong.
  r = Restore(LocalText(c.sessions[0]));
  ASSERT_TRUE(r.finished) << "the restore did not end in time";
  EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);
  ExpectRestoredOnly(src, restored, recorded);
  fs::remove_all(t.path + "/restored");

  // With blank tapes put in, the next backup sends the rest, and the files the
  // failed run recorded come back from its two members.
  ASSERT_NO_FATAL_FAILURE(AddTape(18, "KST006", 32));
  ASSERT_NO_FATAL_FAILURE(AddTape(19, "KST007", 32));
  r = Kestrum({"--run", t.path + "/docs/Back up.krun"});
  ASSERT_TRUE(r.finished) << "the second backup did not end in time";
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  Catalog after;
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(catalogFile, &after, false));
  ASSERT_EQ(after.sessions.size(), 2u);
  EXPECT_GE(after.members, 3);
  for (const std::string& f : after.files[1]) EXPECT_EQ(recorded.count(f), 0u) << f << " was sent again";
  r = Restore("latest");
  ASSERT_TRUE(r.finished) << "the restore did not end in time";
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  EXPECT_EQ(Differences(src, restored), std::vector<std::string>{});
}

TEST_F(TapeDamage, ATapeTakenOutDuringARestoreLeavesOutItsMembersFiles) {
  // Four tapes of 9 MiB for 24 MiB that hardly compress: three members, the last
  // also holding the state information.
  ASSERT_NO_FATAL_FAILURE(Start(4, 9, 60, 24u << 20, 200));
  RunResult r = Kestrum({"--run", t.path + "/docs/Back up.krun"});
  ASSERT_TRUE(r.finished) << "the backup did not end in time";
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  Catalog c;
  ASSERT_NO_FATAL_FAILURE(ReadCatalog(catalogFile, &c, false));
  ASSERT_EQ(c.sessions.size(), 1u);
  ASSERT_EQ(c.members, 3);

  // Blank tapes are taken in slot order: the first member's tape is KST002 (slot 16),
  // the second's KST003 (slot 17). Once the restore opens the first, the second is
  // taken out of its slot.
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK), ended = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(ended, 0);
  ASSERT_GE(inotify_add_watch(watch, (tgtd + "/media/KST002").c_str(), IN_OPEN), 0);
  bool taken = false;
  std::thread remover([&] {
    pollfd fds[2] = {{watch, POLLIN, 0}, {ended, POLLIN, 0}};
    if (poll(fds, 2, kRunMs) > 0 && (fds[0].revents & POLLIN))
      taken = Changer("element_type=2,address=17,clear_slot=1") == 0;
  });
  r = Restore(LocalText(c.sessions[0]));
  const uint64_t one = 1;
  EXPECT_EQ(write(ended, &one, sizeof one), ssize_t(sizeof one));
  remover.join();
  close(watch);
  close(ended);
  ASSERT_TRUE(r.finished) << "the restore did not end in time";
  ASSERT_TRUE(taken) << "the tape was not taken out during the restore";

  // The second member's files are named, each once; everything else is restored,
  // the third member's files too.
  const std::set<std::string> lost = MemberFiles(catalogFile, 1, src), third = MemberFiles(catalogFile, 2, src);
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("kestrum: restore of Tape: " + std::to_string(lost.size() + 1) + " errors\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("kestrum:   Device error on member 2 of Tape (error -216).\n"), std::string::npos) << r.out;
  std::multiset<std::string> named;
  static const std::regex line("The backed-up data of .*\\\\src(\\\\.*) lies on a member that was given up");
  const std::string log = RunLog(settings);
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    std::string path = (*it)[1];
    std::replace(path.begin(), path.end(), '\\', '/');
    named.insert(path);
  }
  EXPECT_EQ(named, std::multiset<std::string>(lost.begin(), lost.end())) << log;
  EXPECT_FALSE(std::includes(lost.begin(), lost.end(), third.begin(), third.end()));
  for (const std::string& l : Differences(src, restored)) {
    ASSERT_TRUE(l.starts_with("missing ")) << l;
    const std::string path = "/" + l.substr(8);
    EXPECT_TRUE(lost.count(path) || fs::is_directory(src + path)) << l;
  }
  for (const std::string& f : lost) EXPECT_FALSE(fs::exists(restored + f)) << f;
}

}  // namespace
