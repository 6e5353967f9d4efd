// Logging devices in: the requester's callbacks, media put in while a request waits,
// removable disks, and the media searches.
#include <thread>

#include "devfixture.h"
#include "spine/progstate.h"

namespace {

constexpr uint32_t kDisk = "KTPd"_fc;
constexpr uint64_t kId = 0x1122334455667788ULL;

class DiskRequest : public DevicesTest {
 protected:
  void SetUp() override {
    DevicesTest::SetUp();
    AddDrive(kDisk, "media", u"Drive A");
  }
  // A medium folder; named, it holds a member file with a header and data bytes.
  void MakeMedium(const std::string& folder, const char16_t* name = nullptr, uint64_t id = kId, size_t data = 0) {
    std::string path = media_ + "/" + folder;
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    if (!name) return;
    int fd = open((path + "/member.kdm").c_str(), O_RDWR | O_CREAT, 0600);
    DevMediaHeader h;
    h.setKind = kDisk;
    h.memberId = id;
    h.mediumName = TString(name);
    h.setName = TString(u"Set");
    ASSERT_EQ(DevHeaderStore(fd, 0, h), 0);
    Bytes b = Pattern(0, data);
    ASSERT_EQ(pwrite(fd, b.data(), b.size(), off_t(kDevHeaderSize)), ssize_t(b.size()));
    close(fd);
  }
  void Want(int32_t member, const char16_t* name, uint64_t id) {
    req_.want.member = member;
    req_.want.packedName = TString(name);
    req_.want.mediumId = id;
  }
};

// The medium is absent: the requester is asked, the wait goes on until the right medium is
// put in from another thread (a wrong one first), and the device is then the medium's.
TEST_F(DiskRequest, WaitsUntilTheMediumIsPutIn) {
  MakeMedium("a", u"1-Set", kId, 3000);
  MakeMedium("b", u"1-Other", kId, 100);
  Want(0, u"1-Set", kId);
  std::thread user([this] {
    ASSERT_TRUE(req_.WaitFor("RDCh 0 1-Set", 1));
    ASSERT_TRUE(req_.WaitFor("RDCn", 1));
    DevDriveLoad(drive_, TString(u"b"));
    ASSERT_TRUE(req_.WaitFor("RDCh 0 1-Set", 2));
    DevDriveLoad(drive_, TString(u"a"));
  });
  ModuleData *driver = nullptr, *device = nullptr;
  EXPECT_EQ(Request(kDisk, &driver, &device), 0);
  user.join();
  ASSERT_NE(device, nullptr);
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(req_.Folded(), (std::vector<std::string>{"RDNx", "RDCh 0 1-Set", "RDNx", "RDCn", "RDNx",
                                                     "RDCh 0 1-Set", "RDNx", "RDCn", "RDNx"}));
  TString name;
  device->send("Gnam"_fc, &name);
  EXPECT_EQ(name, TString(u"1-Set"));
  uint64_t id = 0;
  driver->send("Guid"_fc, &id);
  EXPECT_EQ(id, kId);
  DevStatus st;
  ASSERT_EQ(device->send("DVGS"_fc, &st), 0);
  EXPECT_EQ(st.code, kDevMediumReady);
  EXPECT_EQ(st.usedBlocks, 6u);
  EXPECT_EQ(st.driveName, TString(u"Drive A"));
  EXPECT_EQ(device->send("DVSg"_fc), intptr_t(kDisk));
  int code = 0;
  EXPECT_EQ(ReadSegment(driver, 0, 5000, &code), Pattern(0, 3000));
  EXPECT_EQ(code, kDevEndOfData);
  EXPECT_EQ(RunRelease(set_, device, kDisk), 0);
}

// An unattended run: its execution answers 'EnII' 0; the host's wait option and a
// clock that moves a minute at each reading.
int& WaitMinutes() {
  static int m = 0;
  return m;
}
int WaitOption(unsigned key) { return key == kDevUnattendedWaitOption ? WaitMinutes() : 0; }
uint64_t& ClockTicks() {
  static uint64_t t = 0;
  return t;
}
uint64_t MinuteClock() { return ClockTicks() += 60ull * 10000000ull; }
intptr_t unattended(ModuleData*) { return 0; }
intptr_t byHand(ModuleData*) { return 1; }

// With no one there to put the medium in, the wait ends after the host's minutes (60
// when the option is 0) with a code; so it does for a run started by hand in a program
// with no user. A run with a user waits on (the tests above).
TEST_F(DiskRequest, AnUnattendedRunWaitsForAMediumOnlyAsLongAsTheHostLets) {
  static ClassData* scheduled = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "EnII"_fc, Hnd<unattended>);
    return c;
  }();
  static ClassData* started = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "EnII"_fc, Hnd<byHand>);
    return c;
  }();
  HookProgGetOption(WaitOption);
  DateSetClock(MinuteClock);
  DevSetRequestInterval(1);
  const struct {
    ClassData* execution;
    bool noUser;
    int option, questions;
  } cases[] = {{scheduled, false, 3, 3}, {scheduled, false, 0, 60}, {started, true, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    ModuleData* execution = NewOf(c.execution);
    Define("TRot"_fc, "DExc"_fc, ToWord(execution));
    DevSetNoUser(c.noUser);
    WaitMinutes() = c.option;
    req_.calls.clear();
    Want(0, u"1-Set", kId);
    ModuleData *driver = nullptr, *device = nullptr;
    EXPECT_EQ(Request(kDisk, &driver, &device), kDevNoMediumInTime);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(driver, nullptr);
    EXPECT_EQ(std::count(req_.calls.begin(), req_.calls.end(), "RDCn"), c.questions);
    Undefine("TRot"_fc, "DExc"_fc);
    execution->send("Dspo"_fc);
  }
  DevSetNoUser(false);
  DateSetClock(nullptr);
  HookProgGetOption(nullptr);
}

// The requester ends the request: no device, and the calls stop there.
TEST_F(DiskRequest, TheRequesterEndsTheRequest) {
  const struct {
    int32_t member;
    intptr_t choice, goOn;
    std::vector<std::string> calls;
  } cases[] = {
      {-1, 0, 0, {"RDNx"}},                                           // nothing wanted
      {0, -1, 0, {"RDNx", "RDCh 0 1-Set"}},                           // given up
      {0, 0, kDevCancelled, {"RDNx", "RDCh 0 1-Set", "RDNx", "RDCn"}},  // stopped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calls.size());
    req_.calls.clear();
    Want(c.member, u"1-Set", kId);
    req_.choice = c.choice;
    req_.goOn = c.goOn;
    ModuleData *driver = set_, *device = set_;
    EXPECT_EQ(Request(kDisk, &driver, &device), 0);
    EXPECT_EQ(driver, nullptr);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(req_.calls, c.calls);
  }
}

// The requester skips the member it asked for: the blank medium in the drive serves the new
// member at once.
TEST_F(DiskRequest, ASkippedMemberIsServedAtOnce) {
  MakeMedium("blank");
  ASSERT_EQ(DevDriveLoad(drive_, TString(u"blank")), 0);
  Want(0, u"1-Set", kId);
  req_.skipTo.member = 1;
  req_.skipTo.packedName = TString(u"2-Set");
  ModuleData *driver = nullptr, *device = nullptr;
  ASSERT_EQ(Request(kDisk, &driver, &device), 0);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(req_.calls, (std::vector<std::string>{"RDNx", "RDCh 0 1-Set", "RDNx"}));
  ASSERT_EQ(WriteSegment(driver, Pattern(0, 10)), 0);
  TString name;
  device->send("Gnam"_fc, &name);
  EXPECT_EQ(name, TString(u"2-Set"));
  EXPECT_EQ(RunRelease(set_, device, kDisk), 0);
}

// A new member takes a blank medium and names it at its first write; a medium of that name
// holding data is never taken for a new member, and a drive serves one login at a time.
TEST_F(DiskRequest, ANewMemberNamesABlankMedium) {
  MakeMedium("full", u"2-Set", 99, 512);
  ASSERT_EQ(DevDriveLoad(drive_, TString(u"full")), 0);
  Want(1, u"2-Set", 0);
  req_.choice = -1;
  ModuleData *driver = nullptr, *device = nullptr;
  EXPECT_EQ(Request(kDisk, &driver, &device), 0);
  EXPECT_EQ(device, nullptr);

  MakeMedium("blank");
  ASSERT_EQ(DevDriveLoad(drive_, TString(u"blank")), 0);
  ASSERT_EQ(Request(kDisk, &driver, &device), 0);
  ASSERT_NE(device, nullptr);
  DevStatus st;
  device->send("DVGS"_fc, &st);
  EXPECT_EQ(st.code, kDevBlankMedium);
  ModuleData *again = nullptr, *other = nullptr;
  EXPECT_EQ(Request(kDisk, &again, &other), 0);  // the drive is taken
  EXPECT_EQ(other, nullptr);

  ASSERT_EQ(WriteSegment(driver, Pattern(0, 1000)), 0);
  DevMediaHeader h;
  int fd = open((media_ + "/blank/member.kdm").c_str(), O_RDONLY);
  ASSERT_EQ(DevHeaderLoad(fd, 0, &h), 0);
  close(fd);
  EXPECT_EQ(h.mediumName, TString(u"2-Set"));
  EXPECT_EQ(h.setName, TString(u"Set"));
  EXPECT_EQ(h.setKind, kDisk);
  EXPECT_EQ(h.memberIndex, 1);
  EXPECT_NE(h.memberId, 0u);
  uint64_t id = 0;
  driver->send("Guid"_fc, &id);
  EXPECT_EQ(id, h.memberId);
  EXPECT_EQ(ReadAt(media_ + "/blank/member.kdm", kDevHeaderSize, 1024), [] {
    Bytes b = Pattern(0, 1000);
    b.resize(1024, 0);  // padded to the block
    return b;
  }());
  EXPECT_EQ(RunRelease(set_, device, kDisk), 0);
  EXPECT_EQ(RunRelease(set_, set_, kDisk), kErrBadArgument);
}

// A member the catalog does not know yet, to be read (no id, append set): the medium of
// its name holding data serves it whatever its id; a blank medium, an empty member of the
// name and a medium of another name do not.
TEST_F(DiskRequest, AMemberNotKnownYetIsReadFromTheMediumOfItsName) {
  const struct {
    const char* folder;
    const char16_t* name;  // null: blank
    size_t data;
    bool served;
  } cases[] = {
      {"data", u"2-Set", 512, true},
      {"blank", nullptr, 0, false},
      {"empty", u"2-Set", 0, false},
      {"other", u"3-Set", 512, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    MakeMedium(c.folder, c.name, 77, c.data);
    ASSERT_EQ(DevDriveLoad(drive_, TString::FromUtf8(c.folder)), 0);
    req_.calls.clear();
    Want(1, u"2-Set", 0);
    req_.want.append = 1;
    req_.choice = -1;
    ModuleData *driver = nullptr, *device = nullptr;
    ASSERT_EQ(Request(kDisk, &driver, &device), 0);
    ASSERT_EQ(device != nullptr, c.served);
    if (!device) continue;
    uint64_t id = 0;
    driver->send("Guid"_fc, &id);
    EXPECT_EQ(id, 77u);
    int code = 0;
    EXPECT_EQ(ReadSegment(driver, 0, 1024, &code), Pattern(0, 512));
    EXPECT_EQ(RunRelease(set_, device, kDisk), 0);
  }
}

// Searches look at the media as the last volume scan read them, or afresh while volume
// scanning is on; a search may wait for the medium to be put in.
TEST_F(DiskRequest, SearchesFindMedia) {
  MakeMedium("a", u"1-Set", kId);
  MakeMedium("blank");
  ASSERT_EQ(DevDriveLoad(drive_, TString(u"a")), 0);
  ASSERT_EQ(DevVolScan(0), 0);
  DevMediaCreateData want;
  want.kind = kDisk;
  want.name = TString(u"1-Set");
  want.memberId = kId;
  ModuleData* found = nullptr;
  ASSERT_EQ(DevFind(&want, 0, &found, 0, nullptr, 5), 0);
  ASSERT_NE(found, nullptr);
  DevStatus st;
  found->send("DVGS"_fc, &st);
  EXPECT_EQ(st.code, kDevEmptyMember);
  want.memberId = 5;
  EXPECT_EQ(DevFind(&want, 0, &found, 0, nullptr, 5), kErrNotFound);
  EXPECT_EQ(DevFind(&want, 0, &found, kDevFindByName, nullptr, 5), 0);

  ASSERT_EQ(DevDriveLoad(drive_, TString(u"blank")), 0);
  DevMediaCreateData blank;
  blank.kind = kDisk;
  EXPECT_EQ(DevFind(&blank, 0, &found, 0, nullptr, 5), kErrNotFound);  // not scanned yet
  EXPECT_EQ(gDevListClass->send("DVVS"_fc, 1), 0);
  EXPECT_EQ(DevFind(&blank, 0, &found, 0, nullptr, 5), 0);
  EXPECT_EQ(gDevListClass->send("DVVS"_fc, 0), 1);

  std::thread user([this] {
    ASSERT_TRUE(req_.WaitFor("go", 1));
    DevDriveLoad(drive_, TString(u"a"));
  });
  req_.Note("go");
  EXPECT_EQ(DevFind(&want, 0, &found, kDevFindByName | kDevFindWait, nullptr, 30), 0);
  user.join();
  want.kind = "KTCR"_fc;
  EXPECT_EQ(DevFind(&want, 0, &found, 0, nullptr, 5), kErrNotSupported);
}

TEST(DeviceNames, MediaNamesAndPreflight) {
  TString name;
  EXPECT_EQ(DevMediaName("KTPf"_fc, &name), 0);
  EXPECT_EQ(name, TString(u"file"));
  EXPECT_EQ(DevMediaName(kDisk, &name), 0);
  EXPECT_EQ(name, TString(u"removable disk"));
  EXPECT_EQ(DevMediaName("KTTp"_fc, &name), 0);
  EXPECT_EQ(name, TString(u"tape"));
  EXPECT_EQ(DevMediaName("KTCR"_fc, &name), kErrNotSupported);
  const struct {
    uint32_t kind;
    std::u16string name;
    int result;
  } cases[] = {
      {kDisk, u"Weekly", 0},
      {"KTPf"_fc, std::u16string(kDevHeaderNameMax, u'x'), 0},
      {"KTPf"_fc, std::u16string(kDevHeaderNameMax + 1, u'x'), kErrBadName},
      {kDisk, u"", kErrBadName},
      {"KTTp"_fc, u"Weekly", 0},
      {"KTCR"_fc, u"Weekly", kErrNotSupported},
  };
  for (const auto& c : cases) {
    TString n(c.name);
    EXPECT_EQ(DevPreflight(c.kind, &n), c.result);
  }
}

}  // namespace
