// The backup executor over a file storage set: the test volume's files go through
// the whole chain into the set's data file; the catalog's sessions, segments and
// member say what the data file holds, and the member reads back record by record.
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "devices/devices.h"
#include "disk_drive.h"
#include "devices/tests/filesizelimit.h"
#include "mover/arcreader.h"
#include "mover/arx.h"
#include "mover/blocks.h"
#include "mover/devstage.h"
#include "readback.h"
#include "test_volume.h"
#include "texts.h"
#include "tokenparse.h"
#include "vaults/tests/arc_fixture.h"

namespace {

using namespace archive;

TDate At(uint64_t n) { return TDate::FromFileTime(131000000000000000ull + n * 10000000ull); }

// What the execution heard: 'EnEf' (class, text) and 'EnAf' (code, text).
struct Heard {
  uint32_t sel;
  intptr_t word;
  std::u16string text;
};
std::vector<Heard>& HeardLog() {
  static std::vector<Heard> log;
  return log;
}
intptr_t execError(ModuleData*, int cls, const TString* text) {
  HeardLog().push_back({"EnEf"_fc, cls, text->Str()});
  return 0;
}
intptr_t execAlert(ModuleData*, intptr_t code, int, const TString* text) {
  HeardLog().push_back({"EnAf"_fc, code, text->Str()});
  return 0;
}
intptr_t execStopped(ModuleData*);
ClassData* ExecutionClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "EnEf"_fc, Hnd<execError>);
    ModDefine(c, "EnAf"_fc, Hnd<execAlert>);
    ModDefine(c, "EnCQ"_fc, Hnd<execStopped>);
    return c;
  }();
  return cls;
}


// The reader's executor over the set's member: the catalog's segments of a session,
// the input stage over the member's device positioned on the one asked for.
struct SetReading {
  ENGINE_HDR* request = nullptr;
  ModuleData* driver = nullptr;
  ModuleData* input = nullptr;
  std::vector<ArcSeg> segments;
};
intptr_t rdRequest(ModuleData* self, uint64_t address, ModuleData** input, uint64_t* start, uint64_t* length) {
  SetReading& r = *SlotOf<SetReading>(self);
  *input = nullptr;
  for (const ArcSeg& s : r.segments) {
    if (address >= s.startAddress + s.length) continue;
    if (!r.input) {
      r.input = NewOf(gXipClass);
      r.input->send("Setu"_fc, 1u << 22, r.request, nullptr, 1);
      EXPECT_EQ(r.input->send("ArSV"_fc, r.driver, s.memberPosition, uint32_t(s.indexOnMember)), 0);
    } else {
      EXPECT_EQ(r.input->send("ArSg"_fc, s.memberPosition, uint32_t(s.indexOnMember)), 0);
    }
    *input = r.input;
    *start = s.startAddress;
    *length = s.length;
    return 0;
  }
  return 0;
}
ClassData* ReadExecutorClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root(), 0, sizeof(void*));
    ModDefine(c, "ArRq"_fc, Hnd<rdRequest>);
    return c;
  }();
  return cls;
}
// The requester of the member to read: the set's last member, holding data.
intptr_t rdNext(ModuleData*, RunDevSpData* rec) {
  rec->member = 0;
  rec->append = 1;
  rec->filled = 1;
  return 0;
}
ClassData* ReadRequesterClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "RDNx"_fc, Hnd<rdNext>);
    return c;
  }();
  return cls;
}

// A file as the catalog's session tree records it.
struct Placed {
  uint64_t at, length;
  bool operator==(const Placed&) const = default;
};

class ArxTest : public ArcTest {
 protected:
  void SetUp() override {
    ArcTest::SetUp();
    HeardLog().clear();
    HostTextsInstall();
    execution_ = NewOf(ExecutionClass());
    volume_ = NewOf(BackupVolumeClass());
    doc_ = dir + "/Weekly.kbf";
    CreateFileSetAt(doc_);
    ASSERT_EQ(set->send("KTrn"_fc, uint64_t(0), 1, 0), 0);  // names the new data file's medium, as creation does
  }
  void TearDown() override {
    CloseSet();
    for (ModuleData* o : {volume_, execution_}) o->send("Dspo"_fc);
    Volumes().erase(volume_);
    RMSetTextSource(nullptr);
    DevDriveClearAll();
    ArcTest::TearDown();
  }

  // A tree of files by path and size, each marked taken.
  std::unique_ptr<TreeObject> Tree(const std::vector<std::pair<std::u16string, uint64_t>>& files) {
    return SizedFilesTree(files);
  }

  // One backup of tree under the session date: the executor's answer.
  intptr_t Backup(TreeObject& tree, const TDate& date, EngineStoreBlock* req) {
    req->execution = execution_;
    req->source = volume_;
    req->destination = set;
    req->tree = tree.obj;
    req->sessionDate = date;
    req->fetchMode = 1;
    req->sourceName = TString(u"Vol");
    req->sourceDisplayName = TString(u"Vol");
    req->destinationName = TString(u"Weekly");
    return gBackupExecutorClass->send("EnBk"_fc, req);
  }

  // The segments the catalog lists for the session, as the read-back walks them.
  std::vector<Segment> Segments(const TDate& date) {
    std::vector<Segment> out;
    for (int32_t i = 0, n = int32_t(set->send("RGCt"_fc)); i < n; ++i) {
      ArcSeg s;
      set->send("RGGt"_fc, i, &s);
      if (s.sessionDate == date) out.push_back({s.startAddress, s.memberPosition * kDevBlockSize, s.startAddress + s.length});
    }
    return out;
  }
  // The files of the session's tree: name -> where the catalog says they are.
  std::map<std::u16string, Placed> Files(const TDate& date) {
    std::map<std::u16string, Placed> out;
    ModuleData* t = nullptr;
    if (set->send("RSRq"_fc, &date, 3, &t, 0) != 0 || !t) return out;
    TreeNodes* n = TreeNodeSpace(t);
    n->Walk(0, [&](int32_t r) {
      if (r > 0) out[n->Name(r)] = {n->Wide(r, treefmt::kPosition), n->Wide(r, treefmt::kLength)};
    });
    set->send("RSRe"_fc, &date, 3);
    return out;
  }
  Bytes Image() {
    Bytes b;
    FILE* f = fopen(doc_.c_str(), "rb");
    if (!f) return b;
    fseek(f, long(kDevFileDataOffset), SEEK_SET);
    for (int c; (c = fgetc(f)) != EOF;) b.push_back(uint8_t(c));
    fclose(f);
    return b;
  }
  // Reads the session back from the data file: every file of the tree whose name is
  // listed comes back whole, each where the catalog places it.
  void ExpectReadsBack(const TreeObject& tree, const TDate& date, const std::set<std::u16string>& names) {
    const std::vector<Segment> segs = Segments(date);
    ASSERT_FALSE(segs.empty());
    const std::vector<Rec> recs = ReadBack(Image(), segs, TTreeDate::FromTDate(date).value);
    const auto runs = Runs(recs);
    const auto placed = Files(date);
    std::map<uint64_t, uint64_t> fileAt, tailEnd;
    for (const Rec& r : recs) {
      if (r.magic == kFile) fileAt[r.nodeId] = r.address;
      if (r.magic == kTail) tailEnd[r.nodeId] = r.address + 32;
    }
    for (const auto& [path, ref] : tree.refs) {
      const std::u16string name = path.substr(path.rfind(u'\\') + 1);
      if (path.empty() || path.back() == u'\\' || !names.count(name)) continue;
      SCOPED_TRACE(TString(name).ToUtf8());
      const uint64_t id = tree.t().Identity(ref);
      const uint64_t size = tree.t().FileSize(ref);
      Bytes data;
      if (runs.count(id))
        for (const auto& [offset, bytes] : runs.at(id)) data.insert(data.end(), bytes.begin(), bytes.end());
      EXPECT_EQ(data, ContentOf(ref, 0, size));
      ASSERT_TRUE(placed.count(name));
      ASSERT_TRUE(tailEnd.count(id));
      EXPECT_EQ(placed.at(name), (Placed{fileAt.at(id), tailEnd.at(id) - fileAt.at(id)}));
    }
  }
  // Reads the session back through the record reader from the set's member: every
  // file of the session's tree, by name, with the data read.
  std::map<std::u16string, Bytes> ReadThroughReader(const TDate& date) {
    std::map<std::u16string, Bytes> out;
    ModuleData* session = nullptr;
    EXPECT_EQ(set->send("RSRq"_fc, &date, 4, &session, 0), 0);
    if (!session) return out;
    session->send("Tall"_fc, 2, 0);
    ModuleData* requester = NewOf(ReadRequesterClass());
    ModuleData* device = nullptr;
    SetReading reading;
    EXPECT_EQ(set->send("RDLi"_fc, requester, &reading.driver, &device, 0), 0);
    EngineCompareBlock req;
    ModuleData* executor = NewOf(ReadExecutorClass());
    SlotOf<SetReading>(executor) = &reading;
    req.execution = execution_;
    req.executor = executor;
    req.tree = session;
    reading.request = &req;
    for (int32_t i = 0, n = int32_t(set->send("RGCt"_fc)); i < n; ++i) {
      ArcSeg seg;
      set->send("RGGt"_fc, i, &seg);
      if (seg.sessionDate == date) reading.segments.push_back(seg);
    }
    ModuleData* reader = NewOf(gArchiveReaderClass);
    ModuleData* sink = NewOf(SinkClass());
    EXPECT_EQ(sink->send("Setu"_fc, 65536), 0);
    EXPECT_GE(reader->send("Setu"_fc, static_cast<ENGINE_HDR*>(&req), 1, "Clsg"_fc), 0);
    reader->send("ArSD"_fc, FilterPipe(sink), 0);
    EXPECT_EQ(Thread()->TaskSend("EnOp"_fc, reader, "Arex"_fc), 0);
    for (const Got& g : Parse(SinkLogs()[sink].units, *TreeNodeSpace(session))) {
      EXPECT_TRUE(g.tail);
      Bytes& data = out[g.path.substr(g.path.rfind(u'\\') + 1)];
      for (const auto& [offset, bytes] : g.runs) data.insert(data.end(), bytes.begin(), bytes.end());
    }
    for (ModuleData* o : {reader, sink}) o->send("Dspo"_fc);
    SinkLogs().erase(sink);
    if (reading.input) reading.input->send("Dspo"_fc);
    EXPECT_EQ(set->send("RDLo"_fc), 0);
    for (ModuleData* o : {executor, requester}) o->send("Dspo"_fc);
    set->send("RSRe"_fc, &date, 4);
    return out;
  }
  // The files of the tree by name with their data, those listed in names.
  static std::map<std::u16string, Bytes> Contents(const TreeObject& tree, const std::set<std::u16string>& names) {
    std::map<std::u16string, Bytes> out;
    for (const auto& [path, ref] : tree.refs) {
      const std::u16string name = path.substr(path.rfind(u'\\') + 1);
      if (!path.empty() && path.back() != u'\\' && names.count(name))
        out[name] = ContentOf(ref, 0, tree.t().FileSize(ref));
    }
    return out;
  }
  ArcLast Last() {
    ArcLast last;
    set->send("RVGt"_fc, &last);
    return last;
  }

  ModuleData* execution_ = nullptr;
  ModuleData* volume_ = nullptr;
  std::string doc_;
};

// A backup into a new file set records the session, its segment and the member; the
// member reads back record by record; a second backup appends after the first,
// which still reads back, and both runs mark the set as ended cleanly.
TEST_F(ArxTest, BacksUpIntoAFileSetAndAppendsAfterwards) {
  auto tree = Tree({{u"a", 1000}, {u"docs\\b", 300000}, {u"docs\\c", 0}, {u"d", 70000}});
  EngineStoreBlock first;
  ASSERT_EQ(Backup(*tree, At(1), &first), 0);
  EXPECT_EQ(first.completed, 1u);
  EXPECT_EQ(first.started, 1u);
  EXPECT_EQ(first.destinationState, 0);
  EXPECT_EQ(set->send("RSCt"_fc, 1), 1);
  ASSERT_EQ(set->send("RGCt"_fc), 1);
  EXPECT_EQ(Data()->memberCount, 1u);
  EXPECT_EQ(set->send("RGtF"_fc) & kArxSetClean, intptr_t(kArxSetClean));
  ExpectReadsBack(*tree, At(1), {u"a", u"b", u"c", u"d"});
  ArcSeg s1;
  set->send("RGGt"_fc, 0, &s1);
  EXPECT_EQ(s1.startAddress, 0u);
  EXPECT_EQ(s1.memberIndex, 0);
  // The member stands where the data ends, in whole blocks.
  const ArcLast after1 = Last();
  EXPECT_EQ(after1.index, 0u);
  EXPECT_NE(after1.memberId, 0u);
  EXPECT_EQ(after1.memberPosition, (s1.length + kDevBlockSize - 1) / kDevBlockSize);
  EXPECT_TRUE(std::none_of(HeardLog().begin(), HeardLog().end(), [](const Heard& h) { return h.sel == "EnEf"_fc; }));

  auto more = Tree({{u"e", 5000}, {u"f", 123457}});
  EngineStoreBlock second;
  ASSERT_EQ(Backup(*more, At(2), &second), 0);
  ASSERT_EQ(set->send("RGCt"_fc), 2);
  ArcSeg s2;
  set->send("RGGt"_fc, 1, &s2);
  EXPECT_EQ(s2.startAddress, s1.startAddress + s1.length);  // recorded at the unrounded end
  EXPECT_EQ(s2.memberIndex, 0);
  EXPECT_EQ(s2.indexOnMember, 1);
  EXPECT_EQ(s2.memberPosition, after1.memberPosition);
  EXPECT_EQ(Data()->memberCount, 1u);
  ExpectReadsBack(*tree, At(1), {u"a", u"b", u"c", u"d"});
  ExpectReadsBack(*more, At(2), {u"e", u"f"});
  EXPECT_EQ(ReadThroughReader(At(1)), Contents(*tree, {u"a", u"b", u"c", u"d"}));
  EXPECT_EQ(ReadThroughReader(At(2)), Contents(*more, {u"e", u"f"}));
}

// A source with nothing selected still records an empty session.
TEST_F(ArxTest, NothingToCopyRecordsAnEmptySession) {
  auto tree = Tree({});
  EngineStoreBlock req;
  ASSERT_EQ(Backup(*tree, At(1), &req), 0);
  EXPECT_EQ(set->send("RSCt"_fc, 1), 1);
  const TDate date = At(1);
  EXPECT_GE(set->send("RSFd"_fc, &date), 0);
}

// A data file that names another set fails the device login: the run answers the
// device library's code, and nothing is written or recorded.
TEST_F(ArxTest, ADataFileOfAnotherSetIsNotWritten) {
  DevMediaHeader h;
  int fd = open(doc_.c_str(), O_RDWR);
  ASSERT_EQ(DevHeaderLoad(fd, kDevDataFileHeaderOffset, &h), 0);
  h.setName = TString(u"Monthly");
  ASSERT_EQ(DevHeaderStore(fd, kDevDataFileHeaderOffset, h), 0);
  close(fd);
  const uint64_t size = std::filesystem::file_size(doc_);
  auto tree = Tree({{u"a", 1000}});
  EngineStoreBlock req;
  EXPECT_EQ(Backup(*tree, At(1), &req), kDevWrongSet);
  EXPECT_EQ(req.started, 0u);
  EXPECT_EQ(req.completed, 0u);
  EXPECT_EQ(std::filesystem::file_size(doc_), size);
  EXPECT_EQ(set->send("RSCt"_fc, 1), 0);
  EXPECT_EQ(set->send("RGCt"_fc), 0);
}

// A full medium on the one member of a file set ends the run with the medium's code
// and a report, never 0; the set is not marked clean. The files wholly written stay
// recorded; the session's segment and the member end where the last of them ends,
// and the file cut short leaves the data file at once, so that under the same limit
// the next backup fits in the room given back, appends there, and every session
// reads back.
TEST_F(ArxTest, AFullMediumOnAOneMemberSetFailsTheRunAndGivesBackTheFileCutShort) {
  constexpr uint64_t kLimit = kDevFileDataOffset + 4 * (1u << 20);
  FileSizeLimit limit(kLimit);
  auto tree = Tree({{u"a", 100000}, {u"b", 3000000}, {u"c", 4000000}, {u"d", 10}});
  EngineStoreBlock req;
  EXPECT_EQ(Backup(*tree, At(1), &req), kDevEndOfMedium);
  EXPECT_EQ(req.result, kDevEndOfMedium);
  EXPECT_EQ(req.destinationState, 1);
  EXPECT_EQ(req.completed, 1u);  // the catalog was brought up to date
  EXPECT_EQ(set->send("RGtF"_fc) & kArxSetClean, 0);
  bool reported = false;
  for (const Heard& h : HeardLog())
    if (h.sel == "EnEf"_fc && h.word == 9 && TString(h.text).ToUtf8().find("is full") != std::string::npos)
      reported = true;
  EXPECT_TRUE(reported);
  ASSERT_EQ(set->send("RGCt"_fc), 1);
  ArcSeg s1;
  set->send("RGGt"_fc, 0, &s1);
  const auto placed = Files(At(1));
  std::set<std::u16string> kept;
  uint64_t wholeEnd = 0;
  for (const auto& [name, p] : placed)
    if (name.size() == 1) kept.insert(name), wholeEnd = std::max(wholeEnd, p.at + p.length);
  EXPECT_EQ(kept, (std::set<std::u16string>{u"a", u"b"}));
  EXPECT_EQ(s1.startAddress + s1.length, wholeEnd);
  const ArcLast last = Last();
  EXPECT_EQ(last.index, 0u);
  EXPECT_EQ(last.memberPosition, (s1.length + kDevBlockSize - 1) / kDevBlockSize);
  EXPECT_EQ(std::filesystem::file_size(doc_), kDevFileDataOffset + last.memberPosition * kDevBlockSize);
  ExpectReadsBack(*tree, At(1), kept);

  auto more = Tree({{u"e", 5000}, {u"f", 200000}});
  EngineStoreBlock again;
  HeardLog().clear();
  ASSERT_EQ(Backup(*more, At(2), &again), 0);
  ASSERT_EQ(set->send("RGCt"_fc), 2);
  ArcSeg s2;
  set->send("RGGt"_fc, 1, &s2);
  EXPECT_EQ(s2.startAddress, s1.startAddress + s1.length);
  EXPECT_EQ(s2.memberPosition, last.memberPosition);
  EXPECT_EQ(Data()->memberCount, 1u);
  ExpectReadsBack(*tree, At(1), kept);
  ExpectReadsBack(*more, At(2), {u"e", u"f"});
  EXPECT_EQ(ReadThroughReader(At(1)), Contents(*tree, kept));
  EXPECT_EQ(ReadThroughReader(At(2)), Contents(*more, {u"e", u"f"}));
}

// The user's answer while a removable disk is wanted: a new blank medium ("m2",
// "m3", ...) goes into the drive while there are blanks, and the file-size limit that
// filled the first one is lifted unless the next ones are to fill too. With no blank
// left the user stops the wait.
struct DiskChange {
  int drive = -1;
  std::string media;
  std::optional<FileSizeLimit> limit;
  int blanks = 1;
  bool keepLimit = false;
  bool stopped = false;
  std::vector<std::u16string> prompts;
  void Start(const std::string& at, int blankMedia, bool fill) {
    media = at;
    limit.reset();
    blanks = blankMedia;
    keepLimit = fill;
    stopped = false;
    prompts.clear();
  }
};
DiskChange& Change() {
  static DiskChange c;
  return c;
}
int answerMediumWanted(int kind, const intptr_t* words) {
  if (kind != kQueryChoice) return kQueryCancelled;
  DiskChange& c = Change();
  c.prompts.push_back(reinterpret_cast<const TString*>(words[2])->Str());
  if (c.blanks == 0) {
    c.stopped = true;
    return kQueryCancelled;
  }
  --c.blanks;
  if (!c.keepLimit) c.limit.reset();
  const std::string name = "m" + std::to_string(c.prompts.size() + 1);
  EXPECT_EQ(mkdir((c.media + "/" + name).c_str(), 0700), 0);
  EXPECT_EQ(DevDriveLoad(c.drive, TString::FromUtf8(name)), 0);
  return kQueryCancelled;  // nothing chosen: the request waits for the medium
}
// 'EnCQ' of the execution: the user stopped the wait for a medium.
intptr_t execStopped(ModuleData*) { return Change().stopped ? kDevCancelled : 0; }

// A removable-disk set whose first medium fills: the member is completed up to the
// last file wholly on it and ejected, the executor asks for the next member, and
// the run goes on on the new medium from the last accepted file; the catalog lists
// both members, the second segment starting where the first one's data ends.
TEST_F(ArxTest, AFullDiskGoesOnOnTheNextMember) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindDisk)), 0);
  DiskChange& c = Change();
  c.Start(dir + "/media", 1, false);
  c.drive = AddDiskDrive(c.media);
  ASSERT_GE(c.drive, 0);
  SetQueryAnswerer(answerMediumWanted);
  auto tree = Tree({{u"a", 100000}, {u"b", 3000000}, {u"c", 2000000}, {u"d", 10}});
  EngineStoreBlock req;
  c.limit.emplace(4 * (1u << 20));
  EXPECT_EQ(Backup(*tree, At(1), &req), 0);
  c.limit.reset();
  SetQueryAnswerer(nullptr);
  EXPECT_EQ(req.destinationState, 0);
  EXPECT_EQ(req.completed, 1u);
  ASSERT_EQ(c.prompts.size(), 1u);
  EXPECT_NE(TString(c.prompts[0]).ToUtf8().find("is not in any device"), std::string::npos);
  EXPECT_EQ(Data()->memberCount, 2u);
  ASSERT_EQ(set->send("RGCt"_fc), 2);
  ArcSeg s1, s2;
  set->send("RGGt"_fc, 0, &s1);
  set->send("RGGt"_fc, 1, &s2);
  EXPECT_EQ(s1.memberIndex, 0);
  EXPECT_EQ(s2.memberIndex, 1);
  EXPECT_EQ(s2.startAddress, s1.startAddress + s1.length);
  EXPECT_NE(s1.memberId, s2.memberId);
  EXPECT_EQ(set->send("RGtF"_fc) & kArxSetClean, intptr_t(kArxSetClean));
  // Every file is recorded; those wholly on the first member lie before its end.
  const auto placed = Files(At(1));
  for (const char16_t* name : {u"a", u"b", u"c", u"d"}) ASSERT_TRUE(placed.count(name)) << TString(name).ToUtf8();
  EXPECT_LE(placed.at(u"a").at + placed.at(u"a").length, s2.startAddress);
  EXPECT_GE(placed.at(u"d").at, s2.startAddress);
  EXPECT_LE(placed.at(u"d").at + placed.at(u"d").length, s2.startAddress + s2.length);
}

// No blank medium left for the third member: the wait is stopped and the run fails,
// and the files wholly on the two members it completed stay recorded, each inside
// its member's segment; the file cut short at the end of the second is not.
TEST_F(ArxTest, ARunWithNoMediumForTheThirdMemberKeepsTheFilesOfTheTwoCompleted) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindDisk)), 0);
  DiskChange& c = Change();
  c.Start(dir + "/media", 1, true);
  c.drive = AddDiskDrive(c.media);
  ASSERT_GE(c.drive, 0);
  SetQueryAnswerer(answerMediumWanted);
  auto tree = Tree({{u"a", 100000}, {u"b", 3000000}, {u"c", 2000000}, {u"d", 10}, {u"e", 3000000}});
  EngineStoreBlock req;
  c.limit.emplace(4 * (1u << 20));
  const intptr_t r = Backup(*tree, At(1), &req);
  c.limit.reset();
  SetQueryAnswerer(nullptr);
  EXPECT_NE(r, 0);
  EXPECT_NE(req.result, 0);
  EXPECT_EQ(c.prompts.size(), 2u);
  EXPECT_EQ(set->send("RGtF"_fc) & kArxSetClean, 0);
  EXPECT_EQ(Data()->memberCount, 2u);
  ASSERT_EQ(set->send("RGCt"_fc), 2);
  ArcSeg s1, s2;
  set->send("RGGt"_fc, 0, &s1);
  set->send("RGGt"_fc, 1, &s2);
  EXPECT_EQ(s2.memberIndex, 1);
  EXPECT_EQ(s2.startAddress, s1.startAddress + s1.length);
  const auto placed = Files(At(1));
  EXPECT_EQ(placed.count(u"e"), 0u);
  std::map<std::u16string, int> on;  // file -> the member whose segment holds it whole
  for (const auto& [name, p] : placed) {
    if (name.size() != 1) continue;
    for (const auto& [member, seg] : {std::pair{1, s1}, std::pair{2, s2}})
      if (p.at >= seg.startAddress && p.at + p.length <= seg.startAddress + seg.length) on[name] = member;
  }
  EXPECT_EQ(on, (std::map<std::u16string, int>{{u"a", 1}, {u"b", 1}, {u"c", 2}, {u"d", 2}}));
}

// The end-of-run drive report: nothing when the last tape drive had no error
// pending, else an alert naming the member it held, or only the set when the set
// has one member.
TEST_F(ArxTest, TheEndOfRunDriveReportAlertsAPendingError) {
  struct Case {
    intptr_t pending;
    int singleMember;
    const char* names;  // expected in the alert, "" when there is none
  } cases[] = {{0, 0, ""}, {-57, 0, "3"}, {-57, 1, "Weekly"}};
  for (const Case& c : cases) {
    HeardLog().clear();
    gBackupExecutorClass->send("EnDF"_fc, new ArxDriveReport{c.pending, 2}, execution_, c.singleMember,
                               new TString(u"Weekly"));
    if (*c.names == 0) {
      EXPECT_TRUE(HeardLog().empty());
      continue;
    }
    ASSERT_EQ(HeardLog().size(), 1u);
    EXPECT_EQ(HeardLog()[0].sel, "EnAf"_fc);
    EXPECT_EQ(HeardLog()[0].word, c.pending);
    const std::string text = TString(HeardLog()[0].text).ToUtf8();
    EXPECT_NE(text.find(c.names), std::string::npos) << text;
    EXPECT_NE(text.find("Weekly"), std::string::npos) << text;
  }
}

// Runs a function as the execution's operation task 'ExOp'.
std::function<void()>& Operation() {
  static std::function<void()> f;
  return f;
}
intptr_t runOperation(ModuleData*) {
  Operation()();
  return 0;
}
ClassData* OperationClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "ExBg"_fc, Hnd<runOperation>);
    return c;
  }();
  return cls;
}

// Backups into a tape set within one execution: the end-of-run drive report is
// scheduled on the execution's operation once, whatever the number of backups.
TEST_F(ArxTest, ATapeSetSchedulesTheDriveReportOncePerExecution) {
  ASSERT_EQ(CreateSet(NewParms(kArcKindTape)), 0);
  const std::string media = dir + "/tapes";
  ASSERT_EQ(mkdir(media.c_str(), 0700), 0);
  const int drive = DevDriveAdd(kArcKindTape, TString(u"T1"), TString::FromUtf8(media));
  ASSERT_GE(drive, 0);
  {  // a blank tape image: its header and no records
    const uint8_t header[16] = {0x70, 0x61, 0x74, 0x4B, 1, 0, 0, 0, 0, 0, 0, 4};  // 'Ktap', version 1, 64 MiB
    FILE* f = fopen((media + "/t1").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(header, 1, sizeof header, f), sizeof header);
    fclose(f);
  }
  ASSERT_EQ(DevDriveLoad(drive, TString(u"t1")), 0);
  auto tree = Tree({{u"a", 5000}, {u"b", 70000}});
  std::vector<intptr_t> results, marks;
  Operation() = [&] {
    for (uint64_t n : {1, 2}) {
      EngineStoreBlock req;
      results.push_back(Backup(*tree, At(n), &req));
      marks.push_back(Lookup("DkEf"_fc));
    }
  };
  ModuleData* op = NewOf(OperationClass());
  Thread()->TaskSend("ExOp"_fc, op, "ExBg"_fc);
  op->send("Dspo"_fc);
  EXPECT_EQ(results, (std::vector<intptr_t>{0, 0}));
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_NE(marks[0], 0);
  EXPECT_EQ(marks[1], marks[0]);
  EXPECT_EQ(Lookup("DkEf"_fc), 0);  // the mark ends with the operation
  for (const Heard& h : HeardLog()) EXPECT_NE(h.sel, "EnAf"_fc) << TString(h.text).ToUtf8();
  EXPECT_EQ(Files(At(2)).size(), 2u);
}

}  // namespace
