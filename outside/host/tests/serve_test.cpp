// SIGTERM to a --serve while the backup it started runs: the backup stops as a user's
// stop would, the batch is summed up, the program quits in order and exits 0, and
// the run log ends the run's entry.
#include <fcntl.h>
#include <unistd.h>

#include "almo/almoskrv.h"
#include "foreman/scripts.h"
#include "hosttest.h"
#include "kestrumrun.h"
#include "mainstore.h"
#include "rawres.h"
#include "spine/tests/kernel_fixture.h"
#include "texts.h"

namespace {

constexpr int kRunMs = 600000;  // a run's bound, for a slow sanitized build on a busy machine

class KestrumServeStop : public KernelTest {
 protected:
  TempFolder t;
  const std::string settings = t.path + "/settings";
  ModuleData* server = nullptr;

  void SetUp() override {
    KernelTest::SetUp();
    server = NewOf(Root());
    Define("TRot"_fc, "ObSv"_fc, ToWord(server));  // as the program's server object
    HostTextsInstall();
    HostRawInstall();
    ASSERT_NO_FATAL_FAILURE(WriteSlowSourceAndSeed(t.path));
    const RunResult r = RunKestrum({"--settings", settings, "--seed", t.path + "/seed.txt"}, t.path, {}, kRunMs);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  void TearDown() override {
    Undefine("TRot"_fc, "ObSv"_fc);
    server->send("Dspo"_fc);
    KernelTest::TearDown();
  }
};

TEST_F(KestrumServeStop, SIGTERMStopsTheBackupItStarted) {
  // A run of the backup script, due since a minute ago, put in the store here.
  std::string why;
  ASSERT_EQ(HostMainStoreOpen(settings, &why), 0) << why;
  ModuleData* store = HostMainStore();
  auto* scripts = FromWord<ModuleData*>(store->send("TSGM"_fc, kScriptsSig));
  auto* schedules = FromWord<ModuleData*>(store->send("TSGM"_fc, "SCDS"_fc));
  ASSERT_NE(scripts, nullptr);
  ASSERT_NE(schedules, nullptr);
  TString doc = TString::FromUtf8(ReadFile(t.path + "/docs/Back up.krun")), message;
  int32_t script = 0;
  ASSERT_EQ(scripts->send("SLdR"_fc, &doc, &script, 0, &message), 0) << message.ToUtf8();
  const int32_t schedule = int32_t(scripts->send("CSDA"_fc, script, kScrSchedule));
  ASSERT_GT(schedule, 0);
  RunInfo once;
  once.kind = kRunOnce;
  once.date.SetToCurrent();
  once.date = TDate::FromFileTime(once.date.ToFileTime() - 60ull * 10000000);
  const int32_t run = int32_t(schedules->send("SkMR"_fc));
  schedules->send("SkSR"_fc, schedule, run, &once);
  schedules->send("SkAR"_fc, schedule, run);
  ASSERT_EQ(HostMainStoreClose(), 0);

  const std::string err = t.path + "/err";
  const RunResult r = RunKestrum({"--settings", settings, "--serve"}, t.path, {"TZ=NPT-5:45"}, kRunMs, false, err,
                                 {"kestrum: started Back up\n"});
  ASSERT_TRUE(r.finished) << r.out;
  EXPECT_EQ(r.status, 0) << r.out << ReadFile(err);
  // Stopped as it began, the backup may have recorded no item yet.
  EXPECT_TRUE(r.out.find("kestrum: stopping the runs under way\nkestrum: Back up: src / S: stopped, ") !=
                  std::string::npos ||
              r.out.find("kestrum: stopping the runs under way\nkestrum: Back up: stopped\n") != std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("kestrum: 0 items done, 0 with errors, 1 failed\nkestrum: stopped (code 0)\n")) << r.out;
  const std::string log = RunLog(settings);
  const size_t start = log.find("Start: Normal backup");
  ASSERT_NE(start, std::string::npos) << log;
  EXPECT_NE(log.find("Stopped by the user.", start), std::string::npos) << log;
}

}  // namespace
