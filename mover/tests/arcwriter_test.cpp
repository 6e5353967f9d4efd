// The archive writer: a test source feeds it the token stream, a recording output
// (or the device output stage over the file device) takes the records, and a test
// executor starts segments and records what the writer tells it.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mover/archive.h"
#include "mover/arcwriter.h"
#include "mover/blocks.h"
#include "mover/devstage.h"
#include "mover/snapstate.h"
#include "outside/devices/tests/devfixture.h"
#include "outside/devices/tests/filesizelimit.h"
#include "outside/tree/tests/object_fixture.h"
#include "readback.h"
#include "stage_fixture.h"

namespace {

using namespace archive;

constexpr uint32_t kFileKind = "KTPf"_fc;
constexpr uint64_t kUnit = 512;
constexpr uint64_t kSession = 0x01D0000000000001;

// ---- A recording output stage: the member image, padded to 512 at each flush --------

struct FakeOutput {
  Bytes image;
  size_t segStart = 0;
  size_t pending = 0;            // bytes since the last flush
  uint64_t failAt = UINT64_MAX;  // writes stop at this image size with failCode
  int failCode = 0;
};

intptr_t fakeWrite(ModuleData* self, const uint8_t* bytes, uint64_t n) {
  FakeOutput& o = *SlotOf<FakeOutput>(self);
  uint64_t take = std::min<uint64_t>(n, o.failAt > o.image.size() ? o.failAt - o.image.size() : 0);
  if (bytes)
    o.image.insert(o.image.end(), bytes, bytes + take);
  else
    o.image.resize(o.image.size() + take, 0);
  o.pending += take;
  return take < n ? o.failCode : 0;
}
intptr_t fakeFlush(ModuleData* self) {
  FakeOutput& o = *SlotOf<FakeOutput>(self);
  if (o.image.size() >= o.failAt) return o.failCode;
  o.image.resize((o.image.size() + kUnit - 1) / kUnit * kUnit, 0);
  o.pending = 0;
  return 0;
}
intptr_t fakeTell(ModuleData* self, uint64_t* position, uint64_t* offset) {
  FakeOutput& o = *SlotOf<FakeOutput>(self);
  *position = (o.pending ? o.segStart : o.image.size()) / kUnit;
  *offset = o.image.size() - o.segStart;
  return 0;
}
intptr_t fakeNextSegment(ModuleData* self) {
  FakeOutput& o = *SlotOf<FakeOutput>(self);
  o.segStart = o.image.size();
  o.pending = 0;
  return 0;
}
intptr_t fakeRound(ModuleData*, uint64_t* address) {
  *address = (*address + kUnit - 1) / kUnit * kUnit;
  return 0;
}

ClassData* FakeOutputClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root(), 0, sizeof(void*));
    ModDefine(c, "ArWr"_fc, Hnd<fakeWrite>);
    ModDefine(c, "ArFl"_fc, Hnd<fakeFlush>);
    ModDefine(c, "Arll"_fc, Hnd<fakeTell>);
    ModDefine(c, "ArSS"_fc, Hnd<fakeNextSegment>);
    ModDefine(c, "ArAA"_fc, Hnd<fakeRound>);
    return c;
  }();
  return cls;
}

// ---- The test executor ------------------------------------------------------------

struct Call {
  uint32_t sel;
  uint64_t address;
  uint64_t word;  // ArSt: item; ArFk: run offset, or the flag for the tail; ArOv: flag; ArRv: code
};

struct Executor {
  ModuleData* writer = nullptr;
  ModuleData* output = nullptr;
  ModuleData* tree = nullptr;
  FASegment header;
  std::vector<uint64_t> spaces;  // of the segments begun on 'ArNG', in turn (then unlimited)
  std::vector<Call> calls;
  std::vector<Segment> segments;
  std::vector<intptr_t> starts;  // the writer's answers to 'ArSS'
  std::function<void(const Call&)> onFailure;  // 'ArOv', 'ArRv'

  // Starts a segment at address with the output standing at its next segment.
  intptr_t Start(uint64_t address, uint64_t space, int gap = 0) {
    if (!segments.empty()) {
      if (segments.back().end == 0) segments.back().end = address;
      output->send("ArSS"_fc);
    }
    header.startAddress = address;
    uint64_t position = 0, offset = 0;
    output->send("Arll"_fc, &position, &offset);
    header.memberPosition = position;
    segments.push_back({address, position * kUnit + offset});
    intptr_t r = writer->send("ArSS"_fc, tree, 0, &header, gap, space);
    segments.back().start = header.startAddress;
    starts.push_back(r);
    return r;
  }
  uint64_t Run(uint32_t flag) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->sel == flag) return it->address;
    return 0;
  }
};

Executor& ExecOf(ModuleData* self) { return *SlotOf<Executor>(self); }

intptr_t exStart(ModuleData* self, LeadFile* file, uint64_t address) {
  ExecOf(self).calls.push_back({"ArSt"_fc, address, file->item});
  return 0;
}
intptr_t exRun(ModuleData* self, LeadFork* fork, uint64_t address, int end) {
  ExecOf(self).calls.push_back({end ? "Tail"_fc : "ArFk"_fc, address, end ? 1 : fork->offset});
  return 0;
}
intptr_t exAccept(ModuleData* self, uint64_t address, uint64_t) {
  Executor& x = ExecOf(self);
  x.calls.push_back({"ArAc"_fc, address, 0});
  if (!x.segments.empty()) x.segments.back().end = address;
  return 0;
}
intptr_t exNewSegment(ModuleData* self, uint64_t address, int, uint64_t) {
  Executor& x = ExecOf(self);
  x.calls.push_back({"ArNG"_fc, address, 0});
  uint64_t space = 0;
  if (!x.spaces.empty()) {
    space = x.spaces.front();
    x.spaces.erase(x.spaces.begin());
  }
  uint64_t start = address;
  x.output->send("ArAA"_fc, &start);
  x.segments.back().end = address;
  x.Start(start, space);
  return 0;
}
intptr_t exOverflow(ModuleData* self, uint64_t address, int flag, uint64_t) {
  Executor& x = ExecOf(self);
  x.calls.push_back({"ArOv"_fc, address, uint64_t(flag)});
  if (x.onFailure) x.onFailure(x.calls.back());
  return 0;
}
intptr_t exFailure(ModuleData* self, uint64_t address, uint64_t, int code) {
  Executor& x = ExecOf(self);
  x.calls.push_back({"ArRv"_fc, address, uint64_t(int64_t(code))});
  if (x.onFailure) x.onFailure(x.calls.back());
  return 0;
}

ClassData* ExecutorClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root(), 0, sizeof(void*));
    ModDefine(c, "ArSt"_fc, Hnd<exStart>);
    ModDefine(c, "ArFk"_fc, Hnd<exRun>);
    ModDefine(c, "ArAc"_fc, Hnd<exAccept>);
    ModDefine(c, "ArNG"_fc, Hnd<exNewSegment>);
    ModDefine(c, "ArOv"_fc, Hnd<exOverflow>);
    ModDefine(c, "ArRv"_fc, Hnd<exFailure>);
    return c;
  }();
  return cls;
}

// ---- The fixture: a tree, the writer, its output, its executor, and a test source ------

class ArchiveWriterTest : public DevicesTest {
 protected:
  void SetUp() override {
    DevicesTest::SetUp();
    executor_ = NewOf(ExecutorClass());
    SlotOf<Executor>(executor_) = &x_;
    block_.executor = executor_;
    writer_ = NewOf(gArchiveWriterClass);
    ASSERT_EQ(writer_->send("Setu"_fc, &block_, 0, nullptr), 0);
    pipe_ = FilterPipe(writer_);
    fake_ = NewOf(FakeOutputClass());
    SlotOf<FakeOutput>(fake_) = &out_;
    UseOutput(fake_);
    x_.writer = writer_;
    x_.tree = tree_.obj;
    x_.header.sessionDate.value = kSession;
    x_.header.blockSize = kUnit;
    FASegment::SetName(x_.header.volumeName, u"Vol");
  }
  void TearDown() override {
    writer_->send("Dspo"_fc);
    fake_->send("Dspo"_fc);
    executor_->send("Dspo"_fc);
    DevicesTest::TearDown();
  }
  void UseOutput(ModuleData* output) {
    writer_->send("ArSD"_fc, output);
    x_.output = output;
  }

  // The source's side of the stream.
  void File(const std::u16string& path, uint32_t token = kTokFile, uint32_t link = 0) {
    const int32_t ref = tree_[path];
    std::unique_ptr<TreeNodeInfo> info(FromWord<TreeNodeInfo*>(tree_.obj->send("TnAl"_fc)));
    ASSERT_EQ(tree_.obj->send("Tfet"_fc, ref, info.get()), 0);
    LeadFile lead;
    lead.SetNode(*info);
    lead.item = uint32_t(ref);
    lead.link = link;
    ASSERT_EQ(tree_.obj->send("Tgaf"_fc, ref, &lead.buffer, &lead.bufferLength), 0);
    ASSERT_EQ(lead.Put(pipe_, token), 0);
    if (link) pipe_->PipeFlush(kPipeUnitEnd);
  }
  void Run(uint64_t offset, const Bytes& data, uint32_t compression = 0, int flag = kPipeUnitEnd) {
    pipe_->PipePutw(int32_t(kTokFork));
    LeadFork fork;
    fork.offset = offset;
    fork.compression = compression;
    ASSERT_EQ(fork.Put(pipe_), 0);
    ASSERT_EQ(pipe_->PipeWrite(data.data(), int(data.size())), int(data.size()));
    if (flag != kPipeRoom) pipe_->PipeFlush(flag);
  }
  void Tail() { pipe_->PipePutw(int32_t(kTokTail)); }
  intptr_t End() { return pipe_->PipeFlush(kPipeStreamEnd); }

  // A small tree's session: an empty file, a run split into 'Fork' and 'Cont', a
  // further link, a compressed run, a file whose read failed after some data (no
  // 'Tail'), and a file in the root.
  const Bytes big = Pattern(1, 60000), comp = Pattern(2, 1000), bad = Pattern(3, 3000), top = Pattern(4, 10),
              huge = Pattern(5, 100000);
  intptr_t SmallSession() {
    File(u"A\\empty");
    Run(0, {});
    Tail();
    File(u"A\\B\\big");
    Run(0, big);
    Tail();
    File(u"A\\B\\big", kTokFile, 1);
    File(u"A\\comp");
    Run(0, comp, kForkCompressed);
    Tail();
    File(u"A\\bad");
    Run(0, bad);
    File(u"top");
    Run(0, top);
    Tail();
    File(u"A\\B\\huge");
    Run(0, huge);
    Tail();
    return End();
  }

  uint64_t Id(const std::u16string& path) const { return tree_.t().Identity(tree_[path]); }
  uint32_t TopLength() {
    TMemory m;
    uint32_t n = 0;
    tree_.obj->send("Tgat"_fc, &m, &n);
    return kHeadSize + n;
  }
  uint32_t FormLength(const std::u16string& path, bool folder) {
    TMemory m;
    uint32_t n = 0;
    tree_.obj->send(folder ? "Tgad"_fc : "Tgaf"_fc, tree_[path], &m, &n);
    return kEntryHeadSize + n;
  }
  std::vector<Rec> Records() { return ReadBack(out_.image, x_.segments, kSession); }
  std::vector<uint32_t> Sels() const {
    std::vector<uint32_t> s;
    for (const Call& c : x_.calls) s.push_back(c.sel);
    return s;
  }

  TreeObject tree_{{u"A\\", u"A\\B\\", u"A\\empty", u"A\\B\\big", u"A\\comp", u"A\\bad", u"top", u"f1", u"f2", u"A\\B\\huge"}};
  ENGINE_HDR block_;
  Executor x_;
  FakeOutput out_;
  ModuleData* executor_ = nullptr;
  ModuleData* writer_ = nullptr;
  ModuleData* fake_ = nullptr;
  TPipe* pipe_ = nullptr;
};

// A small tree's session: the folders each file needs once, an empty file, a run
// split into 'Fork' and 'Cont', a compressed run, a further link, and a file whose
// read failed after some data (no 'Tail'), all in order and readable.
TEST_F(ArchiveWriterTest, WritesASessionInOrder) {
  ASSERT_EQ(x_.Start(0, 0), 0);
  ASSERT_EQ(SmallSession(), 0);

  const uint32_t T = TopLength(), R = FormLength(u"", true), A = FormLength(u"A\\", true),
                 B = FormLength(u"A\\B\\", true);
  auto F = [&](const char16_t* p) { return FormLength(p, false); };
  // The huge run is written as it arrives: what the full pipe holds after the token, the
  // file's header and the run's header; then the rest at the run's end.
  const uint32_t first = 65536 - (4 + 4 + LeadFile::kSize + F(u"A\\B\\huge") - 56 + 4 + LeadFork::kSize) - 32728;
  const uint32_t rest = 100000 - 32728 - first - 32760;
  const std::vector<Shape> want = {
      {kSgmt, 1200, 1200}, {kTInf, T, T},         {kDiry, R, R},         {kDiry, A, A},
      {kFile, F(u"A\\empty"), F(u"A\\empty")},    {kFork, 40, 40},       {kTail, 32, 32},
      {kDiry, B, B},       {kFile, F(u"A\\B\\big"), F(u"A\\B\\big")},    {kFork, 32768, 32768},
      {kCont, 27280, 27280}, {kTail, 32, 32},     {kLink, F(u"A\\B\\big"), F(u"A\\B\\big")},
      {kFile, F(u"A\\comp"), F(u"A\\comp")},      {kFork, 1040, 1040},   {kTail, 32, 32},
      {kFile, F(u"A\\bad"), F(u"A\\bad")},        {kFork, 3040, 3040},
      {kFile, F(u"top"), F(u"top")},              {kFork, 50, 50},       {kTail, 32, 32},
      {kFile, F(u"A\\B\\huge"), F(u"A\\B\\huge")}, {kFork, 32768, 32768},
      {kCont, first + 8, first + 8}, {kCont, 32768, 32768}, {kCont, rest + 8, rest + 8}, {kTail, 32, 32}};
  const std::vector<Rec> recs = Records();
  ASSERT_EQ(Shapes(recs), std::vector<std::vector<Shape>>{want});

  // Parents: the root under the top, each folder and file under its own.
  const struct {
    size_t at;
    uint64_t parent, node;
    uint32_t word;
  } entries[] = {{2, 1, Id(u""), 0},         {3, Id(u""), Id(u"A\\"), 1},  {4, Id(u"A\\"), Id(u"A\\empty"), 0},
                 {7, Id(u"A\\"), Id(u"A\\B\\"), 2}, {8, Id(u"A\\B\\"), Id(u"A\\B\\big"), 0},
                 {12, Id(u"A\\B\\"), Id(u"A\\B\\big"), 0}, {18, Id(u""), Id(u"top"), 0}};
  for (const auto& e : entries) {
    EXPECT_EQ(recs[e.at].parentId, e.parent) << e.at;
    EXPECT_EQ(recs[e.at].nodeId, e.node) << e.at;
    EXPECT_EQ(recs[e.at].word, e.word) << e.at;
  }
  EXPECT_EQ(recs[14].word, kForkCompressed);
  EXPECT_EQ(recs[15].nodeId, Id(u"A\\comp"));
  const auto runs = Runs(recs);
  EXPECT_EQ(runs.at(Id(u"A\\B\\big")).at(0), big);
  EXPECT_EQ(runs.at(Id(u"A\\comp")).at(0), comp);
  EXPECT_EQ(runs.at(Id(u"A\\bad")).at(0), bad);
  EXPECT_EQ(runs.at(Id(u"top")).at(0), top);
  EXPECT_EQ(runs.at(Id(u"A\\B\\huge")).at(0), huge);

  // The executor heard of each 'File' and 'Fork' at its address, of each end of a file
  // after its 'Tail', and of the whole session's end at the padded end.
  std::vector<Call> want_calls;
  for (const Rec& r : recs) {
    if (r.magic == kFile || r.magic == kLink) want_calls.push_back({"ArSt"_fc, r.address, 0});
    if (r.magic == kFork) want_calls.push_back({"ArFk"_fc, r.address, r.offset});
    if (r.magic == kTail) want_calls.push_back({"Tail"_fc, r.address + 32, 1});
  }
  want_calls.push_back({"ArAc"_fc, out_.image.size(), 0});
  ASSERT_EQ(x_.calls.size(), want_calls.size());
  for (size_t i = 0; i < want_calls.size(); ++i) {
    EXPECT_EQ(x_.calls[i].sel, want_calls[i].sel) << i;
    EXPECT_EQ(x_.calls[i].address, want_calls[i].address) << i;
    if (want_calls[i].sel != "ArSt"_fc) {
      EXPECT_EQ(x_.calls[i].word, want_calls[i].word) << i;
    }
  }
  EXPECT_EQ(out_.image.size() % kUnit, 0u);
  EXPECT_TRUE(tree_.Flags(u"A\\B\\") & 16);  // folders written count as written until the next segment
}

// Where the space of a segment ends decides how the records split: heads and bodies
// go whole to the next segment, a 'Fork' is cut, a 'Cont' is sized to the space with
// its head, and the file goes on without a new 'File'.
TEST_F(ArchiveWriterTest, SplitsAtTheEndOfTheSpace) {
  const Bytes d1 = Pattern(5, 5000), d2 = Pattern(6, 40000);
  const uint32_t T = TopLength(), D = FormLength(u"", true), F1 = FormLength(u"f1", false),
                 F2 = FormLength(u"f2", false);
  const uint64_t H = 1200 + T, e1 = H + D + F1 + 5040 + 32, f2Fork = e1 + F2 + 32768;
  const Shape sgmt{kSgmt, 1200, 1200}, tinf{kTInf, T, T}, diry{kDiry, D, D}, tail{kTail, 32, 32};
  const Shape file1{kFile, F1, F1}, file2{kFile, F2, F2}, fork2{kFork, 32768, 32768};
  const std::vector<Shape> f1 = {diry, file1, {kFork, 5040, 5040}, tail};
  auto join = [](std::initializer_list<std::vector<Shape>> parts) {
    std::vector<Shape> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const struct Case {
    const char* name;
    uint64_t space;
    std::vector<uint64_t> next;
    std::vector<std::vector<Shape>> want;
    size_t f2Starts;  // 'ArSt' for f2
  } cases[] = {
      {"fork cut", H + D + F1 + 40 + 20, {},
       {{sgmt, tinf, diry, file1, {kFork, 5040, 60}},
        {sgmt, tinf, {kCont, 4988, 4988}, tail, diry, file2, fork2, {kCont, 7280, 7280}, tail}}, 1},
      {"file at the limit", e1, {},
       {join({{sgmt, tinf}, f1}), {sgmt, tinf, diry, file2, fork2, {kCont, 7280, 7280}, tail}}, 2},
      {"head left behind", e1 + 56 + 10, {},
       {join({{sgmt, tinf}, f1, {{kFile, F2, 56}}}), {sgmt, tinf, diry, file2, fork2, {kCont, 7280, 7280}, tail}},
       2},
      {"cont sized with its head", f2Fork + 100, {},
       {join({{sgmt, tinf}, f1, {file2, fork2, {kCont, 100, 100}}}), {sgmt, tinf, {kCont, 7188, 7188}, tail, diry}},
       1},
      {"cont of no data", f2Fork + 8, {},
       {join({{sgmt, tinf}, f1, {file2, fork2, {kCont, 8, 8}}}), {sgmt, tinf, {kCont, 7280, 7280}, tail, diry}}, 1},
      {"no room for a cont head", f2Fork + 5, {},
       {join({{sgmt, tinf}, f1, {file2, fork2}}), {sgmt, tinf, {kCont, 7280, 7280}, tail, diry}}, 1},
      {"root folder retried", f2Fork + 100, {H + 7188 + 32},
       {join({{sgmt, tinf}, f1, {file2, fork2, {kCont, 100, 100}}}), {sgmt, tinf, {kCont, 7188, 7188}, tail},
        {sgmt, tinf, diry}},
       1},
      {"header moves on", f2Fork + 5, {500},
       {join({{sgmt, tinf}, f1, {file2, fork2}}), {}, {sgmt, tinf, {kCont, 7280, 7280}, tail, diry}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_ = FakeOutput{};
    x_.calls.clear();
    x_.segments.clear();
    x_.starts.clear();
    x_.spaces = c.next;
    ASSERT_EQ(x_.Start(0, c.space), 0);
    File(u"f1");
    Run(0, d1);
    Tail();
    File(u"f2");
    Run(0, d2);
    Tail();
    ASSERT_EQ(End(), 0);

    const std::vector<Rec> recs = Records();
    auto shapes = Shapes(recs);
    shapes.resize(x_.segments.size());
    EXPECT_EQ(shapes, c.want);
    const auto runs = Runs(recs);
    EXPECT_EQ(runs.at(Id(u"f1")).at(0), d1);
    EXPECT_EQ(runs.at(Id(u"f2")).at(0), d2);
    size_t f2Starts = 0;
    for (const Call& k : x_.calls) f2Starts += k.sel == "ArSt"_fc && k.word == uint32_t(tree_[u"f2"]);
    EXPECT_EQ(f2Starts, c.f2Starts);
    // No segment takes more than its space.
    std::vector<uint64_t> spaces = {c.space};
    spaces.insert(spaces.end(), c.next.begin(), c.next.end());
    for (size_t i = 0; i < spaces.size() && i < x_.segments.size(); ++i)
      EXPECT_LE(x_.segments[i].end - x_.segments[i].start, spaces[i]) << i;
    EXPECT_EQ(std::count(x_.starts.begin(), x_.starts.end(), -1), c.next == std::vector<uint64_t>{500} ? 1 : 0);
  }
}

intptr_t RunTask(const intptr_t* w) {
  (*reinterpret_cast<std::function<void()>*>(w[0]))();
  return 0;
}
// Runs fn inside a task: the executor's pass task 'Eng1', which a failure ends, or the
// operation's task 'EnOp'.
intptr_t InTask(uint32_t key, std::function<void()> fn) { return Thread()->TaskCall(key, RunTask, &fn); }
intptr_t InPass(std::function<void()> fn) { return InTask("Eng1"_fc, std::move(fn)); }

// A full medium or a write error is told to the executor with the address reached; it
// empties the writer and ends the pass. The source then sends the file again under
// 'FRST' from the start of the last run that began at or before that address: the new
// member gets its runs and 'Tail' without a 'File', and the files after it whole.
TEST_F(ArchiveWriterTest, AFailedWriteGoesOnFromTheLastRunOnTheMedium) {
  const Bytes runs[] = {Pattern(7, 20000), Pattern(8, 20000), Pattern(9, 20000)};
  const Bytes top = Pattern(10, 10);
  const uint64_t H = 1200 + TopLength(), D = FormLength(u"", true), F = FormLength(u"f1", false);
  for (int code : {kDevEndOfMedium, kErrWriteFault}) {
    SCOPED_TRACE(code);
    out_ = FakeOutput{};
    out_.failAt = H + D + F + 20040 + 10000;
    out_.failCode = code;
    x_.calls.clear();
    x_.segments.clear();
    x_.onFailure = [&](const Call&) {
      writer_->send("FtRt"_fc);
      Thread()->TaskExit("Eng1"_fc, 1);
    };
    ASSERT_EQ(x_.Start(0, 0), 0);
    EXPECT_EQ(InPass([&] {
                File(u"f1");
                for (int i = 0; i < 3; ++i) Run(20000u * i, runs[i]);
                ADD_FAILURE() << "the pass goes on after the failure";
              }),
              1);
    const Call failed = x_.calls.back();
    EXPECT_EQ(failed.sel, code == kDevEndOfMedium ? "ArOv"_fc : "ArRv"_fc);
    EXPECT_EQ(failed.word, code == kDevEndOfMedium ? 1 : uint64_t(int64_t(code)));
    EXPECT_EQ(failed.address, out_.failAt);

    // The last run that began at or before the address reached.
    uint64_t from = 0;
    for (const Call& c : x_.calls)
      if (c.sel == "ArFk"_fc && c.address <= failed.address) from = c.word;
    EXPECT_EQ(from, 20000u);

    FakeOutput second;
    ModuleData* member = NewOf(FakeOutputClass());
    SlotOf<FakeOutput>(member) = &second;
    UseOutput(member);
    x_.calls.clear();
    x_.segments.clear();
    ASSERT_EQ(x_.Start(failed.address, 0), 0);
    File(u"f1", kTokResume);
    for (uint64_t off = from; off < 60000; off += 20000) Run(off, runs[off / 20000]);
    Tail();
    File(u"top");
    Run(0, top);
    Tail();
    ASSERT_EQ(End(), 0);

    const std::vector<Rec> recs = ReadBack(second.image, x_.segments, kSession);
    const Shape sgmt{kSgmt, 1200, 1200}, fork{kFork, 20040, 20040}, tail{kTail, 32, 32};
    const uint32_t T = TopLength(), Ft = FormLength(u"top", false);
    EXPECT_EQ(Shapes(recs), (std::vector<std::vector<Shape>>{
                                {sgmt, {kTInf, T, T}, fork, fork, tail, {kDiry, uint32_t(D), uint32_t(D)},
                                 {kFile, Ft, Ft}, {kFork, 50, 50}, tail}}));
    EXPECT_EQ(recs[2].offset, 20000u);
    EXPECT_EQ(recs[3].offset, 40000u);
    EXPECT_EQ(recs[2].nodeId, Id(u"f1"));
    EXPECT_EQ(recs[2].address, failed.address + 1200 + T);
    EXPECT_EQ(Sels(), (std::vector<uint32_t>{"ArFk"_fc, "ArFk"_fc, "Tail"_fc, "ArSt"_fc, "ArFk"_fc, "Tail"_fc,
                                             "ArAc"_fc}));
    UseOutput(fake_);
    member->send("Dspo"_fc);
  }
}

// Run data waits in the pipe until a batch is there or the run ends.
TEST_F(ArchiveWriterTest, RunDataWaitsForABatch) {
  ASSERT_EQ(x_.Start(0, 0), 0);
  File(u"f1");
  ASSERT_EQ(writer_->send("Pipf"_fc, pipe_, kPipeRoom), 0);
  const size_t before = out_.image.size();
  Run(0, Pattern(1, 8000), 0, kPipeRoom);
  ASSERT_EQ(writer_->send("Pipf"_fc, pipe_, kPipeRoom), 0);
  EXPECT_EQ(out_.image.size(), before);
  EXPECT_EQ(pipe_->PipeData(), LeadFork::kSize + 8000);
  ASSERT_EQ(pipe_->PipeFlush(kPipeUnitEnd), 0);
  EXPECT_EQ(out_.image.size(), before + 40 + 8000);
  EXPECT_EQ(pipe_->PipeData(), 0);
}

// A segment after earlier data on the member starts after a gap of at least 32 KiB,
// on a multiple of the block size and of 512 counted from the member's start; the
// header takes the address and member position reached.
TEST_F(ArchiveWriterTest, ASegmentAfterAGapStartsOnABlock) {
  out_.image.assign(99840, 0x55);
  out_.segStart = out_.image.size();
  x_.header.blockSize = 65536;
  ASSERT_EQ(x_.Start(100000, 0, 1), 0);
  ASSERT_GE(out_.image.size(), 196608u + 1200);
  EXPECT_EQ(Bytes(out_.image.begin() + 99840, out_.image.begin() + 196608), Bytes(196608 - 99840, 0));
  FASegment h;
  ASSERT_EQ(h.Get(out_.image.data() + 196608, 1200), 0);
  EXPECT_EQ(h.startAddress, 100000u + 196608 - 99840);
  EXPECT_EQ(h.memberPosition, 196608u / 512);
  EXPECT_EQ(x_.header.startAddress, h.startAddress);
  EXPECT_EQ(h.treeKind, uint32_t(tree_.obj->cls->sig));
}

// A record that no segment can take stops the writer with a code instead of looping:
// when the executor starts no new segment, or the new one is too small for it.
TEST_F(ArchiveWriterTest, ARecordThatFitsNowhereStopsTheWriter) {
  const uint64_t H = 1200 + TopLength();
  for (bool startsOne : {false, true}) {
    SCOPED_TRACE(startsOne);
    out_ = FakeOutput{};
    x_.segments.clear();
    x_.spaces = {H + 10};
    ASSERT_EQ(x_.Start(0, H + 10), 0);
    ModuleData* none = NewOf(Subclass(Root()));
    if (!startsOne) block_.executor = none;  // answers nothing
    DebugExpect quiet;
    File(u"f1");
    EXPECT_EQ(pipe_->PipeFlush(kPipeUnitEnd), kXafStuck);
    EXPECT_EQ(End(), kXafStuck);
    EXPECT_EQ(pipe_->PipeData(), 0);
    block_.executor = executor_;
    none->send("Dspo"_fc);
    writer_->send("FtRt"_fc);
  }
}

// The same session through the device output stage onto the file device, over two
// segments, reads back through the device input stage byte for byte.
TEST_F(ArchiveWriterTest, ASessionOnTheFileDeviceReadsBack) {
  x_.spaces = {0};
  ASSERT_EQ(x_.Start(0, 20000), 0);
  ASSERT_EQ(SmallSession(), 0);
  const std::vector<Segment> segments = x_.segments;
  ASSERT_EQ(segments.size(), 2u);

  MakeDataFile(0);
  ModuleData *driver = nullptr, *device = nullptr;
  ASSERT_EQ(Request(kFileKind, &driver, &device), 0);
  ModuleData* xop = NewOf(gXopClass);
  xop->send("Setu"_fc, 1u << 22, &block_, nullptr);
  ASSERT_EQ(xop->send("ArSV"_fc, driver, uint64_t(0), 0, 0), 0);
  UseOutput(xop);
  x_.calls.clear();
  x_.segments.clear();
  x_.spaces = {0};
  ASSERT_EQ(x_.Start(0, 20000), 0);
  ASSERT_EQ(SmallSession(), 0);
  EXPECT_EQ(x_.segments.size(), 2u);
  EXPECT_EQ(x_.segments[1].start, segments[1].start);
  EXPECT_EQ(x_.segments[1].member, segments[1].member);
  EXPECT_EQ(x_.calls.back().sel, "ArAc"_fc);
  EXPECT_EQ(x_.calls.back().address, out_.image.size());
  xop->send("ArCD"_fc);

  ModuleData* xip = NewOf(gXipClass);
  xip->send("Setu"_fc, 1u << 22, &block_, nullptr, 1);
  ASSERT_EQ(xip->send("ArSV"_fc, driver, uint64_t(0), 0), 0);
  Bytes member(out_.image.size());
  ASSERT_EQ(xip->send("ArRd"_fc, member.data(), uint64_t(member.size())), 0);
  EXPECT_EQ(member, out_.image);
  uint8_t more = 0;
  EXPECT_EQ(xip->send("ArRd"_fc, &more, uint64_t(1)), kDevEndOfData);
  EXPECT_EQ(Runs(ReadBack(member, x_.segments, kSession)).at(Id(u"A\\B\\big")).at(0), big);
  for (ModuleData* s : {xop, xip}) {
    s->send("PDsP"_fc);
    s->send("Dspo"_fc);
  }
  EXPECT_EQ(RunRelease(set_, device, kFileKind), 0);
}

// A full medium under the device output stage reaches the executor as the end of the
// medium at the address reached; what lies before it reads back as written.
TEST_F(ArchiveWriterTest, AFullFileDeviceEndsTheMember) {
  const Bytes large = Pattern(11, 1u << 20);
  auto session = [&] {
    File(u"f1");
    for (uint64_t off = 0; off < large.size(); off += 65536)
      Run(off, Bytes(large.begin() + long(off), large.begin() + long(off + 65536)));
    Tail();
    End();
  };
  ASSERT_EQ(x_.Start(0, 0), 0);
  session();

  MakeDataFile(0);
  ModuleData *driver = nullptr, *device = nullptr;
  ASSERT_EQ(Request(kFileKind, &driver, &device), 0);
  ModuleData* xop = NewOf(gXopClass);
  xop->send("Setu"_fc, 1u << 22, &block_, nullptr);
  ASSERT_EQ(xop->send("ArSV"_fc, driver, uint64_t(0), 0, 0), 0);
  UseOutput(xop);
  x_.calls.clear();
  x_.segments.clear();
  x_.onFailure = [&](const Call&) {
    writer_->send("FtRt"_fc);
    Thread()->TaskExit("Eng1"_fc, 1);
  };
  ASSERT_EQ(x_.Start(0, 0), 0);
  {
    FileSizeLimit limit(kDevFileDataOffset + 256 * 1024);
    EXPECT_EQ(InPass(session), 1);
  }
  const Call failed = x_.calls.back();
  EXPECT_EQ(failed.sel, "ArOv"_fc);
  EXPECT_EQ(failed.word, 1u);
  EXPECT_LE(failed.address, 256u * 1024);
  EXPECT_GT(failed.address, 0u);
  xop->send("ArCD"_fc);

  ModuleData* xip = NewOf(gXipClass);
  xip->send("Setu"_fc, 1u << 22, &block_, nullptr, 1);
  ASSERT_EQ(xip->send("ArSV"_fc, driver, uint64_t(0), 0), 0);
  Bytes member(failed.address);
  ASSERT_EQ(xip->send("ArRd"_fc, member.data(), uint64_t(member.size())), 0);
  EXPECT_EQ(member, Bytes(out_.image.begin(), out_.image.begin() + long(member.size())));
  for (ModuleData* s : {xop, xip}) {
    s->send("PDsP"_fc);
    s->send("Dspo"_fc);
  }
  EXPECT_EQ(RunRelease(set_, device, kFileKind), 0);
}

SnapState gSnap;
intptr_t snapSetInfo(ModuleData*, const SnapState* state) {
  gSnap = *state;
  return 0;
}
intptr_t noForm(ModuleData*, int32_t, TMemory*, uint32_t*) { return kTreeNoRoom; }

// At the end of the session the snapshot file receives what identifies the snapshot.
TEST_F(ArchiveWriterTest, TellsTheSnapshotFileAtTheEnd) {
  static ClassData* snapClass = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "SFSI"_fc, Hnd<snapSetInfo>);
    return c;
  }();
  ModuleData* snap = NewOf(snapClass);
  ASSERT_EQ(writer_->send("Setu"_fc, &block_, 42, snap), 0);
  TString owner(u"Owner");
  tree_.obj->send("Tsun"_fc, &owner);
  x_.header.volumeDate.value = 77;
  gSnap = SnapState{};
  ASSERT_EQ(x_.Start(0, 0), 0);
  ASSERT_EQ(End(), 0);
  EXPECT_EQ(gSnap.snapshotRefnum, 42u);
  EXPECT_EQ(gSnap.snapshotDate.value, kSession);
  EXPECT_EQ(gSnap.volumeDate.value, 77u);
  EXPECT_EQ(gSnap.treeClass, uint32_t(tree_.obj->cls->sig));
  EXPECT_EQ(gSnap.ownerName, owner);
  EXPECT_EQ(gSnap.volumeName, TString(u"Vol"));
  // The root folder was not yet in the segment: the session ends with it.
  EXPECT_EQ(Shapes(Records()).at(0).back().magic, kDiry);
  snap->send("Dspo"_fc);
}

// A tree that cannot give a folder's form ends the operation with its code.
TEST_F(ArchiveWriterTest, AFolderWithoutItsFormEndsTheOperation) {
  static ClassData* badTree = [] {
    ClassData* c = Subclass(SpineLookup("@gtr"_fc));
    ModDefine(c, "Tgad"_fc, Hnd<noForm>);
    return c;
  }();
  TreeObject bad({u"f1"}, badTree);
  ModuleData* execution = NewOf([] {
    static ClassData* c = [] {
      ClassData* k = Subclass(Root());
      ModDefine(k, "EnEf"_fc, Hnd<recordError>);
      return k;
    }();
    return c;
  }());
  block_.execution = execution;
  Reports().clear();
  x_.tree = bad.obj;
  ASSERT_EQ(x_.Start(0, 0), 0);
  std::unique_ptr<TreeNodeInfo> info(FromWord<TreeNodeInfo*>(bad.obj->send("TnAl"_fc)));
  ASSERT_EQ(bad.obj->send("Tfet"_fc, bad[u"f1"], info.get()), 0);
  LeadFile lead;
  lead.SetNode(*info);
  ASSERT_EQ(lead.Put(pipe_, kTokFile), 0);
  EXPECT_EQ(InTask("EnOp"_fc,
                   [&] {
                     pipe_->PipeFlush(kPipeUnitEnd);
                     ADD_FAILURE() << "the operation goes on";
                   }),
            kTreeNoRoom);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].cls, 11);
  execution->send("Dspo"_fc);
  block_.execution = nullptr;
}

}  // namespace
