// The PC restore stage over the local volume T:: a catalog of T:\src written back
// into T:\dst through the file-writer sink, with its bytes, times and attributes;
// the folders it makes kept in the destination tree.
#include <sys/stat.h>

#include <cstring>

#include "pcstage_fixture.h"
#include "windisk/pcxfile.h"

namespace {

constexpr uint64_t kThen = kStageThen;
constexpr uint64_t kLater = 131000000000000000ull;
constexpr uint64_t kSecond = kStageSecond;

class PcRestoreTest : public PcStageTest {
 protected:
  void SetUp() override {
    PcStageTest::SetUp();
    MakeSource();
    Mkdir("dst");
    Put("src/sub/ro.txt", "read only");
    ASSERT_EQ(chmod((vol_ + "/src/sub/ro.txt").c_str(), 0444), 0);
    SetModified("src/sub/ro.txt", kThen + 7 * kSecond);
    SetModified("src/sub", kThen + 11 * kSecond);
    Catalog(u"T:\\src", {u"a.txt", u"empty", u"sub\\", u"sub\\big", u"sub\\ro.txt"});
    destination = Volume(u"T:\\dst");
    destinationTree = NtfsTree(u"T:\\dst", {});
    request.execution = execution;
    request.destination = destination;
    request.tree = catalog->obj;
    request.destinationTree = destinationTree->obj;
    request.operation = kOpRestore;
    request.writerMode = 1;
    request.fetchMode = 1;
    request.quiet = 1;
  }
  void TearDown() override {
    destinationTree.reset();
    PcStageTest::TearDown();
  }
  // Restores the catalog's files: the run's code.
  intptr_t Restore() {
    ModuleData* stage = nullptr;
    EXPECT_EQ(SetUpStage(gPcFsXfiClass, &request, &stage), 0);
    return Feed(stage, Files(u"T:\\src"));
  }
  uint64_t Modified(const char16_t* path) { return InfoOf(path).m_modified; }

  ModuleData* destination = nullptr;
  std::unique_ptr<TreeObject> destinationTree;
  EngineRetrieveBlock request;
};

TEST_F(PcRestoreTest, TheVolumesStage) { EXPECT_EQ(destination->send("VFiC"_fc), ToWord(gPcFsXfiClass)); }

// Every file comes back with its bytes, its last-write time and its read-only bit;
// the folder made gets its catalog time; nothing is reported.
TEST_F(PcRestoreTest, RestoreWritesBytesTimesAndAttributes) {
  EXPECT_EQ(Restore(), 0);
  EXPECT_EQ(Exec().told, std::vector<StageTold>{});
  for (const char* f : {"a.txt", "empty", "sub/big", "sub/ro.txt"})
    EXPECT_TRUE(Get(std::string("dst/") + f) == Get(std::string("src/") + f)) << f;
  for (const auto& [src, dst] : std::vector<std::pair<const char16_t*, const char16_t*>>{
           {u"T:\\src\\a.txt", u"T:\\dst\\a.txt"},
           {u"T:\\src\\sub\\big", u"T:\\dst\\sub\\big"},
           {u"T:\\src\\sub\\ro.txt", u"T:\\dst\\sub\\ro.txt"},
           {u"T:\\src\\sub", u"T:\\dst\\sub"}}) {
    SCOPED_TRACE(TString(dst).ToUtf8());
    EXPECT_EQ(Modified(dst), Modified(src));
    EXPECT_EQ(InfoOf(dst).m_attributes & 0x11, InfoOf(src).m_attributes & 0x11);
  }
  EXPECT_EQ(InfoOf(u"T:\\dst\\sub\\ro.txt").m_attributes & 0x1, 0x1u);
  // The folder made is in the destination tree.
  EXPECT_NE(TreeFindPath(destinationTree->t(), destinationTree->refs[0].second, u"sub", 0), 0);
  for (const char16_t* p : {u"a.txt", u"sub\\big"}) EXPECT_EQ(catalog->t().Flags((*catalog)[p]) & 2, 2u);
}

// A folder whose record carries no directory attribute, as one converted from a Mac
// tree, still gets its catalog times.
TEST_F(PcRestoreTest, AFolderWithoutTheDirectoryAttributeGetsItsTimes) {
  uint8_t* rec = catalog->t().Node((*catalog)[u"sub\\"]);
  ASSERT_NE(rec, nullptr);
  std::memset(rec + treefmt::kAttributes, 0, 4);
  EXPECT_EQ(Restore(), 0);
  EXPECT_EQ(Modified(u"T:\\dst\\sub"), Modified(u"T:\\src\\sub"));
}

// A restore with the request's date option gives files that date as their last
// write; folders keep their catalog times.
TEST_F(PcRestoreTest, TheRequestsDateReplacesFileTimes) {
  request.word2 = 1;
  request.sessionDate = TDate::FromFileTime(kLater);
  EXPECT_EQ(Restore(), 0);
  EXPECT_EQ(Modified(u"T:\\dst\\a.txt"), kLater);
  EXPECT_EQ(Modified(u"T:\\dst\\sub\\big"), kLater);
  EXPECT_EQ(Modified(u"T:\\dst\\sub"), Modified(u"T:\\src\\sub"));
}

// The archive attribute: a restore adds it unless 'NT7 ' keeps the catalog's; a
// duplicate never adds it.
TEST_F(PcRestoreTest, TheArchiveAttributeByOperationAndOption) {
  const int32_t a = (*catalog)[u"a.txt"];
  const uint32_t attributes = GetLE32(catalog->t().Node(a) + treefmt::kAttributes);
  PutLE32(catalog->t().Node(a) + treefmt::kAttributes, attributes & ~0x20u);
  const struct Case {
    uint32_t operation;
    int32_t nt7;
    uint32_t archive;
  } cases[] = {{kOpRestore, 0, 0x20}, {kOpRestore, 1, 0}, {kOpVolumeToVolume, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.operation) + " " + std::to_string(c.nt7));
    std::system(("rm -rf '" + vol_ + "/dst/'*").c_str());
    request.operation = c.operation;
    Exec().options["NT7 "_fc] = c.nt7;
    ModuleData* stage = nullptr;
    ASSERT_EQ(SetUpStage(gPcFsXfiClass, &request, &stage), 0);
    EXPECT_EQ(Feed(stage, {Files(u"T:\\src")[0]}), 0);
    EXPECT_EQ(InfoOf(u"T:\\dst\\a.txt").m_attributes & 0x20, c.archive);
  }
}

// A folder the destination tree has already is reused with its identity; one it
// lacks is added under the name the volume made; reference 0 is the root.
TEST_F(PcRestoreTest, FoldersMadeAreKeptInTheDestinationTree) {
  const int32_t known = destinationTree->Add(u"sub\\", 500);
  ModuleData* stage = nullptr;
  ASSERT_EQ(SetUpStage(gPcFsXfiClass, &request, &stage), 0);
  const TString sub(u"sub"), fresh(u"fresh");
  uint64_t id = 0;
  int32_t created = -1, node = 0;
  EXPECT_EQ(stage->send("Xfdu"_fc, 0, 0, &sub, &id, &created, &node), 0);
  EXPECT_EQ(id, 500u);
  EXPECT_EQ(node, known);
  EXPECT_EQ(created, 1);  // not on the volume yet
  EXPECT_EQ(stage->send("Xfdu"_fc, 1, 500, &fresh, &id, &created, &node), 0);
  EXPECT_EQ(created, 1);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(TreeFindPath(destinationTree->t(), destinationTree->refs[0].second, u"sub\\fresh", 0), node);
  EXPECT_EQ(destinationTree->t().Identity(node), id);
  EXPECT_TRUE(InfoOf(u"T:\\dst\\sub\\fresh").m_attributes & 0x10);
  // Again: the volume has it and the tree has it.
  const uint64_t first = id;
  EXPECT_EQ(stage->send("Xfdu"_fc, 1, 500, &fresh, &id, &created, &node), 0);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(id, first);
  // Reference 0 is the destination's root.
  std::unique_ptr<XfiFolderInfo> info(FromWord<XfiFolderInfo*>(stage->send("Xfan"_fc)));
  EXPECT_EQ(stage->send("Xfdi"_fc, 0, 0, info.get()), 0);
  EXPECT_EQ(Path(static_cast<PcFsNode*>(info.get())->file.m_info.m_name), u"dst");
  EXPECT_EQ(stage->send("Xfdi"_fc, known, 500, info.get()), 0);
  EXPECT_EQ(Path(static_cast<PcFsNode*>(info.get())->file.m_info.m_name), u"sub");
  EXPECT_EQ(info->parent, destinationTree->t().Identity(destinationTree->refs[0].second));
  // A whole restore reuses them too.
  EXPECT_EQ(Feed(stage, Files(u"T:\\src")), 0);
  EXPECT_TRUE(Get("dst/sub/big") == Get("src/sub/big"));
  EXPECT_EQ(TreeFindPath(destinationTree->t(), destinationTree->refs[0].second, u"sub", 0), known);
}

// A destination whose root folder is not in the destination tree fails the set-up,
// reported: no file would have a place.
TEST_F(PcRestoreTest, ARootNotInTheTreeFailsTheSetUp) {
  destinationTree = NtfsTree(u"T:\\elsewhere", {});
  request.destinationTree = destinationTree->obj;
  ModuleData* stage = nullptr;
  EXPECT_EQ(SetUpStage(gPcFsXfiClass, &request, &stage), -1101);
  EXPECT_EQ(request.destinationState, 1);
  EXPECT_EQ(Exec().told, (std::vector<StageTold>{
                             {3, "The destination folder T:\\dst is not in the destination's tree; nothing can "
                                 "be restored."}}));
}

}  // namespace

namespace {

// A file whose folder is not in the destination tree gets no folder: the volume
// refuses it and the file is reported and deselected, not lost in silence.
TEST_F(PcRestoreTest, AFileWithoutItsFolderInTheTreeFailsAloud) {
  ModuleData* stage = nullptr;
  ASSERT_EQ(SetUpStage(gPcFsXfiClass, &request, &stage), 0);
  const int32_t a = (*catalog)[u"a.txt"];
  std::unique_ptr<TreeNodeInfo> rec(FromWord<TreeNodeInfo*>(catalog->obj->send("TnAl"_fc)));
  ASSERT_EQ(catalog->obj->send("Tfet"_fc, a, rec.get()), 0);
  std::unique_ptr<XfiFileSpec> spec(FromWord<XfiFileSpec*>(stage->send("Xfaf"_fc)));
  auto* item = static_cast<PcFsItem*>(spec.get());
  item->item = a;
  item->folderId = 99999;  // no folder of the destination tree
  EXPECT_EQ(stage->send("Xfbf"_fc, item, 0, rec.get()), 0);
  EXPECT_FALSE(item->folder.IsValid());
  std::unique_ptr<XfiFolderInfo> info(FromWord<XfiFolderInfo*>(stage->send("Xfan"_fc)));
  EXPECT_EQ(Thread()->TaskSend("EnOp"_fc, destination, "VDRt"_fc, item, info.get()), 0);
  ASSERT_EQ(Exec().told.size(), 1u);
  EXPECT_EQ(Exec().told[0].cls, 1);
  EXPECT_EQ(Exec().told[0].text.rfind("Can't restore T:\\src\\a.txt (error -", 0), 0u) << Exec().told[0].text;
  EXPECT_EQ(catalog->t().Flags(a) & 2, 0u);
  EXPECT_FALSE(Exists("a.txt"));
}

}  // namespace
