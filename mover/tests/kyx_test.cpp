// The transfer executor between two file storage sets: sessions the backup executor
// wrote into the first are copied into the second, then restored from it through the
// restore executor into a volume that keeps its files in memory.
#include "mover/kyx.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "devices/tests/filesizelimit.h"
#include "disk_drive.h"
#include "disk_fixture.h"
#include "exec_heard.h"
#include "mover/archive.h"
#include "mover/arx.h"
#include "mover/blocks.h"
#include "mover/rex.h"
#include "scan_set.h"
#include "test_volume.h"
#include "texts.h"
#include "tree/tests/object_fixture.h"
#include "vaults/tests/arc_fixture.h"

namespace {

TDate At(uint64_t n) { return TDate::FromFileTime(131000000000000000ull + n * 10000000ull); }

using Files = std::vector<std::pair<std::u16string, uint64_t>>;
using Contents = std::map<std::u16string, Bytes>;

const Files kFiles = {{u"a", 1000}, {u"docs\\b", 300000}, {u"docs\\c", 0}, {u"d", 70000}};

class KyxTest : public ArcTest {
 protected:
  void SetUp() override {
    ArcTest::SetUp();
    HeardLog().clear();
    HostTextsInstall();
    gDisk = &disk_;
    execution_ = NewOf(HearingExecutionClass());
    volume_ = NewOf(BackupVolumeClass());
    restored_ = NewOf(RestoreVolumeClass());
    sourceDoc_ = dir + "/Weekly.kbf";
    CreateFileSetAt(sourceDoc_);
    ASSERT_EQ(set->send("KTrn"_fc, uint64_t(0), 1, 0), 0);  // names the new data file's medium, as creation does
    destDoc_ = dir + "/Offsite.kbf";
    dest_ = FileSet(destDoc_, u"Offsite", 0x99AABBCCDDEEFF00ull);
  }
  void TearDown() override {
    if (dest_) dest_->send("Dspo"_fc);
    CloseSet();
    for (ModuleData* o : {volume_, restored_, execution_}) o->send("Dspo"_fc);
    Volumes().erase(volume_);
    gDisk = nullptr;
    RMSetTextSource(nullptr);
    DevDriveClearAll();
    ArcTest::TearDown();
  }

  // A second file set whose document is its data file at path, open for writing.
  ModuleData* FileSet(const std::string& path, const char16_t* name, uint64_t id) {
    TFileLoc at(TString::FromUtf8(path));
    ModuleData* file = Make(gArcFileClass);
    EXPECT_EQ(file->send("FCrt"_fc, &at), 0);
    ArcMakeParms p = NewParms(kArcKindFile, name);
    p.uniqueId = id;
    p.dataFileDocument = 1;
    p.catalogFile = file;
    ModuleData* s = FromWord<ModuleData*>(gArcClass->send("New "_fc));
    listener->send("poAd"_fc, ToWord(s));
    EXPECT_EQ(s->send("Setu"_fc, &p, tracker, mainStore), 0);
    EXPECT_EQ(s->send("RWrO"_fc), 0);
    EXPECT_EQ(s->send("KTrn"_fc, uint64_t(0), 1, 0), 0);
    return s;
  }

  // A tree of files by path and size, each marked taken (and to be compressed).
  static std::unique_ptr<TreeObject> Tree(const Files& files, bool compress = false) {
    auto tree = SizedFilesTree(files);
    const TString name(u"Vol");
    const TTreeDate made{131000000000000000ull};
    tree->obj->send("Tset"_fc, &name, &made, 0x5151, 0);
    if (compress)
      for (const auto& [path, ref] : tree->refs)
        if (!path.empty() && path.back() != u'\\') tree->t().SetFlags(ref, 4, 0);
    return tree;
  }
  // Backs tree up into the source set under the date: the backup executor's answer.
  intptr_t Backup(TreeObject& tree, const TDate& date, bool compress = false) {
    EngineStoreBlock req;
    req.execution = execution_;
    req.source = volume_;
    req.destination = set;
    req.tree = tree.obj;
    req.sessionDate = date;
    req.fetchMode = 1;
    req.compress = compress;
    req.sourceName = req.sourceDisplayName = TString(u"Vol");
    req.destinationName = TString(u"Weekly");
    return gBackupExecutorClass->send("EnBk"_fc, &req);
  }
  // The session's catalog tree of a set, every node marked; given back by Release.
  static ModuleData* Session(ModuleData* from, const TDate& date) {
    ModuleData* t = nullptr;
    EXPECT_EQ(from->send("RSRq"_fc, &date, 5, &t, 0), 0);
    if (t) t->send("Tall"_fc, 2, 0);
    return t;
  }
  static void Release(ModuleData* from, const TDate& date) { from->send("RSRe"_fc, &date, 5); }

  // Copies every file of the source session of date into the destination: the
  // executor's answer; the request comes back in req.
  intptr_t Transfer(const TDate& date, EngineArcCopyBlock* req) {
    ModuleData* tree = Session(set, date);
    EXPECT_NE(tree, nullptr);
    if (!tree) return -1;
    req->execution = execution_;
    req->source = set;
    req->destination = dest_;
    req->tree = tree;
    req->sessionDate = req->firstDate = date;
    req->sourceName = req->sourceDisplayName = TString(u"Weekly");
    req->destinationName = req->destinationDisplayName = TString(u"Offsite");
    const intptr_t r = gTransferExecutorClass->send("EnBk"_fc, req);
    Release(set, date);
    return r;
  }

  // Restores the session of date from a set into the in-memory disk: the files by name.
  Contents Restored(ModuleData* from, const TDate& date) {
    disk_ = Disk{};
    ModuleData* session = Session(from, date);
    EXPECT_NE(session, nullptr);
    if (!session) return {};
    EngineRetrieveBlock req;
    req.execution = execution_;
    req.source = from;
    req.destination = restored_;
    req.tree = session;
    req.sourceName = req.sourceDisplayName = TString(u"Set");
    req.destinationName = req.destinationDisplayName = TString(u"Disk");
    req.writerMode = 1;
    req.fetchMode = 1;
    EXPECT_EQ(gRtxClass->send("EnBk"_fc, &req), 0);
    EXPECT_EQ(req.completed, 1u);
    Release(from, date);
    Contents out;
    for (const auto& [path, data] : disk_.files) out[path.substr(path.rfind(u'\\') + 1)] = data;
    return out;
  }
  // The tree's files by name with the data the test volume served, those named only.
  static Contents Source(const TreeObject& tree, const std::set<std::u16string>& only = {}) {
    Contents out;
    for (const auto& [path, ref] : tree.refs) {
      if (path.empty() || path.back() == u'\\') continue;
      const std::u16string name = path.substr(path.rfind(u'\\') + 1);
      if (only.empty() || only.count(name)) out[name] = ContentOf(ref, 0, tree.t().FileSize(ref));
    }
    return out;
  }
  // The names of the files of a set's session tree.
  static std::set<std::u16string> Names(ModuleData* from, const TDate& date) {
    std::set<std::u16string> out;
    for (const ScanEntry& e : ScanSessionFiles(from, date)) out.insert(e.name);
    return out;
  }
  static TreeTopInfo Top(ModuleData* tree) {
    TreeTopInfo* top = nullptr;
    EXPECT_EQ(tree->send("Tpft"_fc, &top), 0);
    std::unique_ptr<TreeTopInfo> owned(top);
    return owned ? *owned : TreeTopInfo{};
  }
  static std::vector<ArcSeg> Segments(ModuleData* from) {
    std::vector<ArcSeg> out(size_t(from->send("RGCt"_fc)));
    for (size_t i = 0; i < out.size(); ++i) from->send("RGGt"_fc, int32_t(i), &out[i]);
    return out;
  }
  // The header a segment begins with in the data file at path.
  static archive::FASegment Header(const std::string& path, const ArcSeg& seg) {
    std::vector<uint8_t> b(1200);
    FILE* f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (f) {
      fseek(f, long(kDevFileDataOffset + seg.memberPosition * kDevBlockSize), SEEK_SET);
      EXPECT_EQ(fread(b.data(), 1, b.size(), f), b.size());
      fclose(f);
    }
    archive::FASegment h;
    EXPECT_EQ(h.Get(b.data(), b.size()), 0);
    return h;
  }
  static std::vector<TDate> SessionDates(ModuleData* from) {
    std::vector<TDate> out(size_t(from->send("RSCt"_fc, 1)));
    for (size_t i = 0; i < out.size(); ++i) from->send("RSEn"_fc, int32_t(i), &out[i]);
    return out;
  }
  static std::vector<std::string> Said(int cls) {
    std::vector<std::string> out;
    for (const Heard& h : HeardOf("EnEf"_fc))
      if (h.word == cls) out.push_back(h.text);
    return out;
  }

  ModuleData* execution_ = nullptr;
  ModuleData* volume_ = nullptr;
  ModuleData* restored_ = nullptr;
  ModuleData* dest_ = nullptr;
  Disk disk_;
  std::string sourceDoc_, destDoc_;
};

// A session copied into an empty set becomes a session of the same date there whose
// files restore byte for byte as the source's; a second copy of it appends after the
// first under a date one second later, and both restore.
TEST_F(KyxTest, ASessionCopiedIntoAnEmptySetRestoresAsTheSource) {
  auto tree = Tree(kFiles);
  ASSERT_EQ(Backup(*tree, At(1)), 0);
  HeardLog().clear();
  EngineArcCopyBlock req;
  ASSERT_EQ(Transfer(At(1), &req), 0);
  EXPECT_EQ(req.started, 1u);
  EXPECT_EQ(req.completed, 1u);
  EXPECT_EQ(req.destinationState, 0);
  EXPECT_EQ(req.sourceFailed, 0u);
  EXPECT_EQ(req.firstDate, At(1));
  EXPECT_TRUE(HeardOf("EnEf"_fc).empty());
  EXPECT_EQ(SessionDates(dest_), std::vector<TDate>{At(1)});
  EXPECT_EQ(Names(dest_, At(1)), Names(set, At(1)));
  EXPECT_EQ(Restored(dest_, At(1)), Source(*tree));
  EXPECT_EQ(dest_->send("RGtF"_fc) & kArxSetClean, intptr_t(kArxSetClean));
  // The segment's header names the copied volume and the destination set.
  const archive::FASegment h = Header(destDoc_, Segments(dest_).at(0));
  EXPECT_EQ(archive::FASegment::Name(h.volumeName), u"Vol");
  EXPECT_EQ(archive::FASegment::Name(h.setName), u"Offsite");
  EXPECT_EQ(h.sessionDate, TTreeDate::FromTDate(At(1)));

  EngineArcCopyBlock again;
  ASSERT_EQ(Transfer(At(1), &again), 0);
  const TDate later = TDate::FromFileTime(At(1).ToFileTime() + 10000000ull);
  EXPECT_EQ(again.firstDate, later);
  EXPECT_EQ(SessionDates(dest_), (std::vector<TDate>{At(1), later}));
  const auto segs = Segments(dest_);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[1].startAddress, segs[0].startAddress + segs[0].length);
  EXPECT_EQ(segs[1].sessionDate, later);
  EXPECT_EQ(Restored(dest_, later), Source(*tree));
  EXPECT_EQ(Restored(dest_, At(1)), Source(*tree));
}

// A selection without file data: the destination gets a session whose tree holds the
// selected folders and the source's top information only.
TEST_F(KyxTest, ASelectionWithoutFilesCopiesTheFoldersAlone) {
  auto tree = Tree(kFiles);
  ASSERT_EQ(Backup(*tree, At(1)), 0);
  ModuleData* selection = Session(set, At(1));
  ASSERT_NE(selection, nullptr);
  selection->send("Tall"_fc, 0, 2);
  const TreeNodes& n = *TreeNodeSpace(selection);
  int32_t docs = 0;
  n.Walk(0, [&](int32_t r) {
    if (r < 0 && n.Name(r) == u"docs") docs = r;
  });
  ASSERT_NE(docs, 0);
  TreeNodeSpace(selection)->SetFlags(docs, 2, 0);
  HeardLog().clear();
  EngineArcCopyBlock req;
  req.execution = execution_;
  req.source = set;
  req.destination = dest_;
  req.tree = selection;
  req.sessionDate = req.firstDate = At(1);
  req.sourceName = req.destinationName = TString(u"Weekly");
  EXPECT_EQ(gTransferExecutorClass->send("EnBk"_fc, &req), 0);
  Release(set, At(1));
  EXPECT_EQ(req.completed, 1u);
  EXPECT_TRUE(HeardOf("EnEf"_fc).empty());
  EXPECT_EQ(SessionDates(dest_), std::vector<TDate>{At(1)});
  ModuleData* copied = Session(dest_, At(1));
  ASSERT_NE(copied, nullptr);
  std::vector<std::u16string> folders;
  size_t files = 0;
  const TreeNodes& c = *TreeNodeSpace(copied);
  c.Walk(0, [&](int32_t r) {
    if (r < 0) folders.push_back(c.Name(r));
    if (r > 0) ++files;
  });
  const TreeTopInfo top = Top(copied);
  Release(dest_, At(1));
  EXPECT_EQ(files, 0u);
  EXPECT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders.back(), u"docs");
  ModuleData* original = Session(set, At(1));
  ASSERT_NE(original, nullptr);
  const TreeTopInfo want = Top(original);
  Release(set, At(1));
  EXPECT_EQ(top.kind, want.kind);
  EXPECT_EQ(top.volumeDate, want.volumeDate);
  EXPECT_EQ(want.volumeName.ToUtf8(), "Vol");
  EXPECT_EQ(top.volumeName.ToUtf8(), want.volumeName.ToUtf8());
}

// Too little memory for the three stages: reported, -625, and nothing written.
TEST_F(KyxTest, TooLittleMemoryEndsTheRunBeforeWriting) {
  auto tree = Tree(kFiles);
  ASSERT_EQ(Backup(*tree, At(1)), 0);
  HeardLog().clear();
  MemAvailOverride(300000);
  EngineArcCopyBlock req;
  EXPECT_EQ(Transfer(At(1), &req), -625);
  MemAvailOverride(-1);
  EXPECT_EQ(req.started, 0u);
  EXPECT_EQ(req.completed, 0u);
  const auto said = Said(11);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "Not enough memory to go on.");
  EXPECT_TRUE(SessionDates(dest_).empty());
  EXPECT_EQ(dest_->send("RGCt"_fc), 0);
}

// Compressed runs are copied as they are: the destination's data file is about the
// size of the source's, well below the files' own size, and restores whole.
TEST_F(KyxTest, CompressedDataIsCopiedAsItIs) {
  const Files files = {{u"a", 2000000}, {u"b", 700000}, {u"c", 10}};
  auto tree = Tree(files, true);
  ASSERT_EQ(Backup(*tree, At(1), true), 0);
  EngineArcCopyBlock req;
  ASSERT_EQ(Transfer(At(1), &req), 0);
  EXPECT_TRUE(HeardOf("EnEf"_fc).empty());
  const auto source = std::filesystem::file_size(sourceDoc_), copy = std::filesystem::file_size(destDoc_);
  EXPECT_LT(source - kDevFileDataOffset, 2700010u * 3 / 4) << "the backup did not compress";
  EXPECT_LE(copy, source + 8192);
  EXPECT_GE(copy + 8192, source);
  EXPECT_EQ(Restored(dest_, At(1)), Source(*tree));
}

// A zeroed block over a file's record in the source: that file is reported and left
// out, the others are copied and restore.
TEST_F(KyxTest, AZeroedSourceBlockCostsOnlyTheFilesItHits) {
  auto tree = Tree(kFiles);
  ASSERT_EQ(Backup(*tree, At(1)), 0);
  uint64_t at = 0;
  for (const ScanEntry& e : ScanSessionFiles(set, At(1)))
    if (e.name == u"b") at = e.position;
  ASSERT_NE(at, 0u);
  ScanZero(sourceDoc_, at, 512);
  HeardLog().clear();
  EngineArcCopyBlock req;
  EXPECT_EQ(Transfer(At(1), &req), 0);
  EXPECT_EQ(req.completed, 1u);
  const auto named = Said(1);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_TRUE(named[0].ends_with("b could not be read; it is deselected.")) << named[0];
  EXPECT_EQ(Said(7).size(), 1u);
  EXPECT_EQ(Names(dest_, At(1)), (std::set<std::u16string>{u"a", u"c", u"d"}));
  EXPECT_EQ(Restored(dest_, At(1)), Source(*tree, {u"a", u"c", u"d"}));
}

// A one-member destination that fills: the run answers the medium's code with its
// report, never 0; the catalog lists only the files wholly in the data file, which
// ends where the last of them ends; the next copy appends after it, and both restore.
TEST_F(KyxTest, AFullDestinationFailsTheRunAndKeepsWhatItHolds) {
  auto big = Tree({{u"a", 100000}, {u"b", 3000000}, {u"c", 4000000}, {u"d", 10}});
  auto small = Tree({{u"e", 5000}, {u"f", 200000}});
  ASSERT_EQ(Backup(*big, At(1)), 0);
  ASSERT_EQ(Backup(*small, At(2)), 0);
  HeardLog().clear();
  EngineArcCopyBlock req;
  {
    FileSizeLimit limit(kDevFileDataOffset + 4 * (1u << 20));
    EXPECT_EQ(Transfer(At(1), &req), kDevEndOfMedium);
  }
  EXPECT_EQ(req.result, kDevEndOfMedium);
  EXPECT_EQ(req.destinationState, 1);
  const auto full = Said(9);
  ASSERT_EQ(full.size(), 1u);
  EXPECT_NE(full[0].find("Offsite is full at "), std::string::npos) << full[0];
  EXPECT_EQ(dest_->send("RGtF"_fc) & kArxSetClean, 0);
  EXPECT_EQ(Names(dest_, At(1)), (std::set<std::u16string>{u"a", u"b"}));
  const auto segs = Segments(dest_);
  ASSERT_EQ(segs.size(), 1u);
  uint64_t end = 0;
  for (const ScanEntry& e : ScanSessionFiles(dest_, At(1))) end = std::max(end, e.position + e.length);
  EXPECT_EQ(segs[0].startAddress + segs[0].length, end);
  const uint64_t blocks = (segs[0].length + kDevBlockSize - 1) / kDevBlockSize;
  EXPECT_EQ(std::filesystem::file_size(destDoc_), kDevFileDataOffset + blocks * kDevBlockSize);
  EXPECT_EQ(Restored(dest_, At(1)), Source(*big, {u"a", u"b"}));

  EngineArcCopyBlock next;
  HeardLog().clear();
  {
    FileSizeLimit limit(kDevFileDataOffset + 4 * (1u << 20));
    ASSERT_EQ(Transfer(At(2), &next), 0);
  }
  EXPECT_TRUE(HeardOf("EnEf"_fc).empty());
  const auto after = Segments(dest_);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].startAddress, after[0].startAddress + after[0].length);
  EXPECT_EQ(after[1].memberPosition, blocks);
  EXPECT_EQ(Restored(dest_, At(2)), Source(*small));
  EXPECT_EQ(Restored(dest_, At(1)), Source(*big, {u"a", u"b"}));
}

// The drive of a removable-disk destination and the user who puts its media in: each
// time a medium is wanted the next one of the list goes in, and the file-size limit
// that filled the one before is lifted.
struct DiskDrive {
  int drive = -1;
  std::string media;
  std::optional<FileSizeLimit> limit;
  std::vector<std::string> load;
  bool giveUp = false;  // with nothing left to load, the user gives the member up
  size_t asked = 0;
};
DiskDrive& Drive() {
  static DiskDrive d;
  return d;
}
int answerMediumWanted(int kind, const intptr_t*) {
  if (kind != kQueryChoice) return kQueryCancelled;
  DiskDrive& d = Drive();
  ++d.asked;
  d.limit.reset();
  if (d.load.empty()) return d.giveUp ? kQueryAccepted : kQueryCancelled;
  const std::string medium = d.load.front();
  d.load.erase(d.load.begin());
  mkdir((d.media + "/" + medium).c_str(), 0700);
  EXPECT_EQ(DevDriveLoad(d.drive, TString::FromUtf8(medium)), 0);
  return kQueryCancelled;  // nothing chosen: the request waits for the medium
}

// A removable-disk destination whose first medium fills: the member is completed up
// to what it holds, the next member is loaded and the copy goes on there from the
// last file wholly on the first; the session lists every file and restores whole.
TEST_F(KyxTest, AFullDiskOfTheDestinationGoesOnOnTheNextMember) {
  auto tree = Tree({{u"a", 100000}, {u"b", 3000000}, {u"c", 2000000}, {u"d", 10}});
  ASSERT_EQ(Backup(*tree, At(1)), 0);
  dest_->send("Dspo"_fc);
  dest_ = nullptr;
  {
    TFileLoc at(TString::FromUtf8(dir + "/offsite.kbc"));
    ModuleData* file = Make(gVStoreClass);
    ASSERT_EQ(file->send("FCrt"_fc, &at), 0);
    ArcMakeParms p = NewParms(kArcKindDisk, u"Offsite");
    p.uniqueId = 0x99AABBCCDDEEFF00ull;
    p.catalogFile = file;
    dest_ = FromWord<ModuleData*>(gArcClass->send("New "_fc));
    listener->send("poAd"_fc, ToWord(dest_));
    ASSERT_EQ(dest_->send("Setu"_fc, &p, tracker, mainStore), 0);
  }
  DiskDrive& d = Drive();
  d.media = dir + "/media";
  d.drive = AddDiskDrive(d.media);
  ASSERT_GE(d.drive, 0);
  d.load = {"m2"};
  d.asked = 0;
  d.giveUp = false;
  SetQueryAnswerer(answerMediumWanted);
  HeardLog().clear();
  EngineArcCopyBlock req;
  req.moreFollows = 1;
  d.limit.emplace(4 * (1u << 20));
  EXPECT_EQ(Transfer(At(1), &req), 0);
  d.limit.reset();
  EXPECT_EQ(req.completed, 1u);
  EXPECT_EQ(req.destinationState, 0);
  EXPECT_EQ(d.asked, 1u);
  EXPECT_TRUE(HeardOf("EnEf"_fc).empty());
  const auto segs = Segments(dest_);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].memberIndex, 0);
  EXPECT_EQ(segs[1].memberIndex, 1);
  EXPECT_EQ(segs[1].startAddress, segs[0].startAddress + segs[0].length);
  EXPECT_EQ(Names(dest_, At(1)), (std::set<std::u16string>{u"a", u"b", u"c", u"d"}));
  for (const ScanEntry& e : ScanSessionFiles(dest_, At(1))) {
    if (e.name == u"a") {
      EXPECT_LE(e.position + e.length, segs[1].startAddress);
    }
    if (e.name == u"d") {
      EXPECT_GE(e.position, segs[1].startAddress);
    }
  }
  // Read back from both media: the first goes in again, then the second.
  ASSERT_EQ(DevDriveLoad(d.drive, TString()), 0);
  d.load = {"m1", "m2"};
  EXPECT_EQ(Restored(dest_, At(1)), Source(*tree));
  EXPECT_TRUE(d.load.empty());
  SetQueryAnswerer(nullptr);
}

// A source member the user gives up: the files on it are named and left out, the
// others copied. The block remembers the member: a later copy with it asks for the
// first member only.
TEST_F(KyxTest, ASourceMemberGivenUpIsLeftOutAndNotAskedForAgain) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindDisk)), 0);
  DiskDrive& d = Drive();
  d.media = dir + "/media";
  d.drive = AddDiskDrive(d.media);
  ASSERT_GE(d.drive, 0);
  d.load = {"m2"};
  d.giveUp = false;
  SetQueryAnswerer(answerMediumWanted);
  auto tree = Tree({{u"a", 100000}, {u"b", 3000000}, {u"c", 2000000}, {u"d", 10}});
  d.limit.emplace(4 * (1u << 20));
  ASSERT_EQ(Backup(*tree, At(1)), 0);
  d.limit.reset();
  ASSERT_EQ(set->send("RGCt"_fc), 2);
  ArcSeg second;
  set->send("RGGt"_fc, 1, &second);
  std::set<std::u16string> onFirst;
  for (const ScanEntry& e : ScanSessionFiles(set, At(1)))
    if (e.position + e.length <= second.startAddress) onFirst.insert(e.name);
  ASSERT_FALSE(onFirst.empty());
  ASSERT_LT(onFirst.size(), 4u);

  ASSERT_EQ(DevDriveLoad(d.drive, TString()), 0);
  d.load = {"m1"};
  d.giveUp = true;
  d.asked = 0;
  HeardLog().clear();
  EngineArcCopyBlock req;
  EXPECT_EQ(Transfer(At(1), &req), 0);
  EXPECT_EQ(req.completed, 1u);
  EXPECT_EQ(d.asked, 2u);
  EXPECT_EQ(req.givenUpMember, second.memberId);
  const auto named = Said(1);
  EXPECT_EQ(named.size(), 4 - onFirst.size());
  for (const std::string& line : named)
    EXPECT_NE(line.find(" lies on a member that was given up; "), std::string::npos) << line;
  EXPECT_EQ(Names(dest_, At(1)), onFirst);
  EXPECT_EQ(Restored(dest_, At(1)), Source(*tree, onFirst));

  d.load = {"m1"};
  d.asked = 0;
  EngineArcCopyBlock again;
  again.givenUpMember = req.givenUpMember;
  EXPECT_EQ(Transfer(At(1), &again), 0);
  EXPECT_EQ(d.asked, 1u);
  EXPECT_TRUE(d.load.empty());
  EXPECT_EQ(Names(dest_, again.firstDate), onFirst);
  SetQueryAnswerer(nullptr);
}

}  // namespace
