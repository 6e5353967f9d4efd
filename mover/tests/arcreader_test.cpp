// The archive record reader over archives the backup chain writes on the file
// device: the session is recorded into a session tree, and the reader reads the
// marked files back through the device input stage into a sink whose stream is
// taken apart file by file, as the file-writer and compare sinks take it.
#include <sched.h>

#include <map>

#include "mover/sinkstream.h"
#include "mover/xform.h"
#include "mover/xpool.h"
#include "reader_fixture.h"
#include "tokenparse.h"

namespace {

constexpr uint64_t kFiveGiB = uint64_t(5) << 30;

class ReaderTest : public ReadingTest {
 protected:
  // Reads every item into the sink: what it received, file by file.
  std::vector<Got> ReadAll() {
    EXPECT_EQ(Thread()->TaskSend("EnOp"_fc, reader_, "Arex"_fc), 0);
    const SinkLog& log = SinkLogs()[sink_];
    EXPECT_EQ(log.flags.back(), kPipeStreamEnd);
    return Parse(log.units, session_->t());
  }
  std::vector<Got> Read() {
    BeginRead();
    return ReadAll();
  }
  static const Got* Find(const std::vector<Got>& got, const std::u16string& path) {
    for (const Got& g : got)
      if (g.path == path) return &g;
    return nullptr;
  }
};

// One session through the reader: a plain and a compressed file, an empty file, two
// names of one file read once, a file whose records run into a second segment, and
// a file of which half the span is omitted (named, not read); each other file read
// back whole.
TEST_F(ReaderTest, ReadsASessionBackFileByFile) {
  const std::vector<std::pair<std::u16string, uint64_t>> files = {
      {u"top", 7},          {u"a\\empty", 0},        {u"a\\packed", 30000}, {u"a\\b\\split", 100000},
      {u"a\\b\\twin", 100000}, {u"a\\half", 20000}, {u"z\\cross", 60000}};
  WriteAcrossTwoSegments(files, {u"a\\", u"a\\b\\", u"z\\"});
  if (HasFatalFailure()) return;
  const auto [halfStart, halfLength] = Span(u"a\\half");
  ASSERT_EQ(BeginRead(), 7);
  EXPECT_EQ(reader_->send("ArOm"_fc, halfStart + halfLength / 2, halfStart + halfLength), 7);
  const std::vector<Got> got = ReadAll();

  const struct Case {
    const char16_t* path;
    uint64_t size;
    bool read;           // in the stream
    uint32_t tag;        // of its run
    uint32_t treeFlags;  // 2 still marked, 1024 shares its data
  } cases[] = {
      {u"top", 7, true, 0, 2},
      {u"a\\empty", 0, true, 0, 2},
      {u"a\\packed", 30000, true, kForkCompressed, 2},
      {u"a\\b\\split", 100000, true, 0, 2 | 1024},
      {u"a\\b\\twin", 100000, false, 0, 2 | 1024},
      {u"a\\half", 20000, false, 0, 0},
      {u"z\\cross", 60000, true, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(TString(c.path).ToUtf8());
    EXPECT_EQ(SessionFlags(c.path) & (2 | 1024), c.treeFlags);
    const Got* g = Find(got, c.path);
    ASSERT_EQ(g != nullptr, c.read);
    if (!g) continue;
    EXPECT_EQ(g->token, kTokFile);
    EXPECT_TRUE(g->tail);
    ASSERT_EQ(g->runs.size(), 1u);
    EXPECT_EQ(g->runs.begin()->first, 0u);
    EXPECT_EQ(g->runs.begin()->second, Whole(c.path, c.size));
    EXPECT_EQ(g->tags, std::vector<uint32_t>{c.tag});
  }
  // In archive order, each item's index its place in the sorted list.
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1].item, got[i].item);
  // The second segment was asked for where the first one ends.
  EXPECT_EQ(reading_.asked.size(), 2u);
  EXPECT_EQ(reading_.asked.back(), x_.segments[0].end);
  // The one file left out is named.
  const auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, 1);
  EXPECT_NE(errors[0].second.find("half lies on a member that was given up; it was not read"), std::string::npos)
      << errors[0].second;
  EXPECT_EQ(told_.status.back(), u"Closing the session");
  ASSERT_FALSE(told_.progress.empty());
  EXPECT_EQ(told_.progress.back().itemsDone, 6);
  EXPECT_EQ(told_.progress.back().itemsLeft, 1);
}

// A damaged record head fails the file it belongs to, reported with what was read
// and where; a zeroed block is passed by the 512-byte rule up to the next head. The
// files around it are read back whole.
TEST_F(ReaderTest, DamageFailsOnlyTheFileItHits) {
  const std::vector<std::pair<std::u16string, uint64_t>> files = {{u"a", 3000}, {u"b", 100000}, {u"c", 5000}};
  // Sizes b so that c's 'File' record begins on a 512-byte unit.
  auto write = [&](uint64_t bSize) {
    auto sized = files;
    sized[1].second = bSize;
    Tree(sized, {});
    std::map<uint32_t, std::vector<uint64_t>> b;  // b's records by kind
    uint64_t c = 0;
    for (const Rec& r : Write()) {
      if (r.nodeId == Id(u"b") || (r.magic == kCont && !c) || r.magic == kDiry) b[r.magic].push_back(r.address);
      if (r.magic == kFile && r.nodeId == Id(u"c")) c = r.address;
    }
    b[kFile].push_back(c);  // c's 'File' last
    return b;
  };
  const uint64_t firstC = write(100000)[kFile].back();
  const uint64_t bSize = 100000 + (kUnit - firstC % kUnit) % kUnit;
  const uint8_t bad = 0x7F;  // into the length's first byte: far above the largest record
  const struct Case {
    const char* name;
    uint32_t kind;  // of b's record hit ('Diry': the catalog sends b there); 0: the block before c
    std::string report;
  } cases[] = {
      {"file head", kFile, "A damaged record ('File') at "},
      {"fork head", kFork, "A damaged record ('Fork') at "},
      {"cont head", kCont, "A damaged record ('Cont') at "},
      {"zeroed block", 0, "The archive does not have the expected form (9) at "},
      {"catalog at a folder record", kDiry, "The archive does not have the expected form (7) at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reports().clear();
    auto records = write(bSize);
    const uint64_t cFile = records[kFile].back();
    ASSERT_EQ(cFile % kUnit, 0u);
    uint64_t at = c.kind ? records[c.kind].front() : cFile - kUnit;
    ASSERT_NE(at, 0u);
    if (c.kind == kDiry) {
      session_->t().SetWide(SessionRef(u"b"), treefmt::kPosition, at);
    } else if (c.kind) {
      Damage(at + 4, {bad});
    } else {
      // Only b's last data and its 'Tail' lie in the block.
      for (uint64_t cont : records[kCont]) EXPECT_LE(cont + kHeadSize, cFile - kUnit);
      Damage(at, Bytes(kUnit, 0));
      at = cFile;
    }
    const std::vector<Got> got = Read();
    EXPECT_EQ(Find(got, u"a")->runs.at(0), Whole(u"a", 3000));
    EXPECT_EQ(Find(got, u"c")->runs.at(0), Whole(u"c", 5000));
    EXPECT_EQ(Find(got, u"b") != nullptr, c.kind != kFile && c.kind != kDiry);
    EXPECT_EQ(SessionFlags(u"a") & 2, 2u);
    EXPECT_EQ(SessionFlags(u"b") & 2, 0u);
    EXPECT_EQ(SessionFlags(u"c") & 2, 2u);
    // The damage, then the file it cost, by name.
    EXPECT_EQ(Errors(), (std::vector<std::pair<int, std::string>>{
                            {7, c.report + std::to_string(at / 1024) + " KB; the file there was not read."},
                            {1, "The backed-up data of " + SinkPath(session_->obj, SessionRef(u"b")).ToUtf8() +
                                    " could not be read; it is deselected."}}));
    EXPECT_EQ(told_.progress.back().itemsDone, 2);
    EndRead();
  }
}

// A block of the data file that fails its check is a read error of the file whose
// bytes it holds: reported once, not fatal, that file fails and the next one is read
// from its own start.
TEST_F(ReaderTest, ABadBlockFailsTheFileItHoldsAndTheNextIsRead) {
  Tree({{u"a", 3000}, {u"b", 300000}, {u"c", 5000}}, {});
  Write();
  // The set's checks over its data file from byte 1024, as a close makes them.
  constexpr uint64_t kAt = 1024;
  const int fd = open(path_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const off_t eof = lseek(fd, 0, SEEK_END);
  Bytes file(size_t(eof - off_t(kAt)));
  ASSERT_EQ(pread(fd, file.data(), file.size(), off_t(kAt)), ssize_t(file.size()));
  close(fd);
  setState_.checks = {65536, file.size(), {}};
  for (size_t at = 0; at < file.size(); at += 65536)
    setState_.checks.crcs.push_back(Crc32cUpdate(0, file.data() + at, std::min<size_t>(65536, file.size() - at)));
  setState_.checksAt = kAt;
  setState_.checksCode = 0;
  const auto [bStart, bLength] = Span(u"b");
  Damage(bStart + bLength / 2, {0x55});

  Reports().clear();
  const std::vector<Got> got = Read();
  EXPECT_EQ(Find(got, u"a")->runs.at(0), Whole(u"a", 3000));
  EXPECT_EQ(Find(got, u"c")->runs.at(0), Whole(u"c", 5000));
  EXPECT_EQ(SessionFlags(u"a") & 2, 2u);
  EXPECT_EQ(SessionFlags(u"b") & 2, 0u);
  EXPECT_EQ(SessionFlags(u"c") & 2, 2u);
  EXPECT_EQ(readHeader_->sourceFailed, 0u);
  // The read error once, then the file it cost, by name.
  const auto errors = Errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].first, 7);
  EXPECT_EQ(errors[1], std::make_pair(1, std::string("The backed-up data of ") + SinkPath(session_->obj, SessionRef(u"b")).ToUtf8() +
                                            " could not be read; it is deselected."));
  EXPECT_EQ(told_.progress.back().itemsDone, 2);
}

// A restore's destination takes the mark of a file it fails; such a file is counted
// among those left, never done, whether it fails while it is passed on or once the
// reader is past it (at the stream's end). A compare's marks do not count.
ModuleData* gFailing = nullptr;  // the session tree of the test below
int32_t gFailNode = 0;
int gFailAt = 0;  // the 'Pipf' flag at which the destination fails the file; -1 the first call
intptr_t failingPipe(ModuleData* self, TPipe* in, int flag) {
  if (gFailNode && (gFailAt == -1 || flag == gFailAt)) {
    gFailing->send("Tsfg"_fc, gFailNode, 0, 2);
    gFailNode = 0;
  }
  return stage_detail::sinkPipe(self, in, flag);
}

class FailingReaderTest : public ReaderTest {
 protected:
  ModuleData* MakeSink() override {
    static ClassData* cls = nullptr;
    if (!cls) {
      cls = Subclass(gFilterClass);
      ModDefine(cls, "Pipf"_fc, Hnd<failingPipe>);
    }
    ModuleData* sink = NewOf(cls);
    EXPECT_EQ(sink->send("Setu"_fc, 65536), 0);
    return sink;
  }
};

TEST_F(FailingReaderTest, AFileTheDestinationFailsIsNotCountedDone) {
  Tree({{u"a", 3000}, {u"b", 5000}, {u"c", 7000}}, {});
  Write();
  const struct {
    const char* what;
    uint32_t key;
    const char16_t* failed;
    int at;
    int32_t done;
  } cases[] = {
      {"the first, as it is passed on", "Rest"_fc, u"a", -1, 2},
      {"the last, at the stream's end", "Rest"_fc, u"c", kPipeStreamEnd, 2},
      {"a compare", "Clsg"_fc, u"a", -1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char16_t* f : {u"a", u"b", u"c"}) session_->obj->send("Tsfg"_fc, SessionRef(f), 2, 0);
    told_.progress.clear();
    gFailing = session_->obj;
    gFailNode = SessionRef(c.failed);
    gFailAt = c.at;
    ASSERT_EQ(BeginRead(c.key), 3);
    ReadAll();
    EXPECT_EQ(gFailNode, 0);
    ASSERT_FALSE(told_.progress.empty());
    EXPECT_EQ(told_.progress.back().itemsDone, c.done);
    EXPECT_EQ(told_.progress.back().itemsLeft, 3 - c.done);
    EndRead();
  }
}

// Sizes travel whole: a file the catalog gives 5 GiB counts in full in what is left
// to read and in the progress reports.
TEST_F(ReaderTest, SizesAreCountedInSixtyFourBits) {
  Tree({{u"small", 10}, {u"large", 20}}, {});
  Write();
  session_->t().SetFileSize(SessionRef(u"large"), kFiveGiB);
  ASSERT_EQ(BeginRead(), 2);
  uint64_t size = 0;
  reader_->send("Gsiz"_fc, &size);
  EXPECT_EQ(size, kFiveGiB + 10);
  ASSERT_FALSE(told_.progress.empty());
  EXPECT_EQ(told_.progress.front().kbLeft, (kFiveGiB + 10) / 1024);
  ReadAll();
  EXPECT_EQ(told_.progress.back().kbDone, (kFiveGiB + 10) / 1024);
  EXPECT_EQ(told_.progress.back().kbLeft, 0u);
}

// In a transfer the reader follows where the destination writer puts each file:
// files wholly before an accepted address are accepted; after a going back the
// file at the accept point is sent again from its last run the destination holds,
// under 'FRST'; and the accepted files are recorded at their destination places.
TEST_F(ReaderTest, FollowsTheDestinationThroughAcceptRevertAndRecord) {
  Tree({{u"f1", 5000}, {u"f2", kChunk + 1000}, {u"f3", 700}}, {});
  Write();
  ASSERT_EQ(BeginRead(), 3);
  std::vector<Got> got = ReadAll();
  ASSERT_EQ(got.size(), 3u);
  ASSERT_EQ(got[1].runs.size(), 2u);
  // The destination places: each file 10,000,000 further on, its runs 100 after its start.
  const auto place = [](uint32_t item) { return 10000000 * uint64_t(item + 1); };
  const auto tell = [&](const Got& g, bool all) {
    LeadFile lead;
    lead.item = g.item;
    reader_->send("ArSt"_fc, &lead, place(g.item));
    size_t k = 0;
    for (const auto& [offset, data] : g.runs) {
      LeadFork fork;
      fork.item = g.item;
      fork.offset = offset;
      fork.reserved3 = uint32_t(g.sources[k]);
      fork.reserved4 = uint32_t(g.sources[k] >> 32);
      reader_->send("ArFk"_fc, &fork, place(g.item) + 100 * ++k, 0);
    }
    if (all) {
      LeadFork end;
      end.item = g.item;
      reader_->send("ArFk"_fc, &end, place(g.item) + 5000, 1);
    }
  };
  for (const Got& g : got) tell(g, g.path != u"f2");
  // f1 is wholly before the address; f2's second run began at it.
  EXPECT_EQ(reader_->send("ArAc"_fc, place(got[1].item) + 200), 1);
  reader_->send("ArRv"_fc);
  uint64_t left = 0;
  reader_->send("Gsiz"_fc, &left);
  EXPECT_EQ(left, kChunk + 1000 + 700 - kChunk);
  SinkLogs()[sink_] = SinkLog{};
  EXPECT_EQ(Thread()->TaskSend("EnOp"_fc, reader_, "Arex"_fc), 0);
  const std::vector<Got> again = Parse(SinkLogs()[sink_].units, session_->t());
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].token, kTokResume);
  EXPECT_EQ(again[0].path, u"f2");
  ASSERT_EQ(again[0].runs.size(), 1u);
  EXPECT_EQ(again[0].runs.at(kChunk), Data(u"f2", kChunk, kChunk + 1000));
  EXPECT_EQ(again[1].token, kTokFile);
  EXPECT_EQ(again[1].path, u"f3");
  for (const Got& g : again) tell(g, true);
  EXPECT_EQ(reader_->send("ArAc"_fc, uint64_t(1) << 40), 2);
  // Recorded at the destination places, f1 once though accepted before the going back.
  TreeObject destination({});
  ASSERT_EQ(reader_->send("ArRc"_fc, destination.obj, 0), 0);
  std::map<std::u16string, std::pair<uint64_t, uint64_t>> placed;
  for (const auto& [path, flags] : destination.Remaining()) {
    const int32_t r = TreeFindPath(destination.t(), 0, path, 0);
    if (r > 0) placed[path] = {destination.t().Wide(r, treefmt::kPosition), destination.t().Wide(r, treefmt::kLength)};
  }
  const std::map<std::u16string, std::pair<uint64_t, uint64_t>> want = {
      {u"f1", {place(got[0].item), 5000}}, {u"f2", {place(got[1].item), 5000}}, {u"f3", {place(got[2].item), 5000}}};
  EXPECT_EQ(placed, want);
  EXPECT_EQ(reader_->send("ArRc"_fc, destination.obj, 0), 0);  // nothing twice
  for (auto p : {u"f1", u"f2", u"f3"}) EXPECT_EQ(SessionFlags(p) & 8, 8u) << TString(p).ToUtf8();
  EXPECT_TRUE(Errors().empty());
}

// A session over two members: the file cut at the end of the first goes on in the
// second, whose run starts again at the chunk the first member did not finish. The
// executor loads the second member when the reader asks for the address after the
// first; the sink gets that chunk again, whole, and every file comes back.
TEST_F(ReaderTest, ReadsAFileOnIntoTheNextMember) {
  Tree({{u"a", 100}, {u"b", kBig}, {u"c", 10}}, {});
  ASSERT_EQ(Begin(), 3);
  Member(0);
  {
    FileSizeLimit limit(kDevFileDataOffset + 3 * (1u << 20));
    ASSERT_EQ(Pass(), 1);
  }
  EndMember();
  const std::vector<Segment> first = x_.segments;
  images_.push_back(ReadAt(path_, 0, 1u << 24));
  Member(0);
  ASSERT_EQ(Pass(), 0);
  EndMember();
  images_.push_back(ReadAt(path_, 0, 1u << 24));
  session_ = std::make_unique<TreeObject>(std::vector<std::u16string>{});
  ASSERT_EQ(x_.source->send("ArRc"_fc, session_->obj, nullptr), 0);
  Stop();
  session_->obj->send("Tall"_fc, 2, 0);

  const std::vector<Segment> second = x_.segments;
  Mount(0);
  ASSERT_EQ(BeginRead(), 3);
  reading_.members = {first, second};
  const std::vector<Got> got = ReadAll();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].runs.at(0), Whole(u"a", 100));
  EXPECT_EQ(got[2].runs.at(0), Whole(u"c", 10));
  // b: its first chunk, the cut chunk twice (its start, then whole), the last chunk.
  const Got& b = got[1];
  EXPECT_EQ(b.path, u"b");
  ASSERT_EQ(b.tags.size(), 4u);
  Bytes whole;
  for (const auto& [offset, data] : b.runs) {
    EXPECT_EQ(offset, whole.size());
    whole.insert(whole.end(), data.begin(), data.end());
  }
  EXPECT_EQ(whole, Whole(u"b", kBig));
  EXPECT_EQ(reading_.member, 1u);
  EXPECT_EQ(reading_.asked, (std::vector<uint64_t>{Span(u"a").first, first.back().end}));
  EXPECT_TRUE(Errors().empty());
}

// Going back to a point whose source address holds no run's start: the data there
// belongs to no run the reader has opened, so the file fails with its report and the
// next file is read.
TEST_F(ReaderTest, DataBeforeAnyRunFailsTheFile) {
  Tree({{u"f1", 5000}, {u"f2", kChunk + 1000}, {u"f3", 700}}, {});
  uint64_t cont = 0;
  for (const Rec& r : Write())
    if (r.magic == kCont && !cont) cont = r.address;
  ASSERT_NE(cont, 0u);
  ASSERT_EQ(BeginRead(), 3);
  ReadAll();
  LeadFork end, run;
  end.item = 0;
  reader_->send("ArFk"_fc, &end, uint64_t(100), 1);
  run.item = 1;
  run.offset = kChunk;
  run.reserved3 = uint32_t(cont);
  run.reserved4 = uint32_t(cont >> 32);
  reader_->send("ArFk"_fc, &run, uint64_t(200), 0);
  EXPECT_EQ(reader_->send("ArAc"_fc, uint64_t(200)), 1);
  reader_->send("ArRv"_fc);
  SinkLogs()[sink_] = SinkLog{};
  Reports().clear();
  const std::vector<Got> got = ReadAll();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].token, kTokResume);
  EXPECT_TRUE(got[0].runs.empty());
  EXPECT_EQ(got[1].runs.at(0), Whole(u"f3", 700));
  EXPECT_EQ(Errors(), (std::vector<std::pair<int, std::string>>{
                          {7, "The archive does not have the expected form (8) at " + std::to_string(cont / 1024) +
                                  " KB; the file there was not read."},
                          {1, "The backed-up data of " + SinkPath(session_->obj, SessionRef(u"f2")).ToUtf8() +
                                  " could not be read; it is deselected."}}));
  EXPECT_EQ(SessionFlags(u"f2") & 2, 0u);
}

// ---- on one thread and on several ----------------------------------------------------

// The cores this thread (and the workers it starts) may use while it lives: one,
// or all it had.
class Cores {
 public:
  explicit Cores(bool one) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    if (!one) return;
    cpu_set_t first;
    CPU_ZERO(&first);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &saved_)) continue;
      CPU_SET(c, &first);
      break;
    }
    sched_setaffinity(0, sizeof first, &first);
  }
  ~Cores() { sched_setaffinity(0, sizeof saved_, &saved_); }
  Cores(const Cores&) = delete;
  Cores& operator=(const Cores&) = delete;

 private:
  cpu_set_t saved_;
};

// A destination that takes the stream apart as the file-writer does and fails files
// as a volume would: a create refused, a disk full in a file's second run, and data
// that comes short (a damaged unit). Each failure is reported with the file's
// name and takes its mark.
struct Destination : SinkStream {
  ModuleData* tree = nullptr;
  ModuleData* execution = nullptr;
  std::map<int32_t, uint64_t> sizes;  // by node
  int32_t refuse = 0;                 // the file whose create is refused
  int32_t fill = 0;                   // the file whose second run finds the disk full
  std::map<int32_t, Bytes> written;   // by node
  int32_t node = 0;
  int runs = 0;
  bool failed = false;

  void Fail(uint32_t key, intptr_t code = 0) {
    failed = true;
    const TString path = SinkPath(tree, node);
    SinkReport(execution, 1, key, &path, code);
    tree->send("Tsfg"_fc, node, 0, 2);
  }
  void OnHead() override {}
  void OnFile() override {
    node = lead.NodeRef();
    runs = 0;
    failed = false;
    written[node].clear();
    if (node == refuse) Fail("EWrt"_fc, -1023);
  }
  void OnFork() override {
    if (++runs == 2 && node == fill && !failed) Fail("EWrt"_fc, -39);
  }
  void OnData(uint8_t* bytes, int n) override {
    if (!failed) written[node].insert(written[node].end(), bytes, bytes + n);
  }
  void OnTail() override {
    if (!failed && written[node].size() != sizes[node]) Fail("ECom"_fc);
  }
  void OnBadHead(int code) override { ADD_FAILURE() << "bad head " << code; }
  void OnBadToken(int32_t word) override { ADD_FAILURE() << "bad token " << word; }
};
Destination* gDestination = nullptr;
intptr_t destinationPipe(ModuleData*, TPipe* in, int flag) {
  gDestination->Parse(in, flag);
  return 0;
}
intptr_t destinationReset(ModuleData* self) {
  gDestination->Restart();
  return FilterPipe(self)->PipeReset(), 0;
}

class RestoreTest : public ReaderTest {
 protected:
  ModuleData* MakeSink() override {
    static ClassData* cls = nullptr;
    if (!cls) {
      cls = Subclass(gFilterClass);
      ModDefine(cls, "Pipf"_fc, Hnd<destinationPipe>);
      ModDefine(cls, "FtRt"_fc, Hnd<destinationReset>);
    }
    ModuleData* sink = NewOf(cls);
    EXPECT_EQ(sink->send("Setu"_fc, 65536), 0);
    return sink;
  }
};

// What a restore left: the reports in turn, the marks, the figures and the data.
struct Restored {
  std::vector<std::pair<int, std::string>> errors;
  std::map<std::u16string, uint32_t> marks;
  int32_t done = 0, left = 0;
  uint64_t kbDone = 0, kbLeft = 0;
  std::map<std::u16string, Bytes> data;
  bool operator==(const Restored&) const = default;
};

// A compressed restore whose units are decoded as they come (one core) or on
// workers, several files behind the reader: each file is settled only once the
// destination is past it, so the files restored, the reports in their places, the
// marks and the figures are those of one thread, with files the destination fails
// (a create refused, a disk full midway, a damaged unit) and one the reader fails.
TEST_F(RestoreTest, SeveralThreadsRestoreWhatOneDoes) {
  const std::vector<std::pair<std::u16string, uint64_t>> files = {
      {u"f00", 300000},  {u"f01", kChunk + 400000}, {u"f02", 100},     {u"f03", 400000},
      {u"f04", 0},       {u"f05", kChunk + 300000}, {u"f06", 500000},  {u"f07", 900000},
      {u"f08", 200000},  {u"f09", 300000},          {u"f10", kChunk},  {u"f11", 50000}};
  Tree(files, {});
  for (const auto& f : files) tree_->t().SetFlags(Ref(f.first), 4, 0);
  const std::vector<Rec> recs = Write();
  if (HasFatalFailure()) return;
  // f07's first unit begins with a string without end (the codes 'a', 258, 'a', 258,
  // 'b', 'c' at 9 bits); f09's 'File' head is damaged, so nothing of it is sent.
  uint64_t f07 = 0, f09 = 0;
  for (const Rec& r : recs) {
    if (r.magic == kFork && r.nodeId == Id(u"f07") && !f07) f07 = r.address;
    if (r.magic == kFile && r.nodeId == Id(u"f09")) f09 = r.address;
  }
  ASSERT_NE(f07, 0u);
  ASSERT_NE(f09, 0u);
  Damage(f07 + kForkHeadSize, {kUnitHeader, 0x61, 0x04, 0x86, 0x11, 0x28, 0x66, 0x0C});
  Damage(f09 + 4, {0x7F});

  Destination destination;
  destination.tree = session_->obj;
  destination.execution = readExecution_;
  destination.refuse = SessionRef(u"f03");
  destination.fill = SessionRef(u"f05");
  for (const auto& [path, size] : files) destination.sizes[SessionRef(path)] = size;
  gDestination = &destination;

  const auto restore = [&](bool one) {
    Restored r;
    for (const auto& f : files) session_->obj->send("Tsfg"_fc, SessionRef(f.first), 2, 0);
    Reports().clear();
    told_.progress.clear();
    destination.written.clear();
    destination.Restart();
    Cores cores(one);
    EXPECT_EQ(BeginRead("Rest"_fc), intptr_t(files.size()));
    EXPECT_EQ(Thread()->TaskSend("EnOp"_fc, reader_, "Arex"_fc), 0);
    EndRead();
    r.errors = Errors();
    for (const auto& f : files) r.marks[f.first] = SessionFlags(f.first) & 2;
    if (!told_.progress.empty()) {
      r.done = told_.progress.back().itemsDone;
      r.left = told_.progress.back().itemsLeft;
      r.kbDone = told_.progress.back().kbDone;
      r.kbLeft = told_.progress.back().kbLeft;
    }
    for (const auto& [node, bytes] : destination.written) r.data[SinkPath(session_->obj, node).Str()] = bytes;
    return r;
  };

  const auto path = [&](const char16_t* f) { return SinkPath(session_->obj, SessionRef(f)).ToUtf8(); };
  Restored want;
  want.errors = {{1, "Can't restore " + path(u"f03")},
                 {1, "Can't restore " + path(u"f05")},
                 {7, "Damaged compressed data: the rest of the file's data was dropped."},
                 {1, "The data of " + path(u"f07") + " was not taken to its end; it is deselected."},
                 {7, "A damaged record ('File') at " + std::to_string(f09 / 1024) + " KB; the file there was not read."},
                 {1, "The backed-up data of " + path(u"f09") + " could not be read; it is deselected."}};
  uint64_t kept = 0, lost = 0;
  for (const auto& [f, size] : files) {
    const bool ok = f != u"f03" && f != u"f05" && f != u"f07" && f != u"f09";
    want.marks[f] = ok ? 2 : 0;
    (ok ? kept : lost) += size;
  }
  want.done = 8;
  want.left = 4;
  want.kbDone = kept / 1024;
  want.kbLeft = lost / 1024;

  const bool several = XPoolCores() > 1;
  for (const bool one : {true, false}) {
    SCOPED_TRACE(one ? "one core" : "several");
    if (!one && !several) {
      std::printf("one core only: the threaded restore was not run\n");
      continue;
    }
    Restored got = restore(one);
    // The write failures' texts end with the code.
    for (auto& [cls, text] : got.errors)
      if (text.rfind("Can't restore ", 0) == 0) text = text.substr(0, text.find(" (error"));
    EXPECT_EQ(got.errors, want.errors);
    EXPECT_EQ(got.marks, want.marks);
    EXPECT_EQ(got.done, want.done);
    EXPECT_EQ(got.left, want.left);
    EXPECT_EQ(got.kbDone, want.kbDone);
    EXPECT_EQ(got.kbLeft, want.kbLeft);
    for (const auto& [f, size] : files) {
      if (!want.marks[f]) continue;
      const auto it = got.data.find(SinkPath(session_->obj, SessionRef(f)).Str());
      ASSERT_NE(it, got.data.end()) << TString(f).ToUtf8();
      EXPECT_TRUE(it->second == Whole(f, size)) << TString(f).ToUtf8();
    }
  }
  gDestination = nullptr;
}

// A run that ends by an exit while the reader asks for the next segment (as when a
// member is given up) goes on, once sent again, from the file it was in: what the
// decompressor held of that file is dropped, and the file is restored whole.
TEST_F(RestoreTest, ARunEndedAtASegmentGoesOnFromItsFile) {
  const std::vector<std::pair<std::u16string, uint64_t>> files = {
      {u"a", 700000}, {u"cross", kChunk + 500000}, {u"z", 300000}};
  const auto tree = [&] {
    Tree(files, {});
    for (const auto& f : files) tree_->t().SetFlags(Ref(f.first), 4, 0);
  };
  tree();
  uint64_t crossFork = 0;
  for (const Rec& r : Write())
    if (r.magic == kFork && r.nodeId == Id(u"cross") && !crossFork) crossFork = r.address;
  ASSERT_NE(crossFork, 0u);
  // Again with the first segment ending inside cross's first unit.
  tree();
  Write(crossFork + kForkHeadSize + 20000);
  ASSERT_EQ(x_.segments.size(), 2u);

  Destination destination;
  destination.tree = session_->obj;
  destination.execution = readExecution_;
  for (const auto& [path, size] : files) destination.sizes[SessionRef(path)] = size;
  gDestination = &destination;
  for (const bool one : {true, false}) {
    SCOPED_TRACE(one ? "one core" : "several");
    if (!one && XPoolCores() < 2) continue;
    for (const auto& f : files) session_->obj->send("Tsfg"_fc, SessionRef(f.first), 2, 0);
    Reports().clear();
    told_.progress.clear();
    destination.written.clear();
    destination.Restart();
    Cores cores(one);
    ASSERT_EQ(BeginRead("Rest"_fc), 3);
    bool ended = false;
    reading_.onAsk = [&](uint64_t address) {
      if (ended || address < x_.segments[0].end) return;
      ended = true;
      sink_->send("FtRt"_fc);
      Thread()->TaskExit("Eng1"_fc, 1);
    };
    int runs = 0;
    while (Thread()->TaskSend("Eng1"_fc, reader_, "Arex"_fc) != 0) ++runs;
    reading_.onAsk = nullptr;
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(Errors().empty());
    for (const auto& [f, size] : files) {
      EXPECT_EQ(SessionFlags(f) & 2, 2u) << TString(f).ToUtf8();
      EXPECT_TRUE(destination.written[SessionRef(f)] == Whole(f, size)) << TString(f).ToUtf8();
    }
    ASSERT_FALSE(told_.progress.empty());
    EXPECT_EQ(told_.progress.back().itemsDone, 3);
    EXPECT_EQ(told_.progress.back().itemsLeft, 0);
    EndRead();
  }
  gDestination = nullptr;
}

}  // namespace
