// AppleTalk names and zones: the NBP name buffer against hand-built bytes,
// the zone-name field, and clients in network namespaces of their own joined
// by veth links to a bridge in the test's namespace, where the stand-in's
// router program runs.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "beacon/atutils.h"
#include "beacon/nspat.h"
#include "beaconcm/common.h"
#include "footing/footing.h"
#include "clientproc.h"
#include "peer.h"
#include "testutil.h"

namespace {

// ---- Bytes -------------------------------------------------------------------------

class AtBytesTest : public BeaconTest {};

std::vector<uint8_t> Field(const std::string& text) {
  std::vector<uint8_t> f(33, 0);
  f[0] = uint8_t(text.size());
  memcpy(f.data() + 1, text.data(), text.size());
  return f;
}

TEST_F(AtBytesTest, NbpNameMatchesHandBuiltBytes) {
  const std::string name32(32, 'z');
  struct Case {
    std::string name;
    uint8_t objectLength;
  } cases[] = {{"alpha", 5}, {name32, 32}, {"", 0}};
  for (const Case& c : cases) {
    uint8_t name[32] = {};
    memcpy(name, c.name.data(), c.name.size());
    uint8_t got[kNbpNameSize];
    BuildNbpName(name, got);
    std::vector<uint8_t> want = Field(c.name);
    std::vector<uint8_t> type = {14, 'K', 'e', 's', 't', 'r', 'u', 'm', ' ', 'R', 'e', 'm', 'o', 't', 'e'};
    type.resize(33, 0);
    want.insert(want.end(), type.begin(), type.end());
    std::vector<uint8_t> zone = {1, '*'};
    zone.resize(33, 0);
    want.insert(want.end(), zone.begin(), zone.end());
    ASSERT_EQ(size_t(99), want.size());
    EXPECT_EQ(want, std::vector<uint8_t>(got, got + kNbpNameSize)) << c.name;
    EXPECT_EQ(c.objectLength, got[0]);
  }
}

TEST_F(AtBytesTest, ZoneNameStartsAsStarAndKeepsThirtyTwoCharacters) {
  auto* table = reinterpret_cast<uintptr_t*>(PorloTable[0]);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&SetZoneName), table[12]);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&GetMyZone), table[13]);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&GetZoneList), table[14]);
  auto set = reinterpret_cast<char* (*)(const char*)>(table[12]);
  DebugSetQuiet(true);
  char* field = set(nullptr);  // a caller fault: reported, the field untouched
  EXPECT_STREQ("*", field);
  const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  field = set(forty.c_str());
  EXPECT_EQ(forty.substr(0, 32), std::string(field));
  EXPECT_EQ(0, field[32]);
  field = set("Lab");
  EXPECT_EQ(0, memcmp(field, "Lab\0\0\0\0\0", 8));  // the rest cleared
}

// ---- Clients in namespaces ------------------------------------------------------------

constexpr const char* kBridgeIp = "10.77.0.254";
constexpr int kRouterPort = 47000;
const std::string kLongZone = "Forty-Character-Zone-Name-1234567890ABCD";
std::string gSkip;

using Proc = ClientProc;

class AtNetTest : public BeaconTest {
 protected:
  static void SetUpTestSuite() {
    static const std::string skip = EnterBridgeNamespace(kBridgeIp, false);
    gSkip = skip;
  }
  void SetUp() override {
    if (!gSkip.empty()) GTEST_SKIP() << gSkip;
    BeaconTest::SetUp();
    router_ = std::make_unique<Proc>(std::vector<std::string>{
        AT_ROUTER, std::to_string(kRouterPort), "Backbone", "Kestrum Lab", kLongZone});
    ASSERT_EQ("ready", router_->Line());
  }
  void TearDown() override {
    for (size_t i = 0; i < clients_.size(); ++i)
      EXPECT_TRUE(clients_[i]->End()) << "client " << started_[i] << " did not end cleanly";
    clients_.clear();
    if (router_) router_->Kill();
    if (HasFailure())
      for (int n : started_) {
        std::string log = ReadFile(Path(("c" + std::to_string(n) + "/BLINK.LOG").c_str()));
        fprintf(stderr, "client %d's log:\n%s\n", n, log.substr(0, log.find('\0')).c_str());
      }
    BeaconTest::TearDown();
  }
  // A client in its own namespace with address 10.77.0.n and AppleTalk node n.
  Proc& Start(int n) {
    std::string folder = Path(("c" + std::to_string(n)).c_str());
    mkdir(folder.c_str(), 0755);
    clients_.push_back(std::make_unique<Proc>(std::vector<std::string>{
        AT_CLIENT, folder, "1500", kBridgeIp, std::to_string(kRouterPort), std::to_string(n)}));
    Proc& c = *clients_.back();
    EXPECT_EQ("ready", c.Line());
    // Link names are new in each test: a namespace that ended goes away later.
    static int links = 0;
    ++links;
    std::string cl = "kc" + std::to_string(links), pl = "kp" + std::to_string(links);
    started_.push_back(n);
    EXPECT_TRUE(VethToBridge(c.pid(), cl, pl));
    EXPECT_EQ("net ok", c.Ask("addr 10.77.0." + std::to_string(n) + " " + cl));
    return c;
  }
  std::unique_ptr<Proc> router_;
  std::vector<std::unique_ptr<Proc>> clients_;
  std::vector<int> started_;
};

TEST_F(AtNetTest, TakenNameIsACollisionWithAndWithoutRenaming) {
  Proc& a = Start(1);
  EXPECT_EQ("state 1 listening 1 started 1 name=alpha", a.Ask("register alpha 0"));
  Proc& b = Start(2);
  EXPECT_EQ("state 8 listening 1 started 1 name=alpha", b.Ask("register alpha 0"));
  // The failed registration closed the listener's socket: a new one cannot
  // register there, and says so.
  EXPECT_EQ("state 0 listening 1 started 1 name=beta", b.Ask("register beta 0"));
  Proc& c = Start(3);
  EXPECT_EQ("state 1 listening 1 started 1 name=alpha1", c.Ask("register alpha 1"));
  // The rename gave up only the name: the listener keeps its socket.
  EXPECT_EQ("listener open", c.Ask("listener"));
  // Names differ only in case: still the same NBP name.
  Proc& d = Start(4);
  EXPECT_EQ("state 8 listening 1 started 1 name=ALPHA1", d.Ask("register ALPHA1 0"));
}

TEST_F(AtNetTest, UnregisterAndCloseLeaveNothingAndFreeTheName) {
  Proc& a = Start(1);
  EXPECT_EQ("state 1 listening 1 started 1 name=alpha", a.Ask("register alpha 0"));
  EXPECT_EQ("unregistered threads 0 sockets 0", a.Ask("unregister"));
  EXPECT_EQ("closed threads 0 sockets 0", a.Ask("close"));
  // The name went back to the router: another node takes it.
  Proc& b = Start(2);
  EXPECT_EQ("state 1 listening 1 started 1 name=alpha", b.Ask("register alpha 0"));
  EXPECT_EQ("closed threads 0 sockets 0", b.Ask("close"));
  Proc& c = Start(3);
  EXPECT_EQ("state 1 listening 1 started 1 name=alpha", c.Ask("register alpha 0"));
}

TEST_F(AtNetTest, ZoneQuestionsAnswerAndKeepThirtyTwoCharacters) {
  Proc& a = Start(1);
  EXPECT_EQ("state 1 listening 1 started 1 name=zoned", a.Ask("register zoned 0"));
  EXPECT_EQ("myzone 1 Backbone list 1 3 Backbone|Kestrum Lab|" + kLongZone.substr(0, 32) +
                " sockets 0",
            a.Ask("zones 512"));
  // Too small for either answer: both fail and leave no socket.
  EXPECT_EQ("myzone 0 - list 0 - sockets 0", a.Ask("zones 6"));
}

}  // namespace
