// Records of the archive media format, field by field; the writer's sizing
// rules and the readers' rules.
#include "mover/archive.h"

#include <algorithm>
#include <numeric>

namespace archive {
namespace {

// Converts archive records between host structs and big-endian media bytes, works out how much
// data fits in a segment, and walks a segment image. The offsets after a record's head stand in
// one field list, which Put runs with Out and Get with In. A Get goes through OpenRecord and
// ReadHead before it stores a field, so a refused record leaves the struct as it was.
// SegmentWalker also steps by ReadHead, and after damage its Resync uses HuntHead to find the next
// head.
bool MagicByte(uint8_t b) { return b >= 1 && b <= 127; }

// Reads the head at p into *head: ReadHead's code (padding is a bad head);
// kArcBadRecord when kind refuses the head; kArcShort when fewer than size
// bytes are present.
template <class Kind>
int OpenRecord(const uint8_t* p, size_t n, size_t size, RecordHead* head, Kind kind) {
  int r = ReadHead(p, n, head);
  if (r == kArcPadding) return kArcBadHead;
  if (r != 0) return r;
  // The kind is tested before the size, so a record of another kind reports kArcBadRecord even
  // when it is also cut short.
  if (!kind(*head)) return kArcBadRecord;
  return n < size ? kArcShort : 0;
}

// One field list per record serves both directions: Out writes each field at its
// offset, big-endian; In reads it back.
struct Out {
  uint8_t* p;
  void F(size_t at, uint16_t v) { PutBE16(p + at, v); }
  void F(size_t at, uint32_t v) { PutBE32(p + at, v); }
  void F(size_t at, uint64_t v) { PutBE64(p + at, v); }
  void F(size_t at, TTreeDate d) { PutBE64(p + at, d.value); }
  template <size_t N>
  void F(size_t at, const uint32_t (&w)[N]) {
    for (size_t i = 0; i < N; ++i) PutBE32(p + at + 4 * i, w[i]);
  }
  void F(size_t at, const char16_t (&name)[kNameUnits]) {
    for (size_t i = 0; i < kNameUnits; ++i) PutBE16(p + at + 2 * i, name[i]);
  }
};
struct In {
  const uint8_t* p;
  void F(size_t at, uint16_t& v) { v = GetBE16(p + at); }
  void F(size_t at, uint32_t& v) { v = GetBE32(p + at); }
  void F(size_t at, uint64_t& v) { v = GetBE64(p + at); }
  void F(size_t at, TTreeDate& d) { d = TTreeDate{GetBE64(p + at)}; }
  template <size_t N>
  void F(size_t at, uint32_t (&w)[N]) {
    for (size_t i = 0; i < N; ++i) w[i] = GetBE32(p + at + 4 * i);
  }
  void F(size_t at, char16_t (&name)[kNameUnits]) {
    for (size_t i = 0; i < kNameUnits; ++i) name[i] = GetBE16(p + at + 2 * i);
  }
};

// The fields after each record's head.
template <class IO, class R>
void SegmentFields(IO& io, R& r) {
  // A member's type picks the overload and so its width on the media: widening a uint32_t to
  // uint64_t would write over the next field. The list ends at 1136 + 15 * 4 = 1196, where last4
  // begins.
  io.F(8, r.persistTag), io.F(12, r.version1), io.F(14, r.version2), io.F(16, r.sessionCount);
  io.F(20, r.sessionDate), io.F(28, r.segmentCount), io.F(32, r.memberPosition), io.F(40, r.startAddress);
  io.F(48, r.reserved48), io.F(56, r.volumeDate), io.F(64, r.volumeName), io.F(576, r.setId);
  io.F(584, r.setName), io.F(1096, r.treeKind), io.F(1100, r.snapshotDate), io.F(1108, r.memberIndex);
  io.F(1112, r.memberId), io.F(1120, r.blockSize), io.F(1124, r.indexOnMember), io.F(1128, r.reserved1128);
  io.F(1132, r.indexOnMemberAgain), io.F(1136, r.reserved1136);
}
template <class IO, class R>
void EntryFields(IO& io, R& r) {
  io.F(8, r.sessionDate), io.F(16, r.parentId), io.F(24, r.nodeId), io.F(32, r.folderWord);
  io.F(36, r.reserved36), io.F(40, r.reserved40);
}
template <class IO, class R>
void ForkFields(IO& io, R& r) {
  io.F(8, r.nodeId), io.F(16, r.offset), io.F(24, r.compression), io.F(28, r.reserved28);
}
template <class IO, class R>
void TailFields(IO& io, R& r) {
  io.F(8, r.sessionDate), io.F(16, r.nodeId), io.F(24, r.reserved24);
}

}  // namespace

void RecordHead::Put(uint8_t* p) const {
  PutBE32(p, magic);
  PutBE32(p + 4, length);
}

int ReadHead(const uint8_t* p, size_t n, RecordHead* out) {
  // Padding is tested first because a single zero byte decides it, even with fewer than 8 bytes
  // present.
  if (n >= 1 && p[0] == 0) return kArcPadding;
  if (n < kHeadSize) return kArcShort;
  out->magic = GetBE32(p);
  out->length = GetBE32(p + 4);
  // The count runs into the fifth byte, the top byte of the length. That byte is 0 for a length up
  // to 32,768, so exactly four bytes may qualify.
  int good = 0;
  while (good < 5 && MagicByte(p[good])) ++good;
  if (good != 4 || out->length < kHeadSize || out->length > kMaxRecord) return kArcBadHead;
  return 0;
}

// ---- 'Sgmt' -----------------------------------------------------------------------------

void FASegment::SetName(char16_t (&field)[kNameUnits], const std::u16string& text) {
  // One unit is held back so that the zero fill leaves a terminator: a text of 300 units keeps
  // 255.
  size_t n = std::min(text.size(), kNameUnits - 1);
  std::fill(std::begin(field), std::end(field), u'\0');
  std::copy_n(text.begin(), n, field);
}

std::u16string FASegment::Name(const char16_t (&field)[kNameUnits]) {
  return std::u16string(field, std::find(std::begin(field), std::end(field), u'\0'));
}

void FASegment::Put(uint8_t* p) const {
  RecordHead{magic, length}.Put(p);
  Out out{p};
  SegmentFields(out, *this);
  std::copy_n(last4, 4, p + 1196);
}

int FASegment::Get(const uint8_t* p, size_t n) {
  RecordHead h;
  if (int r = OpenRecord(p, n, kSegmentSize, &h,
                         [](RecordHead k) { return k.magic == kSgmt && k.length == kSegmentSize; }))
    return r;
  magic = h.magic;
  length = h.length;
  In in{p};
  SegmentFields(in, *this);
  std::copy_n(p + 1196, 4, last4);
  return 0;
}

// Get does not look at the persist tag or the versions, so a caller has to ask here before using a
// header.
bool FASegment::PersistOk() const {
  PersistHeader h;
  _initpersist(&h, persistTag, int16_t(version1), int16_t(version2));
  return _checkpersist(&h, kSegmentTag, kSegmentVersion, kSegmentVersion) == 0;
}

bool FASegment::FixStart(uint64_t at) {
  uint64_t block = blockSize ? blockSize : 1;
  // With at 1000 and a block size of 512, the start may be 1000 or (1000 + 511) / 512 * 512 =
  // 1024; any other value is replaced by 1000.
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
  Out out{p};
  EntryFields(out, *this);
}

int FAEntry::Get(const uint8_t* p, size_t n) {
  RecordHead h;
  if (int r = OpenRecord(p, n, kEntryHeadSize, &h, [](RecordHead k) {
        return (k.magic == kDiry || k.magic == kFile || k.magic == kLink) && k.length >= kEntryHeadSize;
      }))
    return r;
  // Offset 24 is the node id in EntryFields, read straight from the bytes so that the refusal
  // comes before a member changes.
  if (GetBE64(p + 24) == 0) return kArcBadRecord;
  magic = h.magic;
  length = h.length;
  In in{p};
  EntryFields(in, *this);
  return 0;
}

// ---- 'Fork' -----------------------------------------------------------------------------

void FAFork::Put(uint8_t* p) const {
  RecordHead{magic, length}.Put(p);
  Out out{p};
  ForkFields(out, *this);
}

int FAFork::Get(const uint8_t* p, size_t n) {
  RecordHead h;
  if (int r = OpenRecord(p, n, kForkHeadSize, &h,
                         [](RecordHead k) { return k.magic == kFork && k.length >= kForkHeadSize; }))
    return r;
  magic = h.magic;
  length = h.length;
  In in{p};
  ForkFields(in, *this);
  return 0;
}

// ---- 'Tail' -----------------------------------------------------------------------------

void FATail::Put(uint8_t* p) const {
  RecordHead{magic, length}.Put(p);
  Out out{p};
  TailFields(out, *this);
}

int FATail::Get(const uint8_t* p, size_t n) {
  RecordHead h;
  if (int r = OpenRecord(p, n, kTailSize, &h,
                         [](RecordHead k) { return k.magic == kTail && k.length == kTailSize; }))
    return r;
  magic = h.magic;
  length = h.length;
  In in{p};
  TailFields(in, *this);
  return 0;
}

// ---- Sizing -----------------------------------------------------------------------------

int64_t ContData(uint64_t want, uint64_t space) {
  // The cap keeps head and data within kMaxRecord. A want of 100 with a space of 60 gives 52, and
  // a space of exactly 8 gives 0, a head without data.
  want = std::min<uint64_t>(want, kContMaxData);
  if (space >= want + kHeadSize) return int64_t(want);
  return space >= kHeadSize ? int64_t(space - kHeadSize) : -1;
}

int64_t ForkDataInSpace(uint32_t data, uint64_t space) {
  if (space < kForkHeadSize) return -1;
  return int64_t(std::min<uint64_t>(data, space - kForkHeadSize));
}

uint64_t SegmentGap(uint64_t at, uint32_t blockSize, uint64_t space) {
  // A block size of 0 counts as 1, because a unit of 0 would be a division by zero below. For at
  // 100000 and blocks of 1024, least is 132768, start is 133120 and the gap is 33120.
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
    // A head is recognised at its first length byte, which is 0 for an accepted length. In two
    // stray letters, Sgmt and 00 00 04 B0, that is i = 6, and the answer is 2.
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
      // Padding units count from the member's start, so base_ is added and taken off again: base_
      // 1000 and at_ 100 go from position 1100 to 1536, which makes at_ 536. A skip past size_
      // ends the walk on the next turn.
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
    // Moving by present instead of the head's length leaves at_ at size_ after a cut record, so
    // the next call answers kArcEnd.
    at_ += spot->present;
    return 0;
  }
}

int SegmentWalker::Resync() {
  // Starts one byte on so that the refused head is not met again. After a Next that returned 0,
  // at_ is already on the following record, and this would pass over its head.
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
