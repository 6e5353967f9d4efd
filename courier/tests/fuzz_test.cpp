// Seeded mutations of recorded frame streams: courier must not crash, must not
// wait past a bound once its input ends, and must end every command it starts
// with an exit record or an abort acknowledgement, unless the process itself
// ends with exit code 0. Most runs drive the frame layer in-process (100,000 in
// ten shards); a few hundred go through the courier program.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "courier/tests/pipedriver.h"
#include "courier/tests/scripted.h"
#include "windows/winfiles.h"

namespace {

using namespace courier_test;

constexpr int kShards = 10;
constexpr int kPerShard = 10000;
constexpr int kThroughProgram = 200;
constexpr Ms kRunBound{30000};

std::string Data(const std::string& bytes) { return FrameBytes(kPtStreamData, 0, bytes); }

// The recorded sessions: the frames a daemon wrote, after the start record.
std::vector<std::string> Sessions() {
  const std::string stop = FrameBytes(kPtStop, 0), abort = FrameBytes(kPtAbort, 0);
  const std::string quit = Msg("Quit"_fc, Words({0}));
  return {
      FrameBytes(kPtParams, 0, Words({0, 1})) + Cmd(kScripted, Words({1, 2})) + Msg("Echo"_fc, "hello") +
          Data("stream bytes") + Msg("Parm"_fc) + quit + Cmd("Zzzz"_fc) + abort +
          Cmd(kScripted) + Msg("Echo"_fc, "x") + abort + stop,
      Cmd(kScripted) + Msg("Long"_fc) + Cmd(kScripted) + Msg("Logn"_fc, Words({1019})) +
          Msg("Logn"_fc, Words({1020})) + Cmd("_ll_"_fc, "\3") + Cmd(kScripted) + Msg("Chka"_fc) +
          Msg("_ak_"_fc) + quit + Cmd("_db_"_fc) + Msg("Echo"_fc, "idle") + Data("idle"),
      Cmd(kScripted) + Data(std::string(3000, 'd')) + Msg("Echo"_fc, std::string(1024, 'e')) +
          Msg("Ret!"_fc) + Cmd("Zzzz"_fc, std::string(41, 'z')) + Cmd(kScripted) +
          Msg("Echo"_fc, std::string(1025, 'E')) + FrameBytes(kPtParams, 0, Words({1, 2, 3})) +
          FrameBytes(42, 7, "odd") + Cmd(kScripted) + Msg("Thro"_fc),
      // Commands of the table with bodies and messages of no particular meaning.
      Cmd("Delt"_fc, std::string(40, '\0')) + Data(std::string(12, '\0')) + Msg("DeCK"_fc, Words({0})) +
          Msg("DeEN"_fc) + Cmd("DrOp"_fc, Words({1})) + Msg("DrEN"_fc) + Cmd("Scan"_fc) +
          Msg("ScEN"_fc) + abort + Cmd("VAcc"_fc) + Msg("VLst"_fc) + Msg("VAEN"_fc) +
          Cmd("Tmng"_fc) + Msg("TmEN"_fc) + abort + Cmd("FWrt"_fc) + stop,
  };
}

const uint32_t kInteresting[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 36, 40, 41, 99, 100, 255, 256, 257,
                                 1019, 1020, 1024, 1025, 32768, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                 "_lg_"_fc, "_ak_"_fc, "_ll_"_fc, "_db_"_fc, "FFet"_fc, "Quit"_fc};

// One mutated input: the start record (rarely touched) and the session's frames.
std::string Mutate(std::mt19937_64& rng, const std::vector<std::string>& sessions, int abortFd) {
  auto pick = [&](uint64_t n) { return n ? size_t(rng() % n) : 0; };
  std::string start = StartRecord(abortFd);
  std::string s = sessions[pick(sessions.size())];
  const int edits = 1 + int(pick(4));
  for (int i = 0; i < edits && !s.empty(); ++i) {
    const size_t at = pick(s.size());
    switch (pick(8)) {
      case 0: s[at] = char(s[at] ^ (1 << pick(8))); break;
      case 1: s[at] = char(rng()); break;
      case 2: {
        // A word at a frame-field position of a 4-byte grid.
        const size_t w = at & ~size_t(3);
        if (w + 4 <= s.size()) {
          const uint32_t v = kInteresting[pick(std::size(kInteresting))];
          for (int k = 0; k < 4; ++k) s[w + size_t(k)] = char(v >> (8 * k));
        }
        break;
      }
      case 3: s.insert(at, std::string(1 + pick(64), char(rng()))); break;
      case 4: s.erase(at, 1 + pick(64)); break;
      case 5: s.insert(at, s.substr(pick(s.size()), 16 + pick(128))); break;
      case 6: s.resize(at); break;
      default: {
        const std::string& other = sessions[pick(sessions.size())];
        s = s.substr(0, at) + other.substr(pick(other.size()));
        break;
      }
    }
  }
  // The start record's words, but never its abort handle: another descriptor
  // of the test process would be read as the abort event.
  if (pick(20) == 0) {
    const size_t at = pick(start.size());
    if (at < 16 || at >= 20) start[at] = char(rng());
  }
  if (pick(50) == 0) start.resize(pick(start.size()));
  return start + s;
}

// Reads every frame courier writes until its side ends; false when a frame is
// malformed or the end does not come within the bound.
struct Seen {
  int exits = 0, acks = 0;
  int status = -1;  // the exit status, once known
  bool ended = false;
  std::string fault;
};
Seen ReadAll(PipeDriver& d) {
  Seen seen;
  for (;;) {
    std::optional<Frame> f = d.Read(kRunBound);
    if (!f) {
      seen.ended = d.ReadsEnd(Ms(0));
      if (!seen.ended) seen.fault = "no end of the pipe within the bound";
      return seen;
    }
    switch (f->kind) {
      case kPtExitRecord:
        ++seen.exits;
        if (!f->body.empty()) seen.fault = "exit record with a body";
        break;
      case kPtAbortAck:
        ++seen.acks;
        if (!f->body.empty()) seen.fault = "abort acknowledgement with a body";
        break;
      case kPtMessage:
        if (f->body.size() > size_t(kPtMaxMessage)) seen.fault = "message over 1024 bytes";
        if (f->selector == "_lg_"_fc && (f->body.size() < 5 || f->body.back() != '\0'))
          seen.fault = "malformed log line";
        break;
      case kPtStreamData:
        break;
      default:
        seen.fault = "frame of kind " + std::to_string(f->kind);
    }
  }
}

// One mutated stream through a started courier: the frames that came back
// (checked) and its exit status (checked to come within the bound).
Seen RunOnce(PipeDriver& d, std::mt19937_64& rng, const std::vector<std::string>& sessions) {
  if (rng() % 10 == 0) d.Abort();
  const std::string input = Mutate(rng, sessions, d.AbortFd());
  std::thread writer([&] {
    d.Write(input);
    d.CloseWrite();
  });
  Seen seen = ReadAll(d);
  writer.join();
  seen.status = d.Wait(kRunBound);
  const int status = seen.status;
  EXPECT_EQ(seen.fault, "");
  EXPECT_TRUE(status == 0 || status == 255 || status == 254 || status == 253 || status == 246)
      << "status " << status;
  return seen;
}

class FrameFuzz : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { WinDrivesClear(); }  // handlers find no volume to change
};

TEST_P(FrameFuzz, InProcess) {
  ScriptedCommand scripted;
  const std::vector<std::string> sessions = Sessions();
  const int shard = GetParam();
  const char* runs = std::getenv("COURIER_FUZZ_RUNS");  // fewer, for a quick look
  const int perShard = runs ? std::atoi(runs) : kPerShard;
  for (int i = 0; i < perShard; ++i) {
    const uint64_t seed = uint64_t(shard) * kPerShard + uint64_t(i);
    std::mt19937_64 rng(seed);
    PipeDriver d;
    ASSERT_TRUE(d.StartInProcess());
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Seen seen = RunOnce(d, rng, sessions);
    if (HasFailure()) return;
    const PtCounts counts = PtGetCounts();
    ASSERT_LE(counts.ended, counts.started);
    // Every command ended by a record or an acknowledgement, but the one the
    // end of the process cut.
    if (counts.started > counts.ended) {
      ASSERT_EQ(counts.started, counts.ended + 1);
      ASSERT_EQ(seen.status, 0);
    }
    ASSERT_GE(uint64_t(seen.exits + seen.acks), counts.ended);
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, FrameFuzz, ::testing::Range(0, kShards));

// The program itself over mutated streams: an exit status of its own, never a
// signal, within the bound.
TEST(FrameFuzzProgram, ThroughTheProgram) {
  TempFolder base;
  const std::string state = MakeClientState(base.path(), {});
  const std::vector<std::string> sessions = Sessions();
  for (int i = 0; i < kThroughProgram; ++i) {
    const uint64_t seed = 1000000 + uint64_t(i);
    std::mt19937_64 rng(seed);
    PipeDriver d;
    ASSERT_TRUE(d.StartChild({state}));
    SCOPED_TRACE("seed " + std::to_string(seed));
    RunOnce(d, rng, sessions);
    if (HasFailure()) return;
  }
}

}  // namespace
