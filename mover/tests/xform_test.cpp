// The compressor and decompressor stages: the unit format, round trips,
// interchange with the standard tools, and damaged units.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "mover/blocks.h"
#include "mover/xform.h"
#include "mover/xpool.h"
#include "stage_fixture.h"

namespace {

constexpr int kUnitMax = 2097152;

// Codes packed least significant bit first at one width, behind a header byte.
Bytes Pack(std::initializer_list<int> codes, int width = 9) {
  Bytes b{kUnitHeader};
  uint32_t buf = 0;
  int bits = 0;
  for (int c : codes) {
    buf |= uint32_t(c) << bits;
    for (bits += width; bits >= 8; bits -= 8, buf >>= 8) b.push_back(uint8_t(buf));
  }
  if (bits) b.push_back(uint8_t(buf));
  return b;
}

Bytes Text(size_t n) {
  static const char* words[] = {"pipe ", "stage ", "archive ", "member ", "segment\n", "the ", "of "};
  std::mt19937 rng(7);
  Bytes b;
  while (b.size() < n) {
    const char* w = words[rng() % 7];
    b.insert(b.end(), w, w + strlen(w));
  }
  b.resize(n);
  return b;
}

Bytes Random(size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Text, then random bytes, then text again: the ratio falls and the tables restart.
Bytes Shifting() {
  Bytes b = Text(300000), r = Random(400000, 3), t = Text(300000);
  b.insert(b.end(), r.begin(), r.end());
  b.insert(b.end(), t.begin(), t.end());
  return b;
}

// The codes of a unit with the width each was read at and where its group
// began, read by the group rules of the format.
struct Code {
  int code;
  int width;
  size_t group;
};
std::vector<Code> Codes(const Bytes& u) {
  auto largest = [](int w) { return w == 14 ? 16384 : (1 << w) - 1; };
  std::vector<Code> out;
  size_t pos = 1, group = 0;
  int width = 9, next = 257, at = 0, end = 0;
  bool clear = false, first = true;
  for (;;) {
    if (clear || at >= end || next > largest(width)) {
      if (next > largest(width)) ++width;
      if (clear) width = 9;
      clear = false;
      size_t n = std::min(size_t(width), u.size() - pos);
      group = pos;
      pos += n;
      at = 0;
      end = int(n) * 8 - width + 1;
      if (end <= 0) return out;
    }
    int c = 0;
    for (int i = 0; i < width; ++i, ++at) c |= ((u[group + size_t(at / 8)] >> (at % 8)) & 1) << i;
    out.push_back({c, width, group});
    if (c == 256) {
      clear = true;
      next = 256;
    } else if (!first && next < 16384) {
      ++next;
    }
    first = false;
  }
}

struct XformTest : StageTest {
  ModuleData* xsc = nullptr;
  ModuleData* xsd = nullptr;
  ModuleData* packed = nullptr;  // receives the compressor's output
  ModuleData* plain = nullptr;   // receives the decompressor's output
  ENGINE_HDR block;

  void SetUp() override {
    StageTest::SetUp();
    MakeStages(&xsc, &xsd, &packed, &plain);
  }
  // A compressor and a decompressor, each writing into a sink of its own.
  void MakeStages(ModuleData** compressor, ModuleData** decompressor, ModuleData** packedOut,
                  ModuleData** plainOut) {
    *packedOut = Sink();
    *plainOut = Sink();
    *compressor = Stage(gCompressorClass, 65536);
    *decompressor = Stage(gDecompressorClass, 65536, &block);
    (*compressor)->send("ArSD"_fc, PipeOf(*packedOut));
    (*decompressor)->send("ArSD"_fc, PipeOf(*plainOut));
  }
  // Feeds bytes to a stage in steps of at most step, then ends the unit.
  static int Feed(ModuleData* stage, const Bytes& data, int flag = kPipeUnitEnd, size_t step = 1 << 30) {
    TPipe* p = PipeOf(stage);
    for (size_t at = 0; at < data.size(); at += step) {
      size_t n = std::min(step, data.size() - at);
      if (p->PipeWrite(data.data() + at, int(n)) != int(n)) return -999;
      if (step < data.size() && p->PipeFlush(kPipeRoom)) return -998;
    }
    return p->PipeFlush(flag);
  }
  Bytes Compress(const Bytes& data) {
    EXPECT_EQ(Feed(xsc, data), 0);
    Bytes u = Log(packed).units.back();
    Log(packed).units.clear();
    return u;
  }
  Bytes Decompress(const Bytes& unit, size_t step = 1 << 30) {
    EXPECT_EQ(Feed(xsd, unit, kPipeUnitEnd, step), 0);
    Bytes d = Log(plain).units.back();
    Log(plain).units.clear();
    return d;
  }
};

TEST_F(XformTest, ThreeLettersGiveTheFixture) {
  EXPECT_EQ(Compress(Bytes{'a', 'b', 'c'}), B({0x0E, 0x61, 0xC4, 0x8C, 0x01}));
  EXPECT_EQ(Decompress(B({0x0E, 0x61, 0xC4, 0x8C, 0x01})), (Bytes{'a', 'b', 'c'}));
}

TEST_F(XformTest, EmptyUnitWritesNothingAndStillFlushes) {
  EXPECT_EQ(Feed(xsc, {}), 0);
  EXPECT_EQ(Log(packed).flags, std::vector<int>{kPipeUnitEnd});
  EXPECT_TRUE(Log(packed).bytes.empty());
  EXPECT_EQ(Feed(xsd, {}, kPipeStreamEnd), 0);
  EXPECT_EQ(Log(plain).flags, std::vector<int>{kPipeStreamEnd});
}

TEST_F(XformTest, UnitsRoundTripExactly) {
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"one byte", {0x5A}},
      {"longest unit", Text(kUnitMax)},
      {"random", Random(300000)},
      {"zeros", Bytes(kUnitMax, 0)},
      {"shifting", Shifting()},
  };
  for (const Case& c : cases) {
    Bytes u = Compress(c.data);
    EXPECT_EQ(u[0], kUnitHeader) << c.name;
    EXPECT_EQ(Decompress(u), c.data) << c.name;
    EXPECT_EQ(Decompress(u, 1000), c.data) << c.name << " in steps";
  }
}

TEST_F(XformTest, SeveralUnitsEachStartAfresh) {
  Bytes a = Text(5000), b = Random(3000, 9);
  Bytes ua = Compress(a), ub = Compress(b);
  EXPECT_EQ(Compress(a), ua);
  EXPECT_EQ(Decompress(ub), b);
  EXPECT_EQ(Decompress(ua), a);
}

TEST_F(XformTest, WidthGrowsAfterCode511AtAGroupBoundary) {
  std::vector<Code> codes = Codes(Compress(Random(2000, 5)));
  size_t firstWide = 0;
  while (codes[firstWide].width == 9) ++firstWide;
  EXPECT_EQ(firstWide, 256u);  // the first code and one per entry 257..511
  EXPECT_EQ(codes[firstWide].width, 10);
  EXPECT_EQ(codes[firstWide].group, 1u + 32 * 9);
}

TEST_F(XformTest, FallingRatioWritesClearCodes) {
  int clears = 0;
  for (const Code& c : Codes(Compress(Shifting()))) clears += c.code == 256 && c.width == 14;
  EXPECT_GT(clears, 0);
}

TEST_F(XformTest, DecoderWaitsForEighteenBytesAtUnitStart) {
  Bytes u = Compress(Text(100));
  ASSERT_GT(u.size(), 18u);
  TPipe* p = PipeOf(xsd);
  p->PipeWrite(u.data(), 17);
  EXPECT_EQ(p->PipeFlush(kPipeRoom), 0);
  EXPECT_EQ(p->PipeData(), 17);
  EXPECT_TRUE(Log(plain).flags.empty());
  p->PipeWrite(u.data() + 17, int(u.size() - 17));
  EXPECT_EQ(p->PipeFlush(kPipeUnitEnd), 0);
  EXPECT_EQ(Log(plain).units.back(), Text(100));
}

// A unit decodes to at most a fork chunk: one that would decode to more is cut one
// byte past it (the sink then fails the run), and the next unit starts afresh.
TEST_F(XformTest, AUnitLongerThanAChunkIsCutOneBytePastIt) {
  const Bytes whole(size_t(kForkChunkMax), 'x'), longer(size_t(kForkChunkMax) * 3 / 2, 'y');
  EXPECT_EQ(Decompress(Compress(whole)), whole);
  const Bytes cut = Decompress(Compress(longer));
  EXPECT_EQ(cut, Bytes(longer.begin(), longer.begin() + kForkChunkMax + 1));
  EXPECT_EQ(Decompress(Compress(Text(100))), Text(100));
}

// ---- standard tools ---------------------------------------------------------

struct ToolTest : XformTest {
  std::filesystem::path dir;
  void SetUp() override {
    XformTest::SetUp();
    std::string tmpl = testing::TempDir() + "xform-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    XformTest::TearDown();
  }
  void Write(const char* name, const Bytes& b) {
    std::ofstream f(dir / name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  Bytes Read(const char* name) {
    std::ifstream f(dir / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  int Run(const std::string& cmd) { return std::system(("cd '" + dir.string() + "' && " + cmd).c_str()); }
  static bool Have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0; }
};

TEST_F(ToolTest, GzipDecodesUnitsBehindTheToolsHeader) {
  if (!Have("gzip")) GTEST_SKIP() << "no gzip";
  for (const Bytes& data : {Bytes{'a', 'b', 'c'}, Text(kUnitMax), Random(200000), Shifting()}) {
    Bytes u = Compress(data);
    Bytes file = B({0x1F, 0x9D, 0x8E});
    file.insert(file.end(), u.begin() + 1, u.end());
    Write("unit.Z", file);
    ASSERT_EQ(Run("gzip -dc unit.Z > unit.out"), 0);
    EXPECT_EQ(Read("unit.out"), data) << data.size();
  }
}

TEST_F(ToolTest, DecodesWhatCompressWrites) {
  if (!Have("compress")) GTEST_SKIP() << "no compress";
  for (const Bytes& data : {Text(kUnitMax), Random(200000), Shifting()}) {
    Write("data", data);
    ASSERT_EQ(Run("compress -b14 -c data > data.Z"), 0);
    Bytes file = Read("data.Z");
    ASSERT_GT(file.size(), 3u);
    ASSERT_EQ(Bytes(file.begin(), file.begin() + 3), B({0x1F, 0x9D, 0x8E}));
    Bytes u{kUnitHeader};
    u.insert(u.end(), file.begin() + 3, file.end());
    EXPECT_EQ(Decompress(u), data) << data.size();
  }
}

// Plain text with fewer than 2,048 codes never meets a taken slot, so the
// bytes are those of the tool itself.
TEST_F(ToolTest, TextMatchesWhatCompressWrites) {
  if (!Have("compress")) GTEST_SKIP() << "no compress";
  Bytes data = Text(4000);
  Write("text", data);
  ASSERT_EQ(Run("compress -b14 -c text > text.Z"), 0);
  Bytes file = Read("text.Z");
  Bytes u = Compress(data);
  ASSERT_LT(u.size() * 8 / 9, 2048u);
  EXPECT_EQ(Bytes(file.begin() + 3, file.end()), Bytes(u.begin() + 1, u.end()));
}

// Archives written once must read back later: the encoder's bytes never change.
TEST_F(XformTest, OutputBytesAreFixed) {
  struct Case {
    const char* name;
    Bytes data;
    size_t size;
    uint32_t hash;
  } cases[] = {
      {"text", Text(kUnitMax), 242803, 0xCC1C458B},
      {"random", Random(300000), 440731, 0x2DE38C24},
      {"shifting", Shifting(), 659816, 0xCFFAA772},
  };
  for (const Case& c : cases) {
    Bytes u = Compress(c.data);
    EXPECT_EQ(u.size(), c.size) << c.name;
    EXPECT_EQ(HashBlock(u.data(), u.size()), c.hash) << c.name;
  }
}

bool pipelineText(int group, uint32_t key, std::u16string* out) {
  if (group != 16700 || key != "EDCp"_fc) return false;
  *out = u"Decompression failed";
  return true;
}

// ---- units on worker threads ------------------------------------------------

// The stages with the order pipe: units coded on workers, handed on in order
// with the bytes that pass the order pipe.
struct ThreadedTest : XformTest {
  ModuleData* xscT = nullptr;
  ModuleData* xsdT = nullptr;
  ModuleData* packedT = nullptr;
  ModuleData* plainT = nullptr;
  TPipe* passC = nullptr;  // the compressor's order pipe
  TPipe* passD = nullptr;

  void SetUp() override {
    XformTest::SetUp();
    MakeStages(&xscT, &xsdT, &packedT, &plainT);
    passC = FromWord<TPipe*>(xscT->send("ArPs"_fc));
    passD = FromWord<TPipe*>(xsdT->send("ArPs"_fc));
    ASSERT_NE(passC, nullptr);
    ASSERT_NE(passD, nullptr);
  }

  // Each unit behind a marker: into pass when given, else straight into the
  // destination as the callers did before the order pipe. The last unit ends the
  // stream; the answers of the unit ends are added up in *failures.
  static void Stream(ModuleData* stage, TPipe* pass, TPipe* dest, const std::vector<Bytes>& units,
                     int* failures = nullptr, size_t step = 40000) {
    for (size_t i = 0; i < units.size(); ++i) {
      const Bytes mark{'U', uint8_t(i), uint8_t(i >> 8)};
      (pass ? pass : dest)->PipeWrite(mark.data(), int(mark.size()));
      const int flag = i + 1 == units.size() ? kPipeStreamEnd : kPipeUnitEnd;
      const int r = Feed(stage, units[i], flag, step);
      if (failures) *failures += r != 0;
    }
  }
};

// Many small units and some large, so that both kinds are in flight together.
std::vector<Bytes> Mixed() {
  std::vector<Bytes> u;
  for (int i = 0; i < 40; ++i) {
    if (i % 7 == 3) u.push_back(i % 2 ? Random(300000, unsigned(i)) : Text(kUnitMax));
    else u.push_back(Text(size_t(100 + 97 * i)));
  }
  return u;
}

TEST_F(ThreadedTest, WorkersGiveTheBytesOfOneThreadInOrder) {
  struct Case {
    const char* name;
    std::vector<Bytes> units;
  } cases[] = {
      {"empty units", {{}, Text(20000), {}, {}}},
      {"one byte", {{0x5A}, Random(100000), {0x00}}},
      {"longest units", {Text(kUnitMax), Random(kUnitMax, 2), Bytes(kUnitMax, 0)}},
      {"random", {Random(500000, 5), Random(500000, 6), Random(20000, 7)}},
      {"clears", {Shifting(), Shifting(), Text(50)}},
      {"small among large", Mixed()},
  };
  for (const Case& c : cases) {
    Log(packed) = SinkLog{};
    Log(packedT) = SinkLog{};
    int failures = 0;
    Stream(xsc, nullptr, PipeOf(packed), c.units, &failures);
    Stream(xscT, passC, nullptr, c.units, &failures);
    EXPECT_EQ(failures, 0) << c.name;
    EXPECT_EQ(Log(packedT).flags, Log(packed).flags) << c.name;
    EXPECT_EQ(Log(packedT).units, Log(packed).units) << c.name;
    EXPECT_TRUE(Log(packedT).bytes == Log(packed).bytes) << c.name;

    // And back: the decoder on workers gives each marker and unit in turn.
    std::vector<Bytes> coded;
    for (const Bytes& u : Log(packed).units) coded.emplace_back(u.begin() + 3, u.end());
    Log(plainT) = SinkLog{};
    Stream(xsdT, passD, nullptr, coded, &failures, 30000);
    EXPECT_EQ(failures, 0) << c.name;
    ASSERT_EQ(Log(plainT).units.size(), c.units.size()) << c.name;
    for (size_t i = 0; i < c.units.size(); ++i) {
      Bytes want{'U', uint8_t(i), uint8_t(i >> 8)};
      want.insert(want.end(), c.units[i].begin(), c.units[i].end());
      EXPECT_TRUE(Log(plainT).units[i] == want) << c.name << " unit " << i;
    }
  }
}

// What had reached the sink when the execution heard of a damaged unit.
std::vector<size_t>& ReportedAt() {
  static std::vector<size_t> at;
  return at;
}
ModuleData* gWatched = nullptr;
intptr_t recordErrorAt(ModuleData*, int cls, const TString* text) {
  // The bytes the sink has, and those waiting in its pipe.
  ReportedAt().push_back(SinkLogs()[gWatched].bytes.size() + size_t(FilterPipe(gWatched)->PipeData()));
  return recordError(nullptr, cls, text);
}

TEST_F(ThreadedTest, DamagedUnitAmongOthersIsReportedOnceAtItsPlace) {
  Reports().clear();
  ReportedAt().clear();
  RMSetTextSource(pipelineText);
  ClassData* execCls = Subclass(Root());
  ModDefine(execCls, "EnEf"_fc, Hnd<recordErrorAt>);
  ModuleData* exec = NewOf(execCls);
  block.execution = exec;
  gWatched = plainT;
  // An endless string first, then enough bytes for the unit to go to a worker.
  Bytes bad = Pack({'a', 258, 'a', 258, 'b', 'c'});
  const Bytes tail = Random(400000, 8);
  bad.insert(bad.end(), tail.begin(), tail.end());
  const Bytes big = Compress(Random(kUnitMax, 12)), small = Compress(Text(300));
  int failures = 0;
  Stream(xsdT, passD, nullptr, {big, big, bad, small, big}, &failures);
  EXPECT_EQ(failures, 0);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].text, u"Decompression failed");
  const size_t before = 2 * (3 + size_t(kUnitMax)) + 3 + 4;  // two units, the marker, "aaaa"
  ASSERT_EQ(ReportedAt().size(), 1u);
  EXPECT_EQ(ReportedAt()[0], before);
  ASSERT_EQ(Log(plainT).units.size(), 5u);
  EXPECT_EQ(Log(plainT).units[2], (Bytes{'U', 2, 0, 'a', 'a', 'a', 'a'}));
  Bytes last{'U', 4, 0};
  const Bytes data = Random(kUnitMax, 12);
  last.insert(last.end(), data.begin(), data.end());
  EXPECT_TRUE(Log(plainT).units[4] == last);
  RMSetTextSource(nullptr);
  block.execution = nullptr;
  gWatched = nullptr;
  exec->send("Dspo"_fc);
}

// 'FtRt' drops the units in flight, and those that come next start afresh.
TEST_F(ThreadedTest, ResetMidStreamDropsUnitsInFlight) {
  std::vector<Bytes> first = {Text(kUnitMax), Random(kUnitMax, 3), Text(kUnitMax), Random(kUnitMax, 4)};
  for (const Bytes& u : first) EXPECT_EQ(Feed(xscT, u, kPipeUnitEnd), 0);
  passC->PipeWrite("left", 4);
  TPipe* in = PipeOf(xscT);
  in->PipeWrite(first[0].data(), 1000);
  EXPECT_EQ(in->PipeFlush(kPipeRoom), 0);
  EXPECT_EQ(xscT->send("FtRt"_fc), 0);
  packedT->send("FtRt"_fc);  // a going back resets the whole chain
  Log(packedT) = SinkLog{};
  const std::vector<Bytes> next = {Text(3000), Random(200000, 5)};
  Log(packed) = SinkLog{};
  Stream(xsc, nullptr, PipeOf(packed), next);
  Stream(xscT, passC, nullptr, next);
  EXPECT_EQ(Log(packedT).flags, Log(packed).flags);
  EXPECT_TRUE(Log(packedT).bytes == Log(packed).bytes);
}

// A destination that sends its stage 'FtRt' when it has seen a number of unit
// ends, as a going back does, through the executor, while the stage hands on.
ModuleData* gResetStage = nullptr;
int gResetAfter = 0;
intptr_t resettingPipe(ModuleData* self, TPipe* in, int flag) {
  const intptr_t r = stage_detail::sinkPipe(self, in, flag);
  if (flag != kPipeRoom && --gResetAfter == 0) gResetStage->send("FtRt"_fc);
  return r;
}

TEST_F(ThreadedTest, ResetFromTheDestinationStopsTheHandingOn) {
  ClassData* cls = Subclass(gFilterClass);
  ModDefine(cls, "Pipf"_fc, Hnd<resettingPipe>);
  ModuleData* dest = Stage(cls, 65536);
  xscT->send("ArSD"_fc, PipeOf(dest));
  gResetStage = xscT;
  gResetAfter = 2;
  std::vector<Bytes> units, coded;
  for (int i = 0; i < 8; ++i) {
    units.push_back(Text(size_t(kUnitMax - 1000 * i)));
    coded.push_back(Compress(units.back()));
  }
  for (const Bytes& u : units) EXPECT_EQ(Feed(xscT, u, kPipeUnitEnd), 0);
  EXPECT_EQ(Feed(xscT, {}, kPipeStreamEnd), 0);
  // Two units; those in flight at the reset go with it; those that came after it
  // follow whole and in order, then the stream's end.
  const std::vector<Bytes>& got = Log(dest).units;
  ASSERT_GE(got.size(), 3u);
  EXPECT_TRUE(got[0] == coded[0]);
  EXPECT_TRUE(got[1] == coded[1]);
  EXPECT_TRUE(got.back().empty());
  const size_t tail = got.size() - 3;
  EXPECT_LE(tail, 6u);  // 6 when units are coded as they come (one core)
  for (size_t k = 0; k < tail; ++k) EXPECT_TRUE(got[2 + k] == coded[8 - tail + k]) << k;
  EXPECT_EQ(Compress({'a', 'b', 'c'}), B({0x0E, 0x61, 0xC4, 0x8C, 0x01}));
  gResetStage = nullptr;
}

TEST_F(ThreadedTest, RefusedDestinationFailsTheStageUntilReset) {
  Log(packedT).refuse = -50;
  int failures = 0;
  Stream(xscT, passC, nullptr, {Text(kUnitMax), Random(kUnitMax), Text(5000)}, &failures);
  EXPECT_GT(failures, 0);
  EXPECT_EQ(Feed(xscT, Text(10)), kPipeNoRoom);
  Log(packedT) = SinkLog{};
  packedT->send("FtRt"_fc);
  EXPECT_EQ(xscT->send("FtRt"_fc), 0);
  EXPECT_EQ(Feed(xscT, {'a', 'b', 'c'}), 0);
  EXPECT_EQ(Log(packedT).units.back(), B({0x0E, 0x61, 0xC4, 0x8C, 0x01}));
}


// How far the destination has had the order pipe's bytes: a drain hands on
// everything in flight and flushes the destination; a destination that takes
// nothing makes the stage drop what it took.
TEST_F(ThreadedTest, PositionsTellWhatTheDestinationHad) {
  const auto positions = [&](uint64_t* taken, uint64_t* lost) {
    return uint64_t(xsdT->send("ArPh"_fc, taken, lost));
  };
  uint64_t taken = 0, lost = 0;
  EXPECT_EQ(positions(&taken, &lost), 0u);
  const Bytes data = Random(kUnitMax, 21), text = Text(600000);
  const Bytes big = Compress(data), other = Compress(text);
  passD->PipeWrite("head", 4);
  EXPECT_EQ(passD->PipeFlush(kPipeRoom), 0);
  EXPECT_EQ(Feed(xsdT, big, kPipeUnitEnd, 30000), 0);
  EXPECT_EQ(Feed(xsdT, other, kPipeUnitEnd, 30000), 0);
  passD->PipeWrite("tail", 4);
  EXPECT_EQ(passD->PipeFlush(kPipeRoom), 0);
  uint64_t passed = positions(&taken, &lost);
  EXPECT_EQ(taken, 8u);
  EXPECT_LE(passed, taken);
  EXPECT_EQ(lost, 0u);

  EXPECT_EQ(xsdT->send("ArDr"_fc), 0);
  EXPECT_EQ(positions(&taken, &lost), 8u);
  EXPECT_EQ(Log(plainT).flags.back(), kPipeRoom);
  Bytes want{'h', 'e', 'a', 'd'};
  want.insert(want.end(), data.begin(), data.end());
  want.insert(want.end(), text.begin(), text.end());
  want.insert(want.end(), {'t', 'a', 'i', 'l'});
  EXPECT_TRUE(Log(plainT).bytes == want);
  // The stream's end hands on all and flushes.
  passD->PipeWrite("last", 4);
  EXPECT_EQ(Feed(xsdT, big, kPipeStreamEnd, 30000), 0);
  EXPECT_EQ(positions(&taken, &lost), 12u);
  EXPECT_EQ(taken, 12u);
  EXPECT_EQ(lost, 0u);

  // Refused: what was taken is lost, and the positions stay until 'FtRt'.
  Log(plainT).refuse = -50;
  passD->PipeWrite("gone", 4);
  EXPECT_NE(Feed(xsdT, big, kPipeUnitEnd, 30000) | passD->PipeFlush(kPipeUnitEnd), 0);
  passed = positions(&taken, &lost);
  EXPECT_EQ(passed, 12u);
  EXPECT_EQ(lost, taken);
  EXPECT_GE(lost, 16u);
  EXPECT_EQ(xsdT->send("ArDr"_fc), kPipeNoRoom);
}

// ---- damaged units ----------------------------------------------------------

TEST_F(XformTest, HeaderByteIsIgnored) {
  Bytes u = Compress(Text(3000));
  u[0] = 0x00;
  EXPECT_EQ(Decompress(u), Text(3000));
}

TEST_F(XformTest, TruncatedUnitJustStops) {
  Bytes data = Text(20000);
  Bytes u = Compress(data);
  for (size_t keep : {size_t(1), size_t(2), size_t(17), u.size() / 2, u.size() - 1}) {
    Bytes cut(u.begin(), u.begin() + long(keep));
    Bytes got = Decompress(cut);
    ASSERT_LE(got.size(), data.size()) << keep;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << keep;
  }
  EXPECT_EQ(Decompress(u), data);
}

TEST_F(XformTest, CodeBeyondNextFreeRepeatsTheFirstCharacter) {
  struct Case {
    Bytes unit;
    std::string want;
  } cases[] = {
      {Pack({'a', 257}), "aaa"},       // the string just being defined
      {Pack({'a', 300}), "aaa"},       // far beyond: the previous string and its first character
      {Pack({'a', 'b', 258, 'c'}), "abbbc"},
  };
  for (const Case& c : cases) {
    Bytes got = Decompress(c.unit);
    EXPECT_EQ(std::string(got.begin(), got.end()), c.want);
  }
}

TEST_F(XformTest, EndlessStringIsReportedAndTheUnitDropped) {
  Reports().clear();
  RMSetTextSource(pipelineText);
  ClassData* execCls = Subclass(Root());
  ModDefine(execCls, "EnEf"_fc, Hnd<recordError>);
  ModuleData* exec = NewOf(execCls);
  block.execution = exec;
  // Entry 258 becomes its own prefix: a string without end.
  Bytes bad = Pack({'a', 258, 'a', 258, 'b', 'c'});
  Bytes got = Decompress(bad);
  EXPECT_EQ(std::string(got.begin(), got.end()), "aaaa");
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].cls, 7);
  EXPECT_EQ(Reports()[0].text, u"Decompression failed");
  EXPECT_EQ(Decompress(Compress(Text(500))), Text(500));
  RMSetTextSource(nullptr);
  block.execution = nullptr;
  exec->send("Dspo"_fc);
}

TEST_F(XformTest, OutputRefusedFailsTheStageUntilReset) {
  Log(packed).refuse = -50;
  EXPECT_EQ(Feed(xsc, Random(200000)), kPipeNoRoom);
  EXPECT_EQ(Feed(xsc, Text(10)), kPipeNoRoom);
  Log(packed) = SinkLog{};
  packed->send("FtRt"_fc);
  EXPECT_EQ(xsc->send("FtRt"_fc), 0);
  EXPECT_EQ(Compress({'a', 'b', 'c'}), B({0x0E, 0x61, 0xC4, 0x8C, 0x01}));
}

// The decoding rules of the format, plainly: one whole unit at a time, strings
// walked back through the tables, which live from unit to unit as the stage's do.
struct PlainDecoder {
  std::vector<uint32_t> prefix = std::vector<uint32_t>(16384);
  Bytes suffix = Bytes(16384);

  // The unit's bytes up to its end, or up to a string longer than the stack.
  Bytes Decode(const Bytes& u) {
    Bytes out;
    if (u.empty()) return out;
    size_t pos = 1;
    int width = 9, next = 257, bitPos = 0, bitCount = 0;
    int maxCode = 511;
    bool clear = false;
    uint8_t group[16] = {};
    for (int i = 0; i < 256; ++i) prefix[size_t(i)] = 0, suffix[size_t(i)] = uint8_t(i);
    auto read = [&](int* code) {
      if (clear || bitPos >= bitCount || next > maxCode) {
        if (next > maxCode) maxCode = ++width == 14 ? 16384 : (1 << width) - 1;
        if (clear) width = 9, maxCode = 511, clear = false;
        size_t n = std::min(size_t(width), u.size() - pos);
        if (n == 0) return false;
        std::copy(u.begin() + long(pos), u.begin() + long(pos + n), group);
        pos += n;
        bitPos = 0;
        bitCount = int(n) * 8 - width + 1;
        if (bitCount <= 0) return false;
      }
      *code = 0;
      for (int i = 0; i < width; ++i, ++bitPos) *code |= ((group[bitPos / 8] >> (bitPos % 8)) & 1) << i;
      return true;
    };
    int code, oldCode, finChar;
    Bytes stack;
    if (!read(&code)) return out;
    oldCode = finChar = code;
    out.push_back(uint8_t(code));
    while (read(&code)) {
      if (code == 256) {
        std::fill(prefix.begin(), prefix.begin() + 256, 0);
        clear = true;
        next = 256;
        if (!read(&code)) break;
      }
      const int incode = code;
      stack.clear();
      if (code >= next) {
        stack.push_back(uint8_t(finChar));
        code = oldCode;
      }
      for (; code > 255; code = int(prefix[size_t(code)])) {
        if (stack.size() >= 16384) return out;
        stack.push_back(suffix[size_t(code)]);
      }
      finChar = code;
      stack.push_back(uint8_t(code));
      out.insert(out.end(), stack.rbegin(), stack.rend());
      if (next < 16384) {
        prefix[size_t(next)] = uint32_t(oldCode);
        suffix[size_t(next)] = uint8_t(finChar);
        ++next;
      }
      oldCode = incode;
    }
    return out;
  }
};

// Any input, damaged or not, in any steps, decodes to what the rules give,
// and never makes the decoder step outside its buffers (the sanitizers watch).
TEST_F(XformTest, ArbitraryInputDecodesByTheRules) {
  std::mt19937 rng(11);
  PlainDecoder plain;
  std::vector<Bytes> goods = {Compress(Shifting()), Compress(Text(200000)), Compress(Random(50000, 4)),
                              Compress(Bytes(200000, 0))};
  EXPECT_EQ(plain.Decode(goods[1]), Text(200000));
  for (const Bytes& good : goods) EXPECT_EQ(Decompress(good), plain.Decode(good));
  for (int round = 0; round < 300; ++round) {
    Bytes u;
    if (round % 4 == 0) {
      u = Random(rng() % 5000, unsigned(round));
    } else {
      const Bytes& good = goods[rng() % goods.size()];
      u.assign(good.begin(), good.begin() + long(rng() % std::min<size_t>(good.size(), 60000) + 1));
      for (int k = int(rng() % 20); k >= 0 && !u.empty(); --k) u[rng() % u.size()] ^= uint8_t(1 << (rng() % 8));
    }
    size_t step = round % 2 ? 1 + rng() % 3000 : 1 << 30;
    EXPECT_EQ(Decompress(u, step), plain.Decode(u)) << round;
  }
  EXPECT_EQ(Decompress(Compress(Text(700))), Text(700));
}

}  // namespace
