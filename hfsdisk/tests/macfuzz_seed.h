// The seed and count of the Mac volume harness's cases (macfuzz_*_test.cpp). Each case
// draws from its own generator, seeded with the run's seed plus the case's number, so
// one case runs again alone with
//   KESTRUM_MACFUZZ_SEED=<seed + case> KESTRUM_MACFUZZ_CASES=1
// KESTRUM_MACFUZZ_SEED sets the run's seed, KESTRUM_MACFUZZ_CASES the cases of each
// handler (for long runs).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>

namespace {

constexpr uint64_t kFuzzSeed = 0x83A5;

uint64_t FuzzEnv(const char* name, uint64_t fallback) {
  const char* s = std::getenv(name);
  return s && *s ? std::strtoull(s, nullptr, 0) : fallback;
}
uint64_t FuzzSeed() { return FuzzEnv("KESTRUM_MACFUZZ_SEED", kFuzzSeed); }
int FuzzCases(int fallback) { return int(FuzzEnv("KESTRUM_MACFUZZ_CASES", uint64_t(fallback))); }
// The line a failure prints: how to run its case alone.
std::string FuzzRepeat(uint64_t seed) {
  return "repeat with KESTRUM_MACFUZZ_SEED=" + std::to_string(seed) + " KESTRUM_MACFUZZ_CASES=1";
}

using Rng = std::mt19937_64;
inline uint32_t Pick(Rng& r, uint32_t n) { return n ? uint32_t(r() % n) : 0; }
inline bool Chance(Rng& r, uint32_t percent) { return Pick(r, 100) < percent; }

// Big-endian words at the edges of what a field holds.
uint32_t EdgeWord(Rng& r, uint32_t near) {
  const uint32_t picks[] = {0, 1, 2, 0x7F, 0xFF, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                            near - 1, near, near + 1, uint32_t(r())};
  return picks[Pick(r, uint32_t(std::size(picks)))];
}

// What a harness saw over its cases, printed at its end.
struct FuzzTally {
  int cases = 0, mutated = 0, mustFail = 0, errors = 0;
  void Add(bool wasMutated, bool wasMustFail, bool answeredError) {
    ++cases;
    mutated += wasMutated;
    mustFail += wasMustFail;
    errors += answeredError;
  }
  void Print(const char* what, uint64_t seed) const {
    std::printf("%s: seed %llu, %d cases, %d mutated, %d breaking the exchange, %d answered an error\n", what,
                static_cast<unsigned long long>(seed), cases, mutated, mustFail, errors);
  }
};

}  // namespace
