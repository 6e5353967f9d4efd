// A Mac client station in the main store: the Mac responder type adds it (the
// store's controllers hear 'nNSH'), and its connection is a Mac connection that
// reaches the simulated client, which refuses any server but the paired one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "almo/tests/store_fixture.h"
#include "clientd/link.h"
#include "hfsdisk/netconnmac.h"
#include "macclient/macsession.h"
#include "macclient/tests/macclient_fixture.h"
#include "network/netstation.h"
#include "network/network.h"
#include "spine/progstate.h"

namespace {

// Answers 60000 for 'NtWt' and 0 for any other key, while SetUp has it hooked in.
int hostOption(unsigned key) { return key == "NtWt"_fc ? 60000 : 0; }

// The handler below is a plain function with no test object at hand, so what it hears goes into a
// static list. The list outlives a test, so clear it before counting.
std::vector<intptr_t>& NewStations() {
  static std::vector<intptr_t> heard;
  return heard;
}
intptr_t hearNewStation(ModuleData*, intptr_t rec) {
  NewStations().push_back(rec);
  return 0;
}

// Brings up the store, the server's keys and a paired, running client before each test, then
// fetches the Mac responder from the store.
class MacStationTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Writing to a socket the other end has closed then fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    mkdir((dir + "/server").c_str(), 0700);
    // Must come before Pair below, which hands the client the fingerprint of the loaded keys.
    ASSERT_EQ(NetKeysLoad(dir + "/server"), 0);
    HookProgGetOption(hostOption);
    client = std::make_unique<macclient_test::MacClient>(dir + "/mac");
    fingerprint = client->Id();
    ASSERT_TRUE(client->Pair(NetServerFingerprint()));
    ASSERT_TRUE(client->Start());
    Create();
    TransBlock("@ALM"_fc, "TIni"_fc, store);
    resp = FromWord<ModuleData*>(store->send("TSGM"_fc, kNetRespMacModule));
    ASSERT_NE(resp, nullptr);
  }
  void TearDown() override {
    // The client goes first, while the option hook and the store are still in place.
    client.reset();
    HookProgGetOption(nullptr);
    StoreTest::TearDown();
  }
  std::unique_ptr<macclient_test::MacClient> client;
  std::string fingerprint;
  ModuleData* resp = nullptr;
};

TEST_F(MacStationTest, PairingAddsAStationWhoseConnectionIsAMacConnection) {
  ClassData* listener = Subclass(Root());
  ModDefine(listener, "nNSH"_fc, Hnd<hearNewStation>);
  ModuleData* ear = NewOf(listener);
  ear->send("poAd"_fc, ToWord(store));
  NewStations().clear();
  NetStation s;
  s.name = TString(u"mac1");
  s.endpoint.address = "127.0.0.1";
  s.endpoint.port = client->port();
  s.endpoint.fingerprint = fingerprint;
  s.identity[0] = 1;
  int32_t rec = 0;
  ASSERT_EQ(resp->send("nAdS"_fc, &s, &rec), 0);
  ASSERT_EQ(NewStations().size(), 1u);
  // The store's controllers hear the same record number that 'nAdS' wrote to rec.
  EXPECT_EQ(NewStations()[0], rec);
  NetStatus status;
  ASSERT_EQ(resp->send("nGSt"_fc, rec, &status), 0);
  EXPECT_EQ(status.platform, kNetPlatformMac);
  ModuleData* conn = nullptr;
  ASSERT_EQ(resp->send("PInO"_fc, rec, &conn, -1), 0);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->cls, gNetConnMacClass);
  EXPECT_EQ(NetConnOf(conn)->version, 33);
  EXPECT_EQ(conn->send("nSta"_fc), 0);
  EXPECT_EQ(NetConnOf(conn)->status.platform, kMacPlatform);
  EXPECT_EQ(NetConnOf(conn)->status.name, TString(u"macclient"));
  EXPECT_EQ(resp->send("PInC"_fc, rec), 0);

  // A server with another key is refused by the client.
  mkdir((dir + "/other").c_str(), 0700);
  // Only the server's key changes: the client stays paired with the fingerprint taken in SetUp.
  ASSERT_EQ(NetKeysLoad(dir + "/other"), 0);
  // Taken before the attempt, so that WaitLine looks for the refusal from here on.
  const size_t mark = client->Mark();
  ASSERT_EQ(resp->send("PInO"_fc, rec, &conn, -1), 0);
  // Opening still returns 0 with the wrong key; the refusal shows only when the status is asked
  // for.
  EXPECT_EQ(conn->send("nSta"_fc), kClNotPaired);
  EXPECT_NE(client->WaitLine("refused the link from", mark), "");
  EXPECT_EQ(resp->send("PInC"_fc, rec), 0);
  // Loads the paired key again, so the other one does not stay in use after this test.
  ASSERT_EQ(NetKeysLoad(dir + "/server"), 0);
  ear->send("Dspo"_fc);
}

}  // namespace
