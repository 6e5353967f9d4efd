// Storage-set records: the plain records the storage sets exchange with the executors,
// the executions and the user interface, and the fixed-layout blocks in which a catalog
// and the storage-set provider keep them (RECORDFORMAT.md). Every block is written and
// read field by field, little-endian; readers never look past the length they are given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "footing/footing.h"
#include "spine/cipher.h"
#include "spine/fourchar.h"
#include "spine/objects.h"

// Storage-set kinds.
constexpr uint32_t kArcKindTape = "KTTp"_fc;
constexpr uint32_t kArcKindCDR = "KTCR"_fc;
constexpr uint32_t kArcKindDisk = "KTPd"_fc;  // removable disk
constexpr uint32_t kArcKindFile = "KTPf"_fc;  // one large data file

// Block tags; every block's header carries versions 256 and 256.
constexpr uint32_t kArcSaveTag = "Asc."_fc;      // root block, module DL 'RSav'
constexpr uint32_t kArcLastTag = "Alc."_fc;      // last-member block, key 'RLst'
constexpr uint32_t kArcSegTag = "Agc."_fc;       // segment DL 'RSEG'
constexpr uint32_t kArcStateTag = "Atc."_fc;     // snapshot-state DL 'KTDa'
constexpr uint32_t kArcSessInfoTag = "ASI."_fc;  // session information, key 'RSIf'
constexpr uint32_t kDbaDataTag = "Aps."_fc;      // provider DL
constexpr uint32_t kSnapBlockTag = "Sbc."_fc;    // snapshot entry, key 'Snap'
constexpr int16_t kArcBlockVersion = 256;

// Block sizes.
constexpr size_t kArcSaveBlockSize = 152;
constexpr size_t kArcLastBlockSize = 80;
constexpr size_t kArcSegBlockSize = 88;
constexpr size_t kArcStateBlockSize = 56;
constexpr size_t kArcSessInfoHeadSize = 24;
constexpr size_t kDbaDataBlockSize = 72;
constexpr size_t kSnapBlockSize = 24;

// Result codes of the block readers and writers.
constexpr int kErrArcBlockRoom = kErrStoreRoom;    // -695: no room to write the block
constexpr int kErrArcBlockShort = kErrStoreShort;  // -696: fewer bytes than the block needs

// One member (medium) of a storage set.
class ArcVol {
 public:
  ArcVol() { Reset(); }
  ArcVol(const ArcVol& o) { *this = o; }
  ArcVol& operator=(const ArcVol&) = default;
  // Zeroes the numbers, defaults both dates and clears the three names; 0.
  int Reset();

  int32_t state;  // 1 when the member is missing
  int32_t index;
  uint64_t memberId;
  TDate memberDate;
  TDate secondDate;
  uint64_t startAddress;
  uint64_t segmentBytes;
  uint64_t usedBytes;
  TString mediaName;
  uint32_t deviceValue;
  TString memberName;
  TString secondMemberName;
};

// The member being written: what the backup executor knows about it.
class ArcLast {
 public:
  ArcLast() { Reset(); }
  ArcLast& operator=(const ArcLast&) = default;
  // Zeroes the 13 integer words and defaults the date; 0.
  int Reset();

  uint64_t memberId;
  uint32_t closed;
  uint32_t index;
  uint64_t spaceLeft;
  uint64_t memberPosition;
  uint64_t nominalCapacity;
  uint64_t capacity;
  uint32_t deviceValue;
  TDate memberDate;  // kept under 'RLVc', not in the block
};

// One segment: a run of backup data on one member.
class ArcSeg {
 public:
  ArcSeg() { Reset(); }
  ArcSeg& operator=(const ArcSeg&) = default;
  // Zeroes the 15 integer words and defaults both dates; 0.
  int Reset();

  uint32_t flags;
  uint32_t missing;
  int32_t memberIndex;
  uint64_t memberId;
  TDate memberDate;   // key 'RGVc'
  TDate sessionDate;  // key 'RGDt'
  uint64_t startAddress;
  uint64_t length;
  uint64_t memberPosition;
  int32_t indexOnMember;
  uint32_t writerValue;
  uint32_t deviceValue;
  uint32_t spare;  // in memory only
};

// An exported record nothing fills or reads.
class ArcSegSave {
 public:
  ArcSegSave() { Reset(); }
  // Zeroes the twelve words and defaults both dates; 0.
  int Reset();

  uint32_t head[3];
  uint8_t eight[8] = {};  // left as it is by Reset
  uint32_t words[9];
  TDate dates[2];
};

// One snapshot of a volume in a catalog.
class ArcState {
 public:
  ArcState() { Reset(); }
  ArcState(const ArcState& o) { *this = o; }
  ArcState& operator=(const ArcState&) = default;
  // Zeroes the six integers, defaults both dates and clears the three names; 0.
  int Reset();

  uint32_t refnum;
  uint32_t volumeId;
  uint32_t thirdValue;
  uint32_t volumeKind;
  uint32_t fifthValue;
  uint32_t flags;
  TDate snapshotDate;      // 'KTDt'
  TDate volumeDate;        // 'KTVd'
  TString ownerName;       // 'KTLN'
  TString volumeName;      // 'KTVN'
  TString volumeUIName;    // 'KTVU'
};

// The description of one session, kept with its catalog tree under 'RSIf'.
class ArcSessInfo {
 public:
  ArcSessInfo() { Reset(); }
  // Defaults the dates, zeroes the count and clears the names; 0.
  int Reset();
  // Bytes Export writes: 24 and the seven parts' stored sizes, rounded up to 4.
  int StoreSize() const;
  // StoreSize, -695 (nothing written) when length is below it, or a part's error.
  int Export(void* buffer, int length) const;
  // Bytes read rounded up to 4; -696 below 24 bytes, the header check's code, or the
  // first part's error (fields read before it stay filled).
  int Import(const void* buffer, int length);

  TDate dates[3];
  uint32_t nodeCount;
  TString volumeName;
  TString volumeUIName;
  TString secondTreeName;
  TString clientName;  // empty for a volume of the server itself
};

// The storage set's own record.
class ArcSave {
 public:
  ArcSave() : reserved(0) { Reset(); }
  ArcSave(const ArcSave& o) : reserved(0) { *this = o; }
  // Copies every field but the reserved word.
  ArcSave& operator=(const ArcSave& o);
  // Zeroes the integers but the reserved word, defaults the dates, resets the
  // last-member record and the cipher and clears the name; 0.
  int Reset();

  uint32_t reserved;
  uint32_t kind;
  uint64_t uniqueId;
  uint32_t flags;
  uint32_t memberCount;
  uint32_t spare;
  TDate created;   // 'RCrt'
  TDate modified;  // 'RMod'
  TString name;    // 'Name'
  ArcLast last;    // 'RLst' and 'RLVc'
  TCipher cipher;
};

// What a caller hands over to make a new set or open an existing one.
class ArcMakeParms {
 public:
  ArcMakeParms() { Reset(); }
  ArcMakeParms(const ArcMakeParms& o) { *this = o; }
  ArcMakeParms& operator=(const ArcMakeParms&) = default;
  // Zeroes every integer and object, resets the folder and the date, clears the name; 0.
  int Reset();

  uint32_t kind;
  uint32_t create;
  uint32_t dataFileDocument;
  uint32_t checkDataFile;
  TFolderLoc folder;
  ModuleData* catalogFile;
  ModuleData* cipherObject;
  int32_t providerRefnum;  // out
  uint32_t deviceCompression;
  uint32_t catalogCompression;
  uint64_t uniqueId;
  TDate created;
  TString name;
};

// A storage set's record in the storage-set provider.
class DbaData {
 public:
  DbaData() { Reset(); }
  DbaData(const DbaData& o) { *this = o; }
  DbaData& operator=(const DbaData& o);
  // Zeroes the ten integer words, defaults the dates, clears the name, empties the key block; 0.
  int Reset();

  uint32_t flags;
  uint32_t docClass;  // 2: the document is the catalog file; 4: it is the data file
  uint32_t kindLessOne;
  uint64_t uniqueId;
  uint64_t freeSpace;
  uint64_t usedSpace;
  uint32_t kind;
  TDate created;   // 'ACrt'
  TDate modified;  // 'AMod'
  TString name;    // 'Name'
  TMemory keyBlock;  // 'Aeks', not interpreted here
};

// The snapshot entry of a storage-set list item.
class SnapBlock {
 public:
  SnapBlock() { Reset(); }
  SnapBlock(const SnapBlock& o) { *this = o; }
  SnapBlock& operator=(const SnapBlock&) = default;
  void Reset();

  int32_t snapRefnum;
  int32_t setRefnum;  // the list item's provider refnum, not in the block
  TDate snapDate;     // 'SnDt'
  TString volumeName; // 'SnVn'
  TString clientName; // 'SnRn'
};

// A list of dates in one block, 16 bytes an entry (the date's stored form).
class TDateList {
 public:
  TDateList() = default;
  TDateList(const TDateList&) = delete;
  TDateList& operator=(const TDateList&) = delete;

  int Count() const;
  // Appends the date; 0, or kErrNoMemory.
  int Add(const TDate& date);
  // Moves the last entry over the one at index and drops the last; 0.
  int Delete(int index);
  int DeleteAll();
  // Moves count entries from index from to index to (overlap allowed).
  void Move(int from, int to, int count);
  // Indexes are the caller's to check; one out of range is a Debug report and does nothing
  // (operator[] then answers the default date).
  // The entry at index.
  TDate operator[](int index) const;
  int Set(int index, const TDate& date);
  // 1 when the entry is later than date, -1 when earlier, 0 when equal.
  int Compare(int index, const TDate& date) const;
  // The highest index holding date, or -1.
  int Lookup(const TDate& date) const;
  // Adds date unless it is listed; 0, or kErrNoMemory.
  int Define(const TDate& date);
  // Copy the whole array into or from another block; 0, or kErrNoMemory.
  int Store(TMemory* memory) const;
  int Load(const TMemory& memory);

 private:
  static constexpr int kEntrySize = TDate::kStoreSize;
  // True when entries index to index + count - 1 exist; else a Debug report.
  bool InRange(int index, int count) const;
  uint8_t* At(int index) const { return static_cast<uint8_t*>(mem_.MemPtr()) + size_t(index) * kEntrySize; }
  TMemory mem_;
};

// ---- Blocks ---------------------------------------------------------------------------
// Writers answer 0 or -695 when length is below the block's size (nothing written).
// Readers answer 0 or -696 when length is below it; a checked block answers the header
// check's code and fills nothing.

// Root block 'Asc.', written in place: bytes 8 to 11 and 36 to 55 keep what they held; the
// cipher's 96 bytes are cleared before the cipher is written. The reader fills kind, id, flags, count, spare and cipher.
int ArcSaveWriteBlock(const ArcSave& save, uint8_t* block, size_t length);
int ArcSaveReadBlock(ArcSave* save, const uint8_t* block, size_t length);

// Last-member block 'Alc.', built whole. The member date is not in it.
int ArcLastWriteBlock(const ArcLast& last, uint8_t* block, size_t length);
int ArcLastReadBlock(ArcLast* last, const uint8_t* block, size_t length);

// Segment DL 'Agc.', built whole; read without checking the header. Dates and spare
// are not in it (the reader leaves them).
int ArcSegWriteBlock(const ArcSeg& seg, uint8_t* block, size_t length);
int ArcSegReadBlock(ArcSeg* seg, const uint8_t* block, size_t length);

// Snapshot-state DL 'Atc.', written in place: bytes 12 to 15 and 36 to 55 keep what they
// held. The refnum written is the DL's own. Dates and names are keys, not in it.
int ArcStateWriteBlock(const ArcState& state, uint32_t dlRefnum, uint8_t* block, size_t length);
int ArcStateReadBlock(ArcState* state, const uint8_t* block, size_t length);

// Provider DL 'Aps.', built whole. Dates, name and key block are keys, not in it.
int DbaDataWriteBlock(const DbaData& data, uint8_t* block, size_t length);
int DbaDataReadBlock(DbaData* data, const uint8_t* block, size_t length);

// Snapshot entry 'Sbc.', built whole; read without checking the header.
int SnapBlockWriteBlock(const SnapBlock& snap, uint8_t* block, size_t length);
int SnapBlockReadBlock(SnapBlock* snap, const uint8_t* block, size_t length);
