// Records of the archive media format (ARCHIVE.md): every field is big-endian
// on the media and is written and read one by one at its offset. The structs
// hold the fields in host order; Put writes the media bytes, Get reads them
// back after checking the bytes it is given and never reads past them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "footing/footing.h"
#include "spine/fourchar.h"
#include "tree/tree.h"

namespace archive {

// Result codes of the format.
constexpr int kArcShort = kErrStoreShort;  // fewer bytes than the record needs
constexpr int kArcBadHead = -2270;          // a head that is not a record head ('EHdr')
constexpr int kArcBadRecord = -2271;        // a valid head whose record breaks its kind's rules
constexpr int kArcPadding = 1;              // a zero byte where a head would begin (not an error)
constexpr int kArcEnd = 2;                  // no more bytes in the segment image

// Record kinds.
constexpr uint32_t kSgmt = "Sgmt"_fc;
constexpr uint32_t kTInf = "TInf"_fc;
constexpr uint32_t kDiry = "Diry"_fc;
constexpr uint32_t kFile = "File"_fc;
constexpr uint32_t kLink = "Link"_fc;
constexpr uint32_t kFork = "Fork"_fc;
constexpr uint32_t kCont = "Cont"_fc;
constexpr uint32_t kTail = "Tail"_fc;

constexpr uint32_t kHeadSize = 8;
constexpr uint32_t kMaxRecord = 32768;
constexpr uint32_t kSegmentSize = 1200;
constexpr uint32_t kEntryHeadSize = 56;  // 'Diry', 'File', 'Link'
constexpr uint32_t kForkHeadSize = 40;
constexpr uint32_t kTailSize = 32;
constexpr uint32_t kForkMaxData = kMaxRecord - kForkHeadSize;  // 32,728
constexpr uint32_t kContMaxData = kMaxRecord - kHeadSize;      // 32,760
constexpr uint64_t kTopParentId = 1;       // parent id of a folder whose parent is not in the segment
constexpr uint32_t kPadUnit = 512;         // a reader's padding skip, counted from the member's start
constexpr uint64_t kGapMin = 32768;        // least gap before a segment after earlier data
constexpr uint64_t kNoSpaceLimit = (uint64_t(1) << 63) - 1;

constexpr uint32_t kSegmentTag = "Kxk."_fc;  // persist tag of the segment header
constexpr uint16_t kSegmentVersion = 256;
constexpr size_t kNameUnits = 256;  // a header name field: 255 units and a terminating 0

// Byte-order layouts of the records for ChangeEndian: counts, "l" 32-bit,
// "w" 16-bit, "v" 64-bit. The segment layout covers its first 1,196 bytes.
constexpr const char* kSegmentLayout = "2ll2wlvlvvvv256wv256wlvlvllll15l";
constexpr const char* kEntryLayout = "2lvvvll4l";
constexpr const char* kForkLayout = "2lvvl3l";
constexpr const char* kTailLayout = "2lvv2l";
constexpr const char* kHeadLayout = "2l";

// Big-endian fields.
inline uint16_t GetBE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t GetBE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t GetBE64(const uint8_t* p) { return uint64_t(GetBE32(p)) << 32 | GetBE32(p + 4); }
inline void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void PutBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline void PutBE64(uint8_t* p, uint64_t v) {
  PutBE32(p, uint32_t(v >> 32));
  PutBE32(p + 4, uint32_t(v));
}

// The common head of every record.
struct RecordHead {
  uint32_t magic = 0;
  uint32_t length = 0;
  void Put(uint8_t* p) const;
  bool operator==(const RecordHead&) const = default;
};

// The reader's test of the 8 bytes at p (n of them present): 0 and *out for a
// valid head (four magic bytes in 1..127, length 8..32,768); kArcPadding when
// the first byte is 0; kArcShort when fewer than 8 bytes (1 for padding) are
// present; kArcBadHead otherwise, *out then holding the bytes as read.
int ReadHead(const uint8_t* p, size_t n, RecordHead* out);

// Segment header 'Sgmt', 1,200 bytes.
struct FASegment {
  uint32_t magic = kSgmt;
  uint32_t length = kSegmentSize;
  uint32_t persistTag = kSegmentTag;
  uint16_t version1 = kSegmentVersion;
  uint16_t version2 = kSegmentVersion;
  uint32_t sessionCount = 0;
  TTreeDate sessionDate;
  uint32_t segmentCount = 0;
  uint64_t memberPosition = 0;  // kept whole: positions pass 4 GiB on large members
  uint64_t startAddress = 0;
  uint64_t reserved48 = 0;
  TTreeDate volumeDate;
  char16_t volumeName[kNameUnits] = {};
  uint64_t setId = 0;
  char16_t setName[kNameUnits] = {};
  uint32_t treeKind = 0;
  TTreeDate snapshotDate;
  uint32_t memberIndex = 0;
  uint64_t memberId = 0;
  uint32_t blockSize = 0;
  uint32_t indexOnMember = 0;
  uint32_t reserved1128 = 0;
  uint32_t indexOnMemberAgain = 0;
  uint32_t reserved1136[15] = {};
  uint8_t last4[4] = {};  // outside the layout: written and read as they are

  FASegment() = default;
  FASegment(const FASegment&) = default;
  FASegment& operator=(const FASegment&) = default;
  bool operator==(const FASegment&) const = default;

  // Stores text in a name field, cut to 255 units, zero-filled.
  static void SetName(char16_t (&field)[kNameUnits], const std::u16string& text);
  // The text of a name field up to its first 0.
  static std::u16string Name(const char16_t (&field)[kNameUnits]);

  // Writes the 1,200 media bytes at p.
  void Put(uint8_t* p) const;
  // Reads a header from n bytes at p: 0; kArcShort; kArcBadHead for a bad
  // head; kArcBadRecord when it is not 'Sgmt' of length 1,200.
  int Get(const uint8_t* p, size_t n);
  // True when the persist tag is 'Kxk.' and the versions pass the persist
  // check against 256 and 256; a header that fails is ignored by readers.
  bool PersistOk() const;
  // True when the start address is at (the address where the header was
  // found) or at rounded up to the block size; else the start address
  // becomes at and the answer is false.
  bool FixStart(uint64_t at);
  // True when this header names the storage set of before (a header met
  // earlier on the same member): the same unique id and, unless the set is
  // a file storage set, the same short name.
  bool SameSet(const FASegment& before, bool fileSet) const;
};

// The 56-byte head of 'Diry', 'File' and 'Link'; its body (the node in the
// tree's abstract form) follows it.
struct FAEntry {
  uint32_t magic = 0;
  uint32_t length = kEntryHeadSize;
  TTreeDate sessionDate;
  uint64_t parentId = kTopParentId;
  uint64_t nodeId = 0;
  uint32_t folderWord = 0;  // 'Diry' only: the folder's information word; zero in the others
  uint32_t reserved36 = 0;
  uint32_t reserved40[4] = {};

  bool operator==(const FAEntry&) const = default;
  void Put(uint8_t* p) const;
  // Reads the head: 0; kArcShort; kArcBadHead; kArcBadRecord when it is not
  // 'Diry', 'File' or 'Link', its length is below 56, or its node id is 0.
  int Get(const uint8_t* p, size_t n);
};
using FADirectory = FAEntry;
using FAFile = FAEntry;

// The 40-byte head of 'Fork'; the run's first data bytes follow it.
struct FAFork {
  uint32_t magic = kFork;
  uint32_t length = kForkHeadSize;
  uint64_t nodeId = 0;
  uint64_t offset = 0;       // where in the file's data the run begins
  uint32_t compression = 0;  // 'rczC' for compressor output, else 0
  uint32_t reserved28[3] = {};

  bool operator==(const FAFork&) const = default;
  void Put(uint8_t* p) const;
  // Reads the head: 0; kArcShort; kArcBadHead; kArcBadRecord when it is not
  // 'Fork' or its length is below 40.
  int Get(const uint8_t* p, size_t n);
};

// Tail record 'Tail', 32 bytes.
struct FATail {
  uint32_t magic = kTail;
  uint32_t length = kTailSize;
  TTreeDate sessionDate;
  uint64_t nodeId = 0;
  uint32_t reserved24[2] = {};

  bool operator==(const FATail&) const = default;
  void Put(uint8_t* p) const;
  // Reads it: 0; kArcShort; kArcBadHead; kArcBadRecord when it is not 'Tail'
  // of length 32.
  int Get(const uint8_t* p, size_t n);
};

// ---- Sizing rules of the writer ------------------------------------------------------
// Data bytes of a run's 'Fork' when avail bytes of the run are buffered.
inline uint32_t ForkData(uint64_t avail) { return avail < kForkMaxData ? uint32_t(avail) : kForkMaxData; }
// Data bytes of the next 'Cont' for want bytes with space bytes left in the
// segment, the 8-byte head counted: want when want + 8 fit (want at most
// 32,760), else space - 8; -1 when not even a head fits (the chunk goes whole
// to the next segment).
int64_t ContData(uint64_t want, uint64_t space);
// Data bytes of a 'Fork' of data bytes that stay in a segment with space bytes
// left: all when the record fits, else the part up to the end of the space;
// -1 when its head does not fit (the record goes whole to the next segment).
int64_t ForkDataInSpace(uint32_t data, uint64_t space);
// Zero bytes before a segment that starts at member position at after earlier
// data: up to the lowest multiple of the block size (and of 512, so every
// segment starts on a padding unit) at least 32,768 above at, never more than
// space.
uint64_t SegmentGap(uint64_t at, uint32_t blockSize, uint64_t space);

// ---- Rules of the readers ------------------------------------------------------------
// Where a reader goes on after a zero byte at member position at: the next
// multiple of 512 above it, counted from the member's start.
inline uint64_t PaddingSkip(uint64_t at) { return (at / kPadUnit + 1) * kPadUnit; }

// The resynchronisation search of the scanner over n bytes at p: the offset of
// the first accepted head ('Sgmt', 'Diry', 'File', 'Link' or 'Cont', length
// 8..32,768) and *out; -1 when none begins in the bytes (a candidate whose
// length runs past the end is not accepted).
int64_t HuntHead(const uint8_t* p, size_t n, RecordHead* out);

// One record found by SegmentWalker.
struct RecordSpot {
  uint64_t offset = 0;   // from the segment's first byte
  RecordHead head;
  uint32_t present = 0;  // bytes of it in the segment: fewer than head.length when cut at its end
};

// Walks the records of one segment image (size bytes at data: the segment's
// recorded length, which begins at member position base) by the reader's rules: zero bytes skip to the next
// padding unit, each valid head gives the next record by its length, and a
// record cut at the end is the last. Holds pointers only into data.
class SegmentWalker {
 public:
  SegmentWalker(const uint8_t* data, size_t size, uint64_t base) : data_(data), size_(size), base_(base) {}
  // 0 and the next record; kArcEnd after the last; kArcBadHead (spot holds
  // the offset and the bytes as read) for an invalid head, and kArcShort for
  // nonzero bytes at the end too few for a head: the walk stays there until Resync.
  int Next(RecordSpot* spot);
  // Scans on from one byte after the bad head for a resynchronisation point:
  // 0 when one was found (Next goes on there); kArcEnd when none is left.
  int Resync();
  // The first byte of a record found by Next; s.present bytes of it are there.
  const uint8_t* Record(const RecordSpot& s) const { return data_ + s.offset; }

 private:
  const uint8_t* data_;
  size_t size_;
  uint64_t base_;
  size_t at_ = 0;
};

}  // namespace archive
