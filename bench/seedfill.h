// Seeded bytes for the generated trees: one splitmix64 sequence and integer
// arithmetic only, so a seed gives the same bytes on any machine.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace bench {

struct Rng {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Below n (n > 0).
  uint64_t Below(uint64_t n) { return Next() % n; }
};

// What a file's bytes look like.
enum class Fill { kText, kRandom, kRepeat, kZero };

// Fills out with the next n bytes of kind fill. Text and random bytes come
// from rng; repeated and zero bytes depend only on offset, the bytes' place
// in the file.
void FillBytes(Rng* rng, Fill fill, uint64_t offset, char* out, size_t n);

// Writes all n bytes at off: 0 or the errno.
int WriteAll(int fd, const char* p, size_t n, off_t off);

}  // namespace bench
