// macclientd as a child process on 127.0.0.1: its fingerprint and pins, its port
// line, the links it admits and refuses, its end on SIGTERM.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "clientd/link.h"
#include "macclient/macsession.h"
#include "macclient/tests/macclient_fixture.h"

namespace {

using macclient_test::MacClient;
using macclient_test::RunMacClient;

struct Keys {
  explicit Keys(const std::string& dir) {
    mkdir(dir.c_str(), 0700);
    std::string why;
    EXPECT_EQ(ClKeysLoad(dir, &keys, &why), 0) << why;
    fp = ClKeysFingerprint(keys);
  }
  ~Keys() { ClKeysFree(keys); }
  ClKeys* keys = nullptr;
  std::string fp;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/macprogram-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    base = t;
    server = std::make_unique<Keys>(base + "/server");
  }
  void TearDown() override {
    client.reset();
    server.reset();
    std::system(("rm -rf '" + base + "'").c_str());
  }
  std::string base;
  std::unique_ptr<Keys> server;
  std::unique_ptr<MacClient> client;
};

TEST_F(ProgramTest, APairedServerReachesItAndLearnsItIsAMac) {
  client = std::make_unique<MacClient>(base + "/mac", std::vector<std::string>{"--volume", "Data=" + base + ",startup", "--name", "macbook"});
  const std::string fp = client->Id();
  ASSERT_EQ(fp.size(), 64u);
  EXPECT_EQ(client->Id(), fp);
  ASSERT_TRUE(client->Pair(server->fp));
  ASSERT_TRUE(client->Start());
  EXPECT_NE(client->WaitLine("volume \"Data\" is the folder " + base + ", startup"), "");
  ClLink* link = nullptr;
  std::string why;
  ASSERT_EQ(ClConnect(server->keys, "127.0.0.1", client->port(), fp, 10000, &link, &why), 0) << why;
  ClStatus status;
  EXPECT_EQ(ClCall(link, kClCallStatus, 0, &status, 10000), 0);
  EXPECT_EQ(status.platform, kMacPlatform);
  EXPECT_EQ(status.name, u"macbook");
  EXPECT_EQ(ClOpen(link, "RfsVol1", "nSSv"_fc, &status, 10000), kClNoService);
  EXPECT_EQ(ClOpen(link, "Porlo", "nSSv"_fc, &status, 10000), 0);
  ClClose(link);
  EXPECT_NE(client->WaitLine("ended: the server ended the link"), "");
  // Its identity stays across starts.
  std::string id1, id2;
  ASSERT_TRUE(MacReadFile(client->state() + "/client-id", &id1));
  EXPECT_EQ(client->Stop(), 0);
  ASSERT_TRUE(client->Start(true));
  ASSERT_TRUE(MacReadFile(client->state() + "/client-id", &id2));
  EXPECT_EQ(id1, id2);
}

TEST_F(ProgramTest, AServerOtherThanThePairedOneIsRefused) {
  client = std::make_unique<MacClient>(base + "/mac");
  const std::string fp = client->Id();
  ASSERT_TRUE(client->Pair(server->fp));
  ASSERT_TRUE(client->Start());
  Keys other(base + "/other");
  ClLink* link = nullptr;
  std::string why;
  const size_t mark = client->Mark();
  EXPECT_EQ(ClConnect(other.keys, "127.0.0.1", client->port(), fp, 10000, &link, &why), kClNotPaired);
  EXPECT_EQ(link, nullptr);
  EXPECT_NE(client->WaitLine("refused the link from", mark), "");
  // A client other than the pinned one is refused by the server too.
  EXPECT_EQ(ClConnect(server->keys, "127.0.0.1", client->port(), other.fp, 10000, &link, &why), kClNotPaired);
}

TEST_F(ProgramTest, SigtermEndsItsLinksAndThenItself) {
  client = std::make_unique<MacClient>(base + "/mac");
  const std::string fp = client->Id();
  ASSERT_TRUE(client->Pair(server->fp));
  ASSERT_TRUE(client->Start());
  ClLink* link = nullptr;
  std::string why;
  ASSERT_EQ(ClConnect(server->keys, "127.0.0.1", client->port(), fp, 10000, &link, &why), 0) << why;
  ClStatus status;
  ASSERT_EQ(ClOpen(link, "Porlo", "Dowl"_fc, &status, 10000), 0);
  EXPECT_EQ(client->Stop(SIGTERM), 0);
  EXPECT_NE(client->WaitLine("stopped"), "");
  uint8_t b[16];
  EXPECT_LT(ClRecv(link, b, sizeof b, 10000), 0);
  ClClose(link);
}

TEST_F(ProgramTest, AWrongCommandLineEndsWithStatus2) {
  std::string out;
  const std::string state = base + "/s";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {"--state", state},
           {"--state", state, "--id", "--listen", "127.0.0.1:0"},
           {"--state", state, "--listen", "127.0.0.1:0", "--volume", "nofolder"},
           {"--state", state, "--listen", "127.0.0.1:0", "--delay", "TxPt"},
           {"--state", state, "--listen", "127.0.0.1:0", "--damage", "toolong"},
           {"--state", state, "--listen", "127.0.0.1:0", "--fail", "Defr"},
           {"--state", state, "--listen", "127.0.0.1:0", "--fail", "Defr=-40000"},
           {"--state", state, "--listen", "127.0.0.1:0", "--fail", "Defr="},
       })
    EXPECT_EQ(RunMacClient(args, &out), 2);
  EXPECT_EQ(RunMacClient({"--state", state, "--pair", "nothex"}, &out), 1);
}

}  // namespace
