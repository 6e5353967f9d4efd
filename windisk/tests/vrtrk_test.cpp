// The client volume tracker against a real clientd on 127.0.0.2: its drive table,
// kept in its settings folder, changes between polls; the records live in a
// stand-in client-volume provider ('@PPR' with the client references) on a store.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "almo/almopro.h"
#include "almo/tests/store_fixture.h"
#include "clientd/link.h"
#include "network/network.h"
#include "spine/progstate.h"
#include "texts.h"
#include "windisk/netconnwin.h"
#include "windisk/pcpro.h"
#include "windisk/pcproint.h"
#include "windisk/pcvolrec.h"
#include "windisk/tests/clientfixture.h"
#include "windisk/textformat.h"
#include "windisk/vremtrack.h"
#include "windisk/vrtrk.h"
#include "windows/windows.h"
#include "windows/winfiles.h"

using hostio::TPCString;
using hostio::TWinDisk;

namespace {

constexpr int32_t kClient = 7;
constexpr uint8_t kIdentity[4] = {0x01, 0x02, 0x03, 0x04};  // 0x04030201

int hostOption(unsigned key) { return key == "NtWt"_fc ? 60000 : 0; }

// The library's clock: it stands still but for the test's moves, so the time a poll
// takes on a busy machine never counts toward the span between two polls.
constexpr uint64_t kClockStart = 5000000;
std::atomic<uint64_t>& ClockShift() {
  static std::atomic<uint64_t> ms{0};
  return ms;
}
uint64_t TestNow() { return kClockStart + ClockShift().load(); }

std::vector<std::u16string>& Alerts() {
  static std::vector<std::u16string> a;
  return a;
}
void KeepAlert(int, const TString& text) { Alerts().push_back(text.Str()); }

// ---- The client-volume provider: '@PPR' with the client references ----

std::map<int32_t, int32_t>& ClientOf() {
  static std::map<int32_t, int32_t> m;
  return m;
}
ClassData* RemProClass();
intptr_t rpSetup(ModuleData*, ModuleData* store) {
  return RemProClass()->pass("Setu"_fc, store, kClientVolumesModule, kVolRecordSize);
}
intptr_t rpGetRef(ModuleData*, int32_t rec) {
  auto it = ClientOf().find(rec);
  return it == ClientOf().end() ? 0 : it->second;
}
intptr_t rpSetRef(ModuleData*, int32_t rec, int32_t client) {
  ClientOf()[rec] = client;
  return 0;
}
ClassData* RemProClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(gPcProClass);
    ModDefine(cls, "Setu"_fc, Hnd<rpSetup>);
    ModDefine(cls, "VpGR"_fc, Hnd<rpGetRef>);
    ModDefine(cls, "VpSR"_fc, Hnd<rpSetRef>);
  }
  return cls;
}

// ---- The provider tree as the tracker asks it: the client's status ----

uint32_t& StatusFlags() {
  static uint32_t flags = 0;
  return flags;
}
std::vector<int32_t>& Kids() {
  static std::vector<int32_t> v;
  return v;
}
intptr_t ptChildren(ModuleData*, int32_t p, RNList* out, int32_t mask, int32_t value, int32_t) {
  EXPECT_EQ(p, kClient);
  EXPECT_EQ(mask, 0x100);
  EXPECT_EQ(value, 0x100);
  for (int32_t k : Kids()) out->Add(k);
  return 0;
}
std::vector<std::pair<int32_t, int32_t>>& Shown() {
  static std::vector<std::pair<int32_t, int32_t>> v;
  return v;
}
// Run once, at the next status asked (every read of a drive asks it first).
std::function<void()>& AtStatus() {
  static std::function<void()> f;
  return f;
}
intptr_t ptMessage(ModuleData*, uint32_t sel, int32_t refnum, NetStatus* status) {
  if (sel != "nGSt"_fc || refnum != kClient) return -1;
  if (std::function<void()> f = std::exchange(AtStatus(), nullptr)) f();
  status->platform = kNetPlatformWin;
  status->flags = StatusFlags();
  std::memcpy(status->identity, kIdentity, sizeof kIdentity);
  status->name = TString(u"testpc");
  return 0;
}
intptr_t ptShow(ModuleData*, int32_t parent, int32_t rec) {
  Shown().emplace_back(parent, rec);
  return 0;
}
ClassData* ProTreeClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(Root());
    ModDefine(cls, "PoMg"_fc, Hnd<ptMessage>);
    ModDefine(cls, "PmSR"_fc, Hnd<ptShow>);
    ModDefine(cls, "PoEL"_fc, Hnd<ptChildren>);
  }
  return cls;
}

// A drive of the client's table: root, Linux folder (a mount point), label, serial.
struct Drive {
  const char16_t* root;
  std::string folder;
  const char16_t* label;
  uint32_t serial;
};

class VRemTrackerTest : public StoreTest {
 protected:
  std::unique_ptr<windisk_test::ClientDaemon> client;
  ModuleData* server = nullptr;
  ModuleData* conn = nullptr;
  ModuleData* pro = nullptr;
  ModuleData* tree = nullptr;
  std::vector<ModuleData*> made;

  void SetUp() override {
    StoreTest::SetUp();
    signal(SIGPIPE, SIG_IGN);
    Create();
    HostTextsInstall();
    Alerts().clear();
    AlertSetSink(KeepAlert);
    ClientOf().clear();
    Shown().clear();
    Kids().clear();
    AtStatus() = nullptr;
    StatusFlags() = 0;
    ClockShift() = 0;
    WinSetClock(TestNow);
    pro = FromWord<ModuleData*>(RemProClass()->send("SdNw"_fc, store));
    ASSERT_NE(pro, nullptr);
    tree = NewOf(ProTreeClass());

    const std::string keys = dir + "/server";
    mkdir(keys.c_str(), 0700);
    ASSERT_EQ(NetKeysLoad(keys), 0);
    HookProgGetOption(hostOption);
    server = NewOf(Root());
    Define("TRot"_fc, "ObSv"_fc, ToWord(server));
    client = std::make_unique<windisk_test::ClientDaemon>(dir + "/client", "127.0.0.2");
    WinDrivesClear();
  }
  void TearDown() override {
    for (ModuleData* o : made) o->send("Dspo"_fc);
    if (conn) conn->send("Dspo"_fc);
    client.reset();
    if (tree) tree->send("Dspo"_fc);
    HookProgGetOption(nullptr);
    Undefine("TRot"_fc, "ObSv"_fc);
    if (server) server->send("Dspo"_fc);
    WinSetClock(nullptr);
    AlertSetSink(nullptr);
    StoreTest::TearDown();
  }

  // Replaces the client's drive table (saved in its settings folder).
  void Drives(std::initializer_list<Drive> drives) {
    std::vector<WinDrive> table;
    for (const Drive& d : drives) table.push_back(windisk_test::ClientDrive(d.root, d.folder, d.label, d.serial));
    EXPECT_TRUE(windisk_test::SetClientDrives(client->folder(), table));
    WinDrivesClear();
  }

  // Starts clientd and the connection to it.
  void Start() {
    ASSERT_TRUE(client->Start());
    ASSERT_EQ(windisk_test::Connect(client->endpoint, &conn), 0);
  }

  // A client-level tracker of the client; its set-up's result in *r.
  ModuleData* Tracker(int32_t alertMode, intptr_t* r) {
    auto* t = NewOf(gVRemTrackClass);
    EXPECT_EQ(t->send("Setu"_fc, conn, tree, kClient, 0, nullptr, nullptr), 0);
    *r = t->send("VtSu"_fc, store, 0, alertMode);
    made.push_back(t);
    return t;
  }
  // The store's watcher, over the stand-in provider tree.
  ModuleData* Watcher() {
    auto* w = NewOf(gVRemTrackClass);
    made.push_back(w);
    EXPECT_EQ(w->send("Setu"_fc, nullptr, tree, 0, 0, nullptr, nullptr), 0);
    EXPECT_EQ(w->send("VtSu"_fc, store, 0, -1), 0);
    return w;
  }
  std::vector<int32_t> Records() {
    return pcpro::Records(pro);
  }
  DbvData Record(int32_t rec) {
    DbvData d;
    EXPECT_EQ(pro->send("VpFc"_fc, rec, &d), 0);
    return d;
  }
  // The record of the drive root, 0 when none.
  int32_t RecordOf(const char16_t* root) {
    for (int32_t rec : Records())
      if (Record(rec).volume.Root() == TPCString(root)) return rec;
    return 0;
  }
};

const Drive kRoot{u"R:", "/", u"System", 0x11110001};
const Drive kShm{u"M:", "/dev/shm", u"", 0x22220002};
const Drive kDev{u"D:", "/dev", u"Devices", 0x33330003};

TEST_F(VRemTrackerTest, ADriveAddedIsRecordedAndOneRemovedIsForgotten) {
  Drives({kRoot, kDev});
  Start();
  intptr_t r = -1;
  ModuleData* t = Tracker(0, &r);
  ASSERT_EQ(r, 0);
  const int32_t root = RecordOf(u"R:\\"), dev = RecordOf(u"D:\\");
  ASSERT_NE(root, 0);
  ASSERT_NE(dev, 0);
  const DbvData d = Record(root);
  EXPECT_EQ(d.name, TString(u"System"));
  EXPECT_EQ(d.volumeName, TString(u"System"));
  EXPECT_EQ(d.flags & (kVolNotChosen | kVolInfoValid | kVolMounted | kVolDefaultName),
            kVolNotChosen | kVolInfoValid | kVolMounted);
  EXPECT_EQ(d.serial, 0x11110001u);
  EXPECT_EQ(d.volumeKey, d.allocUnit ^ 0x04030201u);
  EXPECT_GE(d.kind, uint32_t(kVolKindClient));
  EXPECT_EQ(pro->send("VpGR"_fc, root), kClient);
  EXPECT_EQ(Shown().size(), 2u);

  // D: leaves the table: its root record without sub-volumes is forgotten.
  Drives({kRoot});
  ClockShift() += kClientPollMs + 1000;
  EXPECT_EQ(t->send("Task"_fc), 0);
  EXPECT_EQ(RecordOf(u"R:\\"), root);
  EXPECT_EQ(Records(), std::vector<int32_t>{root});

  // A drive back: a record again.
  Drives({kRoot, kDev});
  ClockShift() += kClientPollMs + 1000;
  EXPECT_EQ(t->send("Task"_fc), 0);
  EXPECT_NE(RecordOf(u"D:\\"), 0);
  EXPECT_TRUE(Alerts().empty());
}

TEST_F(VRemTrackerTest, ADriveWithoutALabelIsNamedFromItsLetter) {
  Drives({kRoot, kShm});
  Start();
  intptr_t r = -1;
  Tracker(0, &r);
  ASSERT_EQ(r, 0);
  const int32_t shm = RecordOf(u"M:\\");
  ASSERT_NE(shm, 0);
  const DbvData d = Record(shm);
  TString letter(u"M");
  const TString want = FormatText(kClientTextGroup, "DefN"_fc, {ToWord(&letter)});
  EXPECT_GT(want.Length(), 1u);
  EXPECT_EQ(d.volumeName, want);
  EXPECT_EQ(d.name, want);
  EXPECT_EQ(d.flags & kVolDefaultName, kVolDefaultName);
  EXPECT_EQ(Record(RecordOf(u"R:\\")).flags & kVolDefaultName, 0u);
}

TEST_F(VRemTrackerTest, TwoPollsWithinAMinuteReachTheClientOnce) {
  Drives({kRoot});
  Start();
  intptr_t r = -1;
  ModuleData* t = Tracker(0, &r);
  ASSERT_EQ(r, 0);
  ASSERT_EQ(Records().size(), 1u);
  // A new drive is not seen by a poll within the minute, only by one a minute on.
  Drives({kRoot, kDev});
  ClockShift() += kClientPollMs - 1;
  EXPECT_EQ(t->send("Task"_fc), 0);
  EXPECT_EQ(RecordOf(u"D:\\"), 0);
  ClockShift() += 1;
  EXPECT_EQ(t->send("Task"_fc), 0);
  EXPECT_NE(RecordOf(u"D:\\"), 0);
}

// The client's link lost as a listed drive is read: the poll answers the link's
// error rather than leaving the drive out, and records nothing of it.
TEST_F(VRemTrackerTest, ALinkLostAsADriveIsAddedFailsThePoll) {
  Drives({kRoot, kDev});
  Start();
  AtStatus() = [this] { client->Stop(); };
  intptr_t r = 0;
  Tracker(-1, &r);
  EXPECT_EQ(r, kClLinkLost);
  EXPECT_TRUE(Records().empty());
}

// The link lost as a volume object reads its drive: its set-up fails with the
// link's error instead of leaving the object without a volume (-1102 later).
TEST_F(VRemTrackerTest, ALinkLostAsAVolumesDriveIsReadFailsItsSetUp) {
  Drives({kRoot});
  Start();
  intptr_t r = -1;
  Tracker(-1, &r);
  ASSERT_EQ(r, 0);
  const int32_t root = RecordOf(u"R:\\");
  ASSERT_NE(root, 0);
  AtStatus() = [this] { client->Stop(); };
  auto* v = NewOf(gVRemTrackClass);
  made.push_back(v);
  ASSERT_EQ(v->send("Setu"_fc, conn, tree, kClient, root, nullptr, nullptr), 0);
  EXPECT_EQ(v->send("VtSu"_fc, store, 0, -1), kClLinkLost);
  EXPECT_FALSE(AtStatus());
}

// A second drive with the identity of a tracked one: -1102, and one alert per
// record, none when the tracker runs unattended.
class VRemTrackerDupTest : public VRemTrackerTest, public testing::WithParamInterface<int32_t> {};

TEST_P(VRemTrackerDupTest, ASecondRecordForOneDriveIsRefused) {
  const int32_t alertMode = GetParam();
  const Drive twin{u"Q:", "/", u"System", 0x11110001};
  Drives({kRoot, twin});
  Start();
  intptr_t r = -1;
  ModuleData* t = Tracker(alertMode, &r);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(Records().size(), 1u);
  const size_t alerts = alertMode < 0 ? 0 : 1;
  ASSERT_EQ(Alerts().size(), alerts);
  if (alerts) {
    EXPECT_NE(Alerts()[0].find(u"testpc"), std::u16string::npos);
    EXPECT_NE(Alerts()[0].find(u"System"), std::u16string::npos);
  }
  // Met again: refused, not alerted again.
  ASSERT_EQ(t->send("vSTr"_fc, "VAcc"_fc, 0, &VRemAccessNotice), 0);
  TWinDisk drive;
  drive.SetRootPath(TPCString(u"Q:\\"));
  int32_t rec = -1;
  EXPECT_EQ(VRemTrackAddDrive(t, &drive, &rec), kVRemNoVolume);
  t->send("vDTr"_fc, 1);
  EXPECT_EQ(rec, 0);
  EXPECT_FALSE(drive.IsValid(0));
  EXPECT_EQ(Alerts().size(), alerts);
  ClockShift() += kClientPollMs + 1000;
  EXPECT_EQ(t->send("Task"_fc), 0);
  EXPECT_EQ(Records().size(), 1u);
  EXPECT_EQ(Alerts().size(), alerts);
}

// A drive takes its label for its name, a folder of it the folder's own name, so two
// clients' folders of different names are told apart.
TEST(VRemTrackNamesTest, ADriveIsNamedByItsLabelAndAFolderByItsName) {
  const struct {
    const char16_t *folder, *label, *leaf, *name;  // leaf: the name the client reports
  } cases[] = {{u"D:\\", u"Data", u"Data", u"Data"},
               {u"D:\\work\\pc2", u"Data", u"pc2", u"pc2"},
               {u"D:\\pc3", u"", u"pc3", u"pc3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(TString(c.folder).ToUtf8());
    DbvData d;
    hostio::TPCString path(c.folder);
    d.folder.SetPath(&path);
    hostio::PcFsVolInfo info;
    info.m_vname = hostio::TPCString(c.label);
    info.m_name = hostio::TPCString(c.leaf);
    VRemTrackSetNames(&d, info, true);
    EXPECT_EQ(d.name, TString(c.name));
  }
}

TEST_F(VRemTrackerTest, ADriveGoneWithSubVolumesKeepsItsRecordWithoutItsVolume) {
  Drives({kRoot, kDev});
  Start();
  intptr_t r = -1;
  ModuleData* t = Tracker(0, &r);
  ASSERT_EQ(r, 0);
  const int32_t dev = RecordOf(u"D:\\");
  ASSERT_NE(dev, 0);
  DbvData sub = Record(dev);
  sub.flags |= kVolSubFlag;
  const int32_t subRec = int32_t(pro->send("VpCr"_fc, &sub, kVolTypeSub, 0));
  ASSERT_GT(subRec, 0);
  ASSERT_EQ(pro->send("VpSS"_fc, subRec, dev), 0);

  Drives({kRoot});
  ClockShift() += kClientPollMs + 1000;
  EXPECT_EQ(t->send("Task"_fc), 0);
  const DbvData d = Record(dev);
  EXPECT_EQ(d.flags & (kVolSystem | kVolInfoValid), 0u);
  EXPECT_FALSE(d.volume.IsValid(0));
  EXPECT_EQ(d.name, TString(u"Devices"));
}

// The watcher, without a client: the client entry's changes reach its records.
TEST_F(VRemTrackerTest, TheWatcherFollowsAClientEntrysBrowsingAndForgetting) {
  ModuleData* w = Watcher();
  DbvData d;
  d.stationKind = kStationClient;
  d.flags = kVolNotChosen | kVolInfoValid;
  d.name = u"C";
  for (int i = 0; i < 2; ++i) {
    const int32_t rec = int32_t(pro->send("VpCr"_fc, &d, kVolTypeClient, 0));
    ASSERT_GT(rec, 0);
    Kids().push_back(rec);
  }
  struct Case {
    uint32_t status, sel;
    uint32_t mounted;  // flag 0x8 of the records after
    size_t left;       // records after
  };
  for (const Case& c : {Case{0x1000, "PoXM"_fc, kVolMounted, 2}, Case{0, "PoXM"_fc, 0, 2},
                        Case{0x1000, "PoXD"_fc, 0, 2}, Case{0x2, "PoXD"_fc, 0, 0}}) {
    StatusFlags() = c.status;
    EXPECT_EQ(w->send(c.sel, ToWord(tree), 0, kClient), 0);
    EXPECT_EQ(Records().size(), c.left) << c.status;
    for (int32_t rec : Records()) EXPECT_EQ(Record(rec).flags & kVolMounted, c.mounted) << c.status;
  }
  // Another platform's entry is left alone.
  EXPECT_EQ(w->send("PoXM"_fc, ToWord(tree), 0, kClient + 1), 0);
}

TEST_F(VRemTrackerTest, TheTreeClassFollowsTheFileSystemFlags) {
  ModuleData* w = Watcher();
  struct Case {
    uint32_t fsFlags, sig;
  };
  for (const Case& c : {Case{kFsFat, "@tft"_fc}, Case{kFsNetWare, "@tft"_fc}, Case{kFsUnknown, "@tft"_fc},
                        Case{kFsFat32, "@tf3"_fc}, Case{kFsNtfs, "@tnt"_fc}, Case{kFsCdfs, "@tnt"_fc},
                        Case{kFsNetwork, 0}, Case{0, 0}}) {
    DbvData d;
    d.fsFlags = c.fsFlags;
    EXPECT_EQ(w->send("VRTS"_fc, &d), intptr_t(c.sig)) << std::hex << c.fsFlags;
  }
}

// What a volume object sends to find its drive, byte for byte.
TEST(VRemTrackVolDataTest, TheRecordGoesOutFieldByField) {
  DbvData d;
  d.totalBytes = 0x123456789ull;
  d.allocUnit = 4096;
  d.fsFlags = 0x400000;
  d.serial = 0xA1B2C3D4;
  d.volumeName = TString(u"Data");
  d.volume.SetRootPath(TPCString(u"C:\\"));
  const hostio::PcFsVolData data = VRemTrackVolData(d);
  const int size = data.NetStoreSize();
  const int name = data.m_name.NetStoreSize(), vol = data.m_vol.NetStoreSize();
  ASSERT_EQ(size, 24 + name + vol);
  std::vector<uint8_t> got(size_t(size), 0xEE);
  ASSERT_EQ(data.NetExport(got.data(), size), size);
  const std::vector<uint8_t> head = {uint8_t(size), uint8_t(size >> 8), 0, 0,
                                     0x89, 0x67, 0x45, 0x23, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,
                                     0x00, 0x00, 0x40, 0x00, 0xD4, 0xC3, 0xB2, 0xA1};
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 24), head);
  // Then the name and the drive in their own wire forms.
  std::vector<uint8_t> tail(size_t(name + vol));
  ASSERT_EQ(TPCString(u"Data").NetExport(tail.data(), name), name);
  ASSERT_EQ(d.volume.NetExport(tail.data() + name, vol), vol);
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 24, got.end()), tail);
}

INSTANTIATE_TEST_SUITE_P(AlertModes, VRemTrackerDupTest, testing::Values(0, -1));

}  // namespace
