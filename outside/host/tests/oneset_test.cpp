// One storage set, one holder: a backup and a restore of one set given together run
// one after the other; two programs (two settings folders) backing up into one set at
// once: one is refused, and the set restores.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "footing/footing.h"
#include "hosttest.h"
#include "kestrumrun.h"
#include "treediff.h"

namespace {

constexpr int kRunMs = 100000;  // a run's bound, for a slow sanitized build on a busy machine
constexpr int kRounds = 20;

// A small tree in a temporary folder, a seed file for the set "Shared" and kestrum
// run on the settings folder there.
class OneSet : public testing::Test {
 protected:
  TempFolder t;
  const std::string src = t.path + "/src", settings = t.path + "/settings", restored = t.path + "/restored";

  void SetUp() override {
    for (int i = 0; i < 4; ++i) WriteFile(src + "/d" + std::to_string(i % 2) + "/f" + std::to_string(i), "file " + std::to_string(i) + "\n");
    WriteFile(t.path + "/seed.txt", "set name = Shared\nset file = " + t.path + "/set/Shared.kbf\nsource folder = " + src +
                                        "\nbackup name = Back up\nrestore name = Restore\nrestore folder = " + restored +
                                        "\ndocuments = " + t.path + "/docs\nverify = no\n");
    fs::create_directories(t.path + "/set");
    const RunResult r = Kestrum(settings, {"--seed", t.path + "/seed.txt"});
    ASSERT_EQ(r.status, 0) << r.out;
  }
  RunResult Kestrum(const std::string& folder, std::vector<std::string> args) {
    args.insert(args.begin(), {"--settings", folder});
    return RunKestrum(args, t.path, {"TZ=NPT-5:45"}, kRunMs);
  }
  // Round's change: one file rewritten, one added.
  void Change(int round) {
    WriteFile(src + "/d0/f0", "round " + std::to_string(round) + "\n");
    WriteFile(src + "/d1/new" + std::to_string(round), std::string(size_t(100 + round), char('a' + round % 26)));
  }
  std::set<std::string> Restored() const {
    std::set<std::string> out;
    if (fs::exists(restored))
      for (const auto& e : fs::directory_iterator(restored)) out.insert(e.path().filename().string());
    return out;
  }
  // The folder a restore made since before, or "".
  std::string Made(const std::set<std::string>& before) const {
    for (const std::string& n : Restored())
      if (!before.count(n)) return restored + "/" + n;
    return "";
  }
};

// The restore waits for the backup given before it, then gives exactly its snapshot.
TEST_F(OneSet, ABackupAndARestoreGivenTogetherRunInTurn) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Change(round);
    const std::set<std::string> before = Restored();
    const RunResult r = Kestrum(settings, {"--run", t.path + "/docs/Back up.krun", t.path + "/docs/Restore.krun"});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_NE(r.out.find("kestrum: Restore: done"), std::string::npos) << r.out;
    // The backup started first; the restore after it had ended.
    ASSERT_LT(r.out.find("started Back up"), r.out.find("started Restore")) << r.out;
    const std::string made = Made(before);
    ASSERT_FALSE(made.empty()) << r.out;
    ASSERT_EQ(Differences(src, made), std::vector<std::string>{}) << r.out;
  }
}

// A second program's backup into a set another holds is refused and leaves it whole;
// two backups at once: each round one at least goes through, a refused one fails
// cleanly, and the set restores the tree.
TEST_F(OneSet, TwoProgramsBackingUpIntoOneSetNeverShareIt) {
  // A second settings folder, the same scripts and set, as another user's program.
  const std::string second = t.path + "/settings2";
  fs::copy(settings, second, fs::copy_options::recursive);
  const std::string backup = t.path + "/docs/Back up.krun";
  const std::string inUse = "the storage set is in use by another program";
  {
    TFile held;
    const TFileLoc set(TString::FromUtf8(t.path + "/set/Shared.kbf"));
    ASSERT_EQ(held.Open(&set, kFileReadWrite), 0);
    const std::string bytes = ReadFile(t.path + "/set/Shared.kbf");
    const RunResult r = Kestrum(second, {"--run", backup});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(inUse), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(t.path + "/set/Shared.kbf"), bytes);
  }
  int refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Change(round);
    RunResult one, two;
    std::thread other([&] { two = Kestrum(second, {"--run", backup}); });
    one = Kestrum(settings, {"--run", backup});
    other.join();
    for (const RunResult* r : {&one, &two}) {
      EXPECT_TRUE(r->status == 0 || (r->status == 1 && r->out.find(inUse) != std::string::npos)) << r->out;
      refused += r->status == 1;
    }
    ASSERT_TRUE(one.status == 0 || two.status == 0) << one.out << two.out;
  }
  RecordProperty("refused", refused);
  // The last backup holds the tree as it is now.
  const RunResult again = Kestrum(settings, {"--run", backup});
  ASSERT_EQ(again.status, 0) << again.out;
  const std::set<std::string> before = Restored();
  const RunResult r = Kestrum(settings, {"--run", t.path + "/docs/Restore.krun"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Differences(src, Made(before)), std::vector<std::string>{});
}

}  // namespace
