// macclientd as a child process on 127.0.0.1: its fingerprint and pins, its port
// line, the links it admits and refuses, its end on SIGTERM.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "clientd/link.h"
#include "hostio/endian.h"
#include "macclient/macsession.h"
#include "macclient/tests/macclient_fixture.h"

namespace {

using macclient_test::MacClient;
using macclient_test::RunMacClient;

// Runs the real macclientd as a child and plays the server against it through the clientd link
// calls. Keys holds a server's key pair and fingerprint; ProgramTest keeps one server, one client
// and the temporary folder under which both live. A link needs its steps in order: pair the client
// with the server's fingerprint, start it, then connect to its port with the client's own
// fingerprint. VolumeCall then carries out one volume command on such a link, and the remaining
// tests check refusals by exit status.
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
    // mkdtemp writes the chosen name into t, so t must be an array and is copied to base only
    // afterwards.
    ASSERT_NE(mkdtemp(t), nullptr);
    base = t;
    server = std::make_unique<Keys>(base + "/server");
  }
  void TearDown() override {
    // The client goes first, since its state folder lies under base, which the last step deletes.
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
  // A second run must print the same fingerprint: it is kept in the state folder, not made anew,
  // or pins would stop matching.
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
  // This state folder holds no set for "RfsVol1", so the service is unknown, while "Porlo" opens
  // without one. The same link serves the second open after the first was refused.
  EXPECT_EQ(ClOpen(link, "RfsVol1", "nSSv"_fc, &status, 10000), kClNoService);
  EXPECT_EQ(ClOpen(link, "Porlo", "nSSv"_fc, &status, 10000), 0);
  ClClose(link);
  EXPECT_NE(client->WaitLine("ended: the server ended the link"), "");
  // Its identity stays across starts.
  std::string id1, id2;
  ASSERT_TRUE(MacReadFile(client->state() + "/client-id", &id1));
  // Exit status 0 means that it ended by itself on SIGTERM; death by the signal would give 1000
  // plus its number.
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
  // Taken before the connect, so that only a refusal printed from here on counts.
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
  // The transaction is left open on purpose: the stop must also end a link that is in the middle
  // of one.
  ASSERT_EQ(ClOpen(link, "Porlo", "Dowl"_fc, &status, 10000), 0);
  EXPECT_EQ(client->Stop(SIGTERM), 0);
  EXPECT_NE(client->WaitLine("stopped"), "");
  uint8_t b[16];
  // The server's side sees the end as an error from its next receive, not as data.
  EXPECT_LT(ClRecv(link, b, sizeof b, 10000), 0);
  ClClose(link);
}

// One "RfsVol1" command on a link: its exit result and the stream data before it.
int32_t VolumeCall(ClLink* link, uint32_t call, uint32_t first, std::string* data, const std::string& spec = "") {
  uint8_t h[16] = {};
  // Ten words, of which only the first is filled; the others stay zero.
  uint8_t params[40] = {};
  hostio::PutLE32(params, first);
  ClStatus status;
  // INT32_MIN marks a failed open or a lost link, so it cannot be taken for the 0 or -35 the tests
  // expect. On a failed open *data still holds the previous call's bytes.
  if (ClOpen(link, "RfsVol1", call, &status, 10000) != 0) return INT32_MIN;
  hostio::PutLE32(h, 2);
  hostio::PutLE32(h + 8, call);
  hostio::PutLE32(h + 12, sizeof params);
  EXPECT_EQ(ClSend(link, h, sizeof h, 10000), 0);
  EXPECT_EQ(ClSend(link, params, sizeof params, 10000), 0);
  if (!spec.empty()) {
    // The header is used again; its second word is still zero from the start.
    hostio::PutLE32(h, 3);
    hostio::PutLE32(h + 8, "VSpc"_fc);
    hostio::PutLE32(h + 12, uint32_t(spec.size()));
    EXPECT_EQ(ClSend(link, h, sizeof h, 10000), 0);
    EXPECT_EQ(ClSend(link, spec.data(), spec.size(), 10000), 0);
  }
  data->clear();
  for (;;) {
    if (ClRecvAll(link, h, sizeof h, 30000) != 0) return INT32_MIN;
    const uint32_t n = hostio::GetLE32(h + 12);
    std::string body(n, '\0');
    // The body is read before the kind is looked at, so even an exit record's body is taken off
    // the link and the next call starts at a frame boundary. An empty body skips the receive.
    if (n && ClRecvAll(link, body.data(), n, 30000) != 0) return INT32_MIN;
    // Data frames are joined in order until the exit record, kind 7, ends the loop; frames of
    // other kinds are read and dropped.
    if (hostio::GetLE32(h) == 4) *data += body;
    if (hostio::GetLE32(h) == 7) return int32_t(hostio::GetLE32(h + 4));
  }
}

TEST_F(ProgramTest, ItsFoldersAreVolumesAndTestOptionsMakeTwins) {
  for (const char* f : {"/a", "/b", "/c", "/d"}) ASSERT_EQ(mkdir((base + f).c_str(), 0755), 0);
  client = std::make_unique<MacClient>(
      base + "/mac", std::vector<std::string>{"--volume", "Alpha=" + base + "/a,startup", "--volume",
                                              "Beta=" + base + "/b,locked", "--volume", "Gamma=" + base + "/c",
                                              "--volume", "Delta=" + base + "/d", "--info",
                                              "Gamma:number=9,created=3000000000,name=Same", "--info",
                                              "Delta:number=9,created=3000000000,name=Same", "--damage", "DInf",
                                              "--info", "Alpha:modified=77", "--twin-id", "Alpha:x/y",
                                              "--no-name", "Alpha:z", "--cycle", "Beta:w", "--root-name", "Alpha:Root"});
  // Must be there before "RfsVol1" is opened; without the set the open gives kClNoService, as the
  // first test shows.
  ASSERT_EQ(MacSaveFile(client->state() + "/sets/RfsVol1.set", "set"), 0);
  ASSERT_TRUE(client->Pair(server->fp));
  ASSERT_TRUE(client->Start());
  // Volumes are numbered from 1 in the order of their options, so Alpha is 1, Beta 2, Gamma 3 and
  // Delta 4.
  EXPECT_NE(client->WaitLine("volume \"Alpha\" is the folder " + base + "/a, startup, number 1, created "), "");
  EXPECT_NE(client->WaitLine("volume \"Delta\" is the folder " + base + "/d, number 4, created "), "");
  ClLink* link = nullptr;
  std::string why, data;
  // Id() runs a second macclientd on the same state folder while the first is listening, so --id
  // has to work beside it.
  ASSERT_EQ(ClConnect(server->keys, "127.0.0.1", client->port(), client->Id(), 10000, &link, &why), 0) << why;
  ASSERT_EQ(VolumeCall(link, "VLst"_fc, 0, &data), 0);
  ASSERT_EQ(data.size(), 48u);
  ASSERT_EQ(VolumeCall(link, "VGet"_fc, 2, &data), 0);
  ASSERT_EQ(data.size(), 224u);
  EXPECT_EQ(data[12 + 24], 1);  // locked
  ASSERT_EQ(VolumeCall(link, "VGet"_fc, 1, &data), 0);
  EXPECT_EQ(hostio::GetBE32(reinterpret_cast<const uint8_t*>(data.data()) + 12 + 4), 77u);  // frozen
  // Five bytes are compared so that the zero after the name counts: "Roots" would not pass.
  EXPECT_EQ(data.substr(12 + 60, 5), std::string("Root\0", 5));
  // Delta is still asked for by its place, 4, though --info makes its record report number 9; the
  // option changes what is told, not how a volume is picked.
  ASSERT_EQ(VolumeCall(link, "VGet"_fc, 4, &data), 0);
  EXPECT_EQ(data.substr(12 + 132, 5), std::string("Same\0", 5));
  EXPECT_EQ(hostio::GetBE32(reinterpret_cast<const uint8_t*>(data.data()) + 12 + 20), 9u);
  // The length 13 is given because the text starts with zero bytes. B2 D0 5E 00 is 3000000000, the
  // created time set for both twins, and 04 counts the letters of "Same"; zeros fill the rest up
  // to 36.
  std::string spec = std::string("\0\0\0\0\xB2\xD0\x5E\x00\x04Same", 13);
  spec.resize(36, '\0');
  ASSERT_EQ(VolumeCall(link, "VFnd"_fc, 0, &data, spec), 0);
  // Gamma and Delta both fit, and the answer is 3, the first of them.
  EXPECT_EQ(hostio::GetBE32(reinterpret_cast<const uint8_t*>(data.data()) + 4), 3u);
  ASSERT_EQ(VolumeCall(link, "DInf"_fc, 2, &data), -35);  // word 9 names no volume
  // Only volumes 1 to 4 exist, so 99 must give an error and not some other volume.
  EXPECT_EQ(VolumeCall(link, "VGet"_fc, 99, &data), -35);
  ClClose(link);
}

TEST_F(ProgramTest, AWrongCommandLineEndsWithStatus2) {
  std::string out;
  const std::string state = base + "/s";
  // Each line has one thing wrong: a missing action, two actions at once, or an option value that
  // is absent, malformed or out of range, such as -40000, which does not fit in 16 signed bits.
  // RunMacClient waits for the process to end, so such a line must be refused before any listening
  // starts.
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
           {"--state", state, "--listen", "127.0.0.1:0", "--info", "Data:number=0"},
           {"--state", state, "--listen", "127.0.0.1:0", "--info", "Data"},
           {"--state", state, "--listen", "127.0.0.1:0", "--info", "Data:modified=-1"},
           {"--state", state, "--listen", "127.0.0.1:0", "--twin-id", "Data"},
           {"--state", state, "--listen", "127.0.0.1:0", "--no-name", ":a"},
           {"--state", state, "--listen", "127.0.0.1:0", "--cycle", "Data:"},
           {"--state", state, "--listen", "127.0.0.1:0", "--root-name", "Data:a:b"},
           {"--state", state, "--listen", "127.0.0.1:0", "--root-name", "Data:"},
           {"--state", state, "--listen", "127.0.0.1:0", "--shrink", "Data"},
           {"--state", state, "--listen", "127.0.0.1:0", "--crash", "DFCl"},
           {"--state", state, "--listen", "127.0.0.1:0", "--crash", "DFCl=0"},
       })
    EXPECT_EQ(RunMacClient(args, &out), 2);
  // A complete command line whose work then fails ends with 1, which keeps it apart from the 2 of
  // a wrong command line.
  EXPECT_EQ(RunMacClient({"--state", state, "--pair", "nothex"}, &out), 1);
}

TEST_F(ProgramTest, AStateFolderOthersCanWriteIsRefused) {
  std::string out;
  const std::string open = base + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  // chmod is needed because mkdir's mode passes through the umask: with 022, 0770 would come out
  // as 0750 and others in the group could not write.
  ASSERT_EQ(chmod(open.c_str(), 0770), 0);
  EXPECT_EQ(RunMacClient({"--state", open, "--id"}, &out), 1);
  EXPECT_EQ(out, "");
  // The same folder with only its mode changed is accepted, so the mode alone caused the refusal.
  ASSERT_EQ(chmod(open.c_str(), 0700), 0);
  EXPECT_EQ(RunMacClient({"--state", open, "--id"}, &out), 0);
  EXPECT_NE(out, "");
}

// A partial copy a killed restore left is removed at the next start; the test
// options of the fetch and dump are taken.
TEST_F(ProgramTest, TheStartRemovesPartialCopies) {
  ASSERT_EQ(mkdir((base + "/v").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((base + "/v/sub").c_str(), 0755), 0);
  // Placed one level down, so the start has to search subfolders and not just the volume's top.
  ASSERT_EQ(MacSaveFile(base + "/v/sub/.kestrum-part-1-1", "half"), 0);
  ASSERT_EQ(MacSaveFile(base + "/v/keep", "mine"), 0);
  client = std::make_unique<MacClient>(base + "/mac", std::vector<std::string>{"--volume", "V=" + base + "/v",
                                                                               "--shrink", "V:keep", "--crash",
                                                                               "DFDa=3"});
  ASSERT_TRUE(client->Pair(server->fp));
  // A wrong option would end the process before its port line, so a start that succeeds also shows
  // that --shrink and --crash were accepted.
  ASSERT_TRUE(client->Start());
  EXPECT_NE(client->WaitLine("the partial copy \"sub/.kestrum-part-1-1\" of an unfinished restore is removed"), "");
  struct stat st;
  // lstat looks at the entry itself, so even a dangling symbolic link of that name would count as
  // still there. The file "keep" shows that the removal spares other names.
  EXPECT_NE(lstat((base + "/v/sub/.kestrum-part-1-1").c_str(), &st), 0);
  EXPECT_EQ(lstat((base + "/v/keep").c_str(), &st), 0);
}

}  // namespace
