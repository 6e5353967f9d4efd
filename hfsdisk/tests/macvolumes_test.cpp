// The Mac client tracker against the simulated Mac client (macclientd, a child on
// 127.0.0.1 paired with this process's server key, ended by its pid): a station of
// the Mac responder, the provider's records made from the client's folders served
// as volumes, refreshes over restarts of the client, opened volumes and short
// replies. The tracker's clock is the test's; the network's is the machine's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "almo/almodb.h"
#include "almo/almopro.h"
#include "almo/tests/store_fixture.h"
#include "clientd/link.h"
#include "footing/footing.h"
#include "hfsdisk/maclive.h"
#include "hfsdisk/macpro.h"
#include "hfsdisk/mactrack.h"
#include "hfsdisk/netconnmac.h"
#include "macclient/tests/macclient_fixture.h"
#include "network/netstation.h"
#include "network/network.h"
#include "rawres.h"
#include "spine/progstate.h"
#include "texts.h"
#include "tree/treeclass.h"
#include "windows/windows.h"

// The catalog id the simulated client gives the item rel of a volume's folder,
// kept in its state folder; 0 when it has none (macclient_ids.cpp).
uint32_t MacClientFolderId(const std::string& folder, const std::string& state, const std::string& volume,
                           const std::string& rel);

namespace {

int hostOption(unsigned key) { return key == "NtWt"_fc ? 60000 : 0; }

uint64_t& NowMs() {
  static uint64_t now = 1000000;
  return now;
}
uint64_t TestNow() { return NowMs(); }

std::vector<std::string>& Alerts() {
  static std::vector<std::string> a;
  return a;
}
void HearAlert(int, const TString* format, const intptr_t* words) {
  TString t;
  t.SPrintf(*format, words);
  Alerts().push_back(t.ToUtf8());
}

std::set<int32_t>& ScriptNamed() {
  static std::set<int32_t> s;
  return s;
}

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
// A script that names volumes keeps them.
intptr_t keepVolume(ModuleData*, intptr_t, int32_t rec, int* flag) {
  if (ScriptNamed().count(rec)) *flag = 1;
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

constexpr uint32_t kCreated = 3000000000u;  // the twins' creation date
constexpr uint32_t kTwinNumber = 50;
constexpr uint64_t kBigFree = 3221225472u;  // 3 GiB: the negative long block form

class MacVolumesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    HostTextsInstall();
    HostRawInstall();
    signal(SIGPIPE, SIG_IGN);
    NowMs() = 1000000;
    Alerts().clear();
    ScriptNamed().clear();
    WinSetClock(TestNow);
    HookAlertf(HearAlert);
    mkdir((dir + "/server").c_str(), 0700);
    ASSERT_EQ(NetKeysLoad(dir + "/server"), 0);
    HookProgGetOption(hostOption);
    mkdir((dir + "/vols").c_str(), 0700);
    for (const char* name : {"HD", "Locked", "TwinA", "TwinB", "Drop", "Named"}) Folder(name);
    Folder("HD/Docs");
    Folder("HD/Docs/Letters");
    root_ = NewOf(Root());
    Define("TRot"_fc, "ObSv"_fc, ToWord(root_));
  }
  void TearDown() override {
    if (keeper) keeper->send("Dspo"_fc);
    if (ctl) ctl->send("Dspo"_fc);
    client.reset();
    StoreTest::TearDown();
    Undefine("TRot"_fc, "ObSv"_fc);
    root_->send("Dspo"_fc);
    HookProgGetOption(nullptr);
    HookAlertf(nullptr);
    WinSetClock(nullptr);
  }

  std::string Folder(const std::string& rel) {
    const std::string path = dir + "/vols/" + rel;
    mkdir(path.c_str(), 0700);
    return path;
  }
  static std::vector<std::string> Volume(const std::string& name, const std::string& extra = "") {
    return {"--volume", name + "=" + name + extra};
  }
  // The options of a client serving the named volumes, each with fixed sizes.
  std::vector<std::string> Serving(const std::vector<std::string>& names, uint64_t hdFree = 1048576) {
    std::vector<std::string> o;
    for (const std::string& n : names) {
      const std::string extra = n == "HD" ? ",startup" : n == "Locked" ? ",locked" : "";
      o.insert(o.end(), {"--volume", n + "=" + dir + "/vols/" + n + extra});
      o.insert(o.end(), {"--info", n + ":free=" + std::to_string(n == "HD" ? hdFree : 4096) + ",used=2048"});
    }
    const std::string twin =
        ":number=" + std::to_string(kTwinNumber) + ",created=" + std::to_string(kCreated) + ",name=Twin";
    o.insert(o.end(), {"--info", "TwinA" + twin, "--info", "TwinB" + twin, "--info", "Locked:glyph=5,fs=3"});
    return o;
  }

  // Starts the client, the store with the responder, the provider and the Mac
  // provider, and adds the client's station.
  void Start(std::vector<std::string> options) {
    client = std::make_unique<macclient_test::MacClient>(dir + "/mac", std::move(options));
    const std::string fp = client->Id();
    ASSERT_TRUE(client->Pair(NetServerFingerprint()));
    ASSERT_TRUE(client->Start());
    Create();
    TransBlock("@ALM"_fc, "TIni"_fc, store);
    resp = FromWord<ModuleData*>(store->send("TSGM"_fc, kNetRespMacModule));
    ASSERT_NE(resp, nullptr);
    pro = FromWord<ModuleData*>(store->send("TSGM"_fc, kProviderSig));
    if (!pro) pro = FromWord<ModuleData*>(gProviderClass->send("SdNw"_fc, store));
    ASSERT_NE(pro, nullptr);
    ASSERT_NE(ScriptsClass()->send("SdNw"_fc, store), 0);
    ctl = FromWord<ModuleData*>(store->send("TSGM"_fc, kMacProModule));
    if (!ctl) ctl = FromWord<ModuleData*>(gMacProClass->send("SdNw"_fc, store));
    ASSERT_NE(ctl, nullptr);
    keeper = NewOf(KeeperClass());
    keeper->send("poAd"_fc, ToWord(pro));
    NetStation s;
    s.name = TString(u"mac1");
    s.endpoint.address = "127.0.0.1";
    s.endpoint.port = client->port();
    s.endpoint.fingerprint = fp;
    s.identity[0] = 0x10;
    ASSERT_EQ(resp->send("nAdS"_fc, &s, &station), 0);
    pro->send("PmSh"_fc, 0, station);
    ASSERT_EQ(ctl->send("VpPo"_fc), 0);
    tracker = MacProOf(ctl)->tracker;
    ASSERT_NE(tracker, nullptr);
  }
  // Restarts the client on its port with other options.
  void Restart(std::vector<std::string> options) {
    client->Stop();
    client->SetOptions(std::move(options));
    ASSERT_TRUE(client->Start(true));
  }
  // The number the client gave the volume (its reference).
  uint32_t Number(const std::string& name) {
    const std::string line = client->WaitLine("volume \"" + name + "\" is the folder");
    const size_t at = line.find(", number ");
    return at == std::string::npos ? 0 : uint32_t(std::stoul(line.substr(at + 9)));
  }
  // The catalog id the client gives a folder of a volume, as its state keeps it.
  uint32_t IdOf(const std::string& volume, const std::string& rel) {
    return MacClientFolderId(dir + "/vols/" + volume, client->state(), volume, rel);
  }

  ModuleData* Tracker(intptr_t alertMode = 0) {
    ModuleData* t = nullptr;
    EXPECT_EQ(ctl->send("VpRT"_fc, station, &t, 0, alertMode), 0);
    return t;
  }
  // The next refresh of a client tracker: its answer.
  intptr_t Refresh(ModuleData* t) {
    NowMs() += kMacListMs;
    return t->send("Task"_fc, 0);
  }
  std::map<std::string, int32_t> Records() {
    std::map<std::string, int32_t> out;
    RNList kids;
    pro->send("PoEL"_fc, station, &kids, 256, 256, 0);
    for (int32_t i = 0; i < kids.Count(); ++i) out[Get(kids.Enum(i)).name.ToUtf8()] = kids.Enum(i);
    return out;
  }
  MacVData Get(int32_t rec) {
    MacVData v;
    ctl->send("VpFc"_fc, rec, &v);
    return v;
  }
  ModuleData* Open(int32_t rec, intptr_t mode = -1, intptr_t* result = nullptr) {
    ModuleData* v = nullptr;
    const intptr_t r = tracker->send("VpAc"_fc, rec, &v, mode);
    if (result) *result = r;
    return r ? nullptr : v;
  }
  std::set<std::string> NamesOf(const RNList& list) {
    std::set<std::string> names;
    for (int32_t i = 0; i < list.Count(); ++i) names.insert(Get(list.Enum(i)).name.ToUtf8());
    return names;
  }

  std::unique_ptr<macclient_test::MacClient> client;
  ModuleData* root_ = nullptr;
  ModuleData* resp = nullptr;
  ModuleData* pro = nullptr;
  ModuleData* ctl = nullptr;
  ModuleData* keeper = nullptr;
  ModuleData* tracker = nullptr;  // the service tracker
  int32_t station = 0;
};

TEST_F(MacVolumesTest, TheClientsFoldersBecomeRecordsAndTheTwinIsRefusedOnce) {
  Start(Serving({"HD", "Locked", "TwinA", "TwinB"}, kBigFree));
  ModuleData* t = Tracker();
  ASSERT_NE(t, nullptr);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 3u);
  ASSERT_TRUE(recs.count("HD") && recs.count("Locked") && recs.count("Twin"));
  const struct {
    const char* name;
    uint32_t flags;
    uint32_t number;
    uint64_t freeBytes, usedBytes;
    uint32_t glyph, kind;
  } cases[] = {
      // The new station's startup volume was chosen when the station came: kept, not collectable.
      {"HD", kMacVolOnline | kMacVolSeen | kMacVolStartup, Number("HD"), kBigFree, 2048, 2, 1},
      {"Locked", kMacVolOnline | kMacVolSeen | kMacVolLocked | kMacVolCollectable, Number("Locked"), 4096, 2048, 5,
       3},
      {"Twin", kMacVolOnline | kMacVolSeen | kMacVolCollectable, kTwinNumber, 4096, 2048, 2, 1},
  };
  for (const auto& c : cases) {
    const MacVData v = Get(recs[c.name]);
    EXPECT_EQ(v.flags, c.flags) << c.name;
    EXPECT_EQ(v.identity, c.number ^ 0x10u) << c.name;
    EXPECT_EQ(v.freeBytes, c.freeBytes) << c.name;
    EXPECT_EQ(v.usedBytes, c.usedBytes) << c.name;
    EXPECT_EQ(v.glyphKind, c.glyph) << c.name;
    EXPECT_EQ(v.kind, c.kind) << c.name;
    EXPECT_EQ(v.volName.ToUtf8(), c.name) << c.name;
    EXPECT_EQ(v.topFolder, kMacRootFolder) << c.name;
  }
  // The record of the twins is the first's: its reference is the first's own number.
  EXPECT_EQ(Get(recs["Twin"]).volRef, Number("TwinA"));
  EXPECT_EQ(Get(recs["Twin"]).created, kCreated);
  EXPECT_EQ(Get(recs["HD"]).volRef, Number("HD"));
  // The second twin was refused (-1102): the tracker knows three volumes.
  EXPECT_EQ(MacTrackOf(t)->known.size(), 3u);
  ASSERT_EQ(Alerts().size(), 1u);
  EXPECT_NE(Alerts()[0].find("mac1"), std::string::npos);
  EXPECT_NE(Alerts()[0].find("Twin"), std::string::npos);
  // Another refresh of the same tracker alerts no more.
  EXPECT_EQ(Refresh(t), 0);
  EXPECT_EQ(Alerts().size(), 1u);
  t->send("Dspo"_fc);

  // Lists by type: 1 the desktop volumes, 3 the chosen ones (0: the station's
  // type), 2 the startup volume. Locked is chosen as the station's hook
  // chooses its startup volume: kept from collection.
  ctl->send("VpSY"_fc, station, 3);
  RNList chosen;
  chosen.Add(recs["Locked"]);
  ctl->send("VSLt"_fc, station, &chosen);
  ctl->send("VpSl"_fc, recs["Locked"], 0, kMacVolCollectable);
  const struct {
    int32_t type;
    std::set<std::string> want;
  } lists[] = {{1, {"HD", "Locked", "Twin"}}, {3, {"Locked"}}, {0, {"Locked"}}, {2, {"HD"}}};
  for (const auto& c : lists) {
    RNList list;
    ASSERT_EQ(tracker->send("VGtL"_fc, station, static_cast<TMemory*>(&list), c.type, -1), 0);
    EXPECT_EQ(NamesOf(list), c.want) << c.type;
  }
  EXPECT_EQ(Alerts().size(), 1u);  // alert mode -1
  // The startup list collected the rest that nothing keeps.
  EXPECT_EQ(Get(recs["Twin"]).flags & kMacVolDeleted, kMacVolDeleted);
  EXPECT_EQ(Get(recs["Locked"]).flags & kMacVolDeleted, 0u);
}

TEST_F(MacVolumesTest, ARefreshFollowsTheClientOverARestart) {
  Start(Serving({"HD", "Drop", "Named"}));
  ModuleData* t = Tracker();
  ASSERT_NE(t, nullptr);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 3u);
  ScriptNamed().insert(recs["Named"]);
  // An unchanged stamp fetches no information: the record keeps what it was given.
  MacVData hd = Get(recs["HD"]);
  hd.modified = 1;
  ctl->send("VpSt"_fc, recs["HD"], &hd);
  EXPECT_EQ(Refresh(t), 0);
  EXPECT_EQ(Get(recs["HD"]).modified, 1u);
  EXPECT_EQ(Get(recs["HD"]).flags & kMacVolOnline, kMacVolOnline);

  // The client comes back without two volumes, and HD with other free space.
  Restart(Serving({"HD"}, 8192));
  EXPECT_EQ(Refresh(t), 0);
  hd = Get(recs["HD"]);
  EXPECT_NE(hd.modified, 1u);
  EXPECT_EQ(hd.freeBytes, 8192u);
  EXPECT_EQ(hd.flags & kMacVolOnline, kMacVolOnline);
  // Dropped: the collectable, unlinked one is forgotten, the one a script names stays offline.
  EXPECT_EQ(Get(recs["Drop"]).flags & kMacVolDeleted, kMacVolDeleted);
  const MacVData named = Get(recs["Named"]);
  EXPECT_EQ(named.flags & (kMacVolDeleted | kMacVolOnline), 0u);
  EXPECT_EQ(named.volRef, 0u);
  t->send("Dspo"_fc);
}

TEST_F(MacVolumesTest, AnOpenedVolumeIsFoundAndAnswersQueries) {
  Start(Serving({"HD", "Locked"}));
  ModuleData* t = Tracker();
  t->send("Dspo"_fc);
  const int32_t hd = Records()["HD"];
  ASSERT_GT(hd, 0);
  const uint32_t docs = IdOf("HD", "Docs"), letters = IdOf("HD", "Docs/Letters");
  ASSERT_NE(docs, 0u);
  ASSERT_NE(letters, 0u);
  ModuleData* v = Open(hd);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(MacTrackOf(v)->volRef, Number("HD"));
  EXPECT_EQ(Get(hd).flags & kMacVolOnline, kMacVolOnline);
  uint64_t size = 0;
  EXPECT_EQ(v->send("Gfre"_fc, &size), 0);
  EXPECT_EQ(size, 1048576u);
  TString text;
  EXPECT_EQ(v->send("Gnam"_fc, &text), 0);
  EXPECT_EQ(text.Str(), u"HD");
  EXPECT_EQ(v->send("VGPN"_fc, letters, 0, &text, 0), 0);
  EXPECT_EQ(text.Str(), u"HD:Docs:Letters:");
  EXPECT_EQ(v->send("Vgrp"_fc, &text), 0);
  EXPECT_EQ(text.Str(), u"HD:");
  VMacDirInfo info;
  EXPECT_EQ(v->send("VDGI"_fc, 999999, 0, &info), kMacNoFolder);

  // A second transaction start is refused and reserves nothing.
  const TString svc(kMacVolService);
  ASSERT_EQ(v->send("vSTr"_fc, "VLst"_fc, 0, &MacFillBuffer, &svc, 0, 0), 0);
  EXPECT_EQ(MacTrackOf(v)->reservations, 1);
  EXPECT_EQ(v->send("vSTr"_fc, "VLst"_fc, 0, &MacFillBuffer, &svc, 0, 0), kMacBusy);
  EXPECT_EQ(MacTrackOf(v)->reservations, 1);
  v->send("vDTr"_fc, 1);
  EXPECT_EQ(MacTrackOf(v)->reservations, 0);
  // The link still serves a request after the stopped one.
  EXPECT_EQ(v->send("Gnam"_fc, &text), 0);
  v->send("Dspo"_fc);
  EXPECT_EQ(Get(hd).flags & kMacVolOnline, 0u);  // closing marks it offline

  // Sub-volumes: one of a folder, none of a folder that cannot be opened.
  const auto sub = int32_t(ctl->send("VpSC"_fc, hd, docs));
  ASSERT_GT(sub, 0);
  const MacVData s = Get(sub);
  EXPECT_EQ(s.topFolder, int64_t(docs));
  EXPECT_EQ(s.flags & kMacVolSub, kMacVolSub);
  EXPECT_EQ(s.name.Str(), u"Docs");
  EXPECT_EQ(s.volName.Str(), u"HD");
  EXPECT_EQ(s.glyphKind, kMacSubGlyph);
  EXPECT_EQ(ctl->send("VpSP"_fc, sub), hd);
  EXPECT_EQ(ctl->send("VpMP"_fc, sub), hd);     // the provider answers its parent
  EXPECT_EQ(tracker->send("VpMP"_fc, sub), 0);  // the tracker makes none for it
  const size_t before = Records().size();
  EXPECT_EQ(ctl->send("VpSC"_fc, hd, 999999), 0);
  EXPECT_EQ(Records().size(), before);
  // An orphan sub-volume gets a parent made from it.
  MacVData orphan = Get(sub);
  orphan.identity = 77;
  orphan.volName = u"Elsewhere";
  const auto o = int32_t(ctl->send("VpCr"_fc, &orphan, kMacSubType, 0));
  ctl->send("VpSR"_fc, o, station);
  const auto parent = int32_t(ctl->send("VpMP"_fc, o));
  ASSERT_GT(parent, 0);
  EXPECT_EQ(Get(parent).name.Str(), u"Elsewhere");
  EXPECT_EQ(ctl->send("VpSP"_fc, o), parent);
  // The sub-volume's folder gone: without a folder picker the open fails, unalerted.
  ASSERT_EQ(rmdir((dir + "/vols/HD/Docs/Letters").c_str()), 0);
  ASSERT_EQ(rmdir((dir + "/vols/HD/Docs").c_str()), 0);
  Alerts().clear();
  intptr_t r = 0;
  EXPECT_EQ(Open(sub, 0, &r), nullptr);
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(Alerts().empty());
  // A volume the client no longer serves: -1102, alerted with mode 0.
  Restart(Serving({"Locked"}));
  EXPECT_EQ(Open(hd, 0, &r), nullptr);
  EXPECT_EQ(r, kMacNoVolume);
  EXPECT_EQ(Alerts().size(), 1u);
}

TEST_F(MacVolumesTest, ShortRepliesFail) {
  Start(Serving({"HD"}));
  ModuleData* t = Tracker();
  t->send("Dspo"_fc);
  const int32_t hd = Records()["HD"];
  ASSERT_GT(hd, 0);
  const uint32_t docs = IdOf("HD", "Docs");
  ASSERT_NE(docs, 0u);
  const struct {
    const char* damaged;
    bool opens;  // the open needs 'VFnd' and 'VGet' only
  } cases[] = {{"VFnd", false}, {"VGet", false}, {"DInf", true}};
  for (const auto& c : cases) {
    auto options = Serving({"HD"});
    options.insert(options.end(), {"--damage", c.damaged});
    Restart(options);
    intptr_t r = 0;
    ModuleData* v = Open(hd, -1, &r);
    if (!c.opens) {
      EXPECT_EQ(r, kMacShortReply) << c.damaged;
      EXPECT_EQ(v, nullptr);
      continue;
    }
    ASSERT_NE(v, nullptr) << c.damaged;
    VMacDirInfo info;
    EXPECT_EQ(v->send("VDGI"_fc, docs, 0, &info), kMacShortReply);
    TString path;
    EXPECT_EQ(v->send("VGPN"_fc, docs, 0, &path, 0), kMacShortReply);
    EXPECT_EQ(path.Str(), u"");
    v->send("Dspo"_fc);
  }
  // A short volume list is no whole number of items: the refresh fails and keeps the records.
  auto options = Serving({"HD"});
  options.insert(options.end(), {"--damage", "VLst"});
  Restart(options);
  t = nullptr;
  EXPECT_EQ(ctl->send("VpRT"_fc, station, &t, 0, 0), -1);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(Records().size(), 1u);
}

}  // namespace

namespace {

// The live tree of a served folder: scanned through the remote volume, folder by
// folder, with the files' sizes and the folders' catalog ids; a file deleted on the
// client is gone after the next rescan.
std::set<std::u16string> LiveNodes(ModuleData* tree) {
  std::set<std::u16string> out;
  TreeNodes& n = *TreeNodeSpace(tree);
  n.Walk(0, [&](int32_t ref) {
    if (ref == n.Root()) return;
    std::u16string p = n.Name(ref);
    for (int32_t up = n.Parent(ref); up && up != n.Root(); up = n.Parent(up)) p = n.Name(up) + u"/" + p;
    out.insert(ref < 0 ? p + u"/" : p);
  });
  return out;
}

TEST_F(MacVolumesTest, TheLiveTreeScansTheServedFolderThroughTheRemoteVolume) {
  Folder("HD/Docs/Letters/Old");
  std::ofstream(dir + "/vols/HD/Read Me") << "12345";
  std::ofstream(dir + "/vols/HD/Docs/Letters/note") << "abc";
  Start(Serving({"HD"}));
  const int32_t hd = Records()["HD"];
  ASSERT_GT(hd, 0);
  ModuleData* tree = nullptr;
  ASSERT_EQ(ctl->send("VRTM"_fc, hd, &tree), 0);
  ASSERT_NE(tree, nullptr);
  int32_t problems = -1;
  ASSERT_EQ(tree->send("Tscn"_fc, mltr::kScanNoProgress | mltr::kScanForce, &problems), 0);
  EXPECT_EQ(problems, 0);
  EXPECT_EQ(LiveNodes(tree), (std::set<std::u16string>{u"Docs/", u"Docs/Letters/", u"Docs/Letters/Old/",
                                                       u"Docs/Letters/note", u"Read Me"}));
  TreeNodes& t = *TreeNodeSpace(tree);
  int32_t letters = 0, note = 0;
  t.Walk(0, [&](int32_t ref) {
    if (t.Name(ref) == u"Letters") letters = ref;
    if (t.Name(ref) == u"note") note = ref;
  });
  ASSERT_LT(letters, 0);
  EXPECT_EQ(t.Identity(letters), IdOf("HD", "Docs/Letters"));
  EXPECT_EQ(t.FileSize(note), 3u);
  // A file deleted on the client vanishes at the next rescan.
  ASSERT_EQ(unlink((dir + "/vols/HD/Read Me").c_str()), 0);
  ASSERT_EQ(tree->send("Tscn"_fc, mltr::kScanNoProgress | mltr::kScanForce, &problems), 0);
  EXPECT_EQ(LiveNodes(tree).count(u"Read Me"), 0u);
  // A seek on a fresh tree lists the folders above, and the folder is there.
  ModuleData* fresh = nullptr;
  ASSERT_EQ(ctl->send("VRTM"_fc, hd, &fresh), 0);
  const auto old = int32_t(fresh->send("Tskd"_fc, IdOf("HD", "Docs/Letters/Old")));
  ASSERT_LT(old, 0);
  EXPECT_EQ(TreeNodeSpace(fresh)->Name(old), u"Old");
  // A folder made through the tree is on the client and in the tree.
  const TString name(u"Made");
  int32_t made = 0;
  ASSERT_EQ(fresh->send("TDcr"_fc, old, &name, &made), 0);
  EXPECT_LT(made, 0);
  struct stat st {};
  EXPECT_EQ(stat((dir + "/vols/HD/Docs/Letters/Old/Made").c_str(), &st), 0);
  // The remote volume makes no name legal: a preflight leaves the name as it is.
  TString asked(u"Made");
  EXPECT_EQ(fresh->send("Tpfn"_fc, old, &asked), 0);
  EXPECT_EQ(asked.Str(), u"Made");
  EXPECT_EQ(TreeNodeSpace(fresh)->Flags(made) & mltr::kFlagReserved, 0u);
  fresh->send("Dspo"_fc);
  tree->send("Dspo"_fc);
}

}  // namespace

namespace {

// What the run log and the scanning thread's notice brought.
struct LiveLog {
  std::mutex mu;  // the scanning thread writes, the test reads
  std::vector<std::string> lines;
  std::atomic<int> notices{0};
  std::atomic<intptr_t> result{0};
  std::string thread;
};
LiveLog& LL() {
  static LiveLog* l = new LiveLog();
  return *l;
}
intptr_t liveLogPut(ModuleData*, const TString* format, const intptr_t* words) {
  TString line;
  line.SPrintf(*format, words);
  std::lock_guard<std::mutex> g(LL().mu);
  LL().lines.push_back(line.ToUtf8());
  return 0;
}
intptr_t liveNotice(ModuleData*, intptr_t, intptr_t, ModuleData*, intptr_t result, intptr_t) {
  {
    std::lock_guard<std::mutex> g(LL().mu);
    LL().thread = Thread() ? Thread()->GetName().ToUtf8() : "";
  }
  LL().result = result;
  ++LL().notices;
  return 0;
}
ClassData* LiveLogClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "LogP"_fc, Hnd<liveLogPut>);
    ModDefine(c, "TsnD"_fc, Hnd<liveNotice>);
    return c;
  }();
  return cls;
}
size_t LiveLogCount(const std::string& needle) {
  std::lock_guard<std::mutex> g(LL().mu);
  size_t n = 0;
  for (const std::string& l : LL().lines) n += l.find(needle) != std::string::npos;
  return n;
}

class MacLiveRemoteTest : public MacVolumesTest {
 protected:
  ModuleData* logger = nullptr;
  void SetUp() override {
    MacVolumesTest::SetUp();
    {
      std::lock_guard<std::mutex> g(LL().mu);
      LL().lines.clear();
      LL().thread.clear();
    }
    LL().notices = 0;
    logger = FromWord<ModuleData*>(LiveLogClass()->send("NwMU"_fc));
    Define("TRot"_fc, "ThLg"_fc, ToWord(logger));
  }
  void TearDown() override {
    Undefine("TRot"_fc, "ThLg"_fc);
    logger->send("Dspo"_fc);
    MacVolumesTest::TearDown();
  }
  ModuleData* LiveTree(int32_t rec) {
    ModuleData* tree = nullptr;
    EXPECT_EQ(ctl->send("VRTM"_fc, rec, &tree), 0);
    return tree;
  }
};

// With the client's volume date frozen an unforced rescan asks nothing and keeps
// the tree; the force flag rescans. On the scanning thread the notice comes there.
TEST_F(MacLiveRemoteTest, AFrozenDateSkipsTheRescanOnTheScanningThreadUnlessForced) {
  std::ofstream(dir + "/vols/HD/one") << "1";
  std::vector<std::string> options = Serving({"HD"});
  options.insert(options.end(), {"--info", "HD:modified=3100000000"});
  Start(options);
  ModuleData* tree = LiveTree(Records()["HD"]);
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(tree->send("TTsn"_fc, mltr::kScanNoProgress, nullptr, logger, 1, 2), 0);
  ASSERT_TRUE(ServeUntil([] { return LL().notices.load() == 1; }, 60000));
  EXPECT_EQ(LL().result.load(), 0);
  {
    std::lock_guard<std::mutex> g(LL().mu);
    EXPECT_EQ(LL().thread, "Scanning thread");
  }
  const std::set<std::u16string> first{u"Docs/", u"Docs/Letters/", u"one"};
  EXPECT_EQ(LiveNodes(tree), first);
  std::ofstream(dir + "/vols/HD/two") << "2";
  ASSERT_EQ(tree->send("Tscn"_fc, mltr::kScanNoProgress, nullptr), 0);
  EXPECT_EQ(LiveNodes(tree), first);
  ASSERT_EQ(tree->send("Tscn"_fc, mltr::kScanNoProgress | mltr::kScanForce, nullptr), 0);
  EXPECT_EQ(LiveNodes(tree), (std::set<std::u16string>{u"Docs/", u"Docs/Letters/", u"one", u"two"}));
  tree->send("Dspo"_fc);
}

// Problems met on the client go to the run log under the heading with their paths.
TEST_F(MacLiveRemoteTest, ProblemsOfTheClientsCatalogAreReportedWithTheirPaths) {
  std::string deep = "HD/Deep";
  Folder(deep);
  for (int i = 0; i < 100; ++i) Folder(deep += "/d");
  std::ofstream(dir + "/vols/HD/Docs/nameless") << "x";
  std::vector<std::string> options = Serving({"HD"});
  options.insert(options.end(), {"--no-name", "HD:Docs/nameless"});
  Start(options);
  ModuleData* tree = LiveTree(Records()["HD"]);
  ASSERT_NE(tree, nullptr);
  int32_t problems = -1;
  ASSERT_EQ(tree->send("Tscn"_fc, mltr::kScanNoProgress | mltr::kScanForce, &problems), 0);
  EXPECT_EQ(problems, 1);  // the deep folder; the nameless item is not counted
  EXPECT_EQ(LiveLogCount("Problems while scanning HD"), 1u);
  EXPECT_EQ(LiveLogCount("lies too deep"), 1u);
  EXPECT_EQ(LiveLogCount("a name of 0 characters"), 1u);
  EXPECT_EQ(LiveLogCount("The folder Docs:"), 1u);  // the nameless item's folder
  EXPECT_EQ(LiveLogCount("The folder Deep:d:"), 1u);
  tree->send("Dspo"_fc);
}

TEST_F(MacLiveRemoteTest, AFolderIdMetTwiceEndsTheRescan) {
  std::vector<std::string> options = Serving({"HD"});
  options.insert(options.end(), {"--twin-id", "HD:Docs/Letters"});
  Start(options);
  ModuleData* tree = LiveTree(Records()["HD"]);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->send("Tscn"_fc, mltr::kScanNoProgress | mltr::kScanForce, nullptr), mltr::kErrLoop);
  EXPECT_EQ(LiveLogCount("met twice"), 1u);
  tree->send("Dspo"_fc);
}

}  // namespace
