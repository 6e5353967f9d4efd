// Storage-set records and their blocks (RECORDFORMAT.md).
#include "vaults/arcrec.h"

#include <cstring>

namespace {

// Starts a block: -695 when it does not fit, else the header written and 0. A block
// built whole is zero-filled first; one written in place keeps its other bytes.
int beginBlock(uint8_t* block, size_t length, size_t size, uint32_t tag, bool whole) {
  // A null block is reported as lack of room, so the writers need no test of their own.
  if (!block || length < size) return kErrArcBlockRoom;
  if (whole) ZeroFill(block, size);
  // Comes after the fill, which would otherwise wipe the header. The header lies below offset 8,
  // where the field lists begin.
  _initpersist(block, tag, kArcBlockVersion, kArcBlockVersion);
  return 0;
}

// Opens a block for reading: -696 when it is too short, the header check's code when
// checked and the header is not this block's, else 0.
int openBlock(const uint8_t* block, size_t length, size_t size, uint32_t tag, bool checked) {
  if (!block || length < size) return kErrArcBlockShort;
  // The segment and snapshot readers pass false, so they accept a long enough block whatever its
  // header says.
  if (!checked) return 0;
  return _checkpersist(block, tag, uint16_t(kArcBlockVersion), uint16_t(kArcBlockVersion));
}

// Rounds up to a multiple of 4: 13 becomes 16, and 16 stays 16.
int roundUp4(int n) { return (n + 3) & ~3; }

}  // namespace

int ArcVol::Reset() {
  state = 0;
  index = 0;
  memberId = 0;
  memberDate.Reset();
  secondDate.Reset();
  startAddress = 0;
  segmentBytes = 0;
  usedBytes = 0;
  mediaName.Clear();
  deviceValue = 0;
  memberName.Clear();
  secondMemberName.Clear();
  return 0;
}

int ArcLast::Reset() {
  memberId = 0;
  closed = 0;
  index = 0;
  spaceLeft = 0;
  memberPosition = 0;
  nominalCapacity = 0;
  capacity = 0;
  deviceValue = 0;
  memberDate.Reset();
  return 0;
}

int ArcSeg::Reset() {
  flags = 0;
  missing = 0;
  memberIndex = 0;
  memberId = 0;
  memberDate.Reset();
  sessionDate.Reset();
  startAddress = 0;
  length = 0;
  memberPosition = 0;
  indexOnMember = 0;
  writerValue = 0;
  deviceValue = 0;
  spare = 0;
  return 0;
}

int ArcSegSave::Reset() {
  for (uint32_t& w : head) w = 0;
  for (uint32_t& w : words) w = 0;
  for (TDate& d : dates) d.Reset();
  return 0;
}

int ArcState::Reset() {
  refnum = 0;
  volumeId = 0;
  thirdValue = 0;
  volumeKind = 0;
  fifthValue = 0;
  flags = 0;
  snapshotDate.Reset();
  volumeDate.Reset();
  ownerName.Clear();
  volumeName.Clear();
  volumeUIName.Clear();
  return 0;
}

// ---- ArcSessInfo ---------------------------------------------------------------------

int ArcSessInfo::Reset() {
  for (TDate& d : dates) d.Reset();
  nodeCount = 0;
  volumeName.Clear();
  volumeUIName.Clear();
  secondTreeName.Clear();
  clientName.Clear();
  return 0;
}

// Adds up the same parts that Export writes and then rounds, so 61 bytes of content give 64. A
// field added to the record must be added here, in Export and in Import alike.
int ArcSessInfo::StoreSize() const {
  int n = int(kArcSessInfoHeadSize);
  for (const TDate& d : dates) n += d.StoreSize();
  for (const TString* s : {&volumeName, &volumeUIName, &secondTreeName, &clientName}) n += s->StoreSize();
  return roundUp4(n);
}

int ArcSessInfo::Export(void* buffer, int length) const {
  int size = StoreSize();
  if (length < size) return kErrArcBlockRoom;
  uint8_t* p = static_cast<uint8_t*>(buffer);
  // Clears the rounding bytes at the end too, so no old buffer contents reach the stored form.
  ZeroFill(p, size_t(size));
  _initpersist(p, kArcSessInfoTag, kArcBlockVersion, kArcBlockVersion);
  PutLE32(p + 8, nodeCount);
  int at = int(kArcSessInfoHeadSize);
  // Each part returns the bytes it used or a negative code. After such a code the buffer is partly
  // written and must not be used.
  for (const TDate& d : dates) {
    int r = d.Export(p + at, length - at);
    if (r < 0) return r;
    at += r;
  }
  for (const TString* s : {&volumeName, &volumeUIName, &secondTreeName, &clientName}) {
    int r = s->Export(p + at, length - at);
    if (r < 0) return r;
    at += r;
  }
  // Returns the rounded size, which can be up to three bytes beyond the last string.
  return size;
}

// Reads the parts back in Export's order; position alone tells them apart. The fields are filled
// as they are read, so a failure halfway leaves the earlier ones changed. A caller that needs the
// old record must import into another one.
int ArcSessInfo::Import(const void* buffer, int length) {
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  if (!p || length < int(kArcSessInfoHeadSize)) return kErrArcBlockShort;
  if (int e = _checkpersist(p, kArcSessInfoTag, uint16_t(kArcBlockVersion), uint16_t(kArcBlockVersion)))
    return e;
  nodeCount = GetLE32(p + 8);
  int at = int(kArcSessInfoHeadSize);
  for (TDate& d : dates) {
    int r = d.Import(p + at, length - at);
    if (r < 0) return r;
    at += r;
  }
  for (TString* s : {&volumeName, &volumeUIName, &secondTreeName, &clientName}) {
    int r = s->Import(p + at, length - at);
    if (r < 0) return r;
    at += r;
  }
  // Rounded as in StoreSize, so the answer covers the padding as well as the content.
  return roundUp4(at);
}

// ---- ArcSave --------------------------------------------------------------------------

ArcSave& ArcSave::operator=(const ArcSave& o) {
  // The fields are copied one by one, so a new member of the record has to be added here and in
  // Reset, or a copy would keep its old value.
  if (this == &o) return *this;
  kind = o.kind;
  uniqueId = o.uniqueId;
  flags = o.flags;
  memberCount = o.memberCount;
  spare = o.spare;
  created = o.created;
  modified = o.modified;
  name = o.name;
  last = o.last;
  cipher = o.cipher;
  return *this;
}

int ArcSave::Reset() {
  kind = 0;
  uniqueId = 0;
  flags = 0;
  memberCount = 0;
  spare = 0;
  created.Reset();
  modified.Reset();
  name.Clear();
  last.Reset();
  cipher.Reset();
  return 0;
}

int ArcMakeParms::Reset() {
  kind = 0;
  create = 0;
  dataFileDocument = 0;
  checkDataFile = 0;
  folder = TFolderLoc();
  catalogFile = nullptr;
  cipherObject = nullptr;
  providerRefnum = 0;
  deviceCompression = 0;
  catalogCompression = 0;
  uniqueId = 0;
  created.Reset();
  name.Clear();
  return 0;
}

// ---- DbaData --------------------------------------------------------------------------

DbaData& DbaData::operator=(const DbaData& o) {
  if (this == &o) return *this;
  flags = o.flags;
  docClass = o.docClass;
  kindLessOne = o.kindLessOne;
  uniqueId = o.uniqueId;
  freeSpace = o.freeSpace;
  usedSpace = o.usedSpace;
  kind = o.kind;
  created = o.created;
  modified = o.modified;
  name = o.name;
  // Sized first and then copied byte by byte, so each record has a key block of its own. The other
  // fields are already assigned by then and stay so even if the memory runs out.
  if (keyBlock.SetSize(o.keyBlock.GetSize()))
    BlockMove(o.keyBlock.MemPtr(), keyBlock.MemPtr(), o.keyBlock.GetSize());
  else
    DEBUG_FAIL();  // out of memory: the key block is not copied
  return *this;
}

int DbaData::Reset() {
  flags = 0;
  docClass = 0;
  kindLessOne = 0;
  uniqueId = 0;
  freeSpace = 0;
  usedSpace = 0;
  kind = 0;
  created.Reset();
  modified.Reset();
  name.Clear();
  keyBlock.SetSize(0);
  return 0;
}

void SnapBlock::Reset() {
  snapRefnum = 0;
  setRefnum = 0;
  snapDate.Reset();
  volumeName.Clear();
  clientName.Clear();
}

// ---- TDateList ------------------------------------------------------------------------

int TDateList::Count() const { return int(mem_.GetSize() / kEntrySize); }

// The entry count is derived from the memory size, so the list must grow before Set will accept
// the new index: with two entries, n is 2, the memory grows to three and Set writes index 2.
int TDateList::Add(const TDate& date) {
  int n = Count();
  if (!mem_.SetSize(size_t(n + 1) * kEntrySize)) return kErrNoMemory;
  return Set(n, date);
}

// Fills the gap with the last entry instead of moving the rest down, so the order is not kept:
// deleting index 1 of A, B, C, D leaves A, D, C. Indexes held by a caller may then name another
// date.
int TDateList::Delete(int index) {
  int last = Count() - 1;
  if (!InRange(index, 1)) return 0;
  BlockMove(At(last), At(index), kEntrySize);
  mem_.SetSize(size_t(last) * kEntrySize);
  return 0;
}

int TDateList::DeleteAll() {
  mem_.SetSize(0);
  return 0;
}

// Copies count entries over those at the target. The list does not grow, so both ranges must
// already lie within it; otherwise nothing is moved.
void TDateList::Move(int from, int to, int count) {
  if (InRange(from, count) && InRange(to, count)) BlockMove(At(from), At(to), size_t(count) * kEntrySize);
}

bool TDateList::InRange(int index, int count) const {
  // Subtracting from Count() avoids the overflow that index + count could have. With three entries
  // and count 1, index 2 passes and index 3 fails; an empty list refuses every single entry.
  if (index >= 0 && count >= 0 && index <= Count() - count) return true;
  DEBUG_FAIL();
  return false;
}

TDate TDateList::operator[](int index) const {
  TDate d;
  // An index outside the list gives a default date, which Compare and other callers then treat
  // like any other value.
  if (!InRange(index, 1)) return d;
  d.Import(At(index), kEntrySize);
  return d;
}

int TDateList::Set(int index, const TDate& date) {
  if (!InRange(index, 1)) return 0;
  date.Export(At(index), kEntrySize);
  return 0;
}

// Compares the 64-bit file times and returns only the sign, since their difference might not fit
// an int.
int TDateList::Compare(int index, const TDate& date) const {
  uint64_t a = (*this)[index].ToFileTime();
  uint64_t b = date.ToFileTime();
  return a > b ? 1 : a < b ? -1 : 0;
}

// Searches from the end, so among equal dates the highest index is found. Add and Set do not
// prevent duplicates; Define does.
int TDateList::Lookup(const TDate& date) const {
  for (int i = Count() - 1; i >= 0; --i)
    if ((*this)[i] == date) return i;
  return -1;
}

// Answers 0 both when the date was already there and when it was added, so a nonzero code always
// means the list could not grow.
int TDateList::Define(const TDate& date) { return Lookup(date) < 0 ? Add(date) : 0; }

int TDateList::Store(TMemory* memory) const {
  if (!memory->SetSize(mem_.GetSize())) return kErrNoMemory;
  BlockMove(mem_.MemPtr(), memory->MemPtr(), mem_.GetSize());
  return 0;
}

// Takes over the bytes as they are, the counterpart of Store. A remainder shorter than one entry
// is not counted, because Count divides and drops it.
int TDateList::Load(const TMemory& memory) {
  if (!mem_.SetSize(memory.GetSize())) return kErrNoMemory;
  BlockMove(memory.MemPtr(), mem_.MemPtr(), memory.GetSize());
  return 0;
}

// ---- Blocks ---------------------------------------------------------------------------

namespace {

// One field list per block serves both directions: BlockOut writes each field at its
// offset, BlockIn reads it back.
struct BlockOut {
  uint8_t* b;
  // The type of a record's field picks the overload and with it the width, so changing a field
  // from 32 to 64 bits changes the stored layout and may run into the next offset.
  void F(size_t at, uint32_t v) { PutLE32(b + at, v); }
  void F(size_t at, int32_t v) { PutLE32(b + at, uint32_t(v)); }
  void F(size_t at, uint64_t v) { PutLE64(b + at, v); }
};
struct BlockIn {
  const uint8_t* b;
  // A non-const reference binds only to a field of exactly this type, so a field of another width
  // fails to compile instead of being cut short.
  void F(size_t at, uint32_t& v) { v = GetLE32(b + at); }
  void F(size_t at, int32_t& v) { v = int32_t(GetLE32(b + at)); }
  void F(size_t at, uint64_t& v) { v = GetLE64(b + at); }
};

// Offset 8 is not in the list. As the save's block is written in place, the bytes there keep what
// they held. The cipher hint at 56 is handled by the callers.
template <class IO, class R>
void SaveFields(IO& io, R& r) {
  io.F(12, r.kind), io.F(16, r.uniqueId), io.F(24, r.flags), io.F(28, r.memberCount), io.F(32, r.spare);
}
// memberDate has no place in this block, so reading one leaves the record's date as it was.
template <class IO, class R>
void LastFields(IO& io, R& r) {
  io.F(8, r.memberId), io.F(16, r.closed), io.F(20, r.index), io.F(24, r.spaceLeft);
  io.F(32, r.memberPosition), io.F(40, r.nominalCapacity), io.F(48, r.capacity), io.F(56, r.deviceValue);
}
template <class IO, class R>
void SegFields(IO& io, R& r) {
  io.F(8, r.flags), io.F(12, r.missing), io.F(16, r.memberIndex), io.F(24, r.memberId);
  io.F(32, r.startAddress), io.F(40, r.length), io.F(48, r.memberPosition), io.F(56, r.indexOnMember);
  io.F(60, r.writerValue), io.F(64, r.deviceValue);
}
// The refnum at 8 is read into the state but written from the caller's DL.
template <class IO, class R>
void StateFields(IO& io, R& r) {
  io.F(16, r.volumeId), io.F(20, r.thirdValue), io.F(24, r.volumeKind), io.F(28, r.fifthValue);
  io.F(32, r.flags);
}
// The flags must stay at offset 8: the storage-set provider reads and patches that word in the
// stored block directly through kFlagsAt. The name, the dates and the key block are not here,
// because the provider stores them as keyed values.
template <class IO, class R>
void DbaFields(IO& io, R& r) {
  io.F(8, r.flags), io.F(12, r.docClass), io.F(16, r.kindLessOne), io.F(24, r.uniqueId);
  io.F(32, r.freeSpace), io.F(40, r.usedSpace), io.F(48, r.kind);
}
// Only the snapshot's refnum is stored; the set's refnum, the date and the names have to come from
// elsewhere.
template <class IO, class R>
void SnapFields(IO& io, R& r) {
  io.F(8, r.snapRefnum);
}

}  // namespace

// Writes in place, so the caller's buffer must hold either the stored block or zeros beforehand:
// whatever lies outside the written fields goes back to the store as it is.
int ArcSaveWriteBlock(const ArcSave& save, uint8_t* block, size_t length) {
  if (int e = beginBlock(block, length, kArcSaveBlockSize, kArcSaveTag, false)) return e;
  BlockOut out{block};
  SaveFields(out, save);
  CipherSpec spec = {};  // cleared, so a shorter hint leaves no old characters behind
  save.cipher.Write(&spec);
  // Copied outside the field list, so the offset 56 here and in ArcSaveReadBlock must change
  // together.
  std::memcpy(block + 56, spec.bytes, CipherSpec::kSize);
  return 0;
}

// The size and header are checked before any field is touched, so a refused block leaves the
// record unchanged. The dates, the name and the last-member record are not part of the block.
int ArcSaveReadBlock(ArcSave* save, const uint8_t* block, size_t length) {
  if (int e = openBlock(block, length, kArcSaveBlockSize, kArcSaveTag, true)) return e;
  BlockIn in{block};
  SaveFields(in, *save);
  CipherSpec spec;
  std::memcpy(spec.bytes, block + 56, CipherSpec::kSize);
  save->cipher.Read(&spec);
  return 0;
}

int ArcLastWriteBlock(const ArcLast& last, uint8_t* block, size_t length) {
  if (int e = beginBlock(block, length, kArcLastBlockSize, kArcLastTag, true)) return e;
  BlockOut out{block};
  LastFields(out, last);
  return 0;
}

int ArcLastReadBlock(ArcLast* last, const uint8_t* block, size_t length) {
  if (int e = openBlock(block, length, kArcLastBlockSize, kArcLastTag, true)) return e;
  BlockIn in{block};
  LastFields(in, *last);
  return 0;
}

int ArcSegWriteBlock(const ArcSeg& seg, uint8_t* block, size_t length) {
  if (int e = beginBlock(block, length, kArcSegBlockSize, kArcSegTag, true)) return e;
  BlockOut out{block};
  SegFields(out, seg);
  return 0;
}

// Fills only what the block holds. The two dates and spare keep their values, so a record that is
// used again needs a Reset or its dates set separately.
int ArcSegReadBlock(ArcSeg* seg, const uint8_t* block, size_t length) {
  if (int e = openBlock(block, length, kArcSegBlockSize, kArcSegTag, false)) return e;
  BlockIn in{block};
  SegFields(in, *seg);
  return 0;
}

int ArcStateWriteBlock(const ArcState& state, uint32_t dlRefnum, uint8_t* block, size_t length) {
  // Opened in place like the save's block, so bytes that no field covers survive the rewrite.
  if (int e = beginBlock(block, length, kArcStateBlockSize, kArcStateTag, false)) return e;
  BlockOut out{block};
  out.F(8, dlRefnum);
  StateFields(out, state);
  return 0;
}

int ArcStateReadBlock(ArcState* state, const uint8_t* block, size_t length) {
  if (int e = openBlock(block, length, kArcStateBlockSize, kArcStateTag, true)) return e;
  BlockIn in{block};
  in.F(8, state->refnum);
  StateFields(in, *state);
  return 0;
}

int DbaDataWriteBlock(const DbaData& data, uint8_t* block, size_t length) {
  // Built whole from zeros, which the provider relies on when it compares a new block with the
  // stored one.
  if (int e = beginBlock(block, length, kDbaDataBlockSize, kDbaDataTag, true)) return e;
  BlockOut out{block};
  DbaFields(out, data);
  return 0;
}

int DbaDataReadBlock(DbaData* data, const uint8_t* block, size_t length) {
  if (int e = openBlock(block, length, kDbaDataBlockSize, kDbaDataTag, true)) return e;
  BlockIn in{block};
  DbaFields(in, *data);
  return 0;
}

int SnapBlockWriteBlock(const SnapBlock& snap, uint8_t* block, size_t length) {
  if (int e = beginBlock(block, length, kSnapBlockSize, kSnapBlockTag, true)) return e;
  BlockOut out{block};
  SnapFields(out, snap);
  return 0;
}

int SnapBlockReadBlock(SnapBlock* snap, const uint8_t* block, size_t length) {
  if (int e = openBlock(block, length, kSnapBlockSize, kSnapBlockTag, false)) return e;
  BlockIn in{block};
  SnapFields(in, *snap);
  return 0;
}
