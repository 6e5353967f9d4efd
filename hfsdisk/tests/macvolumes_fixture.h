// The Mac client tracker's fixture against the simulated Mac client (macclientd,
// a child on 127.0.0.1 paired with this process's server key, ended by its pid):
// the store, the Mac responder with the client's station, the provider and the
// Mac provider. The tracker's clock is the test's; the network's is the machine's.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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
#include "hfsdisk/macpro.h"
#include "hfsdisk/mactrack.h"
#include "hfsdisk/netconnmac.h"
#include "macclient/tests/macclient_fixture.h"
#include "network/netstation.h"
#include "network/network.h"
#include "rawres.h"
#include "spine/progstate.h"
#include "texts.h"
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

}  // namespace
