// Records of the archive media format, field by field; the writer's sizing
// rules and the readers' rules.
#include "mover/archive.h"

#include <algorithm>
#include <numeric>

namespace archive {
namespace {

bool MagicByte(uint8_t b) { return b >= 1 && b <= 127; }

// Reads the head at p into *head: ReadHead's code (padding is a bad head);
// kArcBadRecord when kind refuses the head; kArcShort when fewer than size
// bytes are present.
template <class Kind>
int OpenRecord(const uint8_t* p, size_t n, size_t size, RecordHead* head, Kind kind) {
  int r = ReadHead(p, n, head);
  if (r == kArcPadding) return kArcBadHead;
  if (r != 0) return r;
  if (!kind(*head)) return kArcBadRecord;
  return n < size ? kArcShort : 0;
}

void PutDate(uint8_t* p, TTreeDate d) { PutBE64(p, d.value); }
TTreeDate GetDate(const uint8_t* p) { return TTreeDate{GetBE64(p)}; }

void PutWords(uint8_t* p, const uint32_t* w, int count) {
  for (int i = 0; i < count; ++i) PutBE32(p + 4 * i, w[i]);
}
void GetWords(const uint8_t* p, uint32_t* w, int count) {
  for (int i = 0; i < count; ++i) w[i] = GetBE32(p + 4 * i);
}

void PutName(uint8_t* p, const char16_t (&field)[kNameUnits]) {
  for (size_t i = 0; i < kNameUnits; ++i) PutBE16(p + 2 * i, field[i]);
}
void GetName(const uint8_t* p, char16_t (&field)[kNameUnits]) {
  for (size_t i = 0; i < kNameUnits; ++i) field[i] = GetBE16(p + 2 * i);
}

}  // namespace

void RecordHead::Put(uint8_t* p) const {
  PutBE32(p, magic);
  PutBE32(p + 4, length);
}

int ReadHead(const uint8_t* p, size_t n, RecordHead* out) {
  if (n >= 1 && p[0] == 0) return kArcPadding;
  if (n < kHeadSize) return kArcShort;
  out->magic = GetBE32(p);
  out->length = GetBE32(p + 4);
  int good = 0;
  while (good < 5 && MagicByte(p[good])) ++good;
  if (good != 4 || out->length < kHeadSize || out->length > kMaxRecord) return kArcBadHead;
  return 0;
}

// ---- 'Sgmt' -----------------------------------------------------------------------------

void FASegment::SetName(char16_t (&field)[kNameUnits], const std::u16string& text) {
  size_t n = std::min(text.size(), kNameUnits - 1);
  std::fill(std::begin(field), std::end(field), u'\0');
  std::copy_n(text.begin(), n, field);
}

std::u16string FASegment::Name(const char16_t (&field)[kNameUnits]) {
  return std::u16string(field, std::find(std::begin(field), std::end(field), u'\0'));
}

void FASegment::Put(uint8_t* p) const {
  RecordHead{magic, length}.Put(p);
  PutBE32(p + 8, persistTag);
  PutBE16(p + 12, version1);
  PutBE16(p + 14, version2);
  PutBE32(p + 16, sessionCount);
  PutDate(p + 20, sessionDate);
  PutBE32(p + 28, segmentCount);
  PutBE64(p + 32, memberPosition);
  PutBE64(p + 40, startAddress);
  PutBE64(p + 48, reserved48);
  PutDate(p + 56, volumeDate);
  PutName(p + 64, volumeName);
  PutBE64(p + 576, setId);
  PutName(p + 584, setName);
  PutBE32(p + 1096, treeKind);
  PutDate(p + 1100, snapshotDate);
  PutBE32(p + 1108, memberIndex);
  PutBE64(p + 1112, memberId);
  PutBE32(p + 1120, blockSize);
  PutBE32(p + 1124, indexOnMember);
  PutBE32(p + 1128, reserved1128);
  PutBE32(p + 1132, indexOnMemberAgain);
  PutWords(p + 1136, reserved1136, 15);
  std::copy_n(last4, 4, p + 1196);
}

int FASegment::Get(const uint8_t* p, size_t n) {
  RecordHead h;
  if (int r = OpenRecord(p, n, kSegmentSize, &h,
                         [](RecordHead k) { return k.magic == kSgmt && k.length == kSegmentSize; }))
    return r;
  magic = h.magic;
  length = h.length;
  persistTag = GetBE32(p + 8);
  version1 = GetBE16(p + 12);
  version2 = GetBE16(p + 14);
  sessionCount = GetBE32(p + 16);
  sessionDate = GetDate(p + 20);
  segmentCount = GetBE32(p + 28);
  memberPosition = GetBE64(p + 32);
  startAddress = GetBE64(p + 40);
  reserved48 = GetBE64(p + 48);
  volumeDate = GetDate(p + 56);
  GetName(p + 64, volumeName);
  setId = GetBE64(p + 576);
  GetName(p + 584, setName);
  treeKind = GetBE32(p + 1096);
  snapshotDate = GetDate(p + 1100);
  memberIndex = GetBE32(p + 1108);
  memberId = GetBE64(p + 1112);
  blockSize = GetBE32(p + 1120);
  indexOnMember = GetBE32(p + 1124);
  reserved1128 = GetBE32(p + 1128);
  indexOnMemberAgain = GetBE32(p + 1132);
  GetWords(p + 1136, reserved1136, 15);
  std::copy_n(p + 1196, 4, last4);
  return 0;
}

bool FASegment::PersistOk() const {
  PersistHeader h;
  _initpersist(&h, persistTag, int16_t(version1), int16_t(version2));
  return _checkpersist(&h, kSegmentTag, kSegmentVersion, kSegmentVersion) == 0;
}

bool FASegment::FixStart(uint64_t at) {
  uint64_t block = blockSize ? blockSize : 1;
  if (startAddress == at || startAddress == (at + block - 1) / block * block) return true;
  startAddress = at;
  return false;
}

bool FASegment::SameSet(const FASegment& before, bool fileSet) const {
  return setId == before.setId && (fileSet || Name(setName) == Name(before.setName));
}

// ---- 'Diry', 'File', 'Link' -------------------------------------------------------------

void FAEntry::Put(uint8_t* p) const {
  RecordHead{magic, length}.Put(p);
  PutDate(p + 8, sessionDate);
  PutBE64(p + 16, parentId);
  PutBE64(p + 24, nodeId);
  PutBE32(p + 32, folderWord);
  PutBE32(p + 36, reserved36);
  PutWords(p + 40, reserved40, 4);
}

int FAEntry::Get(const uint8_t* p, size_t n) {
  RecordHead h;
  if (int r = OpenRecord(p, n, kEntryHeadSize, &h, [](RecordHead k) {
        return (k.magic == kDiry || k.magic == kFile || k.magic == kLink) && k.length >= kEntryHeadSize;
      }))
    return r;
  if (GetBE64(p + 24) == 0) return kArcBadRecord;
  magic = h.magic;
  length = h.length;
  sessionDate = GetDate(p + 8);
  parentId = GetBE64(p + 16);
  nodeId = GetBE64(p + 24);
  folderWord = GetBE32(p + 32);
  reserved36 = GetBE32(p + 36);
  GetWords(p + 40, reserved40, 4);
  return 0;
}

// ---- 'Fork' -----------------------------------------------------------------------------

void FAFork::Put(uint8_t* p) const {
  RecordHead{magic, length}.Put(p);
  PutBE64(p + 8, nodeId);
  PutBE64(p + 16, offset);
  PutBE32(p + 24, compression);
  PutWords(p + 28, reserved28, 3);
}

int FAFork::Get(const uint8_t* p, size_t n) {
  RecordHead h;
  if (int r = OpenRecord(p, n, kForkHeadSize, &h,
                         [](RecordHead k) { return k.magic == kFork && k.length >= kForkHeadSize; }))
    return r;
  magic = h.magic;
  length = h.length;
  nodeId = GetBE64(p + 8);
  offset = GetBE64(p + 16);
  compression = GetBE32(p + 24);
  GetWords(p + 28, reserved28, 3);
  return 0;
}

// ---- 'Tail' -----------------------------------------------------------------------------

void FATail::Put(uint8_t* p) const {
  RecordHead{magic, length}.Put(p);
  PutDate(p + 8, sessionDate);
  PutBE64(p + 16, nodeId);
  PutWords(p + 24, reserved24, 2);
}

int FATail::Get(const uint8_t* p, size_t n) {
  RecordHead h;
  if (int r = OpenRecord(p, n, kTailSize, &h,
                         [](RecordHead k) { return k.magic == kTail && k.length == kTailSize; }))
    return r;
  magic = h.magic;
  length = h.length;
  sessionDate = GetDate(p + 8);
  nodeId = GetBE64(p + 16);
  GetWords(p + 24, reserved24, 2);
  return 0;
}

// ---- Sizing -----------------------------------------------------------------------------

int64_t ContData(uint64_t want, uint64_t space) {
  want = std::min<uint64_t>(want, kContMaxData);
  if (space >= want + kHeadSize) return int64_t(want);
  return space >= kHeadSize ? int64_t(space - kHeadSize) : -1;
}

int64_t ForkDataInSpace(uint32_t data, uint64_t space) {
  if (space < kForkHeadSize) return -1;
  return int64_t(std::min<uint64_t>(data, space - kForkHeadSize));
}

uint64_t SegmentGap(uint64_t at, uint32_t blockSize, uint64_t space) {
  uint64_t unit = std::lcm<uint64_t>(blockSize ? blockSize : 1, kPadUnit);
  uint64_t least = at + kGapMin;
  uint64_t start = (least + unit - 1) / unit * unit;
  return std::min(start - at, space);
}

// ---- Reading ----------------------------------------------------------------------------

int64_t HuntHead(const uint8_t* p, size_t n, RecordHead* out) {
  int count = 0;  // qualifying bytes just before i, at most 4 counted
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = p[i];
    if (MagicByte(b)) {
      count = std::min(count + 1, 4);
      continue;
    }
    if (b == 0 && count == 4 && i + 4 <= n) {
      uint32_t magic = GetBE32(p + i - 4);
      uint32_t len = GetBE32(p + i);
      bool kind = magic == kSgmt || magic == kDiry || magic == kFile || magic == kLink || magic == kCont;
      if (kind && len >= kHeadSize && len <= kMaxRecord) {
        *out = RecordHead{magic, len};
        return int64_t(i - 4);
      }
    }
    count = 0;
  }
  return -1;
}

int SegmentWalker::Next(RecordSpot* spot) {
  for (;;) {
    if (at_ >= size_) return kArcEnd;
    spot->offset = at_;
    int r = ReadHead(data_ + at_, size_ - at_, &spot->head);
    if (r == kArcPadding) {
      at_ = size_t(PaddingSkip(base_ + at_) - base_);
      continue;
    }
    if (r == kArcShort) {
      // A head is never cut: nonzero bytes too few for one are damage.
      spot->present = uint32_t(size_ - at_);
      return kArcShort;
    }
    if (r != 0) return kArcBadHead;
    spot->present = uint32_t(std::min<size_t>(spot->head.length, size_ - at_));
    at_ += spot->present;
    return 0;
  }
}

int SegmentWalker::Resync() {
  size_t from = std::min(at_ + 1, size_);
  RecordHead h;
  int64_t off = HuntHead(data_ + from, size_ - from, &h);
  if (off < 0) {
    at_ = size_;
    return kArcEnd;
  }
  at_ = from + size_t(off);
  return 0;
}

}  // namespace archive
