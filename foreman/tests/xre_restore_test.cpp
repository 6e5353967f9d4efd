// A snapshot backed up into a file storage set comes back through a restore script's
// execution and the restore executor into a volume that keeps its files in memory:
// into a new folder named after the set with its folders, or every file flat in
// that folder with same-name files numbered.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "devices/devices.h"
#include "mover/arx.h"
#include "mover/tests/disk_fixture.h"
#include "mover/tests/test_volume.h"
#include "spine/progstate.h"
#include "vaults/tests/arc_fixture.h"
#include "windows/winfiles.h"
#include "xre_fixture.h"

namespace {

TDate At(uint64_t n) { return TDate::FromFileTime(131000000000000000ull + n * 10000000ull); }

// The restored volume: its sink writes into the in-memory disk.
intptr_t volWriterClass(ModuleData*) { return ToWord(SinkSubclass()); }

ClassData* WithHandlers(ClassData* parent, std::initializer_list<std::pair<uint32_t, Handler>> h) {
  ClassData* c = Subclass(parent);
  for (auto& [sel, fn] : h) ModDefine(c, sel, fn);
  return c;
}

// The destination's trees: empty volume trees of the snapshot's class.
ModuleData* VolumeTree(const std::string&) {
  ModuleData* t = NewOf(gResultTreeClass);
  t->send("Setu"_fc);
  const TTreeDate when = TTreeDate::FromTDate(At(1));
  t->send("Tnew"_fc, "Disk"_fc, &when);
  return t;
}

using Files = std::vector<std::pair<std::u16string, uint64_t>>;
const Files kFiles = {{u"a", 1000}, {u"docs\\b", 300000}, {u"docs\\a", 5}, {u"docs\\c", 0}, {u"d", 70000}};

// What the restored volume was asked to put back ('VRSt'), and what it answers.
struct StateAsk {
  int calls = 0;
  intptr_t answer = 0;
  int32_t snapshot = 0;
  intptr_t type = 0;
  std::u16string folder;
  StateData block;
  std::map<std::u16string, Bytes> files;  // the volume's files as it was asked
};
StateAsk* gAsk = nullptr;
intptr_t volCompatible(ModuleData*, uint32_t) { return 1; }
intptr_t volHasState(ModuleData*, ModuleData*, intptr_t type) { return type == 3 ? 1 : 0; }
intptr_t volRestoreState(ModuleData*, ModuleData*, int32_t snapshot, ModuleData*, const hostio::TPCFolderLoc* folder,
                         intptr_t type, const StateData* block, intptr_t) {
  ++gAsk->calls;
  gAsk->snapshot = snapshot;
  gAsk->type = type;
  gAsk->folder.assign(folder->Path().Data(), size_t(folder->Path().Length()));
  gAsk->block = *block;
  gAsk->files = gDisk->files;
  return gAsk->answer;
}
intptr_t localSubvolume(ModuleData*, const hostio::TPCFolderLoc*) { return xre_fixture::kStateRef; }

class XreRestoreTest : public xre_fixture::XreFixture<ArcTest> {
 protected:
  void SetUp() override {
    XreFixture::SetUp();
    gDisk = &disk_;
    static ClassData* sourceC = BackupVolumeClass();
    static ClassData* restoreC = WithHandlers(DiskClass(), {{"VFiC"_fc, Hnd<volWriterClass>}});
    source_ = NewOf(sourceC);
    restored_ = NewOf(restoreC);
    converter_ = NewOf(gTreeConvertClass);
    converter_->send("Setu"_fc, mainStore);
    CreateFileSetAt(dir + "/Weekly.kbf");
    ASSERT_EQ(set->send("KTrn"_fc, uint64_t(0), 1, 0), 0);
    world.set = set;
    world.volumeObj = restored_;
    world.newTree = VolumeTree;
    xre_fixture::gConverter = converter_;
    RealExecutor();
  }
  void TearDown() override {
    for (ModuleData* o : {source_, restored_, converter_}) o->send("Dspo"_fc);
    Volumes().erase(source_);
    gDisk = nullptr;
    XreFixture::TearDown();
    DevDriveClearAll();
  }
  // Backs the files up in a session of date and records the snapshot: its refnum.
  uint32_t BackUp(const Files& files, const TDate& date) {
    contents_.clear();
    ModuleData* tree = Session(files, date);
    uint32_t snap = 0;
    EXPECT_EQ(set->send("KTNw"_fc, tree, &snap, 0), 0);
    EXPECT_EQ(set->send("KTSD"_fc, snap, &date), 0);
    tree->send("Dspo"_fc);
    return snap;
  }
  // Backs the files up in a session of date as the state session of the session of
  // item: the files' contents.
  std::map<std::u16string, Bytes> BackUpState(const Files& files, const TDate& date, const TDate& item) {
    std::map<std::u16string, Bytes> kept;
    contents_.swap(kept);
    Session(files, date)->send("Dspo"_fc);
    contents_.swap(kept);
    EXPECT_EQ(set->send("RSSS"_fc, &item, &date), 0);
    EXPECT_EQ(set->send("FUpd"_fc), 0);
    return kept;
  }
  // One session of date holding the files (their contents into contents_): its tree.
  ModuleData* Session(const Files& files, const TDate& date) {
    ModuleData* tree = NewOf(gResultTreeClass);
    tree->send("Setu"_fc);
    const TTreeDate when = TTreeDate::FromTDate(date), made = TTreeDate::FromTDate(At(0));
    tree->send("Tnew"_fc, "Disk"_fc, &when);
    const TString name(u"Docs");
    tree->send("Tset"_fc, &name, &made, 7, 0);
    tree->send("TSBk"_fc, &when);
    TreeNodes* n = TreeNodeSpace(tree);
    const int32_t root = n->Add(0, u"Docs", true, n->NextIdentity());
    std::map<std::u16string, int32_t> folders;
    for (const auto& [path, size] : files) {
      int32_t at = root;
      const size_t cut = path.rfind(u'\\');
      if (cut != std::u16string::npos) {
        const std::u16string folder = path.substr(0, cut);
        if (!folders.count(folder)) folders[folder] = n->Add(root, folder, true, n->NextIdentity());
        at = folders[folder];
      }
      const int32_t f = n->Add(at, path.substr(cut + 1), false, n->NextIdentity());
      n->SetFileSize(f, size);
      contents_[path] = ContentOf(f, 0, size);
    }
    tree->send("Tall"_fc, 2, 0);
    EngineStoreBlock req;
    req.execution = source_;
    req.source = source_;
    req.destination = set;
    req.tree = tree;
    req.sessionDate = date;
    req.fetchMode = 1;
    req.sourceName = req.sourceDisplayName = TString(u"Docs");
    req.destinationName = TString(u"Weekly");
    EXPECT_EQ(gBackupExecutorClass->send("EnBk"_fc, &req), 0);
    return tree;
  }
  std::map<std::u16string, Bytes> DiskFiles() const { return disk_.files; }
  // The run log's lines naming a file as not restored, sorted.
  std::vector<std::string> NotRestored() {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(world.mu);
    for (const std::string& l : world.log)
      if (l.find(" was not restored: no session of the storage set holds it") != std::string::npos) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
  }

  Disk disk_;
  ModuleData* source_ = nullptr;
  ModuleData* restored_ = nullptr;
  ModuleData* converter_ = nullptr;
  std::map<std::u16string, Bytes> contents_;  // by path under the volume's root
};

// A volume with a security state to put back: after the files, the snapshot's state
// session comes back into a state folder of the run, the volume is handed that
// folder and the restore's trees, and the folder goes at the end. A volume that
// fails to put the state back gives one error and leaves the files restored.
TEST_F(XreRestoreTest, TheStateSessionComesBackAndTheVolumePutsTheStateBack) {
  namespace fs = std::filesystem;
  const std::string base = dir + "/drive";
  fs::create_directories(base + "/app");
  WinDrivesClear();
  WinDrive t;
  t.root = u"T:";
  t.folder = base;
  ASSERT_TRUE(WinMapDrive(t));
  SPSetAppFolder(TString::FromUtf8(base + "/app"), TString(u"T:\\app"));
  static ClassData* stateC = WithHandlers(restored_->cls, {{"VSnC"_fc, Hnd<volCompatible>},
                                                           {"VCRS"_fc, Hnd<volHasState>},
                                                           {"VRSt"_fc, Hnd<volRestoreState>}});
  static ClassData* localC = WithHandlers(Root(), {{"VpCS"_fc, Hnd<localSubvolume>}});
  ModuleData* volume = NewOf(stateC);
  ModuleData* stateVolume = NewOf(restored_->cls);
  xre_fixture::gLocal = NewOf(localC);
  world.volumeObj = volume;
  world.stateVolumeObj = stateVolume;

  world.snapshot = int32_t(BackUp(kFiles, At(1)));
  ASSERT_GT(world.snapshot, 0);
  const std::map<std::u16string, Bytes> files = contents_;
  const std::map<std::u16string, Bytes> state =
      BackUpState({{u"KestSec.dat", 3000}, {u"KestSnp.dat", 700}}, At(2), At(1));

  struct Case {
    int32_t mode;
    intptr_t answer;
    const char* ending;
  } cases[] = {{2, 0, "Completed successfully."}, {3, 0, "Completed successfully."}, {2, -1101, "Completed with 1 error(s)."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.answer));
    StateAsk ask;
    ask.answer = c.answer;
    gAsk = &ask;
    disk_ = Disk{};
    world.mode = c.mode;
    world.ended = false;
    world.made.clear();
    world.log.clear();
    Run(5);
    gAsk = nullptr;
    EXPECT_TRUE(Logged(c.ending)) << testing::PrintToString(world.log);
    EXPECT_EQ(Logged("system state (the security of its files and folders) was not restored (error -1101)"), c.answer != 0)
        << testing::PrintToString(world.log);
    ASSERT_EQ(ask.calls, 1);
    EXPECT_EQ(ask.type, 3);
    EXPECT_EQ(ask.snapshot, world.snapshot);
    EXPECT_EQ(ask.folder, u"T:\\app\\KstExec.dir\\Exec");
    // The state files were in the state folder's volume when it was asked.
    for (const auto& [name, data] : state) {
      ASSERT_TRUE(ask.files.count(name)) << std::string(name.begin(), name.end());
      EXPECT_EQ(ask.files.at(name), data);
    }
    ASSERT_EQ(world.made.size(), 3u);
    EXPECT_EQ(ask.block.destination, volume);
    EXPECT_EQ(ask.block.sourceTree, world.made[1]);
    EXPECT_EQ(ask.block.destinationTree, world.made[0]);
    EXPECT_NE(ask.block.dictionary, nullptr);
    EXPECT_FALSE(ask.block.date.IsDefault());
    EXPECT_EQ(ask.block.flat, c.mode == 3 ? 1 : 0);
    EXPECT_EQ(ask.block.modeZero, 0);
    // The files came back beside it, and the state folder is gone.
    if (c.mode == 2) {
      for (const auto& [path, data] : files) EXPECT_EQ(disk_.files[u"Weekly (plain)\\" + path], data);
    }
    EXPECT_FALSE(fs::exists(base + "/app/KstExec.dir/Exec"));
  }
  SPSetAppFolder(TString(), TString());
  WinDrivesClear();
  for (ModuleData* o : {volume, stateVolume, xre_fixture::gLocal}) o->send("Dspo"_fc);
  xre_fixture::gLocal = nullptr;
}

TEST_F(XreRestoreTest, ASnapshotComesBackIntoANewFolderWithItsFoldersOrFlat) {
  world.snapshot = int32_t(BackUp(kFiles, At(1)));
  ASSERT_GT(world.snapshot, 0);
  for (const int32_t mode : {2, 3}) {
    SCOPED_TRACE(mode);
    disk_ = Disk{};
    world.mode = mode;
    world.ended = false;
    world.made.clear();
    world.log.clear();
    Run(5);
    EXPECT_TRUE(Logged("Completed successfully."));
    // The new folder takes the set's name; mode 3 drops the folders below it.
    const std::u16string top = u"Weekly (plain)\\";
    std::map<std::u16string, Bytes> want;
    for (const auto& [path, data] : contents_)
      want[top + (mode == 2 ? path : path.substr(path.rfind(u'\\') + 1))] = data;
    if (mode == 3) {
      // Both files named "a" reach the volume in the one folder, which numbers the
      // second (the in-memory volume keeps the last).
      uint64_t written = 0;
      for (const auto& [at, count] : disk_.writes[u"a"]) written += uint64_t(count);
      EXPECT_EQ(written, 1005u);
      want[top + u"a"] = contents_[u"docs\\a"];
    }
    EXPECT_EQ(disk_.files, want);
  }
}

// A script whose snapshot entry names none restores the latest snapshot of its volume.
TEST_F(XreRestoreTest, NoSnapshotNamedRestoresTheLatest) {
  ASSERT_GT(BackUp(kFiles, At(1)), 0u);
  ASSERT_GT(BackUp({{u"e", 4000}, {u"docs\\b", 12}}, At(2)), 0u);
  world.snapshot = 0;
  Run(5);
  EXPECT_TRUE(Logged("Completed successfully."));
  std::map<std::u16string, Bytes> want;
  for (const auto& [path, data] : contents_) want[u"Weekly (plain)\\" + path] = data;
  EXPECT_EQ(disk_.files, want);
}

// With two snapshots, each restores its own tree: the older one as it was backed up.
TEST_F(XreRestoreTest, EachSnapshotRestoresItsOwnTree) {
  const uint32_t first = BackUp(kFiles, At(1));
  const std::map<std::u16string, Bytes> firstFiles = contents_;
  const uint32_t second = BackUp({{u"e", 4000}, {u"docs\\b", 12}}, At(2));
  const std::map<std::u16string, Bytes> secondFiles = contents_;
  ASSERT_GT(first, 0u);
  ASSERT_GT(second, 0u);
  ASSERT_NE(first, second);
  for (const auto& [snap, files] : {std::pair{first, firstFiles}, std::pair{second, secondFiles}}) {
    SCOPED_TRACE(snap);
    disk_ = Disk{};
    world.ended = false;
    world.made.clear();
    world.log.clear();
    world.snapshot = int32_t(snap);
    Run(5);
    EXPECT_TRUE(Logged("Completed successfully."));
    std::map<std::u16string, Bytes> want;
    for (const auto& [path, data] : files) want[u"Weekly (plain)\\" + path] = data;
    EXPECT_EQ(disk_.files, want);
  }
}

// A snapshot naming files that no session holds any more (their session deleted
// from the catalog): each is named in the run log and counted among the files left,
// the file another session holds comes back, and the run ends with errors.
TEST_F(XreRestoreTest, FilesNoSessionHoldsAreNamedAndLeftAndTheRestComesBack) {
  ASSERT_GT(BackUp(kFiles, At(1)), 0u);
  const std::map<std::u16string, Bytes> firstFiles = contents_;
  world.snapshot = int32_t(BackUp({{u"a", 1000}, {u"e", 4000}, {u"docs\\b", 12}}, At(2)));
  ASSERT_GT(world.snapshot, 0);
  const TDate second = At(2);
  ASSERT_EQ(set->send("RSsD"_fc, &second), 0);
  Run(5);
  const std::vector<std::string> named = NotRestored();
  ASSERT_EQ(named.size(), 2u) << testing::PrintToString(world.log);
  EXPECT_NE(named[0].find("b was not restored"), std::string::npos) << named[0];
  EXPECT_NE(named[1].find("e was not restored"), std::string::npos) << named[1];
  EXPECT_TRUE(Logged("Remaining: 2 files")) << testing::PrintToString(world.log);
  EXPECT_TRUE(Logged("Completed with 2 error(s).")) << testing::PrintToString(world.log);
  EXPECT_FALSE(Logged("Completed successfully."));
  EXPECT_EQ(disk_.files, (std::map<std::u16string, Bytes>{{u"Weekly (plain)\\a", firstFiles.at(u"a")}}));
}

// A snapshot whose data lies on a member marked missing in the catalog: every file
// is named and left, nothing is written, and the run ends with errors.
TEST_F(XreRestoreTest, FilesOnAMemberMarkedMissingAreNamedAndLeft) {
  world.snapshot = int32_t(BackUp(kFiles, At(1)));
  ASSERT_GT(world.snapshot, 0);
  ASSERT_EQ(set->send("RVMg"_fc, 0, 1), 0);
  Run(5);
  EXPECT_EQ(NotRestored().size(), kFiles.size()) << testing::PrintToString(world.log);
  EXPECT_TRUE(Logged("Remaining: 5 files")) << testing::PrintToString(world.log);
  EXPECT_TRUE(Logged("Completed with 5 error(s).")) << testing::PrintToString(world.log);
  EXPECT_TRUE(disk_.files.empty());
}

}  // namespace
