// Where frames end in a byte stream of 16-byte headers (body length at offset
// 12) and bodies, whatever pieces the stream arrives in: the relay passes many
// frames in one piece and still knows when it stands between two.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hostio/endian.h"

struct ClFrameCut {
  static constexpr size_t kHeader = 16;

  // True between two frames (none begun).
  bool AtBoundary() const { return have == 0 && left == 0; }
  // The bytes up to the end of the part being passed: the rest of the header
  // while it is incomplete, else the rest of the body (0 at a boundary).
  uint64_t ToPartEnd() const { return have < kHeader ? (have ? kHeader - have : 0) : left; }
  // Takes count more bytes of the stream.
  void Pass(const uint8_t* bytes, size_t count) {
    while (count > 0) {
      if (have < kHeader) {
        const size_t n = count < kHeader - have ? count : kHeader - have;
        for (size_t i = 0; i < n; ++i) header[have + i] = bytes[i];
        have += n;
        bytes += n;
        count -= n;
        if (have == kHeader) {
          left = hostio::GetLE32(header + 12);
          if (left == 0) have = 0;
        }
      } else {
        const size_t n = count < left ? count : size_t(left);
        left -= n;
        bytes += n;
        count -= n;
        if (left == 0) have = 0;
      }
    }
  }
  void Reset() { have = 0, left = 0; }

  uint8_t header[kHeader] = {};
  size_t have = 0;    // bytes of the current header taken (kHeader: in its body)
  uint64_t left = 0;  // body bytes still to come
};
