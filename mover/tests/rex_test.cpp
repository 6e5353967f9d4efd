// The archive-to-volume executors over a file storage set: the test volume is
// backed up with the backup executor, then restored into a volume that keeps its
// files in memory and compared with a volume holding the source's files.
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "disk_drive.h"
#include "exec_heard.h"
#include "devices/tests/filesizelimit.h"
#include "mover/arx.h"
#include "mover/blocks.h"
#include "mover/rex.h"
#include "disk_fixture.h"
#include "test_volume.h"
#include "texts.h"
#include "tree/tests/object_fixture.h"
#include "vaults/tests/arc_fixture.h"

namespace {

TDate At(uint64_t n) { return TDate::FromFileTime(131000000000000000ull + n * 10000000ull); }

// The execution's answer to whether to go on ('EnCQ').
intptr_t gGoOn = 0;
intptr_t execGoOn(ModuleData*) { return gGoOn; }
ClassData* ExecutionClass() {
  static ClassData* cls = [] {
    ClassData* c = HearingExecutionClass();
    ModDefine(c, "EnCQ"_fc, Hnd<execGoOn>);
    return c;
  }();
  return cls;
}

using Files = std::vector<std::pair<std::u16string, uint64_t>>;

class RexTest : public ArcTest {
 protected:
  void SetUp() override {
    ArcTest::SetUp();
    HeardLog().clear();
    HostTextsInstall();
    gDisk = &disk_;
    gCompareSpec = &spec_;
    execution_ = NewOf(ExecutionClass());
    source_ = NewOf(BackupVolumeClass());
    restored_ = NewOf(RestoreVolumeClass());
    compared_ = NewOf(CompareVolumeClass());
    doc_ = dir + "/Weekly.kbf";
    CreateFileSetAt(doc_);
    ASSERT_EQ(set->send("KTrn"_fc, uint64_t(0), 1, 0), 0);  // names the new data file's medium, as creation does
  }
  void TearDown() override {
    CloseSet();
    for (ModuleData* o : {source_, restored_, compared_, execution_}) o->send("Dspo"_fc);
    Volumes().erase(source_);
    gDisk = nullptr;
    gCompareSpec = nullptr;
    RMSetTextSource(nullptr);
    DevDriveClearAll();
    MemAvailOverride(-1);
    ArcTest::TearDown();
  }

  // A tree of files by path and size, each marked taken.
  std::unique_ptr<TreeObject> Tree(const Files& files) {
    return SizedFilesTree(files);
  }
  // Backs tree up under the session date: the backup executor's answer.
  intptr_t Backup(TreeObject& tree, const TDate& date) {
    EngineStoreBlock req;
    req.execution = execution_;
    req.source = source_;
    req.destination = set;
    req.tree = tree.obj;
    req.sessionDate = date;
    req.fetchMode = 1;
    req.sourceName = req.sourceDisplayName = TString(u"Vol");
    req.destinationName = TString(u"Weekly");
    return gBackupExecutorClass->send("EnBk"_fc, &req);
  }
  // The session's catalog tree, every node marked; given back by Release.
  ModuleData* Session(const TDate& date) {
    ModuleData* t = nullptr;
    EXPECT_EQ(set->send("RSRq"_fc, &date, 5, &t, 0), 0);
    if (t) t->send("Tall"_fc, 2, 0);
    return t;
  }
  void Release(const TDate& date) { set->send("RSRe"_fc, &date, 5); }
  // A node of the session tree by its name.
  static int32_t NodeNamed(ModuleData* session, const std::u16string& name) {
    int32_t found = 0;
    TreeNodes* n = TreeNodeSpace(session);
    n->Walk(0, [&](int32_t r) {
      if (r > 0 && n->Name(r) == name) found = r;
    });
    return found;
  }
  void Head(ENGINE_READ_HDR* req, ModuleData* session, ModuleData* volume) {
    req->execution = execution_;
    req->source = set;
    req->destination = volume;
    req->tree = session;
    req->sourceName = req->sourceDisplayName = TString(u"Weekly");
    req->destinationName = req->destinationDisplayName = TString(u"Disk");
  }
  // Restores the session tree into the in-memory disk: the executor's answer.
  intptr_t Restore(ModuleData* session, EngineRetrieveBlock* req) {
    Head(req, session, restored_);
    req->writerMode = 1;
    req->fetchMode = 1;
    return gRtxClass->send("EnBk"_fc, req);
  }
  // Compares the session tree with the in-memory disk: the executor's answer.
  intptr_t Compare(ModuleData* session, EngineCompareBlock* req) {
    Head(req, session, compared_);
    req->fetchMode = 1;
    return gEqxClass->send("EnBk"_fc, req);
  }
  // The disk's files by name.
  std::map<std::u16string, Bytes> DiskFiles() const {
    std::map<std::u16string, Bytes> out;
    for (const auto& [path, data] : disk_.files) out[path.substr(path.rfind(u'\\') + 1)] = data;
    return out;
  }
  // The source tree's files by name with their data.
  static std::map<std::u16string, Bytes> Contents(const TreeObject& tree) {
    std::map<std::u16string, Bytes> out;
    for (const auto& [path, ref] : tree.refs)
      if (!path.empty() && path.back() != u'\\')
        out[path.substr(path.rfind(u'\\') + 1)] = ContentOf(ref, 0, tree.t().FileSize(ref));
    return out;
  }
  // The disk holds the source tree's files, each at its path.
  void DiskHoldsSource(const TreeObject& tree) {
    disk_ = Disk{};
    for (const auto& [path, ref] : tree.refs) {
      if (path.empty() || path.back() == u'\\') continue;
      const size_t cut = path.rfind(u'\\');
      const uint64_t folder = cut == std::u16string::npos ? kRootRef : disk_.Folders(path.substr(0, cut + 1));
      disk_.files[disk_.Path(folder, path.substr(cut + 1))] = ContentOf(ref, 0, tree.t().FileSize(ref));
    }
  }
  size_t Logins() const {
    size_t n = 0;
    for (const Heard& h : HeardLog())
      if (h.sel == "EnSf"_fc && h.text == "Waiting for the medium") ++n;
    return n;
  }

  ModuleData* execution_ = nullptr;
  ModuleData* source_ = nullptr;
  ModuleData* restored_ = nullptr;
  ModuleData* compared_ = nullptr;
  Disk disk_;
  CompareSpec spec_;
  std::string doc_;
};

const Files kFiles = {{u"a", 1000}, {u"docs\\b", 300000}, {u"docs\\c", 0}, {u"d", 70000}};

// A session backed up into a file set comes back whole through the restore, and a
// compare with its source reports nothing; a flipped byte in one source file is
// reported for that file only.
TEST_F(RexTest, RestoresAndComparesASession) {
  auto tree = Tree(kFiles);
  ASSERT_EQ(Backup(*tree, At(1)), 0);
  HeardLog().clear();
  {
    ModuleData* session = Session(At(1));
    ASSERT_NE(session, nullptr);
    EngineRetrieveBlock req;
    EXPECT_EQ(Restore(session, &req), 0);
    EXPECT_EQ(req.started, 1u);
    EXPECT_EQ(req.completed, 1u);
    EXPECT_EQ(req.sourceFailed, 0u);
    EXPECT_EQ(req.destinationState, 0);
    Release(At(1));
    EXPECT_EQ(DiskFiles(), Contents(*tree));
    EXPECT_EQ(disk_.files.count(u"docs\\b"), 1u);
    EXPECT_TRUE(HeardOf("EnEf"_fc).empty());
    EXPECT_EQ(Logins(), 1u);
    bool restoring = false;
    for (const Heard& h : HeardOf("EnSf"_fc)) restoring |= h.text == "Restoring from Weekly";
    EXPECT_TRUE(restoring);
  }
  for (const bool flip : {false, true}) {
    SCOPED_TRACE(flip ? "flipped" : "clean");
    DiskHoldsSource(*tree);
    if (flip) disk_.files[u"docs\\b"][1000] ^= 0x10;
    HeardLog().clear();
    ModuleData* session = Session(At(1));
    ASSERT_NE(session, nullptr);
    EngineCompareBlock req;
    EXPECT_EQ(Compare(session, &req), 0);
    EXPECT_EQ(req.completed, 1u);
    std::vector<std::string> said;
    for (const Heard& h : HeardOf("EnEf"_fc)) said.push_back(h.text);
    if (flip)
      EXPECT_EQ(said, (std::vector<std::string>{"data differs at 1000: b"}));
    else
      EXPECT_TRUE(said.empty());
    EXPECT_EQ(TreeNodeSpace(session)->Flags(NodeNamed(session, u"b")) & 2, flip ? 0u : 2u);
    EXPECT_EQ(TreeNodeSpace(session)->Flags(NodeNamed(session, u"d")) & 2, 2u);
    Release(At(1));
  }
}

// Two segments on one member: the second is reached with the member reader loaded,
// without a second login. A catalog entry of the second session points at the data
// of a file of the first, so one read spans both segments.
TEST_F(RexTest, TwoSegmentsOnOneMemberShareTheReader) {
  auto first = Tree({{u"a", 5000}});
  auto second = Tree({{u"e", 5000}, {u"f", 123457}});
  ASSERT_EQ(Backup(*first, At(1)), 0);
  ASSERT_EQ(Backup(*second, At(2)), 0);
  ASSERT_EQ(set->send("RGCt"_fc), 2);
  ModuleData* one = Session(At(1));
  ASSERT_NE(one, nullptr);
  const int32_t a = NodeNamed(one, u"a");
  const uint64_t at = TreeNodeSpace(one)->Wide(a, treefmt::kPosition);
  const uint64_t length = TreeNodeSpace(one)->Wide(a, treefmt::kLength);
  Release(At(1));
  ModuleData* two = Session(At(2));
  ASSERT_NE(two, nullptr);
  const int32_t e = NodeNamed(two, u"e");
  TreeNodeSpace(two)->SetWide(e, treefmt::kPosition, at);
  TreeNodeSpace(two)->SetWide(e, treefmt::kLength, length);
  HeardLog().clear();
  EngineRetrieveBlock req;
  EXPECT_EQ(Restore(two, &req), 0);
  EXPECT_EQ(req.completed, 1u);
  Release(At(2));
  const auto got = DiskFiles();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at(u"e"), Contents(*first).at(u"a"));
  EXPECT_EQ(got.at(u"f"), Contents(*second).at(u"f"));
  EXPECT_EQ(Logins(), 1u);
  EXPECT_TRUE(HeardOf("EnEf"_fc).empty());
}

// A catalog entry at an address no segment holds: the archive's form is reported
// with the address in KB, all 64 bits; the source failed and the run answers 0.
TEST_F(RexTest, AnAddressInNoSegmentFailsTheSource) {
  auto tree = Tree({{u"a", 1000}});
  ASSERT_EQ(Backup(*tree, At(1)), 0);
  ModuleData* session = Session(At(1));
  ASSERT_NE(session, nullptr);
  const uint64_t far = uint64_t(5) << 40;
  TreeNodeSpace(session)->SetWide(NodeNamed(session, u"a"), treefmt::kPosition, far);
  HeardLog().clear();
  EngineRetrieveBlock req;
  EXPECT_EQ(Restore(session, &req), 0);
  Release(At(1));
  EXPECT_EQ(req.sourceFailed, 1u);
  EXPECT_EQ(req.completed, 0u);
  const auto said = HeardOf("EnEf"_fc);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].word, 7);
  EXPECT_EQ(said[0].text, "The archive does not have the expected form (10) at " + std::to_string(far / 1024) +
                              " KB; the file there was not read.");
  EXPECT_TRUE(disk_.files.empty());
}

// A member marked missing in the catalog that is loaded again loses the mark.
TEST_F(RexTest, AMissingMemberLoadedAgainIsCleared) {
  auto tree = Tree(kFiles);
  ASSERT_EQ(Backup(*tree, At(1)), 0);
  ASSERT_GE(set->send("RVMg"_fc, 0, 1), 0);
  ArcVol member;
  ASSERT_EQ(set->send("RVIn"_fc, 0, &member), 0);
  ASSERT_EQ(member.state, 1);
  ModuleData* session = Session(At(1));
  ASSERT_NE(session, nullptr);
  EngineRetrieveBlock req;
  EXPECT_EQ(Restore(session, &req), 0);
  Release(At(1));
  EXPECT_EQ(DiskFiles(), Contents(*tree));
  ASSERT_EQ(set->send("RVIn"_fc, 0, &member), 0);
  EXPECT_EQ(member.state, 0);
}

// What stops a run before any member is read: a volume without a sink fails the
// destination; too little memory for the member reader's buffers.
TEST_F(RexTest, SetUpFailuresEndTheRunBeforeReading) {
  auto tree = Tree(kFiles);
  ASSERT_EQ(Backup(*tree, At(1)), 0);
  const struct Case {
    const char* name;
    bool sinkless;
    int64_t memory;  // bytes MemAvail answers, -1 the machine's
    intptr_t result;
    int32_t destinationState;
    std::string said;
  } cases[] = {
      {"no sink", true, -1, kErrNotSupported, 1,
       "The destination of the data could not be set up (error " + std::to_string(kErrNotSupported) + ")."},
      {"too little memory", false, 207529, -625, 0, "Not enough memory to go on."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemAvailOverride(c.memory);
    HeardLog().clear();
    ModuleData* session = Session(At(1));
    ASSERT_NE(session, nullptr);
    EngineRetrieveBlock req;
    Head(&req, session, c.sinkless ? source_ : restored_);
    EXPECT_EQ(gRtxClass->send("EnBk"_fc, &req), c.result);
    Release(At(1));
    EXPECT_EQ(req.destinationState, c.destinationState);
    EXPECT_EQ(req.started, 0u);
    const auto said = HeardOf("EnEf"_fc);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].word, 11);
    EXPECT_EQ(said[0].text, c.said);
    EXPECT_TRUE(disk_.files.empty());
  }
  // What is left after 98,304 bytes, less a tenth, is just 98,304 bytes: enough.
  MemAvailOverride(207530);
  ModuleData* session = Session(At(1));
  EngineRetrieveBlock req;
  EXPECT_EQ(Restore(session, &req), 0);
  Release(At(1));
  EXPECT_EQ(DiskFiles(), Contents(*tree));
}

// A damaged record head in the set's data file fails the file it belongs to, with its
// report; the reader goes on and the other files come back whole.
TEST_F(RexTest, ADamagedRecordFailsOnlyItsFile) {
  auto tree = Tree(kFiles);
  ASSERT_EQ(Backup(*tree, At(1)), 0);
  ModuleData* session = Session(At(1));
  ASSERT_NE(session, nullptr);
  const uint64_t b = TreeNodeSpace(session)->Wide(NodeNamed(session, u"b"), treefmt::kPosition);
  Release(At(1));
  ArcSeg seg;
  set->send("RGGt"_fc, 0, &seg);
  ASSERT_EQ(seg.startAddress, 0u);
  ASSERT_EQ(seg.memberPosition, 0u);
  // The first byte of the record's length: far above the largest record.
  const int fd = open(doc_.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const uint8_t bad = 0x7F;
  EXPECT_EQ(pwrite(fd, &bad, 1, off_t(kDevFileDataOffset + b + 4)), 1);
  close(fd);
  HeardLog().clear();
  session = Session(At(1));
  EngineRetrieveBlock req;
  EXPECT_EQ(Restore(session, &req), 0);
  EXPECT_EQ(req.completed, 1u);
  EXPECT_EQ(req.sourceFailed, 0u);
  EXPECT_EQ(TreeNodeSpace(session)->Flags(NodeNamed(session, u"b")) & 2, 0u);
  Release(At(1));
  auto want = Contents(*tree);
  want.erase(u"b");
  EXPECT_EQ(DiskFiles(), want);
  // The damage, then the file it cost, by name.
  const auto said = HeardOf("EnEf"_fc);
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0].word, 7);
  EXPECT_EQ(said[0].text, "A damaged record ('File') at " + std::to_string(b / 1024) + " KB; the file there was not read.");
  EXPECT_EQ(said[1].word, 1);
  EXPECT_TRUE(said[1].text.starts_with("The backed-up data of ")) << said[1].text;
  EXPECT_TRUE(said[1].text.ends_with("b could not be read; it is deselected.")) << said[1].text;
}

// The drive of a removable-disk set and the user who puts its media in: each time a
// member is wanted the next medium of the list goes in; with none left the member
// is given up.
struct DiskDrive {
  int drive = -1;
  std::string media;
  std::optional<FileSizeLimit> limit;  // lifted at the first request
  std::vector<std::string> load;
  bool wait = false;  // the user puts nothing in and gives nothing up
  std::vector<std::string> prompts;
};
DiskDrive& Drive() {
  static DiskDrive d;
  return d;
}
int answerWanted(int kind, const intptr_t* words) {
  if (kind != kQueryChoice) return kQueryCancelled;
  DiskDrive& d = Drive();
  d.prompts.push_back(reinterpret_cast<const TString*>(words[2])->ToUtf8());
  d.limit.reset();
  if (d.wait) return kQueryCancelled;
  if (d.load.empty()) return kQueryAccepted;
  const std::string medium = d.load.front();
  d.load.erase(d.load.begin());
  mkdir((d.media + "/" + medium).c_str(), 0700);
  EXPECT_EQ(DevDriveLoad(d.drive, TString::FromUtf8(medium)), 0);
  return kQueryCancelled;  // nothing chosen: the request waits for the medium
}

// A session written over two removable disks is read from both, each loaded when
// the reader reaches its data. A member given up while it is wanted is marked
// missing and logged, the file cut at its start is dropped and the files wholly on
// it are left out, while those on the first come back; loaded again later, it loses
// its mark and everything comes back. A user who stops the request ends the run.
TEST_F(RexTest, ASessionOnTwoDisksIsReadFromBoth) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindDisk)), 0);
  DiskDrive& d = Drive();
  d.limit.reset();
  d.prompts.clear();
  d.media = dir + "/media";
  d.drive = AddDiskDrive(d.media);
  ASSERT_GE(d.drive, 0);
  SetQueryAnswerer(answerWanted);
  auto tree = Tree({{u"a", 100000}, {u"b", 3000000}, {u"c", 2000000}, {u"d", 10}});
  d.load = {"m2"};
  d.limit.emplace(4 * (1u << 20));
  ASSERT_EQ(Backup(*tree, At(1)), 0);
  d.limit.reset();
  ASSERT_EQ(set->send("RGCt"_fc), 2);
  ArcSeg second;
  set->send("RGGt"_fc, 1, &second);
  ASSERT_EQ(second.memberIndex, 1);
  // The files wholly on the first member.
  std::map<std::u16string, Bytes> onFirst;
  {
    ModuleData* session = Session(At(1));
    ASSERT_NE(session, nullptr);
    const auto all = Contents(*tree);
    for (const auto& [name, data] : all) {
      const int32_t r = NodeNamed(session, name);
      const TreeNodes& n = *TreeNodeSpace(session);
      // Each has a check value, which the restores below follow across the members.
      EXPECT_NE(n.FileCheck(r), 0u);
      if (n.Wide(r, treefmt::kPosition) + n.Wide(r, treefmt::kLength) <= second.startAddress) onFirst[name] = data;
    }
    Release(At(1));
  }
  ASSERT_FALSE(onFirst.empty());
  ASSERT_LT(onFirst.size(), 4u);

  const struct Case {
    const char* name;
    std::vector<std::string> load;
    bool givenUp;
  } cases[] = {
      {"both members", {"m1", "m2"}, false},
      {"the second given up", {"m1"}, true},
      {"the missing member loaded again", {"m1", "m2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk_ = Disk{};
    HeardLog().clear();
    d.load = c.load;
    d.prompts.clear();
    ModuleData* session = Session(At(1));
    ASSERT_NE(session, nullptr);
    EngineRetrieveBlock req;
    EXPECT_EQ(Restore(session, &req), 0);
    Release(At(1));
    EXPECT_EQ(req.completed, 1u);
    EXPECT_EQ(d.prompts.size(), 2u);
    EXPECT_TRUE(d.load.empty());
    EXPECT_EQ(DiskFiles(), c.givenUp ? onFirst : Contents(*tree));
    ArcVol member;
    ASSERT_EQ(set->send("RVIn"_fc, 1, &member), 0);
    EXPECT_EQ(member.state, c.givenUp ? 1 : 0);
    const auto logged = HeardOf("EnLf"_fc);
    ASSERT_EQ(logged.size(), c.givenUp ? 1u : 0u);
    if (c.givenUp) {
      EXPECT_NE(logged[0].text.find("was marked missing"), std::string::npos);
    }
    // Each file not read for the member given up is named once, as an error.
    const auto said = HeardOf("EnEf"_fc);
    EXPECT_EQ(said.size(), c.givenUp ? 4 - onFirst.size() : 0u);
    for (const Heard& h : said) {
      EXPECT_EQ(h.word, 1);
      EXPECT_NE(h.text.find(" lies on a member that was given up; "), std::string::npos) << h.text;
      for (const auto& [name, data] : onFirst)
        EXPECT_EQ(h.text.find(TString(name.c_str()).ToUtf8() + " lies"), std::string::npos) << h.text;
    }
  }
  // The user stops while the first member is wanted: the run ends with the stop.
  ASSERT_EQ(DevDriveLoad(d.drive, TString()), 0);
  disk_ = Disk{};
  d.wait = true;
  gGoOn = kDevCancelled;
  ModuleData* session = Session(At(1));
  ASSERT_NE(session, nullptr);
  EngineRetrieveBlock req;
  EXPECT_EQ(Restore(session, &req), kDevCancelled);
  Release(At(1));
  gGoOn = 0;
  d.wait = false;
  EXPECT_EQ(req.started, 0u);
  EXPECT_EQ(req.completed, 0u);
  EXPECT_TRUE(disk_.files.empty());
  SetQueryAnswerer(nullptr);
}

}  // namespace
