// The fetch for a backup fed mutated replies of the fake client: never a fault, an
// error whenever the exchange cannot be read whole, and no image handed to the source
// stage at odds with its headers. KESTRUM_MACFUZZ_SEED and KESTRUM_MACFUZZ_CASES set
// the seed and the cases (macfuzz_seed.h).
#include <string>
#include <vector>

#include "hfsdisk/tests/macfuzz.h"
#include "hfsdisk/tests/macvfetch_fixture.h"

namespace {

const ReplyShape kFetchShape = {
    {{"RdBg"_fc, sizeof(RFFileBegin)}, {"RdRs"_fc, sizeof(MacFileData)}, {"FSpc"_fc, sizeof(MacFileData)},
     {"RdEd"_fc, sizeof(MacFileData)}, {0, 0}},
    {0, 4, 8, 20, 24, 28, 68 + 12, 68 + 16},
    {}};

uint64_t Le64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[at + size_t(i)];
  return v;
}

// Checks an image asked for from its start: its headers, each stream exactly as long
// as its header says, then the trailer. A failed file's image is a prefix that stops
// before the trailer. Answers "" or what is wrong.
std::string CheckImage(const Bytes& im, bool dataOnly, bool failed) {
  size_t at = 0;
  struct Part {
    const Bytes head;  // the header with its size field zeroed
    bool trailer;
  };
  const Bytes data = DataHeader(0), rsrc = RsrcHeader(0), info = InfoPart(Bytes(60, 0)), end = EndBlock();
  std::vector<Part> parts = {{data, false}};
  if (!dataOnly) {
    parts.push_back({rsrc, false});
    parts.push_back({Bytes(info.begin(), info.end() - 60), true});
  }
  for (const Part& p : parts) {
    if (at == im.size()) return failed ? "" : "image ends before a header";
    if (failed && p.trailer) return "a failed file has a trailer";
    const size_t n = std::min(p.head.size(), im.size() - at);
    for (size_t i = 0; i < n; ++i) {
      if (i >= 48 && i < 56) continue;  // the stream's size
      if (im[at + i] != p.head[i]) return "header byte " + std::to_string(i) + " at " + std::to_string(at);
    }
    if (n < p.head.size()) return failed ? "" : "a header cut short";
    const uint64_t size = Le64(im, at + 48);
    if (p.trailer && size != 60) return "an information stream of " + std::to_string(size);
    at += p.head.size();
    if (size > im.size() - at) return failed ? "" : "a stream shorter than its header";
    at += size;
  }
  if (failed) return at == im.size() ? "" : "bytes past the declared lengths";
  if (im.size() - at != end.size() || !std::equal(end.begin(), end.end(), im.begin() + long(at)))
    return "no end block where the lengths put it";
  return "";
}

class MacFetchFuzz : public MacVFetchTest {
 protected:
  // One case: a few files with random forks and misbehaviours, fetched with their replies
  // mutated.
  FuzzTally tally;
  void RunCase(uint64_t seed) {
    Rng r(seed);
    Mutations mut;
    Files().clear();
    S = Stage{};
    S.volume = v;
    S.chunk = int32_t(1 + Pick(r, 64));
    FrameBytes() = 1 + Pick(r, 70);
    W().sent.clear();
    const int n = int(1 + Pick(r, 5));
    std::vector<MacFetchItem> asks;
    std::vector<bool> dataOnly;
    for (int i = 0; i < n; ++i) {
      const std::string name = "f" + std::to_string(i);
      FakeFile f;
      f.data.assign(Chance(r, 15) ? 0 : Pick(r, Chance(r, 10) ? 5000 : 300), char('a' + i));
      f.rsrc.assign(Chance(r, 30) ? 0 : Pick(r, 300), char('A' + i));
      // The client's own misbehaviours.
      switch (Pick(r, 12)) {
        case 0:
          f.extra = 1 + Pick(r, 100);
          mut.Count(name + " raw bytes past its forks");
          break;
        case 1:
          f.endShort = f.data.size() + f.rsrc.size() > 0;
          if (f.endShort) mut.Count(name + " ends short");
          break;
        case 2:
          f.wrongKey = true;
          mut.Note(name + " answered as a file not asked for", true);
          break;
        case 3:
          if (!f.data.empty()) f.shrinkTo = Pick(r, uint32_t(f.data.size()));
          break;
        case 4:
          f.missing = -43;
          break;
      }
      Files()[name] = f;
      const bool only = Chance(r, 20);
      asks.push_back(Ask(i, name, 0, only ? 0x10 : 0));
      dataOnly.push_back(only);
    }
    const uint32_t percent = 1 + Pick(r, 12);
    W().model = [&r, &mut, percent](TranData& t, uint32_t tag, const Bytes& body) {
      const size_t before = t.frames.size();
      FetchModel(t, tag, body);
      MutateFrames(r, t.frames, before, kFetchShape, percent, &mut);
    };
    const intptr_t result = Fetch(asks);
    W().model = FetchModel;
    v->send("VFet"_fc, nullptr);
    SCOPED_TRACE(FuzzRepeat(seed) + ": " + mut.Text());
    bool anyFailed = result != 0;
    for (int i = 0; i < n; ++i) {
      const auto it = S.got.find(i);
      if (it == S.got.end()) {
        anyFailed = true;
        continue;
      }
      const Got& g = it->second;
      if (g.result == 1) {
        EXPECT_NE(result, 0) << i << " never ended, yet the fetch succeeded";
      }
      // A file without an end was not delivered: its image must still hold no lie.
      const bool failed = g.result != 0;
      anyFailed = anyFailed || failed;
      if (g.image.empty()) continue;
      EXPECT_EQ(g.begunAt, 0u) << i;
      EXPECT_EQ(CheckImage(g.image, dataOnly[size_t(i)], failed), "") << i << " result " << g.result;
      if (!failed && mut.applied == 0) {
        const FakeFile& f = Files()["f" + std::to_string(i)];
        EXPECT_EQ(g.image, dataOnly[size_t(i)] ? Cat({DataHeader(f.data.size()), Str(f.data), EndBlock()}) : Image(f)) << i;
      }
    }
    tally.Add(mut.applied > 0, mut.MustFail(), anyFailed);
    if (mut.MustFail()) {
      EXPECT_TRUE(anyFailed) << "no error for a broken exchange";
    }
    if (result != 0) {
      EXPECT_LT(result, 0);
    }
  }
};

TEST_F(MacFetchFuzz, MutatedRepliesNeverStoreAnImageAtOddsWithItsHeaders) {
  const uint64_t seed = FuzzSeed();
  const int cases = FuzzCases(3000);
  for (int c = 0; c < cases && !HasFailure(); ++c) RunCase(seed + uint64_t(c));
  tally.Print("fetch", seed);
}

}  // namespace
