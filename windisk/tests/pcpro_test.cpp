// The PC volume provider over a keyed store: records stored and found again,
// subvolumes beside their volumes, forgetting, and the names the provider tree shows.
// A test tracker serves the records; a test station module holds the desktop and a
// client; a keeper in the provider's pool stands for the scripts.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "almo/almodb.h"
#include "almo/almopro.h"
#include "almo/tests/store_fixture.h"
#include "network/network.h"
#include "texts.h"
#include "tree/dbvinfo.h"
#include "tree/sdirparms.h"
#include "windisk/pcpro.h"
#include "windisk/pcvolrec.h"

using hostio::TPCFolderLoc;
using hostio::TPCString;

namespace {

// pcSetup hands this signature to the provider class's own 'Setu', while stSetup hands over
// kModSig, so the two controllers that a test runs over one store are set up under different
// signatures.
constexpr uint32_t kPcSig = "PPR1"_fc;

// The handlers below are plain functions with no pointer to the running test, so what a test wants
// them to answer, and what they heard, passes through this one block. SetUp overwrites it with a
// fresh World, so answers and call logs do not leak from one test to the next.
struct World {
  ModuleData* ctl = nullptr;               // the volume controller under test
  ModuleData* stations = nullptr;          // the controller of the stations
  bool tracker = true;                     // whether 'vpGC' answers the tracker
  std::map<int32_t, int32_t> clientOf;     // 'VpGR' answers
  std::set<int32_t> scriptNamed;           // records a script's event names
  // Read with operator[], so a station without an entry answers 0 flags and gains an entry by
  // being asked.
  std::map<int32_t, uint32_t> stationFlags;
  // UTF-8 text; it feeds both the name in the provider tree ('PGNm') and the network status
  // ('nGSt'), so the two agree for a station.
  std::map<int32_t, std::string> stationNames;
  std::vector<std::pair<uint32_t, int32_t>> heard;  // tracker and hook calls
  hostio::PcFsVolInfo info;                // what an open volume tells of itself
  intptr_t renameAnswer = 0;               // the volume's answer to 'VURn'
  bool makesTree = true;                   // whether the tracker's 'VRTM' makes a tree
  intptr_t treeStart = 0;                  // the made tree's answer to 'Tnew'
  std::vector<std::string> treeCalls;      // what the made trees heard
  int32_t picked = 0;                      // the folder the picker chooses
  intptr_t pickAnswer = 0;                 // the picker's answer
  std::vector<int32_t> pickStarts;         // where each pick started
  int askAnswer = kQueryAccepted;          // the answer to the redefine question
};
// Made on first use and kept for the whole run. SetUp assigns into this same object instead of
// replacing it, so the address stays the same across tests.
World& W() {
  static World w;
  return w;
}

// Takes a full path with its root, such as D:\x, because the tests compare the result with the
// folders of stored records.
TPCFolderLoc Folder(const char16_t* path) {
  TPCFolderLoc f;
  TPCString p(path);
  f.SetPath(&p);
  return f;
}

// ---- The test volume and tracker ----

intptr_t volRootPath(ModuleData*, TPCString* out) {
  *out = W().info.m_vol.Root();
  // An empty root stands for a volume that is away. The empty root has been written to out by
  // then, so a caller gets both the error and an empty path, which RootPathRenameAndStationReset
  // looks for after it resets m_vol.
  return W().info.m_vol.Root().IsEmpty() ? kVolNotAvailable : 0;
}
// 'PRen' must hand this answer back unchanged, and must tell the tracker 'VpRD' when it is 0 but
// not when it is an error such as -1201.
intptr_t volRename(ModuleData*) { return W().renameAnswer; }
intptr_t volInfo(ModuleData*, hostio::PcFsVolInfo* out) {
  *out = W().info;
  return 0;
}
// The class is built on the first call and then reused by every later test; its handlers keep
// nothing themselves and read W(), so sharing it carries no state over.
ClassData* VolumeClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(Root());
    ModDefine(cls, "Vgrp"_fc, Hnd<volRootPath>);
    ModDefine(cls, "VURn"_fc, Hnd<volRename>);
    ModDefine(cls, "VGIn"_fc, Hnd<volInfo>);
  }
  return cls;
}

// Each call makes a new volume object and hands it out without keeping a pointer to it. The log
// entry lets a test see that opening a record with 'PInO' really went through the tracker.
intptr_t trkAccess(ModuleData*, int32_t rec, ModuleData** out, intptr_t) {
  W().heard.emplace_back("VpAc"_fc, rec);
  *out = NewOf(VolumeClass());
  return 0;
}
intptr_t trkRenameDone(ModuleData*, int32_t rec, const hostio::PcFsVolInfo*) {
  W().heard.emplace_back("VpRD"_fc, rec);
  return 0;
}

// Builds the subvolume's record from a copy of its volume's record, stores it and links it under
// that volume. It answers the new record's number, or 0 when the volume's record cannot be
// fetched.
intptr_t trkNewSub(ModuleData*, int32_t rec, const TPCFolderLoc* folder) {
  W().heard.emplace_back("VpSC"_fc, rec);
  ModuleData* c = W().ctl;
  // A subvolume made from another subvolume hangs off the volume itself: for rec D:\Users\ann and
  // folder D:\Users\ann\mail, 'VpST' is 1 and the parent becomes the record of D:. Subvolumes
  // therefore do not nest.
  int32_t parent = c->send("VpST"_fc, rec) == 1 ? int32_t(c->send("VpSP"_fc, rec)) : rec;
  DbvData d;
  if (c->send("VpFc"_fc, parent, &d)) return 0;
  TPCString name;
  folder->GetName(&name);
  // The volume's name has to be saved before the next line overwrites it with the folder's name.
  // Together with parentCreated, the serial and the volume key copied from the parent, it is what
  // an orphan later finds its volume by.
  d.volumeName = d.name;
  d.name = TString(name.Data(), size_t(name.Length()));
  d.parentCreated = d.created;
  d.folder = *folder;
  d.kind = kVolKindSub;
  // kVolBrowsing is set here even for a local volume. ASubvolumeIsMadeOnceAndLivesUnderItsVolume
  // expects the flag to be gone from the stored record, so clearing it is left to the controller
  // under test.
  d.flags = (d.flags | kVolSubFlag | kVolBrowsing) & ~kVolKeepMount;
  int32_t sub = int32_t(c->send("VpCr"_fc, &d, kVolTypeSub, 0));
  c->send("VpSS"_fc, sub, parent);
  return sub;
}

// Undoes what trkNewSub did: the name comes back from volumeName, the creation date from
// parentCreated, and the folder becomes the root of the volume. The new volume is then made the
// subvolume's parent, and its number is the answer.
intptr_t trkMakeParent(ModuleData*, int32_t sub) {
  W().heard.emplace_back("VpMP"_fc, sub);
  ModuleData* c = W().ctl;
  DbvData d;
  if (c->send("VpFc"_fc, sub, &d)) return 0;
  d.folder.Set(&d.volume);
  // The copied record still has the subvolume's flags; with kVolSubFlag left in, the new volume
  // would be stored marked as a subvolume.
  d.flags &= ~(kVolSubFlag | kVolKeepMount);
  d.name = d.volumeName;
  d.created = d.parentCreated;
  d.kind = kVolKindFixed;
  int32_t made = int32_t(c->send("VpCr"_fc, &d, kVolTypeLocal, 0));
  c->send("VpSS"_fc, sub, made);
  return made;
}

// ---- The test tree a record's class object makes ----
constexpr uint32_t kTestTreeSig = "@tnt"_fc;
// Gives one log line, so that expected calls can be written the same way as logged ones:
// Words("Tnew", 1, 5) is "Tnew 1 5". In the tree's calls the first number is 1 when the provider
// passed in is the controller under test.
std::string Words(const char* what, intptr_t a, intptr_t b) {
  return std::string(what) + " " + std::to_string(a) + " " + std::to_string(b);
}
intptr_t treeSetup(ModuleData*) {
  W().treeCalls.push_back("Setu");
  return 0;
}
// A treeStart other than 0 plays a tree that will not start; the controller must then dispose of
// it and hand out no tree.
intptr_t treeStart(ModuleData*, ModuleData* provider, int32_t rec) {
  W().treeCalls.push_back(Words("Tnew", provider == W().ctl, rec));
  return W().treeStart;
}
intptr_t treeBorrow(ModuleData*, intptr_t) {
  W().treeCalls.push_back("Turg");
  return 1;
}
intptr_t treeBind(ModuleData*, ModuleData* provider, int32_t rec) {
  W().treeCalls.push_back(Words("Tsrn", provider == W().ctl, rec));
  return 0;
}
// This has to equal what trkTreeSig answers for an NTFS record, since 'VRTV' is expected to bind a
// tree to a record of the same class signature and leave it alone for a FAT record.
intptr_t treeSig(ModuleData*) { return kTestTreeSig; }
// Folder nodes -5, -6 and -8 are D:\picked, D:\moved and D:\fresh; the seek finds -7.
intptr_t treePath(ModuleData*, int32_t node, TString* out, int) {
  *out = TString(node == -5 ? u"D:\\picked" : node == -6 ? u"D:\\moved" : node == -8 ? u"D:\\fresh" : u"D:\\");
  return 1;
}
// Answers the same node for whatever folder is sought, so a -7 in pickStarts shows that the start
// came from a seek and not from the default 0.
intptr_t treeSeek(ModuleData*, const TPCFolderLoc*) { return -7; }
ClassData* TestTreeClass();
// Logs the call and then passes it on to the parent class's handler, which does the actual
// disposal. TestTreeClass is declared ahead because this handler and the class that registers it
// refer to each other.
intptr_t treeDispose(ModuleData*) {
  W().treeCalls.push_back("Dspo");
  return TestTreeClass()->pass("Dspo"_fc);
}
ClassData* TestTreeClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(Root());
    ModDefine(cls, "Setu"_fc, Hnd<treeSetup>);
    ModDefine(cls, "Tnew"_fc, Hnd<treeStart>);
    ModDefine(cls, "Turg"_fc, Hnd<treeBorrow>);
    ModDefine(cls, "Tsrn"_fc, Hnd<treeBind>);
    ModDefine(cls, "Tgcs"_fc, Hnd<treeSig>);
    ModDefine(cls, "Dspo"_fc, Hnd<treeDispose>);
    ModDefine(cls, "Tmph"_fc, Hnd<treePath>);
    ModDefine(cls, "Tskd"_fc, Hnd<treeSeek>);
  }
  return cls;
}
// A live tree for an NTFS record, none for another file system.
intptr_t trkTreeMake(ModuleData*, const DbvData* d) {
  if (!W().makesTree || !(d->fsFlags & kFsNtfs)) return 0;
  ModuleData* tree = NewOf(TestTreeClass());
  return ToWord(tree);
}
// A FAT record gets a signature although trkTreeMake makes it no tree. That lets a test hold a
// live tree of the test class against a record of another class.
intptr_t trkTreeSig(ModuleData*, const DbvData* d) { return d->fsFlags & kFsNtfs ? kTestTreeSig : "@tft"_fc; }

// One tracker object serves the whole run. It holds no data of its own, so resetting W() is enough
// to start a test afresh.
ModuleData* Tracker() {
  static ModuleData* t = nullptr;
  if (!t) {
    ClassData* cls = Subclass(Root());
    ModDefine(cls, "VRTM"_fc, Hnd<trkTreeMake>);
    ModDefine(cls, "VRTS"_fc, Hnd<trkTreeSig>);
    ModDefine(cls, "VpAc"_fc, Hnd<trkAccess>);
    ModDefine(cls, "VpSC"_fc, Hnd<trkNewSub>);
    ModDefine(cls, "VpMP"_fc, Hnd<trkMakeParent>);
    ModDefine(cls, "VpRD"_fc, Hnd<trkRenameDone>);
    t = NewOf(cls);
  }
  return t;
}

// ---- The controller: '@PPR' with the station hooks ----

ClassData* PcClass();
// Adds the signature and a closing 0 that the parent's 'Setu' takes, so 'SdNw' can be sent with
// the store alone.
intptr_t pcSetup(ModuleData*, ModuleData* store) { return PcClass()->pass("Setu"_fc, store, kPcSig, 0); }
// A 0 here means the record has no class object. Tests switch tracker off to play a volume that
// cannot be opened, or a provider that can make neither subvolumes nor trees.
intptr_t pcClassOf(ModuleData*, int32_t) { return W().tracker ? ToWord(Tracker()) : 0; }
intptr_t pcClient(ModuleData*, int32_t rec) {
  auto it = W().clientOf.find(rec);
  return it == W().clientOf.end() ? 0 : it->second;
}
// With no client known for the record it answers -1 and leaves both outputs as they were;
// otherwise it gives the client's record and the station controller that Start put into W().
intptr_t pcStation(ModuleData*, int32_t rec, int32_t* station, ModuleData** controller) {
  auto it = W().clientOf.find(rec);
  if (it == W().clientOf.end()) return -1;
  *station = it->second;
  *controller = W().stations;
  return 0;
}
intptr_t pcKeepView(ModuleData*, int32_t rec) {
  W().heard.emplace_back("vpKV"_fc, rec);
  return 0;
}
// Five messages are replaced here, all of them hooks to the tracker, the stations and the view.
// Everything else a test sends to the controller runs the real code of gPcProClass, so defining
// more handlers here would take code out of the test.
ClassData* PcClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(gPcProClass);
    ModDefine(cls, "Setu"_fc, Hnd<pcSetup>);
    ModDefine(cls, "vpGC"_fc, Hnd<pcClassOf>);
    ModDefine(cls, "VpGR"_fc, Hnd<pcClient>);
    ModDefine(cls, "VpGT"_fc, Hnd<pcStation>);
    ModDefine(cls, "vpKV"_fc, Hnd<pcKeepView>);
  }
  return cls;
}

// ---- Stations: the desktop and clients, records of the store's test module ----

ClassData* StationClass();
intptr_t stSetup(ModuleData*, ModuleData* store) { return StationClass()->pass("Setu"_fc, store, kModSig, 0); }
intptr_t stFlags(ModuleData*, int32_t p) { return W().stationFlags[p]; }
void stName(ModuleData*, int32_t p, TString* out) { *out = TString::FromUtf8(W().stationNames[p]); }
intptr_t stReset(ModuleData*, int32_t p) {
  W().heard.emplace_back("PInR"_fc, p);
  return 0;
}
// Both the platform and the name are filled in and the answer is always success, so a client of
// these tests counts as a reachable Windows station.
intptr_t stStatus(ModuleData*, int32_t p, NetStatus* status) {
  status->platform = kNetPlatformWin;
  status->name = TString::FromUtf8(W().stationNames[p]);
  return 0;
}
ClassData* StationClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(gModelerClass);
    ModDefine(cls, "Setu"_fc, Hnd<stSetup>);
    ModDefine(cls, "PGAb"_fc, Hnd<stFlags>);
    ModDefine(cls, "PGNm"_fc, Hnd<stName>);
    ModDefine(cls, "nGSt"_fc, Hnd<stStatus>);
    ModDefine(cls, "PInR"_fc, Hnd<stReset>);
  }
  return cls;
}

// The scripts: an event names the records in scriptNamed.
intptr_t keepVolume(ModuleData*, intptr_t, int32_t rec, int* flag) {
  // The flag is raised but never cleared here; for a record that no script names it keeps the
  // value the caller gave it.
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

// Sets up a provider, the stations and the PC controller over one store, with a desktop shown in
// the provider tree. Tests talk to ctl for volumes, to pro for what the tree shows and to store
// for the raw keys, which lets them break a link on purpose and watch the controller mend it.
class PcProTest : public StoreTest {
 protected:
  ModuleData* pro = nullptr;
  ModuleData* ctl = nullptr;
  ModuleData* stations = nullptr;
  ModuleData* keeper = nullptr;
  int32_t desk = 0;

  void SetUp() override {
    StoreTest::SetUp();
    HostTextsInstall();
    // Must come before Start, which writes the station and volume controllers into W(); a reset
    // after it would leave the handlers with null pointers.
    W() = World{};
    Create();
    Start();
    desk = NewDL("Desk"_fc);
    store->send("TSSS"_fc, desk);
    W().stationFlags[desk] = kProExpandable;
    W().stationNames[desk] = "Desktop";
    pro->send("PmSh"_fc, 0, desk);
    pro->send("PoSG"_fc, kDesktopGlobal, desk);
  }
  // The keeper is made with NewOf rather than from the store, so it is let go by hand, and before
  // the base fixture takes the store down.
  void TearDown() override {
    if (keeper) keeper->send("Dspo"_fc);
    keeper = nullptr;
    StoreTest::TearDown();
  }
  // Also called after Reopen(), so it refreshes W().stations and W().ctl, which would otherwise
  // still point at the modules of the earlier opening. The keeper is made anew for the same
  // reason: it has to sit in the pool of the new provider.
  void Start() {
    pro = FromWord<ModuleData*>(gProviderClass->send("SdNw"_fc, store));
    ASSERT_NE(pro, nullptr);
    stations = FromWord<ModuleData*>(StationClass()->send("SdNw"_fc, store));
    W().stations = stations;
    ctl = FromWord<ModuleData*>(PcClass()->send("SdNw"_fc, store));
    ASSERT_NE(ctl, nullptr);
    W().ctl = ctl;
    if (keeper) keeper->send("Dspo"_fc);
    keeper = NewOf(KeeperClass());
    keeper->send("poAd"_fc, ToWord(pro));
  }

  // A mounted local volume with valid information. The creation date follows the serial, so serial
  // 1 gives 1001 and serial 2 gives 1002, and drives of different serials differ in date as well.
  // Tests that need just one difference change the field afterwards.
  static DbvData Drive(char16_t letter, const char16_t* name, uint32_t serial, uint32_t fs = kFsNtfs) {
    DbvData d;
    d.stationKind = kStationLocal;
    d.kind = kVolKindFixed;
    d.serial = serial;
    d.volumeKey = 4096;
    d.fsFlags = fs;
    d.created = 1000 + serial;
    d.totalBytes = 1 << 30;
    d.allocUnit = 4096;
    d.flags = kVolInfoValid | kVolMounted;
    d.name = name;
    d.volumeName = name;
    const char16_t root[] = {letter, u':', u'\\', 0};
    d.volume.SetRootPath(TPCString(root));
    d.folder.Set(&d.volume);
    return d;
  }
  // Starts from a drive Z: with serial 77 and then replaces its root. The folder has to be set
  // again after the volume, because Drive had set it from the old root. Being a network volume, it
  // is found at any serial, which LocateTable relies on.
  static DbvData Share(const char16_t* root, const char16_t* name) {
    DbvData d = Drive(u'Z', name, 77, kFsNetwork | kFsNtfs);
    d.kind = kVolKindShare;
    d.volume.SetRootPath(TPCString(root));
    d.folder.Set(&d.volume);
    return d;
  }
  // Answers the new record's number. Tests pass show as 0 when the record should not yet appear in
  // the provider tree, either because they show it later or because it belongs under a client.
  int32_t Add(const DbvData& d, uint32_t type = kVolTypeLocal, int show = 1) {
    return int32_t(ctl->send("VpCr"_fc, &d, type, show));
  }
  DbvData Get(int32_t rec) {
    DbvData d;
    EXPECT_EQ(ctl->send("VpFc"_fc, rec, &d), 0);
    return d;
  }
  // Reads the list straight from the store, past the controller, so a test can tell what is really
  // stored from what the controller answers.
  std::vector<int32_t> Keys(int32_t dl, uint32_t key) {
    RNList l;
    store->send("TSLt"_fc, dl, key, static_cast<TMemory*>(&l));
    std::vector<int32_t> out;
    for (int32_t i = 0; i < l.Count(); ++i) out.push_back(l.Enum(i));
    return out;
  }
  std::vector<int32_t> Listed() { return Keys(int32_t(ctl->send("SdRR"_fc)), kVolListKey); }
  // Asks the controller, unlike Keys(rec, kVolSubsKey), which reads the stored list. A rec of 0
  // asks for the subvolumes of all volumes.
  std::vector<int32_t> Subs(int32_t rec) {
    RNList l;
    EXPECT_EQ(ctl->send("VpSE"_fc, &l, rec), 0);
    std::vector<int32_t> out;
    for (int32_t i = 0; i < l.Count(); ++i) out.push_back(l.Enum(i));
    return out;
  }
  // Goes through the controller, which passes the request to the tracker's trkNewSub. It answers
  // the existing record when the folder is already a subvolume, and 0 when there is no tracker.
  int32_t MakeSub(int32_t rec, const char16_t* path) {
    TPCFolderLoc f = Folder(path);
    return int32_t(ctl->send("VpSC"_fc, rec, &f));
  }
  std::u16string Name(int32_t rec, uint32_t kind) {
    TString s;
    ctl->send("PGNm"_fc, rec, &s, kind);
    return s.Str();
  }
};

// ---- Records ----

TEST_F(PcProTest, AFetchedRecordGivesBackEveryStoredFieldAndSitsUnderTheDesktop) {
  DbvData d = Drive(u'C', u"System", 0xABCD);
  d.flags = kVolSystem | kVolInfoValid | kVolDefaultName;
  d.modified = 0x1111222233334444;
  d.accessed = 0x5555;
  d.freeBytes = 12345;
  d.reserved = 9;
  d.parentCreated = 0x77;
  d.kind = kVolKindSystem;
  d.bias = -60;
  d.standardBias = -120;
  int32_t rec = Add(d);
  ASSERT_GT(rec, 0);
  EXPECT_EQ(store->send("TSDT"_fc, rec), intptr_t(kVolTypeLocal));
  EXPECT_EQ(Listed(), std::vector<int32_t>{rec});
  EXPECT_EQ(pro->send("PoGP"_fc, rec), desk);

  DbvData got = Get(rec);
  // Comparing the exported forms checks all the fixed fields at once, so a field added to the
  // record is covered without a new line here. The biases, name, folder and volume are then
  // compared on their own.
  uint8_t want[kVolRecordSize], have[kVolRecordSize];
  d.ExportRecord(want, kVolRecordSize);
  got.ExportRecord(have, kVolRecordSize);
  EXPECT_EQ(Bytes(have, have + kVolRecordSize), Bytes(want, want + kVolRecordSize));
  EXPECT_EQ(got.bias, -60);
  EXPECT_EQ(got.standardBias, -120);
  EXPECT_EQ(got.name.Str(), u"System");
  EXPECT_TRUE(got.folder.Identical(d.folder));
  EXPECT_TRUE(got.volume == d.volume);
  EXPECT_EQ(ctl->send("VpGF"_fc, rec), intptr_t(d.flags));

  DbvInfo info;
  ASSERT_EQ(ctl->send("VpGI"_fc, rec, &info), 0);
  EXPECT_EQ(info.stationKind, kStationLocal);
  EXPECT_EQ(info.kind, kVolKindSystem);
  EXPECT_EQ(info.modified.ToFileTime(), d.modified);
  EXPECT_EQ(info.holderCreated.ToFileTime(), 0x77u);
  EXPECT_EQ(info.dateFlags, 256u);
  EXPECT_EQ(info.bias, -60);
  EXPECT_EQ(info.reserved, 9u);
  EXPECT_EQ(info.volumeName.Str(), u"System");
}

// 'VpSt' answers 1 when a change counts and 0 when it does not, but it must store the data either
// way. Setting modified to 5 answers 0, for example, and the record read back still has to hold 5;
// that is why each case compares the whole record after the call.
TEST_F(PcProTest, StoringCountsOnlyRealChanges) {
  struct Case {
    const char* what;
    void (*change)(DbvData*);
    intptr_t want;
  } cases[] = {
      {"same", [](DbvData*) {}, 0},
      {"dates, sizes, unit", [](DbvData* d) { d->modified = 5, d->accessed = 6, d->freeBytes = 7, d->totalBytes = 8, d->allocUnit = 512; }, 0},
      {"flags 0x440", [](DbvData* d) { d->flags |= kVolTaken | kVolLinked; }, 0},
      {"volume in other case", [](DbvData* d) { d->volume.SetRootPath(TPCString(u"d:\\")); }, 0},
      {"creation date", [](DbvData* d) { d->created = 99; }, 1},
      {"another flag", [](DbvData* d) { d->flags |= kVolLocked; }, 1},
      {"name", [](DbvData* d) { d->name = u"Other"; }, 1},
      {"volume name", [](DbvData* d) { d->volumeName = u"Other"; }, 1},
      {"folder", [](DbvData* d) { d->folder = Folder(u"D:\\x"); }, 1},
      {"volume", [](DbvData* d) { d->volume.SetRootPath(TPCString(u"E:\\")); }, 1},
  };
  for (const Case& c : cases) {
    int32_t rec = Add(Drive(u'D', u"Data", 1));
    DbvData d = Get(rec);
    c.change(&d);
    EXPECT_EQ(ctl->send("VpSt"_fc, rec, &d), c.want) << c.what;
    DbvData again = Get(rec);
    uint8_t want[kVolRecordSize], have[kVolRecordSize];
    d.ExportRecord(want, kVolRecordSize);
    again.ExportRecord(have, kVolRecordSize);
    EXPECT_EQ(Bytes(have, have + kVolRecordSize), Bytes(want, want + kVolRecordSize)) << c.what;
    EXPECT_EQ(again.name, d.name) << c.what;
    EXPECT_TRUE(again.folder.Identical(d.folder)) << c.what;
  }
}

// An open record refuses deletion with kAlmoBusy and stays listed. Once closed it leaves the list
// and the tree, yet its data can still be fetched, now with kVolDeleted set.
TEST_F(PcProTest, ADeletedRecordIsNeverStoredAgainAndABusyOneIsNotDeleted) {
  int32_t rec = Add(Drive(u'D', u"Data", 1));
  ModuleData* inst = nullptr;
  ASSERT_EQ(ctl->send("PInO"_fc, rec, &inst, -1), 0);
  EXPECT_EQ(W().heard.back(), (std::pair<uint32_t, int32_t>{"VpAc"_fc, rec}));
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(ctl->send("VpDt"_fc, rec), kAlmoBusy);
  EXPECT_EQ(Listed(), std::vector<int32_t>{rec});
  ctl->send("PInC"_fc, rec);

  EXPECT_EQ(ctl->send("VpDt"_fc, rec), 0);
  EXPECT_EQ(Listed(), std::vector<int32_t>{});
  EXPECT_EQ(pro->send("PmS?"_fc, rec), 0);
  EXPECT_TRUE(ctl->send("VpGF"_fc, rec) & kVolDeleted);
  DbvData d = Get(rec);
  d.name = u"Revived";
  // The flag is cleared in the caller's copy, so the controller must go by the flag in the store.
  // The answer 0 alone would also fit an unchanged record; the name still being Data is what
  // proves that nothing was written.
  d.flags &= ~kVolDeleted;
  EXPECT_EQ(ctl->send("VpSt"_fc, rec, &d), 0);
  EXPECT_EQ(Get(rec).name.Str(), u"Data");
  EXPECT_EQ(Name(rec, 0), u"");
}

// Without a class object the open fails, the out pointer stays null and no open instance is left
// counted, and a request for a subvolume answers 0.
TEST_F(PcProTest, WithoutATrackerNoInstanceIsMade) {
  int32_t rec = Add(Drive(u'D', u"Data", 1));
  W().tracker = false;
  ModuleData* inst = nullptr;
  EXPECT_EQ(ctl->send("PInO"_fc, rec, &inst, -1), -1);
  EXPECT_EQ(inst, nullptr);
  EXPECT_EQ(ctl->send("PInB"_fc, rec), 0);
  EXPECT_EQ(MakeSub(rec, u"D:\\x"), 0);
}

// A record's tree comes from its class object, set up, started for this
// provider and the record, and borrowed; a tree of the record's class is bound.
TEST_F(PcProTest, TreesOfARecordComeFromItsClassObject) {
  const int32_t ntfs = Add(Drive(u'D', u"Data", 1, kFsNtfs));
  const int32_t fat = Add(Drive(u'E', u"Old", 2, kFsFat));
  W().treeCalls.clear();
  ModuleData* tree = nullptr;
  ASSERT_EQ(ctl->send("VRTM"_fc, ntfs, &tree), 0);
  ASSERT_NE(tree, nullptr);
  // The order is fixed: set up first, then started with the provider and the record, then
  // borrowed. The 1 in the middle entry says that the provider passed was the controller under
  // test.
  EXPECT_EQ(W().treeCalls, (std::vector<std::string>{"Setu", Words("Tnew", 1, ntfs), "Turg"}));
  EXPECT_EQ(ctl->send("VRTS"_fc, ntfs), intptr_t(kTestTreeSig));
  EXPECT_EQ(ctl->send("VRTS"_fc, fat), intptr_t("@tft"_fc));

  // Of the record's class: bound to it. Of another class: left alone.
  W().treeCalls.clear();
  EXPECT_EQ(ctl->send("VRTV"_fc, ntfs, tree), 1);
  EXPECT_EQ(ctl->send("VRTV"_fc, fat, tree), 0);
  EXPECT_EQ(W().treeCalls, (std::vector<std::string>{Words("Tsrn", 1, ntfs)}));
  tree->send("Dspo"_fc);

  // No tree made, a tree that will not start (disposed), no class object.
  W().treeCalls.clear();
  EXPECT_EQ(ctl->send("VRTM"_fc, fat, &tree), -1);
  EXPECT_EQ(tree, nullptr);
  // The tree's own error is not handed on: the caller gets -1 and a null pointer, and the last
  // call the tree hears is its disposal.
  W().treeStart = -108;
  EXPECT_EQ(ctl->send("VRTM"_fc, ntfs, &tree), -1);
  EXPECT_EQ(tree, nullptr);
  EXPECT_EQ(W().treeCalls.back(), "Dspo");
  W().treeStart = 0;
  W().tracker = false;
  EXPECT_EQ(ctl->send("VRTM"_fc, ntfs, &tree), -1);
  EXPECT_EQ(ctl->send("VRTS"_fc, ntfs), 0);
  EXPECT_EQ(ctl->send("VRTV"_fc, ntfs, tree), 0);
  W().tracker = true;
}

// The folder picker of the user interface: starts where the block says and chooses
// the test's folder.
intptr_t pickDialog(ClassData*, int, SDirParms* block, const TString*) {
  // The start is logged before the answer is looked at, so a cancelled pick is counted too. The
  // block's folder changes only when the answer is 0.
  W().pickStarts.push_back(block->folder);
  if (W().pickAnswer == 0) block->folder = W().picked;
  return W().pickAnswer;
}
int answerAsk(int, const intptr_t*) { return W().askAnswer; }

// A folder picked becomes a subvolume, or the new folder of one that lost its
// own; nothing is asked without a picker, and a cancel changes nothing.
TEST_F(PcProTest, APickedFolderDefinesOrRedefinesASubvolume) {
  const int32_t vol = Add(Drive(u'D', u"Data", 1));
  int32_t out = 9;
  // Has to run before the picker class below exists, since the missing class is what makes it
  // fail. The 9 put into out beforehand shows that the number is reset to 0 on failure.
  EXPECT_EQ(ctl->send("VRSV"_fc, vol, &out), -1);  // no picker class yet
  EXPECT_EQ(out, 0);
  // The controller finds the picker by its '@SUB' signature, so defining the class is enough and
  // the pointer itself is not used. The static makes the definition run once.
  static ClassData* picker = [] {
    ClassData* c = Subclass(Root(), 0, 0, "@SUB"_fc);
    ModDefineClass(c, "Dlog"_fc, Hnd<pickDialog>);
    return c;
  }();
  (void)picker;
  W().pickStarts.clear();
  W().treeCalls.clear();
  W().picked = -5;
  ASSERT_EQ(ctl->send("VRSV"_fc, vol, &out), 0);
  ASSERT_GT(out, 0);
  EXPECT_EQ(Get(out).folder, Folder(u"D:\\picked"));
  EXPECT_EQ(Subs(vol), std::vector<int32_t>{out});
  EXPECT_EQ(W().treeCalls.back(), "Dspo");  // the picker's tree is let go
  EXPECT_EQ(ctl->send("PInB"_fc, vol), 0);  // and the volume closed

  // From a subvolume: its volume's tree, starting at the subvolume's folder.
  int32_t inner = 0;
  W().picked = -6;
  ASSERT_EQ(ctl->send("VRSV"_fc, out, &inner), 0);
  // The first pick, from the volume, started at 0; the second, from a subvolume, started at the
  // node treeSeek found for that subvolume's folder.
  EXPECT_EQ(W().pickStarts, (std::vector<int32_t>{0, -7}));
  EXPECT_EQ(Get(inner).folder, Folder(u"D:\\moved"));

  // Cancelled: nothing made.
  W().pickAnswer = kQueryCancelled;
  EXPECT_EQ(ctl->send("VRSV"_fc, vol, &out), kQueryCancelled);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(Subs(vol).size(), 2u);
  W().pickAnswer = 0;

  // Redefining: asked first; declined, the picker never opens; onto a folder that
  // is already a subvolume, refused.
  const int32_t sub = Subs(vol)[0];
  SetQueryAnswerer(answerAsk);
  // A declined question and a folder that is already taken give the same -1102, so the empty
  // pickStarts is what shows that the picker was never reached.
  W().askAnswer = kQueryCancelled;
  W().pickStarts.clear();
  EXPECT_EQ(ctl->send("VRSV"_fc, sub, nullptr), -1102);
  EXPECT_TRUE(W().pickStarts.empty());
  W().askAnswer = kQueryAccepted;
  W().picked = -6;  // inner's folder
  EXPECT_EQ(ctl->send("VRSV"_fc, sub, nullptr), -1102);
  EXPECT_EQ(Get(sub).folder, Folder(u"D:\\picked"));
  // This subvolume may be redefined, but not yet: picked is still -6, which is D:\moved and
  // belongs to inner. Changing it to -8, D:\fresh, lets the same call succeed.
  const int32_t gone = MakeSub(vol, u"D:\\gone");
  EXPECT_EQ(ctl->send("VRSV"_fc, gone, nullptr), -1102);  // D:\\moved is inner's
  W().picked = -8;
  ASSERT_EQ(ctl->send("VRSV"_fc, gone, nullptr), 0);
  EXPECT_EQ(Get(gone).folder, Folder(u"D:\\fresh"));
  // The answerer was installed outside the fixture, and SetUp does not reset it, so it is taken
  // out here before other tests run.
  SetQueryAnswerer(nullptr);
}

// Forgetting a volume also takes its subvolumes, but each is judged on its own. With the volume
// open, the volume stays and its subvolume goes; with a script naming the subvolume, both stay,
// since the volume is still needed as its parent.
TEST_F(PcProTest, ARecordStillNeededIsNotForgotten) {
  enum Need { kNothing, kOpen, kReferred, kScript, kSubScript };
  struct Case {
    const char* what;
    Need need;
    intptr_t want;
  } cases[] = {
      {"nothing", kNothing, 0},
      {"open", kOpen, -1},
      {"referred to", kReferred, -1},
      {"named by a script", kScript, -1},
      {"a subvolume named by a script", kSubScript, -1},
  };
  for (const Case& c : cases) {
    int32_t rec = Add(Drive(u'D', u"Data", 1));
    int32_t sub = MakeSub(rec, u"D:\\Work");
    ASSERT_GT(sub, 0);
    int32_t user = NewDL("User"_fc);
    // Builds a record that is linked into the store under 'Usr#' and refers to the volume through
    // kVolRefKey. No volume is opened, so the reference alone has to hold the record.
    if (c.need == kReferred) {
      store->send("TSSS"_fc, user);
      store->send("TSLA"_fc, mod, "Usr#"_fc, user);
      store->send("TSAS"_fc, user, kVolRefKey, rec);
    }
    if (c.need == kScript) W().scriptNamed.insert(rec);
    if (c.need == kSubScript) W().scriptNamed.insert(sub);
    ModuleData* inst = nullptr;
    if (c.need == kOpen) ctl->send("PInO"_fc, rec, &inst, -1);

    EXPECT_EQ(ctl->send("VpFg"_fc, rec), c.want) << c.what;
    std::vector<int32_t> left = Listed();
    bool recLeft = std::find(left.begin(), left.end(), rec) != left.end();
    bool subLeft = std::find(left.begin(), left.end(), sub) != left.end();
    EXPECT_EQ(recLeft, c.want != 0) << c.what;
    EXPECT_EQ(subLeft, c.need == kSubScript) << c.what;

    // Closes the volume and drops the script names, then 'PFog' removes what is left so that the
    // next round starts with an empty list. The reference made for the third case still stands, so
    // 'PFog' goes through where 'VpFg' had refused.
    if (inst) ctl->send("PInC"_fc, rec);
    W().scriptNamed.clear();
    ctl->send("PFog"_fc, rec);
    EXPECT_EQ(Listed(), std::vector<int32_t>{}) << c.what;
  }
}

// ---- Locating ----

TEST_F(PcProTest, LocateTable) {
  // 'VpLt' answers the first match and 'VpLU' answers a match only when it is the sole one, else
  // 0. Serial 10 with no name finds Work and also the share, which matches any serial, so the pair
  // is rNamed and 0.
  DbvData named = Drive(u'C', u"Work", 10);
  DbvData unnamed = Drive(u'D', u"D", 20);
  unnamed.flags |= kVolDefaultName;
  DbvData twin = Drive(u'E', u"Twin", 30);
  DbvData twin2 = Drive(u'F', u"Twin", 30);
  twin2.kind = kVolKindSystem;
  DbvData share = Share(u"\\\\srv\\pub\\", u"pub");
  // Same letter, name and serial as the first drive, so the mask alone has to tell them apart: 2
  // finds the local drives and the share, 4 finds the client's volume.
  DbvData client = Drive(u'C', u"Work", 10);
  client.stationKind = kStationClient;
  client.kind = kVolKindClient;
  const int32_t rNamed = Add(named), rUnnamed = Add(unnamed), rTwin = Add(twin), rTwin2 = Add(twin2),
                rShare = Add(share), rClient = Add(client);
  ASSERT_NE(rTwin2, 0);
  struct Case {
    const char* what;
    // Some values mean that a field is not compared: serial 0, kind -1, file system 0 and a null
    // name. An empty name is compared, and matches records flagged kVolDefaultName, whatever name
    // they hold; here that is the drive named D.
    uint32_t mask;
    const char16_t* name;  // null: not compared
    uint32_t serial;
    int32_t kind;
    uint32_t fs;
    int32_t first, unique;
  } cases[] = {
      {"by serial: the share matches too", 2, nullptr, 10, -1, 0, rNamed, 0},
      {"by name", 2, u"Work", 0, -1, 0, rNamed, rNamed},
      {"empty name: default names only", 2, u"", 0, -1, 0, rUnnamed, rUnnamed},
      {"a share at any serial", 2, u"pub", 12345, -1, 0, rShare, rShare},
      {"two matches", 2, u"Twin", 30, -1, 0, rTwin, 0},
      {"kind 1 counts as 0", 2, u"Twin", 30, kVolKindSystem, 0, rTwin, 0},
      {"bits 0x18000 not compared", 2, u"Twin", 0, -1, kFsNtfs | 0x8000, rTwin, 0},
      {"other file system", 2, u"Twin", 0, -1, kFsFat, 0, 0},
      {"client station", 4, nullptr, 10, -1, 0, rClient, rClient},
      {"client kind 21 counts as 20", 4, nullptr, 0, int32_t(kVolKindClient + 1), 0, rClient, rClient},
      {"another serial: only the share", 2, nullptr, 11, -1, 0, rShare, rShare},
  };
  for (const Case& c : cases) {
    TString name(c.name ? c.name : u"");
    VProLocateData loc;
    loc.serial = c.serial;
    loc.kind = c.kind;
    loc.fsFlags = c.fs;
    EXPECT_EQ(ctl->send("VpLt"_fc, c.mask, 0, c.name ? &name : nullptr, &loc), c.first) << c.what;
    EXPECT_EQ(ctl->send("VpLU"_fc, c.mask, 0, c.name ? &name : nullptr, &loc), c.unique) << c.what;
  }
  VProLocateData loc;
  loc.kind = -1;
  // The records have volume key 4096, so asking for 512 finds none, although nothing else is
  // compared. The table passes 0, which leaves the key out.
  EXPECT_EQ(ctl->send("VpLt"_fc, 2, 512, nullptr, &loc), 0);  // another volume key
}

TEST_F(PcProTest, AVolumeIsBusyWhileALocalRecordOfItIsOpen) {
  int32_t rec = Add(Drive(u'D', u"Data", 1));
  hostio::TWinDisk disk;
  disk.SetRootPath(TPCString(u"d:\\"));
  EXPECT_EQ(ctl->send("VpVB"_fc, &disk), 0);
  ModuleData* inst = nullptr;
  ctl->send("PInO"_fc, rec, &inst, -1);
  EXPECT_EQ(ctl->send("VpVB"_fc, &disk), kVolBusy);
  ctl->send("PInC"_fc, rec);
}

// ---- Subvolumes ----

TEST_F(PcProTest, ASubvolumeIsMadeOnceAndLivesUnderItsVolume) {
  int32_t vol = Add(Drive(u'D', u"Data", 1));
  EXPECT_EQ(Subs(vol), std::vector<int32_t>{});
  int32_t sub = MakeSub(vol, u"D:\\Users\\ann");
  ASSERT_GT(sub, 0);
  // On a file system that ignores case the same folder in other letters must answer the first
  // record and make no second one, which the list of one entry confirms.
  EXPECT_EQ(MakeSub(vol, u"d:\\users\\ANN"), sub);
  EXPECT_EQ(Subs(vol), std::vector<int32_t>{sub});
  EXPECT_EQ(Subs(0), std::vector<int32_t>{sub});
  EXPECT_EQ(ctl->send("VpST"_fc, sub), 1);
  EXPECT_EQ(ctl->send("VpST"_fc, vol), 0);
  EXPECT_EQ(ctl->send("VpSP"_fc, sub), vol);
  EXPECT_EQ(Get(sub).flags & (kVolBrowsing | kVolHidden), 0u);  // a local subvolume never browses
  // A subvolume of a subvolume belongs to the volume.
  int32_t deeper = MakeSub(sub, u"D:\\Users\\ann\\mail");
  EXPECT_EQ(ctl->send("VpSP"_fc, deeper), vol);
  TPCFolderLoc users = Folder(u"D:\\Users");
  // 'VpEB' asks whether the record's folder lies within the given one: D:\Users\ann\mail lies in
  // D:\Users, while the root of D: does not.
  EXPECT_EQ(ctl->send("VpEB"_fc, deeper, &users), 1);
  EXPECT_EQ(ctl->send("VpEB"_fc, vol, &users), 0);
}

// On a case-sensitive file system folders that differ only in case are two
// subvolumes; a drive letter's case never matters.
TEST_F(PcProTest, FoldersDifferingInCaseAreOneSubvolumeOnlyWhereCaseIsIgnored) {
  struct Case {
    const char* what;
    uint32_t fs;
    const char16_t* other;
    bool same;
  } cases[] = {
      {"case-blind, other case", kFsNtfs, u"D:\\x\\data", true},
      {"case-sensitive, other case", kFsNtfs | kFsCaseSensitive, u"D:\\x\\data", false},
      {"case-sensitive, drive letter's case", kFsNtfs | kFsCaseSensitive, u"d:\\x\\Data", true},
      {"case-sensitive, longer", kFsNtfs | kFsCaseSensitive, u"D:\\x\\Data2", false},
  };
  // Raised each round, so every case works on its own volume and the records of earlier rounds,
  // all drives D: named Data, cannot be taken for it.
  uint32_t serial = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t vol = Add(Drive(u'D', u"Data", ++serial, c.fs));
    const int32_t source = MakeSub(vol, u"D:\\x\\Data");
    ASSERT_GT(source, 0);
    const TPCFolderLoc other = Folder(c.other);
    EXPECT_EQ(ctl->send("VpSF"_fc, vol, &other) == source, c.same);
    // With the folder taken as the same, the tracker's new record is not made and made equals
    // source; otherwise a second subvolume appears. The redefinition below then answers source
    // itself in the first case and the second record in the other.
    const int32_t made = MakeSub(vol, c.other);
    ASSERT_GT(made, 0);
    EXPECT_EQ(made == source, c.same);
    EXPECT_EQ(Subs(vol).size(), c.same ? 1u : 2u);
    // Redefining the source onto the other folder answers the one there, if any.
    EXPECT_EQ(ctl->send("VpSD"_fc, vol, source, &other), made);
  }
}

TEST_F(PcProTest, AMovedSubvolumeSitsOnlyUnderItsNewParent) {
  int32_t a = Add(Drive(u'D', u"Data", 1));
  int32_t b = Add(Drive(u'E', u"More", 2));
  int32_t sub = MakeSub(a, u"D:\\x");
  ASSERT_EQ(ctl->send("VpSS"_fc, sub, b), 0);
  EXPECT_EQ(Keys(a, kVolSubsKey), std::vector<int32_t>{});
  EXPECT_EQ(Keys(b, kVolSubsKey), std::vector<int32_t>{sub});
  EXPECT_EQ(ctl->send("VpSP"_fc, sub), b);
  // Setting the same parent again must not list the subvolume twice under it.
  ctl->send("VpSS"_fc, sub, b);
  EXPECT_EQ(Keys(b, kVolSubsKey), std::vector<int32_t>{sub});

  // Redefining onto a folder another subvolume has changes nothing.
  int32_t other = MakeSub(b, u"D:\\y");
  TPCFolderLoc y = Folder(u"D:\\y"), z = Folder(u"D:\\z");
  // The answer names the subvolume that already has the folder, so a caller can tell a refusal by
  // a number other than the one it sent. On success, as with D:\z, it gets its own number back.
  EXPECT_EQ(ctl->send("VpSD"_fc, b, sub, &y), other);
  EXPECT_TRUE(Get(sub).folder.Identical(Folder(u"D:\\x")));
  EXPECT_EQ(ctl->send("VpSD"_fc, b, sub, &z), sub);
  EXPECT_TRUE(Get(sub).folder.Identical(z));
}

TEST_F(PcProTest, AnOrphanFindsItsParentByKeySerialDateAndName) {
  int32_t vol = Add(Drive(u'D', u"Data", 1));
  int32_t sub = MakeSub(vol, u"D:\\x");
  // Cuts the subvolume's pointer to its parent, leaving it an orphan that must find the volume
  // again from the copied fields in its own record.
  store->send("TSUk"_fc, sub, kVolParentKey);
  // Records that differ in one of the four do not do.
  struct Wrong {
    void (*change)(DbvData*);
  } wrongs[] = {{[](DbvData* d) { d->volumeKey = 1; }},
                {[](DbvData* d) { d->serial = 2; }},
                {[](DbvData* d) { d->created = 3; }},
                {[](DbvData* d) { d->name = u"Else"; }}};
  for (const Wrong& w : wrongs) {
    DbvData d = Drive(u'D', u"Data", 1);
    // Changed after Drive has filled in the date, so each wrong record differs in exactly one of
    // the four: serial 2, for instance, still has the creation date 1001.
    w.change(&d);
    Add(d);
  }
  EXPECT_EQ(ctl->send("VpSP"_fc, sub), 0);
  EXPECT_EQ(ctl->send("VpMP"_fc, sub), vol);
  EXPECT_EQ(ctl->send("VpSP"_fc, sub), vol);

  // With its volume forgotten the tracker makes a new one.
  int32_t orphan = MakeSub(vol, u"D:\\y");
  // Both ends of the link are cut before the volume is forgotten, since forgetting it would
  // otherwise take this subvolume along.
  store->send("TSLD"_fc, vol, kVolSubsKey, orphan);
  store->send("TSUk"_fc, orphan, kVolParentKey);
  ctl->send("PFog"_fc, vol);
  EXPECT_EQ(ctl->send("VpSP"_fc, orphan), 0);
  W().heard.clear();
  int32_t made = int32_t(ctl->send("VpMP"_fc, orphan));
  ASSERT_GT(made, 0);
  // One call to the tracker and nothing else: the four near matches are still stored, and none of
  // them may be taken instead of making a new volume.
  EXPECT_EQ(W().heard, (std::vector<std::pair<uint32_t, int32_t>>{{"VpMP"_fc, orphan}}));
  EXPECT_EQ(ctl->send("VpSP"_fc, orphan), made);
  EXPECT_EQ(Get(made).name.Str(), u"Data");
}

// 'vpSV' is sent once for each kind of record. An orphan gets a parent, which is added to the list
// of records still to be started; a subvolume with a parent adds nothing; a volume is shown with
// its subvolumes below it and then has its view kept.
TEST_F(PcProTest, AtStartAnOrphanGetsAParentToStartAndAVolumeShowsItsSubvolumes) {
  int32_t vol = Add(Drive(u'D', u"Data", 1), kVolTypeLocal, 0);
  int32_t sub = MakeSub(vol, u"D:\\x");
  int32_t orphan = MakeSub(vol, u"D:\\y");
  store->send("TSLD"_fc, vol, kVolSubsKey, orphan);
  store->send("TSUk"_fc, orphan, kVolParentKey);
  ctl->send("PFog"_fc, vol);  // leaves the orphan's record
  int32_t vol2 = Add(Drive(u'E', u"E", 5), kVolTypeLocal, 0);
  int32_t sub2 = MakeSub(vol2, u"E:\\w");

  RNList more;
  W().heard.clear();
  EXPECT_EQ(ctl->send("vpSV"_fc, desk, orphan, &more), 0);
  ASSERT_EQ(more.Count(), 1);
  EXPECT_EQ(ctl->send("VpSP"_fc, orphan), more.Enum(0));
  EXPECT_EQ(ctl->send("vpSV"_fc, desk, sub2, &more), 0);  // has its parent: shown with it
  EXPECT_EQ(more.Count(), 1);
  EXPECT_EQ(ctl->send("vpSV"_fc, desk, vol2, &more), 0);
  EXPECT_NE(pro->send("PmS?"_fc, vol2), 0);
  EXPECT_EQ(pro->send("PoGP"_fc, sub2), vol2);
  EXPECT_EQ(W().heard.back(), (std::pair<uint32_t, int32_t>{"vpKV"_fc, vol2}));
  (void)sub;
}

// ---- Mount information ----

TEST_F(PcProTest, MountInformationAndItsKeepFlag) {
  int32_t rec = Add(Share(u"\\\\srv\\pub\\", u"pub"));
  DbvShareData m;
  EXPECT_EQ(ctl->send("VpTM"_fc, rec), 0);
  EXPECT_EQ(ctl->send("VpGM"_fc, rec, &m), kAlmoNoKey);
  m.resource.m_remoteName = u"\\\\srv\\pub";
  m.userName = u"ann";
  struct Case {
    int keep;
    // The rows depend on one another, because keep 1 sets the flag, -1 clears it and 0 leaves it
    // as it was: set, still set, cleared, still cleared.
    bool flag;
  } cases[] = {{1, true}, {0, true}, {-1, false}, {0, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(ctl->send("VpSM"_fc, rec, &m, c.keep), 0);
    EXPECT_EQ((ctl->send("VpGF"_fc, rec) & kVolKeepMount) != 0, c.flag) << c.keep;
  }
  DbvShareData got;
  EXPECT_EQ(ctl->send("VpTM"_fc, rec), 1);
  ASSERT_EQ(ctl->send("VpGM"_fc, rec, &got), 0);
  EXPECT_EQ(got.userName, m.userName);
  EXPECT_EQ(got.resource.m_remoteName, m.resource.m_remoteName);
}

// ---- After a load ----

TEST_F(PcProTest, AfterALoadLocalVolumesAreUnmountedAndSubvolumeListsMended) {
  int32_t local = Add(Drive(u'D', u"Data", 1));
  int32_t share = Add(Share(u"\\\\srv\\pub\\", u"pub"));
  int32_t sub = MakeSub(local, u"D:\\x");
  ctl->send("VpSl"_fc, local, kVolBrowsing, 0);
  // Takes the subvolume off its volume's list but leaves its parent key in place, so after the
  // load the list can be mended from the subvolume's side.
  store->send("TSLD"_fc, local, kVolSubsKey, sub);
  ASSERT_EQ(Save(), 0);
  ASSERT_EQ(Reopen(), 0);
  // The record numbers taken before the save are still good after the reopening, but the modules
  // are not, so they are made again before anything is asked.
  Start();

  DbvData d = Get(local);
  EXPECT_EQ(d.flags & (kVolInfoValid | kVolMounted | kVolBrowsing), 0u);
  // The local volume's root is emptied because its drive letter may differ by the next run; a
  // share's path still names the same place, so the share keeps its flags.
  EXPECT_EQ(d.volume.Root().Length(), 0);
  EXPECT_EQ(Get(share).flags & (kVolInfoValid | kVolMounted), kVolInfoValid | kVolMounted);
  EXPECT_EQ(Keys(local, kVolSubsKey), std::vector<int32_t>{sub});
}

// ---- Names ----

TEST_F(PcProTest, DisplayNames) {
  // Names in all capitals on a FAT volume are written with just the first letter large, so DATA
  // DISK shows as Data disk. One small letter anywhere, or NTFS, leaves the name as it is. A share
  // adds its server, with srv shown as Srv.
  struct Case {
    const char* what;
    DbvData d;
    std::u16string want;
  } cases[] = {
      {"FAT capitals", Drive(u'D', u"DATA DISK", 1, kFsFat), u"Data disk (D:)"},
      {"FAT mixed", Drive(u'D', u"Data DISK", 1, kFsFat), u"Data DISK (D:)"},
      {"NTFS capitals", Drive(u'D', u"DATA", 1), u"DATA (D:)"},
      {"share", Share(u"\\\\srv\\pub\\", u"pub"), u"pub on Srv"},
  };
  for (const Case& c : cases) {
    TString out;
    EXPECT_EQ(ctl->send("VpFu"_fc, 0, &c.d, &out), 0);
    EXPECT_EQ(out.Str(), c.want) << c.what;
  }
  DbvData unnamed = Drive(u'D', u"DRIVE", 1, kFsFat);
  unnamed.flags |= kVolDefaultName;
  int32_t rec = Add(unnamed);
  TString out;
  // Here the record is fetched by number; the table above passes 0 and hands over the data
  // instead. With kVolDefaultName set, the capitals of DRIVE are kept even on FAT.
  ctl->send("VpFu"_fc, rec, nullptr, &out);
  EXPECT_EQ(out.Str(), u"DRIVE (D:)");
}

TEST_F(PcProTest, ProviderTreeNamesOfADriveASubvolumeAndAClientVolume) {
  DbvData drive = Drive(u'D', u"Data", 1);
  drive.flags |= kVolLocked;
  int32_t vol = Add(drive);
  int32_t sub = MakeSub(vol, u"D:\\Users");
  int32_t client = NewDL("Clnt"_fc);
  store->send("TSSS"_fc, client);
  W().stationFlags[client] = kProviderStation | kProExpandable;
  W().stationNames[client] = "Ann's PC";
  pro->send("PmSh"_fc, 0, client);
  DbvData cd = Drive(u'C', u"Sys", 9);
  cd.stationKind = kStationClient;
  cd.kind = kVolKindClient;
  cd.flags = 0;
  int32_t cvol = Add(cd, kVolTypeClient, 0);
  // The record's number is known only once it is stored, so its client is entered afterwards; the
  // station name in the last row of the table is found through this entry.
  W().clientOf[cvol] = client;

  struct Case {
    int32_t rec;
    // The low part of kind picks the form: 0 the bare name, 2 a glyph and the state, 3 a glyph and
    // the place. A subvolume says locked because trkNewSub copied its volume's flags.
    uint32_t kind;
    std::u16string want;
  } cases[] = {
      {vol, 0, u"Data (D:)"},
      {vol, 2 | 0x40000, u"\\g20611;Data (D:) (locked)"},
      {vol, 2, u"\\g20611;Data (D:) (locked)"},  // information valid: never grey
      {vol, 3 | 0x40000, u"\\g20611;Data (D:)"},
      {sub, 0, u"Users"},
      {sub, 2, u"\\g20603;Users (locked)"},  // made from its volume's record
      {sub, 3 | 0x40000, u"\\g20603;Users in Data (D:)"},
      {cvol, 3, u"\\g20611;Sys (C:) on Ann's PC"},  // a client's volume is never grey
  };
  for (const Case& c : cases) EXPECT_EQ(Name(c.rec, c.kind), c.want) << c.rec << " " << c.kind;

  // 'VpSl' takes the flags to set and then the flags to clear. Without valid information the glyph
  // turns grey, written gG, unless 0x40000 is in the kind.
  ctl->send("VpSl"_fc, vol, 0, kVolInfoValid);
  EXPECT_EQ(Name(vol, 2), u"\\gG20611;Data (D:) (locked)");
  EXPECT_EQ(Name(vol, 2 | 0x40000), u"\\g20611;Data (D:) (locked)");
}

// One record is stored again with each kind in turn. A kind without a glyph, such as 7 or 27, must
// answer -1 and leave the text empty.
TEST_F(PcProTest, GlyphsFollowTheKindAndSortNamesPutDrivesFirst) {
  struct Case {
    uint32_t kind;
    intptr_t result;
    std::u16string glyph;
  } glyphs[] = {{0, 0, u"\\g20611;"}, {1, 0, u"\\g20612;"}, {3, 0, u"\\g20512;"}, {6, 0, u"\\g20613;"},
                {22, 0, u"\\g20608;"}, {25, 0, u"\\g20622;"}, {7, -1, u""}, {27, -1, u""}};
  DbvData d = Drive(u'C', u"Sys", 3);
  int32_t rec = Add(d);
  for (const Case& c : glyphs) {
    d.kind = c.kind;
    ctl->send("VpSt"_fc, rec, &d);
    TString g;
    EXPECT_EQ(ctl->send("VpGS"_fc, rec, &g, 1), c.result) << c.kind;
    EXPECT_EQ(g.Str(), c.glyph) << c.kind;
  }

  int32_t c = Add(Drive(u'C', u"Sys", 4));
  int32_t share = Add(Share(u"\\\\srv\\pub\\", u"pub"));
  int32_t sub = MakeSub(c, u"C:\\Data");
  // Prefixes put the groups in order: a drive sorts by its small letter alone, a share after zz
  // and a subvolume after zzz, so c comes before zzpub and zzpub before zzzData.
  struct Sort {
    int32_t rec;
    std::u16string want;
  } sorts[] = {{c, u"c"}, {share, u"zzpub"}, {sub, u"zzzData"}};
  for (const Sort& s : sorts) {
    TString out;
    ctl->send("PGSN"_fc, s.rec, &out);
    EXPECT_EQ(out.Str(), s.want);
  }
  TString fmt;
  ctl->send("VpGO"_fc, 0, 0, &fmt);
  EXPECT_EQ(fmt.Str(), u"\\g%~d; %s\n");
}

}  // namespace

namespace {

// Adds a client station named Bob beside the desktop. The base SetUp has to run first, because it
// resets W() and makes the modules used here.
class PcProClientTest : public PcProTest {
 protected:
  int32_t client = 0;
  void SetUp() override {
    PcProTest::SetUp();
    client = NewDL("Clnt"_fc);
    store->send("TSSS"_fc, client);
    W().stationFlags[client] = kProviderStation | kProExpandable;
    W().stationNames[client] = "Bob";
    pro->send("PmSh"_fc, 0, client);
  }
  int32_t ClientVolume(char16_t letter, uint32_t flags = kVolInfoValid) {
    // The letter's code serves as the serial, so volumes of different letters are different
    // volumes: C gives 67 and D gives 68.
    DbvData d = Drive(letter, u"Vol", letter);
    d.stationKind = kStationClient;
    d.kind = kVolKindClient;
    d.flags = flags;
    int32_t rec = Add(d, kVolTypeClient, 0);
    // Entered before the record is put under the client in the tree, so that the controller can
    // already find its station when the tree asks.
    W().clientOf[rec] = client;
    pro->send("PmSR"_fc, client, rec);
    return rec;
  }
  uint32_t Flags(int32_t rec) { return uint32_t(ctl->send("VpGF"_fc, rec)) & (kVolBrowsing | kVolHidden); }
};

// A client's volumes are hidden while another one of the same client is being browsed. Turning a
// off while b is still on hides a; turning b off as well leaves none browsing, and all the flags
// clear. The steps build on each other.
TEST_F(PcProClientTest, BrowsingOneVolumeOfAClientHidesTheOthers) {
  const int32_t a = ClientVolume(u'C'), b = ClientVolume(u'D'), c = ClientVolume(u'E');
  constexpr uint32_t B = kVolBrowsing, H = kVolHidden;
  struct Step {
    int32_t rec;
    int on;
    uint32_t a, b, c;
  } steps[] = {
      {a, 1, B, H, H},
      {b, 1, B, B, H},
      {a, 0, H, B, H},
      {b, 0, 0, 0, 0},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(ctl->send("VpSB"_fc, s.rec, s.on), 0);
    EXPECT_EQ((std::vector<uint32_t>{Flags(a), Flags(b), Flags(c)}), (std::vector<uint32_t>{s.a, s.b, s.c}));
  }
  // Browsing a local volume sets its own flag and leaves the client's volumes alone.
  int32_t local = Add(Drive(u'D', u"Data", 1));
  ctl->send("VpSB"_fc, local, 1);
  EXPECT_EQ(Flags(local), B);
  EXPECT_EQ(Flags(a), 0u);
}

TEST_F(PcProClientTest, AblesFlags) {
  constexpr uint32_t kVAbl = "VAbl"_fc;
  auto rootInfo = [](bool locked, bool cdrom, bool ejectable) {
    hostio::PcFsVolInfo info;
    info.m_vol.SetRootPath(TPCString(u"D:\\"));
    info.m_rootFolder.Set(&info.m_vol);
    info.m_locked = locked;
    info.m_cdrom = cdrom;
    info.m_ejectable = ejectable;
    return info;
  };
  DbvData mounted = Drive(u'D', u"Data", 1), unmounted = Drive(u'D', u"Data", 1);
  unmounted.flags = 0;
  const int32_t rMounted = Add(mounted), rUnmounted = Add(unmounted);
  const int32_t rShare = Add(Share(u"\\\\srv\\pub\\", u"pub"));
  DbvShareData m;
  ctl->send("VpSM"_fc, rShare, &m, 0);
  const int32_t rClient = ClientVolume(u'C'), rBrowsing = ClientVolume(u'D', kVolBrowsing);
  // Asking with kVAbl adds the volume's own bits above the low 16: 0x3D003A is 0x3A with 0x3D in
  // the upper half. Kind 0 leaves the upper half empty.
  struct Case {
    const char* what;
    int32_t rec;
    uint32_t kind;
    hostio::PcFsVolInfo info;
    intptr_t want;
  } cases[] = {
      {"mounted root", rMounted, 0, rootInfo(false, false, false), 0x3A},
      {"mounted root, volume ables", rMounted, kVAbl, rootInfo(false, false, true), 0x3D003A},
      {"locked CD-ROM", rMounted, 0, rootInfo(true, true, false), 0x38},
      {"not mounted", rUnmounted, 0, rootInfo(false, false, false), 0x3C},
      {"share with mount information", rShare, kVAbl, {}, 0x3C003D},
      {"client volume", rClient, kVAbl, {}, 0x3C003F},
      {"browsing client volume", rBrowsing, kVAbl, {}, 0x200039},
  };
  for (const Case& c : cases) {
    // Set before the call, because the opened test volume copies this block out when the
    // controller asks it about itself.
    W().info = c.info;
    intptr_t f = 0;
    EXPECT_EQ(ctl->send("PAbl"_fc, c.rec, &f, c.kind), 0);
    EXPECT_EQ(f, c.want) << c.what;
    // Whatever 'PAbl' opened to find its answer must be closed again, so no instance may be left
    // busy.
    EXPECT_EQ(ctl->send("PInB"_fc, c.rec), 0) << c.what;
  }
}

TEST_F(PcProClientTest, RootPathRenameAndStationReset) {
  const int32_t rec = Add(Drive(u'D', u"Data", 1));
  TString path(u"old");
  W().info.m_vol.SetRootPath(TPCString(u"D:\\"));
  EXPECT_EQ(ctl->send("Vpgp"_fc, rec, -1, &path), 0);
  EXPECT_EQ(path.Str(), u"D:\\");
  W().info.m_vol.Reset();
  EXPECT_EQ(ctl->send("Vpgp"_fc, rec, -1, &path), kVolNotAvailable);
  EXPECT_EQ(path.Str(), u"");
  W().tracker = false;
  EXPECT_EQ(ctl->send("Vpgp"_fc, rec, -1, &path), -1);
  W().tracker = true;

  struct Case {
    intptr_t answer;
    bool told;
  } renames[] = {{0, true}, {-1201, false}};
  for (const Case& c : renames) {
    W().renameAnswer = c.answer;
    W().heard.clear();
    EXPECT_EQ(ctl->send("PRen"_fc, rec), c.answer);
    // Opening the volume logs 'VpAc' in the same list, so the test counts the one entry it wants
    // instead of comparing the whole list.
    bool told = std::count(W().heard.begin(), W().heard.end(), std::pair<uint32_t, int32_t>{"VpRD"_fc, rec}) == 1;
    EXPECT_EQ(told, c.told) << c.answer;
    EXPECT_EQ(ctl->send("PInB"_fc, rec), 0);
  }

  const int32_t cvol = ClientVolume(u'C');
  W().heard.clear();
  // A local volume has no station to reset, so the single entry expected comes from the client's
  // volume, and it names the client's record, not the volume's.
  EXPECT_EQ(ctl->send("PInR"_fc, rec), 0);
  EXPECT_EQ(ctl->send("PInR"_fc, cvol), 0);
  EXPECT_EQ(W().heard, (std::vector<std::pair<uint32_t, int32_t>>{{"PInR"_fc, client}}));
}

// A password found in stored mount information does not outlive the next load.
TEST_F(PcProTest, NoStoredPasswordOutlivesALoad) {
  const int32_t rec = Add(Share(u"\\\\srv\\pub\\", u"pub"));
  DbvShareData m;
  m.resource.m_remoteName = u"\\\\srv\\pub";
  m.userName = u"ann";
  Bytes form(size_t(m.StoreSize()));
  ASSERT_EQ(m.Export(form.data(), int(form.size())), int(form.size()));
  // The place to change lies after 24 bytes and the stored form of the network resource, so it
  // moves with the length of the remote name.
  const size_t at = 24 + size_t(TNetResourcePersist::StoreSize(m.resource));
  const TPCString secret(u"s3cret");
  Bytes pass(size_t(TPCStringPersist::StoreSize(secret)));
  TPCStringPersist::Export(secret, pass.data(), int(pass.size()));
  // Swaps the 28 bytes at that place for the longer stored string. The erase comes first, so the
  // insertion point is the same offset and the rest of the form follows the new string.
  form.erase(form.begin() + long(at), form.begin() + long(at) + 28);
  form.insert(form.begin() + long(at), pass.begin(), pass.end());
  // Written straight to the store, past 'VpSM', so the controller sees the form for the first time
  // after the load. The next line sets the keep flag by hand, since 'VpSM' did not do it.
  store->send("TSBW"_fc, rec, kVolMountKey, form.data(), int(form.size()));
  ctl->send("VpSl"_fc, rec, kVolKeepMount, 0);
  ASSERT_EQ(Save(), 0);
  ASSERT_EQ(Reopen(), 0);
  Start();

  TMemory stored;
  ASSERT_EQ(store->send("TSBT"_fc, rec, kVolMountKey, &stored), 0);
  const auto* p = static_cast<const uint8_t*>(stored.MemPtr());
  Bytes bytes(p, p + stored.GetSize());
  // The form has to shrink back to the size it had before the swap, and a piece of the inserted
  // string must not be found anywhere in it, while the user name and the keep flag survive.
  EXPECT_EQ(bytes.size(), size_t(m.StoreSize()));
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), pass.begin() + 24, pass.begin() + 30), bytes.end());
  DbvShareData got;
  ASSERT_EQ(ctl->send("VpGM"_fc, rec, &got), 0);
  EXPECT_EQ(got.userName, m.userName);
  EXPECT_TRUE(ctl->send("VpGF"_fc, rec) & kVolKeepMount);
}

}  // namespace

namespace {

// The information text: glyph and name, type, file system and space, where the
// volume is, its attributes, and a subvolume's dates.
class PcProInfoTest : public PcProClientTest {
 protected:
  std::u16string Info(int32_t rec) {
    // Starts with a mark so that the expected texts can show that 'VpGX' adds to what is there
    // instead of replacing it.
    TString s(u">");
    EXPECT_EQ(ctl->send("VpGX"_fc, rec, &s), 0);
    return s.Str();
  }
  static constexpr uint64_t kKB = 1024;
};

TEST_F(PcProInfoTest, AVolumeTellsItsTypeSpaceAndPlace) {
  DbvData d = Drive(u'D', u"Data", 1);
  // The text counts in KB: 1,048,576 in all less 262,144 free leaves 786,432 used, and the free
  // part is 25%.
  d.totalBytes = 1048576 * kKB;
  d.freeBytes = 262144 * kKB;
  const int32_t vol = Add(d);
  EXPECT_EQ(Info(vol), u">\\g20958; Data (D:)\nLocal volume, NTFS\nUsed: 786,432 KB\nFree: 262,144 KB (25%)\n"
                       u"Capacity: 1,048,576 KB\nD:\n");

  DbvData s = Drive(u'C', u"SYSTEM", 2, kFsFat);
  s.kind = kVolKindSystem;
  s.flags |= kVolLocked | kVolSetMember;
  // A volume of no size must read 0% and not divide by zero.
  s.totalBytes = s.freeBytes = 0;
  EXPECT_EQ(Info(Add(s)), u">\\g20617; System (C:)\nLocal volume, FAT\nUsed: 0 KB\nFree: 0 KB (0%)\n"
                          u"Capacity: 0 KB\nC:\nAttributes: system disk, member of an unknown storage set, "
                          u"locked\n");

  // Not open: the volume's name says it is away.
  W().tracker = false;
  EXPECT_NE(Info(vol).find(u"\nData (D:) is not available now\n"), std::u16string::npos);
}

// For a fixed disk the glyph changes at 5,120 KB: 5,119 shows the small one and 5,120 the other.
// The share carries both the NTFS and the FAT flag and reads FAT, so FAT is looked at first there.
TEST_F(PcProInfoTest, GlyphsFollowTheKindAndTheSize) {
  const struct {
    uint32_t kind;
    uint64_t kb;
    uint32_t fs;
    const char16_t* head;
  } cases[] = {
      {kVolKindFixed, 5119, kFsFat32, u">\\g20626; Vol (E:)\nLocal volume, FAT32\n"},
      {kVolKindFixed, 5120, kFsCdfs, u">\\g20958; Vol (E:)\nLocal volume, CD-ROM\n"},
      {kVolKindRemovable, 5120, kFsNetWare, u">\\g20625; Vol (E:)\nLocal volume, NetWare\n"},
      {kVolKindCdRom, 5120, 0, u">\\g20631; Vol (E:)\nLocal volume, unknown file system\n"},
      {kVolKindShare, 5120, kFsNtfs | kFsFat, u">\\g20958; Vol (E:)\nNetwork share, FAT\n"},
  };
  for (const auto& c : cases) {
    DbvData d = Drive(u'E', u"Vol", 9, c.fs);
    d.kind = c.kind;
    d.totalBytes = c.kb * kKB;
    EXPECT_EQ(Info(Add(d)).substr(0, std::u16string(c.head).size()), c.head) << c.kind << " " << c.kb;
  }
}

TEST_F(PcProInfoTest, ASubvolumeTellsItsVolumeAndItsDates) {
  // 2024-03-01 10:20 UTC as a file time; the record is one hour ahead of UTC.
  constexpr uint64_t kMoment = 133537620000000000;
  for (uint32_t fs : {kFsNtfs, kFsFat}) {
    // The round before ended with the tracker off, and making a subvolume needs it.
    W().tracker = true;
    DbvData d = Drive(u'D', u"Data", 1, fs);
    const int32_t vol = Add(d);
    const int32_t sub = MakeSub(vol, u"D:\\Users");
    DbvData s = Get(sub);
    // Local time is UTC less the bias, so 10:20 less -60 minutes is 11:20.
    s.bias = -60;
    s.created = kMoment;
    // File times count in steps of 100 ns, so this is one day later and the text moves from March
    // 1 to March 2. FAT keeps just the day of the last access, hence the shorter text for it.
    s.modified = kMoment + 86400ull * 10000000;
    s.accessed = kMoment;
    ctl->send("VpSt"_fc, sub, &s);
    const std::u16string access = fs == kFsNtfs ? u"2024-03-01 11:20" : u"2024-03-01";
    EXPECT_EQ(Info(sub).substr(Info(sub).find(u"\nD:\\Users\n")),
              u"\nD:\\Users\nCreated: 2024-03-01 11:20\nModified: 2024-03-02 11:20\nAccessed: " + access + u"\n");
    const std::u16string head = std::u16string(u">\\g20957; Users\nLocal folder, ") + (fs == kFsNtfs ? u"NTFS\n" : u"FAT\n");
    EXPECT_EQ(Info(sub).rfind(head, 0), 0u);
    // Away: not found on its volume when the volume is known, else the volume is offline.
    W().tracker = false;
    EXPECT_NE(Info(sub).find(u"\nD:\\Users was not found on Data (D:)\n"), std::u16string::npos);
    // The same absent folder is told differently once the volume's own information is no longer
    // valid: the fault then lies with the volume, which is called offline.
    ctl->send("VpSl"_fc, vol, 0, kVolInfoValid);
    EXPECT_NE(Info(sub).find(u"\nD:\\Users is not available now: Data (D:) is offline\n"), std::u16string::npos);
    // Forgets the volume and with it the subvolume, so the next file system starts without their
    // records.
    ctl->send("PFog"_fc, vol);
  }
}

TEST_F(PcProInfoTest, AClientsVolumeTellsItsStation) {
  const int32_t vol = ClientVolume(u'C');
  EXPECT_EQ(Info(vol).substr(0, 30), u">\\g20615; Vol (C:)\nClient volu");
  EXPECT_NE(Info(vol).find(u"\nC: on Bob\n"), std::u16string::npos);
  const int32_t sub = MakeSub(vol, u"C:\\Docs");
  // trkNewSub does not enter a client for the record it makes, so the test does; without the entry
  // the station's name could not be found.
  W().clientOf[sub] = client;
  EXPECT_NE(Info(sub).find(u">\\g20632; Docs\nClient folder, NTFS\n"), std::u16string::npos);
  EXPECT_NE(Info(sub).find(u"\nFolder C:\\Docs on Bob\n"), std::u16string::npos);
  // A client record never counts as a set member; without its station only the path shows.
  W().clientOf.erase(sub);
  ctl->send("VpSl"_fc, sub, kVolSetMember, 0);
  EXPECT_NE(Info(sub).find(u"\nC:\\Docs\n"), std::u16string::npos);
  EXPECT_EQ(Info(sub).find(u"Attributes"), std::u16string::npos);
}

}  // namespace
