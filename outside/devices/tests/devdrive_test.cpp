// The device list's poll: drives read afresh, and a broadcast for each drive that came,
// went or changed its medium since the last poll, with a device that tells of it.
#include "devfixture.h"

namespace {

constexpr uint32_t kDisk = "KTPd"_fc;

// What the pool 'PDev' heard: the selector, and what the device told of itself then.
struct Heard {
  std::string sel;
  std::string medium;  // 'Gnam'
  bool in = false;     // 'DVGS': a medium in the drive
  uint64_t id = 0;     // 'Guid'
  uint32_t kind = 0;   // 'DVSg'
};
std::vector<Heard> gHeard;  // written on the test's thread only
int gReads = 0;             // the drive reader's calls
void (*gReadStep)() = nullptr;

void hear(ModuleData* self, ModuleData* device, uint32_t sel) {
  (void)self;
  Heard h;
  const char name[5] = {char(sel >> 24), char(sel >> 16), char(sel >> 8), char(sel), 0};
  h.sel = name;
  TString medium;
  device->send("Gnam"_fc, &medium);
  h.medium = medium.ToUtf8();
  DevStatus st;
  device->send("DVGS"_fc, &st);
  h.in = DevMediumIn(st);
  device->send("Guid"_fc, &h.id);
  h.kind = uint32_t(device->send("DVSg"_fc));
  gHeard.push_back(h);
}
void added(ModuleData* self, ModuleData* device) { hear(self, device, "DVAD"_fc); }
void deleted(ModuleData* self, ModuleData* device) { hear(self, device, "DVDL"_fc); }
void changed(ModuleData* self, ModuleData* device) { hear(self, device, "DVMD"_fc); }

void reader() {
  ++gReads;
  if (gReadStep) gReadStep();
}

class DrivePoll : public DevicesTest {
 protected:
  void SetUp() override {
    DevicesTest::SetUp();
    static ClassData* listener = [] {
      ClassData* cls = Subclass(Root());
      ModDefine(cls, "DVAD"_fc, Hnd<added>);
      ModDefine(cls, "DVDL"_fc, Hnd<deleted>);
      ModDefine(cls, "DVMD"_fc, Hnd<changed>);
      return cls;
    }();
    listener_ = NewOf(listener);
    listener_->send("poAd"_fc, "PDev"_fc);
    gHeard.clear();
    gReads = 0;
    gReadStep = nullptr;
    DevSetDriveReader(reader);
  }
  void TearDown() override {
    DevSetDriveReader(nullptr);
    listener_->send("Dspo"_fc);
    DevicesTest::TearDown();
  }
  std::vector<std::string> Poll() {
    gHeard.clear();
    EXPECT_EQ(gDevListClass->send("DVVP"_fc), 0);
    std::vector<std::string> out;
    for (const Heard& h : gHeard) out.push_back(h.sel + " " + h.medium + (h.in ? " in" : " out"));
    return out;
  }
  void MakeMedium(const std::string& folder, const char16_t* name, uint64_t id) {
    const std::string path = media_ + "/" + folder;
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    int fd = open((path + "/member.kdm").c_str(), O_RDWR | O_CREAT, 0600);
    DevMediaHeader h;
    h.setKind = kDisk;
    h.memberId = id;
    h.mediumName = TString(name);
    h.setName = TString(u"Set");
    ASSERT_EQ(DevHeaderStore(fd, 0, h), 0);
    close(fd);
  }
  ModuleData* listener_ = nullptr;
};

TEST_F(DrivePoll, EachDriveThatComesGoesOrChangesItsMediumIsToldOnce) {
  AddDrive(kDisk, "media", u"Drive A");
  MakeMedium("a", u"1-Set", 77);
  EXPECT_EQ(Poll(), std::vector<std::string>{"DVAD  out"});  // the first poll: every drive came
  EXPECT_EQ(Poll(), std::vector<std::string>{});
  ASSERT_EQ(DevDriveLoad(drive_, TString(u"a")), 0);
  EXPECT_EQ(Poll(), std::vector<std::string>{"DVMD 1-Set in"});
  ASSERT_EQ(gHeard.size(), 1u);
  EXPECT_EQ(gHeard[0].id, 77u);
  EXPECT_EQ(gHeard[0].kind, kDisk);
  EXPECT_EQ(Poll(), std::vector<std::string>{});
  ASSERT_EQ(DevDriveLoad(drive_, TString()), 0);
  EXPECT_EQ(Poll(), std::vector<std::string>{"DVMD  out"});
  EXPECT_EQ(DevDriveFind(TString(u"Drive A")), drive_);
  ASSERT_EQ(DevDriveRemove(drive_), 0);
  EXPECT_EQ(DevDriveFind(TString(u"Drive A")), -1);
  EXPECT_EQ(DevDriveRemove(drive_), kErrBadArgument);
  EXPECT_EQ(DevDriveLoad(drive_, TString(u"a")), kErrBadArgument);
  EXPECT_EQ(Poll(), std::vector<std::string>{"DVDL  out"});
  EXPECT_EQ(Poll(), std::vector<std::string>{});
  EXPECT_EQ(gReads, 7);  // every poll read the settings first
}

// The reader runs before the drives are looked at: what it changes is told at once.
TEST_F(DrivePoll, TheSettingsAreReadBeforeTheDrivesAreLookedAt) {
  AddDrive(kDisk, "media", u"Drive A");
  MakeMedium("a", u"1-Set", 5);
  EXPECT_EQ(Poll().size(), 1u);
  static int drive;
  drive = drive_;
  gReadStep = [] { DevDriveLoad(drive, TString(u"a")); };
  EXPECT_EQ(Poll(), std::vector<std::string>{"DVMD 1-Set in"});
}

}  // namespace
