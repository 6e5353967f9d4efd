// SHA-256 of a byte stream, for comparing generated and restored trees.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

class Sha256 {
 public:
  Sha256();
  // Adds n more bytes.
  void Add(const void* data, size_t n);
  // The digest of everything added; the object is spent afterwards.
  std::array<uint8_t, 32> Finish();

 private:
  void Block(const uint8_t* p);
  uint32_t h_[8];
  uint8_t buf_[64];
  size_t fill_ = 0;
  uint64_t length_ = 0;  // bytes added
};

// The digest as 64 lowercase hex digits.
std::string HexDigest(const std::array<uint8_t, 32>& d);

}  // namespace bench
