// The Mac client tracker over a fake of the client: a responder whose stations open
// a fake connection, whose transactions answer the volume service's commands
// from a small model of a Mac's volumes and folders (big-endian records, as the
// client sends them). The provider and its records are the real ones.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "almo/almodb.h"
#include "almo/almopro.h"
#include "almo/tests/store_fixture.h"
#include "hfsdisk/macpro.h"
#include "hfsdisk/mactrack.h"
#include "network/network.h"
#include "spine/threads.h"
#include "texts.h"
#include "windows/windows.h"

namespace {

struct FakeVol {
  uint32_t ref, stamp;
  const char* name;
  uint32_t number, created;
  uint8_t locked = 0, startup = 0, glyph = 1, desktop = 1;
  uint32_t kind = 2;
  int32_t freeLong = -100, usedLong = 2048;  // 100 blocks; 2048 bytes
};
struct FakeFolder {
  uint32_t parent;
  const char* name;
  uint32_t created, backup;
};

struct World {
  std::vector<FakeVol> vols;
  std::map<uint32_t, FakeFolder> folders;
  std::map<uint32_t, int> calls;  // commands asked
  std::vector<std::vector<uint8_t>> args;
  bool shortReplies = false;
  int32_t listBytes = -1;  // a 'VLst' reply of this many bytes instead
  int reserved = 0;        // reservations not released
  std::multiset<intptr_t> holders;
  int alerts = 0;
  std::vector<std::string> alertTexts;
  std::set<int32_t> scriptNamed;
  uint64_t nowMs = 1000000;
};
World& W() {
  static World w;
  return w;
}
uint64_t TestNow() { return W().nowMs; }

void HearAlert(int, const TString* format, const intptr_t* words) {
  ++W().alerts;
  TString t;
  t.SPrintf(*format, words);
  W().alertTexts.push_back(t.ToUtf8());
}

void MacName(const char* s, uint8_t* out, int size) {
  std::memset(out, 0, size_t(size));
  std::strncpy(reinterpret_cast<char*>(out), s, size_t(size - 1));
}

std::vector<uint8_t> VolInfoReply(const FakeVol& v) {
  RFVolInfo r{};
  r.item.volRef = v.ref;
  r.item.w8 = v.stamp;
  HfsDiskInfo& i = r.info;
  i.words[0] = v.created;
  i.words[1] = v.created + 10;
  i.words[2] = v.created + 20;
  i.words[3] = uint32_t(v.freeLong);
  i.words[4] = uint32_t(v.usedLong);
  i.words[5] = v.number;
  MacInfoByte(i, 24) = v.locked;
  MacInfoByte(i, 27) = v.startup;
  MacInfoByte(i, 38) = v.desktop;
  MacInfoByte(i, 43) = v.glyph;
  MacTopFolder(i) = 2;
  MacName(v.name, i.topName, 32);
  i.l128 = v.created;
  MacName(v.name, i.b132, 28);
  i.tail[3] = v.kind;
  r.Marshall();
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  std::vector<uint8_t> out(p, p + sizeof r);
  if (W().shortReplies) out.resize(out.size() / 2);
  return out;
}

// ---- The fake transaction and connection ----

struct TranData {
  uint32_t command;
  ModuleData* target;
  void* user;
  std::vector<uint8_t> args;
  std::vector<uint8_t> message;
  std::vector<uint8_t> pending;
  size_t at = 0;
};
std::map<ModuleData*, TranData>& Trans() {
  static std::map<ModuleData*, TranData> t;
  return t;
}

intptr_t tranSend(ModuleData* self, uint32_t, const void* body, int32_t length) {
  auto* p = static_cast<const uint8_t*>(body);
  Trans()[self].message.assign(p, p + length);
  return 0;
}
intptr_t tranRead(ModuleData* self, void* into, int32_t n) {
  TranData& t = Trans()[self];
  const size_t k = std::min(size_t(n), t.pending.size() - t.at);
  if (into) std::memcpy(into, t.pending.data() + t.at, k);
  t.at += k;
  return 0;
}
intptr_t tranStop(ModuleData*, intptr_t) { return 0; }

// The reply to a command, and its result.
int32_t Answer(TranData& t, std::vector<uint8_t>* reply) {
  const uint32_t first = GetLE32(t.args.data());
  switch (t.command) {
    case "VLst"_fc: {
      if (W().listBytes >= 0) {
        reply->assign(size_t(W().listBytes), 0);
        return 0;
      }
      for (const FakeVol& v : W().vols) {
        RFVolItem item{0, v.ref, v.stamp};
        item.Marshall();
        auto* p = reinterpret_cast<uint8_t*>(&item);
        reply->insert(reply->end(), p, p + sizeof item);
      }
      return 0;
    }
    case "VGet"_fc:
      for (const FakeVol& v : W().vols) {
        if (v.ref == first) {
          *reply = VolInfoReply(v);
          return 0;
        }
      }
      return kMacNoVolume;
    case "DInf"_fc: {
      // The folder's volume is the one of word 9, as the client reads it.
      const uint32_t volume = GetLE32(t.args.data() + kMacParamVolume);
      if (std::none_of(W().vols.begin(), W().vols.end(), [&](const FakeVol& v) { return v.ref == volume; }))
        return kMacNoVolume;
      auto it = W().folders.find(first);
      if (it == W().folders.end()) return kMacNoFolder;
      MacDirInfo d{};
      d.attributes = 0x10;
      d.created = it->second.created;
      d.backup = it->second.backup;
      d.nodeId = first;
      d.parentId = it->second.parent;
      d.name[0] = uint8_t(std::strlen(it->second.name));
      std::memcpy(d.name + 1, it->second.name, d.name[0]);
      d.Marshall();
      auto* p = reinterpret_cast<uint8_t*>(&d);
      reply->assign(p, p + sizeof d);
      if (W().shortReplies) reply->resize(reply->size() - 8);
      return 0;
    }
    case "VFnd"_fc: {
      HfsDiskData find{};
      std::memcpy(&find, t.message.data(), std::min(t.message.size(), sizeof find));
      find.Marshall();
      const std::string name(reinterpret_cast<char*>(find.name + 1), find.name[0]);
      RFVolItem item{};
      for (const FakeVol& v : W().vols) {
        if (name == v.name && find.w4 == v.created) item.volRef = v.ref;
      }
      item.Marshall();
      auto* p = reinterpret_cast<uint8_t*>(&item);
      reply->assign(p, p + sizeof item);
      return 0;
    }
  }
  return -4;
}

intptr_t tranWait(ModuleData* self) {
  TranData& t = Trans()[self];
  ++W().calls[t.command];
  std::vector<uint8_t> reply;
  const int32_t result = Answer(t, &reply);
  if (!reply.empty()) {
    if (t.command == "VFnd"_fc) {  // as a message body
      t.target->send("nTAv"_fc, self, t.user, "VItm"_fc, reply.data(), int32_t(reply.size()));
    } else {  // as stream data, read by the receiver
      t.pending = reply;
      t.target->send("nTAv"_fc, self, t.user, 0, nullptr, int32_t(reply.size()));
    }
  }
  t.target->send("nTRt"_fc, result);
  return result;
}
ClassData* TranClass();
intptr_t tranDispose(ModuleData* self) {
  Trans().erase(self);
  return TranClass()->pass("Dspo"_fc);
}
ClassData* TranClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "nTSd"_fc, Hnd<tranSend>);
    ModDefine(c, "nTRd"_fc, Hnd<tranRead>);
    ModDefine(c, "nTWD"_fc, Hnd<tranWait>);
    ModDefine(c, "nTSp"_fc, Hnd<tranStop>);
    ModDefine(c, "Dspo"_fc, Hnd<tranDispose>);
    return c;
  }();
  return cls;
}

// Reservations are kept per party, as the connection keeps them: a release for
// another party ends none.
intptr_t connReserve(ModuleData*, intptr_t owner, const TString*, intptr_t) {
  W().holders.insert(owner);
  ++W().reserved;
  return 0;
}
intptr_t connRelease(ModuleData*, intptr_t owner) {
  const auto it = W().holders.find(owner);
  if (it == W().holders.end()) return kErrBadArgument;
  W().holders.erase(it);
  --W().reserved;
  return 0;
}
intptr_t connStart(ModuleData*) { return 0; }
intptr_t connCommand(ModuleData*, NetTranSpec* spec, ModuleData** out) {
  ModuleData* t = NewOf(TranClass());
  TranData& d = Trans()[t];
  d.command = spec->command;
  d.target = spec->target;
  d.user = spec->user;
  auto* p = static_cast<const uint8_t*>(spec->args);
  d.args.assign(p, p + spec->argLength);
  d.args.resize(kMacParamBlock, 0);
  W().args.push_back(d.args);
  *out = t;
  return 0;
}
ClassData* ConnClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "nRsv"_fc, Hnd<connReserve>);
    ModDefine(c, "nRel"_fc, Hnd<connRelease>);
    ModDefine(c, "nSta"_fc, Hnd<connStart>);
    ModDefine(c, "nCmd"_fc, Hnd<connCommand>);
    return c;
  }();
  return cls;
}

// ---- The responder: its stations open a fake connection ----

ClassData* RespClass();
intptr_t respSetup(ModuleData*, ModuleData* store) { return RespClass()->pass("Setu"_fc, store, kMacRespModule, 0); }
intptr_t respInstance(ModuleData*, intptr_t, DbInstance* inst, intptr_t) {
  inst->w[kDbInstObject] = ToWord(NewOf(ConnClass()));
  return 0;
}
intptr_t respFlags(ModuleData*, int32_t) { return 0x200 | kProExpandable; }
intptr_t respStatus(ModuleData*, int32_t, NetStatus* st) {
  st->platform = "nMac"_fc;
  st->identity[0] = 0x10;
  st->name = TString(u"Studio Mac");
  return 0;
}
ClassData* RespClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(gModelerClass);
    ModDefine(c, "Setu"_fc, Hnd<respSetup>);
    ModDefine(c, "PmIM"_fc, Hnd<respInstance>);
    ModDefine(c, "PGAb"_fc, Hnd<respFlags>);
    ModDefine(c, "nGSt"_fc, Hnd<respStatus>);
    return c;
  }();
  return cls;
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

class MacTrackTest : public StoreTest {
 protected:
  ModuleData* pro = nullptr;
  ModuleData* resp = nullptr;
  ModuleData* ctl = nullptr;
  ModuleData* keeper = nullptr;
  ModuleData* root_ = nullptr;
  int32_t station = 0;

  void SetUp() override {
    StoreTest::SetUp();
    HostTextsInstall();
    W() = World{};
    WinSetClock(TestNow);
    HookAlertf(HearAlert);
    root_ = NewOf(Root());
    Define("TRot"_fc, "ObSv"_fc, ToWord(root_));
    Create();
    pro = FromWord<ModuleData*>(gProviderClass->send("SdNw"_fc, store));
    resp = FromWord<ModuleData*>(RespClass()->send("SdNw"_fc, store));
    ASSERT_NE(ScriptsClass()->send("SdNw"_fc, store), 0);
    ctl = FromWord<ModuleData*>(gMacProClass->send("SdNw"_fc, store));
    ASSERT_NE(ctl, nullptr);
    keeper = NewOf(KeeperClass());
    keeper->send("poAd"_fc, ToWord(pro));
    station = int32_t(store->send("TSDN"_fc, "MStn"_fc, 0, resp->send("SdRR"_fc)));
    store->send("TSSS"_fc, station);
    pro->send("PmSh"_fc, 0, station);
    ASSERT_EQ(ctl->send("VpPo"_fc), 0);
    ASSERT_NE(MacProOf(ctl)->tracker, nullptr);
  }
  void TearDown() override {
    if (keeper) keeper->send("Dspo"_fc);
    ctl->send("Dspo"_fc);
    StoreTest::TearDown();
    Undefine("TRot"_fc, "ObSv"_fc);
    root_->send("Dspo"_fc);
    HookAlertf(nullptr);
    WinSetClock(nullptr);
  }

  ModuleData* Tracker(intptr_t task = 0) {
    ModuleData* t = nullptr;
    EXPECT_EQ(ctl->send("VpRT"_fc, station, &t, task, 0), 0);
    return t;
  }
  std::map<std::string, int32_t> Records() {
    std::map<std::string, int32_t> out;
    RNList kids;
    pro->send("PoEL"_fc, station, &kids, 256, 256, 0);
    for (int32_t i = 0; i < kids.Count(); ++i) {
      MacVData v;
      ctl->send("VpFc"_fc, kids.Enum(i), &v);
      out[v.name.ToUtf8()] = kids.Enum(i);
    }
    return out;
  }
  MacVData Get(int32_t rec) {
    MacVData v;
    ctl->send("VpFc"_fc, rec, &v);
    return v;
  }
  void FourVolumes() {
    W().vols = {FakeVol{0x8001, 1, "Macintosh HD", 1, 3000000000u},
                FakeVol{0x8002, 1, "Archive", 2, 3000000100u},
                FakeVol{0x8003, 1, "Twin", 3, 3000000200u},
                FakeVol{0x8004, 1, "Twin", 3, 3000000200u}};
    W().vols[0].startup = 1;
    W().vols[0].glyph = 2;
    W().vols[1].locked = 1;
    W().vols[1].kind = 1;
    W().vols[1].desktop = 0;
  }
};

TEST_F(MacTrackTest, AClientTrackerMakesTheRecordsAndRefusesTheTwinOnce) {
  FourVolumes();
  ModuleData* t = Tracker();
  ASSERT_NE(t, nullptr);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 3u);
  const MacVData hd = Get(recs["Macintosh HD"]);
  EXPECT_EQ(hd.flags, kMacVolOnline | kMacVolSeen | kMacVolStartup | kMacVolCollectable);
  EXPECT_EQ(hd.volRef, 0x8001u);
  EXPECT_EQ(hd.identity, 1u ^ 0x10u);
  EXPECT_EQ(hd.freeBytes, 51200u);
  EXPECT_EQ(hd.usedBytes, 2048u);
  EXPECT_EQ(hd.glyphKind, 2u);
  EXPECT_EQ(hd.kind, 2u);
  EXPECT_EQ(hd.created, 3000000000u);
  EXPECT_EQ(hd.volName.Str(), u"Macintosh HD");
  const MacVData archive = Get(recs["Archive"]);
  EXPECT_EQ(archive.flags & (kMacVolLocked | kMacVolStartup), kMacVolLocked);
  EXPECT_EQ(archive.kind, 1u);
  EXPECT_EQ(W().alerts, 1);
  ASSERT_EQ(W().alertTexts.size(), 1u);
  EXPECT_NE(W().alertTexts[0].find("Studio Mac"), std::string::npos);
  // The second volume list of the same tracker alerts no more.
  W().nowMs += kMacListMs;
  EXPECT_EQ(t->send("Task"_fc, 0), 0);
  EXPECT_EQ(W().alerts, 1);
  t->send("Dspo"_fc);
  EXPECT_EQ(W().reserved, 0);
  // Parameters: 'VGet' names the volume in its first word.
  bool sawGet = false;
  for (const auto& a : W().args) sawGet = sawGet || GetLE32(a.data()) == 0x8001;
  EXPECT_TRUE(sawGet);
}

TEST_F(MacTrackTest, VolumeListsByType) {
  FourVolumes();
  W().alerts = 0;
  struct Case {
    int32_t type;
    std::set<std::string> want;
  } cases[] = {{2, {"Macintosh HD"}}, {1, {"Macintosh HD", "Twin"}}};
  for (const Case& c : cases) {
    RNList list;
    ASSERT_EQ(MacProOf(ctl)->tracker->send("VGtL"_fc, station, static_cast<TMemory*>(&list), c.type, -1), 0);
    std::set<std::string> got;
    for (int32_t i = 0; i < list.Count(); ++i) got.insert(Get(list.Enum(i)).name.ToUtf8());
    EXPECT_EQ(got, c.want) << c.type;
  }
  EXPECT_EQ(W().alerts, 0);  // alert mode -1
  const auto recs = Records();
  RNList chosen;
  chosen.Add(recs.at("Macintosh HD"));
  ctl->send("VpSY"_fc, station, 3);
  ctl->send("VSLt"_fc, station, &chosen);
  RNList list;
  ASSERT_EQ(MacProOf(ctl)->tracker->send("VGtL"_fc, station, static_cast<TMemory*>(&list), 0, -1), 0);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Enum(0), recs.at("Macintosh HD"));
  EXPECT_EQ(W().reserved, 0);
}

TEST_F(MacTrackTest, ARefreshFollowsTheClientsList) {
  FourVolumes();
  W().vols.pop_back();  // no twin
  W().vols.push_back(FakeVol{0x8005, 1, "Named", 5, 3000000500u});
  ModuleData* t = Tracker();
  auto recs = Records();
  ASSERT_EQ(recs.size(), 4u);
  W().scriptNamed.insert(recs["Named"]);
  const int gets = W().calls["VGet"_fc];
  // Within a minute nothing is asked.
  EXPECT_EQ(t->send("Task"_fc, 0), 0);
  EXPECT_EQ(W().calls["VLst"_fc], 1);
  // Unchanged stamps fetch no information; a changed one does.
  W().nowMs += kMacListMs;
  W().vols[1].stamp = 2;
  W().vols[1].name = "Archive 2";
  EXPECT_EQ(t->send("Task"_fc, 0), 0);
  EXPECT_EQ(W().calls["VGet"_fc], gets + 1);
  EXPECT_EQ(Get(recs["Archive"]).name.Str(), u"Archive 2");
  // Dropped volumes go offline; the collectable one is forgotten, the named one stays.
  W().vols.erase(W().vols.begin() + 2, W().vols.end());
  W().nowMs += kMacListMs;
  EXPECT_EQ(t->send("Task"_fc, 0), 0);
  EXPECT_EQ(Get(recs["Twin"]).flags & kMacVolDeleted, kMacVolDeleted);
  const MacVData named = Get(recs["Named"]);
  EXPECT_EQ(named.flags & (kMacVolDeleted | kMacVolOnline), 0u);
  EXPECT_EQ(named.volRef, 0u);
  // A list of 0 bytes: every volume is gone.
  W().vols.clear();
  W().nowMs += kMacListMs;
  EXPECT_EQ(t->send("Task"_fc, 0), 0);
  EXPECT_EQ(Get(recs["Macintosh HD"]).flags & kMacVolOnline, 0u);
  t->send("Dspo"_fc);
}

TEST_F(MacTrackTest, AReplyOverTheBufferIsCutThere) {
  FourVolumes();
  ModuleData* t = Tracker();
  W().listBytes = 40000;
  W().nowMs += kMacListMs;
  EXPECT_EQ(t->send("Task"_fc, 0), -1);  // 32768 is no whole number of items
  EXPECT_EQ(MacTrackOf(t)->received, kMacReceiveRoom);
  W().listBytes = 24;  // two items of zeros
  W().nowMs += kMacListMs;
  EXPECT_EQ(t->send("Task"_fc, 0), 0);
  t->send("Dspo"_fc);
}

class MacVolumeTest : public MacTrackTest {
 protected:
  int32_t hd = 0;
  void SetUp() override {
    MacTrackTest::SetUp();
    FourVolumes();
    W().folders = {{100, {2, "Docs", 3100000000u, 3100000100u}},
                   {101, {100, "Letters", 3100000200u, 0}},
                   {200, {201, "Loop A", 1, 0}},
                   {201, {200, "Loop B", 1, 0}},
                   {2, {1, "Macintosh HD", 3000000000u, 0}}};
    ModuleData* t = Tracker();
    t->send("Dspo"_fc);
    hd = Records()["Macintosh HD"];
    ASSERT_GT(hd, 0);
  }
  ModuleData* Open(int32_t rec, intptr_t mode = -1, intptr_t* result = nullptr) {
    ModuleData* v = nullptr;
    const intptr_t r = ctl->send("PInO"_fc, rec, &v, mode);
    if (result) *result = r;
    return r ? nullptr : v;
  }
};

TEST_F(MacVolumeTest, AnOpenedVolumeIsFoundAndAnswersQueries) {
  ModuleData* v = Open(hd);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(W().calls["VFnd"_fc], 1);
  EXPECT_EQ(MacTrackOf(v)->volRef, 0x8001u);
  uint64_t free = 0;
  EXPECT_EQ(v->send("Gfre"_fc, &free), 0);
  EXPECT_EQ(free, 51200u);
  TString name;
  EXPECT_EQ(v->send("Gnam"_fc, &name), 0);
  EXPECT_EQ(name.Str(), u"Macintosh HD");
  TString path;
  EXPECT_EQ(v->send("VGPN"_fc, 101, 0, &path, 0), 0);
  EXPECT_EQ(path.Str(), u"Macintosh HD:Docs:Letters:");
  EXPECT_EQ(v->send("VGPN"_fc, 101, 0, &path, 1), 0);
  EXPECT_EQ(path.Str(), u"Macintosh HD:Docs: Letters: ");
  EXPECT_EQ(v->send("VGPN"_fc, 200, 0, &path, 0), kMacPathLoop);
  EXPECT_EQ(path.Str(), u"");
  EXPECT_EQ(v->send("Vgrp"_fc, &path), 0);
  EXPECT_EQ(path.Str(), u"Macintosh HD:");
  W().shortReplies = true;
  HfsDiskInfo info;
  EXPECT_EQ(v->send("VGIn"_fc, &info), kMacShortReply);
  VMacDirInfo dir;
  EXPECT_EQ(v->send("VDGI"_fc, 100, 0, &dir), kMacShortReply);
  W().shortReplies = false;
  ctl->send("PInC"_fc, hd);
  EXPECT_EQ(Get(hd).flags & kMacVolOnline, 0u);  // closing marks it offline
  EXPECT_EQ(W().reserved, 0);
}

TEST_F(MacVolumeTest, ASecondTransactionIsRefusedAndReservesNothing) {
  ModuleData* v = Open(hd);
  ASSERT_NE(v, nullptr);
  const TString svc(kMacVolService);
  ASSERT_EQ(v->send("vSTr"_fc, "VLst"_fc, 0, &MacFillBuffer, &svc, 0, 0), 0);
  EXPECT_EQ(W().reserved, 1);
  EXPECT_EQ(v->send("vSTr"_fc, "VLst"_fc, 0, &MacFillBuffer, &svc, 0, 0), kMacBusy);
  EXPECT_EQ(W().reserved, 1);
  v->send("vDTr"_fc, 1);
  EXPECT_EQ(W().reserved, 0);
  ctl->send("PInC"_fc, hd);
}

TEST_F(MacVolumeTest, SubVolumesAndParents) {
  const auto sub = int32_t(ctl->send("VpSC"_fc, hd, 100));
  ASSERT_GT(sub, 0);
  MacVData s = Get(sub);
  EXPECT_EQ(s.topFolder, 100);
  EXPECT_EQ(s.flags & kMacVolSub, kMacVolSub);
  EXPECT_EQ(ctl->send("VpSP"_fc, sub), hd);
  EXPECT_EQ(s.name.Str(), u"Docs");  // the open took the folder's name
  EXPECT_EQ(s.volName.Str(), u"Macintosh HD");
  EXPECT_EQ(s.created, 3100000000u);
  EXPECT_EQ(s.glyphKind, kMacSubGlyph);
  // A folder that cannot be opened leaves no record.
  const size_t before = Records().size();
  EXPECT_EQ(ctl->send("VpSC"_fc, hd, 999), 0);
  EXPECT_EQ(Records().size(), before);
  // The folder of a sub-volume gone: without a picker the open fails, unalerted.
  W().folders.erase(100);
  W().alerts = 0;
  intptr_t r = 0;
  EXPECT_EQ(Open(sub, 0, &r), nullptr);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(W().alerts, 0);
  // A volume the client no longer has: -1102, alerted once with mode 0.
  W().vols.erase(W().vols.begin());
  EXPECT_EQ(Open(hd, 0, &r), nullptr);
  EXPECT_EQ(r, kMacNoVolume);
  EXPECT_EQ(W().alerts, 1);
  // An orphan sub-volume offline gets a parent record made from it.
  MacVData orphan = Get(sub);
  orphan.identity = 77;
  orphan.volRef = 0;
  orphan.volName = u"Elsewhere";
  const auto o = int32_t(ctl->send("VpCr"_fc, &orphan, kMacSubType, 0));
  ctl->send("VpSR"_fc, o, station);
  const auto parent = int32_t(ctl->send("VpMP"_fc, o));
  ASSERT_GT(parent, 0);
  EXPECT_EQ(Get(parent).name.Str(), u"Elsewhere");
  EXPECT_EQ(Get(parent).topFolder, kMacRootFolder);
  EXPECT_EQ(ctl->send("VpSP"_fc, o), parent);
  EXPECT_EQ(W().reserved, 0);
}

TEST(MacSuffix, NamesFitThirtyOneCharacters) {
  struct Case {
    std::u16string name;
    int32_t n;
    std::u16string want;
  } cases[] = {
      {u"Notes", 2, u"Notes_2"},
      {std::u16string(31, u'a'), 2, std::u16string(29, u'a') + u"_2"},
      {std::u16string(30, u'b'), 12, std::u16string(28, u'b') + u"_12"},
      {std::u16string(28, u'c'), 5, std::u16string(28, u'c') + u"_5"},
  };
  for (const Case& c : cases) {
    TString name(c.name);
    MacAddSuffix(&name, u'_', c.n);
    EXPECT_EQ(name.Str(), c.want) << TString(c.name).ToUtf8();
    EXPECT_LE(name.Length(), 31u);
  }
}

}  // namespace
