// A Windows client over the real wire: clientd runs as a process of its own on
// 127.0.0.2 with a fresh settings folder, paired with this test's server key;
// the server reaches it through '@nCW' and the transaction layer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "almo/tests/store_fixture.h"
#include "clientd/link.h"
#include "hostio/fsnode.h"
#include "network/netstation.h"
#include "network/network.h"
#include "spine/progstate.h"
#include "spine/tests/kernel_fixture.h"
#include "spine/threads.h"
#include "windisk/netconnwin.h"
#include "windisk/netrespwin.h"
#include "windisk/netupload.h"
#include "windisk/nqdrec.h"
#include "windisk/tests/clientfixture.h"
#include "windisk/vremtrack.h"
#include "windows/winfiles.h"

using hostio::PcFsVolInfo;
using hostio::TPCFolderLoc;
using hostio::TPCString;
using hostio::TWinDisk;
using hostio::VPcFsNodeInfo;
using Clock = std::chrono::steady_clock;

namespace {

using windisk_test::ChildrenOf;
using windisk_test::ClientDaemon;
using windisk_test::ClientDrive;
using windisk_test::SetClientDrives;

// The bound of waits on the client, as the host option gives it.
int& WaitOption() {
  static int ms = 0;
  return ms;
}
int hostOption(unsigned key) { return key == "NtWt"_fc ? WaitOption() : 0; }

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// clientd on 127.0.0.2 (conf: further lines of its clientd.conf) and its drive
// table: S: holds its Windows folder, C: a folder of the test.
std::unique_ptr<ClientDaemon> NewClient(const std::string& base, const std::string& conf = "") {
  mkdir((base + "/cdata").c_str(), 0755);
  mkdir((base + "/cdata/docs").c_str(), 0755);
  Write(base + "/cdata/docs/a.txt", "hello");
  auto client = std::make_unique<ClientDaemon>(base + "/client", "127.0.0.2", conf);
  // Only a mount point lists as a volume of its own (a folder stands as a
  // substituted drive): R: is the root file system, only listed and read.
  EXPECT_TRUE(SetClientDrives(client->folder(), {ClientDrive(u"S:", client->folder()),
                                                 ClientDrive(u"C:", base + "/cdata"), ClientDrive(u"R:", "/")}));
  return client;
}

TWinDisk Disk(const char16_t* root) {
  TWinDisk d;
  d.SetRootPath(TPCString(root));
  return d;
}

class NetWireTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    signal(SIGPIPE, SIG_IGN);  // as the host does at its start
    char t[] = "/tmp/netwire-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    base = t;
    const std::string server = base + "/server";
    mkdir(server.c_str(), 0700);
    ASSERT_EQ(NetKeysLoad(server), 0);
    WaitOption() = 60000;
    HookProgGetOption(hostOption);
    server_ = NewOf(Root());
    Define("TRot"_fc, "ObSv"_fc, ToWord(server_));
    StartClient("");
  }
  // Starts a fresh client daemon and the connection to it.
  void StartClient(const std::string& conf) {
    if (conn) conn->send("Dspo"_fc);
    conn = nullptr;
    client.reset();
    client = NewClient(base, conf);
    ASSERT_TRUE(client->Start());
    ASSERT_EQ(windisk_test::Connect(client->endpoint, &conn), 0);
  }
  void TearDown() override {
    for (ModuleData* o : made) o->send("Dspo"_fc);
    if (conn) conn->send("Dspo"_fc);
    client.reset();
    HookProgGetOption(nullptr);
    Undefine("TRot"_fc, "ObSv"_fc);
    if (server_) server_->send("Dspo"_fc);
    std::system(("rm -rf '" + base + "'").c_str());
  }
  ModuleData* Track(const char16_t* root, int32_t refnum) {
    ModuleData* t = NewOf(gVRemTrackClass);
    TWinDisk disk = Disk(root ? root : u"");
    EXPECT_EQ(t->send("Setu"_fc, conn, nullptr, 0, refnum, root ? &disk : nullptr, nullptr), 0);
    made.push_back(t);
    return t;
  }

  std::string base;
  std::unique_ptr<ClientDaemon> client;
  ModuleData* conn = nullptr;
  ModuleData* server_ = nullptr;
  std::vector<ModuleData*> made;
};

TEST_F(NetWireTest, TheServerListsTheClientsVolumesAndReadsTheirInformation) {
  EXPECT_EQ(conn->send("nSta"_fc), 0);
  EXPECT_EQ(NetConnOf(conn)->status.name, TString(u"testpc"));
  EXPECT_EQ(NetConnOf(conn)->status.platform, kNetPlatformWin);

  ModuleData* lister = Track(nullptr, 0);
  ASSERT_EQ(lister->send("vSTr"_fc, "VAcc"_fc, 0, &VRemAccessNotice), 0);
  // One transaction at a time per object.
  EXPECT_EQ(lister->send("vSTr"_fc, "VAcc"_fc, 0, &VRemAccessNotice), kVRemBusy);
  std::vector<NqdVolItem> vols;
  EXPECT_EQ(VRemListVolumes(lister, &vols), 0);
  lister->send("vDTr"_fc, 1);
  auto listed = [&](const char16_t* root) {
    return std::any_of(vols.begin(), vols.end(), [&](const NqdVolItem& v) { return v.vol.Root() == root; });
  };
  EXPECT_TRUE(listed(u"R:\\"));
  EXPECT_FALSE(listed(u"C:\\"));

  ModuleData* c = Track(u"C:\\", 5);
  PcFsVolInfo info;
  ASSERT_EQ(c->send("VGIn"_fc, &info), 0);
  EXPECT_GE(info.m_volKind, 20u);
  EXPECT_EQ(info.m_vol.Root(), TPCString(u"C:\\"));

  TPCFolderLoc docs;
  TPCString path(u"C:\\docs");
  docs.SetPath(&path);
  VPcFsNodeInfo node;
  ASSERT_EQ(c->send("VDGI"_fc, &docs, &node), 0);
  EXPECT_EQ(node.m_name, TPCString(u"docs"));

  // No volume: nothing is sent, and the link serves on.
  ModuleData* none = Track(nullptr, 6);
  EXPECT_EQ(none->send("VDGI"_fc, &docs, &node), kVRemNoVolume);
  EXPECT_EQ(c->send("VGIn"_fc, &info), 0);
  EXPECT_EQ(NetReservationDepth(conn), 0);
}

// True once the daemon serves n links, within a generous bound.
bool ServesLinks(pid_t daemon, size_t n) {
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (ChildrenOf(daemon).size() != n)
    if (Clock::now() > end) return false;
  return true;
}

TEST_F(NetWireTest, ACallDuringATransactionTakesASecondLinkAndTheLinksCloseAtTheLastRelease) {
  ModuleData* c = Track(u"C:\\", 5);
  ASSERT_EQ(c->send("vSTr"_fc, "VAcc"_fc, 0, &VRemAccessNotice), 0);
  EXPECT_EQ(conn->send("nSta"_fc), 0);
  EXPECT_TRUE(ServesLinks(client->pid(), 2));
  // The transaction goes on on its own link.
  PcFsVolInfo info;
  EXPECT_EQ(VRemReadVolInfo(c, &info), 0);
  // The same owner nests: the reservation holds until the transaction's end.
  TString text;
  ASSERT_EQ(conn->send("nRsv"_fc, 5, &text, 0), 0);
  c->send("vDTr"_fc, 1);
  EXPECT_EQ(NetReservationDepth(conn), 1);
  EXPECT_TRUE(ServesLinks(client->pid(), 2));
  EXPECT_EQ(conn->send("nRel"_fc, 5), 0);
  EXPECT_TRUE(ServesLinks(client->pid(), 0));
  // A later command connects again.
  EXPECT_EQ(c->send("VGIn"_fc, &info), 0);
}

TEST_F(NetWireTest, AServiceTheDaemonLacksIsAnsweredSo) {
  NetRPC call;
  call.command = "CnDn"_fc;
  call.subcommand = "CntD"_fc;
  call.service = TString(u"DUVerCountdown40");
  // The call selects the service, whose upload needs a program an empty program
  // folder lacks: the upload's failure is answered.
  NetUploadSetFolder(base);
  EXPECT_EQ(conn->send("nRPC"_fc, &call), kErrUploadNotFound);
  TString other(u"DUVerCountdown40"), daemon(u"clientd");
  EXPECT_EQ(conn->send("nSSv"_fc, &other, 0), kErrUploadNotFound);
  EXPECT_EQ(conn->send("nSSv"_fc, &daemon, 0), 0);
  NetUploadSetFolder("");
}

// The server sets the client's clock only when the client's owner allows it.
TEST_F(NetWireTest, TheClientsClockIsSetOnlyWhenItsOwnerAllowsIt) {
  constexpr uint64_t kSeconds = 1700000000;  // since 1970
  const TDate date = TDate::FromFileTime((kSeconds + 11644473600ULL) * 10000000ULL);
  EXPECT_EQ(conn->send("nCSy"_fc, &date), kClRefused);
  const TDate none;
  EXPECT_EQ(conn->send("nCSy"_fc, &none), kErrBadArgument);
  const std::string clockFile = base + "/clock";
  setenv("CLIENTD_CLOCK_FILE", clockFile.c_str(), 1);
  StartClient("set-clock = yes\n");
  unsetenv("CLIENTD_CLOCK_FILE");
  EXPECT_EQ(conn->send("nCSy"_fc, &date), 0);
  std::ifstream in(clockFile);
  std::string got;
  std::getline(in, got);
  EXPECT_EQ(got, std::to_string(kSeconds));
  EXPECT_EQ(conn->send("nSta"_fc), 0);  // the link serves on
}

// Kills or stops a process of the link mid-command: the server's wait ends with
// an error, and the reservation is gone once the transaction ends.
TEST_F(NetWireTest, ALostOrSilentClientEndsTheCommandWithAnError) {
  struct Case {
    const char* what;
    bool courier;  // else the link's clientd process
    int signal;
    int waitMs;
    int want;
  } cases[] = {
      {"courier killed", true, SIGKILL, 60000, kClLinkLost},
      {"clientd killed", false, SIGKILL, 60000, kClLinkLost},
      {"courier stopped", true, SIGSTOP, 1500, kClTimedOut},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    conn->send("Dspo"_fc);
    conn = FromWord<ModuleData*>(gNetConnWinClass->send("NwMU"_fc));
    NetClientRec rec;
    ASSERT_EQ(conn->send("Setu"_fc, &client->endpoint, 0, 0, &rec), 0);
    WaitOption() = k.waitMs;
    ModuleData* c = Track(u"C:\\", 5);
    ASSERT_EQ(c->send("vSTr"_fc, "VAcc"_fc, 0, &VRemAccessNotice), 0);
    EXPECT_EQ(NetReservationDepth(conn), 1);
    // The previous connection's link may still be ending.
    ASSERT_TRUE(ServesLinks(client->pid(), 1));
    std::vector<pid_t> links = ChildrenOf(client->pid());
    ASSERT_EQ(links.size(), 1u);
    std::vector<pid_t> couriers = ChildrenOf(links[0]);
    ASSERT_EQ(couriers.size(), 1u);
    kill(k.courier ? couriers[0] : links[0], k.signal);
    const auto start = Clock::now();
    std::vector<NqdVolItem> vols;
    EXPECT_EQ(VRemListVolumes(c, &vols), k.want);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (k.signal == SIGKILL) EXPECT_LT(ms, 1000);
    else EXPECT_GE(ms, k.waitMs);
    c->send("vDTr"_fc, 1);
    EXPECT_EQ(NetReservationDepth(conn), 0);
    EXPECT_EQ(VRemTrackOf(c)->reservations, 0);
    if (k.signal == SIGSTOP) kill(couriers[0], SIGKILL);
    // A fresh daemon serves again.
    client->Stop();
    ASSERT_TRUE(client->Start());
    conn->send("Dspo"_fc);
    conn = FromWord<ModuleData*>(gNetConnWinClass->send("NwMU"_fc));
    ASSERT_EQ(conn->send("Setu"_fc, &client->endpoint, 0, 0, &rec), 0);
    WaitOption() = 60000;
    ModuleData* again = Track(u"C:\\", 7);
    PcFsVolInfo info;
    EXPECT_EQ(again->send("VGIn"_fc, &info), 0);
  }
}

// The stations the main store's Windows responder keeps: each reaches its client
// through its own connection, which must find the station's fingerprint.
class NetStationTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    signal(SIGPIPE, SIG_IGN);
    const std::string server = dir + "/server";
    mkdir(server.c_str(), 0700);
    ASSERT_EQ(NetKeysLoad(server), 0);
    WaitOption() = 60000;
    HookProgGetOption(hostOption);
    root_ = NewOf(Root());
    Define("TRot"_fc, "ObSv"_fc, ToWord(root_));
    client = NewClient(dir);
    ASSERT_TRUE(client->Start());
    Create();
    TransBlock("@ALM"_fc, "TIni"_fc, store);
    resp = FromWord<ModuleData*>(store->send("TSGM"_fc, kNetRespWinModule));
    ASSERT_NE(resp, nullptr);
  }
  void TearDown() override {
    client.reset();
    HookProgGetOption(nullptr);
    Undefine("TRot"_fc, "ObSv"_fc);
    if (root_) root_->send("Dspo"_fc);
    StoreTest::TearDown();
  }
  // The fingerprint of another key, as a client whose key changed shows.
  std::string OtherFingerprint() {
    const std::string other = dir + "/other";
    mkdir(other.c_str(), 0700);
    ClKeys* keys = nullptr;
    std::string why;
    EXPECT_EQ(ClKeysLoad(other, &keys, &why), 0) << why;
    const std::string fp = keys ? ClKeysFingerprint(keys) : "";
    ClKeysFree(keys);
    return fp;
  }

  std::unique_ptr<ClientDaemon> client;
  ModuleData* resp = nullptr;
  ModuleData* root_ = nullptr;
};

// Who heard 'nNSH' on the store's pool.
std::vector<intptr_t>& NewStations() {
  static std::vector<intptr_t> heard;
  return heard;
}
intptr_t hearNewStation(ModuleData*, intptr_t rec) {
  NewStations().push_back(rec);
  return 0;
}

TEST_F(NetStationTest, StationsAreAddedFoundAndReachTheirClientsOnlyWithTheirClientsKey) {
  ClassData* listener = Subclass(Root());
  ModDefine(listener, "nNSH"_fc, Hnd<hearNewStation>);
  ModuleData* ear = NewOf(listener);
  ear->send("poAd"_fc, ToWord(store));
  NewStations().clear();
  struct Case {
    const char16_t* name;
    bool otherKey;  // the client's key changed since the station was added
    intptr_t start;
  } cases[] = {
      {u"pc1", false, 0},
      {u"pc2", true, kClNotPaired},
  };
  uint8_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(TString(c.name).ToUtf8()));
    NetStation s;
    s.name = TString(c.name);
    s.endpoint = client->endpoint;
    if (c.otherKey) s.endpoint.fingerprint = OtherFingerprint();
    s.identity[0] = id++;
    int32_t rec = 0;
    ASSERT_EQ(resp->send("nAdS"_fc, &s, &rec), 0);
    ASSERT_GT(rec, 0);
    EXPECT_EQ(NewStations().back(), rec);
    EXPECT_EQ(resp->send("nFSt"_fc, &s.name), rec);
    // A second station of the name is refused.
    int32_t again = -1;
    EXPECT_EQ(resp->send("nAdS"_fc, &s, &again), kErrBadArgument);
    EXPECT_EQ(again, 0);

    NetStatus status;
    ASSERT_EQ(resp->send("nGSt"_fc, rec, &status), 0);
    EXPECT_EQ(status.platform, kNetPlatformWin);
    EXPECT_EQ(status.name, s.name);
    EXPECT_EQ(status.identity[0], s.identity[0]);

    ModuleData* conn = nullptr;
    ASSERT_EQ(resp->send("PInO"_fc, rec, &conn, -1), 0);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->cls, gNetConnWinClass);
    EXPECT_EQ(conn->send("nSta"_fc), c.start);
    if (c.start == 0) {
      EXPECT_EQ(NetConnOf(conn)->status.name, TString(u"testpc"));
    }
    EXPECT_EQ(resp->send("PInC"_fc, rec), 0);
  }
  EXPECT_EQ(NewStations().size(), 2u);
  const TString unknown(u"nobody");
  EXPECT_EQ(resp->send("nFSt"_fc, &unknown), 0);
  NetStatus none;
  EXPECT_EQ(resp->send("nGSt"_fc, mod, &none), kErrBadArgument);
  ear->send("Dspo"_fc);
}

// A station is kept in the store as its record, padded to whole words, and read
// back after the store is saved and opened again.
TEST_F(NetStationTest, AStationIsKeptInTheStoreAsItsRecord) {
  NetStation s;
  s.name = TString(u"odd");  // 104 + 6 bytes: two bytes of padding
  s.endpoint = client->endpoint;
  s.identity[15] = 0x5a;
  int32_t rec = 0;
  ASSERT_EQ(resp->send("nAdS"_fc, &s, &rec), 0);
  std::vector<uint8_t> want;
  ASSERT_TRUE(NetStationPut(s, &want));
  want.resize(want.size() + 2, 0);
  ASSERT_EQ(store->send("TSSD"_fc, rec), intptr_t(want.size()));
  std::vector<uint8_t> got(want.size());
  store->send("TSRD"_fc, rec, got.data(), int(got.size()));
  EXPECT_EQ(got, want);
  EXPECT_EQ(store->send("TSDT"_fc, rec), intptr_t(kNetStationType));

  ASSERT_EQ(Save(), 0);
  ASSERT_EQ(Reopen(), 0);
  TransBlock("@ALM"_fc, "TIni"_fc, store);
  resp = FromWord<ModuleData*>(store->send("TSGM"_fc, kNetRespWinModule));
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->send("nFSt"_fc, &s.name), rec);
  NetStation back;
  ASSERT_EQ(resp->send("nRSt"_fc, rec, &back), 0);
  EXPECT_EQ(back.endpoint.address, s.endpoint.address);
  EXPECT_EQ(back.endpoint.port, s.endpoint.port);
  EXPECT_EQ(back.endpoint.fingerprint, s.endpoint.fingerprint);
  EXPECT_EQ(back.identity[15], 0x5a);
  // A damaged record is refused, not read.
  got[kNetStationFixed - 2] = 9;
  store->send("TSWD"_fc, rec, got.data(), int(got.size()));
  EXPECT_EQ(resp->send("nRSt"_fc, rec, &back), kErrPersistWrongTag);
}

}  // namespace
