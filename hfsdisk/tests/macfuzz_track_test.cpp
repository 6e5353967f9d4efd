// The Mac client tracker fed mutated replies of the fake client's volume service
// (volume list, volume information, folder information, volume search): never a
// fault; a reply shorter than its record, a list that is no whole number of items or
// an error result answers an error. KESTRUM_MACFUZZ_SEED and KESTRUM_MACFUZZ_CASES
// set the seed and the cases (macfuzz_seed.h).
#include <string>
#include <vector>

#include "hfsdisk/tests/macfuzz.h"

namespace {

// The record each command's reply must hold at least (the list: whole items).
size_t RecordOf(uint32_t command) {
  switch (command) {
    case "VGet"_fc: return sizeof(RFVolInfo);
    case "DInf"_fc: return sizeof(MacDirInfo);
    case "VFnd"_fc: return sizeof(RFVolItem);
    default: return sizeof(RFVolItem);
  }
}

class MacTrackFuzz : public MacVolumeTest {
 protected:
  FuzzTally tally;

  // Mutates one reply of command; notes whether the answer must be an error.
  static void MutateReply(Rng& r, uint32_t command, std::vector<uint8_t>* reply, int32_t* result, Mutations* m) {
    const std::string was = TagText(command);
    const size_t record = RecordOf(command);
    switch (Pick(r, 6)) {
      case 0:
        if (reply->empty()) break;
        for (uint32_t k = 1 + Pick(r, 3); k; --k) (*reply)[Pick(r, uint32_t(reply->size()))] ^= uint8_t(1u << Pick(r, 8));
        m->Note(was + " flipped", false);
        break;
      case 1: {
        if (reply->empty()) break;
        const size_t n = Pick(r, uint32_t(reply->size()));
        reply->resize(n);
        // A list cut to no whole number of items; a record cut short. A list of
        // fewer items is a list.
        m->Note(was + " cut to " + std::to_string(n), command == "VLst"_fc ? n % record != 0 : n < record);
        break;
      }
      case 2: {
        const size_t n = 1 + Pick(r, Chance(r, 10) ? 40000 : 40);
        for (size_t k = 0; k < n; ++k) reply->push_back(uint8_t(r()));
        const size_t kept = std::min(reply->size(), size_t(kMacReceiveRoom));
        m->Note(was + " stretched by " + std::to_string(n), command == "VLst"_fc && kept % record != 0);
        break;
      }
      case 3: {
        if (reply->size() < 4) break;
        const size_t at = Pick(r, uint32_t(reply->size() / 4)) * 4;
        const uint32_t v = EdgeWord(r, hostio::GetBE32(reply->data() + at));
        hostio::PutBE32(reply->data() + at, v);
        m->Note(was + " +" + std::to_string(at) + "=" + std::to_string(v), false);
        break;
      }
      case 4: {
        const int32_t codes[] = {-35, -43, -120, -5000, kMacShortReply};
        *result = codes[Pick(r, uint32_t(std::size(codes)))];
        m->Note(was + " result " + std::to_string(*result), true);
        break;
      }
      default:
        reply->clear();
        m->Note(was + " without reply", command != "VLst"_fc);
        break;
    }
  }

  // The records as the client, unmutated, tells them again: a mutated reply of an
  // earlier case may have changed what a record holds.
  void Refresh() {
    ModuleData* t = Tracker();
    ASSERT_NE(t, nullptr);
    W().nowMs += kMacListMs;
    t->send("Task"_fc, 0);
    t->send("Dspo"_fc);
    hd = Records()["Macintosh HD"];
    ASSERT_GT(hd, 0);
  }

  void RunCase(uint64_t seed) {
    Rng r(seed);
    Mutations mut;
    Refresh();
    const uint32_t op = Pick(r, 6);
    const uint32_t percent = 30 + Pick(r, 70);
    std::vector<uint32_t> armed;  // the commands whose replies are mutated
    ModuleData* v = op == 0 || op == 1 || op == 5 ? Open(hd) : nullptr;
    if ((op == 0 || op == 1 || op == 5) && !v) {
      ADD_FAILURE() << "the volume did not open";
      return;
    }
    W().mutate = [&](uint32_t command, std::vector<uint8_t>* reply, int32_t* result) {
      if (std::find(armed.begin(), armed.end(), command) == armed.end() || !Chance(r, percent)) return;
      MutateReply(r, command, reply, result, &mut);
    };
    intptr_t answer = 0;
    std::string what;
    switch (op) {
      case 0: {
        what = "volume information";
        armed = {"VGet"_fc};
        HfsDiskInfo info;
        answer = v->send("VGIn"_fc, &info);
        break;
      }
      case 1: {
        what = "folder information";
        armed = {"DInf"_fc};
        VMacDirInfo dir;
        answer = v->send("VDGI"_fc, uint32_t(100 + Pick(r, 2)), 0, &dir);
        break;
      }
      case 2: {
        what = "open";
        armed = {"VFnd"_fc, "VGet"_fc};
        intptr_t rr = 0;
        v = Open(hd, -1, &rr);
        answer = rr;
        if ((rr == 0) != (v != nullptr)) ADD_FAILURE() << "an open answered " << rr << " with a volume " << v;
        break;
      }
      case 3: {
        what = "volume list";
        ModuleData* t = Tracker();
        if (!t) break;
        armed = {"VLst"_fc};
        W().nowMs += kMacListMs;
        answer = t->send("Task"_fc, 0);
        Records();
        t->send("Dspo"_fc);
        break;
      }
      case 4: {
        what = "sub-volume";
        armed = {"DInf"_fc, "VFnd"_fc, "VGet"_fc};
        const size_t before = Records().size();
        const auto sub = int32_t(ctl->send("VpSC"_fc, hd, 100));
        answer = sub > 0 ? 0 : -1;
        if (sub <= 0) {
          EXPECT_EQ(Records().size(), before) << "a sub-volume that failed left a record";
        }
        break;
      }
      default: {
        what = "path";
        armed = {"DInf"_fc, "VGet"_fc};
        TString path;
        answer = v->send("VGPN"_fc, 101, 0, &path, 0);
        if (answer != 0) {
          EXPECT_EQ(path.Str(), u"");
        }
        break;
      }
    }
    W().mutate = nullptr;
    if (v) ctl->send("PInC"_fc, hd);
    SCOPED_TRACE(FuzzRepeat(seed) + ": " + what + ": " + mut.Text() + " answer " + std::to_string(answer));
    tally.Add(mut.applied > 0, mut.MustFail(), answer != 0);
    EXPECT_LE(answer, 0);
    if (mut.MustFail()) {
      EXPECT_NE(answer, 0) << "no error for a broken reply";
    }
    if (mut.applied == 0) {
      EXPECT_EQ(answer, 0);
    }
    EXPECT_EQ(W().reserved, 0);
  }
};

TEST_F(MacTrackFuzz, MutatedVolumeRepliesAnswerAnError) {
  const uint64_t seed = FuzzSeed();
  const int cases = FuzzCases(3000);
  for (int c = 0; c < cases && !HasFailure(); ++c) {
    // Records that mutated replies made pile up: a fresh store now and then.
    if (c && c % 250 == 0) {
      TearDown();
      SetUp();
    }
    RunCase(seed + uint64_t(c));
  }
  tally.Print("tracker", seed);
}

}  // namespace
