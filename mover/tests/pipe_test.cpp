// Pipes between stages, the stage base class, chains of stages and the
// records of the token stream.
#include <numeric>

#include "stage_fixture.h"

namespace {

using PipeTest = StageTest;

// The i / 251 term breaks the pattern's period. With i * 7 alone, byte 256 would equal byte 0,
// since 7 * 256 wraps to 0; with the term it is 1, so a block lost, doubled or moved by 256 bytes
// shows up in a comparison.
Bytes Counting(int n) {
  Bytes b(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) b[size_t(i)] = uint8_t(i * 7 + i / 251);
  return b;
}

TEST_F(PipeTest, NewPipeIsEmptyAndAllRoom) {
  TPipe* p = PipeOf(Sink(4096));
  EXPECT_EQ(p->PipeSize(), 4096);
  EXPECT_EQ(p->PipeSpace(), 4096);
  EXPECT_EQ(p->PipeData(), 0);
  EXPECT_EQ(p->PipeGetc(), -1);
}

// A size of zero or less fails in Setu, but the object itself exists all the same: its pipe is
// null and it still has to be disposed.
TEST_F(PipeTest, StageWithoutPipeAnswersOutOfMemory) {
  for (int size : {0, -5}) {
    ModuleData* o = NewOf(SinkClass());
    EXPECT_EQ(o->send("Setu"_fc, size), kPipeNoMemory) << size;
    EXPECT_EQ(PipeOf(o), nullptr);
    o->send("Dspo"_fc);
  }
}

TEST_F(PipeTest, AllocGrantsWithoutFlushWhenMinFits) {
  ModuleData* s = Sink(20000);
  TPipe* p = PipeOf(s);
  p->PipeWrNext(10000);
  // With 10000 bytes free and a maximum beyond that, the grant is 8192, two whole units of the
  // 4096 minimum, and not all the room. The later call finds its maximum of 5000 within the room
  // and gets exactly that.
  EXPECT_EQ(p->PipeAlloc(4096, 100000), 8192);
  EXPECT_TRUE(Log(s).flags.empty());
  EXPECT_EQ(p->PipeAlloc(1, 5000), 5000);
}

// 19000 of 20000 bytes are taken, so the minimum of 4096 forces one flush. A sink that refuses
// leaves the 1000 bytes that were free, and these are granted although they are below the minimum,
// so a caller has to check the grant. A sink that takes all frees 20000, granted as 4 * 4096 =
// 16384.
TEST_F(PipeTest, AllocFlushesOnceWhenMinDoesNotFit) {
  struct Case {
    int refuse;
    int granted;
  } cases[] = {{-9, 1000}, {0, 16384}};
  for (const Case& c : cases) {
    ModuleData* s = Sink(20000);
    Log(s).refuse = c.refuse;
    TPipe* p = PipeOf(s);
    p->PipeWrNext(19000);
    EXPECT_EQ(p->PipeAlloc(4096, 100000), c.granted) << c.refuse;
    EXPECT_EQ(Log(s).flags, std::vector<int>{kPipeRoom});
  }
}

TEST_F(PipeTest, WordsAndReadsAreAllOrNothing) {
  TPipe* p = PipeOf(Sink(64));
  p->PipeWrite(B({1, 2, 3}).data(), 3);
  int32_t w = 77;
  // A word needs four bytes and only three are there: the call fails, sets the result to 0 and
  // consumes nothing. The three bytes are still there for the read that follows the next put.
  EXPECT_EQ(p->PipeGetw(&w), -1);
  EXPECT_EQ(w, 0);
  uint8_t buf[4] = {};
  EXPECT_EQ(p->PipeRead(buf, 4), 0);
  EXPECT_EQ(p->PipeData(), 3);
  p->PipePutw(0x0A0B0C0D);
  EXPECT_EQ(p->PipeRead(buf, 3), 3);
  EXPECT_EQ(Bytes(buf, buf + 3), B({1, 2, 3}));
  EXPECT_EQ(p->PipeGetw(&w), 0);
  EXPECT_EQ(w, 0x0A0B0C0D);
}

TEST_F(PipeTest, WriteModeMovesUnreadBytesToStart) {
  TPipe* p = PipeOf(Sink(16));
  p->PipeWrite(B({1, 2, 3, 4, 5}).data(), 5);
  EXPECT_EQ(p->PipeGetc(), 1);
  EXPECT_EQ(p->PipeGetc(), 2);
  // The room is 16 less the 3 unread bytes, so the two bytes already read count as free again.
  // This works because the unread bytes move to the start, which means a read pointer taken before
  // the move no longer points at the next unread byte.
  EXPECT_EQ(p->PipeSpace(), 13);
  EXPECT_EQ(p->PipeRdPtr(), p->PipeStart());
  EXPECT_EQ(Bytes(p->PipeStart(), p->PipeStart() + 3), B({3, 4, 5}));
  EXPECT_EQ(p->PipeWrPtr(), p->PipeStart() + 3);
}

// Bytes put one at a time reach the owner when the pipe is full, before the
// put returns, and the rest at the unit's end.
TEST_F(PipeTest, FullPipeFlushesAndOwnerConsumesFirst) {
  ModuleData* s = Sink(100);
  TPipe* p = PipeOf(s);
  Bytes data = Counting(250);
  for (size_t i = 0; i < data.size(); ++i) {
    ASSERT_EQ(p->PipePutc(data[i]), data[i]);
    // The byte that fills the pipe does not flush it. After i = 99 the sink still has nothing; the
    // put of i = 100 finds no room, flushes 100 bytes and then stores its own. The same happens at
    // i = 200, and the last 50 bytes wait for the unit's end.
    EXPECT_EQ(Log(s).bytes.size(), i < 100 ? 0u : i < 200 ? 100u : 200u) << i;
  }
  EXPECT_EQ(p->PipeFlush(kPipeUnitEnd), 0);
  EXPECT_EQ(Log(s).flags, (std::vector<int>{kPipeRoom, kPipeRoom, kPipeUnitEnd}));
  EXPECT_EQ(Log(s).bytes, data);
}

TEST_F(PipeTest, WriteLargerThanPipeArrivesWhole) {
  ModuleData* s = Sink(1000);
  Bytes data = Counting(4500);
  TPipe* p = PipeOf(s);
  EXPECT_EQ(p->PipeWrite(data.data(), int(data.size())), 4500);
  p->PipeFlush(kPipeStreamEnd);
  EXPECT_EQ(Log(s).bytes, data);
  EXPECT_EQ(Log(s).flags.back(), kPipeStreamEnd);
}

// Refusal reaches the producer in three forms: a write answers a short count (8 of 20, what the
// pipe could hold), a single put answers -1, and only the flush hands back the owner's own code.
TEST_F(PipeTest, OwnerThatTakesNothingStopsTheProducer) {
  ModuleData* s = Sink(8);
  Log(s).refuse = -33;
  TPipe* p = PipeOf(s);
  Bytes data = Counting(20);
  EXPECT_EQ(p->PipeWrite(data.data(), 20), 8);
  EXPECT_EQ(p->PipePutc(1), -1);
  EXPECT_EQ(p->PipeFlush(kPipeUnitEnd), -33);
}

TEST_F(PipeTest, CommittingPastTheRoomIsReported) {
  DebugExpect expect;
  TPipe* p = PipeOf(Sink(8));
  p->PipeWrNext(9);
  EXPECT_EQ(expect.Count(), 1);
  p->PipeData();
  // Ten bytes are more than this pipe can ever hold, so the second report is due whatever the pipe
  // made of the first overrun.
  p->PipeRdNext(10);
  EXPECT_EQ(expect.Count(), 2);
}

TEST_F(PipeTest, ResetDropsBufferedBytes) {
  ModuleData* s = Sink(32);
  TPipe* p = PipeOf(s);
  p->PipeWrite(B({1, 2, 3}).data(), 3);
  EXPECT_EQ(s->send("FtRt"_fc), 0);
  EXPECT_EQ(p->PipeData(), 0);
  EXPECT_EQ(p->PipeSpace(), 32);
}

TEST(LeadForkTest, WrittenFieldByFieldLittleEndian) {
  EnsureKernel();
  LeadFork f;
  f.item = 0x01020304;
  f.compression = kForkCompressed;
  f.offset = 0x1122334455667788ull;
  // The record is 32 bytes: item at 0, compression at 4, offset at 16, lowest byte first, with
  // zeros in the words between and after.
  Bytes want = B({4, 3, 2, 1, 0x43, 0x7A, 0x63, 0x72, 0, 0, 0, 0, 0, 0, 0, 0,  //
                  0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0, 0, 0, 0});
  ModuleData* s = NewOf(SinkClass());
  ASSERT_EQ(s->send("Setu"_fc, 64), 0);
  TPipe* p = FromWord<TPipe*>(s->send("Fnpi"_fc));
  EXPECT_EQ(f.Put(p), 0);
  ASSERT_EQ(p->PipeData(), 32);
  EXPECT_EQ(Bytes(p->PipeRdPtr(), p->PipeRdPtr() + 32), want);
  LeadFork g;
  // A value set beforehand shows that Get overwrites the reserved words too; otherwise g would
  // differ from f.
  g.reserved1 = 5;
  EXPECT_EQ(g.Get(p), 0);
  EXPECT_EQ(g, f);
  EXPECT_EQ(g.Get(p), -1);
  EXPECT_EQ(g.Reset(), 0);
  EXPECT_EQ(g, LeadFork{});
  // Without the StageTest fixture the sink is disposed here by hand. Its log is keyed by the
  // object's address, so the entry goes too, or a later sink at the same address could find it.
  s->send("Dspo"_fc);
  SinkLogs().erase(s);
}

// The header of the example in TOKENS.md.
void FillExample(LeadFile* f) {
  // The link field is not set, so f should be a fresh record. Among the node words, index 3 is the
  // parent (0xFFFFFFFE reads as -2), 4 and 5 are the node id with the low half first, and 8 is the
  // node reference.
  f->item = 7;
  const uint32_t words[13] = {1, 0x20, 8, 0xFFFFFFFE, 0x44332211, 0x88776655, 0, 0, 5, 0x1000, 0, 0x200, 0};
  std::copy(words, words + 13, f->node);
  f->date.value = 0x0102030405060708ull;
  f->fetchFlags = 0x10;
  // The length and the buffer's size are separate and must agree: Put refuses a length greater
  // than the buffer.
  f->bufferLength = 3;
  f->buffer.SetSize(3);
  BlockMove("abc", f->buffer.MemPtr(), 3);
}

// Layout by offset: token 0, item 4, link 8, thirteen node words 12, date 64, fetch flags 72,
// buffer length 76, buffer 80. Without the token the head is 76 bytes, the size GetHead consumes.
const Bytes kExampleHeader = B({0x45, 0x4C, 0x49, 0x46, 7, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,  //
                                0x20, 0, 0, 0, 8, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0x11, 0x22, 0x33, 0x44,
                                0x55, 0x66, 0x77, 0x88, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0,  //
                                0, 0x10, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0,           //
                                8, 7, 6, 5, 4, 3, 2, 1, 0x10, 0, 0, 0, 3, 0, 0, 0,           //
                                'a', 'b', 'c'});

Bytes BufferOf(const LeadFile& f) {
  auto* b = static_cast<const uint8_t*>(f.buffer.MemPtr());
  return Bytes(b, b + f.buffer.GetSize());
}

void ExpectSameHeader(const LeadFile& a, const LeadFile& b) {
  EXPECT_EQ(a.item, b.item);
  EXPECT_EQ(a.link, b.link);
  EXPECT_TRUE(std::equal(a.node, a.node + 13, b.node));
  EXPECT_EQ(a.date, b.date);
  EXPECT_EQ(a.fetchFlags, b.fetchFlags);
  EXPECT_EQ(a.bufferLength, b.bufferLength);
  EXPECT_EQ(BufferOf(a), BufferOf(b));
}

using LeadFileTest = StageTest;

TEST_F(LeadFileTest, WrittenFieldByFieldAndReadBack) {
  TPipe* p = PipeOf(Sink(256));
  LeadFile f;
  FillExample(&f);
  ASSERT_EQ(f.Put(p, kTokFile), 0);
  ASSERT_EQ(p->PipeData(), int(kExampleHeader.size()));
  EXPECT_EQ(Bytes(p->PipeRdPtr(), p->PipeRdPtr() + p->PipeData()), kExampleHeader);

  // Put writes the token but GetHead does not read it, so the caller takes it first. GetHead then
  // sizes the buffer from the length field, and GetBuffer fills it; the order of the three is
  // fixed.
  int32_t token = 0;
  ASSERT_EQ(p->PipeGetw(&token), 0);
  EXPECT_EQ(uint32_t(token), kTokFile);
  LeadFile g;
  ASSERT_EQ(g.GetHead(p), 0);
  EXPECT_EQ(g.buffer.GetSize(), 3u);
  ASSERT_EQ(g.GetBuffer(p), 0);
  ExpectSameHeader(g, f);
  EXPECT_EQ(g.Parent(), -2);
  EXPECT_EQ(g.NodeId(), 0x8877665544332211ull);
  EXPECT_EQ(g.NodeRef(), 5);
  EXPECT_EQ(p->PipeData(), 0);

  EXPECT_EQ(g.Reset(), 0);
  LeadFile empty;
  ExpectSameHeader(g, empty);
}

// A reader waits, untouched, until the whole head and then the whole buffer are there.
TEST_F(LeadFileTest, ShortInputLeavesThePipeAsItWas) {
  // The input starts after the token. 0, 3 and 75 fall short of the 76-byte head; 77 and 78
  // complete it but bring only one or two of the three buffer bytes, so the head is consumed and
  // the rest stays.
  for (size_t have : {size_t(0), size_t(3), size_t(75), size_t(77), size_t(78)}) {
    TPipe* p = PipeOf(Sink(256));
    p->PipeWrite(kExampleHeader.data() + 4, int(have));
    LeadFile g;
    int head = g.GetHead(p);
    EXPECT_EQ(head, have < 76 ? -1 : 0) << have;
    if (head == 0) {
      EXPECT_EQ(g.GetBuffer(p), -1) << have;
    }
    EXPECT_EQ(p->PipeData(), int(have) - (head == 0 ? 76 : 0)) << have;
  }
}

// The link field may be 0 or 1, and the buffer may be no longer than the pipe. GetBuffer waits
// until the whole buffer is in the pipe, so 201 bytes in a pipe of 200 would be waited for without
// end. The checks come before any change: on refusal g.item is still 99 and all 76 bytes remain.
TEST_F(LeadFileTest, DamagedHeadIsRefusedUntouched) {
  struct Case {
    size_t at;
    uint32_t value;
    int want;
  } cases[] = {
      {4, 2, kLeadDamaged},              // link flag
      {4, 0xFFFFFFFF, kLeadDamaged},     //
      {72, 201, kLeadDamaged},           // buffer longer than the pipe
      {72, 0xFFFFFFFF, kLeadDamaged},    //
      {72, 200, 0},                      // as long as the pipe: can pass
      {4, 1, 0},                         // a link
  };
  for (const Case& c : cases) {
    TPipe* p = PipeOf(Sink(200));
    Bytes head(kExampleHeader.begin() + 4, kExampleHeader.begin() + 80);
    PutLE32(head.data() + c.at, c.value);
    p->PipeWrite(head.data(), int(head.size()));
    LeadFile g;
    g.item = 99;
    EXPECT_EQ(g.GetHead(p), c.want) << c.at << " " << c.value;
    EXPECT_EQ(p->PipeData(), c.want ? 76 : 0);
    EXPECT_EQ(g.item, c.want ? 99u : 7u);
  }
}

TEST_F(LeadFileTest, BufferShorterThanItsLengthIsNotWritten) {
  TPipe* p = PipeOf(Sink(256));
  LeadFile f;
  FillExample(&f);
  f.bufferLength = 4;
  EXPECT_EQ(f.Put(p, kTokFile), kErrBadArgument);
  EXPECT_EQ(p->PipeData(), 0);
  // The answer differs from the -1 for short input, so a reader does not go on waiting for bytes
  // that could not fit the buffer.
  EXPECT_EQ(f.GetBuffer(p), kErrBadArgument);
}

TEST_F(LeadFileTest, TakesTheNodeWordsAndDateOfATreeNode) {
  TreeNodes t;
  ASSERT_EQ(t.Init("Disk"_fc, TTreeDate{}), 0);
  int32_t root = t.Add(0, u"R", true, 1);
  int32_t dir = t.Add(root, u"D", true, 2);
  int32_t file = t.Add(dir, u"a", false, 0x1122334455667788ull);
  ASSERT_NE(file, 0);
  t.SetWide(file, treefmt::kDate, 0x01DA000000000001ull);
  TreeNodeInfo info;
  ASSERT_EQ(t.Fetch(file, &info), 0);
  LeadFile f;
  f.SetNode(info);
  EXPECT_EQ(f.Parent(), dir);
  EXPECT_EQ(f.NodeId(), 0x1122334455667788ull);
  EXPECT_EQ(f.NodeRef(), file);
  EXPECT_EQ(f.date.value, 0x01DA000000000001ull);
  EXPECT_TRUE(std::equal(f.node, f.node + 13, info.words));
}

struct ChainTest : StageTest {
  ModuleData* stages[3] = {};
  ModuleData* sink = nullptr;
  // Three relays of small pipes in front of a sink.
  void SetUp() override {
    StageTest::SetUp();
    sink = Sink(100);
    TPipe* next = PipeOf(sink);
    // Built from the back, because each relay needs the pipe of the stage after it. The pipes hold
    // 37, 47 and 57 bytes, less than the 83 of an example header, so records are split on their
    // way to the sink.
    for (int i = 2; i >= 0; --i) {
      stages[i] = Stage(RelayClass(), 37 + 10 * i);
      Log(stages[i]).next = next;
      next = PipeOf(stages[i]);
    }
  }
  // Writes a file's header, fork chunk and tail token, as a source stage does.
  int WriteFile(uint32_t item, const Bytes& data, uint32_t token = kTokFile) {
    TPipe* p = PipeOf(stages[0]);
    LeadFile h;
    FillExample(&h);
    h.item = item;
    if (int r = h.Put(p, token)) return r;
    p->PipePutw(int32_t(kTokFork));
    LeadFork f;
    f.item = item;
    f.Put(p);
    p->PipeWrite(data.data(), int(data.size()));
    if (int r = p->PipeFlush(kPipeUnitEnd)) return r;
    p->PipePutw(int32_t(kTokTail));
    return p->PipeFlush(kPipeUnitEnd);
  }
};

TEST_F(ChainTest, TokenStreamPassesThroughUnchanged) {
  Bytes want;
  for (uint32_t item = 1; item <= 3; ++item) {
    Bytes data = Counting(int(item) * 150);
    uint32_t token = item == 2 ? kTokResume : kTokFile;
    ASSERT_EQ(WriteFile(item, data, token), 0);
    // With no owner to flush to, the pipe must hold everything put in it: 83 bytes of header, 4 of
    // token and 32 of fork record make 119 of its 128.
    TPipe scratch(nullptr, 128);
    LeadFile h;
    FillExample(&h);
    h.item = item;
    h.Put(&scratch, token);
    LeadFork f;
    f.item = item;
    scratch.PipePutw(int32_t(kTokFork));
    f.Put(&scratch);
    want.insert(want.end(), scratch.PipeRdPtr(), scratch.PipeRdPtr() + scratch.PipeData());
    want.insert(want.end(), data.begin(), data.end());
    want.insert(want.end(), {'L', 'I', 'A', 'T'});
  }
  EXPECT_EQ(PipeOf(stages[0])->PipeFlush(kPipeStreamEnd), 0);
  EXPECT_EQ(Log(sink).bytes, want);
  // Two units for each of three files, and one more for the flush at the stream's end, which has
  // no bytes left to carry.
  EXPECT_EQ(Log(sink).units.size(), 7u);
  EXPECT_EQ(Log(sink).flags.back(), kPipeStreamEnd);

  // Each file's first unit reads back as its header, chunk record and data.
  for (uint32_t item = 1; item <= 3; ++item) {
    // Units 0, 2 and 4 hold the headers and data, 1, 3 and 5 the tails. The largest, 119 + 450 =
    // 569 bytes, fits the ownerless pipe of 1024.
    const Bytes& unit = Log(sink).units[2 * (item - 1)];
    TPipe in(nullptr, 1024);
    in.PipeWrite(unit.data(), int(unit.size()));
    int32_t token = 0;
    ASSERT_EQ(in.PipeGetw(&token), 0);
    EXPECT_EQ(uint32_t(token), item == 2 ? kTokResume : kTokFile);
    LeadFile h, want;
    FillExample(&want);
    want.item = item;
    ASSERT_EQ(h.GetHead(&in), 0);
    ASSERT_EQ(h.GetBuffer(&in), 0);
    ExpectSameHeader(h, want);
    ASSERT_EQ(in.PipeGetw(&token), 0);
    EXPECT_EQ(uint32_t(token), kTokFork);
    LeadFork f;
    ASSERT_EQ(f.Get(&in), 0);
    EXPECT_EQ(f.item, item);
    EXPECT_EQ(in.PipeData(), int(item) * 150);
  }
}

TEST_F(ChainTest, FailingStageStopsTheChainWithItsCode) {
  Log(stages[1]).refuse = -4321;
  TPipe* p = PipeOf(stages[0]);
  p->PipePutw(int32_t(kTokTail));
  EXPECT_EQ(p->PipeFlush(kPipeUnitEnd), -4321);
  // Only failure is asked for, not the code: the header does not fit the first pipe of 37 bytes,
  // so the run may already end in Put.
  EXPECT_NE(WriteFile(1, Counting(20)), 0);
  EXPECT_TRUE(Log(sink).bytes.empty());
  EXPECT_TRUE(Log(stages[2]).flags.empty());
}

}  // namespace
