// The local station provider and the local computer container over a keyed store:
// the desktop container, start-up showing and clean-up of the local records, the
// volume of an execution's state folder and its state subvolume, and the volume list.
// A test tracker stands in for the local volume tracker; a keeper in the provider's
// pool stands for the scripts.
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "almo/almodb.h"
#include "almo/almopro.h"
#include "almo/tests/store_fixture.h"
#include "texts.h"
#include "tree/dbvinfo.h"
#include "tree/sdirparms.h"
#include "windisk/localcon.h"
#include "windisk/pcpro.h"
#include "windisk/pcproloc.h"
#include "windisk/pcvolrec.h"
#include "windows/winfiles.h"

using hostio::TPCFolderLoc;
using hostio::TPCString;

namespace {

struct World {
  std::vector<uint32_t> heard;            // what the tracker was told
  std::set<int32_t> scriptNamed;          // records a script names
  std::map<int32_t, hostio::PcFsVolInfo> info;  // what each open volume tells
  std::u16string picked;                  // the path the picker chooses in the network tree
  intptr_t pickAnswer = 0;                // the picker's answer
  std::vector<std::string> netTree;       // what the network trees heard
  ModuleData* tracker = nullptr;          // the tracker made for the test
};
World& W() {
  static World w;
  return w;
}

// TPCFolderLoc takes its path through a TPCString, so the literal is wrapped first; the result is
// returned by value.
TPCFolderLoc Folder(const char16_t* path) {
  TPCFolderLoc f;
  TPCString p(path);
  f.SetPath(&p);
  return f;
}

// ---- The tracker stand-in ('@VLC') and its volumes ----

struct VolData {
  int32_t rec;
};
ClassData* VolumeClass();
// Finds the record number stored in the volume object and answers with what the test put in the
// info map for it. A record without an entry gets a default one through operator[], so tests fill
// in only the volumes that matter.
intptr_t volInfo(ModuleData* self, hostio::PcFsVolInfo* out) {
  *out = W().info[SliceOf<VolData>(self, VolumeClass())->rec];
  return 0;
}
ClassData* VolumeClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(Root(), 0, sizeof(VolData));
    ModDefine(cls, "VGIn"_fc, Hnd<volInfo>);
  }
  return cls;
}

// Makes a new volume object for each call and stores the record number in it, which is how volInfo
// later knows whose answer to give.
intptr_t trkAccess(ModuleData*, int32_t rec, ModuleData** out, intptr_t) {
  *out = NewOf(VolumeClass());
  SliceOf<VolData>(*out, VolumeClass())->rec = rec;
  return 0;
}
// The tracker's handlers reach the controller through this reference. MakeController must have set
// it before the tracker is asked to make a record.
ModuleData*& Controller() {
  static ModuleData* c = nullptr;
  return c;
}
// A missing parent is made from its subvolume, as the tracker does.
intptr_t trkMakeParent(ModuleData*, int32_t sub) {
  ModuleData* c = Controller();
  DbvData d;
  if (c->send("VpFc"_fc, sub, &d)) return 0;
  d.folder.Set(&d.volume);
  // The copy still carries the subvolume mark, which has to go because the new record stands for a
  // whole volume.
  d.flags &= ~kVolSubFlag;
  d.name = d.volumeName;
  int32_t made = int32_t(c->send("VpCr"_fc, &d, kVolTypeLocal, 0));
  c->send("VpSS"_fc, sub, made);
  return made;
}
// The selector is a template argument because a handler is not told which call reached it; each
// instance therefore logs its own.
template <uint32_t Sel>
intptr_t trkHear(ModuleData*) {
  W().heard.push_back(Sel);
  return 0;
}
// A volume the tracker is told of gets a record; a folder of it a subvolume.
intptr_t trkAdded(ModuleData*, int32_t* out, const hostio::PcFsVolInfo* info, const hostio::TWinDisk* volume) {
  W().heard.push_back("VXAd"_fc);
  DbvData d;
  d.stationKind = kStationLocal;
  d.kind = info->m_volKind;
  d.serial = info->m_serial;
  d.allocUnit = info->m_clusterSize;
  d.totalBytes = info->m_totalBytes;
  d.fsFlags = info->m_volFlags;
  d.name = TString(info->m_name.Data(), size_t(info->m_name.Length()));
  if (d.name.Length() == 0) {  // as the tracker names a volume without a label
    d.name = TString(u"Volume");
    d.flags |= kVolDefaultName;
  }
  d.volume = *volume;
  // Folder and volume are the same place here, which makes this a record of the whole volume and
  // not of a folder in it.
  d.folder.Set(volume);
  d.volumeKey = info->m_volKind == kVolKindShare ? info->m_clusterSize : 0;
  *out = int32_t(Controller()->send("VpCr"_fc, &d, kVolTypeLocal, 0));
  return 0;
}
// Starts from the parent volume's data, so the subvolume keeps its serial, flags and name, and
// changes only the folder and the subvolume mark. Answers 0 when the parent record cannot be read.
intptr_t trkNewSub(ModuleData*, int32_t rec, const TPCFolderLoc* folder) {
  DbvData d;
  if (Controller()->send("VpFc"_fc, rec, &d)) return 0;
  d.folder = *folder;
  d.flags |= kVolSubFlag;
  const int32_t sub = int32_t(Controller()->send("VpCr"_fc, &d, kVolTypeSub, 0));
  Controller()->send("VpSS"_fc, sub, rec);
  return sub;
}
ClassData* TrackerClass();
// Heard, then disposed of as any object.
intptr_t trkDispose(ModuleData*) {
  W().heard.push_back("Dspo"_fc);
  // The pointer is cleared before the object goes, so SetUp does not dispose of it a second time
  // and the next Tracker() call makes a new one.
  W().tracker = nullptr;
  return TrackerClass()->pass("Dspo"_fc);
}
// Built on first use and kept for the whole run, so tests share the class while each gets its own
// tracker object.
ClassData* TrackerClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(Root());
    ModDefine(cls, "VpAc"_fc, Hnd<trkAccess>);
    ModDefine(cls, "VpMP"_fc, Hnd<trkMakeParent>);
    ModDefine(cls, "VPol"_fc, Hnd<trkHear<"VPol"_fc>>);
    ModDefine(cls, "VXAd"_fc, Hnd<trkAdded>);
    ModDefine(cls, "VpSC"_fc, Hnd<trkNewSub>);
    ModDefine(cls, "VpEA"_fc, Hnd<trkHear<"VpEA"_fc>>);
    ModDefine(cls, "Dspo"_fc, Hnd<trkDispose>);
  }
  return cls;
}
// Makes the tracker on demand and then returns the same one until it is disposed of. This lets a
// test compare the controller's answer with Tracker() directly.
ModuleData* Tracker() {
  if (!W().tracker) W().tracker = NewOf(TrackerClass());
  return W().tracker;
}
// Hands out the shared tracker and logs the request, so a second start that asked for a tracker
// again would show up as a second VpSA.
intptr_t trkMake(ModuleData*, ModuleData*) {
  W().heard.push_back("VpSA"_fc);
  return ToWord(Tracker());
}
void InstallTrackerClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(Root(), 0, 0, kLocalVolumeClass);
    ModDefineClass(cls, "VpSA"_fc, Hnd<trkMake>);
  }
}

// ---- The scripts module and its events ----

ClassData* ScriptsClass();
// Sets the module up in the store under SCRS by way of the parent class. Creating this module is
// what sets the controller going in the tests that need a real start.
intptr_t scriptsSetup(ModuleData*, ModuleData* store) { return ScriptsClass()->pass("Setu"_fc, store, "SCRS"_fc, 0); }
ClassData* ScriptsClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(gModelerClass);
    ModDefine(cls, "Setu"_fc, Hnd<scriptsSetup>);
  }
  return cls;
}
// Sets the flag for a record that a script names and otherwise leaves it alone; it does not write
// 0, so a yes already in the flag stands.
intptr_t keepVolume(ModuleData*, intptr_t, int32_t rec, int* flag) {
  if (W().scriptNamed.count(rec)) *flag = 1;
  return 0;
}
ClassData* KeeperClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(Root());
    ModDefine(cls, "VxKp"_fc, Hnd<keepVolume>);
  }
  return cls;
}

// SetUp builds the station provider, the volumes record and the desktop container, but not the
// volume controller. Each test that needs one calls MakeController, which leaves the first test
// free to check the desktop without it.
class PcLocTest : public StoreTest {
 protected:
  ModuleData* pro = nullptr;
  ModuleData* lcc = nullptr;
  ModuleData* ctl = nullptr;
  ModuleData* keeper = nullptr;
  int32_t vols = 0;
  std::string base;

  void SetUp() override {
    StoreTest::SetUp();
    Create();
    HostTextsInstall();
    InstallTrackerClass();
    // A tracker left by an earlier test must go before World is replaced, since the reset would
    // drop the only pointer to it.
    if (W().tracker) W().tracker->send("Dspo"_fc);
    W() = World{};
    base = dir + "/drive";
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base + "/state").c_str(), 0755), 0);
    // Drive mappings outlive a test, so they are cleared here and again in TearDown. T: is then
    // the one drive mapped at the start, with the test's own folder behind it.
    WinDrivesClear();
    WinDrive t;
    t.root = u"T:";
    t.folder = base;
    t.label = u"Work";
    ASSERT_TRUE(WinMapDrive(t));

    pro = FromWord<ModuleData*>(gProviderClass->send("SdNw"_fc, store));
    ASSERT_NE(pro, nullptr);
    vols = NewDL("Vols"_fc);
    store->send("TSSS"_fc, vols);
    // The volumes record is shown at the top and stored as a global before the desktop container
    // starts, because the desktop is expected to be placed beneath it.
    pro->send("PmSh"_fc, 0, vols);
    pro->send("PoSG"_fc, kVolumesGlobal, vols);
    lcc = FromWord<ModuleData*>(gLocalConClass->send("SdNw"_fc, store));
    ASSERT_NE(lcc, nullptr);
    lcc->send("PmSt"_fc, store, pro);
    keeper = NewOf(KeeperClass());
    // Joining the provider's pool is what lets the keeper be asked about a record when the
    // controller decides what to forget.
    keeper->send("poAd"_fc, ToWord(pro));
  }
  void TearDown() override {
    // The keeper was made on its own and not from the store, so it is disposed of here, before the
    // base fixture takes down the rest.
    keeper->send("Dspo"_fc);
    WinDrivesClear();
    StoreTest::TearDown();
  }
  // Creates the controller without starting it, so a test can add records first and then watch
  // what the start does with them.
  void MakeController() {
    ctl = FromWord<ModuleData*>(gPcLocProClass->send("SdNw"_fc, store));
    ASSERT_NE(ctl, nullptr);
    Controller() = ctl;
  }
  void Start() { ctl->send("PmSt"_fc, store, pro); }
  int32_t Desk() { return int32_t(pro->send("PoGG"_fc, kDesktopGlobal)); }

  static DbvData Drive(char16_t letter, const char16_t* name, uint32_t serial, uint32_t flags) {
    DbvData d;
    d.stationKind = kStationLocal;
    d.serial = serial;
    d.fsFlags = kFsNtfs;
    d.flags = flags;
    d.name = name;
    d.volumeName = name;
    const char16_t root[] = {letter, u':', u'\\', 0};
    d.volume.SetRootPath(TPCString(root));
    d.folder.Set(&d.volume);
    return d;
  }
  // Creates the record through the controller and returns its number. Such a record is listed at
  // once but not shown under the desktop until the controller has started.
  int32_t Add(const DbvData& d, uint32_t type = kVolTypeLocal) {
    return int32_t(ctl->send("VpCr"_fc, &d, type, 0));
  }
  // Reads the list kept at the controller's own root record. Order is preserved, so tests can
  // compare it with the order of creation.
  std::vector<int32_t> Listed() {
    RNList l;
    store->send("TSLt"_fc, int32_t(ctl->send("SdRR"_fc)), kVolListKey, static_cast<TMemory*>(&l));
    std::vector<int32_t> out;
    for (int32_t i = 0; i < l.Count(); ++i) out.push_back(l.Enum(i));
    return out;
  }
  bool Shown(int32_t rec) { return pro->send("PmS?"_fc, rec) != 0; }
  std::u16string Name(int32_t rec, uint32_t kind) {
    TString s;
    ctl->send("PGNm"_fc, rec, &s, kind);
    return s.Str();
  }
  // The record number last stored for the execution volume, or 0 when none has been stored,
  // because v then keeps its initial value.
  int32_t ExecVolume() {
    int32_t v = 0;
    store->send("TSHG"_fc, int32_t(ctl->send("SdRR"_fc)), kExecVolumeKey, &v);
    return v;
  }
};

TEST_F(PcLocTest, TheDesktopIsMadeOnceUnderTheVolumesAndAnswersItsOwnQuestions) {
  int32_t desk = Desk();
  ASSERT_GT(desk, 0);
  EXPECT_EQ(pro->send("PoGP"_fc, desk), vols);
  // A second start on the same store must find the desktop already there. The unchanged number and
  // the single child of the volumes record prove that no second one was made.
  lcc->send("PmSt"_fc, store, pro);
  EXPECT_EQ(Desk(), desk);
  RNList kids;
  pro->send("PoLA"_fc, vols, &kids);
  EXPECT_EQ(kids.Count(), 1);
  EXPECT_EQ(pro->send("PGAb"_fc, desk), intptr_t(kDesktopFlags));
  TString name, sort;
  pro->send("PGNm"_fc, desk, &name, 0);
  EXPECT_EQ(name.Str(), u"Local Computer");
  lcc->send("PGSN"_fc, desk, &sort);
  EXPECT_EQ(sort.Str(), u"100");
  // The plain question answers 0x20; asked with VAbl, the answer has 0x400000 on top, hence
  // 0x400020.
  for (auto [kind, want] : {std::pair{0u, 0x20}, std::pair{"VAbl"_fc, 0x400020}}) {
    intptr_t ables = 0;
    EXPECT_EQ(lcc->send("PAbl"_fc, desk, &ables, kind), 0);
    EXPECT_EQ(ables, want);
  }
  RNList list;
  EXPECT_EQ(lcc->send("VGtL"_fc, 0, &list, 3, 0), -1);  // no volume controller yet
  // The server's own volumes hold no client: the desktop is a container of clients'
  // kind (0x200) that answers none of a client's calls.
  EXPECT_EQ(pro->send("PGAb"_fc, desk) & 0x200, 0x200);
  ModuleData* opened = nullptr;
  ASSERT_EQ(pro->send("PInO"_fc, desk, &opened, -3), 0);
  ASSERT_EQ(opened, lcc);
  // The 7 is a marker: nDfG must answer 0 and also leave the caller's variable untouched.
  uint32_t deferral = 7;
  TString text(u"Back up");
  for (intptr_t got : {opened->send("nDfG"_fc, &deferral), opened->send("nRsv"_fc, 0, &text, 0),
                       opened->send("nCdw"_fc, 30, &text, 0), opened->send("nDfS"_fc, 0)})
    EXPECT_EQ(got, 0);
  EXPECT_EQ(deferral, 7u);
  pro->send("PInC"_fc, desk);
}

TEST_F(PcLocTest, StartShowsTheLocalRecordsAndForgetsWhatNothingNeeds) {
  MakeController();
  const int32_t mounted = Add(Drive(u'C', u"Sys", 1, kVolMounted | kVolInfoValid));
  const int32_t idle = Add(Drive(u'D', u"Old", 2, 0));
  const int32_t stale = Add(Drive(u'J', u"Stale", 9, kVolLinked));  // no link in the tree any more
  const int32_t scripted = Add(Drive(u'E', u"Named", 3, 0));
  // Neither mounted nor named by a script; kVolKeepMount alone must save it.
  const int32_t kept = Add(Drive(u'F', u"Share", 4, kVolKeepMount));
  const int32_t unchosen = Add(Drive(u'G', u"Skip", 5, kVolMounted | kVolNotChosen));
  // Has the same empty flags as the idle volume above. What saves it is the subvolume linked to it
  // below.
  const int32_t holder = Add(Drive(u'H', u"Hold", 6, 0));
  DbvData sd = Drive(u'H', u"Docs", 6, kVolSubFlag);
  sd.folder = Folder(u"H:\\Docs");
  const int32_t sub = Add(sd, kVolTypeSub);
  ctl->send("VpSS"_fc, sub, holder);
  // Uses the same drive letter as the first record but belongs to a client station, so it must
  // stay listed without being shown under the local desktop.
  DbvData cd = Drive(u'C', u"Client", 7, 0);
  cd.stationKind = kStationClient;
  const int32_t client = Add(cd, kVolTypeClient);
  W().scriptNamed = {scripted};

  Start();  // no scripts module yet: nothing happens
  EXPECT_FALSE(Shown(mounted));
  EXPECT_EQ(Listed().size(), 9u);
  // Not even the request for a tracker may be made before the scripts module exists.
  EXPECT_EQ(W().heard, std::vector<uint32_t>{});

  FromWord<ModuleData*>(ScriptsClass()->send("SdNw"_fc, store));  // the store starts the controller again
  // Nine records were added; idle and stale are forgotten and the other seven keep their order.
  EXPECT_EQ(Listed(), (std::vector<int32_t>{mounted, scripted, kept, unchosen, holder, sub, client}));
  // Listed and shown are separate questions: unchosen and client survive in the list but stay
  // hidden, while idle and stale are gone from both.
  struct Case {
    int32_t rec;
    bool shown;
  } cases[] = {{mounted, true}, {scripted, true}, {kept, true}, {unchosen, false},
               {holder, true},  {sub, true},      {client, false}, {idle, false}, {stale, false}};
  for (const Case& c : cases) EXPECT_EQ(Shown(c.rec), c.shown) << c.rec;
  EXPECT_EQ(pro->send("PoGP"_fc, mounted), Desk());
  EXPECT_EQ(pro->send("PoGP"_fc, sub), holder);
  EXPECT_EQ(W().heard, std::vector<uint32_t>{"VpSA"_fc});

  Start();  // once only
  EXPECT_EQ(W().heard, std::vector<uint32_t>{"VpSA"_fc});
  EXPECT_EQ(ctl->send("vpGC"_fc, mounted), ToWord(Tracker()));
  EXPECT_EQ(ctl->send("vpGC"_fc, client), 0);
  // Both outputs start with values other than zero, so the checks prove that the call clears them
  // even though it answers -1.
  int32_t station = 5;
  ModuleData* other = Tracker();
  EXPECT_EQ(ctl->send("VpGT"_fc, mounted, &station, &other), -1);
  EXPECT_EQ(station, 0);
  EXPECT_EQ(other, nullptr);
  ModuleData* lister = nullptr;
  EXPECT_EQ(ctl->send("VpGL"_fc, Desk(), &lister), 0);
  EXPECT_EQ(lister, lcc);
  lister = nullptr;
  ctl->send("VpGL"_fc, holder, &lister);
  EXPECT_EQ(lister, nullptr);
  int32_t added = 0;
  hostio::PcFsVolInfo vi;
  hostio::TWinDisk disk;
  EXPECT_EQ(ctl->send("VpAd"_fc, &added, &vi, &disk), 0);
  EXPECT_EQ(ctl->send("VpPo"_fc), 0);
  ctl->send("PDsP"_fc);
  // VpAd leads to VXAd and VpPo to VPol. PDsP causes the last two, and VpEA has to come while the
  // tracker still exists, before its disposal.
  EXPECT_EQ(W().heard, (std::vector<uint32_t>{"VpSA"_fc, "VXAd"_fc, "VPol"_fc, "VpEA"_fc, "Dspo"_fc}));
}

// The subvolume is mounted but linked to no volume, so the start has to get a parent from the
// tracker's VpMP. That parent joins the list while the start is under way and must still be shown
// under the desktop, with the subvolume beneath it.
TEST_F(PcLocTest, AnOrphanSubvolumeGetsItsParentShownInTheSamePass) {
  MakeController();
  DbvData sd = Drive(u'K', u"Docs", 8, kVolMounted | kVolSubFlag);
  sd.volumeName = u"Keep";
  sd.folder = Folder(u"K:\\Docs");
  const int32_t sub = Add(sd, kVolTypeSub);
  FromWord<ModuleData*>(ScriptsClass()->send("SdNw"_fc, store));  // the store starts the controller again
  const int32_t parent = int32_t(ctl->send("VpSP"_fc, sub));
  ASSERT_GT(parent, 0);
  EXPECT_EQ(Listed(), (std::vector<int32_t>{sub, parent}));
  EXPECT_EQ(pro->send("PoGP"_fc, parent), Desk());
  EXPECT_EQ(pro->send("PoGP"_fc, sub), parent);
}

// The controller is not started here: the state folder calls have to work on a controller that has
// only been created.
TEST_F(PcLocTest, AStateFolderGivesAnUnlistedVolumeAndAnUnlistedSubvolume) {
  MakeController();
  TPCFolderLoc state = Folder(u"T:\\state");
  ASSERT_EQ(ctl->send("VpEI"_fc, &state), 0);
  const int32_t first = ExecVolume();
  ASSERT_GT(first, 0);
  // Asking again for the same folder makes a new record instead of reusing the first, and the
  // stored number moves on to it.
  ASSERT_EQ(ctl->send("VpEI"_fc, &state), 0);
  const int32_t vol = ExecVolume();
  EXPECT_NE(vol, first);  // the newest one
  EXPECT_EQ(Listed(), std::vector<int32_t>{});
  EXPECT_EQ(store->send("TSDT"_fc, vol), intptr_t(kVolTypeLocal));

  DbvInfo info;
  ASSERT_EQ(ctl->send("VpGI"_fc, vol, &info), 0);
  EXPECT_EQ(info.stationKind, kStationLocal);
  EXPECT_EQ(info.flags, kVolInfoValid | kVolMounted);
  // The expected kind and cluster size are read from the mapped drive itself, so the test does not
  // depend on the file system of the machine it runs on.
  hostio::PcFsVolInfo want;
  hostio::TWinDisk t;
  t.SetRootPath(TPCString(u"T:\\"));
  ASSERT_EQ(t.GetInfo(&want), 0);
  EXPECT_EQ(info.kind, want.m_volKind);
  EXPECT_EQ(info.volumeKey, want.m_clusterSize);
  EXPECT_EQ(info.volumeName.Str(), u"Work");

  TPCFolderLoc run = Folder(u"T:\\state\\run");
  const int32_t sub = int32_t(ctl->send("VpCS"_fc, &run));
  ASSERT_GT(sub, 0);
  EXPECT_EQ(Listed(), std::vector<int32_t>{});
  EXPECT_EQ(store->send("TSDT"_fc, sub), intptr_t(kVolTypeSub));
  EXPECT_EQ(ctl->send("VpST"_fc, sub), 1);
  // The parent is the volume of the second VpEI call, the one whose number is stored now.
  EXPECT_EQ(ctl->send("VpSP"_fc, sub), vol);
  EXPECT_TRUE(ctl->send("VpGF"_fc, sub) & kVolSubFlag);

  // The volume reads the same in all three forms. The subvolume takes the name Work from its
  // volume, not run from its folder, and only form 3 adds where it lies: Work in Work (T:).
  struct Case {
    int32_t rec;
    uint32_t kind;
    std::u16string want;
  } cases[] = {
      {vol, 0, u"Work (T:)"},
      {vol, 2 | 0x40000, u"Work (T:)"},  // a substituted drive has no glyph
      {vol, 3 | 0x40000, u"Work (T:)"},
      {sub, 0, u"Work"},
      {sub, 2 | 0x40000, u"Work"},
      {sub, 3 | 0x40000, u"Work in Work (T:)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Name(c.rec, c.kind), c.want) << c.rec << " " << c.kind;
}

// Q: is not mapped, so VpEI fails and stores no volume. VpCS must then answer 0 although T: itself
// is there, because a state subvolume hangs on the stored volume and not on the drive.
TEST_F(PcLocTest, AStateSubvolumeNeedsTheStateVolume) {
  MakeController();
  TPCFolderLoc missing = Folder(u"Q:\\state");
  EXPECT_NE(ctl->send("VpEI"_fc, &missing), 0);
  EXPECT_EQ(ExecVolume(), 0);
  TPCFolderLoc run = Folder(u"T:\\state\\run");
  EXPECT_EQ(ctl->send("VpCS"_fc, &run), 0);
}

// Mode 2 gives only the system volume, and modes 3 and 4 give all six whole volumes. Mode 0 leaves
// out the empty, locked and unmounted ones and the set member, so sys and data remain. The
// subvolume on D: appears in no mode.
TEST_F(PcLocTest, TheVolumeListFollowsTheMode) {
  MakeController();
  const int32_t sys = Add(Drive(u'C', u"Sys", 1, kVolMounted | kVolInfoValid | kVolSystem));
  const int32_t data = Add(Drive(u'D', u"Data", 2, kVolMounted | kVolInfoValid));
  const int32_t empty = Add(Drive(u'E', u"Empty", 3, kVolMounted | kVolInfoValid));
  const int32_t media = Add(Drive(u'F', u"Media", 4, kVolMounted | kVolInfoValid | kVolSetMember));
  const int32_t gone = Add(Drive(u'G', u"Gone", 5, kVolKeepMount));  // kept, not mounted
  const int32_t locked = Add(Drive(u'H', u"Locked", 6, kVolMounted | kVolInfoValid));
  // These two look like any mounted volume in their records; the difference is only in what the
  // opened volume tells through volInfo.
  W().info[empty].m_empty = 1;
  W().info[locked].m_locked = 1;
  DbvData sd = Drive(u'D', u"Docs", 2, kVolMounted | kVolInfoValid | kVolSubFlag);
  sd.folder = Folder(u"D:\\Docs");
  ctl->send("VpSS"_fc, Add(sd, kVolTypeSub), data);
  FromWord<ModuleData*>(ScriptsClass()->send("SdNw"_fc, store));  // the store starts the controller again

  struct Case {
    intptr_t mode;
    std::set<int32_t> want;
  } cases[] = {
      {2, {sys}},
      {3, {sys, data, empty, media, gone, locked}},
      {4, {sys, data, empty, media, gone, locked}},
      {0, {sys, data}},
  };
  for (const Case& c : cases) {
    // Cleared for each mode so that the check below counts one call alone: every listing must poll
    // the tracker exactly once.
    W().heard.clear();
    RNList l;
    ASSERT_EQ(lcc->send("VGtL"_fc, 0, &l, c.mode, 0), 0);
    // A set, because the order of the list is not part of what is tested.
    std::set<int32_t> got;
    for (int32_t i = 0; i < l.Count(); ++i) got.insert(l.Enum(i));
    EXPECT_EQ(got, c.want) << c.mode;
    EXPECT_EQ(W().heard, std::vector<uint32_t>{"VPol"_fc}) << c.mode;
  }
}

// ---- Picking a folder of a network share ----

intptr_t pickDialog(ClassData*, int, SDirParms* block, const TString*) {
  // The flags go into the same log as the tree's calls, so the test can see that the dialog runs
  // between the tree's start and its disposal.
  W().netTree.push_back("Dlog " + std::to_string(block->flags));
  return W().pickAnswer;
}
// The network tree lists nothing; the picker's folder reads as the test's path.
intptr_t netSetup(ModuleData*) { return 0; }
intptr_t netStart(ModuleData*, int32_t container, const TString* name) {
  W().netTree.push_back("Tnew " + std::to_string(container) + " " + name->ToUtf8());
  return 0;
}
// Gives the picked path whatever record is asked about, which lets a test choose a folder without
// building a tree.
intptr_t netPath(ModuleData*, int32_t, TString* out, int) {
  *out = TString(W().picked.c_str());
  return 1;
}
ClassData* NetTreeClass();
intptr_t netDispose(ModuleData*) {
  W().netTree.push_back("Dspo");
  return NetTreeClass()->pass("Dspo"_fc);
}
// The class registers itself as @NET on the first call, so the test puts that call off until it
// has checked the case without a network tree.
ClassData* NetTreeClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(Root(), 0, 0, "@NET"_fc);
    ModDefine(cls, "Setu"_fc, Hnd<netSetup>);
    ModDefine(cls, "Tnew"_fc, Hnd<netStart>);
    ModDefine(cls, "Tmph"_fc, Hnd<netPath>);
    ModDefine(cls, "Dspo"_fc, Hnd<netDispose>);
  }
  return cls;
}
// Kept outside World, so SetUp does not empty it; only the share test directs alerts here.
std::vector<std::string> gAlerts;
void KeepAlert(int, const TString& text) { gAlerts.push_back(text.ToUtf8()); }

// A folder picked on a share: the share gets its record once, a folder below its
// root becomes a subvolume; a share that cannot be read is alerted; nothing
// happens without a picker or network tree, or when the user cancels.
TEST_F(PcLocTest, AFolderOfANetworkSharePickedBecomesASubvolume) {
  MakeController();
  Start();
  ASSERT_EQ(mkdir((base + "/docs").c_str(), 0755), 0);
  // The share leads to the same folder on disk as T:, so the docs folder made above can be reached
  // as \\srv\share\docs.
  WinDrive share;
  share.root = u"\\\\srv\\share";
  share.folder = base;
  share.type = DRIVE_REMOTE;
  ASSERT_TRUE(WinMapDrive(share));
  // Starts at 7 to show that a failed call still sets the result to 0.
  int32_t out = 7;
  EXPECT_EQ(lcc->send("VRSV"_fc, Desk(), &out), -1);  // no picker
  EXPECT_EQ(out, 0);
  // The picker class is registered when control reaches this line, which is why the check without
  // a picker stands above it.
  static ClassData* picker = [] {
    ClassData* c = Subclass(Root(), 0, 0, "@SUB"_fc);
    ModDefineClass(c, "Dlog"_fc, Hnd<pickDialog>);
    return c;
  }();
  (void)picker;
  // The network's own tree gives way to the test's while the test runs.
  ClassData* realNetTree = SpineLookup("@NET"_fc);
  if (realNetTree) Undefine("TRot"_fc, "@NET"_fc);
  EXPECT_EQ(lcc->send("VRSV"_fc, Desk(), &out), -1);  // no network tree
  NetTreeClass();
  AlertSetSink(KeepAlert);

  W().picked = u"\\\\srv\\share\\docs";
  ASSERT_EQ(lcc->send("VRSV"_fc, Desk(), &out), 0);
  ASSERT_GT(out, 0);
  ASSERT_EQ(W().netTree.size(), 3u);
  // rfind with position 0 tests for a prefix: the container must be the desktop, while the name
  // that follows it is left open.
  EXPECT_EQ(W().netTree[0].rfind("Tnew " + std::to_string(Desk()) + " ", 0), 0u);
  EXPECT_EQ(W().netTree[1], "Dlog 15");
  EXPECT_EQ(W().netTree[2], "Dspo");
  DbvData sub;
  ASSERT_EQ(ctl->send("VpFc"_fc, out, &sub), 0);
  EXPECT_EQ(sub.folder, Folder(u"\\\\srv\\share\\docs"));
  const int32_t shareRec = int32_t(ctl->send("VpSP"_fc, out));
  ASSERT_GT(shareRec, 0);

  // The share's root: its record is found again, no subvolume.
  W().heard.clear();
  // The share already has a record from the first pick, so no VXAd may be heard, and a root needs
  // no subvolume, so the result is 0.
  W().picked = u"\\\\srv\\share";
  EXPECT_EQ(lcc->send("VRSV"_fc, Desk(), &out), 0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(std::count(W().heard.begin(), W().heard.end(), "VXAd"_fc), 0);

  // A share that is not there; a cancel.
  W().picked = u"\\\\nowhere\\x";
  EXPECT_LT(lcc->send("VRSV"_fc, Desk(), &out), 0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(gAlerts.size(), 1u);
  // The dialog's negative answer must come back unchanged as the result of the call.
  W().pickAnswer = -1201;
  EXPECT_EQ(lcc->send("VRSV"_fc, Desk(), &out), -1201);
  AlertSetSink(nullptr);
  // The name has to be freed from the test's class before the network's own tree can be put back
  // under it for later tests.
  Undefine("TRot"_fc, "@NET"_fc);
  if (realNetTree) Define("TRot"_fc, "@NET"_fc, ToWord(realNetTree));
}

}  // namespace
