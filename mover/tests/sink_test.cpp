// The file-writer and compare sinks over archives the backup chain writes: the
// reader reads the session back into a test subclass of each sink, which writes
// through, or compares with, a test volume that keeps its folders and files in memory.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mover/sinkstream.h"
#include "mover/xequal.h"
#include "mover/xfile.h"
#include "disk_fixture.h"
#include "reader_fixture.h"

namespace {

// A session tree whose lists of the files at one storage position fail.
constexpr int kListFails = -36;
ClassData* FailingListTreeClass();
intptr_t failingGather(ModuleData*, RNList* list, uint32_t mask, uint32_t value, uint32_t lo, uint32_t hi) {
  if (lo || hi) return kListFails;
  return FailingListTreeClass()->pass("Tghs"_fc, list, mask, value, lo, hi);
}
ClassData* FailingListTreeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(SpineLookup("@gtr"_fc));
    ModDefine(c, "Tghs"_fc, Hnd<failingGather>);
    return c;
  }();
  return cls;
}

// ---- The fixture ---------------------------------------------------------------------------

class FileWriterTest : public ReadingTest {
 protected:
  void SetUp() override {
    ReadingTest::SetUp();
    gDisk = &disk_;
    volumeOut_ = NewOf(DiskClass());
    restore_.destination = volumeOut_;
    restore_.writerMode = 1;
    restore_.fetchMode = 1;
    readHeader_ = &restore_;
  }
  void TearDown() override {
    ReadingTest::TearDown();
    volumeOut_->send("Dspo"_fc);
    gDisk = nullptr;
    gChosen = kRootRef;
  }
  ModuleData* MakeSink() override {
    ModuleData* sink = NewOf(SinkSubclass());
    EXPECT_EQ(Thread()->TaskSend("EnOp"_fc, sink, "Setu"_fc, &restore_), 0);
    return sink;
  }
  // Reads the session into the sink: the run's code.
  intptr_t Restore() { return Thread()->TaskSend("EnOp"_fc, reader_, "Arex"_fc); }

  EngineRetrieveBlock restore_;
  Disk disk_;
  ModuleData* volumeOut_ = nullptr;
};

// A session written back: files plain and compressed, an empty file, a file whose
// records run into a second segment, a hard link and a copy that share one start
// address with a file read once, and a file half of whose span is omitted (named).
TEST_F(FileWriterTest, WritesASessionBackFileByFile) {
  const std::vector<std::pair<std::u16string, uint64_t>> files = {
      {u"top", 7},           {u"a\\empty", 0},      {u"a\\packed", 30000}, {u"a\\b\\split", 100000},
      {u"a\\b\\twin", 100000}, {u"a\\c\\copy", 100000}, {u"a\\half", 20000},  {u"z\\cross", 60000}};
  WriteAcrossTwoSegments(files, {u"a\\", u"a\\b\\", u"a\\c\\", u"z\\"});
  if (HasFatalFailure()) return;
  // The copy's catalog entry points at the data of split, as a second name for it.
  session_->t().SetWide(SessionRef(u"a\\c\\copy"), treefmt::kPosition, Span(u"a\\b\\split").first);
  const auto [halfStart, halfLength] = Span(u"a\\half");
  ASSERT_GT(BeginRead(), 0);
  reader_->send("ArOm"_fc, halfStart + halfLength / 2, halfStart + halfLength);
  EXPECT_EQ(Restore(), 0);

  const struct Case {
    const char16_t* path;
    uint64_t size;
    const char* how;  // on the volume; null: not there
    uint32_t treeFlags;  // 2 still marked, 8 shared and done
  } cases[] = {
      {u"top", 7, "written", 2},
      {u"a\\empty", 0, "written", 2},
      {u"a\\packed", 30000, "written", 2},
      {u"a\\b\\split", 100000, "written", 2 | 8},
      {u"a\\b\\twin", 100000, "link", 2},
      {u"a\\c\\copy", 100000, "copy", 2},
      {u"a\\half", 20000, nullptr, 0},
      {u"z\\cross", 60000, "written", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(TString(c.path).ToUtf8());
    EXPECT_EQ(SessionFlags(c.path) & (2 | 8), c.treeFlags);
    ASSERT_EQ(disk_.files.count(c.path), c.how ? 1u : 0u);
    if (!c.how) continue;
    EXPECT_EQ(disk_.how[c.path], c.how);
    // The link and the copy hold the data of the file read.
    EXPECT_EQ(disk_.files[c.path], Whole(std::string(c.how) == "written" ? c.path : u"a\\b\\split", c.size));
  }
  // Data goes to the volume in whole blocks but at the end of a run, each piece where
  // the one before it ended.
  for (const auto& [name, writes] : disk_.writes) {
    SCOPED_TRACE(TString(name).ToUtf8());
    for (size_t i = 0; i + 1 < writes.size(); ++i) {
      EXPECT_EQ(writes[i].first + uint64_t(writes[i].second), writes[i + 1].first);
      if (writes[i + 1].first % kChunk) {
        EXPECT_EQ(writes[i].second % 512, 0);
      }
    }
  }
  EXPECT_GT(disk_.writes[u"split"].size(), 1u);
  // The folders made in this run had their information set, the deepest first, after
  // their files were written.
  ASSERT_GE(disk_.infoSet.size(), 4u);
  const std::vector<std::u16string> last(disk_.infoSet.end() - 4, disk_.infoSet.end());
  EXPECT_EQ(last[3].find(u'\\'), std::u16string::npos);
  EXPECT_NE(last[0].find(u'\\'), std::u16string::npos);
  // The one file left out is named.
  const auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, 1);
  EXPECT_NE(errors[0].second.find("half lies on a member that was given up; it was not read"), std::string::npos)
      << errors[0].second;
}

// What the volume answers for a file decides its mark and its report: a code, a file
// not taken whole, a link whose file failed; a folder whose information was set in
// part is reported once.
TEST_F(FileWriterTest, FailedFilesAreReportedAndDeselected) {
  // link1 travels, link2 is made from it.
  Tree({{u"d\\ok", 100}, {u"d\\bad", 200}, {u"d\\short", 300}, {u"d\\link1", 400}, {u"d\\link2", 400}}, {u"d\\"});
  for (auto p : {u"d\\link1", u"d\\link2"}) tree_->t().SetWide(Ref(p), treefmt::kMatchId, 0x55);
  Write();
  disk_.closeCode[u"bad"] = -39;
  disk_.closeCode[u"link1"] = -5;
  disk_.closeState[u"short"] = kXfiResultShort;
  disk_.folderResult[u"d"] = -51;
  ASSERT_EQ(BeginRead(), 5);
  EXPECT_EQ(Restore(), 0);
  EXPECT_EQ(disk_.files.size(), 1u);
  EXPECT_EQ(disk_.files.count(u"d\\ok"), 1u);
  for (auto p : {u"d\\bad", u"d\\short", u"d\\link1", u"d\\link2"})
    EXPECT_EQ(SessionFlags(p) & 2, 0u) << TString(p).ToUtf8();
  EXPECT_EQ(SessionFlags(u"d\\ok") & 2, 2u);
  std::vector<std::pair<int, std::string>> want = {
      {1, "Can't restore d\\bad (error -39); it is deselected."},
      {1, "The data of d\\short was not taken to its end; it is deselected."},
      {1, "Can't restore d\\link1 (error -5); it is deselected."},
  };
  std::vector<std::pair<int, std::string>> said = Errors();
  ASSERT_EQ(said.size(), 5u);
  // The folder's report first, once; the link's at the end.
  EXPECT_EQ(said.front(), (std::pair<int, std::string>{2, "The information of the folder d\\ was not set in full (error -51)."}));
  EXPECT_EQ(said.back(),
            (std::pair<int, std::string>{1, "Can't make the hard link of d\\link1 at d\\link2 (error -1101); it is deselected."}));
  said = {said.begin() + 1, said.end() - 1};
  std::sort(said.begin(), said.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(said, want);
}

// One flipped byte in the stored data of a plain and of a compressed file, which
// nothing on the device sees: each fails by its check value, reported by name, and
// is not left on the volume; the others come back whole.
const std::vector<std::pair<std::u16string, uint64_t>> kDamageFiles = {
    {u"plain", 50000}, {u"packed", 50000}, {u"other", 30000}, {u"empty", 0}};
const std::vector<std::pair<int, std::string>> kDamageSaid = {
    {1, "The backed-up data of packed (its streams taken as one) does not match its check value: the copy in the "
        "backup is damaged; it is deselected."},
    {1, "The backed-up data of plain (its streams taken as one) does not match its check value: the copy in the "
        "backup is damaged; it is deselected."}};

TEST_F(FileWriterTest, DamagedDataFailsItsFileByTheCheckValue) {
  Tree(kDamageFiles, {});
  tree_->t().SetFlags(Ref(u"packed"), 4, 0);
  const std::vector<Rec> recs = Write();
  for (const auto& [path, size] : kDamageFiles) EXPECT_NE(session_->t().FileCheck(SessionRef(path)), 0u);
  FlipDataByte(recs, u"plain", 1000);
  FlipDataByte(recs, u"packed", 1000);
  ASSERT_EQ(BeginRead(), 4);
  EXPECT_EQ(Restore(), 0);
  std::vector<std::pair<int, std::string>> said = Errors();
  std::sort(said.begin(), said.end());
  EXPECT_EQ(said, kDamageSaid);
  for (const auto& [path, size] : kDamageFiles) {
    SCOPED_TRACE(TString(path).ToUtf8());
    const bool hit = path == u"plain" || path == u"packed";
    EXPECT_EQ(SessionFlags(path) & 2, hit ? 0u : 2u);
    ASSERT_EQ(disk_.files.count(path), hit ? 0u : 1u);
    if (!hit) {
      EXPECT_EQ(disk_.files[path], Whole(path, size));
    }
  }
}

// A run whose data runs past the offset of the run after it fails its file by the
// guard, with or without a check value; the file before it comes back whole.
TEST_F(FileWriterTest, ARunIntoTheNextFailsItsFile) {
  const std::vector<std::pair<std::u16string, uint64_t>> files = {{u"a", 1000}, {u"big", 3 * kChunk / 2}};
  for (const bool checked : {true, false}) {
    SCOPED_TRACE(checked ? "checked" : "no check value");
    disk_ = Disk{};
    Tree(files, {});
    const std::vector<Rec> recs = Write();
    if (!checked) session_->t().SetFileCheck(SessionRef(u"big"), 0);
    for (const Rec& r : recs) {
      if (r.magic != kFork || r.nodeId != Id(u"big") || r.offset != uint64_t(kChunk)) continue;
      Bytes offset(8);
      for (int i = 0; i < 8; ++i) offset[size_t(i)] = uint8_t((kChunk / 2) >> (56 - 8 * i));
      Damage(r.address + 16, offset);
    }
    ASSERT_EQ(BeginRead(), 2);
    EXPECT_EQ(Restore(), 0);
    EndRead();
    EXPECT_EQ(Errors(), (std::vector<std::pair<int, std::string>>{
                            {1, "The backed-up data of big is damaged: a run of it is longer than a chunk or runs "
                                "into the next; it is deselected."}}));
    Reports().clear();
    EXPECT_EQ(disk_.files.count(u"big"), 0u);
    EXPECT_EQ(disk_.files[u"a"], Whole(u"a", 1000));
    EXPECT_EQ(SessionFlags(u"big") & 2, 0u);
  }
}

// A set written before files had check values restores as before.
TEST_F(FileWriterTest, FilesWithoutACheckValueRestoreAsBefore) {
  Tree(kDamageFiles, {});
  tree_->t().SetFlags(Ref(u"packed"), 4, 0);
  Write();
  for (const auto& [path, size] : kDamageFiles) session_->t().SetFileCheck(SessionRef(path), 0);
  ASSERT_EQ(BeginRead(), 4);
  EXPECT_EQ(Restore(), 0);
  EXPECT_TRUE(Errors().empty());
  for (const auto& [path, size] : kDamageFiles) EXPECT_EQ(disk_.files[path], Whole(path, size));
}

// What the request asks of the folders: every file into the top folder; a new top
// folder named after the source; the marked folders made though no file goes into
// them; and a file the volume saves under another name is added to the destination
// tree under that name. A new top folder is named in the request.
TEST_F(FileWriterTest, TheRequestDecidesWhereFilesGo) {
  Tree({{u"top", 10}, {u"a\\one", 20}, {u"a\\b\\two", 30}}, {u"a\\", u"a\\b\\"});
  Write();
  session_->Add(u"e\\");
  session_->obj->send("Tall"_fc, 2, 0);
  const struct Case {
    const char* name;
    std::function<void(EngineRetrieveBlock&, Disk&)> ask;
    std::vector<std::u16string> files;
    std::vector<std::u16string> folders;  // on the volume, as paths
  } cases[] = {
      {"as in the session", [](EngineRetrieveBlock&, Disk&) {}, {u"top", u"a\\one", u"a\\b\\two"}, {u"a", u"a\\b"}},
      {"flat", [](EngineRetrieveBlock& q, Disk&) { q.layout = 1; }, {u"top", u"one", u"two"}, {}},
      {"new top folder",
       [](EngineRetrieveBlock& q, Disk&) {
         q.newTopFolder = 1;
         q.sourceName = TString(u"Src");
       },
       {u"Src\\top", u"Src\\a\\one", u"Src\\a\\b\\two"},
       {u"Src", u"Src\\a", u"Src\\a\\b"}},
      {"all marked folders", [](EngineRetrieveBlock& q, Disk&) { q.allMarkedFolders = 1; },
       {u"top", u"a\\one", u"a\\b\\two"}, {u"a", u"a\\b", u"e"}},
      {"renamed", [](EngineRetrieveBlock&, Disk& d) { d.renamed[u"one"] = u"one (2)"; },
       {u"top", u"a\\one (2)", u"a\\b\\two"}, {u"a", u"a\\b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk_ = Disk{};
    restore_.Reset();
    restore_.destination = volumeOut_;
    restore_.writerMode = 1;
    restore_.fetchMode = 1;
    TreeObject destination({});
    restore_.destinationTree = destination.obj;
    c.ask(restore_, disk_);
    Reports().clear();
    ASSERT_EQ(BeginRead(), 3);
    EXPECT_EQ(Restore(), 0);
    EndRead();
    std::vector<std::u16string> files, folders;
    for (const auto& [path, data] : disk_.files) files.push_back(path);
    for (const auto& [ref, f] : disk_.folders)
      if (ref != kRootRef) folders.push_back(disk_.Path(f.parent, f.name));
    std::sort(files.begin(), files.end());
    std::vector<std::u16string> want = c.files;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files, want);
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, c.folders);
    EXPECT_TRUE(Errors().empty());
    // The request names the new top folder made, and only that.
    const std::u16string made(restore_.madeFolder.GetBuffer(), restore_.madeFolder.Length());
    EXPECT_EQ(made.ends_with(u"Src") || made.ends_with(u"Src\\"), restore_.newTopFolder != 0) << TString(made).ToUtf8();
    // Only the file saved under another name is in the destination tree, by that name.
    const bool renamed = !disk_.renamed.empty();
    EXPECT_EQ(TreeFindPath(destination.t(), 0, u"one (2)", 0) != 0, renamed);
    if (renamed) {
      EXPECT_EQ(restore_.items.Lookup(SessionRef(u"a\\one")), TreeFindPath(destination.t(), 0, u"one (2)", 0));
    }
  }
}

// A member given up midway: the reset drops what the pipe holds and the parser's
// place, so the stream read again afterwards is written whole.
TEST_F(FileWriterTest, AResetStartsTheStreamAfresh) {
  Tree({{u"one", 700}, {u"two", 900}}, {});
  Write();
  ASSERT_EQ(BeginRead(), 2);
  TPipe* pipe = FilterPipe(sink_);
  const int32_t words[] = {int32_t(kTokFile), 0, 0, 1};  // a header cut short
  for (int32_t w : words) pipe->PipePutw(w);
  EXPECT_EQ(sink_->send("Pipf"_fc, pipe, kPipeRoom), 0);
  EXPECT_EQ(sink_->send("FtRt"_fc), 0);
  EXPECT_EQ(pipe->PipeData(), 0);
  EXPECT_EQ(Restore(), 0);
  EXPECT_EQ(disk_.files[u"one"], Whole(u"one", 700));
  EXPECT_EQ(disk_.files[u"two"], Whole(u"two", 900));
  EXPECT_TRUE(Errors().empty());
}

// A file whose folder has no place on the volume is reported and deselected, not
// passed by in silence.
TEST_F(FileWriterTest, AFileWithoutAFolderIsReported) {
  Tree({{u"top", 10}, {u"d\\in", 20}}, {u"d\\"});
  Write();
  gChosen = 0;  // the chosen folder was not found
  ASSERT_EQ(BeginRead(), 2);
  EXPECT_EQ(Restore(), 0);
  EXPECT_TRUE(disk_.files.empty());
  for (auto p : {u"top", u"d\\in"}) EXPECT_EQ(SessionFlags(p) & 2, 0u) << TString(p).ToUtf8();
  std::vector<std::pair<int, std::string>> said = Errors();
  std::sort(said.begin(), said.end());
  EXPECT_EQ(said, (std::vector<std::pair<int, std::string>>{
                      {1, "Can't restore d\\in: its folder has no place on the destination; it is deselected."},
                      {1, "Can't restore top: its folder has no place on the destination; it is deselected."}}));
}

// When the files that share one file's data cannot be listed, the run ends with
// that failure's own code, reported as such.
TEST_F(FileWriterTest, AListThatFailsEndsTheRunWithItsCode) {
  sessionClass_ = FailingListTreeClass();
  Tree({{u"one", 100}, {u"two", 100}}, {});
  for (auto p : {u"one", u"two"}) tree_->t().SetWide(Ref(p), treefmt::kMatchId, 0x33);
  Write();
  ASSERT_EQ(BeginRead(), 2);
  EXPECT_EQ(Restore(), kListFails);
  EXPECT_EQ(disk_.files.count(u"one"), 1u);
  EXPECT_EQ(Errors(), (std::vector<std::pair<int, std::string>>{
                          {11, "Can't list the files that share their data (error -36); the run ends."}}));
}

// ---- The token parser the sinks share ------------------------------------------------------

// Keeps what the parser hands over, as "event:detail".
class Events : public SinkStream {
 public:
  std::vector<std::string> seen;
  std::vector<int> pieces;  // sizes of the data handed over
  Bytes data;

 protected:
  void OnHead() override { seen.push_back("head:" + std::to_string(lead.NodeRef())); }
  void OnFile() override {
    const auto* b = static_cast<const char*>(lead.buffer.MemPtr());
    seen.push_back("file:" + std::string(b, b + lead.bufferLength));
  }
  void OnFork() override { seen.push_back("fork:" + std::to_string(fork.offset)); }
  void OnData(uint8_t* bytes, int n) override {
    pieces.push_back(n);
    data.insert(data.end(), bytes, bytes + n);
  }
  void OnTail() override { seen.push_back("tail"); }
  void OnBadHead(int code) override { seen.push_back("bad head:" + std::to_string(code)); }
  void OnBadToken(int32_t) override { seen.push_back("bad token"); }
};

using SinkStreamTest = StageTest;

// A stream fed a byte at a time: headers and run heads are taken whole however they
// are split, run data in whole blocks until the end of the run, and a word that is
// no token is passed over.
TEST_F(SinkStreamTest, ResumesHeadersSplitAcrossFills) {
  TPipe* out = PipeOf(Sink(8192));
  LeadFile file;
  file.node[8] = 5;
  file.bufferLength = 3;
  ASSERT_TRUE(file.buffer.SetSize(3));
  std::copy_n("abc", 3, static_cast<char*>(file.buffer.MemPtr()));
  LeadFork fork;
  fork.offset = uint64_t(1) << 32;
  const Bytes payload = ContentOf(9, 0, 1300);
  ASSERT_EQ(out->PipePutw(0x12345678), 0);
  ASSERT_EQ(file.Put(out, kTokFile), 0);
  ASSERT_EQ(out->PipePutw(int32_t(kTokFork)), 0);
  ASSERT_EQ(fork.Put(out), 0);
  ASSERT_EQ(out->PipeWrite(payload.data(), int(payload.size())), int(payload.size()));
  const size_t runEnd = size_t(out->PipeData());
  ASSERT_EQ(out->PipePutw(int32_t(kTokTail)), 0);
  const Bytes stream(out->PipeRdPtr(), out->PipeRdPtr() + out->PipeData());

  TPipe* in = PipeOf(Sink(8192));
  Events e;
  for (size_t i = 0; i < stream.size(); ++i) {
    ASSERT_EQ(in->PipeWrite(&stream[i], 1), 1);
    e.Parse(in, i + 1 == runEnd ? kPipeUnitEnd : kPipeRoom);
  }
  EXPECT_EQ(e.seen, (std::vector<std::string>{"bad token", "head:5", "file:abc", "fork:4294967296", "tail"}));
  EXPECT_EQ(e.data, payload);
  EXPECT_EQ(e.pieces, (std::vector<int>{512, 512, 276}));
  // Restarted, the parser expects a token again.
  ASSERT_EQ(in->PipeWrite(stream.data() + 4, 8), 8);
  e.Parse(in, kPipeRoom);
  in->PipeReset();
  e.Restart();
  e.seen.clear();
  ASSERT_EQ(in->PipeWrite(stream.data() + 4, int(runEnd - 4)), int(runEnd - 4));
  e.Parse(in, kPipeUnitEnd);
  ASSERT_EQ(in->PipeWrite(stream.data() + runEnd, 4), 4);
  e.Parse(in, kPipeStreamEnd);
  EXPECT_EQ(e.seen, (std::vector<std::string>{"head:5", "file:abc", "fork:4294967296", "tail"}));
}

// ---- The compare sink -----------------------------------------------------------------------

class CompareTest : public ReadingTest {
 protected:
  void SetUp() override {
    ReadingTest::SetUp();
    gDisk = &disk_;
    gCompareSpec = &spec_;
    volumeCompared_ = NewOf(CompareDiskClass());
    readRequest_.destination = volumeCompared_;
    readRequest_.fetchMode = 1;
  }
  void TearDown() override {
    ReadingTest::TearDown();
    volumeCompared_->send("Dspo"_fc);
    gDisk = nullptr;
  }
  ModuleData* MakeSink() override {
    ModuleData* sink = NewOf(CompareSubclass());
    EXPECT_EQ(sink->send("Setu"_fc, &readRequest_), 0);
    return sink;
  }
  // The volume holds the source tree's files as they were backed up; below the
  // first folder when flat.
  void Source(const std::vector<std::pair<std::u16string, uint64_t>>& files, bool below = false) {
    disk_ = Disk{};
    for (const auto& [source, size] : files) {
      const std::u16string path = below ? source.substr(source.find(u'\\') + 1) : source;
      const size_t cut = path.rfind(u'\\');
      const uint64_t folder = cut == std::u16string::npos ? kRootRef : disk_.Folders(path.substr(0, cut + 1));
      disk_.files[disk_.Path(folder, cut == std::u16string::npos ? path : path.substr(cut + 1))] = Whole(source, size);
    }
  }
  // Compares the session with the volume: the run's code.
  intptr_t Compare() {
    Reports().clear();
    BeginRead();
    const intptr_t r = Thread()->TaskSend("EnOp"_fc, reader_, "Arex"_fc);
    EndRead();
    return r;
  }

  Disk disk_;
  CompareSpec spec_;
  ModuleData* volumeCompared_ = nullptr;
};

// A session compared with its source folder, thorough or not: a clean tree reports
// nothing; a flipped byte, a deleted file, a touched time, a changed size and a
// deleted folder each cost the files they concern and nothing more.
TEST_F(CompareTest, ReportsWhatDiffersFromTheSource) {
  const std::vector<std::pair<std::u16string, uint64_t>> files = {
      {u"top", 700}, {u"a\\one", 3000}, {u"a\\two", 100000}, {u"a\\b\\three", 50}, {u"a\\b\\four", 60}};
  Tree(files, {u"a\\", u"a\\b\\"});
  Write();
  const struct Case {
    const char* name;
    std::function<void(Disk&)> change;
    std::vector<const char16_t*> lost;     // files that lose their mark
    std::vector<const char16_t*> missing;  // and get flag 64
    std::vector<std::pair<int, std::string>> said;
  } cases[] = {
      {"clean", [](Disk&) {}, {}, {}, {}},
      {"flipped byte", [](Disk& d) { d.files[u"a\\two"][70000] ^= 1; }, {u"a\\two"}, {},
       {{1, "data differs at 70000: two"}}},
      {"deleted file", [](Disk& d) { d.files.erase(u"a\\one"); }, {u"a\\one"}, {u"a\\one"},
       {{1, "Can't compare a\\one (error -1101); it is deselected."}}},
      {"touched time", [](Disk& d) { d.touched[u"top"] = true; }, {u"top"}, {}, {{1, "time changed: top"}}},
      {"changed size", [](Disk& d) { d.files[u"a\\b\\three"].push_back(0); }, {u"a\\b\\three"}, {},
       {{1, "a\\b\\three has changed: its size is 50 bytes in the backup and 51 bytes on the volume."}}},
      {"deleted folder",
       [](Disk& d) {
         for (auto it = d.folders.begin(); it != d.folders.end(); ++it)
           if (it->second.name == u"b") {
             d.folders.erase(it);
             break;
           }
       },
       {u"a\\b\\three", u"a\\b\\four"}, {u"a\\b\\three", u"a\\b\\four"}, {{2, "The folder b is missing in a."}}},
  };
  for (const uint32_t thorough : {0u, 1u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (thorough ? ", thorough" : ""));
      Source(files);
      c.change(disk_);
      session_->obj->send("Tall"_fc, 2, 64);
      readRequest_.thorough = thorough;
      readRequest_.reportMissing = 1;
      EXPECT_EQ(Compare(), 0);
      EXPECT_EQ(disk_.mode, thorough ? 1 : -1);
      EXPECT_EQ(Errors(), c.said);
      for (const auto& [path, size] : files) {
        SCOPED_TRACE(TString(path).ToUtf8());
        const auto in = [&](const std::vector<const char16_t*>& v) {
          return std::find_if(v.begin(), v.end(), [&](const char16_t* p) { return path == p; }) != v.end();
        };
        EXPECT_EQ(SessionFlags(path) & 2, in(c.lost) ? 0u : 2u);
        EXPECT_EQ(SessionFlags(path) & 64, in(c.missing) ? 64u : 0u);
      }
    }
  }
}

// The request's words: the folders of the first level compared as the top folder
// itself, and the fetch mode's flags on each file.
TEST_F(CompareTest, TheRequestDecidesWhatIsCompared) {
  const std::vector<std::pair<std::u16string, uint64_t>> files = {{u"a\\one", 30}, {u"a\\b\\two", 40}};
  Tree(files, {u"a\\", u"a\\b\\"});
  Write();
  const struct Case {
    const char* name;
    uint32_t rootToTop;
    bool below;  // the volume holds what was in a
    int32_t fetchMode;
    uint32_t flags;
    std::vector<std::pair<int, std::string>> said;
  } cases[] = {
      {"as backed up", 0, false, 1, 0, {}},
      {"first level as the top", 1, true, 1, 0, {}},
      {"first level missing", 0, true, 1, 0, {{2, "The folder a is missing in R."}}},
      {"plain", 0, false, 0, kXfiPlain, {}},
      {"with the Mac streams", 0, false, -2, kXeqMacStreams, {}},
      {"data only", 0, false, -3, kXeqDataOnly, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source(files, c.below);
    session_->obj->send("Tall"_fc, 2, 64);
    readRequest_.rootFoldersToTop = c.rootToTop;
    readRequest_.reportMissing = 1;
    readRequest_.fetchMode = c.fetchMode;
    EXPECT_EQ(Compare(), 0);
    EXPECT_EQ(Errors(), c.said);
    EXPECT_EQ(disk_.compareFlags, std::vector<uint32_t>(c.said.empty() ? 2 : 0, c.flags));
    for (const auto& [path, size] : files) EXPECT_EQ(SessionFlags(path) & 66, c.said.empty() ? 2u : 64u);
  }
}

// Damage in the stored data is found by the check value whatever the volume holds:
// the files it hits lose their mark with the report, the others match.
TEST_F(CompareTest, DamagedDataFailsItsFileByTheCheckValue) {
  Tree(kDamageFiles, {});
  tree_->t().SetFlags(Ref(u"packed"), 4, 0);
  const std::vector<Rec> recs = Write();
  FlipDataByte(recs, u"plain", 1000);
  FlipDataByte(recs, u"packed", 1000);
  Source(kDamageFiles);
  EXPECT_EQ(Compare(), 0);
  std::vector<std::pair<int, std::string>> said = Errors();
  std::sort(said.begin(), said.end());
  EXPECT_EQ(said, kDamageSaid);
  for (const auto& [path, size] : kDamageFiles)
    EXPECT_EQ(SessionFlags(path) & 2, path == u"plain" || path == u"packed" ? 0u : 2u) << TString(path).ToUtf8();
}

// A size that differs is reported whole: a file the catalog gives 5 GiB.
TEST_F(CompareTest, SizesAreReportedInSixtyFourBits) {
  const std::vector<std::pair<std::u16string, uint64_t>> files = {{u"large", 3000}};
  Tree(files, {});
  Write();
  Source(files);
  session_->t().SetFileSize(SessionRef(u"large"), uint64_t(5) << 30);
  EXPECT_EQ(Compare(), 0);
  EXPECT_EQ(Errors(), (std::vector<std::pair<int, std::string>>{
                          {1, "large has changed: its size is 5368709120 bytes in the backup and 3000 bytes on "
                              "the volume."}}));
  EXPECT_EQ(SessionFlags(u"large") & 2, 0u);
}

}  // namespace
