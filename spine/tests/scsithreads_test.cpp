// SCSI transport across threads: one transaction per user at a time, and
// different users at once.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "scsi_fixture.h"

namespace {

// Holds every command inside the device until released.
class GateBackend : public ScsiFakeBackend {
 public:
  void Execute(ScsiCommand* cmd) override {
    std::unique_lock<std::mutex> lock(mu);
    // inside counts arrivals and is not lowered again, so WaitInside(2) means two commands have
    // come in, not that two are still there. After 60 s the wait gives up even with the gate
    // closed, so a failing test ends instead of hanging.
    ++inside;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(60), [this] { return open; });
    // Lets go of mu before the base class runs, so that one command does not hold up the others
    // Open has woken.
    lock.unlock();
    ScsiFakeBackend::Execute(cmd);
  }
  bool WaitInside(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return inside >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  std::mutex mu;  // guards inside and open
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
};

const uint8_t kTur[6] = {0, 0, 0, 0, 0, 0};

}  // namespace

class ScsiThreadTest : public ScsiTest {
 protected:
  GateBackend gate;
  void SetUp() override {
    ScsiTest::SetUp();
    gate.ports = fake.ports;
    // From here the gate, not fake, stands behind the transport, so tests put their devices in
    // gate.devices. It has to be in place before ScsiInit looks for devices.
    ScsiSetBackend(&gate);
    scsitest::gNTpt = 1;
    ASSERT_EQ(ScsiInit(1), 0);
  }
};

TEST_F(ScsiThreadTest, OneTransactionPerUser) {
  ASSERT_EQ(ScsiOpen(1, 0), 0);
  int first = 1;
  std::thread t([&] {
    ScsiTransData req;
    req.user = 1;
    req.cdb = kTur;
    first = ScsiTrans(&req, 0);
  });
  ASSERT_TRUE(gate.WaitInside(1));
  ScsiTransData second;
  second.user = 1;
  second.cdb = kTur;
  // The first command is still held at the gate, so user 1 is in a transaction and this call is
  // refused at once; the count of one command below shows that it did not reach the device.
  EXPECT_EQ(ScsiTrans(&second, 0), -305);
  EXPECT_EQ(second.result, -305);
  gate.Open();
  t.join();
  EXPECT_EQ(first, -320);  // nobody at target 0 of the fake
  EXPECT_EQ(gate.Commands().size(), 1u);
  EXPECT_EQ(gScsi.users[1].inTransaction.load(), 0);
}

TEST_F(ScsiThreadTest, TwoUsersAtOnce) {
  gate.devices = {scsitest::device(0, 1, 1, "A"), scsitest::device(0, 2, 1, "B")};
  int results[2] = {1, 1};
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    int user = userAt(0, i + 1);
    ASSERT_EQ(ScsiOpen(user, 0), 0);
    threads[i] = std::thread([&results, i, user] {
      ScsiTransData req;
      req.user = user;
      req.cdb = kTur;
      results[i] = ScsiTrans(&req, 0);
    });
  }
  EXPECT_TRUE(gate.WaitInside(2));  // both inside the device together
  gate.Open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
}

TEST_F(ScsiThreadTest, ReplacedClassHandleClosesWhenTheTransactionEnds) {
  // SetUp has run ScsiInit with no devices, so that state is dropped and built again with the tape
  // in place.
  scsiForget();
  ScsiDeviceSpec tape = scsitest::device(0, 1, 1, "TAPE");
  tape.claimed = true;
  tape.classKind = kScsiClassTape;
  gate.devices = {tape};
  ASSERT_EQ(ScsiInit(1), 0);
  int user = userAt(0, 1);
  ASSERT_NE(user, 0);
  HANDLE classHandle = gScsi.users[user].sinfo->ntDevHandle;
  HANDLE port = scsiPvNTFindPortHandle(0);
  ASSERT_NE(classHandle, nullptr);
  ASSERT_NE(classHandle, port);
  ASSERT_EQ(ScsiOpen(user, 0), 0);
  int result = 1;
  std::thread t([&] {
    ScsiTransData req;
    req.user = user;
    req.cdb = kTur;
    result = ScsiTrans(&req, 0);
  });
  ASSERT_TRUE(gate.WaitInside(1));
  // A handle counts as closed when the call fails with kNtErrInvalidHandle; another error still
  // means an open handle.
  auto alive = [](HANDLE h) {
    SCSI_ADDRESS a;
    DWORD got;
    return ScsiNtDeviceIoControl(h, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &a, sizeof a, &got) ||
           GetLastError() != kNtErrInvalidHandle;
  };
  // The class driver lets go while the transaction runs on its handle.
  {
    // The worker takes mu again when it wakes, so the held command goes on after this change, not
    // in the middle of it.
    std::lock_guard<std::mutex> lock(gate.mu);
    gate.devices[0].claimed = false;
  }
  ScsiNTRescan();
  EXPECT_TRUE(alive(classHandle)) << "held by the transaction";
  EXPECT_FALSE(gScsi.users[user].sinfo->claimed);
  gate.Open();
  t.join();
  EXPECT_EQ(gScsi.users[user].sinfo->ntDevHandle, port);
  EXPECT_FALSE(alive(classHandle)) << "closed when the transaction ended";
}
