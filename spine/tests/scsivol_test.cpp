// SCSI drive letters, volumes and rescans over the fake adapter; volume locks
// on a loop device where the machine has them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "scsi_fixture.h"

using scsitest::countLines;
using scsitest::device;

// ---- PC drive number (ASPI disk information) ----

TEST_F(ScsiTest, PCDriveNumber) {
  ScsiDeviceSpec cd = device(0, 2, 5, "CD");
  cd.pcDrive = 4;
  fake.devices = {cd};
  // The first argument chooses ASPI; PCDriveNumberOnlyUnderAspi passes false and gets
  // kScsiNoTransport.
  int user = openAt(true, 2);
  ScsiTransData req;
  req.user = user;
  EXPECT_EQ(ScsiGetPCDriveNum(user, &req), 0);
  EXPECT_EQ(req.pcDrive, 4);
  EXPECT_EQ(req.srbStatus, kAspiCompleted);
  // Nobody at target 3.
  int empty = userAt(0, 3);
  ASSERT_EQ(ScsiOpen(empty, 0), 0);
  // A fresh request, so that the 4 found above cannot linger in pcDrive.
  req = ScsiTransData{};
  EXPECT_EQ(ScsiGetPCDriveNum(empty, &req), kScsiNoDevice);
  EXPECT_EQ(req.pcDrive, 0);
  // A transaction under way: refused at once.
  gScsi.users[user].inTransaction.store(1);
  EXPECT_EQ(ScsiGetPCDriveNum(user, &req), kScsiUserBusy);
  EXPECT_EQ(req.result, kScsiUserBusy);
  // The flag was set by hand, with no transaction to clear it, so the test clears it too;
  // otherwise the user would stay busy.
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
    // Times are in milliseconds. A timeout of 0 is raised to 300000, while 600000 is above that
    // floor and stands; the extra 1000 below leaves room for the last polling step.
    uint64_t before = ScsiClockNow();
    EXPECT_EQ(ScsiGetPCDriveNum(user, &req), kScsiTimeout);
    uint64_t waited = ScsiClockNow() - before;
    EXPECT_GE(waited, c.waited);
    EXPECT_LT(waited, c.waited + 1000);
    EXPECT_EQ(req.result, kScsiTimeout);
    EXPECT_EQ(req.srbStatus, kAspiPending);
    // A request that timed out is still pending in its SRB, yet the user must be free for the next
    // transaction.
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

// ---- Eject ----

TEST_F(ScsiTest, EjectRetriesBusyAndCheckConditions) {
  struct Case {
    const char* name;
    std::vector<uint8_t> statuses;  // answered in turn, then good status
    int result;
    size_t commands;
  };
  // Busy (8) and check condition (2) are tried again, up to five commands in all: four busy
  // answers and a good one give 0 after 5 commands, while a fifth busy is returned as 8 with no
  // sixth command. Reservation conflict (0x18) is returned after the first.
  const Case cases[] = {
      {"good at once", {}, 0, 1},
      {"busy four times", {8, 8, 8, 8}, 0, 5},
      {"busy five times", {8, 8, 8, 8, 8}, 8, 5},
      {"check condition twice", {2, 2}, 0, 3},
      {"reservation conflict", {0x18}, 0x18, 1},
  };
  fake.devices = {device(0, 2, 5, "CD")};
  int user = openAt(false, 2);
  // The eject is given a user that is not open, so ScsiNTUnload must manage without an earlier
  // ScsiOpen.
  ScsiClose(user);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Clear();
    for (uint8_t status : c.statuses) {
      ScsiFakeReply r;
      r.targetStatus = status;
      // Fixed-format sense data with sense key 2, not ready, and 10 as the additional length.
      if (status == 2) r.sense = {0x70, 0, 2, 0, 0, 0, 0, 10};
      fake.Script(0, 2, r);
    }
    EXPECT_EQ(ScsiNTUnload(user), c.result);
    auto seen = fake.Commands();
    ASSERT_EQ(seen.size(), c.commands);
    for (const auto& s : seen) {
      // START STOP UNIT with the load/eject bit set and the start bit clear, which is an eject.
      // Every retry must send the same command with the same 20-minute timeout.
      EXPECT_EQ(s.cdb, (std::vector<uint8_t>{0x1B, 0, 0, 0, 0x02, 0}));
      EXPECT_EQ(s.timeoutMs, 1200000u);
    }
  }
}

// ---- Volumes on a loop device ----

namespace {

// A loop device over a small image in a temporary folder, with the folder's
// "cd" as its mount point in a mount table of the test's own.
class LoopVolume {
 public:
  LoopVolume() {
    // mkdtemp writes the real name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kst-scsivol-XXXXXX";
    if (!mkdtemp(tmpl)) {
      reason = "no temporary folder";
      return;
    }
    top = tmpl;
    std::filesystem::create_directories(top / "cd");
    // The temporary stream closes at the end of the statement, so the full 1 MiB is in the file
    // before losetup opens it.
    std::ofstream(top / "cd.img", std::ios::binary) << std::string(1 << 20, '\0');
    // With --show losetup prints the node it chose; 2>&1 brings an error text into the same line,
    // where it ends up in reason.
    std::string cmd = "losetup -f --show " + (top / "cd.img").string() + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    char line[256] = {};
    if (p && fgets(line, sizeof line, p)) node = line;
    int rc = p ? pclose(p) : -1;
    while (!node.empty() && (node.back() == '\n' || node.back() == ' ')) node.pop_back();
    // An empty node is the mark for "no loop device", tested by SetUp and the destructor, so
    // reason takes the text before node is cleared.
    if (rc != 0 || node.rfind("/dev/loop", 0) != 0) {
      reason = "loop devices are not available here (losetup: " + node + ")";
      node.clear();
    }
    table = top / "mounts";
  }
  ~LoopVolume() {
    // Unmount, detach, delete, in that order: remove_all on a folder still mounted would delete
    // inside the mounted file system, and the image is the loop device's backing file.
    if (mounted) std::system(("umount " + (top / "cd").string()).c_str());
    if (!node.empty()) std::system(("losetup -d " + node).c_str());
    if (!top.empty()) std::filesystem::remove_all(top);
  }
  // Lists (or not) the loop device as mounted at the cd folder.
  void Listed(bool on) {
    // Rewrites the whole table, so Listed(false) leaves it empty. This is just text for the code
    // under test; the kernel mounts nothing, which is what Mount is for.
    std::ofstream(table) << (on ? node + " " + (top / "cd").string() + " iso9660 ro 0 0\n" : std::string());
  }
  // Makes a file system on the device and mounts it at the cd folder; false when
  // the machine does not allow it.
  bool Mount() {
    mounted = std::system(("mkfs.ext2 -q " + node + " >/dev/null 2>&1").c_str()) == 0 &&
              std::system(("mount " + node + " " + (top / "cd").string() + " >/dev/null 2>&1").c_str()) == 0;
    return mounted;
  }
  bool Unmount() {
    // When umount fails, mounted stays true and the destructor tries again.
    mounted = std::system(("umount " + (top / "cd").string()).c_str()) != 0;
    return !mounted;
  }
  std::filesystem::path top, table;
  std::string node, reason;
  bool mounted = false;
};

}  // namespace

class ScsiVolumeTest : public ScsiTest {
 protected:
  std::unique_ptr<LoopVolume> loop;
  int user = 0;

  void SetUp() override {
    ScsiTest::SetUp();
    loop = std::make_unique<LoopVolume>();
    // GTEST_SKIP returns from SetUp and the test body is not run, but TearDown still is, so it has
    // to cope with a fixture set up only this far.
    if (loop->node.empty()) GTEST_SKIP() << loop->reason;
    ScsiDeviceSpec cd = device(0, 2, 5, "CD");
    cd.claimed = true;
    cd.classKind = kScsiClassCd;
    cd.blockNode = loop->node;
    fake.devices = {device(0, 1, 1, "TAPE"), cd};
    loop->Listed(true);
    WinSetMountTable(loop->table.string());
    WinDrivesClear();
    // The drive letter is found in two steps: the CD's blockNode leads to its folder in the mount
    // table, and that folder to the drive mapped on it, E:. Both the table and the map must
    // therefore name the same folder.
    WinDrive e;
    e.root = u"E:";
    e.folder = (loop->top / "cd").string();
    e.type = DRIVE_CDROM;
    ASSERT_TRUE(WinMapDrive(e));
    scsitest::gNTpt = 1;
    ASSERT_EQ(ScsiInit(1), 0);
    user = userAt(0, 2);
    ASSERT_NE(user, 0);
    ASSERT_EQ(gScsi.users[user].sinfo->ntDevHandle, nullptr) << "a claimed CD drive is reached through its volume";
  }
  void TearDown() override {
    // The SCSI state goes first and the loop device near the end, so that the device is not
    // detached while a user could still refer to it.
    scsiForget();
    WinDrivesClear();
    WinSetMountTable("");
    loop.reset();
    ScsiTest::TearDown();
  }
};

TEST_F(ScsiVolumeTest, CdDriveLetterFromTheMountPoint) {
  TString path;
  WinDrive vol;
  EXPECT_EQ(ScsiGetCDDriveLetter(user, nullptr, &path, &vol), 0);
  EXPECT_EQ(path.ToUtf8(), "E:\\");
  EXPECT_EQ(vol.folder, (loop->top / "cd").string());
  // The tape at target 1 has no volume: the path stays as it was.
  TString other(u"unchanged");
  EXPECT_EQ(ScsiGetCDDriveLetter(userAt(0, 1), nullptr, &other, nullptr), 0);
  EXPECT_EQ(other.ToUtf8(), "unchanged");
  // Not mounted: no drive letter.
  loop->Listed(false);
  path = TString(u"unchanged");
  // Having no drive letter is no error: the result is 0 either way, and a caller can tell only by
  // the path being left alone.
  EXPECT_EQ(ScsiGetCDDriveLetter(user, nullptr, &path, nullptr), 0);
  EXPECT_EQ(path.ToUtf8(), "unchanged");
}

TEST_F(ScsiVolumeTest, LockAndUnlock) {
  // Logging must be on before the second unlock below, whose message countLines looks for.
  logOn();
  HANDLE h = nullptr;
  ASSERT_EQ(ScsiNTVolLock(user, &h), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(gScsi.users[user].sinfo->ntDevHandle, h);
  // The lock is an exclusive open of the node: nobody else gets one.
  int fd = open(loop->node.c_str(), O_RDONLY | O_EXCL);
  // On Linux O_EXCL without O_CREAT on a block device fails with EBUSY while the device is mounted
  // or held exclusively, so this open probes the lock from outside.
  EXPECT_LT(fd, 0);
  EXPECT_EQ(errno, EBUSY);
  if (fd >= 0) close(fd);
  // Commands reach the drive through the locked volume.
  ScsiIdentData id;
  EXPECT_EQ(ScsiGetIdent(user, &id), 0);
  EXPECT_EQ(scsitest::identText(id, 16, 16), "CD");

  EXPECT_EQ(ScsiNTVolUnlock(user, h), 0);
  EXPECT_EQ(gScsi.users[user].sinfo->ntDevHandle, nullptr);
  fd = open(loop->node.c_str(), O_RDONLY | O_EXCL);
  EXPECT_GE(fd, 0) << "unlocked";
  if (fd >= 0) close(fd);
  // The first unlock cleared ntDevHandle, so h no longer matches the user's handle and is refused.
  EXPECT_EQ(ScsiNTVolUnlock(user, h), -1) << "a second unlock";
  EXPECT_EQ(countLines("ScsiNTVolUnlock: wrong handle!"), 1);
}

TEST_F(ScsiVolumeTest, LockRefusedWhileInUse) {
  int fd = open(loop->node.c_str(), O_RDONLY | O_EXCL);
  ASSERT_GE(fd, 0);
  // Starts out non-null, so that the check for nullptr shows the failed call really wrote to it.
  HANDLE h = reinterpret_cast<HANDLE>(1);
  uint64_t before = ScsiClockNow();
  EXPECT_EQ(ScsiNTVolLock(user, &h), -1);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(gScsi.users[user].sinfo->ntDevHandle, nullptr) << "the volume opened for the lock is closed again";
  EXPECT_GE(ScsiClockNow() - before, 5u * 400u) << "five tries, 400 ms apart";
  close(fd);
  // Without a drive letter there is nothing to lock.
  loop->Listed(false);
  EXPECT_EQ(ScsiNTVolLock(user, &h), -1);
  EXPECT_EQ(h, nullptr);
}

TEST_F(ScsiVolumeTest, LockRefusedWhileMounted) {
  // Here the kernel itself holds the device through a real mount. The test's own table lists it
  // throughout, so the drive letter is still found after Unmount and the lock can succeed.
  if (!loop->Mount()) GTEST_SKIP() << "the loop device cannot be given a file system and mounted here";
  HANDLE h = nullptr;
  EXPECT_EQ(ScsiNTVolLock(user, &h), -1);
  EXPECT_EQ(h, nullptr);
  ASSERT_TRUE(loop->Unmount());
  EXPECT_EQ(ScsiNTVolLock(user, &h), 0);
  EXPECT_EQ(ScsiNTVolUnlock(user, h), 0);
}

TEST_F(ScsiVolumeTest, EjectThroughTheVolume) {
  EXPECT_EQ(ScsiNTUnload(user), 0);
  auto seen = fake.Commands();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().cdb, (std::vector<uint8_t>{0x1B, 0, 0, 0, 0x02, 0}));
  EXPECT_EQ(seen.back().target, 2);
  EXPECT_EQ(gScsi.users[user].sinfo->ntDevHandle, nullptr) << "the volume opened for the eject is closed";
  loop->Listed(false);
  // With no volume listed there is no handle to send the eject through, as a claimed CD has none
  // of its own.
  EXPECT_EQ(ScsiNTUnload(user), kScsiNothingThere);
}

// ---- Rescan ----

TEST_F(ScsiTest, RescanFindsNewDevicesAndKeepsUsers) {
  ScsiDeviceSpec tape = device(0, 1, 1, "TAPE");
  tape.claimed = true;
  tape.classKind = kScsiClassTape;
  fake.devices = {tape};
  scsitest::gNTpt = 1;
  ASSERT_EQ(ScsiInit(1), 0);
  // userCount is one past the last user and users start at 1, hence addresses[u - 1] for user u.
  int count = gScsi.userCount;
  std::vector<std::vector<uint8_t>> addresses;
  for (int u = 1; u < count; ++u) addresses.emplace_back(gScsi.users[u].address, gScsi.users[u].address + 4);
  int changer = userAt(0, 3);
  ScsiIdentData id;
  // Target 3 has a user although no device answers there, which is why the rescan can fill it in
  // without adding one.
  EXPECT_EQ(ScsiGetIdent(changer, &id), kScsiNothingThere);
  EXPECT_EQ(ScsiUsed(changer), 1) << "nobody there yet";

  ScsiDeviceSpec loader = device(0, 3, 8, "LOADER");
  loader.claimed = true;
  loader.classKind = kScsiClassChanger;
  fake.devices.push_back(loader);
  ScsiNTRescan();
  EXPECT_EQ(gScsi.userCount, count) << "no user removed, none added";
  for (int u = 1; u < count; ++u)
    EXPECT_EQ(std::vector<uint8_t>(gScsi.users[u].address, gScsi.users[u].address + 4), addresses[size_t(u - 1)]);
  ScsiSinfo* si = gScsi.users[changer].sinfo;
  EXPECT_TRUE(si->claimed);
  EXPECT_NE(si->ntDevHandle, scsiPvNTFindPortHandle(0)) << "its class handle";
  EXPECT_EQ(ScsiGetIdent(changer, &id), 0);
  EXPECT_EQ(scsitest::identText(id, 16, 16), "LOADER");
  EXPECT_EQ(ScsiUsed(changer), 0);

  // The tape's class driver lets go: the user takes the port handle and the
  // class handle is closed.
  HANDLE classHandle = gScsi.users[userAt(0, 1)].sinfo->ntDevHandle;
  fake.devices[0].claimed = false;
  ScsiNTRescan();
  EXPECT_EQ(gScsi.users[userAt(0, 1)].sinfo->ntDevHandle, scsiPvNTFindPortHandle(0));
  SCSI_ADDRESS a;
  DWORD got;
  // No transaction is using the old handle, so the rescan closes it at once; while one runs on it,
  // closing waits until that transaction ends.
  EXPECT_FALSE(ScsiNtDeviceIoControl(classHandle, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &a, sizeof a, &got));
  EXPECT_EQ(GetLastError(), kNtErrInvalidHandle);
}
