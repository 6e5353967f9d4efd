// The Mac volume state file "KstPriv.Dat" restored from seeded mutations: of its stored
// value (bytes flipped, words of its elements set to small or extreme numbers, cut
// short) and of the file's own bytes. Each restore answers 0, or a code it reports once
// with the text of a state that could not be restored, and stops the execution with.
// KESTRUM_MACFUZZ_SEED and KESTRUM_MACFUZZ_CASES set the seed and the cases
// (macfuzz_seed.h).
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hfsdisk/tests/macfuzz_seed.h"
#include "hfsdisk/tests/macstate_fixture.h"

namespace {

class MacStateFuzz : public MacStateDamageTest {
 protected:
  // The answer of a restore checked: 0 unreported, else reported once and stopped.
  void ExpectReported(intptr_t r) {
    if (r == 0) {
      EXPECT_TRUE(W().errors.empty());
      return;
    }
    EXPECT_LT(r, 0);
    ASSERT_EQ(W().errors.size(), 1u);
    EXPECT_NE(W().errors[0].find("could not be restored"), std::string::npos) << W().errors[0];
    EXPECT_EQ(W().stops, std::vector<intptr_t>{r});
  }
};

// Mutations of the stored value.
TEST_F(MacStateFuzz, MutatedValuesNeverCrashAndEachFailureIsReported) {
  const uint64_t seed = FuzzSeed();
  const int cases = FuzzCases(3000);
  int failed = 0;
  for (int c = 0; c < cases && !HasFailure(); ++c) {
    // The store keeps each value written until it is saved: a fresh file now and then.
    if (c && c % 250 == 0) {
      TearDown();
      SetUp();
    }
    Rng rng(seed + uint64_t(c));
    SCOPED_TRACE(FuzzRepeat(seed + uint64_t(c)));
    TMemory m;
    Copy(&m);
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      auto* bytes = static_cast<uint8_t*>(m.MemPtr());
      const size_t n = m.GetSize();
      switch (rng() % 5) {
        case 0:  // one byte flipped
          bytes[rng() % n] ^= uint8_t(1u << (rng() % 8));
          break;
        case 1:  // a word of an element set to a small or extreme number
        case 2: {
          const auto el = int32_t(1 + rng() % 13);
          uint32_t size = 0;
          auto* p = static_cast<uint8_t*>(ElementSpace(&m).LmGet(el, &size));
          if (!p || size < 4) break;
          const uint32_t at = uint32_t(rng() % (size / 4)) * 4;
          const uint32_t picks[] = {0, 1, 2, 13, 14, 200, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, uint32_t(rng())};
          PutLE32(p + at, picks[rng() % std::size(picks)]);
          break;
        }
        case 3: {  // stretched with stray bytes
          const size_t more = 1 + rng() % 64;
          m.SetSize(n + more);
          auto* grown = static_cast<uint8_t*>(m.MemPtr());
          for (size_t k = 0; k < more; ++k) grown[n + k] = uint8_t(rng());
          break;
        }
        default:  // cut short
          m.SetSize(1 + rng() % n);
          break;
      }
    }
    // What the stand-ins heard is not kept from case to case.
    W().set.clear();
    W().written.clear();
    W().dumps.clear();
    W().asked.clear();
    const intptr_t r = RestoreFrom(&m);
    failed += r != 0;
    ExpectReported(r);
  }
  std::printf("state values: seed %llu, %d cases, %d failed with a report\n", static_cast<unsigned long long>(seed),
              cases, failed);
  if (cases >= 1000) {
    EXPECT_GT(failed, cases / 15);
  }
}

// Mutations of the file's bytes: the file does not open, or its restore answers as above.
TEST_F(MacStateFuzz, MutatedFilesNeverCrashAndEachFailureIsReported) {
  Bytes file;
  {
    std::ifstream in(dir + "/KstPriv.Dat", std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(file.size(), 100u);
  const std::string path = dir + "/Mutated.Dat";
  const TFileLoc loc(TString::FromUtf8(path));
  const uint64_t seed = FuzzSeed() ^ 0x5151;
  const int cases = FuzzCases(3000) / 3;
  int opened = 0, failed = 0;
  for (int c = 0; c < cases && !HasFailure(); ++c) {
    Rng rng(seed + uint64_t(c));
    SCOPED_TRACE(FuzzRepeat(FuzzSeed() + uint64_t(c)));
    Bytes b = file;
    for (int e = 1 + int(rng() % 4); e; --e) {
      switch (rng() % 4) {
        case 0:
        case 1:
          b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
          break;
        case 2: {
          const size_t at = rng() % (b.size() - 3);
          const uint32_t v = EdgeWord(rng, 0);
          for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
          break;
        }
        default:
          b.resize(1 + rng() % b.size());
          break;
      }
    }
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    ModuleData* s = MacStateNew();
    ASSERT_NE(s, nullptr);
    W().set.clear();
    W().written.clear();
    W().dumps.clear();
    W().asked.clear();
    W().errors.clear();
    W().stops.clear();
    const intptr_t openAnswer = s->send("SFiO"_fc, &loc);
    if (openAnswer == 0) {
      const MacStateRestore q = Record();
      const intptr_t r = s->send("MSRe"_fc, &q);
      ++opened;
      failed += r != 0;
      ExpectReported(r);
    } else {
      EXPECT_LT(openAnswer, 0);
    }
    s->send("Dspo"_fc);
  }
  std::printf("state files: seed %llu, %d cases, %d opened, %d of those failed with a report\n",
              static_cast<unsigned long long>(seed), cases, opened, failed);
}

}  // namespace
