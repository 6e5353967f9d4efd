// The volume source stage: the token stream it writes for a tree's marked files,
// the copy list that takes it back to the last accepted point, read failures, and
// the recording of a session. A test volume serves the files' bytes, a test
// writer reads the stream and calls back as the archive writer does.
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "mover/blocks.h"
#include "mover/xen.h"
#include "mover/xform.h"
#include "stage_fixture.h"
#include "test_volume.h"
#include "tree/tests/object_fixture.h"
#include "windows/windows.h"

namespace {

// ---- the test writer -------------------------------------------------------------

// One thing the writer read: a header, a chunk with its data, or a tail.
struct Event {
  uint32_t token;
  int32_t item = -1;
  uint32_t link = 0;
  uint64_t offset = 0;
  uint32_t compression = 0;
  Bytes data;
  uint64_t address = 0;  // where it began in the stream
};

// Reads the stream as the archive writer does; its address is the count of stream
// bytes taken. Past the limit it does what the executor does when the medium is
// full: accept up to the limit, drop what it holds, send the source back, end the pass.
struct WriterState {
  ModuleData* source = nullptr;
  std::vector<Event> events;
  int state = 0;  // 0 token, 1 header, 2 fork head, 3 chunk data
  uint32_t token = 0;
  LeadFile lead;
  LeadFork fork;
  uint64_t address = 0;
  // The medium ends this far after the start of the fork chunk named here.
  int32_t fullItem = -1;
  uint64_t fullOffset = 0;
  uint64_t fullAfter = 0;
  uint64_t limit = kAllBytes;
  // Accepted up to the end of this item's tail (-1: up to the limit).
  int32_t acceptTail = -1;
  // The medium ends only once a further name's header came after the limit.
  bool waitLink = false;
  bool linkSeen = false;
  int32_t accepted = -1;  // the answer of the last 'ArAc'
};
std::map<ModuleData*, WriterState>& Writers() {
  static std::map<ModuleData*, WriterState> w;
  return w;
}

void take(WriterState& w, TPipe* in, int n) {
  in->PipeRdNext(n);
  w.address += uint64_t(n);
}

intptr_t writerPipe(ModuleData* self, TPipe* in, int flag) {
  WriterState& w = Writers()[self];
  for (bool more = true; more;) {
    switch (w.state) {
      case 0: {
        int32_t t = 0;
        if (in->PipeData() < 4) {
          more = false;
          break;
        }
        const uint64_t at = w.address;
        in->PipeGetw(&t);
        w.address += 4;
        w.token = uint32_t(t);
        if (w.token == kTokTail) {
          w.events.push_back({kTokTail, int32_t(w.fork.item), 0, 0, 0, {}, at});
          w.source->send("ArFk"_fc, &w.fork, w.address, 1);
        } else if (w.token == kTokFork) {
          w.events.push_back({kTokFork, -1, 0, 0, 0, {}, at});
          w.state = 2;
        } else {
          EXPECT_TRUE(w.token == kTokFile || w.token == kTokResume) << std::hex << w.token;
          w.events.push_back({w.token, -1, 0, 0, 0, {}, at});
          w.state = 1;
        }
        break;
      }
      case 1: {
        const int before = in->PipeData();
        if (w.lead.GetHead(in) != 0 || w.lead.GetBuffer(in) != 0) {
          more = false;
          break;
        }
        w.address += uint64_t(before - in->PipeData());
        Event& e = w.events.back();
        e.item = int32_t(w.lead.item);
        e.link = w.lead.link;
        if (e.link && w.limit != kAllBytes) w.linkSeen = true;
        if (w.token == kTokFile) w.source->send("ArSt"_fc, &w.lead, e.address);
        w.state = 0;
        break;
      }
      case 2: {
        if (w.fork.Get(in) != 0) {
          more = false;
          break;
        }
        w.address += LeadFork::kSize;
        Event& e = w.events.back();
        e.item = int32_t(w.fork.item);
        e.offset = w.fork.offset;
        e.compression = w.fork.compression;
        w.source->send("ArFk"_fc, &w.fork, e.address, 0);
        if (e.item == w.fullItem && e.offset == w.fullOffset) w.limit = e.address + w.fullAfter;
        w.state = 3;
        break;
      }
      default: {
        const int n = in->PipeData();
        Bytes& d = w.events.back().data;
        d.insert(d.end(), in->PipeRdPtr(), in->PipeRdPtr() + n);
        take(w, in, n);
        if (flag != kPipeRoom) w.state = 0;
        more = false;
        break;
      }
    }
  }
  if (w.address > w.limit && (!w.waitLink || w.linkSeen)) {
    uint64_t upTo = w.limit;
    for (const Event& e : w.events)
      if (e.token == kTokTail && e.item == w.acceptTail) upTo = e.address + 4;
    w.accepted = int32_t(w.source->send("ArAc"_fc, upTo));
    in->PipeReset();
    w.state = 0;
    w.limit = kAllBytes;
    w.fullItem = -1;
    w.waitLink = w.linkSeen = false;
    w.source->send("ArRv"_fc);
    Thread()->TaskExit("Eng1"_fc, 1);
  }
  return 0;
}

ClassData* WriterClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(gFilterClass);
    ModDefine(c, "Pipf"_fc, Hnd<writerPipe>);
    return c;
  }();
  return cls;
}

// ---- the execution ------------------------------------------------------------------

std::vector<EngineProgress>& Progress() {
  static std::vector<EngineProgress> p;
  return p;
}
intptr_t recordProgress(ModuleData*, EngineProgress* p) {
  Progress().push_back(*p);
  return 0;
}

bool sourceText(int group, uint32_t key, std::u16string* out) {
  if (group != 16700) return false;
  if (key == "ERed"_fc) *out = u"Can't read %S, %~d";
  else if (key == "EChR"_fc) *out = u"%S changed while read";
  else if (key == "EnEr"_fc) *out = u"Source failed, %~d";
  else return false;
  return true;
}

// A tree, a volume, a source stage over them and a test writer behind it.
struct XenTest : StageTest {
  std::unique_ptr<TreeObject> tree;
  ModuleData* volume = nullptr;
  ModuleData* execution = nullptr;
  ModuleData* source = nullptr;
  ModuleData* writer = nullptr;
  EngineStoreBlock request;

  void SetUp() override {
    StageTest::SetUp();
    Reports().clear();
    Progress().clear();
    Notices().clear();
    RMSetTextSource(sourceText);
    static ClassData* execClass = [] {
      ClassData* c = Subclass(Root());
      ModDefine(c, "EnEf"_fc, Hnd<recordError>);
      ModDefine(c, "EnPr"_fc, Hnd<recordProgress>);
      return c;
    }();
    execution = NewOf(execClass);
    volume = NewOf(VolumeClass());
    request.execution = execution;
    request.source = volume;
    request.compress = 1;
    request.fetchMode = 1;
  }
  void TearDown() override {
    if (source) Stop();
    volume->send("Dspo"_fc);
    execution->send("Dspo"_fc);
    tree.reset();
    RMSetTextSource(nullptr);
    WinSetClock(nullptr);
    StageTest::TearDown();
  }

  // A tree by paths; files get their size and are marked taken.
  void Tree(const std::vector<std::pair<std::u16string, uint64_t>>& files, const std::vector<std::u16string>& folders = {}) {
    tree = std::make_unique<TreeObject>(folders, LiveTreeClass());
    for (const auto& [path, size] : files) {
      const int32_t r = tree->Add(path);
      tree->t().SetFileSize(r, size);
      tree->t().SetFlags(r, 2, 0);
    }
    request.tree = tree->obj;
  }
  int32_t Ref(const std::u16string& path) { return (*tree)[path]; }
  // Sets up the source and wires it to a new writer: the item count.
  intptr_t Start(int32_t noCompression = 0) {
    source = NewOf(SourceClass());
    const intptr_t n = source->send("Setu"_fc, nullptr, &request);
    writer = NewOf(WriterClass());
    EXPECT_EQ(writer->send("Setu"_fc, 65536), 0);
    Writers()[writer].source = source;
    source->send("ArSD"_fc, PipeOf(writer), nullptr, noCompression);
    return n;
  }
  // Disposes of the source and its writer, for the next case of a table.
  void Stop() {
    source->send("Dspo"_fc);
    source = nullptr;
    writer->send("Dspo"_fc);
    Writers().erase(writer);
    writer = nullptr;
    Volumes().erase(volume);
  }
  WriterState& W() { return Writers()[writer]; }
  VolumeState& V() { return Volumes()[volume]; }
  // One go pass: 0 when the stream ended, 1 when the writer sent the source back.
  intptr_t Pass() {
    W().events.clear();
    V().positions.clear();
    return Thread()->TaskSend("Eng1"_fc, source, "Arex"_fc);
  }
  // The events as (token, item, link or chunk offset) for comparing.
  struct Brief {
    uint32_t token;
    int32_t item;
    uint64_t value;
    bool operator==(const Brief&) const = default;
  };
  std::vector<Brief> Briefs() {
    std::vector<Brief> out;
    for (const Event& e : W().events)
      out.push_back({e.token, e.item, e.token == kTokFork ? e.offset : e.token == kTokTail ? 0 : e.link});
    return out;
  }
  // The bytes of a compressed chunk.
  Bytes Unpack(const Bytes& unit) {
    ModuleData* plain = Sink(int(kChunk));
    ModuleData* xsd = Stage(gDecompressorClass, 65536, static_cast<ENGINE_HDR*>(&request));
    xsd->send("ArSD"_fc, PipeOf(plain));
    EXPECT_EQ(PipeOf(xsd)->PipeWrite(unit.data(), int(unit.size())), int(unit.size()));
    EXPECT_EQ(PipeOf(xsd)->PipeFlush(kPipeUnitEnd), 0);
    return Log(plain).bytes;
  }
  uint64_t Left() {
    uint64_t n = 0;
    source->send("Gsiz"_fc, &n);
    return n;
  }
};

constexpr uint32_t F = kTokFile, R = kTokResume, K = kTokFork, T = kTokTail;

TEST_F(XenTest, SmallTreeGivesEveryFileItsHeaderChunksAndTail) {
  Tree({{u"a\\empty", 0}, {u"a\\small", 1000}, {u"a\\big", kBig}, {u"b\\packed", 30000}, {u"b\\one", 10},
        {u"b\\two", 10}, {u"top", 7}},
       {u"a\\", u"b\\"});
  tree->t().SetFlags(Ref(u"b\\packed"), 4, 0);
  tree->t().SetFlags(Ref(u"top"), 0x200, 0);
  for (auto p : {u"b\\one", u"b\\two"}) tree->t().SetWide(Ref(p), treefmt::kMatchId, 0x55);
  // Links are not counted, nor sent on their own.
  ASSERT_EQ(Start(), 6);
  EXPECT_EQ(Left(), 0 + 1000 + kBig + 30000 + 10 + 7);
  ASSERT_EQ(Pass(), 0);
  // Tree order: the root's file, then a's files by name, then b's.
  const std::vector<Brief> want = {
      {F, 0, 0}, {K, 0, 0}, {T, 0, 0},                                                     // top
      {F, 1, 0}, {K, 1, 0}, {K, 1, kChunk}, {K, 1, 2 * kChunk}, {T, 1, 0},                   // big
      {F, 2, 0}, {K, 2, 0}, {T, 2, 0},                                                     // empty
      {F, 3, 0}, {K, 3, 0}, {T, 3, 0},                                                     // small
      {F, 4, 0}, {K, 4, 0}, {T, 4, 0}, {F, 6, 1},                                          // one, two
      {F, 5, 0}, {K, 5, 0}, {T, 5, 0},                                                     // packed
  };
  EXPECT_EQ(Briefs(), want);
  const std::vector<Event>& ev = W().events;
  // Each chunk's bytes are the file's from its offset; the empty file's chunk has none.
  EXPECT_EQ(ev[1].data, ContentOf(Ref(u"top"), 0, 7));
  EXPECT_EQ(ev[4].data, ContentOf(Ref(u"a\\big"), 0, kChunk));
  EXPECT_EQ(ev[5].data, ContentOf(Ref(u"a\\big"), kChunk, 2 * kChunk));
  EXPECT_EQ(ev[6].data, ContentOf(Ref(u"a\\big"), 2 * kChunk, kBig));
  EXPECT_TRUE(ev[9].data.empty());
  EXPECT_EQ(ev[12].data, ContentOf(Ref(u"a\\small"), 0, 1000));
  // The compressed chunk carries the tag and decompresses to the file.
  EXPECT_EQ(ev[19].compression, kForkCompressed);
  EXPECT_EQ(ev[1].compression, 0u);
  EXPECT_EQ(Unpack(ev[19].data), ContentOf(Ref(u"b\\packed"), 0, 30000));
  // Fetch flags: 1 for the node that asks to be fetched whole; fetch mode 1 adds none.
  EXPECT_EQ(V().fetchFlags, (std::vector<int32_t>{1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Left(), 0u);
  EXPECT_EQ(W().lead.bufferLength, W().lead.buffer.GetSize());
}

TEST_F(XenTest, ExclusionMarkAndMarksChooseTheItems) {
  struct Case {
    uint32_t exclusionMark;
    uint32_t flags;  // of the file besides 2
    intptr_t items;
  } cases[] = {{0, 0x40, 2}, {1, 0x40, 1}, {1, 0, 2}, {1, 0x4, 2}};
  for (const Case& c : cases) {
    Tree({{u"x", 5}, {u"y", 6}});
    tree->t().SetFlags(Ref(u"y"), c.flags, 0);
    request.exclusionMark = c.exclusionMark;
    EXPECT_EQ(Start(), c.items) << c.exclusionMark << " " << c.flags;
    EXPECT_EQ(Left(), c.items == 2 ? 11u : 5u);
    Stop();
  }
  Tree({{u"x", 5}});
  tree->t().SetFlags(Ref(u"x"), 0, 2);
  EXPECT_EQ(Start(), 0);
}

TEST_F(XenTest, FullMediumResendsFromTheLastChunkStartedBeforeIt) {
  struct Case {
    const char* name;
    int32_t item;        // the chunk after whose start the medium ends
    uint64_t offset;
    uint64_t after;      // bytes after that chunk's start
    int32_t accepted;    // items accepted
    uint32_t token;      // how the resent file starts
    uint64_t from;       // and at which offset
    bool packed = false;  // b goes through the compressor
  } cases[] = {
      {"third chunk begun", 1, 2 * kChunk, 100, 1, R, 2 * kChunk},
      {"second chunk begun", 1, kChunk, 5000, 1, R, kChunk},
      {"first chunk begun", 1, 0, 10, 1, F, 0},
      {"last file's only chunk", 2, 0, 3, 2, F, 0},
      {"compressed, second chunk begun", 1, kChunk, 5000, 1, R, kChunk, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree({{u"a", 100}, {u"b", kBig}, {u"c", 10}});
    if (c.packed) tree->t().SetFlags(Ref(u"b"), 4, 0);
    ASSERT_EQ(Start(), 3);
    W().fullItem = c.item;
    W().fullOffset = c.offset;
    W().fullAfter = c.after;
    ASSERT_EQ(Pass(), 1);
    EXPECT_EQ(W().accepted, c.accepted);
    ASSERT_EQ(Pass(), 0);
    std::vector<Brief> b = Briefs();
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b[0].token, c.token);
    EXPECT_EQ(b[0].item, c.item);
    const Event& chunk = W().events[1];
    EXPECT_EQ(chunk.offset, c.from);
    const uint64_t size = c.item == 1 ? kBig : 10;
    const int32_t node = Ref(c.item == 1 ? u"b" : u"c");
    EXPECT_EQ(chunk.compression, c.packed ? kForkCompressed : 0);
    const Bytes want = ContentOf(node, c.from, std::min(size, (c.from / kChunk + 1) * kChunk));
    EXPECT_EQ(c.packed ? Unpack(chunk.data) : chunk.data, want);
    EXPECT_EQ(V().positions[0], c.from);
    EXPECT_EQ(b.back().token, T);
    EXPECT_EQ(b.back().item, 2);
    // What is resent is counted again: after the end nothing is left.
    EXPECT_EQ(Left(), 0u);
    Stop();
  }
}

TEST_F(XenTest, FilesEndedAfterTheAcceptedPointAreNotAcceptedLater) {
  // a has a second name, passed by when fetching; items: a 0, a2 1, b 2, c 3, d 4.
  Tree({{u"a", 100}, {u"a2", 100}, {u"b", 200}, {u"c", 300}, {u"d", kBig}});
  for (auto p : {u"a", u"a2"}) tree->t().SetWide(Ref(p), treefmt::kMatchId, 9);
  ASSERT_EQ(Start(), 4);
  // The medium ends while d is sent, having taken a and no more.
  W().fullItem = 4;
  W().fullAfter = 1;
  W().acceptTail = 0;
  ASSERT_EQ(Pass(), 1);
  EXPECT_EQ(W().accepted, 1);
  EXPECT_EQ(Left(), 200 + 300 + kBig);
  // Resent, the medium ends again as c starts, having taken b: c's end from the
  // first pass must not count.
  W().fullItem = 3;
  W().acceptTail = 2;
  ASSERT_EQ(Pass(), 1);
  EXPECT_EQ(W().accepted, 1);
  EXPECT_EQ(Briefs()[0], (Brief{F, 2, 0}));
  ASSERT_EQ(Pass(), 0);
  EXPECT_EQ(Briefs()[0], (Brief{F, 3, 0}));
  EXPECT_EQ(source->send("ArAc"_fc, W().address), 2);
}

TEST_F(XenTest, GoingBackWhileFurtherNamesAreSentCountsTheFileAsSent) {
  // x has a second name: items x 0, x2 1, y 2.
  Tree({{u"x", kBig}, {u"x2", kBig}, {u"y", 10}});
  for (auto p : {u"x", u"x2"}) tree->t().SetWide(Ref(p), treefmt::kMatchId, 3);
  ASSERT_EQ(Start(), 2);
  // The medium took x's third chunk's start but not its tail; it runs full as the
  // header of x2 goes out.
  W().fullItem = 0;
  W().fullOffset = 2 * kChunk;
  W().fullAfter = 100;
  W().waitLink = true;
  ASSERT_EQ(Pass(), 1);
  EXPECT_EQ(W().accepted, 0);
  EXPECT_EQ(Left(), kBig + 10 - 2 * kChunk);
  // Resent from its third chunk, x is cut short again: its first tail must not count.
  W().fullItem = 0;
  W().fullAfter = 100;
  ASSERT_EQ(Pass(), 1);
  EXPECT_EQ(Briefs()[0], (Brief{R, 0, 0}));
  EXPECT_EQ(W().accepted, 0);
  ASSERT_EQ(Pass(), 0);
  EXPECT_EQ(Briefs(), (std::vector<Brief>{{R, 0, 0}, {K, 0, 2 * kChunk}, {T, 0, 0}, {F, 1, 1}, {F, 2, 0}, {K, 2, 0}, {T, 2, 0}}));
  EXPECT_EQ(source->send("ArAc"_fc, W().address), 2);
  EXPECT_EQ(Left(), 0u);
}

TEST_F(XenTest, ReadFailureIsReportedMarkedAndNeverAccepted) {
  struct Case {
    const char* name;
    bool atOpen;                 // the volume fails the file before its header
    std::vector<Brief> middle;   // what b leaves in the stream
  } cases[] = {
      {"in the middle", false, {{F, 1, 0}, {K, 1, 0}, {K, 1, kChunk}}},
      {"at open", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reports().clear();
    // b has a second name b2: items a 0, b 1, b2 2, c 3.
    Tree({{u"a", 100}, {u"b", kBig}, {u"b2", kBig}, {u"c", 10}});
    for (auto p : {u"b", u"b2"}) tree->t().SetWide(Ref(p), treefmt::kMatchId, 4);
    if (c.atOpen) {
      V().openFail[Ref(u"b")] = kReadError;
    } else {
      V().failAt[Ref(u"b")] = 3000000;
    }
    ASSERT_EQ(Start(), 3);
    ASSERT_EQ(Pass(), 0);
    std::vector<Brief> want = {{F, 0, 0}, {K, 0, 0}, {T, 0, 0}};
    want.insert(want.end(), c.middle.begin(), c.middle.end());
    want.insert(want.end(), {{F, 3, 0}, {K, 3, 0}, {T, 3, 0}});
    EXPECT_EQ(Briefs(), want);
    // Both names are reported, with the path and the code.
    ASSERT_EQ(Reports().size(), 2u);
    EXPECT_EQ(Reports()[0].cls, 1);
    EXPECT_EQ(Reports()[0].text, u"Can't read b, -1010");
    EXPECT_EQ(Reports()[1].text, u"Can't read b2, -1010");
    // Deselected in the tree, the file marked failed.
    EXPECT_EQ(tree->Flags(u"b") & 0x82, 0x80u);
    EXPECT_EQ(tree->Flags(u"b2") & 0x82, 0u);
    // Not accepted and not recorded; the files around it are.
    EXPECT_EQ(source->send("ArAc"_fc, W().address), 2);
    TreeObject session({});
    EXPECT_EQ(source->send("ArRc"_fc, session.obj, nullptr), 0);
    std::vector<std::u16string> paths;
    for (const auto& [path, flags] : session.Remaining()) paths.push_back(path);
    EXPECT_EQ(paths, (std::vector<std::u16string>{u"", u"a", u"c"}));
    Stop();
  }
}

// A file that changed while it was read is sent whole, as read, accepted and
// recorded, and reported as an error by its path.
TEST_F(XenTest, AFileChangedWhileReadIsKeptAndReported) {
  Reports().clear();
  Tree({{u"a", 100}, {u"g", 5000}, {u"c", 10}});
  V().readEnd[Ref(u"g")] = kXenChangedWhileRead;
  ASSERT_EQ(Start(), 3);
  ASSERT_EQ(Pass(), 0);
  EXPECT_EQ(Briefs(), (std::vector<Brief>{{F, 0, 0}, {K, 0, 0}, {T, 0, 0}, {F, 1, 0}, {K, 1, 0}, {T, 1, 0},
                                          {F, 2, 0}, {K, 2, 0}, {T, 2, 0}}));
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].cls, 1);
  EXPECT_EQ(Reports()[0].text, u"g changed while read");
  EXPECT_EQ(tree->Flags(u"g") & 0x80, 0u);
  EXPECT_EQ(source->send("ArAc"_fc, W().address), 3);
  Stop();
}

TEST_F(XenTest, AcceptedFilesAreRecordedWithTheirPlaceOnTheMedium) {
  Tree({{u"x\\y\\f", 1000}, {u"x\\y\\g", 2000}, {u"x\\h", 3000}, {u"x\\y\\g2", 2000}, {u"z\\k", 5}},
       {u"x\\", u"x\\y\\", u"z\\"});
  for (auto p : {u"x\\y\\g", u"x\\y\\g2"}) tree->t().SetWide(Ref(p), treefmt::kMatchId, 77);
  ASSERT_EQ(Start(), 4);
  ASSERT_EQ(Pass(), 0);
  // Accept up to the end of g: h and f are wholly before it.
  // Items: h 0, f 1, g 2, g2 3 (a second name), k 4.
  uint64_t gEnd = 0;
  for (const Event& e : W().events)
    if (e.token == T && e.item == 2) gEnd = e.address + 4;
  ASSERT_NE(gEnd, 0u);
  EXPECT_EQ(source->send("ArAc"_fc, gEnd), 3);
  TreeObject session({});
  ASSERT_EQ(source->send("ArRc"_fc, session.obj, nullptr), 0);
  std::map<std::u16string, std::pair<uint64_t, uint64_t>> placed;
  for (const auto& [path, flags] : session.Remaining()) {
    const int32_t r = TreeFindPath(session.t(), 0, path, 0);
    placed[path] = {session.t().Wide(r, treefmt::kPosition), session.t().Wide(r, treefmt::kLength)};
  }
  // Folders come with what they hold; g's second name shares g's place.
  ASSERT_EQ(placed.size(), 7u);
  const auto gPlace = placed[u"x\\y\\g"];
  EXPECT_NE(gPlace.first, 0u);
  EXPECT_EQ(gPlace.first + gPlace.second, gEnd);
  EXPECT_EQ(placed[u"x\\y\\g2"], gPlace);
  EXPECT_EQ(placed[u"x\\h"].first + placed[u"x\\h"].second, placed[u"x\\y\\f"].first);
  EXPECT_EQ(placed.count(u"z\\k"), 0u);
  // The source tree keeps the place too, and the recorded mark.
  EXPECT_EQ(tree->t().Wide(Ref(u"x\\y\\g2"), treefmt::kPosition), gPlace.first);
  EXPECT_EQ(tree->Flags(u"x\\y\\g2") & 8, 8u);
  EXPECT_EQ(tree->Flags(u"z\\k") & 8, 0u);
  // Recording again adds nothing; the rest is recorded once accepted.
  EXPECT_EQ(source->send("ArAc"_fc, W().address), 1);
  ASSERT_EQ(source->send("ArRc"_fc, session.obj, nullptr), 0);
  EXPECT_EQ(session.Remaining().size(), 9u);
  // The volume hears of every recorded file and of each folder that holds one.
  TDate date;
  EXPECT_EQ(source->send("ArDR"_fc, &date), 0);
  std::vector<std::pair<uint32_t, std::u16string>> heard;
  for (const Recorded& n : Notices()) heard.emplace_back(n.sel, n.name);
  const std::vector<std::pair<uint32_t, std::u16string>> wantHeard = {
      {"Xefr"_fc, u"h"}, {"Xedr"_fc, u""}, {"Xefr"_fc, u"f"}, {"Xefr"_fc, u"g"}, {"Xefr"_fc, u"g2"},
      {"Xedr"_fc, u""}, {"Xefr"_fc, u"k"}, {"Xedr"_fc, u""}};
  EXPECT_EQ(heard, wantHeard);
  EXPECT_EQ(Notices()[1].a, Ref(u"x\\"));
  EXPECT_EQ(Notices()[1].id, tree->t().Identity(Ref(u"x\\")));
  EXPECT_EQ(Notices()[0].a, Ref(u"x\\"));
}

TEST_F(XenTest, FetchFailureEndsTheRun) {
  struct Case {
    const char* name;
    int32_t fetchError;
    int32_t pollError;
  } cases[] = {{"session refused", -1102, 0}, {"poll failed", 0, -1020}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reports().clear();
    Tree({{u"a", 100}, {u"b", 200}});
    V().fetchError = c.fetchError;
    V().pollError = c.pollError;
    ASSERT_EQ(Start(), 2);
    request.sourceFailed = 0;
    const int32_t code = c.fetchError ? c.fetchError : c.pollError;
    EXPECT_EQ(Thread()->TaskSend("EnOp"_fc, source, "Arex"_fc), code);
    EXPECT_EQ(request.sourceFailed, 1u);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0].cls, 3);
    EXPECT_EQ(Reports()[0].text, u"Source failed, " + TString::FromUtf8(std::to_string(code)).Str());
    // The fetch session was closed as the run ended.
    EXPECT_EQ(V().consumer, nullptr);
    Stop();
  }
}

TEST_F(XenTest, CompressionFollowsTheRequestAndTheDevice) {
  struct Case {
    uint32_t compress;       // the request's word
    int32_t noCompression;   // the device compresses
    uint32_t tag;
  } cases[] = {{1, 0, kForkCompressed}, {0, 0, 0}, {1, 1, 0}};
  for (const Case& c : cases) {
    Tree({{u"p", 40000}, {u"q", 300}});
    tree->t().SetFlags(Ref(u"p"), 4, 0);
    request.compress = c.compress;
    ASSERT_EQ(Start(c.noCompression), 2);
    ASSERT_EQ(Pass(), 0);
    const std::vector<Event>& ev = W().events;
    ASSERT_EQ(ev.size(), 6u);
    EXPECT_EQ(ev[1].compression, c.tag) << c.compress << c.noCompression;
    EXPECT_EQ(ev[1].data == ContentOf(Ref(u"p"), 0, 40000), c.tag == 0);
    EXPECT_EQ(ev[4].compression, 0u);
    EXPECT_EQ(ev[4].data, ContentOf(Ref(u"q"), 0, 300));
    Stop();
  }
}

TEST_F(XenTest, ProgressGoesOutAtTheIntervalAndWhenForced) {
  struct Case {
    uint64_t step;   // ms each read takes
    uint32_t quiet;
    size_t reports;  // during the pass: after files, and at the end
  } cases[] = {
      {0, 0, 1},     // within the interval: only the end
      {600, 0, 7},   // every file
      {4000, 0, 5},  // every 4 s until 10 s have passed, then every 5 s
      {600, 1, 0},
  };
  WinSetClock(testClock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    Tree({{u"a", 10}, {u"b", 20}, {u"c", 30}, {u"d", 40}, {u"e", 50}, {u"f", 2048}});
    request.quiet = c.quiet;
    ASSERT_EQ(Start(), 6);
    EXPECT_EQ(Progress().size(), c.quiet ? 0u : 1u);
    Progress().clear();
    V().clockStep = c.step;
    ASSERT_EQ(Pass(), 0);
    EXPECT_EQ(Progress().size(), c.reports);
    if (!Progress().empty()) {
      const EngineProgress& last = Progress().back();
      EXPECT_EQ(last.itemsLeft, 0);
      EXPECT_EQ(last.itemsDone, 6);
      EXPECT_EQ(last.kbDone, 2u);
      EXPECT_EQ(last.kbLeft, 0u);
    }
    Stop();
    Progress().clear();
  }
}

TEST_F(XenTest, FileChangedSinceTheScanUpdatesTheTreeFirst) {
  struct Case {
    int32_t refuse;
    intptr_t result;  // of the run
    size_t reports;
  } cases[] = {{0, 0, 0}, {-33, -33, 2}};
  for (const Case& c : cases) {
    Reports().clear();
    Tree({{u"grew", 100}, {u"same", 10}});
    V().live[Ref(u"grew")] = {5000, c.refuse};
    ASSERT_EQ(Start(), 2);
    EXPECT_EQ(Left(), 110u);
    request.sourceFailed = 0;
    EXPECT_EQ(Thread()->TaskSend("EnOp"_fc, source, "Arex"_fc), c.result);
    ASSERT_EQ(Reports().size(), c.reports);
    if (c.refuse) {
      EXPECT_EQ(Reports()[0].cls, 11);
      EXPECT_EQ(Reports()[0].text, u"Source failed, -33");
      EXPECT_EQ(Reports()[1].cls, 3);
      EXPECT_EQ(W().events.size(), 0u);
    } else {
      EXPECT_EQ(tree->t().FileSize(Ref(u"grew")), 5000u);
      EXPECT_EQ(W().events[1].data, ContentOf(Ref(u"grew"), 0, 5000));
      EXPECT_EQ(Left(), 0u);
    }
    Stop();
  }
}

TEST_F(XenTest, ArchiveWrittenIsReportedWhileCompressing) {
  Tree({{u"p", 4000}});
  tree->t().SetFlags(Ref(u"p"), 4, 0);
  ASSERT_EQ(Start(), 1);
  source->send("ArSt"_fc, nullptr, uint64_t(1) << 33);
  LeadFork fork;
  source->send("ArFk"_fc, &fork, (uint64_t(1) << 33) + 3 * 1024, 0);
  Progress().clear();
  EXPECT_EQ(source->send("ArFl"_fc), 0);
  ASSERT_EQ(Progress().size(), 1u);
  EXPECT_EQ(Progress()[0].kbArchived, 3u);
  EXPECT_EQ(Progress()[0].kbLeft, 3u);
  EXPECT_EQ(Writers()[writer].events.size(), 0u);
}

}  // namespace
