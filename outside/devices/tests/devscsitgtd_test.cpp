// Tape drives through the SCSI transport against tgtd (outside/scsi/tests' fixture,
// reached over iSCSI): a member written with SSC commands on the fixture's own tape
// drive and read back, and the changer loading a blank tape per new member. KESTRUM_TGTD_SETTINGS names the folder of the fixture's scsi.txt.
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "devfixture.h"
#include "devices/devchanger.h"
#include "devices/devscsitape.h"
#include "spine/scsitools.h"
#include "spine/tests/scsi_fixture.h"
#include "windows/winsys.h"

namespace {

constexpr uint32_t kTape = "KTTp"_fc;
// The fixture's tape drives kept for these tests: LUN 6 holds a blank tape until the
// member test writes it, LUN 7 is written by any test, whatever order they run in.
// A drive's address is its name.
const char16_t kDriveName[] = u"Tape 6";
const char16_t kScratchDriveName[] = u"Tape 7";

class TgtdTapeDrive : public DevicesTest {
 protected:
  std::unique_ptr<ScsiIscsiBackend> iscsi;

  void SetUp() override {
    DevicesTest::SetUp();
    scsiForget();
    RMSetTextSource(scsitest::texts);
    HookProgGetOption(scsitest::option);
    scsitest::gNTpt = 1;
    WinSetVersion(VER_PLATFORM_WIN32_NT, 5, 0, 2195);
    const char* dir = std::getenv("KESTRUM_TGTD_SETTINGS");
    ASSERT_TRUE(dir && *dir) << "KESTRUM_TGTD_SETTINGS is not set: the tgtd fixture did not run";
    std::string file = std::string(dir) + "/scsi.txt";
    ASSERT_TRUE(std::filesystem::is_regular_file(file)) << file << " is missing: tgtd did not start";
    iscsi = std::make_unique<ScsiIscsiBackend>(ScsiIscsiReadTargets(file));
    ScsiSetBackend(iscsi.get());
    ASSERT_GE(DevScsiAddDrives(), 1);
    drive_ = DevDriveFind(TString(kDriveName));
    ASSERT_GE(drive_, 0);
  }
  void TearDown() override {
    DevicesTest::TearDown();
    scsiForget();
    ScsiSetBackend(nullptr);
    iscsi.reset();
    HookProgGetOption(nullptr);
    RMSetTextSource(nullptr);
  }
  int Login(uint64_t id, ModuleData** driver, ModuleData** device) {
    req_.want.packedName = TString(u"1-Set");
    req_.want.mediumId = id;
    req_.want.member = 1;
    return Request(kTape, driver, device);
  }
};

TEST_F(TgtdTapeDrive, WritesAMemberAndReadsItBack) {
  // The fixture's tape is blank; a request finding none stops at once.
  req_.goOn = kDevCancelled;
  const Bytes first = Pattern(0, 700 * 1024), second = Pattern(9, 3000);
  ModuleData *driver = nullptr, *device = nullptr;
  ASSERT_EQ(Login(0, &driver, &device), 0);
  ASSERT_NE(device, nullptr);
  DevStatus st;
  device->send("DVGS"_fc, &st);
  EXPECT_EQ(st.code, kDevBlankMedium);
  ASSERT_EQ(WriteSegment(driver, first), 0);
  ASSERT_EQ(WriteSegment(driver, second), 0);
  uint64_t id = 0;
  driver->send("Guid"_fc, &id);
  ASSERT_EQ(RunRelease(set_, device, kTape), 0);

  ASSERT_EQ(Login(id, &driver, &device), 0);
  ASSERT_NE(device, nullptr);
  device->send("DVGS"_fc, &st);
  EXPECT_EQ(st.code, kDevMediumReady);
  EXPECT_EQ(st.name.ToUtf8(), "1-Set");
  int code = 0;
  Bytes got = ReadSegment(driver, 0, first.size() + 1, &code, 0);
  EXPECT_EQ(code, kDevFileMark);
  EXPECT_TRUE(got == first);
  got = ReadSegment(driver, 0, 4000, &code, 1);
  EXPECT_EQ(code, kDevFileMark);
  ASSERT_EQ(got.size(), 3072u);
  EXPECT_TRUE(Bytes(got.begin(), got.begin() + 3000) == second);
  EXPECT_EQ(ReadSegment(driver, 0, 10, &code, 2), Bytes());
  EXPECT_EQ(code, kDevEndOfData) << "blank check after the last mark";
  EXPECT_EQ(RunRelease(set_, device, kTape), 0);
}

}  // namespace
namespace {

// A record shorter than the one asked for comes with a check condition, and tgtd moves
// only part of it then: it is read again at its length.
TEST_F(TgtdTapeDrive, AShortRecordReadsWhole) {
  drive_ = DevDriveFind(TString(kScratchDriveName));
  ASSERT_GE(drive_, 0);
  DevDeviceData d;
  ASSERT_EQ(DevDriveDescribe(drive_, &d), 0);
  DevScsiTape t(d.scsiUser);
  ASSERT_EQ(t.Load(), 0);
  const uint32_t record = t.RecordSize();
  const Bytes data = Pattern(5, record + record - 4096);
  size_t done = 0;
  ASSERT_EQ(t.Write(data.data(), data.size(), &done), 0);
  ASSERT_EQ(t.WriteFileMark(), 0);
  ASSERT_EQ(t.Rewind(), 0);
  Bytes got(data.size() + 1);
  EXPECT_EQ(t.Read(got.data(), got.size(), &done), kDevFileMark);
  ASSERT_EQ(done, data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
}

}  // namespace
namespace {

// The fixture's changer (LUN 2) with its drive (LUN 4, element 32) and four blank tapes.
// LUN 4 starts with a tape of its own that the changer does not tell of: it is not used.
class TgtdChanger : public TgtdTapeDrive {
 protected:
  void SetUp() override {
    TgtdTapeDrive::SetUp();
    drive_ = DevDriveFind(TString(u"Tape 4"));
    ASSERT_GE(drive_, 0);
    for (int user = ScsiEnum(0); user && !changer_; user = ScsiEnum(user)) {
      ScsiIdentData id{};
      if (ScsiGetIdent(user, &id) == 0 && id.bytes[0] == 8) changer_ = user;
    }
    ASSERT_NE(changer_, 0);
    ASSERT_EQ(DevChangerAdd(changer_, drive_, kDriveElement), 0);
    lun4Size_ = std::filesystem::file_size(Lun4Image());
  }
  static std::filesystem::path Lun4Image() {
    return std::filesystem::path(std::getenv("KESTRUM_TGTD_SETTINGS")).parent_path() / "changer-drive.img";
  }
  void TearDown() override {
    // The tape in the drive goes back to its slot, as the other tests expect the changer.
    std::vector<DevElement> drives;
    if (DevChangerElements(changer_, 4, &drives) == 0 && !drives.empty() && drives[0].full) {
      std::vector<DevElement> slots;
      DevChangerElements(changer_, 2, &slots);
      for (const DevElement& s : slots) {
        if (s.full) continue;
        std::vector<uint8_t> cdb = {0xA5, 0, 0, 1, 0, uint8_t(kDriveElement), uint8_t(s.address >> 8),
                                    uint8_t(s.address), 0, 0, 0, 0};
        ScsiTransData req;
        req.user = changer_;
        req.timeout = 60000;
        req.cdb = cdb.data();
        req.cdbLength = 12;
        EXPECT_EQ(ScsiTrans(&req, 0), 0) << "MOVE MEDIUM back";
        break;
      }
    }
    DevChangerForget();
    TgtdTapeDrive::TearDown();
  }
  static constexpr uint16_t kDriveElement = 32;
  int changer_ = 0;
  uintmax_t lun4Size_ = 0;
};

TEST_F(TgtdChanger, LoadsABlankTapePerMemberAndAMemberByItsId) {
  req_.goOn = kDevCancelled;
  const Bytes data[] = {Pattern(1, 300 * 1024), Pattern(2, 5000)};
  uint64_t ids[2] = {};
  TString names[2];
  for (int i = 0; i < 2; ++i) {
    ModuleData *driver = nullptr, *device = nullptr;
    req_.want.packedName = TString::FromUtf8(std::to_string(i + 1) + "-Set");
    req_.want.mediumId = 0;
    req_.want.member = i + 1;
    ASSERT_EQ(Request(kTape, &driver, &device), 0);
    ASSERT_NE(device, nullptr) << "a blank tape for member " << i + 1;
    ASSERT_EQ(WriteSegment(driver, data[i]), 0);
    driver->send("Guid"_fc, &ids[i]);
    device->send("Gnam"_fc, &names[i]);
    ASSERT_EQ(RunRelease(set_, device, kTape), 0);
  }
  EXPECT_EQ(names[0].ToUtf8(), "1-Set");
  std::vector<DevElement> slots;
  ASSERT_EQ(DevChangerElements(changer_, 2, &slots), 0);
  int full = 0;
  for (const DevElement& s : slots) full += s.full;
  EXPECT_EQ(full, 3) << "member 1's tape back in a slot, member 2's in the drive";
  EXPECT_EQ(std::filesystem::file_size(Lun4Image()), lun4Size_) << "LUN 4's own tape untouched";

  ModuleData *driver = nullptr, *device = nullptr;
  req_.want.packedName = TString(u"1-Set");
  req_.want.mediumId = ids[0];
  req_.want.member = 1;
  ASSERT_EQ(Request(kTape, &driver, &device), 0);
  ASSERT_NE(device, nullptr);
  int code = 0;
  Bytes got = ReadSegment(driver, 0, data[0].size() + 1, &code, 0);
  EXPECT_EQ(code, kDevFileMark);
  EXPECT_TRUE(got == data[0]);
  EXPECT_EQ(RunRelease(set_, device, kTape), 0);
}

}  // namespace
