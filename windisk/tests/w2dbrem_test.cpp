// The client database controller under the item, against the tests' clientd
// and its transaction program over the stand-in backup libraries: COM+ saved and
// restored live on the client, and an offline directory named at its start.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "steward/tests/stewardrun.h"
#include "vrem_fixture.h"
#include "windisk/w2kdb.h"

namespace {

using hostio::TPCFolderLoc;

// Kept apart from the fixture so that the plain handler functions can reach it; SetUp empties it
// for each test.
std::vector<std::string>& RemErrors() {
  static std::vector<std::string> e;
  return e;
}
// Turns the message into text while its arguments are still valid, then answers 0. Unused words of
// the array are zero.
intptr_t rxError(ModuleData*, intptr_t, const TString* format, intptr_t a, intptr_t b, intptr_t c) {
  TString text;
  const intptr_t words[kMsgWords] = {a, b, c};
  text.SPrintf(*format, words);
  RemErrors().push_back(text.ToUtf8());
  return 0;
}
intptr_t rxQuiet(ModuleData*) { return 0; }
// Built once and shared by the tests. Just EnEf is kept, so RemErrors() being empty means no error
// was told, not that nothing was logged.
ClassData* RemExecClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "EnEf"_fc, Hnd<rxError>);
    ModDefine(c, "EnLf"_fc, Hnd<rxQuiet>);
    ModDefine(c, "EnPb"_fc, Hnd<rxQuiet>);
    return c;
  }();
  return cls;
}

class Win2DbRemTest : public vrem_test::VRemTest {
 protected:
  void SetUp() override {
    // The process id keeps test runs side by side from writing to one file. A leftover of the same
    // name is removed, because an empty file is read as no calls made.
    calls_ = ::testing::TempDir() + "w2dbrem-calls-" + std::to_string(getpid()) + ".log";
    std::remove(calls_.c_str());
    // Both variables have to be set before the base SetUp, since a process gets its environment
    // when it is started and later changes here would not reach it.
    setenv("KESTRUM_FAKEDB_CALLS", calls_.c_str(), 1);
    if (Offline()) setenv("KESTRUM_FAKEDB_ONLINE", "0", 1);
    VRemTest::SetUp();
    RemErrors().clear();
    execution = NewOf(RemExecClass());
    Define("TFrt"_fc, "DExc"_fc, ToWord(execution));
    ASSERT_EQ(mkdir((vol_ + "/dest").c_str(), 0755), 0);
  }
  void TearDown() override {
    Undefine("TFrt"_fc, "DExc"_fc);
    if (execution) execution->send("Dspo"_fc);
    VRemTest::TearDown();
    // Unset after the base has shut down, so that a later test in this process does not inherit an
    // offline directory or an old call file.
    unsetenv("KESTRUM_FAKEDB_CALLS");
    unsetenv("KESTRUM_FAKEDB_ONLINE");
    std::remove(calls_.c_str());
  }
  virtual bool Offline() const { return false; }
  static TPCFolderLoc Folder(const char16_t* path) {
    TPCFolderLoc f;
    hostio::TPCString p(path);
    f.SetPath(&p);
    return f;
  }
  // The object is put on the made list, not disposed of by the test, which lets a test write
  // Controller(4) directly among the arguments of a message.
  ModuleData* Controller(int kind) {
    auto* c = FromWord<ModuleData*>(SpineLookup(kWin2DbRemSig)->send("New "_fc));
    EXPECT_EQ(c->send("Setu"_fc, conn, nullptr, 0, 5, static_cast<const hostio::TWinDisk*>(nullptr),
                      static_cast<const hostio::TPCFolderLoc*>(nullptr), kind),
              0);
    made.push_back(c);
    return c;
  }
  ModuleData* Item() {
    auto* item = FromWord<ModuleData*>(SpineLookup(kWin2DbSig)->send("New "_fc));
    EXPECT_EQ(item->send("Setu"_fc), 0);
    made.push_back(item);
    return item;
  }
  // Opens the file anew each time, so it shows the calls made up to now. A file that does not
  // exist gives an empty string, which is how a test sees that no library call took place.
  std::string Calls() const {
    std::ifstream in(calls_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  ModuleData* execution = nullptr;
  std::string calls_;
};

TEST_F(Win2DbRemTest, ComSavedAndRestoredOnTheClient) {
  const TPCFolderLoc dest = Folder(u"T:\\dest");
  ASSERT_EQ(Item()->send("WdBa"_fc, 4, Controller(4), &dest), 0);
  EXPECT_EQ(Get("dest/KstComRg/KstRegDb.dat"), "COM+ REGDB");
  EXPECT_TRUE(Exists("dest/KstComRg/KstComRg.dat"));
  EXPECT_TRUE(RemErrors().empty());

  int32_t restart = 0;
  // S: is the client's drive: S:\windows is the windows folder inside client->folder(). The backup
  // itself stays on T:, on this side.
  const TPCFolderLoc to = Folder(u"S:");
  ASSERT_EQ(Item()->send("WdRe"_fc, 4, 3, Controller(4), &dest, &to, &restart, 0), 0);
  EXPECT_NE(Calls().find("RestoreREGDB"), std::string::npos) << Calls();
  EXPECT_EQ(restart, 1);
  EXPECT_TRUE(RemErrors().empty());
}

// While a hive swap waits for the next start the client's restore is left in
// its work folder, which the helper service's pass ("steward -a") completes.
TEST_F(Win2DbRemTest, ComRestoreLeftForTheHelperPass) {
  const TPCFolderLoc dest = Folder(u"T:\\dest");
  ASSERT_EQ(Item()->send("WdBa"_fc, 4, Controller(4), &dest), 0);
  const std::string windows = client->folder() + "/windows";
  // The file is empty, so its mere presence is what holds the restore back. The temporary stream
  // closes it at the end of the statement, before the restore starts.
  std::ofstream(windows + "/KstRgRst.ini").flush();
  int32_t restart = 0;
  const TPCFolderLoc to = Folder(u"S:");
  ASSERT_EQ(Item()->send("WdRe"_fc, 4, 3, Controller(4), &dest, &to, &restart, 0), 0);
  // The restore answered 0 and asks for a restart, yet the library was not called: the saved bytes
  // merely lie in ComRegBk.
  EXPECT_EQ(Calls(), "");
  EXPECT_EQ(StewardSlurp(windows + "/ComRegBk/KstRegDb.dat"), "COM+ REGDB");
  const std::string dir = base_ + "/steward";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  StewardPass({dir, client->folder(), calls_}, "System configuration restored, please reboot the computer.");
  // Compared whole, so the pass must make this one call and no other. The work folder has to be
  // gone afterwards, or a later pass would find it again.
  EXPECT_EQ(Calls(), "RestoreREGDB\tS:\\windows\\ComRegBk\\KstRegDb.dat\n");
  struct stat st;
  EXPECT_NE(stat((windows + "/ComRegBk").c_str(), &st), 0);
}

// A reply longer than the reply buffer is refused, never copied past it.
TEST_F(Win2DbRemTest, AReplyPastTheBufferIsRefused) {
  ModuleData* controller = Controller(4);
  // Fetching has to begin first, as the transaction read in the next line belongs to it.
  ASSERT_EQ(controller->send("WFet"_fc, Item()), 0);
  ModuleData* tran = VRemTrackOf(controller)->transaction;
  ASSERT_NE(tran, nullptr);
  std::vector<uint8_t> big(32769, 0xAB);
  // Hands the reply to the controller directly, as if the transaction had delivered it. The
  // refusal shows in the next request, WGOS, which answers kVRemBadReply.
  controller->send("nTAv"_fc, tran, nullptr, "WOsi"_fc, big.data(), int32_t(big.size()));
  TPCFolderLoc windows;
  EXPECT_EQ(controller->send("WGOS"_fc, &windows), kVRemBadReply);
  controller->send("WFet"_fc, 0);
}

class Win2DbRemOfflineTest : public Win2DbRemTest {
 protected:
  // Read by the base class in SetUp, when the object is complete, so this override is the one that
  // counts.
  bool Offline() const override { return true; }
};

TEST_F(Win2DbRemOfflineTest, AnOfflineDirectoryEndsTheBackupAtItsStart) {
  const TPCFolderLoc dest = Folder(u"T:\\dest");
  EXPECT_EQ(Item()->send("WdBa"_fc, 1, Controller(1), &dest), kW2dbOffline);
  // Has to stop the test on failure, because the next line reads the first entry.
  ASSERT_EQ(RemErrors().size(), 1u);
  EXPECT_NE(RemErrors()[0].find("Active Directory is offline"), std::string::npos) << RemErrors()[0];
  EXPECT_FALSE(Exists("dest/KstActDr"));
}

}  // namespace
