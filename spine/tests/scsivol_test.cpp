// SCSI drive letters, volumes and rescans over the fake adapter.
#include "scsi_fixture.h"

using scsitest::device;

// ---- PC drive number (ASPI disk information) ----

TEST_F(ScsiTest, PCDriveNumber) {
  ScsiDeviceSpec cd = device(0, 2, 5, "CD");
  cd.pcDrive = 4;
  fake.devices = {cd};
  int user = openAt(true, 2);
  ScsiTransData req;
  req.user = user;
  EXPECT_EQ(ScsiGetPCDriveNum(user, &req), 0);
  EXPECT_EQ(req.pcDrive, 4);
  EXPECT_EQ(req.srbStatus, kAspiCompleted);
  // Nobody at target 3.
  int empty = userAt(0, 3);
  ASSERT_EQ(ScsiOpen(empty, 0), 0);
  req = ScsiTransData{};
  EXPECT_EQ(ScsiGetPCDriveNum(empty, &req), kScsiNoDevice);
  EXPECT_EQ(req.pcDrive, 0);
  // A transaction under way: refused at once.
  gScsi.users[user].inTransaction.store(1);
  EXPECT_EQ(ScsiGetPCDriveNum(user, &req), kScsiUserBusy);
  EXPECT_EQ(req.result, kScsiUserBusy);
  gScsi.users[user].inTransaction.store(0);
}

TEST_F(ScsiTest, PCDriveNumberNeverCompletingTimesOut) {
  ScsiDeviceSpec cd = device(0, 2, 5, "CD");
  cd.diskInfoNever = true;
  fake.devices = {cd};
  int user = openAt(true, 2);
  struct Case {
    int32_t timeout;
    uint64_t waited;
  };
  // The wait is the request's, never less than 300 s (on the test clock).
  for (const Case& c : {Case{0, 300000}, Case{600000, 600000}}) {
    SCOPED_TRACE(c.timeout);
    ScsiTransData req;
    req.user = user;
    req.timeout = c.timeout;
    uint64_t before = ScsiClockNow();
    EXPECT_EQ(ScsiGetPCDriveNum(user, &req), kScsiTimeout);
    uint64_t waited = ScsiClockNow() - before;
    EXPECT_GE(waited, c.waited);
    EXPECT_LT(waited, c.waited + 1000);
    EXPECT_EQ(req.result, kScsiTimeout);
    EXPECT_EQ(req.srbStatus, kAspiPending);
    EXPECT_EQ(gScsi.users[user].inTransaction.load(), 0);
  }
}

TEST_F(ScsiTest, PCDriveNumberOnlyUnderAspi) {
  fake.devices = {device(0, 2, 5, "CD")};
  int user = openAt(false, 2);
  ScsiTransData req;
  req.user = user;
  long failures = DebugCount();
  EXPECT_EQ(ScsiGetPCDriveNum(user, &req), kScsiNoTransport);
  EXPECT_EQ(DebugCount(), failures + 1);
}
