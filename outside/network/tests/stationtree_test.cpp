// Client stations as nodes of the store's provider tree: they show under the
// tree's 'PStn' node, and the tree's 'PoMg', 'PInO' and 'PInC' on a station reach
// the responder, whose connection talks to a real clientd on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "almo/almodb.h"
#include "almo/almopro.h"
#include "almo/tests/store_fixture.h"
#include "network/netstation.h"
#include "network/network.h"
#include "network/tests/paired_daemon.h"

namespace {

constexpr uint32_t kRespModule = "TNRs"_fc;
constexpr int32_t kRespTextGroup = 17583;

// A platform's responder as the host makes one: 'SdNw' sets it up with its module.
ClassData* RespClass();
intptr_t respSetup(ModuleData*, ModuleData* store, intptr_t b) {
  return RespClass()->pass("Setu"_fc, store, b, kRespModule, kRespTextGroup, kNetPlatformWin, nullptr);
}
ClassData* RespClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(gNetResponderClass);
    ModDefine(c, "Setu"_fc, Hnd<respSetup>);
    return c;
  }();
  return cls;
}

std::vector<int32_t> Listed(const RNList& list) {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < list.Count(); ++i) out.push_back(list.Enum(i));
  return out;
}

class StationTreeTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    signal(SIGPIPE, SIG_IGN);
    const std::string server = dir + "/server";
    mkdir(server.c_str(), 0700);
    ASSERT_EQ(NetKeysLoad(server), 0);
    daemon = std::make_unique<network_test::PairedDaemon>(dir, "127.0.0.2", "name = testpc\n");
    ASSERT_TRUE(daemon->Start());
    endpoint = daemon->endpoint;
    Create();
  }
  void TearDown() override {
    daemon.reset();
    StoreTest::TearDown();
  }

  // Makes the store's provider tree and the responder, in that order (as the
  // host does) or the other way round.
  void Start(bool providerFirst) {
    for (int i = 0; i < 2; ++i) {
      if ((i == 0) == providerFirst) {
        pro = FromWord<ModuleData*>(gProviderClass->send("SdNw"_fc, store));
        ASSERT_NE(pro, nullptr);
      } else {
        resp = FromWord<ModuleData*>(RespClass()->send("SdNw"_fc, store));
        ASSERT_NE(resp, nullptr);
      }
    }
  }

  int32_t Add(const char16_t* name, uint8_t id) {
    NetStation s;
    s.name = TString(name);
    s.endpoint = endpoint;
    s.identity[0] = id;
    s.identity[15] = uint8_t(0xf0 | id);
    int32_t rec = 0;
    EXPECT_EQ(resp->send("nAdS"_fc, &s, &rec), 0);
    EXPECT_GT(rec, 0);
    return rec;
  }

  // The stations the tree shows under its 'PStn' node, in their order.
  std::vector<int32_t> Shown() {
    const auto node = int32_t(pro->send("PoGG"_fc, kNetStationsGlobal));
    EXPECT_GT(node, 0);
    RNList kids;
    EXPECT_EQ(pro->send("PoEL"_fc, node, &kids, 0, 0, 0), 0);
    return Listed(kids);
  }

  // What the tree's 'PoMg' 'nGSt' answers for rec is the station's.
  void ExpectStatus(int32_t rec, const char16_t* name, uint8_t id) {
    NetStatus status;
    ASSERT_EQ(pro->send("PoMg"_fc, "nGSt"_fc, rec, &status), 0);
    EXPECT_EQ(status.platform, kNetPlatformWin);
    EXPECT_EQ(status.name, TString(name));
    EXPECT_EQ(status.identity[0], id);
    EXPECT_EQ(status.identity[15], 0xf0 | id);
  }

  std::unique_ptr<network_test::PairedDaemon> daemon;
  NetEndpoint endpoint;
  ModuleData* pro = nullptr;
  ModuleData* resp = nullptr;
};

TEST_F(StationTreeTest, StationsShowUnderTheStationsNodeAndAnswerThroughTheTree) {
  Start(true);
  struct Station {
    const char16_t* name;
    uint8_t id;
    int32_t rec;
  } stations[] = {{u"pc1", 1, 0}, {u"pc2", 2, 0}};
  for (Station& s : stations) s.rec = Add(s.name, s.id);

  const auto node = int32_t(pro->send("PoGG"_fc, kNetStationsGlobal));
  ASSERT_GT(node, 0);
  EXPECT_EQ(uint32_t(pro->send("PGAb"_fc, node)), kNetStationsConFlags);
  ASSERT_EQ(Shown(), (std::vector<int32_t>{stations[0].rec, stations[1].rec}));
  for (const Station& s : stations) {
    SCOPED_TRACE(std::string(TString(s.name).ToUtf8()));
    EXPECT_EQ(pro->send("PoCo"_fc, s.rec), ToWord(resp));
    EXPECT_EQ(pro->send("PGID"_fc, s.rec, node), 1);
    EXPECT_EQ(uint32_t(pro->send("PGAb"_fc, s.rec)), kNetStationAttributes);
    TString name;
    EXPECT_EQ(pro->send("PGNm"_fc, s.rec, &name, 0), 0);
    EXPECT_EQ(name, TString(s.name));
    ExpectStatus(s.rec, s.name, s.id);

    ModuleData* conn = nullptr;
    ASSERT_EQ(pro->send("PInO"_fc, s.rec, &conn, -1), 0);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(resp->send("PInG"_fc, s.rec), ToWord(conn));
    EXPECT_EQ(conn->send("nSta"_fc), 0);
    EXPECT_EQ(NetConnOf(conn)->status.name, TString(u"testpc"));
    EXPECT_EQ(pro->send("PInC"_fc, s.rec), 0);
    EXPECT_EQ(resp->send("PInB"_fc, s.rec), 0);
  }

  // Refnums that are no station answer the tree's errors, or the responder's own.
  const int32_t stray = NewDL();  // a record of a module no controller serves
  // A record of the responder's module that is no station.
  const auto other = int32_t(store->send("TSDN"_fc, "Recd"_fc, 0, int32_t(resp->send("SdRR"_fc))));
  struct Case {
    const char* what;
    int32_t rec;
    intptr_t status, open;
  } cases[] = {
      {"the stations' node", node, kProNoHandler, 0},
      {"a record of no controller", stray, kProNoController, kProNoController},
      {"a record of the responder that is no station", other, kErrBadArgument, kErrBadArgument},
  };
  for (const Case& c : cases) {
    NetStatus none;
    EXPECT_EQ(pro->send("PoMg"_fc, "nGSt"_fc, c.rec, &none), c.status) << c.what;
    if (c.open == 0) continue;
    ModuleData* conn = resp;  // must be emptied
    EXPECT_EQ(pro->send("PInO"_fc, c.rec, &conn, -1), c.open) << c.what;
    EXPECT_EQ(conn, nullptr) << c.what;
    if (c.open == kProNoController) {
      EXPECT_EQ(pro->send("PInC"_fc, c.rec), kProNoController) << c.what;
    }
  }

  // Without the tree the responder still adds stations.
  pro->send("Dspo"_fc);
  pro = nullptr;
  const int32_t third = Add(u"pc3", 3);
  const TString name(u"pc3");
  EXPECT_EQ(resp->send("nFSt"_fc, &name), third);
}

// Stations already in the store show again when the responder and the tree are
// made, whichever comes first; the stations' node is the one made before.
TEST_F(StationTreeTest, StoredStationsShowWhenTheResponderIsSetUp) {
  for (bool providerFirst : {true, false}) {
    SCOPED_TRACE(providerFirst ? "provider first" : "responder first");
    Start(true);
    const int32_t a = Add(u"pc1", 1), b = Add(u"pc2", 2);
    const auto node = int32_t(pro->send("PoGG"_fc, kNetStationsGlobal));
    ASSERT_EQ(Save(), 0);
    ASSERT_EQ(Reopen(), 0);
    Start(providerFirst);
    EXPECT_EQ(pro->send("PoGG"_fc, kNetStationsGlobal), node);
    EXPECT_EQ(Shown(), (std::vector<int32_t>{a, b}));
    ExpectStatus(a, u"pc1", 1);
    ExpectStatus(b, u"pc2", 2);
    EXPECT_EQ(pro->send("PGID"_fc, b, node), 1);
    CloseAll();
    std::filesystem::remove(dir + "/store.kbc");
    Create();
  }
}

}  // namespace
