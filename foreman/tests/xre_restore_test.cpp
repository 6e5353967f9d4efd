// A snapshot backed up into a file storage set comes back through a restore script's
// execution and the restore executor into a volume that keeps its files in memory:
// into a new folder named after the set with its folders, or every file flat in
// that folder with same-name files numbered.
#include <algorithm>
#include <map>
#include <string>

#include "devices/devices.h"
#include "mover/arx.h"
#include "mover/tests/disk_fixture.h"
#include "mover/tests/test_volume.h"
#include "vaults/tests/arc_fixture.h"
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
    uint32_t snap = 0;
    EXPECT_EQ(set->send("KTNw"_fc, tree, &snap, 0), 0);
    EXPECT_EQ(set->send("KTSD"_fc, snap, &date), 0);
    tree->send("Dspo"_fc);
    return snap;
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
