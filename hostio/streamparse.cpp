/*
 * Parses a backup stream, a run of records each made of a header, an optional name and data, from
 * input that may arrive in pieces of any size. The two parsers gather each header in a table, and
 * ServeRecord passes headers (kind 1) and data (kind 2) to a callback that may take less than
 * offered. The state, position and counts in StreamParseData carry the work from call to call.
 * BackupSeekStreams replays the table without input to return to an earlier position.
 * BackupCopyStreams builds on this to copy chosen streams; other users must set the callback
 * before parsing.
 */
#include "hostio/streamparse.h"

#include <algorithm>
#include <cstring>

#include "hostio/internal.h"

namespace hostio {

// The named streams holding a Macintosh file's Finder information and resource fork on NTFS.
// StreamChoiceTakes compares the whole name, so the colons and the type at the end are part of the
// match.
const char16_t kAfpInfoName[] = u":AFP_AfpInfo:$DATA";
const char16_t kAfpResourceName[] = u":AFP_Resource:$DATA";

// Writes the first eight bytes of a record, with the same version in both 16-bit fields; r must
// have room for them.
void PutRecordTag(unsigned char* r) {
  PutLE32(r, kRecordTag);
  PutLE16(r + 4, uint16_t(kRecordVersion));
  PutLE16(r + 6, uint16_t(kRecordVersion));
}

StreamParseData::StreamParseData() { Reset(); }

// Goes back to the first byte of the file but keeps the table and the callback, both of which
// BackupSeekStreams needs for its replay.
void StreamParseData::RestartFile() {
  state = kHeader;
  position = 0;
  std::memset(header, 0, sizeof header);
  headerCollected = 0;
  name.Clear();
  nameSize = nameCollected = headerDelivered = 0;
  dataRemaining = 0;
}

// Also drops the callback, so one must be set again before the next parse.
void StreamParseData::Reset() {
  RestartFile();
  ResetStreams();
  callback = nullptr;
  context = nullptr;
  reserved[0] = reserved[1] = 0;
}

// Both are emptied together, since ends holds offsets into table.
void StreamParseData::ResetStreams() {
  table.SetSize(0);
  ends.SetSize(0);
}

// Opens a new last entry: ends grows by one 32-bit offset, which SetLastStreamSize then fills in.
// Null means that memory could not be had.
uint32_t* StreamParseData::AddStream(unsigned length) {
  if (ends.SetSize(ends.GetSize() + 4) != 0) return nullptr;
  return SetLastStreamSize(length);
}

// Needs at least one entry. Each element of ends is the offset just past its entry, so entries of
// 100 and 150 bytes are kept as 100 and 250. The new end is stored once the table has been
// resized, so a failure leaves the old one.
uint32_t* StreamParseData::SetLastStreamSize(unsigned length) {
  int count = GetStreamCount();
  auto* e = static_cast<uint32_t*>(ends.MemPtr());
  uint32_t end = (count > 1 ? e[count - 2] : 0) + length;
  if (table.SetSize(end) != 0) return nullptr;
  e[count - 1] = end;
  return &e[count - 1];
}

// An entry starts where the one before it ends. The index is not checked, and the address points
// into the table, so it must be fetched again after the table's size changes.
unsigned char* StreamParseData::GetStream(int index) const {
  auto* e = static_cast<const uint32_t*>(ends.MemPtr());
  return static_cast<unsigned char*>(table.MemPtr()) + (index > 0 ? e[index - 1] : 0);
}

unsigned StreamParseData::GetStreamSize(int index) const {
  auto* e = static_cast<const uint32_t*>(ends.MemPtr());
  return e[index] - (index > 0 ? e[index - 1] : 0);
}

// Keeps entries 0 to index; -1 empties the table. The end offset is read before ends shrinks.
void StreamParseData::Shorten(int index) {
  auto* e = static_cast<const uint32_t*>(ends.MemPtr());
  unsigned end = index >= 0 ? e[index] : 0;
  ends.SetSize(unsigned(index + 1) * 4);
  table.SetSize(end);
}

// The bytes an entry stands for in the stream, not in the table. A raw entry holds the summed size
// of its chunks, each of which had a header of its own: two and a half chunks count three headers.
// An entry with an incomplete header counts just the bytes it holds.
uint64_t StreamParseData::StoredLength(int index) const {
  const unsigned char* r = GetStream(index);
  if (GetStreamSize(index) < kRecordHeaderSize) return GetStreamSize(index);
  uint64_t size = RecordSize(r);
  if (RecordFlags(r) & kRecordRaw)
    return size + uint64_t(kRecordHeaderSize) * ((size + kRawChunkSize - 1) / kRawChunkSize);
  return kRecordHeaderSize + uint64_t(RecordNameSize(r)) + size;
}

// Answers how many units of the record's name are left where the comparison stopped. 0 means the
// name ran out without a difference, which also holds for an empty name or one that is the
// beginning of the literal. Case is folded for A to Z alone.
int streamNameCompare(const unsigned char* record, const char16_t* literal) {
  int units = int(RecordNameSize(record) / 2);
  const unsigned char* p = record + kRecordHeaderSize;
  auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
  while (units > 0) {
    char16_t a = char16_t(GetLE16(p)), b = *literal;
    if (a == 0 || b == 0 || fold(a) != fold(b)) break;
    p += 2, ++literal, --units;
  }
  return units;
}

namespace {

// The name of a complete table entry.
TPCString EntryName(const unsigned char* r) {
  TPCString name;
  // The name size is in bytes, two to a unit, and the units are put together from little-endian
  // bytes.
  short units = short(RecordNameSize(r) / 2);
  char16_t* to = name.GetBuffer(units);
  for (short i = 0; i < units; ++i) to[i] = char16_t(GetLE16(r + kRecordHeaderSize + 2 * i));
  name.ReleaseBuffer(units);
  return name;
}

}  // namespace

// Decides whether a record belongs to the chosen streams. An end record passes under every choice,
// before the filter is looked at; choices other than 0 to -3 take everything.
int StreamChoiceTakes(const unsigned char* r, const TPCString& name, int choice, int filter) {
  if (RecordFlags(r) & kRecordEnd) return 1;
  uint32_t id = RecordStreamId(r), attributes = RecordAttributes(r);
  // Unlike streamNameCompare this needs equal lengths, so a name that merely begins like the
  // literal does not match.
  auto is = [&name](const char16_t* literal) {
    if (name.IsEmpty() || name.Length() != WideCharCount(literal)) return false;
    for (short i = 0; i < name.Length(); ++i)
      if (ToLower(name[i]) != ToLower(literal[i])) return false;
    return true;
  };
  bool taken;
  switch (choice) {
    case 0: taken = id != kBackupSecurity && !(attributes & kStreamContainsSecurity); break;
    case -1:
      taken = id == kBackupSecurity || (attributes & kStreamContainsSecurity) || is(kAfpInfoName);
      break;
    case -2: taken = id == kBackupData || is(kAfpResourceName) || is(kAfpInfoName); break;
    case -3: taken = id == kBackupData; break;
    default: taken = true;
  }
  // The filter can only take records away, even ones the choice named: under choice -1 the
  // AFP_AfpInfo stream is taken above and dropped here.
  if (taken && filter &&
      (RecordSize(r) == 0 || (attributes & kStreamModifiedWhenRead) || id == kBackupObjectId ||
       is(kAfpInfoName)))
    taken = false;
  return taken;
}

// With win32 set every record answers 1. Otherwise the default data stream answers 2, a raw record
// is refused with an error, and end records and all other streams answer 0.
int StreamWritePlan(const unsigned char* r, int win32) {
  if (win32) return 1;
  if (RecordFlags(r) & kRecordEnd) return 0;
  if (RecordFlags(r) & kRecordRaw) return kNotSupportedHere;
  return RecordStreamId(r) == kBackupData ? 2 : 0;
}

// Turns an offset in the full stream into the offset in a copy holding just the chosen streams.
// With stored lengths 1000, 500 and 2000, the second not chosen, offset 1800 gives 1000 + 300 =
// 1300, if those 300 bytes cover the third record's header and name.
void StreamParseData::FixOffset(uint64_t* offset, int choice, int filter) const {
  uint64_t result = 0, sum = 0;
  for (int i = 0; i < GetStreamCount() && sum < *offset; ++i) {
    uint64_t length = StoredLength(i);
    if (sum + length > *offset) length = *offset - sum;
    sum += length;
    const unsigned char* r = GetStream(i);
    // A record counts once its header and name are whole, as a read takes it.
    uint64_t head = GetStreamSize(i) >= kRecordHeaderSize
                        ? uint64_t(kRecordHeaderSize) + RecordNameSize(r)
                        : ~uint64_t(0);
    // The size test comes first because EntryName reads the whole name from the entry.
    if (GetStreamSize(i) >= head && length >= head &&
        StreamChoiceTakes(r, EntryName(r), choice, filter))
      result += length;
  }
  *offset = result;
}

// Finds the record an offset falls in and makes the offset relative to that record's start: with
// stored lengths 1000 and 500, offset 1200 becomes 200 in the second. *nameBytes is the room in
// out on entry and the bytes written on return.
void StreamParseData::OffsetToStream(uint64_t* offset, int* streamId, char16_t* out,
                                     unsigned* nameBytes) const {
  uint64_t sum = 0;
  int entry = -1;
  for (int i = 0; i < GetStreamCount() && sum < *offset; ++i) {
    entry = i;
    uint64_t length = StoredLength(i);
    if (sum + length > *offset) break;
    sum += length;
  }
  if (entry < 0 || GetStreamSize(entry) < kRecordHeaderSize) {
    *streamId = 0;
    // Written whatever *nameBytes says, so out needs room for at least one unit.
    out[0] = 0;
    *nameBytes = 0;
    return;
  }
  const unsigned char* r = GetStream(entry);
  *streamId = (RecordFlags(r) & kRecordEnd) ? -1 : int(RecordStreamId(r));
  // The header may claim a longer name than the entry holds, so the smaller count is used.
  unsigned have = std::min(RecordNameSize(r), GetStreamSize(entry) - kRecordHeaderSize);
  *nameBytes = std::min(*nameBytes, have);
  unsigned b = 0;
  for (; b + 2 <= *nameBytes; b += 2) out[b / 2] = char16_t(GetLE16(r + kRecordHeaderSize + b));
  // An odd room gets the first byte of the next unit as well. No ending zero is added; *nameBytes
  // alone gives the length.
  if (b < *nameBytes) reinterpret_cast<unsigned char*>(out)[b] = r[kRecordHeaderSize + b];
  // An unnamed id-4 entry keeps the offset; judged by the entry, not the caller's buffer.
  bool unnamed = have < 2 || GetLE16(r + kRecordHeaderSize) == 0;
  if (*streamId != 0 && !(*streamId == int(kBackupAlternate) && unnamed)) *offset -= sum;
}

namespace {

// States 2 to 4 of both parsers; answers 0, a result, or 1 to stop quietly.
int ServeRecord(StreamParseData* p, const unsigned char* bytes, unsigned length, unsigned* used,
                bool merge) {
  if (p->state == StreamParseData::kName) {
    // Takes what is still missing or what the input has, whichever is less. HeaderDone has already
    // sized the entry for the full name, so the copy stays inside it.
    unsigned n = std::min(p->nameSize - p->nameCollected, length - *used);
    unsigned char* e = p->GetLastStream();
    std::memcpy(e + kRecordHeaderSize + p->nameCollected, bytes + *used, n);
    p->nameCollected += n, p->position += n, *used += n;
    if (p->nameCollected < p->nameSize) return 1;
    // Converted only when complete, because a piece of input may end in the middle of a unit.
    short units = short(p->nameSize / 2);
    char16_t* to = p->name.GetBuffer(units);
    for (short i = 0; i < units; ++i) to[i] = char16_t(GetLE16(e + kRecordHeaderSize + 2 * i));
    p->name.ReleaseBuffer(units);
    p->state = StreamParseData::kDeliverHeader;
  }
  if (p->state == StreamParseData::kDeliverHeader) {
    unsigned total = kRecordHeaderSize + p->nameSize, taken = 0;
    // Offers just the part not yet taken. The position does not move here, as header and name were
    // counted when they were read from the input.
    int rc = p->callback(p, 1, p->GetLastStream() + p->headerDelivered, total - p->headerDelivered,
                         &taken);
    p->headerDelivered += taken;
    if (rc) return rc;
    if (p->headerDelivered < total) return 1;
    // A further raw chunk is folded into the first entry: its size is added there and its own
    // entry dropped. This waits until the header is fully delivered, because the callback is given
    // its bytes from that entry.
    if (merge && (RecordFlags(p->header) & kRecordRaw) && p->GetStreamCount() == 2) {
      unsigned char* first = p->GetStream(0);
      PutLE64(first + 48, RecordSize(first) + RecordSize(p->header));
      p->Shorten(0);
    }
    p->state = StreamParseData::kData;
  }
  if (p->state == StreamParseData::kData) {
    unsigned n = unsigned(std::min<uint64_t>(p->dataRemaining, length - *used)), taken = 0;
    int rc = p->callback(p, 2, bytes + *used, n, &taken);
    // Counted before rc is looked at, so the position is right even when the callback takes bytes
    // and then fails.
    p->dataRemaining -= taken, p->position += taken, *used += taken;
    if (rc) return rc;
    if (p->dataRemaining == 0) {
      p->state = StreamParseData::kHeader;
      p->headerDelivered = 0;
      p->nameSize = 0;
    }
    // The callback took less than it was offered; the caller passes the rest again from *used.
    if (taken < n) return 1;
  }
  return 0;
}

// The header is complete: take its size and name size.
int HeaderDone(StreamParseData* p) {
  p->dataRemaining = RecordSize(p->header);
  p->nameSize = RecordNameSize(p->header);
  p->name.Clear();
  // Clears the count for the next record's header, which is gathered from zero again.
  p->headerCollected = p->nameCollected = 0;
  if (p->nameSize > kMaxStreamNameBytes) {
    DebugLogf(3, "stream record name size %u is out of range", p->nameSize);
    // Zeroed so that no later step uses the refused size.
    p->nameSize = 0;
    return kStreamDamaged;
  }
  if (p->nameSize && !p->SetLastStreamSize(kRecordHeaderSize + p->nameSize)) return -3100;
  p->state = p->nameSize ? StreamParseData::kName : StreamParseData::kDeliverHeader;
  return 0;
}

}  // namespace

// Answers 0 also when it stops halfway through a record; *consumed tells how far it came, and the
// caller passes the remaining bytes in the next call.
int BackupParseStreams(uint64_t, const unsigned char* bytes, unsigned length, unsigned* consumed,
                       StreamParseData* p) {
  *consumed = 0;
  // A header waiting for delivery needs no more input, so the loop also runs when all bytes are
  // used up.
  while (*consumed < length || p->state == StreamParseData::kDeliverHeader) {
    if (p->state == StreamParseData::kHeader) {
      unsigned n = std::min(kRecordHeaderSize - p->headerCollected, length - *consumed);
      bool starting = p->headerCollected == 0;
      // The first piece opens a new entry and later pieces lengthen it, so a header split over
      // several calls still ends up as one entry.
      uint32_t* end = starting ? p->AddStream(n) : p->SetLastStreamSize(p->headerCollected + n);
      if (!end) return -3100;
      std::memcpy(p->GetLastStream() + p->headerCollected, bytes + *consumed, n);
      std::memcpy(p->header + p->headerCollected, bytes + *consumed, n);
      p->headerCollected += n, p->position += n, *consumed += n;
      if (p->headerCollected < kRecordHeaderSize) break;
      if (int rc = HeaderDone(p)) return rc;
    }
    int rc = ServeRecord(p, bytes, length, consumed, true);
    if (rc == 1) break;
    if (rc) return rc;
  }
  return 0;
}

// Like BackupParseStreams, for input whose records lack the first kRecordOwnSize bytes. These are
// made up here and counted in the position but not in *consumed, so positions agree with a stream
// that contains them.
int BackupParseStreamsWin32(uint64_t, const unsigned char* bytes, unsigned length,
                            unsigned* consumed, StreamParseData* p, int endRecord) {
  *consumed = 0;
  while (*consumed < length || p->state == StreamParseData::kDeliverHeader) {
    if (p->state == StreamParseData::kHeader) {
      if (p->headerCollected < kRecordOwnSize) {
        p->position += kRecordOwnSize - p->headerCollected;
        p->headerCollected = kRecordOwnSize;
      }
      unsigned n = std::min(kRecordHeaderSize - p->headerCollected, length - *consumed);
      unsigned char* e;
      if (p->headerCollected == kRecordOwnSize) {
        if (!p->AddStream(kRecordOwnSize + n)) return -3100;
        e = p->GetLastStream();
        std::memset(e, 0, kRecordOwnSize);
        PutRecordTag(e);
        if (endRecord) PutLE32(e + 8, kRecordEnd);
      } else {
        if (!p->SetLastStreamSize(p->headerCollected + n)) return -3100;
        e = p->GetLastStream();
      }
      std::memcpy(e + p->headerCollected, bytes + *consumed, n);
      p->headerCollected += n;
      // Copied from the entry and not from the input, since the made-up bytes exist only there.
      std::memcpy(p->header, e, p->headerCollected);
      p->position += n, *consumed += n;
      if (p->headerCollected < kRecordHeaderSize) break;
      if (int rc = HeaderDone(p)) return rc;
    }
    int rc = ServeRecord(p, bytes, length, consumed, false);
    if (rc == 1) break;
    if (rc) return rc;
  }
  return 0;
}

// Replays the records in the table with null bytes; the callback says how much it takes of each,
// and the replay stops where it takes less than offered. Apart from 0, target is not consulted
// here, so the callback must know where to stop, as ParseCopy does through restartAt.
int BackupSeekStreams(uint64_t target, StreamParseData* p) {
  p->RestartFile();
  if (target == 0) {
    p->ResetStreams();
    return 0;
  }
  int count = p->GetStreamCount();
  bool rawFirst = count > 0 && p->GetStreamSize(0) >= kRecordHeaderSize &&
                  (RecordFlags(p->GetStream(0)) & kRecordRaw);
  uint64_t rawTotal = rawFirst ? RecordSize(p->GetStream(0)) : 0, produced = 0;
  int i = 0;
  for (; i < count;) {
    unsigned char* e = p->GetStream(i);
    unsigned size = p->GetStreamSize(i);
    std::memset(p->header, 0, sizeof p->header);
    std::memcpy(p->header, e, std::min(size, 64u));
    unsigned taken = 0, offered;
    int rc;
    bool again = false;
    uint64_t chunk = 0;
    // An incomplete header cannot be judged, so it is offered as kind 3.
    if (size < kRecordHeaderSize) {
      offered = size;
      rc = p->callback(p, 3, nullptr, size, &taken);
      p->state = StreamParseData::kHeader;
    } else {
      p->dataRemaining = RecordSize(p->header);
      p->nameSize = RecordNameSize(p->header);
      if (p->nameSize > kMaxStreamNameBytes) {
        // The record the parse refused: the replay cannot pass it either.
        p->nameSize = 0;
        p->dataRemaining = 0;
        p->Shorten(i - 1);
        return kStreamDamaged;
      }
      // The raw entry holds the sum of its chunks, so the replay splits it again: a size of two
      // and a half chunks passes as three records, the last of half a chunk.
      if (i == 0 && rawFirst && produced < rawTotal) {
        chunk = std::min<uint64_t>(rawTotal - produced, kRawChunkSize);
        p->dataRemaining = chunk;
        again = true;
      }
      offered = kRecordHeaderSize + p->nameSize;
      if (size < offered) {
        offered = size;
        rc = p->callback(p, 3, nullptr, size, &taken);
        p->state = StreamParseData::kName;
      } else {
        short units = short(p->nameSize / 2);
        char16_t* to = p->name.GetBuffer(units);
        for (short u = 0; u < units; ++u) to[u] = char16_t(GetLE16(e + kRecordHeaderSize + 2 * u));
        p->name.ReleaseBuffer(units);
        rc = p->callback(p, 1, nullptr, offered, &taken);
        p->state = StreamParseData::kDeliverHeader;
      }
    }
    p->position += taken;
    if (rc) return rc;
    // Stops too when all known bytes were taken but the table lacks part of the header or name;
    // the rest must come from the input.
    if (taken < offered || size < kRecordHeaderSize + (size < kRecordHeaderSize ? 0 : p->nameSize)) {
      // Resume inside this header: the entry keeps what was passed, the
      // input goes on from there and state 3 offers only the rest.
      if (taken < kRecordHeaderSize) {
        p->dataRemaining = 0;
        p->nameSize = 0;
        p->headerCollected = taken;
        p->state = StreamParseData::kHeader;
      } else {
        p->nameCollected = taken - kRecordHeaderSize;
        p->state = StreamParseData::kName;
      }
      p->headerDelivered = taken;
      if (again) {
        // Inside a chunk's header: the raw entry keeps the chunks done and
        // the chunk's own header starts a new entry.
        PutLE64(p->GetStream(0) + 48, produced);
        p->Shorten(produced ? 0 : -1);
        // The header was copied from the raw entry and carries the sum, so the chunk's own size is
        // put in.
        PutLE64(p->header + 48, chunk);
        if (taken && !p->AddStream(taken)) return -3100;
        if (taken) std::memcpy(p->GetLastStream(), p->header, taken);
        return 0;
      }
      // With nothing taken the entry goes altogether, because the parser opens a new one when it
      // starts a header.
      p->Shorten(taken ? i : i - 1);
      if (taken && !p->SetLastStreamSize(p->state == StreamParseData::kName
                                            ? kRecordHeaderSize + p->nameSize
                                            : taken))
        return -3100;
      return 0;
    }
    // A chunk counts as soon as its header has passed. After a stop in the data of the second of
    // three, the raw entry is set to two chunks, and ServeRecord adds the third when its header
    // arrives.
    produced += chunk;
    p->state = StreamParseData::kData;
    p->headerDelivered = kRecordHeaderSize + p->nameSize;
    while (p->dataRemaining > 0) {
      // A call's length is 32 bits wide, so longer data is offered in several calls.
      unsigned n = unsigned(std::min<uint64_t>(p->dataRemaining, 2147483647u));
      taken = 0;
      rc = p->callback(p, 2, nullptr, n, &taken);
      p->dataRemaining -= taken, p->position += taken;
      if (rc) return rc;
      if (taken < n) break;
    }
    if (p->dataRemaining) break;
    p->state = StreamParseData::kHeader;
    p->nameSize = 0;
    p->headerDelivered = 0;
    if (!(again && produced < rawTotal)) ++i;
  }
  if (i >= count) i = count - 1;
  if (i > 0 || p->state == StreamParseData::kHeader || !rawFirst) {
    // Entries after the stop are dropped, since the parser will read those records from the input
    // again. An empty table leaves i at -1 and has nothing to drop.
    if (i >= 0) p->Shorten(i);
    return 0;
  }
  // Stopped inside a raw chunk's data: the raw entry holds the chunks begun.
  PutLE64(p->GetStream(0) + 48, produced);
  p->Shorten(0);
  return 0;
}

void ClearVolatileBytes(const StreamParseData* p, int kind, unsigned char* out, unsigned n) {
  if (RecordStreamId(p->header) != kBackupSecurity || (RecordFlags(p->header) & kRecordEnd)) return;
  // Where this piece begins, within the header and name for kind 1 and within the data otherwise.
  // It relies on the callback running before ServeRecord updates the counts. A piece of 4 bytes
  // beginning at 2 has byte 3 at out[1].
  uint64_t at = kind == 1 ? p->headerDelivered : RecordSize(p->header) - p->dataRemaining;
  if (at <= 3 && 3 < at + n) out[3 - at] = 0;
}

// ---- Copying chosen streams ----

void BackupCopyData::DoneFile() {
  // The output buffer stays set for the next file. The input pointer is merely forgotten, not
  // freed.
  input = nullptr;
  inputLength = 0;
  choice = 0;
  taken = filter = 0;
  restartAt = 0;
  outputFilled = 0;
}

void BackupCopyData::Reset() {
  DoneFile();
  output = nullptr;
  outputSize = 0;
}

namespace {

// The callback behind BackupCopyStreams. While restartAt is set it serves the replay, where bytes
// is null, and only counts; otherwise it copies. The choice is made when the header comes and kept
// in c->taken for the data that follows.
int ParseCopy(StreamParseData* p, int kind, const void* bytes, unsigned length, unsigned* taken) {
  auto* c = static_cast<BackupCopyData*>(p->context);
  *taken = 0;
  if (kind == 1) c->taken = StreamChoiceTakes(p->header, p->name, c->choice, int(c->filter));
  if (c->restartAt) {
    if (kind == 3) c->taken = 0;
    // The bytes left before the restart point. At position 900 with restartAt 1000, an offer of
    // 500 is taken for 100, and that short take ends the replay.
    uint64_t room = c->restartAt > p->position ? c->restartAt - p->position : 0;
    unsigned n = unsigned(std::min<uint64_t>(length, room));
    if (kind == 3 || (kind == 1 && c->taken)) {
      DebugLogf(7, kind == 3 ? "bkstreamParseCopy: setting (1) header off %d to %d"
                             : "bkstreamParseCopy: setting (2) header off %d to %d",
                p->headerDelivered, n);
      p->headerDelivered = n;
    }
    *taken = n;
    return 0;
  }
  // Unwanted bytes are reported as taken without being copied, so the parser moves past them.
  if (!c->taken) {
    *taken = length;
    return 0;
  }
  // A full output gives 0, which makes the parser stop quietly until the next call starts the
  // output afresh.
  unsigned n = std::min(length, c->outputSize - c->outputFilled);
  if (n) std::memcpy(c->output + c->outputFilled, bytes, n);
  if (c->filter) ClearVolatileBytes(p, kind, c->output + c->outputFilled, n);
  c->outputFilled += n;
  *taken = n;
  return 0;
}

}  // namespace

// On return *taken is the input used and copy->outputFilled the output written; either may end
// first. The input must begin at the parser's position, after any seek back to restartAt.
int BackupCopyStreams(BackupCopyData* copy, StreamParseData* parser, unsigned* taken) {
  *taken = 0;
  copy->outputFilled = 0;
  parser->callback = ParseCopy;
  parser->context = copy;
  if (copy->restartAt == 0) {
  } else if (copy->restartAt == parser->position) {
    copy->restartAt = 0;
  } else if (copy->restartAt < parser->position) {
    int rc = BackupSeekStreams(copy->restartAt, parser);
    // Cleared before parsing, because ParseCopy copies nothing while it is set.
    copy->restartAt = 0;
    if (rc) return rc;
  } else {
    // The restart point lies beyond what the parser has read, so the table cannot lead there.
    return -1;
  }
  return BackupParseStreams(parser->position, copy->input, copy->inputLength, taken, parser);
}

}  // namespace hostio
