// The scan of a Mac client's folders fed mutated replies of the fake client: never a
// fault; a reply that breaks the exchange ends the scan with an error; a scan whose
// replies were not touched lists every item. KESTRUM_MACFUZZ_SEED and
// KESTRUM_MACFUZZ_CASES set the seed and the cases (macfuzz_seed.h).
#include <string>
#include <vector>

#include "hfsdisk/tests/macfuzz.h"
#include "hfsdisk/tests/macvrem_fixture.h"

namespace {

constexpr size_t kNodeReply = sizeof(HfsDiskNodeScan) + sizeof(MacFileInfo);
const ReplyShape kScanShape = {{{"DInt"_fc, 0}, {"DScn"_fc, sizeof(HfsDiskDirScan)}, {"NScn"_fc, kNodeReply}},
                               {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 12 + 100, 12 + 104},
                               {"DScn"_fc}};
// Folders a scan may ask for before the fake client ends the command: a mutated
// folder number can make a loop of folders.
constexpr int kScanCap = 400;

class MacScanFuzz : public MacVRemTest {
 protected:
  FuzzTally tally;
  void RunCase(uint64_t seed) {
    Rng r(seed);
    Mutations mut;
    Tree().clear();
    H() = Heard{};
    H().volume = v;
    W().sent.clear();
    // A small tree: folders 1000 up, files 5000 up.
    size_t items = 0;
    std::vector<uint32_t> folders = {2};
    uint32_t nextFolder = 1000, nextFile = 5000;
    for (size_t k = 0; k < folders.size() && k < 12; ++k) {
      for (uint32_t n = Pick(r, 6); n; --n) {
        const bool folder = Chance(r, 35) && folders.size() < 12;
        const uint32_t id = folder ? nextFolder++ : nextFile++;
        Tree()[folders[k]].push_back(Item{id, folder, (folder ? "D" : "f") + std::to_string(id), Pick(r, 9000)});
        if (folder) folders.push_back(id);
        ++items;
      }
    }
    const uint32_t percent = 1 + Pick(r, 10);
    int scans = 0;
    bool capped = false;
    W().model = [&](TranData& t, uint32_t tag, const Bytes& body) {
      if (tag == "DScn"_fc && ++scans > kScanCap) {
        capped = true;
        return End(t, -1);
      }
      const size_t before = t.frames.size();
      ScanModel(t, tag, body);
      MutateFrames(r, t.frames, before, kScanShape, percent, &mut);
    };
    const VHfsDiskDirScan first{0, 7, 0, 0, 2};
    const intptr_t result = v->send("VScn"_fc, sink, &first, nullptr);
    W().model = nullptr;
    SCOPED_TRACE(FuzzRepeat(seed) + ": " + mut.Text() + " answer " + std::to_string(result));
    tally.Add(mut.applied > 0, mut.MustFail(), result != 0);
    EXPECT_LE(result, 0);
    if (mut.MustFail()) {
      EXPECT_NE(result, 0) << "no error for a broken exchange";
    }
    if (mut.applied == 0 && !capped) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(H().nodes.size(), items);
    }
    EXPECT_EQ(MacTrackOf(v)->transaction, nullptr);
  }
};

TEST_F(MacScanFuzz, MutatedRepliesEndTheScanWithAnError) {
  const uint64_t seed = FuzzSeed();
  const int cases = FuzzCases(3000);
  for (int c = 0; c < cases && !HasFailure(); ++c) RunCase(seed + uint64_t(c));
  tally.Print("scan", seed);
}

}  // namespace
