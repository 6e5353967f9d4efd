// The local volume tracker over a keyed store with the PC volume provider and the
// local records' controller, and the stand-in's drive table: CD-ROM drives over
// folders that a test mount table mounts and unmounts.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "almo/almodb.h"
#include "almo/almopro.h"
#include "almo/tests/store_fixture.h"
#include "hostio/voltrack.h"
#include "spine/progstate.h"
#include "spine/threads.h"
#include "texts.h"
#include "windisk/localcon.h"
#include "windisk/pcpro.h"
#include "windisk/pcproint.h"
#include "windisk/pcproloc.h"
#include "windisk/pcvolrec.h"
#include "windisk/pcvloc.h"
#include "windisk/pcvtloc.h"
#include "windows/windows.h"
#include "windows/winfiles.h"

using hostio::TPCString;

namespace {

constexpr uint32_t kSerial = 0x5EED1234;

std::vector<std::u16string>& Alerts() {
  static std::vector<std::u16string> a;
  return a;
}
void KeepAlert(int, const TString& text) { Alerts().push_back(text.Str()); }

// hostio's tracker seen from the test: whether a drive is present in it now.
int NoteAdded(void* user, uint32_t code, ...) {
  va_list ap;
  va_start(ap, code);
  const intptr_t a = va_arg(ap, intptr_t), b = va_arg(ap, intptr_t), c = va_arg(ap, intptr_t);
  va_end(ap);
  auto* want = static_cast<std::pair<char16_t, bool>*>(user);
  if (code == "VXHa"_fc) *reinterpret_cast<uint32_t*>(b) = 1;
  if (code == "VXAd"_fc && reinterpret_cast<const hostio::TWinDisk*>(c)->Root()[0] == want->first) {
    want->second = true;
    *reinterpret_cast<void**>(a) = want;
  }
  return 0;
}
bool DriveSeen(char16_t letter) {
  hostio::TWinDiskTrak trak;
  std::pair<char16_t, bool> want{letter, false};
  trak.Poll(NoteAdded, &want);
  return want.second;
}

class VtLoTest : public StoreTest {
 protected:
  ModuleData* pro = nullptr;
  ModuleData* ctl = nullptr;
  ModuleData* tracker = nullptr;
  std::string table, e, f;

  void SetUp() override {
    StoreTest::SetUp();
    Create();
    HostTextsInstall();
    Alerts().clear();
    AlertSetSink(KeepAlert);
    table = dir + "/mounts";
    e = dir + "/e";
    f = dir + "/f";
    for (const std::string& d : {e, f, dir + "/state"}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    WinDrivesClear();
    WinSetStateFolder(dir + "/state");
    WriteTable({e, f});
    WinSetMountTable(table);
    Map(u"E:", e);
    ASSERT_TRUE(WinSetMedia(u"E:", 1));

    pro = FromWord<ModuleData*>(gProviderClass->send("SdNw"_fc, store));
    ASSERT_NE(pro, nullptr);
    const int32_t vols = NewDL("Vols"_fc);
    store->send("TSSS"_fc, vols);
    pro->send("PmSh"_fc, 0, vols);
    pro->send("PoSG"_fc, kVolumesGlobal, vols);
    ctl = FromWord<ModuleData*>(gPcLocProClass->send("SdNw"_fc, store));
    ASSERT_NE(ctl, nullptr);
    // Made as the local records' controller makes it: by the volume class.
    tracker = FromWord<ModuleData*>(gVLocClass->send("VpSA"_fc, store));
    ASSERT_NE(tracker, nullptr);
    ASSERT_EQ(tracker->cls, gVtLoClass);
    hostio::WinDiskSetPollInterval(0);  // a full poll at every tick of the tracker thread
  }
  void TearDown() override {
    if (tracker) tracker->send("Dspo"_fc);
    SPSetAutoLaunched(0);
    AlertSetSink(nullptr);
    hostio::WinDiskSetPollInterval(5000);
    WinSetMountTable("");
    WinSetStateFolder("");
    WinDrivesClear();
    StoreTest::TearDown();
  }
  // A CD-ROM drive over the folder; every such drive has the same identity.
  void Map(const char16_t* root, const std::string& folder) {
    WinDrive d;
    d.root = root;
    d.folder = folder;
    d.type = DRIVE_CDROM;
    d.label = u"Disc";
    d.serial = kSerial;
    d.totalBytes = 1ull << 32;
    d.freeBytes = 1 << 20;
    ASSERT_TRUE(WinMapDrive(d));
  }
  // Replaces the mount table: a file system at each folder.
  void WriteTable(std::initializer_list<std::string> mounted) {
    std::string text = "proc /proc proc rw 0 0\n";
    for (const std::string& at : mounted) text += "/dev/sr0 " + at + " iso9660 ro 0 0\n";
    std::ofstream(table + ".new") << text;
    ASSERT_EQ(rename((table + ".new").c_str(), table.c_str()), 0);
  }
  std::vector<int32_t> Listed() { return pcpro::Records(ctl); }
  DbvData Record(int32_t rec) {
    DbvData d;
    EXPECT_EQ(ctl->send("VpFc"_fc, rec, &d), 0);
    return d;
  }
  // Polls until pred holds; false when it does not within the bound.
  template <class P>
  bool PollUntil(P pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      tracker->send("VPol"_fc);
      std::this_thread::yield();
    }
    return true;
  }
};

// A drive-table folder comes online with its mount and goes offline with it, and
// its subvolumes with it: the record stays (offline) while a subvolume keeps it,
// else it is forgotten.
TEST_F(VtLoTest, AVolumeGoesOnlineAndOfflineWithItsMount) {
  std::vector<int32_t> recs = Listed();
  ASSERT_EQ(recs.size(), 1u);
  const int32_t rec = recs[0];
  DbvData d = Record(rec);
  EXPECT_EQ(d.flags & (kVolMounted | kVolInfoValid), kVolMounted | kVolInfoValid);
  EXPECT_EQ(d.serial, kSerial);
  EXPECT_EQ(d.volumeName.Str(), u"Disc");
  EXPECT_EQ(std::u16string(d.volume.Root().Data(), size_t(d.volume.Root().Length())), u"E:\\");
  EXPECT_EQ(d.kind, kVolKindCdRom);
  ASSERT_EQ(mkdir((e + "/docs").c_str(), 0755), 0);
  DbvData sd = d;
  TPCString docs(u"E:\\docs");
  sd.folder.SetPath(&docs);
  sd.flags = kVolSubFlag;
  const int32_t sub = int32_t(ctl->send("VpCr"_fc, &sd, kVolTypeSub, 0));
  ASSERT_GT(sub, 0);
  ASSERT_EQ(ctl->send("VpSS"_fc, sub, rec), 0);

  WriteTable({f});
  ASSERT_TRUE(PollUntil([&] { return !(Record(rec).flags & kVolMounted); }));
  for (int32_t r : {rec, sub}) {
    d = Record(r);
    EXPECT_EQ(d.flags & (kVolMounted | kVolInfoValid), 0u) << r;
    EXPECT_EQ(d.volume.Root().Length(), 0) << r;
  }
  EXPECT_EQ(Listed(), (std::vector<int32_t>{rec, sub}));

  WriteTable({e, f});
  ASSERT_TRUE(PollUntil([&] { return (Record(rec).flags & kVolMounted) != 0; }));
  EXPECT_EQ(Listed(), (std::vector<int32_t>{rec, sub}));  // the same records again
  d = Record(sub);
  EXPECT_EQ(d.flags & (kVolMounted | kVolInfoValid), kVolMounted | kVolInfoValid);
  EXPECT_EQ(d.name.Str(), u"docs");
  EXPECT_EQ(d.kind, kVolKindSub);

  ASSERT_EQ(ctl->send("VpFg"_fc, sub), 0);
  WriteTable({f});
  ASSERT_TRUE(PollUntil([&] { return Listed().empty(); }));  // nothing keeps it
  EXPECT_TRUE(Alerts().empty());
}

// A subvolume left without its volume's record is attached to the record made
// when the volume comes back.
TEST_F(VtLoTest, ANewRecordTakesTheSubvolumesLeftWithoutParent) {
  ASSERT_EQ(Listed().size(), 1u);
  DbvData sd = Record(Listed()[0]);
  ASSERT_EQ(mkdir((e + "/docs").c_str(), 0755), 0);
  WriteTable({f});
  ASSERT_TRUE(PollUntil([&] { return Listed().empty(); }));

  TPCString docs(u"E:\\docs");
  sd.folder.SetPath(&docs);
  sd.flags = kVolSubFlag;
  sd.kind = kVolKindSub;
  sd.volume.Reset();
  const int32_t sub = int32_t(ctl->send("VpCr"_fc, &sd, kVolTypeSub, 0));
  ASSERT_GT(sub, 0);
  DbvData other = sd;  // of another disc: left alone
  other.serial ^= 1;
  const int32_t stranger = int32_t(ctl->send("VpCr"_fc, &other, kVolTypeSub, 0));
  ASSERT_GT(stranger, 0);

  WriteTable({e, f});
  int32_t rec = 0;
  ASSERT_TRUE(PollUntil([&] {
    for (int32_t r : Listed())
      if (r != sub && r != stranger) rec = r;
    return rec != 0;
  }));
  EXPECT_EQ(ctl->send("VpSP"_fc, sub), rec);
  const DbvData d = Record(sub);
  EXPECT_EQ(d.flags & (kVolMounted | kVolInfoValid), kVolMounted | kVolInfoValid);
  EXPECT_EQ(std::u16string(d.volume.Root().Data(), size_t(d.volume.Root().Length())), u"E:\\");
  EXPECT_EQ(d.name.Str(), u"docs");
  EXPECT_EQ(ctl->send("VpSP"_fc, stranger), 0);
  EXPECT_EQ(Record(stranger).flags & kVolMounted, 0u);
}

// A second drive with the identity of an online volume: no record change, and one
// alert, which never comes while the program runs unattended.
TEST_F(VtLoTest, ADuplicateVolumeIsReportedOnceAndNeverWhenUnattended) {
  ASSERT_EQ(Listed().size(), 1u);
  const int32_t rec = Listed()[0];
  Map(u"F:", f);
  ASSERT_TRUE(WinSetMedia(u"F:", 1));
  SPSetAutoLaunched(1);
  tracker->send("PrSt"_fc, 6);
  ASSERT_TRUE(PollUntil([] { return DriveSeen(u'F'); }));
  for (int i = 0; i < 3; ++i) tracker->send("VPol"_fc);
  EXPECT_TRUE(Alerts().empty());
  SPSetAutoLaunched(0);
  tracker->send("PrSt"_fc, 5);  // only phase 6 counts
  tracker->send("VPol"_fc);
  EXPECT_TRUE(Alerts().empty());
  tracker->send("PrSt"_fc, 6);
  ASSERT_TRUE(PollUntil([&] { return !Alerts().empty(); }));
  for (int i = 0; i < 3; ++i) tracker->send("VPol"_fc);
  ASSERT_EQ(Alerts().size(), 1u);
  EXPECT_NE(Alerts()[0].find(u"Disc"), std::u16string::npos);
  EXPECT_EQ(Listed(), std::vector<int32_t>{rec});
  EXPECT_EQ(std::u16string(Record(rec).volume.Root().Data(), 3), u"E:\\");
}

std::atomic<uint64_t> gNow{0};
uint64_t Now() { return gNow.load(); }
int gChecks = 0;
intptr_t countCheck(ModuleData*, intptr_t flag) {
  EXPECT_EQ(flag, 0);
  ++gChecks;
  return 0;
}

// The periodic task: after five seconds, unless an execution runs, a poll and a
// check of every volume the tracker made (the members of its pool).
TEST_F(VtLoTest, EveryFiveSecondsItsVolumesCheckThemselvesUnlessAnExecutionRuns) {
  ClassData* cls = Subclass(Root());
  ModDefine(cls, "VChk"_fc, Hnd<countCheck>);
  ModuleData* volume = NewOf(cls);
  volume->send("poAd"_fc, ToWord(tracker));
  gNow = 1u << 30;
  WinSetClock(Now);
  tracker->send("Task"_fc);  // the ticker restarts on the test clock
  Thread()->MsgPoll(0);
  gChecks = 0;
  struct Step {
    uint64_t advance;
    int execution;
    int checks;
  };
  for (Step s : {Step{4000, 0, 0}, Step{1001, 0, 1}, Step{4999, 0, 1}, Step{6000, 1, 1}, Step{5001, 0, 2}}) {
    gNow += s.advance;
    SPSetExecution(s.execution);
    tracker->send("Task"_fc);
    if (s.checks > gChecks) {
      EXPECT_TRUE(ServeUntil([&] { return gChecks == s.checks; })) << s.advance;
    } else {
      Thread()->MsgPoll(0);
      EXPECT_EQ(gChecks, s.checks) << s.advance;
    }
  }
  tracker->send("Exit"_fc);  // ending: no more periodic work
  gNow += 10000;
  tracker->send("Task"_fc);
  Thread()->MsgPoll(0);
  EXPECT_EQ(gChecks, 2);
  SPSetExecution(0);
  WinSetClock(nullptr);
  volume->send("Dspo"_fc);
}

// A renamed volume: its names from the information; a volume without a label gets
// the default name of its drive letter.
TEST_F(VtLoTest, RenameDoneTakesTheNamesFromTheInformation) {
  const int32_t rec = Listed()[0];
  hostio::PcFsVolInfo info;
  TPCString root(u"E:");
  info.m_rootFolder.SetPath(&root);
  info.m_name = TPCString(u"Shown");
  info.m_vname = TPCString(u"Label");
  EXPECT_EQ(tracker->send("VpRD"_fc, rec, &info), 0);
  DbvData d = Record(rec);
  EXPECT_EQ(d.name.Str(), u"Shown");
  EXPECT_EQ(d.volumeName.Str(), u"Label");
  EXPECT_EQ(d.flags & kVolDefaultName, 0u);
  info.m_vname = TPCString(u"");
  EXPECT_EQ(tracker->send("VpRD"_fc, rec, &info), 0);
  d = Record(rec);
  EXPECT_EQ(d.volumeName.Str(), u"Volume E");
  EXPECT_EQ(d.name.Str(), u"Volume E");
  EXPECT_EQ(d.flags & kVolDefaultName, kVolDefaultName);
  info.m_incomplete = 1;  // no information: the display name stays
  info.m_name = TPCString(u"Other");
  EXPECT_EQ(tracker->send("VpRD"_fc, rec, &info), 0);
  EXPECT_EQ(Record(rec).name.Str(), u"Volume E");
  EXPECT_LT(tracker->send("VpRD"_fc, 999, &info), 0);
}

TEST_F(VtLoTest, TheIdentityHashFollowsTheInformation) {
  hostio::PcFsVolInfo a, b;
  a.m_serial = 1;
  b.m_serial = 2;
  uint32_t ha = 0, hb = 0, ha2 = 0;
  tracker->send("VXHa"_fc, &a, &ha);
  tracker->send("VXHa"_fc, &b, &hb);
  tracker->send("VXHa"_fc, &a, &ha2);
  EXPECT_EQ(ha, ha2);
  EXPECT_NE(ha, hb);
}

}  // namespace
