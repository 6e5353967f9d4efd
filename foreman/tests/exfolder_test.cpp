// The execution state folder in the application's folder, and the client
// connections of an execution over the network stand-in.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "exec_fixture.h"
#include "network/network.h"
#include "spine/progstate.h"
#include "windows/winfiles.h"

using exec_fixture::J;
using exec_fixture::Mode;
using hostio::TPCFolderLoc;
namespace fs = std::filesystem;

namespace {

// What the stand-ins heard and what they answer; guarded by mu.
struct World {
  std::mutex mu;
  std::vector<std::string> heard;
  // Counted up before use, so the first subvolume of a test is 41.
  int32_t nextSub = 40;
  std::vector<int32_t> speeds;  // the measures, in turn; -1 fails
  size_t speedAt = 0;
  std::map<uint32_t, int32_t> options;  // the script's 'OSht' options
  bool reserveOk = false;               // connections of the reserving class
  // Filled by pOpen and emptied by pClose, which disposes of the connection.
  std::map<int32_t, ModuleData*> open;  // refnum to opened connection

  // Takes mu itself, and std::mutex is not recursive: a caller that already holds mu must push to
  // heard directly, as pMessage does.
  void Heard(const std::string& s) {
    std::lock_guard<std::mutex> g(mu);
    heard.push_back(s);
  }
};
World& W() {
  static World w;
  return w;
}

std::string Utf8(const hostio::TPCString& s) { return TString(s.Data(), size_t(s.Length())).ToUtf8(); }

// The local station 'PPR1'.
intptr_t lVpCS(ModuleData*, const TPCFolderLoc* folder) {
  // Heard has to return before the guard below takes the same mutex.
  W().Heard("VpCS " + Utf8(folder->Path()));
  std::lock_guard<std::mutex> g(W().mu);
  return ++W().nextSub;
}
intptr_t lVpEI(ModuleData*, const TPCFolderLoc* folder) {
  W().Heard("VpEI " + Utf8(folder->Path()));
  return 0;
}

// Holds the connection class whose "nRsv" succeeds. SetUp fills it once, and pOpen picks it when
// reserveOk is set.
ClassData*& ReservingConn() {
  static ClassData* c = nullptr;
  return c;
}
intptr_t cReserve(ModuleData*, ModuleData*, const TString*, int32_t mode) {
  W().Heard("nRsv " + std::to_string(mode));
  return 0;
}

// The provider controller 'PRO1'.
intptr_t pOpen(ModuleData*, int32_t ref, ModuleData** out, int32_t) {
  W().Heard("PInO " + std::to_string(ref));
  *out = NewOf(W().reserveOk ? ReservingConn() : gNetConnClass);
  std::lock_guard<std::mutex> g(W().mu);
  W().open[ref] = *out;
  return 0;
}
// Takes the connection out of the map under the lock but disposes of it after the lock is
// released, so the disposal never runs with mu held. An unknown refnum yields null from operator[]
// and is erased again, so nothing is sent.
intptr_t pClose(ModuleData*, int32_t ref) {
  W().Heard("PInC " + std::to_string(ref));
  ModuleData* conn = nullptr;
  {
    std::lock_guard<std::mutex> g(W().mu);
    conn = W().open[ref];
    W().open.erase(ref);
  }
  if (conn) conn->send("Dspo"_fc);
  return 0;
}
intptr_t pForget(ModuleData*, int32_t ref, int32_t) {
  W().Heard("PFog " + std::to_string(ref));
  return 0;
}
intptr_t pName(ModuleData*, int32_t ref, TString* out, int32_t) {
  *out = TString::FromUtf8("client" + std::to_string(ref));
  return 0;
}
// Answers only the speed measure and gives -833 for other selectors. Each call uses up one entry
// of speeds; a negative entry fails with kNetNoClient and leaves *speed untouched, and past the
// end the speed is 0.
intptr_t pMessage(ModuleData*, uint32_t sel, int32_t, int32_t* speed, ModuleData*) {
  if (sel != "nSpd"_fc) return -833;
  std::lock_guard<std::mutex> g(W().mu);
  const int32_t s = W().speedAt < W().speeds.size() ? W().speeds[W().speedAt++] : 0;
  W().heard.push_back("nSpd");
  if (s < 0) return kNetNoClient;
  *speed = s;
  return 0;
}

// The scripts 'SCRS': script 9 of an immediate type with the options of the world.
intptr_t sName(ModuleData*, int32_t, TString* out) {
  *out = TString(u"Nightly");
  return 0;
}
intptr_t sOne(ModuleData*) { return 1; }
// An option that the test did not set reads as 0.
intptr_t sOption(ModuleData*, int32_t, uint32_t, uint32_t key, int32_t* out) {
  std::lock_guard<std::mutex> g(W().mu);
  *out = W().options.count(key) ? W().options[key] : 0;
  return 0;
}

// Made anew by SetUp for each test and handed out by stModule under their four-letter keys.
ModuleData *gLocal, *gPro, *gScripts;
intptr_t stModule(ModuleData*, uint32_t key) {
  return ToWord(key == "PPR1"_fc ? gLocal : key == "PRO1"_fc ? gPro : key == "SCRS"_fc ? gScripts : nullptr);
}

ClassData* MakeClass(std::initializer_list<std::pair<uint32_t, Handler>> handlers) {
  ClassData* cls = Subclass(Root());
  for (auto& h : handlers) ModDefine(cls, h.first, h.second);
  return cls;
}

class ExecFolderTest : public ExecTest {
 protected:
  std::string base;  // the folder of the test drive T:
  std::string state;  // KstExec.dir there, as a Linux path

  void SetUp() override {
    ExecTest::SetUp();
    // The classes are made once and kept for later tests; only the modules made from them are new
    // each time.
    static ClassData *storeCls, *localCls, *proCls, *scriptsCls;
    if (!storeCls) {
      storeCls = MakeClass({{"TSDT"_fc, Hnd<exec_fixture::tType>}, {"TSGM"_fc, Hnd<stModule>}});
      localCls = MakeClass({{"VpCS"_fc, Hnd<lVpCS>}, {"VpEI"_fc, Hnd<lVpEI>}});
      proCls = MakeClass({{"PInO"_fc, Hnd<pOpen>},
                          {"PInC"_fc, Hnd<pClose>},
                          {"PFog"_fc, Hnd<pForget>},
                          {"PGNm"_fc, Hnd<pName>},
                          {"PoMg"_fc, Hnd<pMessage>}});
      scriptsCls = MakeClass({{"CSNm"_fc, Hnd<sName>}, {"STIn"_fc, Hnd<sOne>}, {"SGtO"_fc, Hnd<sOption>}});
      ReservingConn() = Subclass(gNetConnClass);
      ModDefine(ReservingConn(), "nRsv"_fc, Hnd<cReserve>);
    }
    gLocal = FromWord<ModuleData*>(localCls->send("NwMU"_fc));
    gPro = FromWord<ModuleData*>(proCls->send("NwMU"_fc));
    gScripts = FromWord<ModuleData*>(scriptsCls->send("NwMU"_fc));
    // The base fixture's store is disposed of and replaced by one that also answers "TSGM", which
    // is how an execution reaches the three modules above.
    store->send("Dspo"_fc);
    store = FromWord<ModuleData*>(storeCls->send("NwMU"_fc));
    {
      // The world is shared by all tests here, so leftovers would show up in the next one.
      // Resetting nextSub makes refnums 41 and 42 predictable.
      std::lock_guard<std::mutex> g(W().mu);
      W().heard.clear();
      W().nextSub = 40;
      W().speeds.clear();
      W().speedAt = 0;
      W().options.clear();
      W().reserveOk = false;
    }
    std::string tmpl = (fs::temp_directory_path() / "kst_exf_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the real path only after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base = tmpl;
    fs::create_directory(base + "/app");
    state = base + "/app/KstExec.dir";
    WinDrivesClear();
    WinDrive t;
    t.root = u"T:";
    t.folder = base;
    ASSERT_TRUE(WinMapDrive(t));
    // The same folder under both its names: the code under test reports T:\app paths, while the
    // tests look at the disk through base.
    SPSetAppFolder(TString::FromUtf8(base + "/app"), u"T:\\app");
  }
  void TearDown() override {
    SPSetAppFolder(TString(), TString());
    WinDrivesClear();
    std::error_code ec;
    // The error_code form doesn't throw, so the rest of the teardown runs even if something can't
    // be removed.
    fs::remove_all(base, ec);
    ExecTest::TearDown();
    // Disposed of after the base teardown, because the store refers to these modules through
    // stModule.
    for (ModuleData* m : {gLocal, gPro, gScripts}) m->send("Dspo"_fc);
  }
  std::vector<std::string> Heard() {
    std::lock_guard<std::mutex> g(W().mu);
    return W().heard;
  }
  // Unlike Local, sets the execution up with script 9, so that the options in World apply to it.
  // The caller ends it with "Dspo".
  ModuleData* Scripted() {
    auto* e = FromWord<ModuleData*>(exec_fixture::TestCls()->send("New "_fc));
    e->send("Setu"_fc, store, 9, 0);
    return e;
  }
};

TEST_F(ExecFolderTest, TwoRunsAtOnceKeepSeparateFolders) {
  ASSERT_TRUE(StartTwoAtTheGate(Mode::Folder));
  // Each its own folder and subvolume, in either order: "folder <path> <refnum> <result>".
  std::set<std::string> made, refs;
  for (const std::string& l : Lines()) {
    if (!l.starts_with("folder ")) continue;
    std::istringstream in(l.substr(7));
    std::string path, ref, result;
    in >> path >> ref >> result;
    made.insert(path);
    refs.insert(ref);
    EXPECT_EQ(result, "0") << l;
  }
  EXPECT_EQ(made, (std::set<std::string>{"T:\\app\\KstExec.dir\\Exec", "T:\\app\\KstExec.dir\\Exec-1"}));
  EXPECT_EQ(refs, (std::set<std::string>{"41", "42"}));
  EXPECT_TRUE(fs::is_directory(state + "/Exec"));
  EXPECT_TRUE(fs::is_directory(state + "/Exec-1"));
  OpenGate();
  ASSERT_TRUE(WaitDisposed(2));
  // Each run removes its own folder, but KstExec.dir itself stays for later runs.
  EXPECT_TRUE(fs::is_directory(state));
  EXPECT_TRUE(fs::is_empty(state));
  // A multiset, so a subvolume forgotten twice would show; a set would hide it.
  std::multiset<std::string> forgotten;
  for (const std::string& h : Heard())
    if (h.starts_with("PFog")) forgotten.insert(h);
  EXPECT_EQ(forgotten, (std::multiset<std::string>{"PFog 41", "PFog 42"}));
}

TEST_F(ExecFolderTest, EachRunDeletesOnlyItsOwnFolder) {
  ModuleData* a = Local();
  ModuleData* b = Local();
  TPCFolderLoc fa, fb;
  // With null for the refnum no subvolume is made, which is why "ExDF" below gets 0 and nothing is
  // heard.
  ASSERT_EQ(a->send("ExCF"_fc, &fa, nullptr), 0);
  ASSERT_EQ(b->send("ExCF"_fc, &fb, nullptr), 0);
  // A file in b's folder shows that a's "ExDF" neither removes nor empties it.
  std::ofstream(state + "/Exec-1/KestReg.dat") << "b's state";
  a->send("ExDF"_fc, &fa, 0);
  EXPECT_FALSE(fa.IsValid());
  EXPECT_FALSE(fs::exists(state + "/Exec"));
  EXPECT_TRUE(fs::is_regular_file(state + "/Exec-1/KestReg.dat"));
  // The next run takes the free name again.
  TPCFolderLoc fc;
  ASSERT_EQ(a->send("ExCF"_fc, &fc, nullptr), 0);
  EXPECT_EQ(Utf8(fc.Path()), "T:\\app\\KstExec.dir\\Exec");
  b->send("ExDF"_fc, &fb, 0);
  a->send("ExDF"_fc, &fc, 0);
  EXPECT_TRUE(fs::is_empty(state));
  EXPECT_EQ(Heard(), std::vector<std::string>{});  // no subvolume asked, none forgotten
  a->send("Dspo"_fc);
  b->send("Dspo"_fc);
}

TEST_F(ExecFolderTest, AFileInTheFolderPlaceIsReplacedByTheFolder) {
  // At program start KstExec.dir is made or emptied and reported with "VpEI". In a run, the Exec
  // folder is made inside it and registered with "VpCS". Both must cope with a plain file where
  // KstExec.dir belongs.
  struct Case {
    const char* what;
    bool atStart;  // 'Intd' at program start, else 'ExCF'
    bool file;     // a file where the folder goes, else a folder with an old file
  } cases[] = {{"start, file", true, true}, {"start, old folder", true, false}, {"run, file", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(state, ec);
    if (c.file) {
      std::ofstream(state) << "in the way";
    } else {
      fs::create_directories(state + "/Exec");
      std::ofstream(state + "/Exec/old") << "left over";
    }
    {
      std::lock_guard<std::mutex> g(W().mu);
      W().heard.clear();
    }
    if (c.atStart) {
      // The store is defined as "ALMO" only around "Intd", which reaches the local station through
      // it, and is taken back so that other tests don't see it.
      Define("TRot"_fc, "ALMO"_fc, ToWord(store));
      gExecClass->send("Intd"_fc);
      Undefine("TRot"_fc, "ALMO"_fc);
      EXPECT_EQ(Heard(), std::vector<std::string>{"VpEI T:\\app\\KstExec.dir"});
      EXPECT_TRUE(fs::is_directory(state));
      // In the old folder case this proves that Exec and its file were cleared away.
      EXPECT_TRUE(fs::is_empty(state));
    } else {
      ModuleData* e = Local();
      TPCFolderLoc f;
      int32_t ref = 0;
      EXPECT_EQ(e->send("ExCF"_fc, &f, &ref), 0);
      EXPECT_EQ(ref, W().nextSub);
      EXPECT_EQ(Heard(), std::vector<std::string>{"VpCS T:\\app\\KstExec.dir\\Exec"});
      EXPECT_TRUE(fs::is_directory(state + "/Exec"));
      e->send("ExDF"_fc, &f, ref);
      e->send("Dspo"_fc);
    }
  }
}

TEST_F(ExecFolderTest, WithoutAnApplicationFolderNothingIsMade) {
  // Undoes the folder that SetUp set, leaving the drive mapping in place.
  SPSetAppFolder(TString(), TString());
  DebugExpect quiet;
  ModuleData* e = Local();
  TPCFolderLoc f;
  EXPECT_EQ(e->send("ExCF"_fc, &f, nullptr), kErrNotFound);
  EXPECT_FALSE(f.IsValid());
  gExecClass->send("Intd"_fc);
  EXPECT_FALSE(fs::exists(state));
  e->send("Dspo"_fc);
}

TEST_F(ExecFolderTest, TheStateFolderIsRefusedAsAFolderToUse) {
  // Only the state folder itself is refused: its parent T:\app and the Exec folder inside it both
  // leave the answer at 0.
  const struct {
    const char16_t* path;
    int answer;
  } cases[] = {{u"T:\\app\\KstExec.dir", -1}, {u"T:\\app", 0}, {u"T:\\app\\KstExec.dir\\Exec", 0}};
  for (auto c : cases) {
    TPCFolderLoc f;
    const hostio::TPCString p(c.path);
    f.SetPath(&p);
    int answer = 0;
    // A known text, so the test also sees that an accepted folder leaves the message alone.
    TString message(u"unchanged");
    gExecClass->send("PrFC"_fc, 0, 0, &f, &answer, &message);
    EXPECT_EQ(answer, c.answer) << TString(c.path).ToUtf8();
    EXPECT_EQ(message, c.answer ? TString(kExecTextGroup, "PvFd"_fc) : TString(u"unchanged"));
  }
}

TEST_F(ExecFolderTest, ClientsLogInAndOutByKey) {
  ModuleData* e = Local();
  EXPECT_EQ(e->send("ExRi"_fc, 5, 0, 1), 0);
  EXPECT_EQ(e->send("ExRi"_fc, 6, 0, 1), 0);  // the same key: 5 is closed first
  EXPECT_EQ(e->send("ExRi"_fc, 0, 0, 2), 0);  // no client: nothing
  // Nobody logged in under key 2, since refnum 0 above was skipped, so preparing it fails with
  // -502.
  EXPECT_EQ(e->send("ExNU"_fc, 2, 0), -502);
  e->send("ExRo"_fc, 1);
  // The second logout finds the key free and closes nothing, so "PInC 6" is heard once.
  e->send("ExRo"_fc, 1);
  EXPECT_EQ(Heard(), (std::vector<std::string>{"PInO 5", "PInC 5", "PInO 6", "PInC 6"}));
  EXPECT_EQ(ExecDataOf(e)->errors, 0);
  e->send("Dspo"_fc);
}

TEST_F(ExecFolderTest, PreparingAClientReservesItAndTestsTheLink) {
  // The link is measured until a speed reaches the target, at most five times. With target 10, the
  // speeds 3, 4, 10 pass on the third measure, so equal is enough; 1 to 5 fail with -529 and the
  // 99 is never asked for. A failed measure ends the test of the link with a class 0 line, but the
  // client is still accepted.
  const struct {
    const char* what;
    bool reserveOk;  // false: the network stand-in, no client reachable
    int32_t target;  // 'NuST'
    std::vector<int32_t> speeds;
    intptr_t result;
    int32_t errors;
    uint32_t classes;
    int measures;
  } cases[] = {
      {"unreachable", false, 10, {}, kNetNoClient, 1, 1u << 4, 0},
      {"no speed asked", true, 0, {}, 0, 0, 0, 0},
      {"fast at once", true, 10, {12}, 0, 0, 0, 1},
      {"fast on the third", true, 10, {3, 4, 10}, 0, 0, 0, 3},
      {"too slow", true, 10, {1, 2, 3, 4, 5, 99}, -529, 1, 1u << 4, 5},
      {"measuring fails", true, 10, {-1}, 0, 0, 1u << 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> g(W().mu);
      W().heard.clear();
      // Set before "ExRi", because pOpen chooses the connection's class at login.
      W().reserveOk = c.reserveOk;
      W().speeds = c.speeds;
      W().speedAt = 0;
      W().options = {{"NuST"_fc, c.target}, {"CkSy"_fc, 1}};
    }
    ModuleData* e = Scripted();
    ASSERT_EQ(e->send("ExRi"_fc, 5, 0, 1), 0);
    EXPECT_EQ(e->send("ExNU"_fc, 1, 0), c.result);
    ExecData* d = ExecDataOf(e);
    EXPECT_EQ(d->errors, c.errors);
    EXPECT_EQ(d->errorClasses, c.classes);
    int measures = 0;
    // Adds 1 for each measure heard; the logins and reservations in the same list don't count.
    for (const std::string& h : Heard()) measures += h == "nSpd";
    EXPECT_EQ(measures, c.measures);
    e->send("ExRo"_fc, 1);
    e->send("Dspo"_fc);
  }
}

}  // namespace
