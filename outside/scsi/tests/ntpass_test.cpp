// The adapter faces over the fake backend: the NT port, class devices, their
// controls and registry key, and the ASPI requests.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "scsi/scsiapi.h"
#include "scsi/scsibackend.h"

namespace {

// Each test starts with two ports and three devices: a tape and a changer on port 0, and a disk on
// the second bus of port 1. The faces reach them through the backend set in SetUp, which is this
// fixture's own member, so TearDown takes it out again before the member is destroyed.
class Faces : public ::testing::Test {
 protected:
  ScsiFakeBackend fake;
  void SetUp() override {
    ScsiPortSpec port;
    port.driver = u"atapi";
    port.identifier = "KESTRUM HBA";
    port.maxTransfer = 1 << 20;
    port.aspiTargets = 16;
    port.initiatorId = 6;
    // A copy: the second port keeps the identifier, the transfer limit, the 16 targets and
    // initiator 6, and differs in the three fields set below.
    ScsiPortSpec second = port;
    second.buses = 2;
    second.residuals = false;
    // Without a driver name the port has no Driver value in the registry, which
    // ClassDevicesAndRegistry checks.
    second.driver.clear();
    fake.ports = {port, second};
    ScsiDeviceSpec tape;
    tape.port = 0;
    tape.target = 2;
    tape.claimed = true;
    tape.classKind = kScsiClassTape;
    tape.classNumber = 3;
    tape.inquiry = ScsiMakeInquiry(1, "KESTRUM", "TAPE", "0100");
    // Copied from the tape, so the changer is also claimed and on port 0.
    ScsiDeviceSpec changer = tape;
    changer.target = 5;
    changer.lun = 1;
    changer.classKind = kScsiClassChanger;
    changer.classNumber = 0;
    changer.inquiry = ScsiMakeInquiry(8, "KESTRUM", "CHANGER", "0100");
    ScsiDeviceSpec disk;
    disk.port = 1;
    // Bus 0 of this port stays empty, which gives PortControls a bus without records to check.
    disk.bus = 1;
    disk.target = 0;
    disk.inquiry = ScsiMakeInquiry(0, "KESTRUM", "DISK", "0100");
    fake.devices = {tape, changer, disk};
    // The backend is handed over by address, so a test may change fake.devices or fake.aspi
    // afterwards and the faces see it.
    ScsiSetBackend(&fake);
  }
  void TearDown() override { ScsiSetBackend(nullptr); }
};

}  // namespace

// A port name needs the device prefix and the closing colon, and its letters may be in either
// case. A class name ends in the class number, not the target: the tape at target 2 opens as
// Tape3.
TEST_F(Faces, DeviceNames) {
  struct Case {
    const char16_t* name;
    bool opens;
  };
  const Case cases[] = {
      {u"\\\\.\\Scsi0:", true},    {u"\\\\.\\SCSI1:", true},   {u"\\\\.\\Scsi2:", false},
      {u"\\\\.\\Scsi0", false},    {u"\\\\.\\Tape3", true},    {u"\\\\.\\Tape0", false},
      {u"\\\\.\\Changer0", true},  {u"\\\\.\\Changer1", false}, {u"C:\\Scsi0:", false},
      {u"\\\\.\\Scsi:", false},
  };
  for (const Case& c : cases) {
    HANDLE h = ScsiNtCreateFile(c.name);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(ScsiNtCloseHandle(h));
    } else {
      EXPECT_EQ(GetLastError(), kNtErrFileNotFound);
    }
  }
  // A null handle must be refused by both calls, not taken for some device.
  EXPECT_FALSE(ScsiNtCloseHandle(nullptr));
  EXPECT_FALSE(ScsiNtDeviceIoControl(nullptr, IOCTL_SCSI_GET_CAPABILITIES, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), kNtErrInvalidHandle);
}

TEST_F(Faces, PortControls) {
  HANDLE h = ScsiNtCreateFile(u"\\\\.\\Scsi1:");
  IO_SCSI_CAPABILITIES caps{};
  DWORD got = 0;
  ASSERT_TRUE(ScsiNtDeviceIoControl(h, IOCTL_SCSI_GET_CAPABILITIES, nullptr, 0, &caps, sizeof caps, &got));
  EXPECT_EQ(caps.MaximumTransferLength, 1u << 20);

  // The replies are read through structure pointers into this buffer, so it has to be aligned for
  // them.
  alignas(8) uint8_t buf[4096];
  ASSERT_TRUE(ScsiNtDeviceIoControl(h, IOCTL_SCSI_GET_INQUIRY_DATA, nullptr, 0, buf, sizeof buf, &got));
  const auto* info = reinterpret_cast<const SCSI_ADAPTER_BUS_INFO*>(buf);
  ASSERT_EQ(info->NumberOfBuses, 2);
  // An empty bus is still listed, with a count and an offset of zero.
  EXPECT_EQ(info->BusData[0].NumberOfLogicalUnits, 0);
  EXPECT_EQ(info->BusData[0].InquiryDataOffset, 0u);
  EXPECT_EQ(info->BusData[1].NumberOfLogicalUnits, 1);
  EXPECT_EQ(info->BusData[1].InitiatorBusId, 6);
  // Offsets count from the start of the buffer, not from the bus entry or the previous record; a
  // next offset of zero ends the chain.
  const auto* rec = reinterpret_cast<const SCSI_INQUIRY_DATA*>(buf + info->BusData[1].InquiryDataOffset);
  EXPECT_EQ(rec->PathId, 1);
  EXPECT_EQ(rec->TargetId, 0);
  EXPECT_EQ(rec->NextInquiryDataOffset, 0u);
  // In standard INQUIRY data the vendor is at bytes 8 to 15 and the product at 16 to 31.
  EXPECT_EQ(std::memcmp(rec->InquiryData + 16, "DISK", 4), 0);
  // Eight bytes cannot hold the reply, so the call must fail.
  EXPECT_FALSE(ScsiNtDeviceIoControl(h, IOCTL_SCSI_GET_INQUIRY_DATA, nullptr, 0, buf, 8, &got));
  // A port handle stands for no single device, so it has no address to give; the same control
  // works on Changer0 in the next test.
  EXPECT_FALSE(ScsiNtDeviceIoControl(h, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, buf, sizeof buf, &got));
  EXPECT_FALSE(ScsiNtDeviceIoControl(h, 0x12345, nullptr, 0, buf, sizeof buf, &got));
  ScsiNtCloseHandle(h);

  // Port 0: two records chained in target order.
  h = ScsiNtCreateFile(u"\\\\.\\Scsi0:");
  ASSERT_TRUE(ScsiNtDeviceIoControl(h, IOCTL_SCSI_GET_INQUIRY_DATA, nullptr, 0, buf, sizeof buf, &got));
  // info still points at buf, which the call has filled again, so it now describes port 0. The
  // record pointer has to be worked out anew.
  rec = reinterpret_cast<const SCSI_INQUIRY_DATA*>(buf + info->BusData[0].InquiryDataOffset);
  EXPECT_EQ(rec->TargetId, 2);
  EXPECT_TRUE(rec->DeviceClaimed);
  ASSERT_NE(rec->NextInquiryDataOffset, 0u);
  rec = reinterpret_cast<const SCSI_INQUIRY_DATA*>(buf + rec->NextInquiryDataOffset);
  EXPECT_EQ(rec->TargetId, 5);
  EXPECT_EQ(rec->Lun, 1);
  EXPECT_EQ(rec->NextInquiryDataOffset, 0u);
  ScsiNtCloseHandle(h);
}

// A class device's handle carries the full address of its device: Changer0 leads to port 0, target
// 5, unit 1.
TEST_F(Faces, ClassDevicesAndRegistry) {
  HANDLE h = ScsiNtCreateFile(u"\\\\.\\Changer0");
  SCSI_ADDRESS a{};
  DWORD got = 0;
  ASSERT_TRUE(ScsiNtDeviceIoControl(h, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &a, sizeof a, &got));
  EXPECT_EQ(a.PortNumber, 0);
  EXPECT_EQ(a.TargetId, 5);
  EXPECT_EQ(a.Lun, 1);
  ScsiNtCloseHandle(h);

  struct Case {
    const char16_t* key;
    const char16_t* value;
    long result;
    const char16_t* text;
  };
  // A port without a driver, a port that does not exist and an unknown value all give the same
  // result, 2, and leave the caller's text empty.
  const Case cases[] = {
      {u"HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 0", u"Driver", 0, u"atapi"},
      {u"HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 1", u"Driver", 2, u""},
      {u"HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 7", u"Driver", 2, u""},
      {u"HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 0", u"Other", 2, u""},
  };
  for (const Case& c : cases) {
    char16_t buf[64] = {};
    // Passed by address, so the room is set again for each case.
    DWORD chars = 64;
    EXPECT_EQ(ScsiNtRegQueryString(c.key, c.value, buf, &chars), c.result);
    EXPECT_EQ(std::u16string(buf), c.text);
  }
  // "atapi" needs six characters with its terminator, so room for three must give 234 and not a
  // cut text.
  char16_t tiny[3];
  DWORD chars = 3;
  EXPECT_EQ(ScsiNtRegQueryString(cases[0].key, u"Driver", tiny, &chars), 234);
}

TEST_F(Faces, PassThrough) {
  // Request and sense area lie in one block because the sense data is found by an offset from the
  // start of the request.
  struct Block {
    SCSI_PASS_THROUGH_DIRECT sptd;
    uint8_t sense[32];
  };
  // target is what the request asks for and moved is the transfer length left in it after the
  // call. ok and status are separate, because a command can be carried out and still end with a
  // device status.
  struct Case {
    const char* name;
    const char16_t* device;
    int target;
    ScsiFakeReply reply;
    bool ok;
    DWORD error;
    uint8_t status;
    uint32_t moved;
  };
  ScsiFakeReply data;
  data.data.assign(100, 7);
  ScsiFakeReply check;
  check.targetStatus = 2;
  check.sense = {0x70, 0, 3};
  ScsiFakeReply never;
  // The call must end with a timeout, and the transfer length stays at the 512 bytes asked for.
  never.end = ScsiEnd::kNever;
  ScsiFakeReply parity;
  parity.haStatus = kHaParityError;
  // The reply is scripted for target 2 in each case. The tape case asks for target 9 and still
  // gets the 100 bytes, since the handle's own address is used; on the port handle the same target
  // 9 finds nobody. A check condition is a successful call with status 2 and sense data.
  const Case cases[] = {
      {"short read on the port", u"\\\\.\\Scsi0:", 2, data, true, 0, 0, 100},
      {"read through the tape", u"\\\\.\\Tape3", 9, data, true, 0, 0, 100},
      {"check condition", u"\\\\.\\Scsi0:", 2, check, true, 0, 2, 0},
      {"nobody there", u"\\\\.\\Scsi0:", 9, ScsiFakeReply{}, false, kNtErrNoDevice, 0, 0},
      {"never completes", u"\\\\.\\Scsi0:", 2, never, false, kNtErrTimeout, 0, 512},
      {"adapter fault", u"\\\\.\\Scsi0:", 2, parity, false, kNtErrIoDevice, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with a fresh record of commands; the check for exactly one command below
    // would otherwise fail from the second case on.
    fake.Clear();
    fake.Script(0, 2, c.reply);
    HANDLE h = ScsiNtCreateFile(c.device);
    uint8_t buf[512];
    Block b{};
    // The length of the request structure alone, without the sense area behind it.
    b.sptd.Length = sizeof b.sptd;
    b.sptd.TargetId = uint8_t(c.target);
    b.sptd.CdbLength = 6;
    b.sptd.Cdb[0] = 0x08;
    b.sptd.DataIn = kNtDataIn;
    b.sptd.DataBuffer = buf;
    b.sptd.DataTransferLength = sizeof buf;
    b.sptd.TimeOutValue = 300;
    b.sptd.SenseInfoLength = sizeof b.sense;
    b.sptd.SenseInfoOffset = offsetof(Block, sense);
    DWORD got = 0;
    // The same block goes in and comes out, so status, moved length and sense are read from b
    // afterwards.
    EXPECT_EQ(bool(ScsiNtDeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH_DIRECT, &b, sizeof b, &b, sizeof b, &got)), c.ok);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(b.sptd.ScsiStatus, c.status);
    EXPECT_EQ(b.sptd.DataTransferLength, c.moved);
    if (c.status == 2) {
      EXPECT_EQ(b.sense[2], 3);
    }
    // One command reaches the backend even in the failing cases, so a failure is not retried.
    ASSERT_EQ(fake.Commands().size(), 1u);
    bool tape = std::u16string(c.device) == u"\\\\.\\Tape3";
    EXPECT_EQ(fake.Commands()[0].target, tape ? 2 : c.target);  // a class device goes to its own address
    // The request's timeout is in seconds and the backend's in milliseconds: 300 becomes 300000.
    EXPECT_EQ(fake.Commands()[0].timeoutMs, 300000u);
    ScsiNtCloseHandle(h);
  }
}

TEST_F(Faces, AspiRequests) {
  // The high byte is the status and the low byte the number of adapters, here the fixture's two
  // ports.
  EXPECT_EQ(GetASPI32SupportInfo(), 0x0102u);
  SRB_HAInquiry inq{};
  inq.h.command = kAspiHaInquiry;
  inq.h.haId = 1;
  EXPECT_EQ(SendASPI32Command(&inq), kAspiCompleted);
  EXPECT_EQ(inq.HA_Count, 2);
  EXPECT_EQ(inq.HA_SCSI_ID, 6);
  EXPECT_STREQ(inq.HA_Identifier, "KESTRUM HBA");
  // The last four bytes hold the transfer limit, low byte first: 00 00 10 00 is 0x00100000, the 1
  // << 20 set in SetUp.
  const uint8_t unique[8] = {0, 0, 0x00, 16, 0x00, 0x00, 0x10, 0x00};  // no residuals, 16 targets, 1 MiB
  EXPECT_EQ(std::memcmp(inq.HA_Unique, unique, 8), 0);
  // Adapters count from 0, so with two of them number 2 is the first one that does not exist.
  inq.h.haId = 2;
  EXPECT_EQ(SendASPI32Command(&inq), kAspiInvalidHa);

  SRB_GetDiskInfo disk{};
  disk.h.command = kAspiDiskInfo;
  disk.target = 2;
  EXPECT_EQ(SendASPI32Command(&disk), kAspiCompleted);
  // Target 2 is the tape: the request completes, but there is no drive number to give. Target 4
  // has no device, so there the request itself fails.
  EXPECT_EQ(disk.drive, 0xFF);
  disk.target = 4;
  EXPECT_EQ(SendASPI32Command(&disk), kAspiNoDevice);

  // A busy run, then the command with its residual.
  ScsiFakeReply r;
  // The first two sends come back busy and the third runs the command. The caller sends the same
  // request block again each time.
  r.busySends = 2;
  r.data.assign(10, 1);
  fake.Script(0, 2, r);
  uint8_t buf[64];
  SRB_ExecSCSICmd x{};
  x.h.command = kAspiExecute;
  x.h.flags = kAspiDirIn | kAspiResidual | kAspiEventNotify;
  x.target = 2;
  x.bufLen = sizeof buf;
  x.buffer = buf;
  x.cdbLen = 6;
  x.cdb[0] = 0x08;
  x.event = ScsiEventCreate();
  EXPECT_EQ(SendASPI32Command(&x), kAspiBusy);
  EXPECT_EQ(SendASPI32Command(&x), kAspiBusy);
  EXPECT_EQ(SendASPI32Command(&x), kAspiCompleted);
  // bufLen goes in as the buffer's size and, with the residual flag, comes back as the part not
  // transferred: 64 - 10 = 54.
  EXPECT_EQ(x.bufLen, 54u);
  // A wait of zero milliseconds succeeds just when the event is already set, so completion must
  // have signalled it.
  EXPECT_EQ(ScsiEventWait(x.event, 0), kScsiWaitSignalled);

  // With ASPI switched off the high byte changes from completed to no adapters.
  fake.aspi = false;
  EXPECT_EQ(GetASPI32SupportInfo() >> 8, kAspiNoAdapters);
  ScsiEventClose(x.event);
}

TEST(ScsiClock, VirtualWaitsAreInstant) {
  ScsiClockSetVirtual(true);
  ScsiEvent* ev = ScsiEventCreate();
  uint64_t start = ScsiClockNow();
  EXPECT_EQ(ScsiEventWait(ev, 300000), kScsiWaitTimeout);
  ScsiClockSleep(20);
  // The timed-out wait and the sleep both move the clock by their full length: 300000 + 20 =
  // 300020.
  EXPECT_EQ(ScsiClockNow() - start, 300020u);
  ScsiEventSet(ev);
  EXPECT_EQ(ScsiEventWait(ev, 300000), kScsiWaitSignalled);
  // Takes back the signal first, so the failed wait below comes from the break on an event that is
  // not set.
  ScsiEventReset(ev);
  ScsiEventBreak(ev);
  EXPECT_EQ(ScsiEventWait(ev, 300000), kScsiWaitFailed);
  ScsiEventClose(ev);
  // The setting is shared by the whole process, so the real clock is put back for the tests that
  // follow.
  ScsiClockSetVirtual(false);
  EXPECT_EQ(ScsiEventWait(nullptr, 1), kScsiWaitFailed);
}

TEST_F(Faces, DeviceInterfacesAndCdClassDevices) {
  ScsiDeviceSpec cd;
  cd.port = 0;
  cd.target = 4;
  cd.claimed = true;
  cd.classKind = kScsiClassCd;
  // The same number as the tape's: each class is numbered on its own, so CdRom3 and Tape3 exist
  // side by side.
  cd.classNumber = 3;
  cd.pnpBus = 4;
  cd.instance = "1-1";
  cd.inquiry = ScsiMakeInquiry(5, "KESTRUM", "USB DVD", "0100");
  // The tree of devices is extended after SetUp; the installed backend is this same object, so the
  // new drive is found.
  fake.devices.push_back(cd);
  std::vector<ScsiPnpInterface> found;
  ASSERT_EQ(ScsiPnpListInterfaces(kScsiClassCd, &found), 1);
  ASSERT_EQ(found.size(), 1u);
  // The path ends in port, bus, target and unit, here 0:0:4:0.
  EXPECT_EQ(found[0].path, u"\\\\?\\scsi#0:0:4:0");
  EXPECT_EQ(found[0].enumerator, u"USBSTOR");
  // The blank in the product name "USB DVD" becomes an underscore, and the device's own instance,
  // "1-1", is followed by &0. The tape below has no such instance and shows its address there
  // instead.
  EXPECT_EQ(found[0].instanceId, u"USBSTOR\\CdRom&Ven_KESTRUM&Prod_USB_DVD&Rev_0100\\1-1&0");
  // The last part is the class number in four digits.
  EXPECT_EQ(found[0].driverKey, u"{4D36E965-E325-11CE-BFC1-08002BE10318}\\0003");
  // The tape is on no USB or FireWire bus.
  ASSERT_EQ(ScsiPnpListInterfaces(kScsiClassTape, &found), 1);
  EXPECT_EQ(found[0].enumerator, u"SCSI");
  EXPECT_EQ(found[0].instanceId, u"SCSI\\Sequential&Ven_KESTRUM&Prod_TAPE&Rev_0100\\0:0:2:0");

  // The interface and the class device reach the same drive.
  for (const char16_t* name : {u"\\\\?\\scsi#0:0:4:0", u"\\\\.\\CdRom3"}) {
    HANDLE h = ScsiNtCreateFile(name);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    SCSI_ADDRESS a{};
    DWORD got = 0;
    ASSERT_TRUE(ScsiNtDeviceIoControl(h, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &a, sizeof a, &got));
    EXPECT_EQ(a.PortNumber, 0);
    EXPECT_EQ(a.TargetId, 4);
    // A rescan belongs to the port: it is refused on a device's handle and accepted on Scsi0: at
    // the end of the test.
    EXPECT_FALSE(ScsiNtDeviceIoControl(h, IOCTL_SCSI_RESCAN_BUS, nullptr, 0, nullptr, 0, &got));
    EXPECT_FALSE(ScsiNtDeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &got)) << "not a volume";
    ScsiNtCloseHandle(h);
  }
  // A class number nobody has, an address without a device, and a drive letter that leads nowhere.
  for (const char16_t* name : {u"\\\\.\\CdRom2", u"\\\\?\\scsi#0:0:9:0", u"\\\\.\\Q:"})
    EXPECT_EQ(ScsiNtCreateFile(name), INVALID_HANDLE_VALUE);
  HANDLE port = ScsiNtCreateFile(u"\\\\.\\Scsi0:");
  DWORD got = 0;
  EXPECT_TRUE(ScsiNtDeviceIoControl(port, IOCTL_SCSI_RESCAN_BUS, nullptr, 0, nullptr, 0, &got));
  ScsiNtCloseHandle(port);
}
