// Speed of the two candidate check values over 1 GiB in memory: XXH3-64 (as the
// file check value computes it, in pipe-sized pieces) and CRC-32C with the
// processor's instruction, one stream and three interleaved. Built on demand:
//   cmake --build <build> --target check_bench && <build>/bin/check_bench [MiB [rounds]]
#include <nmmintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mover/filecheck.h"

namespace {

__attribute__((target("sse4.2"))) uint32_t Crc32c(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = ~crc;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
  }
  for (; n; ++p, --n) c = _mm_crc32_u8(uint32_t(c), *p);
  return ~uint32_t(c);
}

// Three independent lanes over thirds of the block hide the instruction's latency
// (their values are not combined here: the speed is what is measured).
__attribute__((target("sse4.2"))) uint32_t Crc32c3(const uint8_t* p, size_t n) {
  const size_t third = n / 24 * 8;
  uint64_t a = ~0u, b = ~0u, c = ~0u;
  for (size_t i = 0; i < third; i += 8) {
    uint64_t x, y, z;
    std::memcpy(&x, p + i, 8);
    std::memcpy(&y, p + third + i, 8);
    std::memcpy(&z, p + 2 * third + i, 8);
    a = _mm_crc32_u64(a, x);
    b = _mm_crc32_u64(b, y);
    c = _mm_crc32_u64(c, z);
  }
  return uint32_t(a ^ b ^ c) ^ Crc32c(0, p + 3 * third, n - 3 * third);
}

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? size_t(std::atoi(argv[1])) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<uint8_t> data(mib << 20);
  uint32_t x = 1;
  for (auto& c : data) c = uint8_t((x = x * 1103515245 + 12345) >> 16);
  constexpr size_t kPiece = 65536;  // what a pipe hands on at a time
  double best[3] = {1e9, 1e9, 1e9};
  uint64_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t = std::chrono::steady_clock::now();
    CheckHash h;
    for (size_t at = 0; at < data.size(); at += kPiece) h.Update(data.data() + at, std::min(kPiece, data.size() - at));
    sink += h.Value();
    best[0] = std::min(best[0], Seconds(t));
    t = std::chrono::steady_clock::now();
    uint32_t crc = 0;
    for (size_t at = 0; at < data.size(); at += kPiece) crc = Crc32c(crc, data.data() + at, std::min(kPiece, data.size() - at));
    sink += crc;
    best[1] = std::min(best[1], Seconds(t));
    t = std::chrono::steady_clock::now();
    for (size_t at = 0; at < data.size(); at += kPiece) sink += Crc32c3(data.data() + at, std::min(kPiece, data.size() - at));
    best[2] = std::min(best[2], Seconds(t));
  }
  const double gib = double(data.size()) / double(1u << 30);
  std::printf("%zu MiB, best of %d rounds (%llx)\n", mib, rounds, static_cast<unsigned long long>(sink & 0xF));
  std::printf("XXH3-64                 %.3f s  %.2f GiB/s\n", best[0], gib / best[0]);
  std::printf("CRC-32C, one stream     %.3f s  %.2f GiB/s\n", best[1], gib / best[1]);
  std::printf("CRC-32C, three streams  %.3f s  %.2f GiB/s\n", best[2], gib / best[2]);
  return 0;
}
