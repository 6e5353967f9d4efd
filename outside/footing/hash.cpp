// Block hashes and the CRC-32 that guards chunk files.
#include <array>

#include "internal.h"

namespace {

// Table 0 is the byte-at-a-time CRC table; table k gives the CRC of a byte followed
// by k zero bytes, so that eight bytes are folded in one step.
using Tables = std::array<std::array<uint32_t, 256>, 8>;
constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (size_t k = 1; k < 8; ++k)
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8);
  return t;
}

constexpr Tables kTables = MakeTables();

}  // namespace

uint32_t Crc32Update(uint32_t crc, const void* p, size_t n) {
  auto* b = static_cast<const unsigned char*>(p);
  crc = ~crc;
  for (; n >= 8; n -= 8, b += 8) {
    const uint32_t lo = crc ^ (uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
    crc = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
          kTables[4][lo >> 24] ^ kTables[3][b[4]] ^ kTables[2][b[5]] ^ kTables[1][b[6]] ^ kTables[0][b[7]];
  }
  for (; n > 0; --n, ++b) crc = kTables[0][(crc ^ *b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint32_t HashBlock(const void* p, size_t n) { return p ? Crc32Update(0, p, n) : 0; }
