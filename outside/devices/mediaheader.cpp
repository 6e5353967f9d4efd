// The media header's stored form.
#include "devices/mediaheader.h"

#include <algorithm>
#include <cstring>

#include "devices/devio.h"
#include "devices/devqueue.h"

namespace {

// Field offsets.
constexpr size_t kTag = 0, kMedium = 4, kVersion = 8, kSetKind = 12, kMemberId = 16, kDate = 24,
                 kIndex = 32, kBlockSize = 36, kSetName = 40, kMediumName = 128;
// Each name takes 88 bytes: 40 + 88 = 128, where the medium name starts, and 128 + 88 = 216, where
// the cipher record starts.
constexpr size_t kNameBytes = kDevHeaderNameMax * 2;
static_assert(kMediumName + kNameBytes == kDevHeaderCipherOffset);
static_assert(kDevHeaderCipherOffset + CipherSpec::kSize <= kDevHeaderSize);

// The fields by size, the names as 16-bit units; the cipher record swaps by its own layout.
struct Run {
  // A run is count adjacent fields of one width, starting at offset.
  size_t offset, width, count;
};
// Neighbours of equal width share a run: the first covers tag and medium, the one at kMemberId
// also the date, and the last both names. A field left out of the runs would be stored
// little-endian.
constexpr Run kRuns[] = {
    {kTag, 4, 2},  {kVersion, 2, 2}, {kSetKind, 4, 1}, {kMemberId, 8, 2},
    {kIndex, 4, 2}, {kSetName, 2, 2 * kDevHeaderNameMax},
};

// Writes no terminator and leaves the tail alone, so the buffer must already be zeroed. A name of
// 44 units fills its field, and GetName then stops at the limit instead of at a zero.
bool PutName(uint8_t* p, const TString& name) {
  if (name.Length() > kDevHeaderNameMax) return false;
  for (size_t i = 0; i < name.Length(); ++i) PutLE16(p + 2 * i, name.Str()[i]);
  return true;
}
TString GetName(const uint8_t* p) {
  std::u16string s;
  for (size_t i = 0; i < kDevHeaderNameMax && GetLE16(p + 2 * i); ++i) s += char16_t(GetLE16(p + 2 * i));
  return TString(std::move(s));
}

}  // namespace

// Each field is reversed on its own, so version 1 turns from bytes 01 00 into 00 01 and a second
// pass restores it.
void DevSwapHeader(uint8_t* header) {
  for (const Run& r : kRuns)
    for (size_t i = 0; i < r.count; ++i) std::reverse(header + r.offset + i * r.width, header + r.offset + (i + 1) * r.width);
  CipherSpec spec;
  std::memcpy(spec.bytes, header + kDevHeaderCipherOffset, CipherSpec::kSize);
  CipherSwap(&spec);
  std::memcpy(header + kDevHeaderCipherOffset, spec.bytes, CipherSpec::kSize);
}

int DevHeaderWrite(const DevMediaHeader& h, uint8_t* out) {
  // The form is built in a zeroed local buffer and copied to out at the end, so unused bytes are
  // zero and a name that is too long leaves out untouched.
  uint8_t b[kDevHeaderSize] = {};
  PutLE32(b + kTag, kDevHeaderTag);
  PutLE32(b + kMedium, h.medium);
  PutLE16(b + kVersion, kDevHeaderVersion);
  PutLE32(b + kSetKind, h.setKind);
  PutLE64(b + kMemberId, h.memberId);
  PutLE64(b + kDate, h.date.ToFileTime());
  PutLE32(b + kIndex, uint32_t(h.memberIndex));
  PutLE32(b + kBlockSize, h.blockSize);
  if (!PutName(b + kSetName, h.setName) || !PutName(b + kMediumName, h.mediumName)) return kErrBadName;
  CipherSpec spec = {};
  h.cipher.Write(&spec);
  std::memcpy(b + kDevHeaderCipherOffset, spec.bytes, CipherSpec::kSize);
  DevSwapHeader(b);
  std::memcpy(out, b, kDevHeaderSize);
  return 0;
}

int DevHeaderRead(const uint8_t* in, DevMediaHeader* out) {
  uint8_t b[kDevHeaderSize];
  // Swapping a copy keeps the caller's bytes in their stored order.
  std::memcpy(b, in, kDevHeaderSize);
  DevSwapHeader(b);
  uint16_t version = GetLE16(b + kVersion);
  // Tag and version are checked before the first assignment to out, so a refused header leaves it
  // unchanged.
  if (GetLE32(b + kTag) != kDevHeaderTag || version == 0) return kErrCorrupt;
  if (version > kDevHeaderVersion) return kErrNotSupported;
  out->medium = GetLE32(b + kMedium);
  out->setKind = GetLE32(b + kSetKind);
  out->memberId = GetLE64(b + kMemberId);
  out->date = TDate::FromFileTime(GetLE64(b + kDate));
  out->memberIndex = int32_t(GetLE32(b + kIndex));
  out->blockSize = GetLE32(b + kBlockSize);
  out->setName = GetName(b + kSetName);
  out->mediumName = GetName(b + kMediumName);
  CipherSpec spec;
  std::memcpy(spec.bytes, b + kDevHeaderCipherOffset, CipherSpec::kSize);
  out->cipher.Read(&spec);
  return 0;
}

int DevHeaderLoad(int fd, uint64_t offset, DevMediaHeader* out) {
  uint8_t b[kDevHeaderSize];
  size_t done = 0;
  int r = DevPreadAll(fd, offset, b, sizeof b, &done);
  if (r) return r == kDevEndOfData ? kErrCorrupt : r;
  return DevHeaderRead(b, out);
}

int DevHeaderStore(int fd, uint64_t offset, const DevMediaHeader& h) {
  uint8_t b[kDevHeaderSize];
  // The header is encoded before the file is touched, so kErrBadName leaves the file as it was.
  if (int r = DevHeaderWrite(h, b)) return r;
  size_t done = 0;
  if (int r = DevPwriteAll(fd, offset, b, sizeof b, &done)) return r;
  return DevDataSync(fd);
}
