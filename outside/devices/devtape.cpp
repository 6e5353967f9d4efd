// The simulated tape's image.
#include "devices/devtape.h"

#include <unistd.h>

#include <algorithm>

#include "devices/devio.h"
#include "footing/footing.h"
#include "spine/fourchar.h"

namespace {

// Keeps a tape in one file: a 16-byte header, then records that each begin with an 8-byte kind and
// length. Load takes the capacity and the file's length into memory and rewinds; Read and Write
// then advance rec_ from record to record. Write and WriteFileMark first call Cut, which drops
// what lies past the current place, and then Append at the new end. used_ counts data bytes alone,
// so record heads and marks take no capacity.
constexpr uint32_t kTapeTag = "Ktap"_fc;
constexpr uint16_t kTapeVersion = 1;
constexpr uint64_t kHeaderSize = 16;
constexpr uint32_t kData = "DATA"_fc;
constexpr uint32_t kMark = "MARK"_fc;
constexpr size_t kRecordHead = 8;

}  // namespace

int DevTapeMedium::Format(int fd, uint64_t capacity) {
  uint8_t h[kHeaderSize] = {};
  PutLE32(h, kTapeTag);
  h[4] = uint8_t(kTapeVersion);
  PutLE32(h + 8, uint32_t(capacity));
  PutLE32(h + 12, uint32_t(capacity >> 32));
  // The old records go before the new header is written, so a fresh header never stands before old
  // data.
  if (ftruncate(fd, 0) != 0) return kErrWriteFault;
  size_t done = 0;
  return DevPwriteAll(fd, 0, h, sizeof h, &done);
}

int DevTapeMedium::Load() {
  uint8_t h[kHeaderSize];
  size_t done = 0;
  int r = DevPreadAll(fd_, 0, h, sizeof h, &done);
  // A file shorter than the header, even an empty one, is reported like a wrong tag; other read
  // errors pass through.
  if (r == kDevEndOfData || (r == 0 && GetLE32(h) != kTapeTag)) return kErrCorrupt;
  if (r) return r;
  uint16_t version = uint16_t(h[4] | h[5] << 8);
  if (version == 0) return kErrCorrupt;
  if (version > kTapeVersion) return kErrNotSupported;
  capacity_ = GetLE32(h + 8) | uint64_t(GetLE32(h + 12)) << 32;
  off_t size = lseek(fd_, 0, SEEK_END);
  if (size < 0) return kErrReadFault;
  end_ = uint64_t(size);
  Rewind();
  return 0;
}

int DevTapeMedium::Rewind() {
  rec_ = kHeaderSize;
  inRec_ = false;
  len_ = off_ = 0;
  used_ = 0;
  return 0;
}

int DevTapeMedium::StartOver() {
  int r = Format(fd_, capacity_);
  return r ? r : Load();
}

int DevTapeMedium::Read(uint8_t* p, size_t n, size_t* done) {
  *done = 0;
  while (*done < n) {
    if (!inRec_) {
      if (rec_ >= end_) return kDevEndOfData;
      uint8_t h[kRecordHead];
      size_t got = 0;
      int r = DevPreadAll(fd_, rec_, h, sizeof h, &got);
      if (r) return r == kDevEndOfData ? kErrCorrupt : r;
      uint32_t kind = GetLE32(h), len = GetLE32(h + 4);
      if (kind == kMark && len == 0) {
        rec_ += kRecordHead;
        return kDevFileMark;
      }
      // A mark with a non-zero length also ends here. With rec_ 16 and len 100, end_ must be at
      // least 124.
      if (kind != kData || rec_ + kRecordHead + len > end_) return kErrCorrupt;
      len_ = len;
      off_ = 0;
      inRec_ = true;
    }
    size_t k = std::min(size_t(len_ - off_), n - *done), got = 0;
    int r = DevPreadAll(fd_, rec_ + kRecordHead + off_, p + *done, k, &got);
    *done += got;
    off_ += uint32_t(got);
    used_ += got;
    if (r) return r == kDevEndOfData ? kErrCorrupt : r;
    if (off_ == len_) {
      rec_ += kRecordHead + len_;
      inRec_ = false;
    }
  }
  return 0;
}

// Ends the recorded data where the tape stands: a record being read keeps the bytes read.
int DevTapeMedium::Cut() {
  if (inRec_) {
    uint8_t l[4];
    // If 40 of 100 bytes at rec_ 16 were read, the stored length becomes 40 and rec_ moves to 64,
    // where the file is cut.
    PutLE32(l, off_);
    size_t done = 0;
    if (int r = DevPwriteAll(fd_, rec_ + 4, l, sizeof l, &done)) return r;
    rec_ += kRecordHead + off_;
    inRec_ = false;
  }
  if (rec_ != end_) {
    if (ftruncate(fd_, off_t(rec_)) != 0) return kErrWriteFault;
    end_ = rec_;
  }
  return 0;
}

int DevTapeMedium::Append(uint32_t kind, const uint8_t* p, uint32_t n) {
  uint8_t h[kRecordHead];
  PutLE32(h, kind);
  PutLE32(h + 4, n);
  size_t done = 0;
  int r = DevPwriteAll(fd_, rec_, h, sizeof h, &done);
  if (r == 0 && n) r = DevPwriteAll(fd_, rec_ + kRecordHead, p, n, &done);
  if (r) {
    if (ftruncate(fd_, off_t(rec_)) != 0) return kErrWriteFault;  // no half record stays
    return r;
  }
  rec_ += kRecordHead + n;
  end_ = rec_;
  return 0;
}

int DevTapeMedium::Write(const uint8_t* p, size_t n, size_t* done) {
  *done = 0;
  // An empty write returns before Cut, so the records ahead stay.
  if (n == 0) return 0;
  if (int r = Cut()) return r;
  while (*done < n && used_ < capacity_) {
    // The length field has 32 bits, so a longer write is split over several records. With capacity
    // 100 and 90 used, a 30-byte write stores 10 and returns kDevEndOfMedium.
    uint64_t k = std::min<uint64_t>({n - *done, capacity_ - used_, UINT32_MAX});
    if (int r = Append(kData, p + *done, uint32_t(k))) return r;
    used_ += k;
    *done += size_t(k);
  }
  return *done < n ? kDevEndOfMedium : 0;
}

int DevTapeMedium::WriteFileMark() {
  if (int r = Cut()) return r;
  return Append(kMark, nullptr, 0);
}

int DevTapeMedium::MakeDurable() { return DevDataSync(fd_); }
