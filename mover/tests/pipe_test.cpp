// Pipes between stages, the stage base class, chains of stages and the
// fork-chunk record of the token stream.
#include <numeric>

#include "stage_fixture.h"

namespace {

using PipeTest = StageTest;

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
  EXPECT_EQ(p->PipeAlloc(4096, 100000), 8192);
  EXPECT_TRUE(Log(s).flags.empty());
  EXPECT_EQ(p->PipeAlloc(1, 5000), 5000);
}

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
  Bytes want = B({4, 3, 2, 1, 0x43, 0x7A, 0x63, 0x72, 0, 0, 0, 0, 0, 0, 0, 0,  //
                  0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0, 0, 0, 0});
  ModuleData* s = NewOf(SinkClass());
  ASSERT_EQ(s->send("Setu"_fc, 64), 0);
  TPipe* p = FromWord<TPipe*>(s->send("Fnpi"_fc));
  EXPECT_EQ(f.Put(p), 0);
  ASSERT_EQ(p->PipeData(), 32);
  EXPECT_EQ(Bytes(p->PipeRdPtr(), p->PipeRdPtr() + 32), want);
  LeadFork g;
  g.reserved1 = 5;
  EXPECT_EQ(g.Get(p), 0);
  EXPECT_EQ(g, f);
  EXPECT_EQ(g.Get(p), -1);
  EXPECT_EQ(g.Reset(), 0);
  EXPECT_EQ(g, LeadFork{});
  s->send("Dspo"_fc);
  SinkLogs().erase(s);
}

struct ChainTest : StageTest {
  ModuleData* stages[3] = {};
  ModuleData* sink = nullptr;
  // Three relays of small pipes in front of a sink.
  void SetUp() override {
    StageTest::SetUp();
    sink = Sink(100);
    TPipe* next = PipeOf(sink);
    for (int i = 2; i >= 0; --i) {
      stages[i] = Stage(RelayClass(), 37 + 10 * i);
      Log(stages[i]).next = next;
      next = PipeOf(stages[i]);
    }
  }
  // Writes a file's fork chunks and tail token, as a source stage does.
  int WriteFile(uint32_t item, const Bytes& data) {
    TPipe* p = PipeOf(stages[0]);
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
    ASSERT_EQ(WriteFile(item, data), 0);
    TPipe scratch(nullptr, 64);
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
  EXPECT_EQ(Log(sink).units.size(), 7u);
  EXPECT_EQ(Log(sink).flags.back(), kPipeStreamEnd);
}

TEST_F(ChainTest, FailingStageStopsTheChainWithItsCode) {
  Log(stages[1]).refuse = -4321;
  EXPECT_EQ(WriteFile(1, Counting(20)), -4321);
  EXPECT_TRUE(Log(sink).bytes.empty());
  EXPECT_TRUE(Log(stages[2]).flags.empty());
}

}  // namespace
