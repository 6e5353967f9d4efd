// The client volume provider through the store's provider tree: client stations
// of the Windows responder under 'PStn', one reaching a real clientd on loopback,
// one whose client is unreachable. The real client volume tracker serves the
// records; a small stand-in for it remains where a test listens to what it is told.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "almo/almodb.h"
#include "almo/almopro.h"
#include "almo/tests/store_fixture.h"
#include "clientd/link.h"
#include "network/netstation.h"
#include "network/network.h"
#include "texts.h"
#include "spine/threads.h"
#include "windisk/netrespwin.h"
#include "windisk/nqdrec.h"
#include "windisk/pcpro.h"
#include "windisk/pcvolrec.h"
#include "windisk/tests/clientfixture.h"
#include "windisk/vremtrack.h"
#include "windisk/vrem.h"
#include "windisk/vrpro.h"
#include "windisk/vrtrk.h"
#include "windows/winfiles.h"

namespace {

std::vector<int32_t> Listed(const TMemory& m) {
  const auto& l = static_cast<const RNList&>(m);
  std::vector<int32_t> out;
  for (int32_t i = 0; i < l.Count(); ++i) out.push_back(l.Enum(i));
  return out;
}

struct World {
  bool standIn = false;           // 'VpSA' makes the stand-in, else the real watcher
  std::vector<uint32_t> heard;    // what the stand-in was told
  std::set<int32_t> scriptNamed;  // records a script names
  ModuleData* tracker = nullptr;  // the tracker 'VpSA' made
  ModuleData* ctl = nullptr;      // the controller under test
  ModuleData* pro = nullptr;      // the provider tree
  std::vector<std::pair<ModuleData*, int32_t>> remote;  // remote trackers and their stations
};
World& W() {
  static World w;
  return w;
}

// ---- The client tracker stand-in ----

// A client volume record under station, flagged not chosen; the R: drive counts as
// the client's start-up volume.
int32_t MakeRecord(int32_t station, const hostio::TWinDisk& vol) {
  DbvData d;
  d.stationKind = kStationClient;
  d.kind = kVolKindClient;
  d.flags = kVolNotChosen | (vol.Root() == hostio::TPCString(u"R:\\") ? kVolSystem : 0);
  d.volume = vol;
  d.folder.Set(&d.volume);
  d.name = TString(vol.Root().Data(), size_t(vol.Root().Length()));
  d.volumeName = d.name;
  const auto rec = int32_t(W().ctl->send("VpCr"_fc, &d, kVolTypeClient, 0));
  EXPECT_GT(rec, 0);
  EXPECT_EQ(W().ctl->send("VpSR"_fc, rec, station), 0);
  W().ctl->send("vpSV"_fc, station, rec, nullptr);
  return rec;
}

// 'VpRT' (station, out, poll, ignored, alert): a transaction object on the station's
// started connection, or the connection's error.
intptr_t trkRemote(ModuleData*, int32_t station, ModuleData** out, intptr_t, intptr_t, intptr_t) {
  W().heard.push_back("VpRT"_fc);
  *out = nullptr;
  ModuleData* conn = nullptr;
  if (intptr_t r = W().pro->send("PInO"_fc, station, &conn, -1)) return r;
  ModuleData* t = NewOf(gVRemTrackClass);
  intptr_t r = t->send("Setu"_fc, conn, W().pro, station, 0, nullptr, nullptr);
  if (!r) r = conn->send("nSta"_fc);
  if (r) {
    t->send("Dspo"_fc);
    W().pro->send("PInC"_fc, station);
    return r;
  }
  W().remote.push_back({t, station});
  *out = t;
  return 0;
}

// 'VGtL' (station, list, mode, access): the client's volumes as records under the
// station; mode 2 answers the start-up ones.
intptr_t trkVolList(ModuleData*, int32_t station, RNList* out, intptr_t mode, intptr_t) {
  W().heard.push_back("VGtL"_fc);
  out->SetSize(0);
  ModuleData* conn = nullptr;
  if (intptr_t r = W().pro->send("PInO"_fc, station, &conn, -1)) return r;
  ModuleData* t = NewOf(gVRemTrackClass);
  intptr_t r = t->send("Setu"_fc, conn, W().pro, station, 0, nullptr, nullptr);
  std::vector<NqdVolItem> vols;
  if (!r) r = t->send("vSTr"_fc, "VAcc"_fc, 0, &VRemAccessNotice);
  if (!r) {
    r = VRemListVolumes(t, &vols);
    t->send("vDTr"_fc, 1);
  }
  t->send("Dspo"_fc);
  W().pro->send("PInC"_fc, station);
  if (r) return r;
  for (const NqdVolItem& v : vols) {
    const int32_t rec = MakeRecord(station, v.vol);
    if (mode != 2 || (uint32_t(W().ctl->send("VpGF"_fc, rec)) & kVolSystem)) out->Add(rec);
  }
  return 0;
}

ClassData* TrackerClass();
template <uint32_t Sel>
intptr_t trkHear(ModuleData*) {
  W().heard.push_back(Sel);
  return 0;
}
intptr_t trkDispose(ModuleData*) {
  W().heard.push_back("Dspo"_fc);
  W().tracker = nullptr;
  return TrackerClass()->pass("Dspo"_fc);
}
ClassData* TrackerClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VpRT"_fc, Hnd<trkRemote>);
    ModDefine(c, "VGtL"_fc, Hnd<trkVolList>);
    ModDefine(c, "VpEA"_fc, Hnd<trkHear<"VpEA"_fc>>);
    ModDefine(c, "Dspo"_fc, Hnd<trkDispose>);
    return c;
  }();
  return cls;
}
intptr_t trkStart(ClassData*, ModuleData* store) {
  if (!W().standIn) {
    W().tracker = VRemTrackStartWatcher(store);
    return ToWord(W().tracker);
  }
  W().heard.push_back("VpSA"_fc);
  if (!W().tracker) W().tracker = NewOf(TrackerClass());
  return ToWord(W().tracker);
}

// ---- The scripts module and its events ----

ClassData* ScriptsClass();
intptr_t scriptsSetup(ModuleData*, ModuleData* store) { return ScriptsClass()->pass("Setu"_fc, store, "SCRS"_fc, 0); }
ClassData* ScriptsClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(gModelerClass);
    ModDefine(c, "Setu"_fc, Hnd<scriptsSetup>);
    return c;
  }();
  return cls;
}
intptr_t keepVolume(ModuleData*, intptr_t, int32_t rec, int* flag) {
  if (W().scriptNamed.count(rec)) *flag = 1;
  return 0;
}
ClassData* KeeperClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VxKp"_fc, Hnd<keepVolume>);
    return c;
  }();
  return cls;
}

class VRemProTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    signal(SIGPIPE, SIG_IGN);
    // The host's root object, which client connections take their handler from.
    root_ = NewOf(Root());
    Define("TRot"_fc, "ObSv"_fc, ToWord(root_));
    ModDefineClass(gVRemTrackClass, "VpSA"_fc, Hnd<trkStart>);
    W() = World{};
    const std::string server = dir + "/server";
    mkdir(server.c_str(), 0700);
    ASSERT_EQ(NetKeysLoad(server), 0);
    daemon = std::make_unique<windisk_test::ClientDaemon>(dir, "127.0.0.2");
    // The client's drives: S: its state folder, R: the root file system (a volume),
    // C: the memory file system (a volume too) holding a folder of the test.
    data = "/dev/shm/kestrum-vrpro-" + std::to_string(getpid()) + "-" + std::to_string(++runs);
    ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
    ASSERT_TRUE(windisk_test::SetClientDrives(
        daemon->folder(), {windisk_test::ClientDrive(u"S:", daemon->folder()), windisk_test::ClientDrive(u"R:", "/"),
                           windisk_test::ClientDrive(u"C:", "/dev/shm", u"Data", 0x44440004)}));
    ASSERT_TRUE(daemon->Start());
    endpoint = daemon->endpoint;

    Create();
    pro = FromWord<ModuleData*>(gProviderClass->send("SdNw"_fc, store));
    ASSERT_NE(pro, nullptr);
    W().pro = pro;
    resp = FromWord<ModuleData*>(gNetRespWinClass->send("SdNw"_fc, store));
    ASSERT_NE(resp, nullptr);
    resp->send("PmSt"_fc, store, pro);
    keeper = NewOf(KeeperClass());
    keeper->send("poAd"_fc, ToWord(pro));
  }
  void TearDown() override {
    for (auto [t, station] : W().remote) {
      t->send("Dspo"_fc);
      pro->send("PInC"_fc, station);
    }
    W().remote.clear();
    if (ctl) {
      ctl->send("PDsP"_fc);
      ctl->send("Dspo"_fc);
    }
    if (keeper) keeper->send("Dspo"_fc);
    W() = World{};
    std::error_code ec;
    if (!data.empty()) std::filesystem::remove_all(data, ec);
    StoreTest::TearDown();
    daemon.reset();
    Undefine("TRot"_fc, "ObSv"_fc);
    root_->send("Dspo"_fc);
  }

  void MakeScripts() { ASSERT_NE(ScriptsClass()->send("SdNw"_fc, store), 0); }
  // Made, set up and started (the tree starts each controller of the store).
  void MakeController() {
    ctl = FromWord<ModuleData*>(gPcRemProClass->send("SdNw"_fc, store));
    ASSERT_NE(ctl, nullptr);
    W().ctl = ctl;
  }
  // A fresh controller over the same store: the next start.
  void Restart() {
    ctl->send("PDsP"_fc);
    ctl->send("Dspo"_fc);
    ctl = nullptr;
    MakeController();
  }

  // A station of the responder: the test's client, or one nothing answers.
  int32_t AddStation(const char16_t* name, bool reachable) {
    NetStation s;
    s.name = TString(name);
    s.endpoint = endpoint;
    if (!reachable) {
      s.endpoint.address = "127.0.0.3";
      s.endpoint.port = 1;
    }
    s.identity[0] = uint8_t(++ids);
    int32_t rec = 0;
    EXPECT_EQ(resp->send("nAdS"_fc, &s, &rec), 0);
    return rec;
  }
  // The volumes the tree shows under station.
  std::vector<int32_t> Volumes(int32_t station) {
    RNList kids;
    EXPECT_EQ(pro->send("PoEL"_fc, station, &kids, 256, 256, 0), 0);
    return Listed(kids);
  }
  uint32_t Flags(int32_t rec) { return uint32_t(ctl->send("VpGF"_fc, rec)); }

  std::unique_ptr<windisk_test::ClientDaemon> daemon;
  std::string data;  // the test's folder on the client's drive C:
  static inline int runs = 0;
  NetEndpoint endpoint;
  ModuleData* pro = nullptr;
  ModuleData* resp = nullptr;
  ModuleData* ctl = nullptr;
  ModuleData* keeper = nullptr;
  ModuleData* root_ = nullptr;
  int ids = 0;
};

// A new client station: its volumes list under it, the start-up one chosen.
// The stand-in answers R: as the client's start-up volume: a Windows folder on a
// volume of its own the test's client cannot have.
TEST_F(VRemProTest, ANewStationListsItsVolumesWithTheStartUpVolumeChosen) {
  W().standIn = true;
  MakeScripts();
  MakeController();
  const int32_t station = AddStation(u"pc1", true);
  ASSERT_GT(station, 0);
  const std::vector<int32_t> vols = Volumes(station);
  ASSERT_FALSE(vols.empty());
  int32_t startUp = 0;
  for (int32_t rec : vols) {
    DbvData d;
    ASSERT_EQ(ctl->send("VpFc"_fc, rec, &d), 0);
    EXPECT_EQ(d.stationKind, kStationClient);
    EXPECT_EQ(ctl->send("VpGR"_fc, rec), station);
    if (d.volume.Root() == hostio::TPCString(u"R:\\")) startUp = rec;
  }
  ASSERT_NE(startUp, 0);
  RNList chosen;
  EXPECT_EQ(ctl->send("VGLt"_fc, station, static_cast<TMemory*>(&chosen)), 0);
  EXPECT_EQ(Listed(chosen), std::vector<int32_t>{startUp});
  for (int32_t rec : vols) EXPECT_EQ(Flags(rec) & kVolNotChosen, rec == startUp ? 0u : kVolNotChosen);
  // Never configured: no type.
  EXPECT_EQ(ctl->send("VpGY"_fc, station), 0);

  // The record's station and controller, its tracker and the station's lister.
  int32_t at = 0;
  ModuleData* clients = nullptr;
  EXPECT_EQ(ctl->send("VpGT"_fc, startUp, &at, &clients), 0);
  EXPECT_EQ(at, station);
  EXPECT_EQ(clients, resp);
  ASSERT_NE(W().tracker, nullptr);
  EXPECT_EQ(ctl->send("vpGC"_fc, startUp), ToWord(W().tracker));
  ModuleData* lister = nullptr;
  EXPECT_EQ(ctl->send("VpGL"_fc, station, &lister), 0);
  EXPECT_EQ(lister, W().tracker);
  ModuleData* given = keeper;
  EXPECT_EQ(ctl->send("VpGL"_fc, station, &given), 0);
  EXPECT_EQ(given, keeper);
  ModuleData* none = nullptr;
  const auto stations = int32_t(pro->send("PoGG"_fc, kNetStationsGlobal));
  EXPECT_EQ(ctl->send("VpGL"_fc, stations, &none), 0);
  EXPECT_EQ(none, nullptr);
}

// Records of no station, of no client, and the selectors' answers for them.
TEST_F(VRemProTest, RecordsWithoutAStationAnswerNone) {
  MakeScripts();
  MakeController();
  DbvData d;
  d.stationKind = kStationLocal;
  const auto local = int32_t(ctl->send("VpCr"_fc, &d, kVolTypeLocal, 0));
  ASSERT_GT(local, 0);
  EXPECT_EQ(ctl->send("VpGR"_fc, local), 0);
  EXPECT_EQ(ctl->send("vpGC"_fc, local), 0);
  int32_t at = -1;
  ModuleData* clients = keeper;
  EXPECT_EQ(ctl->send("VpGT"_fc, local, &at, &clients), 0);
  EXPECT_EQ(at, 0);
  EXPECT_EQ(clients, nullptr);
}

// The volume-list type and the chosen list of a station.
TEST_F(VRemProTest, TheVolumeListTypeAndTheChosenListAreKeptPerStation) {
  // Made before the controller starts, the station gets no preset list.
  const int32_t station = AddStation(u"pc1", true);
  MakeScripts();
  MakeController();
  const int32_t a = MakeRecord(station, [] {
    hostio::TWinDisk v;
    v.SetRootPath(hostio::TPCString(u"A:\\"));
    return v;
  }());
  const int32_t b = MakeRecord(station, [] {
    hostio::TWinDisk v;
    v.SetRootPath(hostio::TPCString(u"B:\\"));
    return v;
  }());
  RNList got;
  got.Add(99);
  EXPECT_EQ(ctl->send("VGLt"_fc, station, static_cast<TMemory*>(&got)), 0);
  EXPECT_TRUE(Listed(got).empty()) << "no extension: empty";
  EXPECT_EQ(ctl->send("VpGY"_fc, station), 0);

  struct Case {
    uint32_t type;
  } cases[] = {{kVListChosen}, {kVListStartUp}, {kVListAll}};
  for (const Case& c : cases) {
    EXPECT_EQ(ctl->send("VpSY"_fc, station, c.type), 0);
    EXPECT_EQ(uint32_t(ctl->send("VpGY"_fc, station)), c.type);
  }
  // The extension exists without a list: the station's volumes answer.
  EXPECT_EQ(ctl->send("VGLt"_fc, station, static_cast<TMemory*>(&got)), 0);
  EXPECT_EQ(Listed(got), Volumes(station));
  EXPECT_EQ(Listed(got).size(), 2u);

  RNList chosen;
  chosen.Add(b);
  EXPECT_EQ(ctl->send("VSLt"_fc, station, &chosen), 0);
  EXPECT_EQ(ctl->send("VGLt"_fc, station, static_cast<TMemory*>(&got)), 0);
  EXPECT_EQ(Listed(got), std::vector<int32_t>{b});
  chosen.SetSize(0);
  chosen.Add(a);
  chosen.Add(b);
  EXPECT_EQ(ctl->send("VSLt"_fc, station, &chosen), 0);
  EXPECT_EQ(ctl->send("VGLt"_fc, station, static_cast<TMemory*>(&got)), 0);
  EXPECT_EQ(Listed(got), (std::vector<int32_t>{a, b}));
  EXPECT_EQ(uint32_t(ctl->send("VpGY"_fc, station)), kVListAll);
}

// A remote tracker for a reachable station, an unreachable one and a record that is
// no station; each failure is the tracker's answer or -1.
TEST_F(VRemProTest, ARemoteTrackerIsMadeOnlyForAReachableStation) {
  W().standIn = true;
  const int32_t good = AddStation(u"pc1", true);
  const int32_t lost = AddStation(u"pc2", false);
  const int32_t stray = NewDL();
  MakeScripts();
  MakeController();

  ModuleData* t = nullptr;
  EXPECT_EQ(ctl->send("VpRT"_fc, good, &t, 1, 0, 0), 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->cls, gVRemTrackClass);

  ModuleData* none = nullptr;
  const intptr_t r = ctl->send("VpRT"_fc, lost, &none, 1, 0, 0);
  EXPECT_NE(r, 0);
  EXPECT_NE(r, -1) << "the tracker's own error";
  EXPECT_EQ(none, nullptr);

  W().heard.clear();
  EXPECT_EQ(ctl->send("VpRT"_fc, stray, &none, 1, 0, 0), -1);
  EXPECT_TRUE(W().heard.empty()) << "the tracker is not asked";

  // The unreachable station's start-up list stays empty: nothing chosen.
  RNList got;
  EXPECT_EQ(ctl->send("VGLt"_fc, lost, static_cast<TMemory*>(&got)), 0);
  EXPECT_TRUE(Listed(got).empty());
  EXPECT_TRUE(Volumes(lost).empty());
}

// Without the PC-clients and scripts modules nothing is shown and no tracker made.
TEST_F(VRemProTest, WithoutTheScriptsModuleTheStartShowsAndForgetsNothing) {
  const int32_t station = AddStation(u"pc1", true);
  MakeController();
  DbvData d;
  d.stationKind = kStationClient;
  d.flags = kVolNotChosen;
  const auto rec = int32_t(ctl->send("VpCr"_fc, &d, kVolTypeClient, 0));
  ASSERT_GT(rec, 0);
  ASSERT_EQ(ctl->send("VpSR"_fc, rec, station), 0);
  Restart();
  EXPECT_EQ(Flags(rec) & kVolDeleted, 0u);
  EXPECT_TRUE(Volumes(station).empty());
  EXPECT_EQ(W().tracker, nullptr);
}

// At start the records show under their stations; those nothing keeps are forgotten.
TEST_F(VRemProTest, TheStartShowsTheRecordsAndForgetsThoseNothingNeeds) {
  const int32_t station = AddStation(u"pc1", true);
  MakeScripts();
  MakeController();
  struct Case {
    const char* what;
    uint32_t flags;
    bool linkedToStation;
    bool script;
    bool kept;
  } cases[] = {
      {"chosen", 0, true, false, true},
      {"not chosen", kVolNotChosen, true, false, false},
      {"not chosen, named by a script", kVolNotChosen, true, true, true},
      {"not chosen, its link gone (the start recomputes the flag)", kVolNotChosen | kVolLinked, true, false, false},
      {"no station: not listed at start", kVolNotChosen, false, false, true},
  };
  std::vector<int32_t> recs;
  char16_t letter = u'D';
  for (const Case& c : cases) {
    DbvData d;
    d.stationKind = kStationClient;
    d.kind = kVolKindClient;
    d.flags = c.flags;
    const char16_t root[] = {letter++, u':', u'\\', 0};
    d.volume.SetRootPath(hostio::TPCString(root));
    d.folder.Set(&d.volume);
    const auto rec = int32_t(ctl->send("VpCr"_fc, &d, kVolTypeClient, 0));
    ASSERT_GT(rec, 0);
    if (c.linkedToStation) {
      ASSERT_EQ(ctl->send("VpSR"_fc, rec, station), 0);
    }
    if (c.script) W().scriptNamed.insert(rec);
    recs.push_back(rec);
  }
  Restart();
  std::vector<int32_t> shown;
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ((Flags(recs[i]) & kVolDeleted) == 0, cases[i].kept);
    if (cases[i].kept && cases[i].linkedToStation) shown.push_back(recs[i]);
  }
  EXPECT_EQ(Volumes(station), shown);
}

// Listed for a clean-up, records without a station go unless a script or a link keeps them.
TEST_F(VRemProTest, ACleanUpForgetsListedRecordsWithoutAStation) {
  MakeScripts();
  MakeController();
  struct Case {
    const char* what;
    uint32_t flags;
    bool script;
    bool kept;
  } cases[] = {
      {"nothing keeps it", 0, false, false},
      {"named by a script", 0, true, true},
      {"linked", kVolLinked, false, true},
  };
  RNList list;
  std::vector<int32_t> recs;
  for (const Case& c : cases) {
    DbvData d;
    d.stationKind = kStationClient;
    d.flags = c.flags;
    const auto rec = int32_t(ctl->send("VpCr"_fc, &d, kVolTypeClient, 0));
    ASSERT_GT(rec, 0);
    if (c.script) W().scriptNamed.insert(rec);
    list.Add(rec);
    recs.push_back(rec);
  }
  EXPECT_EQ(ctl->send("VpRC"_fc, &list), 0);
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ((Flags(recs[i]) & kVolDeleted) == 0, cases[i].kept) << cases[i].what;
  }
}

// The linked flag follows the tree's links; disposal tells the tracker.
TEST_F(VRemProTest, TheLinkedFlagIsRecomputedAndTheTrackerHearsOfTheEnd) {
  W().standIn = true;
  const int32_t station = AddStation(u"pc1", true);
  MakeScripts();
  MakeController();
  const int32_t rec = MakeRecord(station, [] {
    hostio::TWinDisk v;
    v.SetRootPath(hostio::TPCString(u"A:\\"));
    return v;
  }());
  EXPECT_EQ(ctl->send("VpSl"_fc, rec, kVolLinked, 0), 0);
  EXPECT_EQ(ctl->send("vpKV"_fc, rec), 0);
  EXPECT_EQ(Flags(rec) & kVolLinked, 0u) << "nothing links to it";

  ASSERT_NE(W().tracker, nullptr);
  W().heard.clear();
  ctl->send("PDsP"_fc);
  ctl->send("Dspo"_fc);
  ctl = nullptr;
  EXPECT_EQ(W().heard, (std::vector<uint32_t>{"VpEA"_fc, "Dspo"_fc}));
}

// ---- The chain: a station's drives as records, one opened as a client volume ----

// A scan's tree: every entry by its path below the root, each folder asked for.
struct Scan {
  ModuleData* volume = nullptr;
  std::map<std::u16string, uint64_t> entries;  // path -> size (folders 0)
  std::vector<hostio::PcFsVolDirScan> queue;
  std::vector<int32_t> results;
};
Scan& S() {
  static Scan s;
  return s;
}
std::u16string Text16(const hostio::TPCString& p) { return std::u16string(p.Data(), size_t(p.Length())); }
std::u16string& Prefix() {  // the scanned folder's path
  static std::u16string p;
  return p;
}
intptr_t scanGot(ModuleData*, const hostio::PcFsVolNodeScan* entry, const hostio::PcFsVolDirScan* done) {
  if (entry) {
    std::u16string key = Text16(entry->m_parFolder.Path()).substr(Prefix().size());
    if (!key.empty() && key[0] == u'\\') key.erase(0, 1);
    if (!key.empty()) key += u'\\';
    key += Text16(entry->m_node.m_name);
    const bool folder = entry->m_node.m_attributes & 0x10;
    S().entries[key] = folder ? 0 : entry->m_node.m_size1;
    if (folder) {
      hostio::PcFsVolDirScan next;
      next.m_folder.Set(&entry->m_parFolder, &entry->m_node.m_name);
      S().queue.push_back(next);
    }
    return 0;
  }
  if (!done) return 0;
  S().results.push_back(int32_t(done->m_block[0]));
  for (const hostio::PcFsVolDirScan& q : S().queue)
    if (const intptr_t r = S().volume->send("VDrS"_fc, &q)) return r;
  S().queue.clear();
  return 0;
}
ClassData* ScanClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VGtN"_fc, Hnd<scanGot>);
    return c;
  }();
  return cls;
}

// A fetch's consumer: the bytes of each item and its result.
std::map<std::u16string, std::pair<std::string, int32_t>>& Fetched() {
  static std::map<std::u16string, std::pair<std::string, int32_t>> m;
  return m;
}
ModuleData*& Fetching() {
  static ModuleData* v = nullptr;
  return v;
}
intptr_t eatBegin(ModuleData*, PcFsItem* item, hostio::VPcFsNodeInfo*) {
  Fetched()[Text16(item->name)] = {"", 1};
  return 0;
}
intptr_t eatAvail(ModuleData*, PcFsItem* item, uint64_t length) {
  std::string& bytes = Fetched()[Text16(item->name)].first;
  while (length > 0) {
    char piece[4096];
    int32_t n = int32_t(std::min<uint64_t>(length, sizeof piece));
    if (const intptr_t e = Fetching()->send("VFDa"_fc, piece, &n)) return e;
    if (n <= 0) return -1;
    bytes.append(piece, size_t(n));
    length -= uint64_t(n);
  }
  return 0;
}
intptr_t eatEnd(ModuleData*, PcFsItem* item) {
  Fetched()[Text16(item->name)].second = item->result;
  return 0;
}
ClassData* EaterClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VRdB"_fc, Hnd<eatBegin>);
    ModDefine(c, "VRdA"_fc, Hnd<eatAvail>);
    ModDefine(c, "VRdE"_fc, Hnd<eatEnd>);
    return c;
  }();
  return cls;
}

// Scans the volume from the folder of path into a fresh scan: the scan's result.
intptr_t ScanFrom(ModuleData* volume, const std::u16string& path) {
  S() = Scan{};
  S().volume = volume;
  Prefix() = path;
  ModuleData* tree = NewOf(ScanClass());
  hostio::PcFsVolDirScan first;
  hostio::TPCString root(path.c_str());
  first.m_folder.SetPath(&root);
  const intptr_t r = volume->send("VScn"_fc, tree, &first, 0);
  tree->send("Dspo"_fc);
  return r;
}

// The provider tests with a client-level tracker of the station made by the real
// tracker; C: holds the test's folder.
std::vector<std::u16string>& Alerts() {
  static std::vector<std::u16string> a;
  return a;
}
void KeepAlert(int, const TString& text) { Alerts().push_back(text.Str()); }

// A watcher that runs a step once its remote tracker is made ('VpRT'), before a
// volume list ('VGtL') opens the client's drives.
std::function<void()>& AfterRemote() {
  static std::function<void()> f;
  return f;
}
ClassData* HookedWatcherClass();
intptr_t hookRemote(ModuleData*, int32_t client, ModuleData** out, int32_t poll, intptr_t x, int32_t alertMode) {
  const intptr_t r = HookedWatcherClass()->pass("VpRT"_fc, client, out, poll, x, alertMode);
  if (std::function<void()> f = std::exchange(AfterRemote(), nullptr)) f();
  return r;
}
ClassData* HookedWatcherClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(gVRemTrackClass);
    ModDefine(c, "VpRT"_fc, Hnd<hookRemote>);
    return c;
  }();
  return cls;
}

class VRemChainTest : public VRemProTest {
 protected:
  void SetUp() override {
    VRemProTest::SetUp();
    HostTextsInstall();
    Alerts().clear();
    AlertSetSink(KeepAlert);
  }
  void TearDown() override {
    AfterRemote() = nullptr;
    if (hooked) hooked->send("Dspo"_fc);
    if (tracker) tracker->send("Dspo"_fc);
    Drain();
    VRemProTest::TearDown();
    AlertSetSink(nullptr);
  }
  // The station, the controller and its tracker, the drives listed as records.
  void Begin() {
    station = AddStation(u"pc1", true);
    MakeScripts();
    MakeController();
    ASSERT_EQ(ctl->send("VpRT"_fc, station, &tracker, 0, 0, -1), 0);
    ASSERT_NE(tracker, nullptr);
    drive = DriveRecord(u"C:\\");
    ASSERT_NE(drive, 0);
  }
  // The record under the station of a drive root, 0 when none.
  int32_t DriveRecord(const char16_t* root) {
    for (int32_t r : Volumes(station)) {
      DbvData d;
      if (ctl->send("VpFc"_fc, r, &d) == 0 && d.volume.Root() == hostio::TPCString(root)) return r;
    }
    return 0;
  }
  DbvData Record(int32_t rec) {
    DbvData d;
    EXPECT_EQ(ctl->send("VpFc"_fc, rec, &d), 0);
    return d;
  }
  // The client's path of a folder below the test's folder ("" for the folder).
  std::u16string ClientPath(const std::u16string& below) {
    const std::string base = data.substr(data.rfind('/') + 1);
    std::u16string p = u"C:\\" + std::u16string(base.begin(), base.end());
    return below.empty() ? p : p + u"\\" + below;
  }
  void Put(const std::string& name, const std::string& text) {
    if (const size_t slash = name.rfind('/'); slash != std::string::npos)
      mkdir((data + "/" + name.substr(0, slash)).c_str(), 0700);
    std::ofstream(data + "/" + name, std::ios::binary) << text;
  }
  // Messages posted to this thread run.
  void Drain() {
    while (Thread()->MsgPoll(0)) {
    }
  }

  // A watcher of the store whose remote trackers run AfterRemote once made.
  ModuleData* HookedWatcher() {
    hooked = NewOf(HookedWatcherClass());
    EXPECT_EQ(hooked->send("Setu"_fc, nullptr, pro, 0, 0, nullptr, nullptr), 0);
    EXPECT_EQ(hooked->send("VtSu"_fc, store, 0, -1), 0);
    return hooked;
  }

  int32_t station = 0;
  int32_t drive = 0;  // the record of C:
  ModuleData* tracker = nullptr;
  ModuleData* hooked = nullptr;
};

TEST_F(VRemChainTest, AStationsDriveOpensAsAClientVolumeThatScansAndFetches) {
  Put("a.txt", "alpha");
  Put("sub/b.bin", std::string(70000, 'b'));
  // A client-level tracker lists the drives into records under the station.
  Begin();
  const int32_t rec = drive;
  EXPECT_EQ(Record(rec).name, TString(u"Data"));
  EXPECT_EQ(Record(rec).serial, 0x44440004u);
  // A stale record: the set-up finds the drive again and records it.
  ASSERT_EQ(ctl->send("VpSl"_fc, rec, 0, kVolInfoValid), 0);

  ModuleData* volume = nullptr;
  ASSERT_EQ(pro->send("PInO"_fc, rec, &volume, -1), 0);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->cls, gVRemClass);
  EXPECT_EQ(volume->send("vGRf"_fc), rec);
  hostio::PcFsVolInfo info;
  ASSERT_EQ(volume->send("VGIn"_fc, &info), 0);
  EXPECT_EQ(info.m_serial, 0x44440004u);

  EXPECT_EQ(Record(rec).flags & kVolInfoValid, kVolInfoValid);
  EXPECT_EQ(ScanFrom(volume, ClientPath(u"")), 0);
  const std::map<std::u16string, uint64_t> want{{u"a.txt", 5}, {u"sub", 0}, {u"sub\\b.bin", 70000}};
  EXPECT_EQ(S().entries, want);
  EXPECT_EQ(S().results, (std::vector<int32_t>{0, 0}));

  Fetched().clear();
  Fetching() = volume;
  ModuleData* eater = NewOf(EaterClass());
  ASSERT_EQ(volume->send("VFet"_fc, eater), 0);
  PcFsItem item;
  hostio::TPCString folder(ClientPath(u"sub").c_str());
  item.folder.SetPath(&folder);
  item.name = hostio::TPCString(u"b.bin");
  ASSERT_EQ(volume->send("VFFi"_fc, &item), 0);
  intptr_t p;
  while ((p = volume->send("VFPo"_fc)) == 1) {
  }
  EXPECT_EQ(p, 0);
  EXPECT_EQ(volume->send("VFet"_fc, 0), 0);
  eater->send("Dspo"_fc);
  ASSERT_EQ(Fetched().count(u"b.bin"), 1u);
  // The file's stream in the backup format: its data whole within it.
  const std::string& got = Fetched()[u"b.bin"].first;
  EXPECT_GT(got.size(), 70000u);
  EXPECT_NE(got.find(std::string(70000, 'b')), std::string::npos);
  EXPECT_EQ(Fetched()[u"b.bin"].second, 0);

  pro->send("PInC"_fc, rec);
  // Closed, the record keeps its drive.
  DbvData d;
  ASSERT_EQ(ctl->send("VpFc"_fc, rec, &d), 0);
  EXPECT_EQ(d.flags & kVolInfoValid, kVolInfoValid);
  EXPECT_EQ(d.volume.Root(), hostio::TPCString(u"C:\\"));
}

// A record that matches no client drive does not open: -1102, alerted unless the
// access mode is negative; a record without a client station: -1, never alerted.
TEST_F(VRemChainTest, ARecordThatMatchesNoClientDriveDoesNotOpen) {
  Begin();
  DbvData d;
  d.stationKind = kStationClient;
  d.serial = 0x12345678;
  d.totalBytes = 12345;
  d.allocUnit = 512;
  d.volume.SetRootPath(hostio::TPCString(u"Z:\\"));
  d.folder.Set(&d.volume);
  d.name = TString(u"Gone");
  d.volumeName = d.name;
  const auto rec = int32_t(ctl->send("VpCr"_fc, &d, kVolTypeClient, 0));
  ASSERT_GT(rec, 0);
  ASSERT_EQ(ctl->send("VpSR"_fc, rec, station), 0);
  const auto stray = int32_t(ctl->send("VpCr"_fc, &d, kVolTypeClient, 0));
  ASSERT_GT(stray, 0);
  struct Case {
    int32_t rec, mode;
    intptr_t result;
    size_t alerts;
  };
  for (const Case& c : {Case{rec, -1, kVRemNoVolume, 0}, Case{rec, 0, kVRemNoVolume, 1}, Case{stray, 0, -1, 0}}) {
    Alerts().clear();
    ModuleData* volume = keeper;
    EXPECT_EQ(pro->send("PInO"_fc, c.rec, &volume, c.mode), c.result) << c.rec << " " << c.mode;
    EXPECT_EQ(volume, nullptr);
    ASSERT_EQ(Alerts().size(), c.alerts) << c.rec << " " << c.mode;
    if (c.alerts) {
      EXPECT_NE(Alerts()[0].find(u"Gone"), std::u16string::npos);
    }
  }
  // The connection's uses were all given back: the drive still opens.
  ModuleData* volume = nullptr;
  ASSERT_EQ(pro->send("PInO"_fc, drive, &volume, -1), 0);
  pro->send("PInC"_fc, drive);
}

// A sub-volume of a client folder is made under the drive's record, opens as a
// volume of that folder, and is not kept for a folder the client does not have.
TEST_F(VRemChainTest, ASubVolumeOfAClientFolderIsKeptOnlyWhenItOpens) {
  Put("keep/c.txt", "charlie");
  Begin();
  hostio::TPCString path(ClientPath(u"keep").c_str());
  hostio::TPCFolderLoc folder;
  folder.SetPath(&path);
  const auto sub = int32_t(ctl->send("VpSC"_fc, drive, &folder));
  ASSERT_GT(sub, 0);
  EXPECT_EQ(ctl->send("VpST"_fc, sub), 1);
  EXPECT_EQ(ctl->send("VpSP"_fc, sub), drive);
  EXPECT_EQ(ctl->send("VpGR"_fc, sub), station);
  EXPECT_EQ(Record(sub).flags & kVolSubFlag, kVolSubFlag);
  EXPECT_EQ(Record(sub).folder.Path(), path);

  ModuleData* volume = nullptr;
  ASSERT_EQ(pro->send("PInO"_fc, sub, &volume, -1), 0);
  EXPECT_EQ(ScanFrom(volume, ClientPath(u"keep")), 0);
  EXPECT_EQ(S().entries, (std::map<std::u16string, uint64_t>{{u"c.txt", 7}}));
  pro->send("PInC"_fc, sub);
  EXPECT_EQ(Record(sub).kind, kClientSubVolKind);
  // Named after its folder, as made and once opened; its drive keeps its own name.
  EXPECT_EQ(Record(sub).name, TString(u"keep"));
  EXPECT_EQ(Record(sub).volumeName, Record(drive).volumeName);
  EXPECT_NE(Record(drive).name, TString(u"keep"));

  // Made below the sub-volume: hangs on the drive's record.
  Put("keep/deeper/d.txt", "delta");
  hostio::TPCString deeper(ClientPath(u"keep\\deeper").c_str());
  folder.SetPath(&deeper);
  const auto second = int32_t(ctl->send("VpSC"_fc, sub, &folder));
  ASSERT_GT(second, 0);
  EXPECT_EQ(ctl->send("VpSP"_fc, second), drive);
  EXPECT_EQ(Record(second).name, TString(u"deeper"));

  // A folder the client does not have: nothing made, nothing left.
  const uint32_t before = uint32_t(Volumes(station).size());
  hostio::TPCString gone(ClientPath(u"gone").c_str());
  folder.SetPath(&gone);
  EXPECT_EQ(ctl->send("VpSC"_fc, drive, &folder), 0);
  RNList subs;
  ASSERT_EQ(ctl->send("VpSE"_fc, &subs, drive), 0);
  EXPECT_EQ(Listed(subs), (std::vector<int32_t>{sub, second}));
  EXPECT_EQ(uint32_t(Volumes(station).size()), before);
}

// A sub-volume without a parent gets one made from it, unless its drive is valid.
TEST_F(VRemChainTest, AParentIsMadeOnlyForASubVolumeWhoseDriveIsNotValid) {
  Begin();
  struct Case {
    const char16_t* name;
    uint32_t flags;
    bool made;
  };
  for (const Case& c : {Case{u"Old", 0, true}, Case{u"Live", kVolInfoValid, false}}) {
    DbvData d;
    d.stationKind = kStationClient;
    d.flags = kVolSubFlag | c.flags;
    d.volume.SetRootPath(hostio::TPCString(u"Y:\\"));
    hostio::TPCString path(u"Y:\\docs");
    d.folder.SetPath(&path);
    d.name = TString(u"docs");
    d.volumeName = TString(c.name);
    d.parentCreated = 77;
    d.serial = 5;
    const auto sub = int32_t(ctl->send("VpCr"_fc, &d, kVolTypeSub, 0));
    ASSERT_GT(sub, 0);
    ASSERT_EQ(ctl->send("VpSR"_fc, sub, station), 0);
    const auto parent = int32_t(ctl->send("VpMP"_fc, sub));
    if (!c.made) {
      EXPECT_EQ(parent, 0);
      continue;
    }
    ASSERT_GT(parent, 0);
    const DbvData p = Record(parent);
    EXPECT_TRUE(p.folder.IsRoot());
    EXPECT_EQ(p.volume.Root(), hostio::TPCString(u"Y:\\"));
    EXPECT_EQ(p.flags & kVolSubFlag, 0u);
    EXPECT_EQ(p.name, TString(u"Old"));
    EXPECT_EQ(p.created, 77u);
    EXPECT_EQ(ctl->send("VpSP"_fc, sub), parent);
    EXPECT_EQ(ctl->send("VpGR"_fc, parent), station);
    // It has its parent now.
    EXPECT_EQ(ctl->send("VpMP"_fc, sub), parent);
  }
}

// The client's volume lists by mode; the records a list leaves out go once the
// remote tracker that listed them has ended, unless chosen.
TEST_F(VRemChainTest, TheVolumeListFollowsItsModeAndTheRestIsCollected) {
  Put("a.txt", "alpha");
  Begin();
  ASSERT_NE(W().tracker, nullptr);
  ModuleData* watcher = W().tracker;
  RNList list;
  // Mode 4: every usable volume.
  ASSERT_EQ(watcher->send("VGtL"_fc, station, &list, 4, -1), 0);
  EXPECT_NE(list.Find(drive), -1);
  Drain();
  EXPECT_EQ(Flags(drive) & kVolDeleted, 0u);
  // Mode 3: the chosen list.
  RNList chosen;
  chosen.Add(drive);
  ASSERT_EQ(ctl->send("VSLt"_fc, station, &chosen), 0);
  ASSERT_EQ(ctl->send("VpSY"_fc, station, kVListChosen), 0);
  ASSERT_EQ(watcher->send("VGtL"_fc, station, &list, 3, -1), 0);
  EXPECT_EQ(Listed(list), std::vector<int32_t>{drive});
  // Mode 0 takes the station's own mode.
  ASSERT_EQ(watcher->send("VGtL"_fc, station, &list, 0, -1), 0);
  EXPECT_EQ(Listed(list), std::vector<int32_t>{drive});
  // Mode 2: the start-up volumes, none here; the drive chosen stays, the others go.
  ASSERT_EQ(ctl->send("VpSl"_fc, drive, 0, kVolNotChosen), 0);
  const std::vector<int32_t> all = Volumes(station);
  ASSERT_EQ(watcher->send("VGtL"_fc, station, &list, 2, -1), 0);
  EXPECT_TRUE(Listed(list).empty());
  Drain();
  for (int32_t rec : all) EXPECT_EQ((Flags(rec) & kVolDeleted) == 0, rec == drive) << rec;
}

// The client's link lost between the remote tracker's listing and the opening of
// the drives: the list answers the link's error, not a shorter (here empty) list,
// and the records it did not see through are kept rather than collected.
TEST_F(VRemChainTest, AVolumeListWhoseLinkIsLostAnswersTheErrorAndKeepsTheRecords) {
  Begin();
  const std::vector<int32_t> all = Volumes(station);
  ASSERT_EQ(all.size(), 2u);  // R: and C:
  ModuleData* watcher = HookedWatcher();
  AfterRemote() = [this] { daemon->Stop(); };
  RNList list;
  list.Add(99);
  // The old link found broken, or a new one refused.
  const intptr_t r = watcher->send("VGtL"_fc, station, &list, 4, -1);
  EXPECT_TRUE(r == kClLinkLost || r == kClUnreachable) << r;
  EXPECT_FALSE(AfterRemote());
  EXPECT_EQ(list.Count(), 0);
  Drain();
  for (int32_t rec : all) EXPECT_EQ(Flags(rec) & kVolDeleted, 0u) << rec;
}

}  // namespace
