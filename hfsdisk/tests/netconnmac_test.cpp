// The Mac client connection against the simulated Mac client (macclientd, a child
// on 127.0.0.1 paired with this process's server key): class and set-up, code
// downloads, updates, the speed test, countdown and deferral.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clientd/link.h"
#include "hfsdisk/netconnmac.h"
#include "hostio/endian.h"
#include "macclient/macsession.h"
#include "macclient/tests/macclient_fixture.h"
#include "rawres.h"
#include "spine/debuglog.h"
#include "spine/progstate.h"
#include "spine/tests/kernel_fixture.h"
#include "texts.h"
#include "windisk/tests/pollprogress.h"

namespace {

using macclient_test::MacClient;
using windisk_test::Polling;

// Hooked in as the program's option source: only 'NtWt' has a value, and every other option reads
// as 0.
int hostOption(unsigned key) { return key == "NtWt"_fc ? 60000 : 0; }

std::vector<std::string>& Logged() {
  static std::vector<std::string> l;
  return l;
}
void KeepLine(ModuleData*, const TString* format, const intptr_t* words) {
  TString line;
  line.SPrintf(*format, words);
  Logged().push_back(line.ToUtf8());
}
// Counts the lines that hold the text, not its occurrences; a line with the text twice counts
// once.
int CountLogged(const std::string& text) {
  int n = 0;
  for (const std::string& l : Logged()) n += l.find(text) != std::string::npos;
  return n;
}

// The owner of a connection's cipher state: which of 'nrLC' and 'nrSC' it heard.
std::vector<uint32_t>& OwnerHeard() {
  // Kept in the order of arrival, since the test cares about the sequence of loads and saves as
  // much as their number.
  static std::vector<uint32_t> heard;
  return heard;
}
intptr_t heardLoad(ModuleData*, intptr_t, intptr_t) {
  OwnerHeard().push_back("nrLC"_fc);
  return 0;
}
intptr_t heardSave(ModuleData*, intptr_t, intptr_t) {
  OwnerHeard().push_back("nrSC"_fc);
  return 0;
}

// Runs a real child process as the client, with keys and state in a temporary directory of its
// own. The server's keys are loaded in SetUp, before StartClient pairs the client with their
// fingerprint.
class MacConnTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    HostTextsInstall();
    HostRawInstall();
    // Writing to a link the client has closed then fails with an error instead of ending the test
    // process.
    signal(SIGPIPE, SIG_IGN);
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char t[] = "/tmp/macconn-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    base = t;
    mkdir((base + "/server").c_str(), 0700);
    ASSERT_EQ(NetKeysLoad(base + "/server"), 0);
    HookProgGetOption(hostOption);
    Logged().clear();
    root = NewOf(Root());
    // Must be undone in TearDown before root is disposed of, or the definition would point to a
    // module that is gone.
    Define("TRot"_fc, "ObSv"_fc, ToWord(root));
    DebugLogSet(0x807, "TRot"_fc);
    DebugLogSetWriter(KeepLine);
  }
  void TearDown() override {
    // First of all, so the disposals that follow add no lines. The connection then goes before the
    // client it talks to, and the directory last, when nothing uses it any more.
    DebugLogSetWriter(nullptr);
    if (conn) conn->send("Dspo"_fc);
    client.reset();
    HookProgGetOption(nullptr);
    Undefine("TRot"_fc, "ObSv"_fc);
    if (root) root->send("Dspo"_fc);
    std::system(("rm -rf '" + base + "'").c_str());
  }

  // Starts a simulator with options, paired with this server.
  void StartClient(std::vector<std::string> options = {}) {
    // The order matters: the client has to know this server's fingerprint before it starts, and
    // its port can be read only once it runs. The options are passed on to the child and choose
    // the faults and delays it shows.
    client = std::make_unique<MacClient>(base + "/mac", std::move(options));
    endpoint.address = "127.0.0.1";
    endpoint.fingerprint = client->Id();
    ASSERT_TRUE(client->Pair(NetServerFingerprint()));
    ASSERT_TRUE(client->Start());
    endpoint.port = client->port();
  }
  // A connection of cls (the Mac class by default) to the simulator.
  ModuleData* Connect(ClassData* cls = nullptr, int32_t version = 17, uint32_t flags = 0) {
    // The connection is the caller's: only one stored in conn is disposed of by TearDown. Set-up
    // needs no running client, and several tests use a connection without starting one.
    auto* c = FromWord<ModuleData*>((cls ? cls : gNetConnMacClass)->send("NwMU"_fc));
    NetClientRec rec;
    rec.version = version;
    rec.flags = flags;
    // The base takes a cipher state where a platform's class takes the client's record.
    if (cls == gNetConnClass) EXPECT_EQ(c->send("Setu"_fc, &endpoint, 0, 0, nullptr), 0);
    else EXPECT_EQ(c->send("Setu"_fc, &endpoint, 0, 0, &rec), 0);
    return c;
  }
  std::string Kept(const std::string& name) {
    std::string s;
    return MacReadFile(client->state() + "/" + name, &s) ? s : "<none>";
  }

  std::string base;
  ModuleData* root = nullptr;
  std::unique_ptr<MacClient> client;
  NetEndpoint endpoint;
  ModuleData* conn = nullptr;
};

// ---- The class, its set-up and the cipher state's owner

TEST_F(MacConnTest, TheMacClassIsFoundForMacClientsOnly) {
  // The third case starts with a class already found: the Mac class must leave that choice alone
  // even for a Mac client.
  const struct {
    uint32_t key;
    ClassData* before;
    ClassData* want;
  } cases[] = {
      {"nMac"_fc, nullptr, gNetConnMacClass},
      {"nWin"_fc, nullptr, nullptr},
      {"nMac"_fc, gNetConnClass, gNetConnClass},
  };
  for (const auto& c : cases) {
    // Goes in as the choice made so far and comes out as the final one, so null means that nobody
    // has answered yet.
    ClassData* found = c.before;
    TransBlock(gNetConnClass, "nFCc"_fc, &found, c.key);
    EXPECT_EQ(found, c.want);
  }
}

TEST_F(MacConnTest, SetUpGivesVersion33TheFeaturesByVersionAndTheCipherByFlags) {
  // Version 17 has the features and 16 has none; -1 counts as having them. The flag 8 alone
  // changes the cipher, from 'cypm' to 'cypn'.
  const struct {
    int32_t version;
    uint32_t flags;
    int32_t features;
    uint32_t cipher;
  } cases[] = {
      {17, 0, 224, "cypm"_fc}, {40, 8, 224, "cypn"_fc}, {16, 0, 0, "cypm"_fc}, {-1, 0, 224, "cypm"_fc},
  };
  for (const auto& c : cases) {
    ModuleData* m = Connect(gNetConnMacClass, c.version, c.flags);
    // The same for all cases: the connection does not take over the version in the client's
    // record.
    EXPECT_EQ(NetConnOf(m)->version, 33);
    EXPECT_EQ(m->send("nGFl"_fc), c.features) << c.version;
    EXPECT_EQ(NetConnOf(m)->cipher.Type(), c.cipher);
    m->send("Dspo"_fc);
  }
}

TEST_F(MacConnTest, TheOwnerLoadsTheCipherStateUnlessItWasSavedBefore) {
  ClassData* ownerClass = Subclass(Root());
  ModDefine(ownerClass, "nrLC"_fc, Hnd<heardLoad>);
  ModDefine(ownerClass, "nrSC"_fc, Hnd<heardSave>);
  ModuleData* owner = NewOf(ownerClass);
  conn = Connect();
  // Cleared after the connection is set up, so only the calls below are counted.
  OwnerHeard().clear();
  EXPECT_EQ(conn->send("nStR"_fc, owner, 7), 0);
  EXPECT_EQ(conn->send("nGtR"_fc), 7);
  EXPECT_EQ(conn->send("nSvC"_fc), 0);
  // The state was saved by the line before, so taking the owner again must save and not load:
  // loading would bring back an older state over the current one. The owner therefore hears load,
  // save, save.
  EXPECT_EQ(conn->send("nStR"_fc, owner, 8), 0);
  EXPECT_EQ(OwnerHeard(), (std::vector<uint32_t>{"nrLC"_fc, "nrSC"_fc, "nrSC"_fc}));
  // Mac OS codes are mapped, positive ones left to the base.
  EXPECT_EQ(conn->send("nMDE"_fc, -43), -1101);
  EXPECT_EQ(conn->send("nMDE"_fc, 0), 0);
  EXPECT_EQ(conn->send("nMDE"_fc, 5), 5);
  owner->send("Dspo"_fc);
}

// ---- Downloads

// Set 16850 as the host has it, on the wire: the service record and five empty entries.
std::string Set16850() {
  // The length is given because the text holds zero bytes. The last of the four, 0x21, is version
  // 33, the one the tests ask for.
  std::string s = std::string("\x02\x00\x00\x21", 4) + "RfsVol1";
  // The service record is 36 bytes, the name padded with zeros.
  s.resize(36, '\0');
  const struct {
    const char* type;
    uint16_t id;
  } entries[] = {{"Main", 10711}, {"STR#", 10710}, {"STR#", 10711}, {"STR#", 10712}, {"STR#", 10713}};
  for (const auto& e : entries) {
    // Each entry takes 12 bytes: four of type, two of id and six zeros. The id goes high byte
    // first, so 10711, or 0x29D7, is written as 29 D7. With five entries the set is 96 bytes long.
    s += e.type;
    s += char(e.id >> 8);
    s += char(e.id & 0xFF);
    s += std::string(6, '\0');
  }
  return s;
}

TEST_F(MacConnTest, AMissingServiceIsDownloadedFromItsSetAndStaysInstalled) {
  StartClient();
  // The base class does not download, so a connection of it shows whether the client has the
  // service by itself: refused here, accepted after the restart below.
  ModuleData* plain = Connect(gNetConnClass);
  const TString vol(u"RfsVol1");
  EXPECT_EQ(plain->send("nSSv"_fc, &vol, 33), kClNoService);
  conn = Connect();
  // The same request that was just refused: the Mac class downloads the set and then selects the
  // service again, and the caller sees only the final 0.
  EXPECT_EQ(conn->send("nSSv"_fc, &vol, 33), 0);
  EXPECT_EQ(Kept("sets/RfsVol1.set"), Set16850());
  EXPECT_EQ(NetConnMacOf(conn)->activity, 0u);
  EXPECT_EQ(CountLogged("different version"), 0);
  // A service of no set.
  const TString none(u"RfsNone"), lt(u"<");
  // Asks for the download directly, without a selection first. A name that no set provides gives
  // the same code as a missing service.
  EXPECT_EQ(conn->send("nwpd"_fc, &none, 33), kClNoService);
  EXPECT_EQ(conn->send("nwpd"_fc, &lt, 33), kClNoService);
  // After a restart the set is still there.
  plain->send("Dspo"_fc);
  // The plain connection is closed and the client stopped in between, so the success afterwards
  // rests on what the client kept in its state directory, not on a live link.
  EXPECT_EQ(client->Stop(), 0);
  ASSERT_TRUE(client->Start(true));
  plain = Connect(gNetConnClass);
  EXPECT_EQ(plain->send("nSSv"_fc, &vol, 33), 0);
  plain->send("Dspo"_fc);
}

TEST_F(MacConnTest, ASetOfAnotherVersionIsSentAfterOneLogLine) {
  StartClient();
  conn = Connect();
  const TString del(u"RfsDel");
  // The set carries 33 and 34 is asked for. The difference is logged once, but it does not stop
  // the download or change the answer.
  EXPECT_EQ(conn->send("nSSv"_fc, &del, 34), 0);
  EXPECT_EQ(CountLogged("ncmcPorloDLTask: DLS resource has different version, 33 (expected 34)"), 1);
  EXPECT_TRUE(MacSetInstalled(client->state(), "RfsDel"));
}

TEST_F(MacConnTest, AnAbsentLoaderStartsNoSecondDownload) {
  StartClient({"--absent", "Porlo"});
  conn = Connect();
  const TString vol(u"RfsVol1");
  // Taken before the request, so the lines counted later belong to this download only.
  const size_t mark = client->Mark();
  EXPECT_EQ(conn->send("nSSv"_fc, &vol, 33), kClNoService);
  EXPECT_EQ(NetConnMacOf(conn)->activity, 0u);
  // The open of "Porlo" and its selection, during the one download: no more, counted
  // once the link has ended and the client has said all it will.
  conn->send("Dspo"_fc);
  conn = nullptr;
  EXPECT_NE(client->WaitLine("ended: the server ended the link", mark), "");
  EXPECT_EQ(client->CountSince(mark, "asked for the service \"Porlo\""), 2);
  EXPECT_FALSE(MacSetInstalled(client->state(), "RfsVol1"));
}

TEST_F(MacConnTest, ASettingStillRefusedAfterTheDownloadIsAnswered) {
  StartClient({"--absent", "RfsVol1"});
  conn = Connect();
  const TString vol(u"RfsVol1");
  // The set arrives, but this client goes on refusing the service. The second refusal is final and
  // is passed on, and no further download is tried.
  EXPECT_EQ(conn->send("nSSv"_fc, &vol, 33), kClNoService);
  EXPECT_TRUE(MacSetInstalled(client->state(), "RfsVol1"));
}

TEST_F(MacConnTest, TheLinkCipherStaysIdleDuringADownloadOnly) {
  conn = Connect();
  // Only a switch-off during a download stays from the base.
  const struct {
    // The activity is set by hand, so the rule can be tried without a client. Row one is the
    // exception: the switch-off is answered with 0, yet cipherOn stays 1. During an update the
    // same call does switch it off.
    uint32_t activity;
    intptr_t on;
    int32_t before, after;
  } cases[] = {
      {kNetMacDownload, 0, 1, 1},
      {kNetMacDownload, 1, 0, 1},
      {0, 0, 1, 0},
      {kNetMacUpdate, 0, 1, 0},
  };
  for (const auto& c : cases) {
    NetConnMacOf(conn)->activity = c.activity;
    NetConnOf(conn)->cipherOn = c.before;
    EXPECT_EQ(conn->send("nCry"_fc, c.on), 0);
    EXPECT_EQ(NetConnOf(conn)->cipherOn, c.after) << c.activity << " " << c.on;
  }
  // The connection is still to be disposed of in TearDown, and no update is really running.
  NetConnMacOf(conn)->activity = 0;
}

// A Mac OS code the client ends a command or call with reaches the caller
// mapped; the connection is left as it was.
TEST_F(MacConnTest, TheClientsCodesReachTheCallerMapped) {
  const std::string path = base + "/update.ruf";
  {
    std::string f = "Ruf." + std::string("\x01\x02\x01\x02\0\0\0\x02MKit", 12);
    // The header takes 64 bytes and the two index entries 128 each. They stay zero, so both the
    // code and the information are empty and the file is valid without any content.
    f.resize(64 + 256, '\0');
    std::ofstream(path, std::ios::binary) << f;
  }
  const TString where = TString::FromUtf8(path), vol(u"RfsVol1"), text(u"soon");
  // Both start at 9, a value no failed call should leave: the loop expects 0 in them, which shows
  // that the call clears its result on failure.
  int32_t speed = 9;
  uint32_t deferral = 9;
  // Each row names the command or call the client is told to fail, and the request that reaches
  // it. The speed test appears twice because it can fail at either of two calls.
  const struct {
    const char* call;
    std::function<intptr_t(ModuleData*)> run;
    int32_t* speedOut;
    uint32_t* deferralOut;
  } cases[] = {
      {"Dowl", [&](ModuleData* c) { return c->send("nSSv"_fc, &vol, 33); }, nullptr, nullptr},
      {"UpNb", [&](ModuleData* c) { return c->send("nUpR"_fc, &where); }, nullptr, nullptr},
      {"GTmg", [&](ModuleData* c) { return c->send("nSpd"_fc, &speed, 5); }, &speed, nullptr},
      {"TxPt", [&](ModuleData* c) { return c->send("nSpd"_fc, &speed, 5); }, &speed, nullptr},
      {"CnDn", [&](ModuleData* c) { return c->send("nCdw"_fc, 1, &text, nullptr); }, nullptr, nullptr},
      {"Defs", [&](ModuleData* c) { return c->send("nDfS"_fc, 30); }, nullptr, nullptr},
      {"Defr", [&](ModuleData* c) { return c->send("nDfG"_fc, &deferral); }, nullptr, &deferral},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    StartClient({"--fail", std::string(c.call) + "=-43"});
    conn = Connect();
    speed = 9;
    deferral = 9;
    // Mac OS code -43 comes out as -1101, the same mapping 'nMDE' gives when it is asked directly.
    EXPECT_EQ(c.run(conn), -1101);
    EXPECT_EQ(NetConnMacOf(conn)->activity, 0u);
    // A failed call must give back the reservation it took, or the connection would stay held.
    EXPECT_EQ(NetReservationDepth(conn), 0);
    if (c.speedOut) {
      EXPECT_EQ(*c.speedOut, 0);
    }
    if (c.deferralOut) {
      EXPECT_EQ(*c.deferralOut, 0u);
    }
    // The connection is closed and the client stopped before the next round starts another client
    // with a different fault.
    conn->send("Dspo"_fc);
    conn = nullptr;
    EXPECT_EQ(client->Stop(), 0);
  }
}

// ---- Updates

std::string BE32(uint32_t v) {
  std::string s(4, '\0');
  hostio::PutBE32(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}
// An update file: header, the two index entries, the code and the information.
std::string UpdateFile(const std::string& code, const std::string& info, uint32_t tag = "Ruf."_fc,
                       uint32_t platform = "MKit"_fc, uint32_t count = 2, int32_t infoCount = -1) {
  // A negative infoCount stands for the true size of info. Another value lets the index promise
  // more than the file holds, for the case where the information is cut short.
  std::string f = BE32(tag) + std::string("\x01\x02\x01\x02", 4) + BE32(count) + BE32(platform);
  f.resize(64, '\0');
  std::string entry(128, '\0');
  // replace changes entry itself and returns it, so the second line writes over the same four
  // bytes and the second entry differs from the first only in its size.
  f += entry.replace(16, 4, BE32(uint32_t(code.size())));
  f += entry.replace(16, 4, BE32(infoCount < 0 ? uint32_t(info.size()) : uint32_t(infoCount)));
  return f + code + info;
}

TEST_F(MacConnTest, UpdatesArriveByteExactOrAreRefusedWithTheirCode) {
  StartClient();
  conn = Connect();
  std::string code(200000, '\0');
  // The i / 251 part keeps the pattern from repeating every 256 bytes: index 0 gives 0 and index
  // 256 gives 1. A block that is lost, doubled or swapped therefore shows in the comparison.
  for (size_t i = 0; i < code.size(); ++i) code[i] = char(i * 7 + i / 251);
  // Exactly the largest information accepted; one byte more, 4097, is the refused case below.
  const std::string info(4096, 'i');
  // The short cases are cut by the layout: 40 bytes end inside the 64-byte header, 100 inside the
  // first index entry and 5000 inside the code. One connection serves all the rows, so a refused
  // file must leave it fit for the next.
  const struct {
    const char* name;
    std::string file;
    intptr_t want;
    const char* line;
  } cases[] = {
      {"whole", UpdateFile(code, info), 0, nullptr},
      {"no code", UpdateFile("", "short info"), 0, nullptr},
      {"wrong tag", UpdateFile(code, info, "Ruq."_fc), kErrPersistWrongTag, "incorrect header, platform MKit"},
      {"wrong platform", UpdateFile(code, info, "Ruf."_fc, "WWrn"_fc), kErrPersistWrongTag,
       "incorrect header, platform WWrn"},
      {"wrong count", UpdateFile(code, info, "Ruf."_fc, "MKit"_fc, 3), kErrPersistWrongTag, "incorrect header"},
      {"info too large", UpdateFile(code, info + "i"), kErrMacInfoTooLarge, "Mac info too large (4097)"},
      {"short header", UpdateFile(code, info).substr(0, 40), -1, "can't read header from"},
      {"short index", UpdateFile(code, info).substr(0, 100), -1, "can't get index from"},
      {"short code", UpdateFile(code, info).substr(0, 5000), -1, "can't read \""},
      {"short info", UpdateFile(code, "abc", "Ruf."_fc, "MKit"_fc, 2, 10), -1, "can't read info for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = base + "/update.ruf";
    std::ofstream(path, std::ios::binary) << c.file;
    // Each line is counted once per case, so lines of earlier cases must go.
    Logged().clear();
    const TString where = TString::FromUtf8(path);
    EXPECT_EQ(conn->send("nUpR"_fc, &where), c.want);
    if (c.line) {
      EXPECT_EQ(CountLogged(c.line), 1);
    }
    if (c.want == 0) {
      // 320 is the 64-byte header and two entries of 128. What follows is the code and then the
      // information, the same order in which the two kept files are joined below.
      const std::string kept = c.file.substr(320);
      EXPECT_EQ(Kept("update/code") + Kept("update/info"), kept);
    }
    EXPECT_EQ(NetConnMacOf(conn)->activity, 0u);
    EXPECT_EQ(NetReservationDepth(conn), 0);
  }
  const TString missing = TString::FromUtf8(base + "/none.ruf");
  EXPECT_EQ(conn->send("nUpR"_fc, &missing), kErrNotFound);
  EXPECT_EQ(CountLogged("can't open"), 1);
}

TEST_F(MacConnTest, TheResponderTakesMacUpdateFilesOnly) {
  EXPECT_NE(gNetRespMacClass, nullptr);
  ModuleData* resp = NewOf(gNetRespMacClass);
  // Only the platform is judged here: the one of Mac update files is taken, another is refused
  // with the code a wrong header gets.
  EXPECT_EQ(resp->send("nTus"_fc, 0, 0, "MKit"_fc), 0);
  EXPECT_EQ(resp->send("nTus"_fc, 0, 0, "WWrn"_fc), kErrPersistWrongTag);
  resp->send("Dspo"_fc);
}

// ---- Speed test, countdown, deferral

TEST_F(MacConnTest, TheSpeedTestsArithmetic) {
  // Times over three times apart: the smaller one.
  EXPECT_EQ(NetMacPickTime(10, 40), 10u);
  EXPECT_EQ(NetMacPickTime(40, 10), 10u);
  EXPECT_EQ(NetMacPickTime(10, 30), 20u);
  EXPECT_EQ(NetMacPickTime(0, 0), 0u);
  // A fast link ends at the 2 MB cap; a slow first step ends at once.
  const struct {
    // The two times the fake step reports, then the wanted number of steps, the size of the last
    // one and the speed. A steps of 0 means the number is not checked, and a speed of -1 that the
    // run must fail because no time was measured.
    uint32_t tc, ts;
    int steps;
    int32_t size, speed;
  } runs[] = {
      {1, 1, 0, kNetMacMaxTestSize, kNetMacMaxTestSize * 1000 / 1 / 1024},
      {150, 160, 1, 1024, (1024 * 1000 / 155 + 512) / 1024},
      {0, 0, 0, kNetMacMaxTestSize, -1},
  };
  for (const auto& r : runs) {
    int32_t last = 0;
    // Reports the row's times whatever the size, and remembers that size, so the run's last step
    // can be checked afterwards.
    auto step = [&](int32_t size, uint32_t* tc, uint32_t* ts) {
      last = size;
      *tc = r.tc;
      *ts = r.ts;
      return 0;
    };
    int32_t speed = 0;
    int steps = 0;
    const int result = NetMacSpeedRun(step, &speed, &steps);
    EXPECT_EQ(last, r.size);
    if (r.speed < 0) {
      EXPECT_EQ(result, -1);
    } else {
      EXPECT_EQ(result, 0);
      if (r.steps) {
        EXPECT_EQ(steps, r.steps);
      }
      // Bytes per second, then rounded to the nearest KB. For the slow row the time is the mean of
      // 150 and 160, so 1,024,000 / 155 is 6606, and with 512 added and divided by 1024 it gives
      // 6.
      EXPECT_EQ(speed, (int64_t(r.size) * 1000 / NetMacPickTime(r.tc, r.ts) + 512) / 1024);
    }
  }
  // Each step grows by at least a fifth and never past the cap.
  EXPECT_EQ(NetMacNextSize(1024, 90, 0, 0, 0, 0), 1228);
  // A 5 ms step leads to ten times the size, while the 50 ms one below leads to twice the size.
  EXPECT_EQ(NetMacNextSize(1024, 5, 0, 0, 0, 0), 10240);
  // Ten times 2,000,000 would be far beyond the cap, so the cap itself is the answer.
  EXPECT_EQ(NetMacNextSize(2000000, 5, 0, 0, 0, 0), kNetMacMaxTestSize);
  EXPECT_EQ(NetMacNextSize(1024, 50, 0, 0, 0, 0), 2048);
}

TEST_F(MacConnTest, TheSpeedTestOnLoopbackGivesASpeed) {
  // A few milliseconds a step, so that no step of a fast machine times 0 ms.
  StartClient({"--delay", "TxPt=5"});
  conn = Connect();
  int32_t speed = 0;
  ASSERT_EQ(conn->send("nSpd"_fc, &speed, 5), 0);
  EXPECT_GT(speed, 0);
  // The result is given to the caller and also kept in the connection.
  EXPECT_EQ(NetConnOf(conn)->speed, speed);
  // The first step is 1024 bytes, and that size is logged only once because every later step is
  // larger.
  EXPECT_EQ(CountLogged("ncmcSpeed: 1,024 bytes"), 1);
  // The set of the countdown service came first, of the version the connection names.
  EXPECT_TRUE(MacSetInstalled(client->state(), "RfsCountdown"));
  EXPECT_EQ(CountLogged("different version"), 0);
  EXPECT_EQ(NetReservationDepth(conn), 0);
}

TEST_F(MacConnTest, ASlowClientStopsTheSpeedTestAfterOneStep) {
  StartClient({"--delay", "TxPt=150"});
  conn = Connect();
  int32_t speed = 0;
  ASSERT_EQ(conn->send("nSpd"_fc, &speed, 5), 0);
  EXPECT_EQ(CountLogged("ncmcSpeed:"), 1);
  EXPECT_GE(speed, 1);
  // 1024 bytes in 150 ms are about 6.7 KB a second, which rounds to 7; a slower machine only
  // lowers it.
  EXPECT_LE(speed, 7);  // 1024 bytes in at least 150 ms
}

TEST_F(MacConnTest, ADamagedTimingEndsTheSpeedTestWithAnError) {
  StartClient({"--damage", "GTmg"});
  conn = Connect();
  // Not zero, so the check below proves that the call cleared it. The error must also give back
  // the reservation.
  int32_t speed = 9;
  EXPECT_EQ(conn->send("nSpd"_fc, &speed, 5), kClProtocol);
  EXPECT_EQ(speed, 0);
  EXPECT_EQ(NetReservationDepth(conn), 0);
}

TEST_F(MacConnTest, ACountdownIsSentUnlessItHasNoValueOrIsForbidden) {
  StartClient();
  conn = Connect();
  ModuleData* progress = NewOf(windisk_test::ProgressClass());
  Polling().polls = 0;
  // So high that the progress does not stop the first countdowns; it is lowered further down for
  // the one that has to be stopped.
  Polling().from = 1 << 30;
  const TString message(TString::FromUtf8("Backup\r\nnow " + std::string(300, 'x')));
  size_t mark = client->Mark();
  EXPECT_EQ(conn->send("nCdw"_fc, 1, &message, progress), 0);
  const std::string line = client->WaitLine("a backup by the server begins in 1 seconds: ", mark);
  // Line ends become the Mac's; the message is cut to 250 bytes.
  const std::string text = line.substr(line.find("seconds: ") + 9);
  // The line end of two characters becomes one, shown as a space in the client's line, so the
  // start takes 11 characters and 239 of the 300 x's fit into the 250.
  EXPECT_EQ(text, "Backup now " + std::string(250 - 11, 'x'));
  EXPECT_NE(client->WaitLine("the countdown ran out", mark), "");
  // The progress belongs to the caller, so the connection must not hold on to it once the
  // countdown is over.
  EXPECT_EQ(NetConnMacOf(conn)->countdownProgress, nullptr);
  mark = client->Mark();
  EXPECT_EQ(conn->send("nCdw"_fc, 0, &message, progress), 0);
  const intptr_t flags = conn->send("nGFl"_fc);
  // Added to the flags the connection already has. They are put back two lines on, since the last
  // countdown has to be sent.
  conn->send("nSFt"_fc, flags | kNetMacNoCountdown, 0);
  EXPECT_EQ(conn->send("nCdw"_fc, 5, &message, progress), 0);
  conn->send("nSFt"_fc, flags, 0);
  // A command the client answers. Once it is back, the client has dealt with whatever was sent
  // before it, so the missing line below means that no countdown was sent.
  EXPECT_EQ(conn->send("nDfS"_fc, 0), 0);
  EXPECT_TRUE(client->NoLineSince(mark, "begins in"));
  // A stop from the progress aborts the connection with its code.
  Polling().from = 3;
  Polling().code = kNetCancelled;
  mark = client->Mark();
  // Ten minutes, far longer than the test runs: the call can only return this soon because the
  // progress stopped it. The stop is kept as the connection's abort code, and the client is told
  // as well.
  EXPECT_EQ(conn->send("nCdw"_fc, 600, &message, progress), kNetCancelled);
  EXPECT_EQ(NetConnOf(conn)->abortCode, kNetCancelled);
  EXPECT_NE(client->WaitLine("the countdown was stopped by the server", mark), "");
  EXPECT_EQ(CountLogged("ncmcSoccTimer: countdown terminated by progress"), 1);
  progress->send("Dspo"_fc);
}

TEST_F(MacConnTest, TheDeferralIsSetAndReadBack) {
  StartClient();
  conn = Connect();
  // Setting succeeds for all five values, but 2 and 0x52 read back as 0, just like 0 itself.
  const struct {
    uint32_t set, read;
  } cases[] = {{30, 30}, {0x12345671, 0x12345671}, {2, 0}, {0x52, 0}, {0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(conn->send("nDfS"_fc, c.set), 0);
    // Starts at 9 so that a wanted 0 must have been written by the call.
    uint32_t got = 9;
    EXPECT_EQ(conn->send("nDfG"_fc, &got), 0);
    EXPECT_EQ(got, c.read) << c.set;
  }
}

TEST_F(MacConnTest, ADamagedDeferralReplyIsAnError) {
  StartClient({"--damage", "Defr"});
  conn = Connect();
  uint32_t got = 9;
  EXPECT_EQ(conn->send("nDfG"_fc, &got), kClProtocol);
  // A reply that cannot be read leaves no old value behind: the caller gets 0 along with the
  // error.
  EXPECT_EQ(got, 0u);
}

}  // namespace
