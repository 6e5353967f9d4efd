// The seed maker over the main store: what a seed makes, and a second seed refused.
#include <algorithm>
#include <cstring>
#include <functional>

#include "almo/almoskrv.h"
#include "almo/almotod.h"
#include "foreman/scripts.h"
#include "hosttest.h"
#include "mainstore.h"
#include "rawres.h"
#include "seedmake.h"
#include "spine/tests/kernel_fixture.h"
#include "texts.h"
#include "tree/selector.h"
#include "vaults/arcrec.h"
#include "windows/winfiles.h"

namespace {

// Read through fixedNow, which the schedule test hands to DateSetClock. TearDown puts the clock
// back, so a test that wants a fixed time has to install it itself and set this before it seeds.
uint64_t gNow = 0;  // the date clock's file time
uint64_t fixedNow() { return gNow; }

// Each test starts with an open main store in a temporary folder mapped as drive T:, and a plan
// that seeds without further changes. Tests alter the plan, call HostSeed, then look the results
// up through the store's controllers with the helpers below.
class SeedMakeTest : public KernelTest {
 protected:
  // Belongs to the fixture and not to SetUp, so a test that calls TearDown and SetUp by hand keeps
  // the same folder, files included, and has to empty it itself.
  TempFolder tmp;
  // SetUp fills in the names, files and folders only. The other fields keep their defaults, or
  // what the test last gave them if SetUp runs a second time.
  SeedPlan plan;
  // Valid only for the store it was fetched from. Once the store is closed or opened anew, Open or
  // Refresh has to fetch it again before Script, Part, Shown or Option is used.
  ModuleData* scripts = nullptr;
  ModuleData* server = nullptr;

  // The order matters: the server object, texts and raw resources are in place before the store
  // opens, and the folders exist before the drive is mapped onto them. Open comes after the
  // mapping, and the plan's paths are built from the same temporary folder.
  void SetUp() override {
    KernelTest::SetUp();
    server = NewOf(Root());
    Define("TRot"_fc, "ObSv"_fc, ToWord(server));  // as the program's server object
    HostTextsInstall();
    HostRawInstall();
    fs::create_directories(tmp.path + "/settings");
    fs::create_directories(tmp.path + "/sets");
    fs::create_directories(tmp.path + "/source");
    // Drive mappings outlast a single test object, so the table is emptied before T: is added and
    // again in TearDown.
    WinDrivesClear();
    WinDrive d;
    d.root = u"T:";
    d.folder = tmp.path;
    ASSERT_TRUE(WinMapDrive(d));
    Open();
    plan.setName = "Sample";
    plan.setFile = tmp.path + "/sets/Sample.kbf";
    plan.sourceFolder = tmp.path + "/source";
    plan.backupName = "Back up sample";
    plan.restoreName = "Restore sample";
    plan.restoreFolder = tmp.path + "/restored";
    plan.documents = tmp.path + "/runs";
  }
  // Takes down what SetUp built, the store first, while the drive and the server object are still
  // there. The server's name is undefined before the object is disposed of, so the name does not
  // lead to a dead object in between.
  void TearDown() override {
    // A test that stops early inside a loop of forced failures would otherwise leave its step
    // number set for the next test.
    HostSeedFailAtStep(0);
    DateSetClock(nullptr);
    HostMainStoreClose();
    WinDrivesClear();
    Undefine("TRot"_fc, "ObSv"_fc);
    server->send("Dspo"_fc);
    KernelTest::TearDown();
  }
  void Open() {
    std::string why;
    ASSERT_EQ(HostMainStoreOpen(tmp.path + "/settings", &why), 0) << why;
    scripts = FromWord<ModuleData*>(HostMainStore()->send("TSGM"_fc, kScriptsSig));
    ASSERT_NE(scripts, nullptr);
  }
  // The store's controllers again, after a failed seed opened it anew.
  void Refresh() {
    ASSERT_NE(HostMainStore(), nullptr);
    scripts = FromWord<ModuleData*>(HostMainStore()->send("TSGM"_fc, kScriptsSig));
    ASSERT_NE(scripts, nullptr);
  }
  // Looks a storage set up by name. The tests read a positive number as the set's reference and 0
  // as no such set; -1 means that the sets' controller itself was not there, so it cannot pass for
  // either.
  int32_t Set(const std::string& name) {
    auto* sets = FromWord<ModuleData*>(HostMainStore()->send("TSGM"_fc, "APR1"_fc));
    TString n = TString::FromUtf8(name);
    return sets ? int32_t(sets->send("ApLt"_fc, 6, 0, &n, uint64_t(0))) : -1;
  }
  // Gives the script's reference, or 0 when no script has the name, which is how the tests show
  // that a refused or failed seed left nothing behind.
  int32_t Script(const std::string& name) {
    TString n = TString::FromUtf8(name);
    return int32_t(scripts->send("CSFd"_fc, &n));
  }
  // Gives the reference a script holds under the key. Equal results for two scripts mean that they
  // share one object, such as the same selector, and not merely two alike.
  int32_t Part(int32_t s, uint32_t key) { return int32_t(scripts->send("CSDA"_fc, s, key)); }
  // Copies one of a script's reference lists into a vector, in list order, so it can be compared
  // whole. The selector picks the list: "SGSV" for source volumes, "SGSA" for source sets, "SGDA"
  // for destination sets.
  std::vector<int32_t> Shown(uint32_t sel, int32_t s) {
    RNList l;
    scripts->send(sel, s, &l);
    std::vector<int32_t> out;
    for (int32_t i = 0; i < l.Count(); ++i) out.push_back(l.Enum(i));
    return out;
  }
  // Starts from -1 so that an option the call did not write cannot pass for 0 or 1. The meaning of
  // those values depends on the key: 0 is on for 'Snap' and 'Very', while 1 is on for 'Comp' and
  // 'Move'.
  intptr_t Option(int32_t s, uint32_t key) {
    int32_t v = -1;
    EXPECT_EQ(scripts->send("SGtO"_fc, s, kScrOptWord, key, &v), 0);
    return v;
  }
};

TEST_F(SeedMakeTest, ASeedMakesTheSetVolumesScriptsAndRunDocuments) {
  std::string error;
  ASSERT_EQ(HostSeed(HostMainStore(), plan, &error), 0) << error;
  EXPECT_TRUE(fs::is_regular_file(plan.setFile));
  EXPECT_TRUE(fs::is_directory(plan.restoreFolder));

  const int32_t back = Script(plan.backupName), rest = Script(plan.restoreName);
  ASSERT_GT(back, 0);
  ASSERT_GT(rest, 0);
  const std::vector<int32_t> source = Shown("SGSV"_fc, back), sets = Shown("SGDA"_fc, back);
  ASSERT_EQ(source.size(), 1u);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(Option(back, "Snap"_fc), 0);  // on
  EXPECT_EQ(Option(back, "Very"_fc), 0);  // on
  EXPECT_EQ(Option(back, "Comp"_fc), 1);  // on

  // The restore reads from the very set the backup writes into, so the two lists have to hold the
  // same reference.
  EXPECT_EQ(Shown("SGSA"_fc, rest), sets);
  auto* lists = FromWord<ModuleData*>(HostMainStore()->send("TSGM"_fc, "ARC#"_fc));
  SnapBlock snap;
  ASSERT_EQ(lists->send("AGSn"_fc, Part(rest, kScrSourceSets), &snap), 0);
  EXPECT_EQ(snap.snapRefnum, 0);  // the latest
  // The record is two 32-bit words, the restore mode and then the destination volume, hence 8
  // bytes. It is copied into dest with memcpy because a byte array may not be read through an
  // int32_t pointer.
  uint8_t rec[8] = {};
  ASSERT_EQ(scripts->send("SGtD"_fc, rest, rec), 0);
  int32_t dest[2];
  std::memcpy(dest, rec, sizeof dest);
  // The plan leaves flatRestore and restoreMode alone, so this is the mode their defaults give.
  EXPECT_EQ(dest[0], 2);
  EXPECT_GT(dest[1], 0);
  // The restore goes to its own folder's volume; the same reference as the source would mean
  // restoring over the files that were backed up.
  EXPECT_NE(dest[1], source[0]);

  // The run documents, as the run mode reads them: the script and its destination set.
  const std::string magic = LoadKString(kScriptTextGroup, "RDMg"_fc).ToUtf8();
  // The fourth line names the destination set. The backup has 'Sample' there; the restore writes
  // to a folder, so its line stays empty but is still present, and the line after it keeps its
  // place.
  EXPECT_EQ(ReadFile(plan.documents + "/Back up sample.krun"), magic + "\nBack up sample\n1\nSample\n0.0.0.0\n");
  EXPECT_EQ(ReadFile(plan.documents + "/Restore sample.krun"), magic + "\nRestore sample\n1\n\n0.0.0.0\n");
  // A directory iterator promises no order, so the names are sorted before the comparison.
  // Comparing the whole list also catches a document that should not have been made.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(plan.documents)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"Back up sample.krun", "Restore sample.krun", "Sample verify.krun"}));
  // The set's verify, an operation document.
  EXPECT_EQ(ReadFile(plan.documents + "/Sample verify.krun"), "kestrum operation 1\noperation = verify\nset = Sample\n");

  // Kept: the store opened again holds the scripts.
  ASSERT_EQ(HostMainStoreClose(), 0);
  // Besides opening the store, this replaces the scripts pointer, which belonged to the store just
  // closed. The references are expected to be the same numbers as before.
  Open();
  EXPECT_EQ(Script(plan.backupName), back);
  EXPECT_EQ(Script(plan.restoreName), rest);
  uint8_t again[8] = {};
  ASSERT_EQ(scripts->send("SGtD"_fc, rest, again), 0);
  EXPECT_EQ(std::memcmp(again, rec, sizeof rec), 0);
}

// A removable-disk set: its catalog file is named after it (".kbc"); its members are
// media of the drives, so the seed writes no data file.
TEST_F(SeedMakeTest, ARemovableDiskSetHasACatalogFile) {
  std::string error;
  // The fixture's file ends in ".kbf", so turning diskSet on is enough to make the name wrong. A
  // copy is used, leaving the plan itself for the seed that works.
  SeedPlan wrong = plan;
  wrong.diskSet = true;
  EXPECT_EQ(HostSeed(HostMainStore(), wrong, &error), kErrBadName);
  EXPECT_EQ(error, "the set file must be named after the set: 'Sample.kbc'");
  EXPECT_EQ(Set(plan.setName), 0);

  plan.diskSet = true;
  plan.setFile = tmp.path + "/sets/Sample.kbc";
  ASSERT_EQ(HostSeed(HostMainStore(), plan, &error), 0) << error;
  EXPECT_TRUE(fs::is_regular_file(plan.setFile));
  EXPECT_FALSE(fs::exists(tmp.path + "/sets/Sample.kbf"));
  const int32_t set = Set(plan.setName);
  ASSERT_GT(set, 0);
  auto* sets = FromWord<ModuleData*>(HostMainStore()->send("TSGM"_fc, "APR1"_fc));
  DbaData rec;
  // Both disk and tape sets have a ".kbc" file, so the extension does not tell them apart; the
  // kind in the set's record does.
  ASSERT_EQ(sets->send("ApFc"_fc, set, &rec), 0);
  EXPECT_EQ(rec.kind, kArcKindDisk);
  EXPECT_EQ(Shown("SGDA"_fc, Script(plan.backupName)), std::vector<int32_t>{set});
}

// A tape set: its catalog document named after it; a data file's name is refused.
TEST_F(SeedMakeTest, ATapeSetIsMadeAsItsCatalogDocument) {
  plan.tapeSet = true;
  std::string error;
  EXPECT_EQ(HostSeed(HostMainStore(), plan, &error), kErrBadName);
  EXPECT_EQ(error, "the set file must be named after the set: 'Sample.kbc'");
  Refresh();
  plan.setFile = tmp.path + "/sets/Sample.kbc";
  ASSERT_EQ(HostSeed(HostMainStore(), plan, &error), 0) << error;
  // The set's kind names its document's extension: a tape set's catalog, no data file.
  EXPECT_TRUE(fs::is_regular_file(plan.setFile));
  EXPECT_FALSE(fs::exists(tmp.path + "/sets/Sample.kbf"));
  EXPECT_GT(Set("Sample"), 0);
  EXPECT_EQ(ReadFile(plan.documents + "/Sample verify.krun"), "kestrum operation 1\noperation = verify\nset = Sample\n");
}

// The backup's compression and verify follow the plan.
TEST_F(SeedMakeTest, CompressionAndVerifyCanBeOff) {
  plan.compression = false;
  plan.verify = false;
  std::string error;
  ASSERT_EQ(HostSeed(HostMainStore(), plan, &error), 0) << error;
  const int32_t back = Script(plan.backupName);
  ASSERT_GT(back, 0);
  EXPECT_EQ(Option(back, "Snap"_fc), 0);  // on
  EXPECT_EQ(Option(back, "Very"_fc), 1);  // off
  EXPECT_EQ(Option(back, "Comp"_fc), 0);  // off
}

// The restore script's mode: 3 for a flat restore, else the plan's restore mode; a
// backup that moves has 'Move' on. Each case seeds a store of its own.
TEST_F(SeedMakeTest, TheRestoreModeAndTheMove) {
  // A flat restore gives 3 whatever restoreMode holds, here -1; the other rows pass 0 and 1
  // straight through. With the default 2 seen in the first test, the values 0 to 3 are all
  // covered.
  const struct {
    bool flat;
    int restoreMode;
    bool move;
    int32_t want;
  } cases[] = {{true, -1, false, 3}, {false, 0, true, 0}, {false, 1, false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The framework has already run SetUp and will run TearDown after the body, so each turn takes
    // down first and sets up last. That leaves exactly one live fixture when the loop ends.
    TearDown();
    // Emptying the folder has to come after TearDown, which closes the store kept in it, and
    // before SetUp, which makes its subfolders there. With the old store left in place, the next
    // seed would be refused because its scripts exist.
    for (const auto& e : fs::directory_iterator(tmp.path)) fs::remove_all(e.path());
    SetUp();
    // SetUp does not reset these four fields, so each case assigns all of them; otherwise the flat
    // restore of the first case would carry over into the next.
    plan.flatRestore = c.flat;
    plan.restoreMode = c.restoreMode;
    plan.backupMove = c.move;
    plan.systemState = c.move;  // asked for with the move, left out without
    std::string error;
    ASSERT_EQ(HostSeed(HostMainStore(), plan, &error), 0) << error;
    uint8_t rec[8] = {};
    ASSERT_EQ(scripts->send("SGtD"_fc, Script(plan.restoreName), rec), 0);
    int32_t dest[2];
    std::memcpy(dest, rec, sizeof dest);
    EXPECT_EQ(dest[0], c.want);
    EXPECT_GT(dest[1], 0);
    EXPECT_EQ(Option(Script(plan.backupName), "Move"_fc), c.move ? 1 : 0);
    // One plan field reaches both scripts under different keys, 'NT10' for the backup and 'NT12'
    // for the restore. The case without the move shows that neither is set unasked.
    EXPECT_EQ(Option(Script(plan.backupName), "NT10"_fc), c.move ? 15 : 0);
    EXPECT_EQ(Option(Script(plan.restoreName), "NT12"_fc), c.move ? 15 : 0);
  }
}

// A duplicate: the source subvolume onto the duplicate folder's, in its mode, with
// verify and move as planned, and its run document.
TEST_F(SeedMakeTest, ADuplicateScriptAndItsRunDocument) {
  const struct {
    int mode;
    bool verify, move;
  } cases[] = {{1, true, false}, {0, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Both cases seed the same store, so the mode goes into each name and folder, as in "Copy
    // sample 1" and "Copy sample 0", to keep the second seed from being refused for names that
    // exist.
    plan.duplicateName = "Copy sample " + std::to_string(c.mode);
    plan.duplicateFolder = tmp.path + "/copy" + std::to_string(c.mode);
    plan.duplicateMode = c.mode;
    plan.duplicateVerify = c.verify;
    plan.duplicateMove = c.move;
    plan.backupName = "Back up " + std::to_string(c.mode);
    plan.restoreName = "Restore " + std::to_string(c.mode);
    plan.setName = "Sample" + std::to_string(c.mode);
    plan.setFile = tmp.path + "/sets/" + plan.setName + ".kbf";
    std::string error;
    ASSERT_EQ(HostSeed(HostMainStore(), plan, &error), 0) << error;
    EXPECT_TRUE(fs::is_directory(plan.duplicateFolder));
    const int32_t dup = Script(plan.duplicateName);
    ASSERT_GT(dup, 0);
    EXPECT_EQ(uint32_t(HostMainStore()->send("TSDT"_fc, dup)), kScrDuplicate);
    // The duplicate and the backup are made from one source folder and have to refer to the same
    // volume object, not to two objects for one folder.
    EXPECT_EQ(Shown("SGSV"_fc, dup), Shown("SGSV"_fc, Script(plan.backupName)));
    uint8_t rec[8] = {};
    ASSERT_EQ(scripts->send("SGtD"_fc, dup, rec), 0);
    int32_t dest[2];
    std::memcpy(dest, rec, sizeof dest);
    EXPECT_EQ(dest[0], c.mode);
    EXPECT_GT(dest[1], 0);
    // The destination must not be the source itself. The at() call throws on an empty list, where
    // plain indexing would be undefined.
    EXPECT_NE(dest[1], Shown("SGSV"_fc, dup).at(0));
    EXPECT_EQ(Option(dup, "Very"_fc), c.verify ? 0 : 1);
    EXPECT_EQ(Option(dup, "Move"_fc), c.move ? 1 : 0);
    const std::string magic = LoadKString(kScriptTextGroup, "RDMg"_fc).ToUtf8();
    // A duplicate writes into a folder and not into a set, so the line for the destination set is
    // empty, as it is for a restore.
    EXPECT_EQ(ReadFile(plan.documents + "/" + plan.duplicateName + ".krun"),
              magic + "\n" + plan.duplicateName + "\n1\n\n0.0.0.0\n");
  }
  // A duplicate named like another script is refused.
  plan.duplicateName = plan.backupName = "Same";
  std::string error;
  EXPECT_NE(HostSeed(HostMainStore(), plan, &error), 0);
  EXPECT_EQ(error, "the duplicate script has the name of another script");
}

// A transfer: the seed's set into a second file set, with the scripts' selector, the
// snapshots copied unless the plan says no ('CSnp' 1), and its run document.
TEST_F(SeedMakeTest, ATransferScriptItsSecondSetAndItsRunDocument) {
  // Both turns seed the same store, so every name and set file carries the tag; the sets 'Copy 1'
  // and 'Sample 1' made here also serve the refusals further down.
  for (const bool snapshots : {true, false}) {
    SCOPED_TRACE(snapshots);
    const std::string tag = snapshots ? "1" : "2";
    plan.setName = "Sample " + tag;
    plan.setFile = tmp.path + "/sets/Sample " + tag + ".kbf";
    plan.backupName = "Back up " + tag;
    plan.restoreName = "Restore " + tag;
    plan.transferName = "Off site " + tag;
    plan.transferSetName = "Copy " + tag;
    plan.transferSetFile = tmp.path + "/sets/Copy " + tag + ".kbf";
    plan.copySnapshots = snapshots;
    std::string error;
    ASSERT_EQ(HostSeed(HostMainStore(), plan, &error), 0) << error;
    EXPECT_TRUE(fs::is_regular_file(plan.transferSetFile));
    const int32_t xfer = Script(plan.transferName);
    ASSERT_GT(xfer, 0);
    EXPECT_EQ(uint32_t(HostMainStore()->send("TSDT"_fc, xfer)), kScrTransfer);
    // The transfer's direction: the set the backup fills is its source, and the second set its
    // destination.
    EXPECT_EQ(Shown("SGSA"_fc, xfer), std::vector<int32_t>{Set(plan.setName)});
    EXPECT_EQ(Shown("SGDA"_fc, xfer), std::vector<int32_t>{Set(plan.transferSetName)});
    EXPECT_GT(Set(plan.transferSetName), 0);
    EXPECT_NE(Set(plan.transferSetName), Set(plan.setName));
    // The option runs opposite to the plan's field: 0 copies the snapshots, 1 leaves them out.
    EXPECT_EQ(Option(xfer, "CSnp"_fc), snapshots ? 0 : 1);
    // The same reference, so the transfer picks files with the backup's own selector and not with
    // a copy of it.
    EXPECT_EQ(Part(xfer, kScrSelector), Part(Script(plan.backupName), kScrSelector));
    const std::string magic = LoadKString(kScriptTextGroup, "RDMg"_fc).ToUtf8();
    EXPECT_EQ(ReadFile(plan.documents + "/" + plan.transferName + ".krun"),
              magic + "\n" + plan.transferName + "\n1\n\n0.0.0.0\n");
  }
  // Refused before anything is made: a name shared with another script, the second set
  // named as the first, a second set that exists, a set file not named after it.
  const std::set<std::string> before = ListTree(tmp.path);
  const struct {
    const char* what;
    std::function<void(SeedPlan&)> change;
    int code;
    std::string error;
  } refused[] = {
      {"script", [](SeedPlan& p) { p.transferName = p.restoreName; }, kErrBadArgument,
       "the transfer script has the name of another script"},
      {"same set", [](SeedPlan& p) { p.transferSetName = p.setName; }, kErrBadArgument,
       "the transfer's set has the name of the set it copies"},
      {"set exists", [](SeedPlan& p) { p.transferSetName = "Copy 1"; }, kErrExists,
       "a storage set named 'Copy 1' exists already"},
      {"file name", [&](SeedPlan& p) { p.transferSetFile = tmp.path + "/sets/Other.kbf"; }, kErrBadName,
       "the set file must be named after the set: 'Copy 3.kbf'"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    // Each case starts from a fresh copy with names not yet in use, so the one change is the only
    // reason for a refusal. The change has to run last, or the new names would overwrite it.
    SeedPlan p = plan;
    p.setName = "Sample 3", p.setFile = tmp.path + "/sets/Sample 3.kbf";
    p.backupName = "Back up 3", p.restoreName = "Restore 3", p.transferName = "Off site 3";
    p.transferSetName = "Copy 3", p.transferSetFile = tmp.path + "/sets/Copy 3.kbf";
    // In the 'same set' and 'set exists' cases the file is still "Copy 3.kbf", which no longer
    // fits the set's name. The expected errors show that the set's name is judged before its file.
    r.change(p);
    std::string error;
    EXPECT_EQ(HostSeed(HostMainStore(), p, &error), r.code);
    EXPECT_EQ(error, r.error);
    EXPECT_EQ(ListTree(tmp.path), before);
  }
}

// A backup-server script: the source folder and the server's sources, into the set and
// the transfer's set, with its options and its window; it validates, has no run
// document, and a missing source folder or a shared name refuses the seed.
TEST_F(SeedMakeTest, ABackupServerScriptItsSourcesSetsOptionsAndWindow) {
  // A server source has to be an existing folder, or the seed is refused, as the last of the
  // refusals below shows.
  fs::create_directories(tmp.path + "/second");
  plan.transferName = "Off site";
  plan.transferSetName = "Copy";
  plan.transferSetFile = tmp.path + "/sets/Copy.kbf";
  plan.serverName = "Watch";
  plan.serverSources = {tmp.path + "/second"};
  plan.serverInterval = 24;
  plan.serverRetry = 10;
  // The window is given in minutes from midnight: 22 * 60 = 1320 to 24 * 60 = 1440, that is, from
  // ten in the evening to the end of the day.
  plan.windowStart = 22 * 60;
  plan.windowStop = 24 * 60;
  // Copied before the first seed to serve as the base for the second plan; the fields that must
  // differ are replaced further down.
  SeedPlan always = plan;
  std::string error;
  ASSERT_EQ(HostSeed(HostMainStore(), plan, &error), 0) << error;
  const int32_t trig = Script("Watch");
  ASSERT_GT(trig, 0);
  EXPECT_EQ(uint32_t(HostMainStore()->send("TSDT"_fc, trig)), kScrServer);
  const std::vector<int32_t> sources = Shown("SGSV"_fc, trig);
  // Two volumes: the plan's own source folder first, as the next check shows, then the one folder
  // listed in serverSources.
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0], Shown("SGSV"_fc, Script(plan.backupName))[0]);
  // The comparison depends on order: the seed's own set comes first and the transfer's set second.
  EXPECT_EQ(Shown("SGDA"_fc, trig), (std::vector<int32_t>{Set("Sample"), Set("Copy")}));
  EXPECT_EQ(Part(trig, kScrSelector), Part(Script(plan.backupName), kScrSelector));
  EXPECT_EQ(Option(trig, "BkIn"_fc), 24);
  EXPECT_EQ(Option(trig, "BkRI"_fc), 10);
  uint32_t flags = 0;
  EXPECT_EQ(scripts->send("STGF"_fc, trig, &flags), 0);
  // A script with a window must have this bit clear; the second server script, which has no
  // window, must have it set.
  EXPECT_EQ(flags & kTodAlways, 0u);
  TString why;
  uint32_t key = 0;
  EXPECT_EQ(scripts->send("SVal"_fc, trig, &why, &key, 0), 0) << why.ToUtf8();
  EXPECT_FALSE(fs::exists(plan.documents + "/Watch.krun"));

  // Always open, without options: the server's own defaults.
  always.setName = "Sample 2", always.setFile = tmp.path + "/sets/Sample 2.kbf";
  always.backupName = "Back up 2", always.restoreName = "Restore 2", always.transferName.clear();
  always.serverName = "Watch 2";
  always.serverSources.clear();
  // Zero stands for an interval or retry not asked for, and -1 for no window, since 0 would be
  // midnight.
  always.serverInterval = always.serverRetry = 0;
  always.windowStart = always.windowStop = -1;
  ASSERT_EQ(HostSeed(HostMainStore(), always, &error), 0) << error;
  const int32_t open = Script("Watch 2");
  EXPECT_EQ(Shown("SGDA"_fc, open), std::vector<int32_t>{Set("Sample 2")});
  EXPECT_EQ(Option(open, "BkIn"_fc), 0);
  EXPECT_EQ(scripts->send("STGF"_fc, open, &flags), 0);
  EXPECT_EQ(flags & kTodAlways, kTodAlways);
  EXPECT_EQ(scripts->send("SVal"_fc, open, &why, &key, 0), 0) << why.ToUtf8();

  const std::set<std::string> before = ListTree(tmp.path);
  const struct {
    const char* what;
    std::function<void(SeedPlan&)> change;
    int code;
    std::string error;
  } refused[] = {
      {"name", [](SeedPlan& p) { p.serverName = p.backupName; }, kErrBadArgument,
       "the server script has the name of another script"},
      {"exists", [](SeedPlan& p) { p.serverName = "Watch"; }, kErrExists, "a script named 'Watch' exists already"},
      {"source", [&](SeedPlan& p) { p.serverSources = {tmp.path + "/none"}; }, kErrNotFound,
       "the server source " + tmp.path + "/none is not a folder"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    // Built on the plan without a transfer, with unused names, so each refusal comes from the
    // single change made to the server's fields.
    SeedPlan p = always;
    p.setName = "Sample 3", p.setFile = tmp.path + "/sets/Sample 3.kbf";
    p.backupName = "Back up 3", p.restoreName = "Restore 3", p.serverName = "Watch 3";
    r.change(p);
    EXPECT_EQ(HostSeed(HostMainStore(), p, &error), r.code);
    EXPECT_EQ(error, r.error);
    EXPECT_EQ(ListTree(tmp.path), before);
  }
}

// A second seed naming what exists is refused, saying why, and changes nothing.
TEST_F(SeedMakeTest, ASecondSeedOfTheSameNamesIsRefused) {
  std::string error;
  ASSERT_EQ(HostSeed(HostMainStore(), plan, &error), 0) << error;
  const std::string storeFile = tmp.path + "/settings/" + kMainStoreFile;
  // The store file is compared byte for byte at the end. A refusal comes before the store is
  // touched, so unlike a seed that fails midway it does not even cause the file to be saved again.
  const std::string before = ReadFile(storeFile);
  const std::string backDoc = ReadFile(plan.documents + "/" + plan.backupName + ".krun");
  // The first three cases free one name at a time and so show the order of the checks: the backup
  // script, then the restore script, then the set. A case that gives no code expects kErrExists.
  const struct {
    const char* name;
    std::function<void(SeedPlan*)> change;
    std::string want;
    int code = kErrExists;
  } cases[] = {
      {"same everything", [](SeedPlan*) {}, "a script named 'Back up sample' exists already"},
      {"same restore script", [](SeedPlan* p) { p->backupName = "Other"; },
       "a script named 'Restore sample' exists already"},
      {"same set", [](SeedPlan* p) { p->backupName = "B2"; p->restoreName = "R2"; },
       "a storage set named 'Sample' exists already"},
      {"same set file",
       [this](SeedPlan* p) {
         p->backupName = "B2";
         p->restoreName = "R2";
         p->setName = "Other";
         p->setFile = tmp.path + "/sets/Other.kbf";
         // Some changes also put a file on the disk, and these files stay for the cases after
         // them. A case that is added or moved has to take account of what is already there.
         WriteFile(p->setFile, "x");
       },
       "the set file " + tmp.path + "/sets/Other.kbf exists already"},
      {"same run document",
       [this](SeedPlan* p) {
         p->backupName = "B2";
         p->restoreName = "R2";
         p->setName = "Third";
         p->setFile = tmp.path + "/sets/Third.kbf";
         // This document stays in the folder, so from here on the restore name R2 is itself taken.
         // Later cases can still use it only where their own error is found before the documents
         // are looked at.
         WriteFile(p->documents + "/R2.krun", "x");
       },
       "the run document " + tmp.path + "/runs/R2.krun exists already"},
      {"a script named as the verify document",
       [this](SeedPlan* p) {
         // The verify document is named after the set, so for 'Fifth' both it and this script's
         // run document would be "Fifth verify.krun", and one would overwrite the other.
         p->backupName = "Fifth verify";
         p->restoreName = "R2";
         p->setName = "Fifth";
         p->setFile = tmp.path + "/sets/Fifth.kbf";
       },
       "a script may not be named 'Fifth verify', the name of the set's verify document", kErrBadArgument},
      {"verify document there",
       [this](SeedPlan* p) {
         p->backupName = "B2";
         // R3 and not R2, because "R2.krun" was left by an earlier case and would be reported in
         // place of the verify document.
         p->restoreName = "R3";
         p->setName = "Sixth";
         p->setFile = tmp.path + "/sets/Sixth.kbf";
         WriteFile(p->documents + "/Sixth verify.krun", "x");
       },
       "the run document " + tmp.path + "/runs/Sixth verify.krun exists already"},
      {"file not named after the set",
       [this](SeedPlan* p) {
         p->backupName = "B2";
         p->restoreName = "R2";
         p->setName = "Fourth";
         p->setFile = tmp.path + "/sets/other.kbf";
       },
       "the set file must be named after the set: 'Fourth.kbf'", kErrBadName},
      {"a name climbing out", [](SeedPlan* p) { p->backupName = "../escape"; },
       "'../escape' is not a plain name", kErrBadName},
      {"one name for both scripts",
       [](SeedPlan* p) { p->backupName = p->restoreName = "B2"; },
       "the backup and restore scripts have the same name", kErrBadArgument},
      {"the client's restore named like the restore",
       [](SeedPlan* p) { p->clientRestoreName = p->restoreName; },
       "the client's restore script has the name of another script", kErrBadArgument},
      {"no source folder", [this](SeedPlan* p) {
         p->backupName = "B2";
         p->restoreName = "R2";
         p->setName = "Fifth";
         p->setFile = tmp.path + "/sets/Fifth.kbf";
         p->sourceFolder = tmp.path + "/none";
       },
       "the source folder " + tmp.path + "/none is not a folder", kErrNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that changes to the plan do not add up, although files
    // written by a change do remain.
    SeedPlan again = plan;
    c.change(&again);
    EXPECT_EQ(HostSeed(HostMainStore(), again, &error), c.code);
    EXPECT_EQ(error, c.want);
  }
  EXPECT_EQ(ReadFile(storeFile), before);
  EXPECT_EQ(ReadFile(plan.documents + "/" + plan.backupName + ".krun"), backDoc);
  // No change wrote these three set files, so finding one would mean that a refused seed had made
  // it. "Other.kbf" is not checked, since its case writes it.
  EXPECT_FALSE(fs::exists(tmp.path + "/sets/Third.kbf"));
  EXPECT_FALSE(fs::exists(tmp.path + "/sets/Fourth.kbf"));
  EXPECT_FALSE(fs::exists(tmp.path + "/sets/Fifth.kbf"));
  EXPECT_EQ(Script("B2"), 0);
}

// A seed that fails at any step, or cannot make its documents folder, leaves the
// settings folder, the store and the disk as they were; then the seed comes through.
TEST_F(SeedMakeTest, ASeedThatFailsMidwayMakesNothing) {
  // Several folder levels are missing here, so a failed seed has to remove each level it made and
  // not only the innermost.
  plan.restoreFolder = tmp.path + "/restored/deep/er";
  plan.documents = tmp.path + "/runs/a/b";
  plan.schedule.minute = 22 * 60;
  // Bits 1 to 5, Monday to Friday, counting from Sunday as bit 0. With a schedule in the plan, its
  // run is among the things a failed seed has to leave unmade.
  plan.schedule.days = 0x3E;
  const struct {
    const char* what;
    bool transfer;
    int steps;  // the seed's steps, the last one coming through
  } rounds[] = {{"plain", false, 20}, {"with a transfer", true, 27}};
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.what);
    if (round.transfer) {
      // The first round ends with a seed that worked in this same store, so the second needs names
      // of its own.
      plan.setName = "Second", plan.setFile = tmp.path + "/sets/Second.kbf";
      plan.backupName = "Back up second", plan.restoreName = "Restore second";
      plan.transferName = "Off site", plan.transferSetName = "Copy";
      plan.transferSetFile = tmp.path + "/sets/Copy.kbf";
    }
    // A failed seed leaves the store file as opening it again does; each opening saves
    // it in one of two forms of the same records, in turn.
    const std::string storeFile = tmp.path + "/settings/" + kMainStoreFile;
    std::string forms[2], error;
    // Reverting twice records both forms. The second one is on the disk when the loop ends, which
    // is why turn starts at 1: the first failure flips it to 0 and expects forms[0], the next
    // expects forms[1].
    for (std::string& form : forms) {
      ASSERT_EQ(HostMainStoreRevert(&error), 0) << error;
      form = ReadFile(storeFile);
    }
    int turn = 1;
    const std::set<std::string> tree = ListTree(tmp.path);
    // Has to be called exactly once after each failed seed, since each call flips turn to follow
    // the store's next saved form. It also fetches the scripts controller again, because the
    // failure replaced the store it came from.
    auto nothingMade = [&] {
      EXPECT_EQ(ListTree(tmp.path), tree);
      turn ^= 1;
      EXPECT_EQ(ReadFile(storeFile), forms[turn]);
      ASSERT_NO_FATAL_FAILURE(Refresh());
      EXPECT_EQ(Script(plan.backupName), 0);
      EXPECT_EQ(Script(plan.restoreName), 0);
      EXPECT_EQ(Set(plan.setName), 0);
      if (round.transfer) {
        EXPECT_EQ(Script(plan.transferName), 0);
        EXPECT_EQ(Set(plan.transferSetName), 0);
      }
    };

    // A regular file stands where a folder is needed, so making "plain/runs" fails with the
    // system's own "Not a directory". It is removed before the check because the recorded tree
    // does not contain it.
    WriteFile(tmp.path + "/plain", "x");
    SeedPlan blocked = plan;
    blocked.documents = tmp.path + "/plain/runs";
    EXPECT_EQ(HostSeed(HostMainStore(), blocked, &error), kErrAccess);
    EXPECT_EQ(error, "cannot make the folder " + blocked.documents + ": Not a directory");
    fs::remove(tmp.path + "/plain");
    nothingMade();

    int step = 1;
    // The bound only keeps the loop finite if the seed never comes through; step would then be 40
    // and the comparison with round.steps would fail.
    for (; step < 40; ++step) {
      SCOPED_TRACE(step);
      HostSeedFailAtStep(step);
      // Success means that the seed ran to its end without reaching the chosen step, so there is
      // nothing left to make fail.
      if (HostSeed(HostMainStore(), plan, &error) == 0) break;
      EXPECT_EQ(error, "step " + std::to_string(step) + " failed (made to fail)");
      nothingMade();
    }
    HostSeedFailAtStep(0);
    EXPECT_EQ(step, round.steps) << "the seed's steps, each made to fail, and the one that came through";
    EXPECT_TRUE(fs::is_regular_file(plan.documents + "/" + plan.restoreName + ".krun"));
    EXPECT_TRUE(fs::is_regular_file(plan.documents + "/" + plan.setName + " verify.krun"));
    // Closing and opening again shows that the seed which came through was saved and is not just
    // held in memory.
    ASSERT_EQ(HostMainStoreClose(), 0);
    Open();
    EXPECT_GT(Script(plan.backupName), 0);
    EXPECT_GT(Set(plan.setName), 0);
    if (round.transfer) {
      EXPECT_GT(Script(plan.transferName), 0);
      EXPECT_GT(Set(plan.transferSetName), 0);
    }
  }
}

// The backup's schedule: one recurring run into the set, dated at its first
// occurrence from the seed's time, so nothing is due at once.
TEST_F(SeedMakeTest, TheScheduleIsTheBackupsFirstRunFromNow) {
  DateSetClock(fixedNow);
  // The days are a mask with Sunday as bit 0, so 0x22 is Monday and Friday. One second past 22:00
  // on Monday the 11th, the first run is Friday the 15th; with 0x01, the time 7 * 60 + 5 = 425
  // gives 07:05 on Sunday the 17th. An interval counts from the first run: every 3 days, passed
  // today, starts tomorrow and not in three days.
  const struct {
    const char* what;
    TCalendar now;  // Monday 11 January 2027
    SeedSchedule when;
    TCalendar first;
    uint8_t kind;
    // What count holds depends on kind: the mask of days for kRunWeekdays, the number of days
    // between runs for kRunDays.
    uint16_t count;
  } cases[] = {
      {"later today", {2027, 1, 11, 21, 0}, {22 * 60, 0x22, 0}, {2027, 1, 11, 22, 0}, kRunWeekdays, 0x22},
      {"a second before", {2027, 1, 11, 21, 59, 59}, {22 * 60, 0x22, 0}, {2027, 1, 11, 22, 0}, kRunWeekdays, 0x22},
      {"passed today", {2027, 1, 11, 22, 0, 1}, {22 * 60, 0x22, 0}, {2027, 1, 15, 22, 0}, kRunWeekdays, 0x22},
      {"not today", {2027, 1, 11, 8, 0}, {7 * 60 + 5, 0x01, 0}, {2027, 1, 17, 7, 5}, kRunWeekdays, 0x01},
      {"every 3 days, passed today", {2027, 1, 11, 23, 0}, {22 * 60, 0, 3}, {2027, 1, 12, 22, 0}, kRunDays, 3},
      {"every day, later today", {2027, 1, 11, 6, 0}, {6 * 60 + 30, 0, 1}, {2027, 1, 11, 6, 30}, kRunDays, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before the seed, which works out the first run from this clock.
    gNow = c.now.ToDate().ToFileTime();
    SeedPlan p = plan;
    // All the cases seed one store, so a running number keeps their names and set files apart.
    const std::string tag = std::to_string(++n);
    p.setName = "Set " + tag;
    p.setFile = tmp.path + "/sets/Set " + tag + ".kbf";
    p.backupName = "Back up " + tag;
    p.restoreName = "Restore " + tag;
    p.schedule = c.when;
    std::string error;
    ASSERT_EQ(HostSeed(HostMainStore(), p, &error), 0) << error;
    const int32_t back = Script(p.backupName);
    int32_t run = 0;
    TDate when;
    ASSERT_EQ(scripts->send("SRWh"_fc, back, &run, &when), 0);
    ASSERT_GT(run, 0);
    EXPECT_EQ(TCalendar::FromDate(when), c.first);
    RunInfo info;
    ASSERT_EQ(scripts->send("SGAR"_fc, back, run, &info), 0);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.count, c.count);
    EXPECT_EQ(info.day, 0);
    EXPECT_EQ(info.action, 0u);
    // The run is tied to the set the backup writes into, by the set's reference.
    EXPECT_EQ(info.thread, Set(p.setName));
    EXPECT_LT(c.now.ToDate(), when) << "the run is due at once";
    // The restore script has no schedule.
    EXPECT_EQ(scripts->send("SRWh"_fc, Script(p.restoreName), &run, &when), 0);
    EXPECT_EQ(run, 0);
  }
}

}  // namespace

// A seeded selector: its includes one group, each exclude a group of its own, each
// condition of its kind with its data; both scripts use it. A second of the same name
// is refused.
TEST_F(SeedMakeTest, ASeededSelectorAndItsGroups) {
  plan.selectorName = "Recent";
  SeedCondition since, drive, cache, offline, name;
  // One condition for each kind of data: a date, a drive number, a path text, an attribute and a
  // name text. Only the fields that belong to a condition's kind are filled in.
  since.what = SeedWhat::Accessed, since.match = kSeedSince, since.year = 2026, since.month = 6, since.day = 1;
  drive.what = SeedWhat::Drive, drive.drive = 2;
  cache.what = SeedWhat::Path, cache.match = kSeedContains, cache.text = "\\cache\\";
  offline.what = SeedWhat::Attribute, offline.attribute = kSeedOffline;
  name.what = SeedWhat::Name, name.match = kSeedEnds, name.text = ".tmp";
  plan.includes = {since, drive};
  plan.excludes = {cache, offline, name};
  std::string error;
  ASSERT_EQ(HostSeed(HostMainStore(), plan, &error), 0) << error;
  ModuleData* st = HostMainStore();
  auto* sels = FromWord<ModuleData*>(st->send("TSGM"_fc, kSelectorsModule));
  ASSERT_NE(sels, nullptr);
  TString n(u"Recent");
  const int32_t sel = int32_t(sels->send("CSFd"_fc, &n));
  ASSERT_GT(sel, 0);
  for (const std::string& script : {plan.backupName, plan.restoreName}) {
    // Starts at 0, which cannot equal sel, so a call that writes nothing fails the comparison.
    int used = 0;
    EXPECT_EQ(st->send("TSAG"_fc, Script(script), kScrSelector, &used), 0);
    EXPECT_EQ(used, sel) << script;
  }
  // Each list as its entries' types, "or# " heading a group.
  const auto types = [&](uint32_t list) {
    std::vector<uint32_t> out;
    for (int i = 0, count = int(st->send("TSLC"_fc, sel, list)); i < count; ++i)
      out.push_back(uint32_t(st->send("TSDT"_fc, st->send("TSLE"_fc, sel, list, i))));
    return out;
  };
  // Separators take up indexes too. The includes are a separator at 0 and conditions at 1 and 2;
  // the excludes have separators at 0, 2 and 4 and conditions at 1, 3 and 5, the positions read
  // below.
  EXPECT_EQ(types(kIncludeList), (std::vector<uint32_t>{kGroupSeparator, "CWDt"_fc, "CWDr"_fc}));
  EXPECT_EQ(types(kExcludeList), (std::vector<uint32_t>{kGroupSeparator, "CWPt"_fc, kGroupSeparator, "CWAt"_fc,
                                                        kGroupSeparator, kNameKind}));
  // Reads the data of the condition at an index, returning 1 when it was given. The caller has to
  // pass a variable of the type that condition's kind uses: CndDate, a 32-bit word or CndName.
  const auto data = [&](uint32_t list, int at, void* out) {
    const int32_t ref = int32_t(st->send("TSLE"_fc, sel, list, at));
    return st->send("TSND"_fc, "ciGD"_fc, ref, out);
  };
  CndDate when;
  ASSERT_EQ(data(kIncludeList, 1, &when), 1);
  // 'Since' becomes 'not before', so a file accessed at the very start of 1 June 2026 is included.
  EXPECT_EQ(when.compare, kCndNotBefore);
  EXPECT_EQ(when.date.ToTDate(), TCalendar(2026, 6, 1).ToDate());  // the local midnight
  uint32_t word = 0;
  ASSERT_EQ(data(kIncludeList, 2, &word), 1);
  EXPECT_EQ(word, 2u);
  CndName text;
  ASSERT_EQ(data(kExcludeList, 1, &text), 1);
  EXPECT_EQ(text.match, kCndContains);
  EXPECT_EQ(text.text, TString(u"\\cache\\"));
  ASSERT_EQ(data(kExcludeList, 3, &word), 1);
  EXPECT_EQ(word, uint32_t(kSeedOffline));
  ASSERT_EQ(data(kExcludeList, 5, &text), 1);
  EXPECT_EQ(text.match, kCndEnds);
  EXPECT_EQ(text.text, TString(u".tmp"));

  // The scripts, the set and its file get new names, which leaves the selector as the only thing
  // that exists already.
  plan.setName = "Other", plan.setFile = tmp.path + "/sets/Other.kbf";
  plan.backupName = "B2", plan.restoreName = "R2";
  EXPECT_EQ(HostSeed(HostMainStore(), plan, &error), kErrExists);
  EXPECT_EQ(error, "a selector named 'Recent' exists already");
}
