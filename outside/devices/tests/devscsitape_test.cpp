// Tape drives reached through the SCSI transport, over a tape drive double on the fake
// adapter: sense mapped to the library's codes, the member layout written with SSC
// commands and read back, and faults that fail the member.
#include "devfixture.h"
#include "devices/devchanger.h"
#include "devices/devscsitape.h"
#include "scsi/scsiapi.h"
#include "scsitapedouble.h"
#include "spine/scsitools.h"
#include "spine/scsiusers.h"
#include "spine/tests/scsi_fixture.h"

namespace {

constexpr uint32_t kTape = "KTTp"_fc;

struct SenseCase {
  const char* what;
  int result;
  std::vector<uint8_t> sense;
  bool writing;
  int code;
};

// Fixed sense with a key and flags (byte 2), ASC and ASCQ.
std::vector<uint8_t> Fixed(uint8_t flagsKey, uint8_t asc = 0, uint8_t ascq = 0) {
  std::vector<uint8_t> s(18, 0);
  s[0] = 0x70;
  s[2] = flagsKey;
  s[7] = 10;
  s[12] = asc;
  s[13] = ascq;
  return s;
}

TEST(ScsiTapeSense, MapsToTheLibraryCodes) {
  // Descriptor form: key 0 with a stream-commands descriptor holding the file mark.
  const std::vector<uint8_t> descriptorMark = {0x72, 0x00, 0x00, 0x01, 0, 0, 0, 4, 0x04, 0x02, 0x00, 0x80};
  const SenseCase cases[] = {
      {"good", 0, {}, false, 0},
      {"file mark", kScsiCheckCondition, Fixed(0x80, 0x00, 0x01), false, kDevFileMark},
      {"file mark, descriptor form", kScsiCheckCondition, descriptorMark, false, kDevFileMark},
      {"blank check", kScsiCheckCondition, Fixed(0x08, 0x00, 0x05), false, kDevEndOfData},
      {"early warning", kScsiCheckCondition, Fixed(0x40, 0x00, 0x02), true, kDevEndOfMedium},
      {"end of medium on a read", kScsiCheckCondition, Fixed(0x43, 0x00, 0x02), false, kDevEndOfMedium},
      {"volume overflow", kScsiCheckCondition, Fixed(0x0D, 0x00, 0x02), true, kDevEndOfMedium},
      {"not ready, no medium", kScsiCheckCondition, Fixed(0x02, 0x3A), false, kDevNoMedium},
      {"unit attention", kScsiCheckCondition, Fixed(0x06, 0x28), false, kErrBusy},
      {"incorrect length only", kScsiCheckCondition, Fixed(0x20), false, 0},
      {"recovered", kScsiCheckCondition, Fixed(0x01, 0x17), true, 0},
      {"medium error reading", kScsiCheckCondition, Fixed(0x03, 0x11), false, kErrReadFault},
      {"medium error writing", kScsiCheckCondition, Fixed(0x03, 0x0C), true, kErrWriteFault},
      {"check condition without sense", kScsiCheckCondition, {}, true, kErrWriteFault},
      {"transport time-out", kScsiTimeout, {}, false, kErrReadFault},
      {"adapter fault writing", kScsiAdapterFault, {}, true, kErrWriteFault},
      {"target status", kScsiTargetStatus, {}, false, kErrReadFault},
  };
  for (const SenseCase& c : cases) {
    SCOPED_TRACE(c.what);
    DevTapeSense s;
    DevTapeParseSense(c.sense.data(), c.sense.size(), &s);
    EXPECT_EQ(DevTapeCode(c.result, s, c.writing), c.code);
  }
}

TEST(ScsiTapeSense, ReadsTheInformationField) {
  std::vector<uint8_t> s = Fixed(0x20);
  s[0] = 0xF0;  // valid
  s[3] = 0xFF, s[4] = 0xFF, s[5] = 0xFE, s[6] = 0x00;
  DevTapeSense got;
  ASSERT_TRUE(DevTapeParseSense(s.data(), s.size(), &got));
  EXPECT_TRUE(got.badLength);
  EXPECT_TRUE(got.infoValid);
  EXPECT_EQ(got.info, -512);
  EXPECT_FALSE(DevTapeParseSense(s.data(), 4, &got));
}

class ScsiTapeDrive : public DevicesTest {
 protected:
  TapeDouble fake;

  void SetUp() override {
    DevicesTest::SetUp();
    scsiForget();
    RMSetTextSource(scsitest::texts);
    ScsiClockSetVirtual(true);
    Prepare();
    ScsiSetBackend(&fake);
    ASSERT_EQ(DevScsiAddDrives(), 1);
    drive_ = 0;
  }
  virtual void Prepare() {}
  void TearDown() override {
    DevicesTest::TearDown();
    scsiForget();
    ScsiSetBackend(nullptr);
    ScsiClockSetVirtual(false);
    RMSetTextSource(nullptr);
    DevChangerForget();
  }
  // Logs a device in for a member of "Set" (a new member when id is 0).
  int Login(uint64_t id, ModuleData** driver, ModuleData** device, int member = 1) {
    req_.want.packedName = TString::FromUtf8(std::to_string(member) + "-Set");
    req_.want.mediumId = id;
    req_.want.member = member;
    return Request(kTape, driver, device);
  }
  // Writes the segments on a blank tape and releases it: the member id.
  uint64_t WriteMember(const std::vector<Bytes>& segments, int member = 1) {
    ModuleData *driver = nullptr, *device = nullptr;
    EXPECT_EQ(Login(0, &driver, &device, member), 0);
    if (!device) return 0;
    for (const Bytes& b : segments) EXPECT_EQ(WriteSegment(driver, b), 0);
    uint64_t id = 0;
    driver->send("Guid"_fc, &id);
    EXPECT_EQ(RunRelease(set_, device, kTape), 0);
    return id;
  }
};

TEST_F(ScsiTapeDrive, FoundThroughTheTransport) {
  // A second look adds the same drive again never.
  EXPECT_EQ(DevScsiAddDrives(), 0);
  EXPECT_EQ(DevDriveFind(TString(u"Tape 1")), 0);
  EXPECT_EQ(DevDriveLoad(0, TString(u"t1")), kErrNotSupported);
  // A blank tape is found; with none in the drive nothing is, and the device says so.
  DevMediaCreateData blank;
  blank.kind = kTape;
  ModuleData* dev = nullptr;
  ASSERT_EQ(DevFind(&blank, 0, &dev, 0, nullptr, 0), 0);
  DevStatus st;
  dev->send("DVGS"_fc, &st);
  EXPECT_EQ(st.code, kDevBlankMedium);
  EXPECT_EQ(dev->send("DVGF"_fc), intptr_t(kDevFlagLargeBuffers | kDevFlagForwardOnly | kDevFlagNoFreeCount));
  {
    std::lock_guard lk(fake.mu);
    fake.present = false;
  }
  ModuleData* none = nullptr;
  EXPECT_EQ(DevFind(&blank, 0, &none, 0, nullptr, 0), kErrNotFound);
  dev->send("DVGS"_fc, &st);
  EXPECT_EQ(st.code, kDevNoMedium);
  EXPECT_EQ(fake.mostInFlight.load(), 1);
}

TEST_F(ScsiTapeDrive, WritesTheMemberLayoutAndReadsItBack) {
  const Bytes first = Pattern(0, 150000), second = Pattern(7, 3000);
  uint64_t id = WriteMember({first, second});
  ASSERT_NE(id, 0u);
  EXPECT_EQ(fake.blockLength, 0u) << "variable-length blocks";
  // The header record and its mark, each segment in records of the largest transfer, a mark after each.
  EXPECT_EQ(fake.Layout(), (std::vector<long>{512, -1, 65536, 65536, 18944, -1, 3072, -1}));

  ModuleData *driver = nullptr, *device = nullptr;
  ASSERT_EQ(Login(id, &driver, &device), 0);
  ASSERT_NE(device, nullptr);
  int code = 0;
  Bytes got = ReadSegment(driver, 0, 200000, &code, 0);
  EXPECT_EQ(code, kDevFileMark);
  ASSERT_EQ(got.size(), 150016u) << "whole blocks";
  EXPECT_TRUE(Bytes(got.begin(), got.begin() + 150000) == first);
  got = ReadSegment(driver, 0, 10, &code, 1);
  EXPECT_TRUE(got == Pattern(7, 10));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadSegment(driver, 0, 10, &code, 2), Bytes());
  EXPECT_EQ(code, kDevEndOfData);
  // Within a segment, back and forth: reading stops inside a record.
  TDeviceQueue* q = OpenReading(driver, 0, 0, &code);
  ASSERT_EQ(code, 0);
  ASSERT_EQ(driver->send("DVRS"_fc, 200), 0);
  Bytes b(10);
  size_t n = b.size();
  EXPECT_EQ(q->Get(b.data(), &n), 0);
  EXPECT_TRUE(b == Bytes(first.begin() + 200 * 512, first.begin() + 200 * 512 + 10));
  q->Close(0);
  EXPECT_EQ(RunRelease(set_, device, kTape), 0);
  EXPECT_EQ(fake.mostInFlight.load(), 1) << "one command at a time";
}

TEST_F(ScsiTapeDrive, AStoppedReaderLeavesTheTapeUntilItIsUsedAgain) {
  const Bytes data = Pattern(0, 150000);
  uint64_t id = WriteMember({data});
  ModuleData *driver = nullptr, *device = nullptr;
  ASSERT_EQ(Login(id, &driver, &device), 0);
  // A tape that cannot tell its capacity has no bound of free blocks: its member stays open.
  EXPECT_EQ(uint64_t(driver->send("DVGf"_fc)), kDevUnknownFreeBlocks);
  int code = 0;
  TDeviceQueue* q = OpenReading(driver, 0, 0, &code);
  ASSERT_EQ(code, 0);
  Bytes b(1024);
  size_t n = b.size();
  ASSERT_EQ(q->Get(b.data(), &n), 0);
  auto opsOf = [&](uint8_t op) {
    std::lock_guard lk(fake.mu);
    return std::count(fake.ops.begin(), fake.ops.end(), op);
  };
  const auto rewinds = opsOf(0x01), reads = opsOf(0x08);
  // Stopped and told where it stands, the tape is not read again from the start.
  ASSERT_EQ(driver->send("DVCr"_fc), 0);
  uint32_t position = 0, block = 0;
  ASSERT_EQ(driver->send("DVTl"_fc, &position, &block), 0);
  EXPECT_EQ(block, 2u) << "where the reader stopped";
  EXPECT_EQ(opsOf(0x01), rewinds);
  EXPECT_EQ(opsOf(0x08), reads);
  // Read again elsewhere, it moves there once.
  ASSERT_EQ(driver->send("DVRS"_fc, 200), 0);
  EXPECT_EQ(opsOf(0x01), rewinds + 1);
  n = 10;
  ASSERT_EQ(q->Get(b.data(), &n), 0);
  EXPECT_TRUE(Bytes(b.begin(), b.begin() + 10) == Bytes(data.begin() + 200 * 512, data.begin() + 200 * 512 + 10));
  // A close after a stop reads nothing more.
  ASSERT_EQ(driver->send("DVCr"_fc), 0);
  const auto before = opsOf(0x08);
  EXPECT_EQ(driver->send("DVCl"_fc), 0);
  EXPECT_EQ(opsOf(0x08), before);
  EXPECT_EQ(RunRelease(set_, device, kTape), 0);
}

TEST_F(ScsiTapeDrive, AppendsAfterTheLastSegment) {
  uint64_t id = WriteMember({Pattern(0, 1000)});
  ModuleData *driver = nullptr, *device = nullptr;
  ASSERT_EQ(Login(id, &driver, &device), 0);
  ASSERT_EQ(driver->send("DVSk"_fc, 0, 1, 0), 0);  // segment 1 begins where the recorded data ends
  ASSERT_EQ(WriteSegment(driver, Pattern(1, 600)), 0);
  EXPECT_EQ(RunRelease(set_, device, kTape), 0);
  EXPECT_EQ(fake.Layout(), (std::vector<long>{512, -1, 1024, -1, 1024, -1}));
}

TEST_F(ScsiTapeDrive, EarlyWarningEndsTheMedium) {
  {
    std::lock_guard lk(fake.mu);
    fake.earlyWarning = 100000;
  }
  ModuleData *driver = nullptr, *device = nullptr;
  ASSERT_EQ(Login(0, &driver, &device), 0);
  int r = WriteSegment(driver, Pattern(0, 300000));
  EXPECT_EQ(r, kDevEndOfMedium);
  EXPECT_EQ(DevFatal(r), 0);
  EXPECT_EQ(RunRelease(set_, device, kTape), 0);
  // The record that met the warning was written; the segment still ends with a mark.
  EXPECT_EQ(fake.Layout(), (std::vector<long>{512, -1, 65536, 65536, -1}));
}

TEST_F(ScsiTapeDrive, FaultsFailTheMember) {
  struct Case {
    const char* what;
    int failWriteIn, faultReadIn, attentions;
    int writeCode, readCode;
  };
  const Case cases[] = {
      {"medium error mid-write", 2, 0, 0, kErrWriteFault, 0},
      {"transport fault mid-read", 0, 2, 0, 0, kErrReadFault},
      {"unit attentions are asked again", 0, 0, 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lk(fake.mu);
      fake.tape.clear();
      fake.at = 0;
      fake.failWriteIn = c.failWriteIn ? c.failWriteIn + 1 : 0;  // after the header record
      fake.attentions = c.attentions;
    }
    ModuleData *driver = nullptr, *device = nullptr;
    ASSERT_EQ(Login(0, &driver, &device), 0);
    ASSERT_NE(device, nullptr);
    const Bytes data = Pattern(3, 392 * 512);
    EXPECT_EQ(WriteSegment(driver, data), c.writeCode);
    uint64_t id = 0;
    driver->send("Guid"_fc, &id);
    RunRelease(set_, device, kTape);
    if (c.writeCode) {
      // What the drive took before the fault stays, ended by a mark; no byte of the failed record.
      EXPECT_EQ(fake.Layout(), (std::vector<long>{512, -1, 65536, -1}));
      continue;
    }
    ASSERT_EQ(Login(id, &driver, &device), 0);
    {
      std::lock_guard lk(fake.mu);
      fake.faultReadIn = c.faultReadIn ? c.faultReadIn + 3 : 0;  // after the header (read twice: it is short) and its mark
    }
    int code = 0;
    Bytes got = ReadSegment(driver, 0, data.size() + 1, &code, 0);
    EXPECT_EQ(code, c.readCode ? c.readCode : kDevFileMark);
    // The records before the fault are given, nothing of the faulted one.
    EXPECT_EQ(got.size(), c.readCode ? 65536u : data.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    RunRelease(set_, device, kTape);
  }
}

TEST_F(ScsiTapeDrive, AProtectedTapeIsNotWritten) {
  {
    std::lock_guard lk(fake.mu);
    fake.writeProtected = true;
  }
  ModuleData *driver = nullptr, *device = nullptr;
  ASSERT_EQ(Login(0, &driver, &device), 0);
  TDeviceQueue* q = nullptr;
  EXPECT_EQ(driver->send("DVOp"_fc, 0, -1, &q), kErrLocked);
  EXPECT_EQ(RunRelease(set_, device, kTape), 0);
  EXPECT_TRUE(fake.Layout().empty());
}

TEST_F(ScsiTapeDrive, EjectUnloads) {
  uint64_t id = WriteMember({Pattern(0, 100)});
  ModuleData *driver = nullptr, *device = nullptr;
  ASSERT_EQ(Login(id, &driver, &device), 0);
  EXPECT_EQ(driver->send("DVEj"_fc, 0), 0);
  EXPECT_EQ(RunRelease(set_, device, kTape), 0);
  std::lock_guard lk(fake.mu);
  EXPECT_FALSE(fake.present);
}

// A changer whose drive is the tape drive, with three blank tapes in its slots.
class ScsiChanger : public ScsiTapeDrive {
 protected:
  void Prepare() override { fake.AddChanger(3); }
  // The slots' contents: the tape's layout, or "empty".
  std::vector<std::string> Slots() {
    std::lock_guard lk(fake.mu);
    std::vector<std::string> out;
    for (size_t i = 0; i < fake.slotTapes.size(); ++i) {
      std::string t = fake.slotFull[i] ? fake.slotTags[i] + ":" + std::to_string(fake.slotTapes[i].size()) : "empty";
      out.push_back(t);
    }
    return out;
  }
};

TEST(ScsiChangerElements, ReadsTheStatusPages) {
  // Header; a slot page of two 52-byte descriptors with volume tags; a drive page of one
  // 16-byte descriptor without.
  std::vector<uint8_t> d = {0, 16, 0, 3, 0, 0, 0, 0};
  std::vector<uint8_t> slots = {2, 0x80, 0, 52, 0, 0, 0, 104};
  std::vector<uint8_t> a(52, ' '), b(52, ' ');
  a[0] = 0, a[1] = 16, a[2] = 1, a[9] = 0, a[10] = 0, a[11] = 0;
  std::memcpy(&a[12], "KST002", 6);
  b[0] = 0, b[1] = 17, b[2] = 0;
  for (int i = 3; i < 12; ++i) a[i] = b[i] = 0;
  slots.insert(slots.end(), a.begin(), a.end());
  slots.insert(slots.end(), b.begin(), b.end());
  std::vector<uint8_t> drives = {4, 0, 0, 16, 0, 0, 0, 16, 0, 32, 1, 0, 0, 0, 0x20 | 0x04, 5, 0, 0x80, 0, 17, 0, 0, 0, 0};
  d.insert(d.end(), slots.begin(), slots.end());
  d.insert(d.end(), drives.begin(), drives.end());
  const uint32_t n = uint32_t(d.size() - 8);
  d[5] = uint8_t(n >> 16), d[6] = uint8_t(n >> 8), d[7] = uint8_t(n);
  std::vector<DevElement> got;
  ASSERT_TRUE(DevParseElements(d.data(), d.size(), &got));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].address, 16);
  EXPECT_TRUE(got[0].full);
  EXPECT_EQ(got[0].tag, "KST002");
  EXPECT_FALSE(got[1].full);
  EXPECT_EQ(got[1].tag, "");
  EXPECT_EQ(got[2].type, 4);
  EXPECT_EQ(got[2].address, 32);
  EXPECT_TRUE(got[2].addressValid);
  EXPECT_EQ(got[2].target, 5);
  EXPECT_EQ(got[2].lun, 4);
  EXPECT_TRUE(got[2].sourceValid);
  EXPECT_EQ(got[2].source, 17);
  // A descriptor length too short for one is damage.
  d[8 + 3] = 4;
  EXPECT_FALSE(DevParseElements(d.data(), d.size(), &got));
}

TEST_F(ScsiChanger, LoadsABlankTapeForEachNewMemberAndAMemberByItsId) {
  DevDeviceData d;
  ASSERT_EQ(DevDriveDescribe(0, &d), 0);
  EXPECT_NE(d.changerUser, 0) << "paired by the drive element's address";
  EXPECT_EQ(d.element, TapeDouble::kDriveElement);

  uint64_t one = WriteMember({Pattern(1, 5000)}, 1);
  uint64_t two = WriteMember({Pattern(2, 7000)}, 2);
  ASSERT_NE(one, 0u);
  ASSERT_NE(two, 0u);
  // Member 1 went back to its slot; member 2 is in the drive.
  EXPECT_EQ(Slots(), (std::vector<std::string>{"T0:4", "empty", "T2:0"}));
  {
    std::lock_guard lk(fake.mu);
    EXPECT_EQ(fake.driveTag, "T1");
  }
  // Member 1 by its id: the changer puts member 2 back and loads it, without trying slot 3's blank.
  int moves = fake.moves;
  ModuleData *driver = nullptr, *device = nullptr;
  ASSERT_EQ(Login(one, &driver, &device, 1), 0);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(fake.moves - moves, 2);
  int code = 0;
  Bytes got = ReadSegment(driver, 0, 6000, &code, 0);
  EXPECT_EQ(code, kDevFileMark);
  EXPECT_TRUE(Bytes(got.begin(), got.begin() + 5000) == Pattern(1, 5000));
  EXPECT_EQ(RunRelease(set_, device, kTape), 0);
  EXPECT_EQ(Slots(), (std::vector<std::string>{"empty", "T1:4", "T2:0"}));
}

TEST_F(ScsiChanger, NoBlankTapeLeftFindsNone) {
  for (int member = 1; member <= 3; ++member) ASSERT_NE(WriteMember({Pattern(member, 600)}, member), 0u);
  req_.goOn = kDevCancelled;  // the request stops at its first wait
  {
    std::lock_guard lk(req_.mu);
    req_.calls.clear();
  }
  ModuleData *driver = nullptr, *device = nullptr;
  int moves = fake.moves;
  EXPECT_EQ(Login(0, &driver, &device, 4), 0);
  EXPECT_EQ(device, nullptr);
  // The tape in the drive went back; what the others hold was known without loading them.
  EXPECT_EQ(fake.moves - moves, 1);
  EXPECT_EQ(req_.Folded(), (std::vector<std::string>{"RDNx", "RDCh 4 4-Set", "RDNx", "RDCn"}));
}

}  // namespace
