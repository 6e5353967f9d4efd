// Compression of a memory's bytes in place (MemComp) and its undoing (MemExpand): a
// plain LZ form with a 64 KB window, described in CHUNKFILE.md.
#include <cstring>
#include <vector>

#include "internal.h"

namespace {

// Packs a memory's bytes in place and unpacks them again. The packed form is the plain size in
// eight bytes, then groups of one control byte and up to eight items, lowest bit first: a clear
// bit stands for one literal byte, a set bit for a three-byte match of offset and length. Both
// directions build their result in a separate vector and resize the memory only when it is
// complete, so an error found before that leaves the bytes as they were.
constexpr size_t kHeader = 8;        // u64 plain size
constexpr size_t kMinMatch = 4;
// The length is stored less kMinMatch in one byte, so 0 to 255 stand for 4 to 259.
constexpr size_t kMaxMatch = kMinMatch + 255;
constexpr size_t kWindow = 65535;
constexpr int kHashBits = 16;
// A group of 8 matches of kMaxMatch bytes takes 25 bytes: no valid form expands more.
constexpr uint64_t kMaxRatio = 83;

uint32_t Hash4(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return (v * 2654435761u) >> (32 - kHashBits);
}

}  // namespace

int MemComp(TMemory* m) {
  const auto* in = static_cast<const uint8_t*>(m->MemPtr());
  const size_t n = m->GetSize();
  if (n <= kHeader) return kErrNotSupported;
  std::vector<uint8_t> out(kHeader);
  out.reserve(n);
  PutLE64(out.data(), n);
  std::vector<int64_t> head(size_t(1) << kHashBits, -1);
  size_t i = 0;
  while (i < n) {
    // Kept as an index, not a pointer, because out may move as it grows.
    const size_t control = out.size();
    out.push_back(0);
    for (int bit = 0; bit < 8 && i < n; ++bit) {
      size_t length = 0, offset = 0;
      if (i + kMinMatch <= n) {
        const uint32_t h = Hash4(in + i);
        const int64_t at = head[h];
        head[h] = int64_t(i);
        // Different bytes can share a hash, so the candidate's four bytes are compared before it
        // counts as a match.
        if (at >= 0 && i - size_t(at) <= kWindow && std::memcmp(in + at, in + i, kMinMatch) == 0) {
          length = kMinMatch;
          while (length < kMaxMatch && i + length < n && in[size_t(at) + length] == in[i + length]) ++length;
          offset = i - size_t(at);
        }
      }
      if (length) {
        out[control] |= uint8_t(1u << bit);
        out.push_back(uint8_t(offset));
        out.push_back(uint8_t(offset >> 8));
        out.push_back(uint8_t(length - kMinMatch));
        // Positions inside the match are entered too, so later matches can start there; i itself
        // was entered above.
        for (size_t k = 1; k < length && i + k + kMinMatch <= n; ++k) head[Hash4(in + i + k)] = int64_t(i + k);
        i += length;
      } else {
        out.push_back(in[i++]);
      }
    }
    if (out.size() >= n) return kErrNotSupported;  // it would not shrink
  }
  if (!m->SetSize(out.size())) return kErrNoMemory;
  std::memcpy(m->MemPtr(), out.data(), out.size());
  m->SetFlags(kMemCompressed, 0);
  return 0;
}

int MemExpand(TMemory* m) {
  const auto* in = static_cast<const uint8_t*>(m->MemPtr());
  const size_t n = m->GetSize();
  if (n < kHeader) return kErrCorrupt;
  const uint64_t plain = GetLE64(in);
  // Checked before the reserve, so a damaged size cannot ask for huge storage: 10 packed bytes
  // allow at most 2 * 83 = 166.
  if (plain > (n - kHeader) * kMaxRatio) return kErrCorrupt;
  std::vector<uint8_t> out;
  out.reserve(size_t(plain));
  size_t p = kHeader;
  while (out.size() < plain) {
    if (p >= n) return kErrCorrupt;
    const uint8_t control = in[p++];
    for (int bit = 0; bit < 8 && out.size() < plain; ++bit) {
      if (!(control & (1u << bit))) {
        if (p >= n) return kErrCorrupt;
        out.push_back(in[p++]);
        continue;
      }
      if (n - p < 3) return kErrCorrupt;
      const size_t offset = size_t(in[p]) | size_t(in[p + 1]) << 8, length = in[p + 2] + kMinMatch;
      p += 3;
      if (offset == 0 || offset > out.size() || length > plain - out.size()) return kErrCorrupt;
      // Copied byte by byte because a match may overlap its own output: offset 1 with length 5
      // repeats the last byte five times.
      for (size_t k = 0; k < length; ++k) out.push_back(out[out.size() - offset]);
    }
  }
  if (p != n) return kErrCorrupt;
  if (!m->SetSize(out.size())) return kErrNoMemory;
  if (!out.empty()) std::memcpy(m->MemPtr(), out.data(), out.size());
  m->SetFlags(0, kMemCompressed);
  return 0;
}

uint64_t MemExpandedSize(const void* head, size_t n) {
  return n >= kHeader ? GetLE64(static_cast<const uint8_t*>(head)) : 0;
}
