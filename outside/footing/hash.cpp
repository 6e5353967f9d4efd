// Block hashes and the CRC-32 that guards chunk files.
#include <array>
#include <cstring>

#include "internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define FOOTING_CRC_FOLDING 1
#endif

namespace {

// Table 0 is the byte-at-a-time table of the reflected polynomial; table k gives the
// CRC of a byte followed by k zero bytes, so that eight bytes are folded in one step.
using Tables = std::array<std::array<uint32_t, 256>, 8>;
constexpr Tables MakeTables(uint32_t poly) {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? poly ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (size_t k = 1; k < 8; ++k)
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8);
  return t;
}

constexpr Tables kTables = MakeTables(0xEDB88320u);   // CRC-32
constexpr Tables kTablesC = MakeTables(0x82F63B78u);  // CRC-32C

// The running register (not inverted) after n more bytes, eight at a time.
uint32_t TableRun(const Tables& t, uint32_t crc, const unsigned char* b, size_t n) {
  for (; n >= 8; n -= 8, b += 8) {
    const uint32_t lo = crc ^ (uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][b[4]] ^
          t[2][b[5]] ^ t[1][b[6]] ^ t[0][b[7]];
  }
  for (; n > 0; --n, ++b) crc = t[0][(crc ^ *b) & 0xFF] ^ (crc >> 8);
  return crc;
}

#ifdef FOOTING_CRC_FOLDING

// Below this many bytes the tables are quicker than setting up the folds.
constexpr size_t kFoldMin = 64;

// Folding constants for the reflected polynomial: x^(4*128+32), x^(4*128-32) mod P
// (four lanes of 16 bytes), x^(128+32), x^(128-32) mod P (one lane), x^64 mod P,
// and for the Barrett reduction P itself and floor(x^64 / P), all bit-reflected
// and shifted left by one.
alignas(16) constexpr uint64_t kFold4[2] = {0x0154442BD4, 0x01C6E41596};
alignas(16) constexpr uint64_t kFold1[2] = {0x01751997D0, 0x00CCAA009E};
alignas(16) constexpr uint64_t kFold64[2] = {0x0163CD6124, 0};
alignas(16) constexpr uint64_t kBarrett[2] = {0x01DB710641, 0x01F7011641};

// The running register after n bytes (n >= kFoldMin, a multiple of 16): four
// 128-bit lanes folded 64 bytes at a time, then into one lane, then reduced.
#define FOOTING_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))
FOOTING_FOLD_TARGET inline __m128i Load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
// x carried 128 bits further (k: the pair of constants for the distance), plus next.
FOOTING_FOLD_TARGET inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

FOOTING_FOLD_TARGET uint32_t FoldRun(uint32_t crc, const unsigned char* b, size_t n) {
  __m128i x1 = _mm_xor_si128(Load(b), _mm_cvtsi32_si128(int(crc)));
  __m128i x2 = Load(b + 16), x3 = Load(b + 32), x4 = Load(b + 48);
  b += 64;
  n -= 64;
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold4));
  for (; n >= 64; n -= 64, b += 64) {
    x1 = Fold(x1, k, Load(b));
    x2 = Fold(x2, k, Load(b + 16));
    x3 = Fold(x3, k, Load(b + 32));
    x4 = Fold(x4, k, Load(b + 48));
  }
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold1));
  x1 = Fold(x1, k, x2);
  x1 = Fold(x1, k, x3);
  x1 = Fold(x1, k, x4);
  for (; n >= 16; n -= 16, b += 16) x1 = Fold(x1, k, Load(b));

  // 128 bits to 64, then 64 to the 32-bit remainder.
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
  __m128i x = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k, 0x10));
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kFold64));
  x = _mm_xor_si128(_mm_srli_si128(x, 4), _mm_clmulepi64_si128(_mm_and_si128(x, low32), k, 0x00));
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(kBarrett));
  __m128i t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k, 0x10), low32);
  t = _mm_clmulepi64_si128(t, k, 0x00);
  return uint32_t(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

uint32_t FoldedUpdate(uint32_t crc, const void* p, size_t n) {
  auto* b = static_cast<const unsigned char*>(p);
  crc = ~crc;
  if (n >= kFoldMin) {
    const size_t folded = n & ~size_t(15);
    crc = FoldRun(crc, b, folded);
    b += folded;
    n -= folded;
  }
  return ~TableRun(kTables, crc, b, n);
}

bool CanFold() { return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"); }

#else

bool CanFold() { return false; }
uint32_t FoldedUpdate(uint32_t crc, const void*, size_t) { return crc; }

#endif

}  // namespace

uint32_t Crc32UpdateTables(uint32_t crc, const void* p, size_t n) {
  return ~TableRun(kTables, ~crc, static_cast<const unsigned char*>(p), n);
}

Crc32Fn Crc32Folding() { return CanFold() ? FoldedUpdate : nullptr; }

uint32_t Crc32Update(uint32_t crc, const void* p, size_t n) {
  static const Crc32Fn folding = Crc32Folding();
  static const Crc32Fn chosen = folding ? folding : Crc32UpdateTables;
  return chosen(crc, p, n);
}

uint32_t HashBlock(const void* p, size_t n) { return p ? Crc32Update(0, p, n) : 0; }

// ---- CRC-32C (Castagnoli, reflected 0x82F63B78) ----

namespace {

#if defined(__x86_64__)
uint64_t Load8(const unsigned char* b) {
  uint64_t v;
  std::memcpy(&v, b, 8);
  return v;
}

// The crc32 instruction takes three cycles and starts one a cycle: a long run goes as
// three interleaved streams over neighbouring pieces, joined by shifting the earlier
// ones' registers over the later pieces' length (the register's update by zero bytes
// is linear, so a table per register byte gives it).
constexpr size_t kLongPiece = 8192, kShortPiece = 256;
using ShiftTables = std::array<std::array<uint32_t, 256>, 4>;

// The tables that move a register over len zero bytes (len a multiple of 8).
__attribute__((target("sse4.2"))) ShiftTables MakeShift(size_t len) {
  uint32_t bit[32];
  for (int j = 0; j < 32; ++j) {
    uint64_t c = uint32_t(1) << j;
    for (size_t k = 0; k < len; k += 8) c = _mm_crc32_u64(c, 0);
    bit[j] = uint32_t(c);
  }
  ShiftTables t{};
  for (int k = 0; k < 4; ++k)
    for (uint32_t i = 0; i < 256; ++i)
      for (int j = 0; j < 8; ++j)
        if (i >> j & 1) t[size_t(k)][i] ^= bit[8 * k + j];
  return t;
}

uint32_t Shift(const ShiftTables& t, uint32_t c) {
  return t[0][c & 0xFF] ^ t[1][(c >> 8) & 0xFF] ^ t[2][(c >> 16) & 0xFF] ^ t[3][c >> 24];
}

// Runs of three pieces of len bytes while they last: the register after them.
__attribute__((target("sse4.2"))) uint64_t ThreeWay(uint64_t c0, const unsigned char** at, size_t* n, size_t len,
                                                    const ShiftTables& shift) {
  const unsigned char* b = *at;
  for (; *n >= 3 * len; *n -= 3 * len, b += 3 * len) {
    uint64_t c1 = 0, c2 = 0;
    for (size_t i = 0; i < len; i += 8) {
      c0 = _mm_crc32_u64(c0, Load8(b + i));
      c1 = _mm_crc32_u64(c1, Load8(b + len + i));
      c2 = _mm_crc32_u64(c2, Load8(b + 2 * len + i));
    }
    c0 = Shift(shift, uint32_t(c0)) ^ c1;
    c0 = Shift(shift, uint32_t(c0)) ^ c2;
  }
  *at = b;
  return c0;
}

// The processor's crc32 instruction, eight bytes a step.
__attribute__((target("sse4.2"))) uint32_t HardwareUpdateC(uint32_t crc, const void* p, size_t n) {
  static const ShiftTables longShift = MakeShift(kLongPiece), shortShift = MakeShift(kShortPiece);
  auto* b = static_cast<const unsigned char*>(p);
  uint64_t c = ~crc;
  c = ThreeWay(c, &b, &n, kLongPiece, longShift);
  c = ThreeWay(c, &b, &n, kShortPiece, shortShift);
  for (; n >= 8; n -= 8, b += 8) c = _mm_crc32_u64(c, Load8(b));
  uint32_t c32 = uint32_t(c);
  for (; n > 0; --n, ++b) c32 = _mm_crc32_u8(c32, *b);
  return ~c32;
}
bool HasCrc32c() { return __builtin_cpu_supports("sse4.2"); }
#else
uint32_t HardwareUpdateC(uint32_t crc, const void*, size_t) { return crc; }
bool HasCrc32c() { return false; }
#endif

}  // namespace

uint32_t Crc32cUpdateTables(uint32_t crc, const void* p, size_t n) {
  return ~TableRun(kTablesC, ~crc, static_cast<const unsigned char*>(p), n);
}

Crc32Fn Crc32cHardware() { return HasCrc32c() ? HardwareUpdateC : nullptr; }

uint32_t Crc32cUpdate(uint32_t crc, const void* p, size_t n) {
  static const Crc32Fn hardware = Crc32cHardware();
  static const Crc32Fn chosen = hardware ? hardware : Crc32cUpdateTables;
  return chosen(crc, p, n);
}
