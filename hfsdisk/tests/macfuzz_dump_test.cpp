// The dump for restore and compare fed mutated replies of the fake client: never a
// fault; a reply that breaks the exchange shows as an error; a dump that answers
// success has had every file answered once. KESTRUM_MACFUZZ_SEED and
// KESTRUM_MACFUZZ_CASES set the seed and the cases (macfuzz_seed.h).
#include <set>
#include <string>
#include <vector>

#include "hfsdisk/tests/macfuzz.h"
#include "hfsdisk/tests/macvdump_fixture.h"

namespace {

// Runs random files and folder calls through a dump while the fake client's replies are mutated,
// then compares the volume's answers with what was done to those replies. One generator per case
// draws sizes, calls and mutations. Each file is begun, fed in chunks and closed; after the last,
// the dump is flushed and stopped. Error answers collect in a per-case record and the sink's files
// in a shared list, and the closing checks weigh both against the mutation record.
const ReplyShape kDumpShape = {{{"DFRt"_fc, sizeof(MacFileData)},
                                {"DFDr"_fc, sizeof(RFDirResult)},
                                {"DuRt"_fc, 2},
                                {"NInf"_fc, sizeof(MacDirInfo)},
                                {"DFIn"_fc, sizeof(RFDumpInfo)},
                                {"LoHs"_fc, 0},
                                {"SAcc"_fc, sizeof(MacAccessInfo)},
                                {"MapN"_fc, sizeof(MacPrivInfo)}},
                               {0, 4, 8, 20, 24, 28},
                               {"DFRt"_fc}};

class MacDumpFuzz : public MacVDumpTest {
 protected:
  struct Run {
    std::vector<std::string> calls;  // each call that answered an error, with its answer
    bool broke = false;              // some answer was -511
    // The -511 flag is updated before the cap of eight texts applies, so a late broken reply still
    // counts.
    void Saw(const char* what, intptr_t r) {
      if (r == 0) return;
      broke = broke || r == kMacShortReply;
      if (calls.size() < 8) calls.push_back(std::string(what) + " " + std::to_string(r));
    }
  };

  // Sends one random folder call between files. Only its answer is kept; the ids and nodes it
  // fills in are not checked.
  void FolderStep(Rng& r, Run* run) {
    const TString name(u"Docs");
    uint64_t id = 0;
    int32_t word = 0;
    MacFsNode node;
    switch (Pick(r, 7)) {
      case 0: run->Saw("VDDF", v->send("VDDF"_fc, 100, 0, &name, &id)); break;
      case 1: run->Saw("VDDN", v->send("VDDN"_fc, 100, 0, &name, &id, &word)); break;
      case 2: run->Saw("VDDU", v->send("VDDU"_fc, 100, 0, &name, &id, &word)); break;
      case 3: run->Saw("VDDC", v->send("VDDC"_fc, 0x1234, 0)); break;
      case 4:
        node.node.dir.nodeId = 300;
        node.node.dir.attributes = macwire::kAttrFolder;
        run->Saw("VDDS", v->send("VDDS"_fc, 0, 0, &node, 1));
        break;
      case 5: run->Saw("VDDI", v->send("VDDI"_fc, 300, 0, &node)); break;
      default: {
        MacFsItem source = FileRec(6, u"Copy me", 200);
        node.reference = 300;
        run->Saw("VuFi", v->send("VuFi"_fc, &source, &node));
        break;
      }
    }
  }

  FuzzTally tally;
  void RunCase(uint64_t seed) {
    Rng r(seed);
    Mutations mut;
    // These outlive a case, so they are reset first: a case run alone must start as it does in a
    // full run.
    M() = Model{};
    A() = Answers{};
    W().sent.clear();
    const intptr_t modes[] = {0, 1, -1};
    const intptr_t mode = modes[Pick(r, 3)];
    M().answerEarly = Chance(r, 10);
    const uint32_t percent = 5 + Pick(r, 35);
    W().model = [&r, &mut, percent](TranData& t, uint32_t tag, const Bytes& body) {
      // Only frames this reply adds are mutated; those still queued had their draw when they came.
      const size_t before = t.frames.size();
      DumpModel(t, tag, body);
      // The shape does not list tag 0, so a frame retagged as raw data, or stray bytes put before
      // one, is noted as fatal.
      MutateFrames(r, t.frames, before, kDumpShape, percent, &mut);
    };
    Run run;
    ASSERT_EQ(v->send("VDmp"_fc, sink, mode), 0);
    const int files = int(1 + Pick(r, 4));
    int started = 0;  // files the volume took
    for (int i = 0; i < files; ++i) {
      const std::u16string name = u"f" + std::u16string(1, char16_t(u'0' + i));
      if (Chance(r, 10)) M().result[std::string(name.begin(), name.end())] = Chance(r, 50) ? -43 : -44;
      const Image im = FileImage(Fill(Pick(r, Chance(r, 10) ? 20000 : 400), uint8_t(i)),
                                 Fill(Pick(r, 400), uint8_t(i + 9)), !Chance(r, 5));
      MacFsItem f = FileRec(10 + i, name.c_str());
      MacFsNode info;
      f.position = 0;
      const intptr_t begun = mode == 0 ? v->send("VDRt"_fc, &f, &info) : v->send("VDEq"_fc, &f);
      run.Saw("VDRt", begun);
      // A refused file is not counted here, though its data and close are still sent.
      started += begun == 0;
      const size_t step = 1 + Pick(r, 5000);
      // With a 376-byte image and a step of 150, the calls carry 150, 150 and 76 bytes at
      // positions 0, 150 and 300, so a chunk may split a header.
      for (size_t at = 0; at < im.bytes.size(); at += step) {
        f.position = uint64_t(at);
        const int32_t n = int32_t(std::min(step, im.bytes.size() - at));
        run.Saw("VDDa", v->send("VDDa"_fc, &f, im.bytes.data() + at, n));
      }
      f.position = uint64_t(im.bytes.size());
      run.Saw("VDCl", v->send("VDCl"_fc, &f));
      if (mode == 0 && Chance(r, 40)) FolderStep(r, &run);
    }
    const intptr_t flushed = v->send("VDFh"_fc, 0);
    run.Saw("VDFh 0", flushed);
    const intptr_t stopped = v->send("VDFh"_fc, 1);
    run.Saw("VDFh 1", stopped);
    v->send("VDmp"_fc, nullptr, 0);
    // The mutating model refers to this call's generator and mutation record, so it is replaced
    // before they go out of scope.
    W().model = DumpModel;
    std::string seen;
    for (const std::string& c : run.calls) seen += c + "; ";
    SCOPED_TRACE(FuzzRepeat(seed) + ": " + mut.Text() + " answers: " + seen);
    // Each file answered at most once, and only files sent.
    std::set<uint32_t> keys;
    for (const VMacFileData& f : A().files) EXPECT_TRUE(keys.insert(f.fileKey).second) << f.fileKey;
    EXPECT_LE(A().files.size(), size_t(files));
    // A dump that answers success has every file it took answered.
    if (flushed == 0 && stopped == 0) {
      // The sink lists a file whatever its result, so one reported with -43 counts as answered.
      EXPECT_EQ(A().files.size(), size_t(started)) << "a file went unanswered, yet the dump succeeded";
    }
    tally.Add(mut.applied > 0, mut.MustFail(), run.broke || flushed != 0 || stopped != 0);
    if (mut.MustFail()) {
      // From the file and folder calls only -511 satisfies this; from the two VDFh calls, any
      // nonzero answer does.
      EXPECT_TRUE(run.broke || flushed != 0 || stopped != 0) << "no error for a broken exchange";
    }
  }
};

TEST_F(MacDumpFuzz, MutatedRepliesAreRefusedAndNoFileIsLostSilently) {
  const uint64_t seed = FuzzSeed();
  const int cases = FuzzCases(3000);
  // Stops at the first failing case. From the default seed 33701, case 5 runs with 33706, the
  // number its failure text gives for repeating it alone.
  for (int c = 0; c < cases && !HasFailure(); ++c) RunCase(seed + uint64_t(c));
  tally.Print("dump", seed);
}

}  // namespace
