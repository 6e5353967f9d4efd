// Stopping and starting services through the stand-in's service manager.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "hostio/internal.h"
#include "hostio/runtime.h"
#include "windows/winsvc.h"
#include "windows/winsys.h"

using namespace hostio;

namespace {

// A clock that moves past the longest wait each time it is read, so every
// wait ends at once.
std::atomic<uint64_t> gNow{1000};
uint64_t SteppingClock() { return gNow.fetch_add(10001); }

// A service whose stop-pending reports follow a script of check points.
class ScriptedService : public WinService {
 public:
  std::vector<DWORD> checkPoints;  // one query each while pending; then stopped
  DWORD waitHint = 3000;
  bool controlOk = true, startOk = true;
  int failQueryAt = -1;  // this query (counted from 0) fails
  int queries = 0, controls = 0, starts = 0;

  bool Control(DWORD control, SERVICE_STATUS* st, DWORD* error) override {
    ++controls;
    if (!controlOk || control != SERVICE_CONTROL_STOP) {
      *error = 1052;
      return false;
    }
    Fill(st, 0);
    return true;
  }
  bool Query(SERVICE_STATUS* st, DWORD* error) override {
    if (queries++ == failQueryAt) {
      *error = 6;
      return false;
    }
    Fill(st, size_t(queries - 1));
    return true;
  }
  bool Start(DWORD* error) override {
    ++starts;
    if (!startOk) *error = 1058;
    return startOk;
  }

 private:
  void Fill(SERVICE_STATUS* st, size_t i) {
    *st = SERVICE_STATUS{};
    bool pending = i < checkPoints.size();
    st->dwCurrentState = pending ? SERVICE_STOP_PENDING : SERVICE_STOPPED;
    st->dwCheckPoint = pending ? checkPoints[i] : 0;
    st->dwWaitHint = waitHint;
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WinSetClock(SteppingClock);
    WinServiceInstall(u"MacFile", &svc_);
  }
  void TearDown() override {
    WinServiceInstall(u"MacFile", nullptr);
    WinSetClock(nullptr);
    SetNT(true);
  }
  static void SetNT(bool nt) {
    if (nt) WinSetVersion(VER_PLATFORM_WIN32_NT, 5, 0, 2195);
    else WinSetVersion(VER_PLATFORM_WIN32_WINDOWS, 4, 10, 2222);
    TRunTimeLinking facts;
  }
  ScriptedService svc_;
  TPCString name_{u"macfile"};
};

TEST_F(ServiceTest, AnswersMinusOneOn9xAndForWhatCannotBeOpenedOrControlled) {
  SetNT(false);
  EXPECT_EQ(PCStopService(&name_), -1);
  EXPECT_EQ(PCStartService(&name_), -1);
  EXPECT_EQ(svc_.controls + svc_.starts, 0);
  SetNT(true);
  TPCString unknown(u"NoSuchService");
  EXPECT_EQ(PCStopService(&unknown), -1);
  EXPECT_EQ(PCStartService(&unknown), -1);
  svc_.controlOk = false;
  EXPECT_EQ(PCStopService(&name_), -1);
  svc_.startOk = false;
  EXPECT_EQ(PCStartService(&name_), -1);
  svc_.startOk = true;
  EXPECT_EQ(PCStartService(&name_), 0);
  EXPECT_EQ(svc_.starts, 2);
}

TEST_F(ServiceTest, StopWaitsWhileTheCheckPointAdvances) {
  svc_.checkPoints = {1, 2, 3, 4};
  EXPECT_EQ(PCStopService(&name_), 0);
  EXPECT_EQ(svc_.queries, 5);  // four pending reports, then stopped
}

TEST_F(ServiceTest, StopGivesUpOnceTheWaitHintPassesWithoutProgress) {
  svc_.checkPoints.assign(1000, 7);
  svc_.waitHint = 5000;
  uint64_t before = gNow.load();
  EXPECT_EQ(PCStopService(&name_), -1);  // still stopping: not reported as stopped
  EXPECT_EQ(svc_.queries, 2);  // the first stalled report already lies past the hint
  EXPECT_GT(gNow.load() - before, 5000u);
}

TEST_F(ServiceTest, AFailedStatusQueryIsNotTakenForStopped) {
  for (int at : {0, 2}) {
    SCOPED_TRACE(at);
    svc_.queries = 0;
    svc_.checkPoints = {1, 2, 3, 4};
    svc_.failQueryAt = at;
    EXPECT_EQ(PCStopService(&name_), -1);
  }
}

}  // namespace
