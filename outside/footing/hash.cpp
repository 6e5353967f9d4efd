// Block hashes and the CRC-32 that guards chunk files.
#include <array>

#include "internal.h"

namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t Crc32Update(uint32_t crc, const void* p, size_t n) {
  auto* b = static_cast<const unsigned char*>(p);
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = kTable[(crc ^ b[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint32_t HashBlock(const void* p, size_t n) { return p ? Crc32Update(0, p, n) : 0; }
