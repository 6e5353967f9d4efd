// '@MVR' MacVRem: the fetch of a Mac client's files for a backup ("RfsFetch" 'FFet'),
// each handed to the source stage as a backup-stream image, and the backup stamps.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "hfsdisk/mactree.h"
#include "hfsdisk/macvrem.h"
#include "hostio/endian.h"
#include "hostio/streamparse.h"
#include "network/network.h"
#include "spine/kernel.h"

using namespace macfetch;
using hostio::kAfpInfoName;
using hostio::kAfpResourceName;
using hostio::kBackupAlternate;
using hostio::kBackupData;
using hostio::kRecordEnd;
using hostio::kRecordHeaderSize;
using hostio::PutBE32;
using hostio::PutRecordTag;

namespace {

constexpr const char16_t* kFetchService = u"RfsFetch";
// The most files that may be asked for and still unanswered; mvrFetchFile turns down a fifth.
constexpr int32_t kMaxFiles = 4;
static_assert(kDataHeader == kRecordHeaderSize);

}  // namespace

namespace macfetch {

// Fills one fixed header of kRecordHeaderSize bytes. size counts the stream's content only; the
// nameBytes of name that follow the header are for the caller to write.
void StreamHeader(uint8_t* out, uint32_t streamId, uint64_t size, uint32_t nameBytes, bool end) {
  std::memset(out, 0, kRecordHeaderSize);
  PutRecordTag(out);
  PutLE32(out + 8, end ? kRecordEnd : 0);
  PutLE32(out + 40, streamId);
  PutLE64(out + 48, size);
  PutLE32(out + 56, nameBytes);
}

namespace {
// Writes little-endian 16-bit units with no terminator. The room the header constants leave must
// match the name's length, because StreamHeader clears only the fixed part in front of it.
void PutName(uint8_t* out, const char16_t* name) {
  for (int i = 0; name[i]; ++i) PutLE16(out + 2 * i, uint16_t(name[i]));
}
}  // namespace

void RsrcHeader(uint8_t* out, uint64_t rsrcLength) {
  StreamHeader(out, kBackupAlternate, rsrcLength, kRsrcHeader - kDataHeader, false);
  PutName(out + kDataHeader, kAfpResourceName);
}

void InfoHeader(uint8_t* out) {
  StreamHeader(out, kBackupAlternate, kInfoStream, kInfoHeader - kDataHeader, false);
  PutName(out + kDataHeader, kAfpInfoName);
}

// Takes the record as it came off the wire, before any conversion: the fields are already
// big-endian, as the stream wants them, so they are copied without swapping. CatalogInfoStream
// must keep the same layout.
void InfoStream(const uint8_t* wire, uint8_t* out) {
  std::memset(out, 0, kInfoStream);
  // Four bytes are the three letters and the literal's closing zero.
  std::memcpy(out, "AFP", 4);
  out[6] = 1;
  std::memcpy(out + 8, wire + offsetof(MacFileInfo, nodeId), 4);
  std::memcpy(out + 16, wire + offsetof(MacFileInfo, type), 4);
  std::memcpy(out + 20, wire + offsetof(MacFileInfo, creator), 4);
  std::memcpy(out + 24, wire + offsetof(MacFileInfo, finderFlags), 2);
  std::memcpy(out + 26, wire + offsetof(MacFileInfo, location), 4);
  std::memcpy(out + 32, wire + offsetof(MacFileInfo, extFinder), 16);
}

namespace {
void PutBE16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
uint16_t Host16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t Host32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
}  // namespace

// Builds the layout of InfoStream from host-order values, so each number is turned to big-endian
// here. A location word of 100 becomes the bytes 00 64.
void CatalogInfoStream(uint32_t id, uint32_t type, uint32_t creator, uint16_t flags, const uint8_t location[4],
                       const uint8_t ext[16], uint8_t* out) {
  std::memset(out, 0, kInfoStream);
  std::memcpy(out, "AFP", 4);
  out[6] = 1;
  PutBE32(out + 8, id);
  PutBE32(out + 16, type);
  PutBE32(out + 20, creator);
  PutBE16(out + 24, flags);
  PutBE16(out + 26, Host16(location));
  PutBE16(out + 28, Host16(location + 2));
  // Extended Finder information: four u16, two bytes, a u16, a u32.
  for (int i = 0; i < 4; ++i) PutBE16(out + 32 + 2 * i, Host16(ext + 2 * i));
  // Single bytes have no order to turn.
  out[40] = ext[8];
  out[41] = ext[9];
  PutBE16(out + 42, Host16(ext + 10));
  PutBE32(out + 44, Host32(ext + 12));
}

// Turns an image position into the client's, which counts data fork then resource fork without
// headers. With d = 100 and r = 50, kDataHeader + 100 + kRsrcHeader + 10 gives 110. A position
// inside the resource header gives 100, and one in the trailer is cut to 150.
uint64_t ClientPosition(uint64_t p, uint64_t d, uint64_t r) {
  if (p < kDataHeader) return 0;
  uint64_t q = p - kDataHeader;
  if (q >= d) q = q - d < kRsrcHeader ? d : q - kRsrcHeader;
  return std::min(q, d + r);
}

}  // namespace macfetch

namespace {

MacVRemData* vd(ModuleData* self) { return MacVRemOf(self); }

// Such a file's image is the data header, the data fork and the end block, without resource fork
// or Finder information.
bool DataOnly(const MacFetchItem& it) { return (it.flags & kDataOnlyFlag) != 0; }

// The current file's place in its image: headers delivered and fork bytes received.
uint64_t ImagePosition(const MacVRemData* d, bool dataOnly) {
  // The client's single position is split at the data length. With a data fork of 100, position
  // 130 and both headers out, the image stands at kDataHeader + 100 + kRsrcHeader + 30. A
  // data-only image leaves out the 30.
  const uint64_t len = d->file.dataLength;
  const uint64_t cp = d->file.position;
  const uint64_t data = std::min<uint64_t>(cp, len);
  uint64_t at = d->sentData + data + d->sentTrailer;
  if (!dataOnly) at += d->sentRsrc + (cp - data);
  return at;
}

// Header bytes still owed before the next fork bytes: the data stream header, then
// the resource stream header once the resource fork is reached.
uint32_t HeadersOwed(const MacVRemData* d, bool dataOnly, bool rsrc) {
  // Both differences are unsigned, so the sent counts must never pass their header sizes; CopyPart
  // and Place keep to that.
  uint32_t n = kDataHeader - d->sentData;
  if (rsrc && !dataOnly) n += kRsrcHeader - d->sentRsrc;
  return n;
}

uint32_t TrailerSize(bool dataOnly) { return dataOnly ? kEndBlock : kTrailer; }

// Copies the rest of an image part of size bytes, of which *sent are out: the bytes copied.
uint32_t CopyPart(const uint8_t* part, uint32_t size, uint32_t* sent, uint8_t* to, uint32_t room) {
  // Resumes a part cut off by a full buffer. For a part of 100 bytes with 30 out and room for 50,
  // it copies bytes 30 to 79, and the next call starts at 80.
  if (*sent >= size) return 0;
  const uint32_t n = std::min(size - *sent, room);
  std::memcpy(to, part + *sent, n);
  *sent += n;
  return n;
}

// The record of a reply: false when it is shorter than its record.
bool TakeRecord(const void* body, int32_t length, MacFileData* wire) {
  // A longer body is accepted and its excess ignored.
  if (!body || length < int32_t(sizeof(MacFileData))) return false;
  std::memcpy(wire, body, sizeof *wire);
  wire->Marshall();
  return true;
}

// The pointer leads into the map and is dead once OnEnd erases the entry. Key 0 finds nothing, as
// mvrFetchFile never gives it out.
MacFetchItem* Asked(MacVRemData* d, uint32_t key) {
  auto it = d->asked.find(key);
  return it == d->asked.end() ? nullptr : &it->second;
}

// A reply of a file's begin must name a file asked for while none is open.
MacFetchItem* Beginning(MacVRemData* d, uint32_t key) {
  // The refusals come before the first change, so a stray reply leaves the state of an open file
  // alone.
  if (d->currentKey) return nullptr;
  MacFetchItem* it = Asked(d, key);
  if (!it) return nullptr;
  d->currentKey = key;
  d->trailerPhase = false;
  d->spoilt = 0;
  d->sentData = d->sentRsrc = d->sentTrailer = 0;
  d->rawLeft = 0;
  return it;
}

// The lengths a reply states must stay those the file began with.
bool SameLengths(const MacFileData& a, const MacFileData& b) {
  return a.dataLength == b.dataLength && a.rsrcLength == b.rsrcLength;
}

// The fork a record names holds its position: the data fork up to D, the resource
// fork from D on. Another would put a stream header where its bytes belong.
bool ForkHoldsPosition(const MacFileData& f) {
  // The boundary belongs to both forks: with a data fork of 100, position 100 passes for either,
  // 101 only for the resource fork.
  return f.bytes[0] != 0 ? f.position >= f.dataLength : f.position <= f.dataLength;
}

// Places the image position p asked for: the parts before it count as delivered.
void Place(MacVRemData* d, uint64_t p, bool dataOnly) {
  // Needs d->file set to the new lengths and the sent counts at zero, as Beginning leaves them.
  const uint64_t len = d->file.dataLength, rsrc = d->file.rsrcLength;
  if (p < kDataHeader) {
    d->sentData = uint32_t(p);
    return;
  }
  d->sentData = kDataHeader;
  const uint64_t rem = p - kDataHeader;
  if (rem <= len) return;
  const uint64_t past = rem - len;
  if (dataOnly) {
    d->sentTrailer = uint32_t(std::min<uint64_t>(past, kEndBlock));
  } else if (past < kRsrcHeader) {
    d->sentRsrc = uint32_t(past);
  } else {
    d->sentRsrc = kRsrcHeader;
    // With forks of 100 and 50, a position 20 bytes into the trailer has past = kRsrcHeader + 70,
    // so 20 trailer bytes count as delivered.
    if (past - kRsrcHeader > rsrc) d->sentTrailer = uint32_t(std::min<uint64_t>(past - kRsrcHeader - rsrc, kTrailer));
  }
}

// A file begins or resumes where it was asked: the client must start at the
// matching fork position.
int Started(ModuleData* self, MacFetchItem* it, const VMacFileInfo* info) {
  MacVRemData* d = vd(self);
  const bool dataOnly = DataOnly(*it);
  const uint64_t p = it->position;
  Place(d, p, dataOnly);
  if (d->file.position != ClientPosition(p, d->file.dataLength, d->file.rsrcLength) || !ForkHoldsPosition(d->file))
    d->spoilt = kMacShortReply;
  // The lengths the client reports now replace those the file was asked with, before the source
  // hears of it.
  it->mac.dataLength = d->file.dataLength;
  it->mac.rsrcLength = d->file.rsrcLength;
  // Worked out again from the parts placed, so a position past the image's end comes back cut to
  // that end.
  it->position = ImagePosition(d, dataOnly);
  return int(d->source->send("VRdB"_fc, it, info));
}

int OnBegin(ModuleData* self, const void* body, int32_t length) {
  MacVRemData* d = vd(self);
  if (!body || length < int32_t(sizeof(RFFileBegin))) return kMacShortReply;
  RFFileBegin begin;
  std::memcpy(&begin, body, sizeof begin);
  uint8_t wireInfo[sizeof(MacFileInfo)];
  // The unconverted bytes are kept apart because InfoStream reads wire order.
  std::memcpy(wireInfo, &begin.info, sizeof wireInfo);
  begin.data.Marshall();
  MacFetchItem* it = Beginning(d, begin.data.fileKey);
  if (!it) return kMacShortReply;
  VMacFileInfo info;
  MacToVMacFileInfo(&begin.info, &info, 1);
  InfoStream(wireInfo, d->info);
  d->file = begin.data;
  return Started(self, it, &info);
}

int OnResume(ModuleData* self, const void* body, int32_t length) {
  MacVRemData* d = vd(self);
  MacFileData rec;
  if (!TakeRecord(body, length, &rec)) return kMacShortReply;
  MacFetchItem* it = Beginning(d, rec.fileKey);
  if (!it) return kMacShortReply;
  d->file = rec;
  // A resume reply carries no Finder information, so the trailer uses what the caller supplied
  // with the request.
  std::memcpy(d->info, it->info, kInfoStream);
  const int r = Started(self, it, nullptr);
  // Without the catalog's information the stream still owed could not be true.
  if (!it->hasInfo && !DataOnly(*it) && d->sentTrailer < kInfoHeader + kInfoStream && !d->spoilt)
    d->spoilt = kMacShortReply;
  return r;
}

int OnFork(ModuleData* self, const void* body, int32_t length) {
  MacVRemData* d = vd(self);
  MacFileData rec;
  if (!TakeRecord(body, length, &rec)) return kMacShortReply;
  if (!d->currentKey || rec.fileKey != d->currentKey) return kMacShortReply;
  // A fork change that skips or repeats bytes would leave a stream shorter or
  // longer than its header says.
  if (rec.position != d->file.position || !SameLengths(rec, d->file) || !ForkHoldsPosition(rec)) {
    // Only this file is spoilt: answering 0 lets the command go on to the next ones. The first
    // reason is kept, and OnEnd reports it.
    if (!d->spoilt) d->spoilt = kMacShortReply;
    return 0;
  }
  d->file = rec;
  return 0;
}

// What the receiver leaves unread of the announced bytes the transaction drops.
int OnBytes(ModuleData* self, int32_t length) {
  MacVRemData* d = vd(self);
  MacFetchItem* it = Asked(d, d->currentKey);
  if (!it || length < 0) return kMacShortReply;
  const uint64_t n = uint64_t(length);
  // Nothing is read, so the transaction drops the bytes and stays in step for the following
  // messages.
  if (d->spoilt || d->trailerPhase) return 0;
  const bool rsrc = d->file.bytes[0] != 0;
  const bool dataOnly = DataOnly(*it);
  const uint64_t cp = d->file.position;
  const uint64_t limit = uint64_t(d->file.dataLength) + (rsrc ? d->file.rsrcLength : 0);
  // Nothing past the fork lengths the client declared goes into the image.
  uint64_t keep = n;
  if (cp > limit || n > limit - cp) {
    // With a limit of 100, position 90 and 30 bytes announced, 10 are kept and the file is spoilt.
    // Testing cp > limit first keeps the unsigned subtraction from wrapping.
    keep = cp > limit ? 0 : limit - cp;
    d->spoilt = kMacShortReply;
  }
  int r = 0;
  if (rsrc && dataOnly) {
    // The resource bytes stay out of the image, but the position must still move: OnEnd expects it
    // to reach the sum of both lengths.
    d->file.position = uint32_t(cp + keep);
  } else if (const uint64_t count = HeadersOwed(d, dataOnly, rsrc) + keep; count && (keep || !d->spoilt)) {
    // Allows mvrFetchData this many fork bytes while the source handles 'VRdA'; headers owed are
    // counted in addition.
    d->rawLeft = keep;
    it->position = ImagePosition(d, dataOnly);
    r = int(d->source->send("VRdA"_fc, it, count));
    const uint64_t left = d->rawLeft;
    d->rawLeft = 0;
    // Bytes the source left unread would be missing from the image.
    if (left && !d->spoilt) d->spoilt = kMacShortReply;
  }
  return r;
}

int OnEnd(ModuleData* self, const void* body, int32_t length) {
  MacVRemData* d = vd(self);
  if (!body || length < int32_t(sizeof(MacFileData))) return kMacShortReply;
  MacFileData wire;
  std::memcpy(&wire, body, sizeof wire);
  VMacFileData rec;
  MacToVMacFileData(&wire, &rec, 1);
  MacFetchItem* it = Asked(d, wire.fileKey);
  if (!it || (d->currentKey && wire.fileKey != d->currentKey)) return kMacShortReply;
  const bool dataOnly = DataOnly(*it);
  // A fault found here outweighs the success the client may report.
  int32_t result = d->spoilt ? d->spoilt : rec.result;
  if (!d->currentKey) {
    // Ended without a begin: the client could not read it.
    d->sentData = d->sentRsrc = d->sentTrailer = 0;
    // No bytes came, so a reported success cannot stand.
    if (result == 0) result = kMacShortReply;
  } else if (result == 0 && (!SameLengths(wire, d->file) || wire.position != d->file.position ||
                             uint64_t(wire.position) != uint64_t(wire.dataLength) + wire.rsrcLength)) {
    // Read whole means every byte the lengths declare came, and no more.
    result = kMacShortReply;
  }
  d->file = wire;
  // From here mvrFetchData hands out trailer bytes instead of fork bytes.
  d->trailerPhase = true;
  it->result = result;
  it->position = ImagePosition(d, dataOnly);
  int r = 0;
  if (result == 0) {
    // Passing true also owes the resource header when that fork was empty. Two empty forks from
    // the start owe kDataHeader + kRsrcHeader + kTrailer. A failed file gets none of this, so its
    // image has no end block.
    const uint64_t owed = HeadersOwed(d, dataOnly, true) + (TrailerSize(dataOnly) - std::min(d->sentTrailer, TrailerSize(dataOnly)));
    if (owed) r = int(d->source->send("VRdA"_fc, it, owed));
  }
  it->position = ImagePosition(d, dataOnly);
  // Sent for failures too, so the source hears the end of each file whose end record is accepted.
  const intptr_t e = d->source->send("VRdE"_fc, it);
  if (r == 0) r = int(e);
  // Comes after the last use of it, and frees one of the kMaxFiles places.
  d->asked.erase(wire.fileKey);
  d->currentKey = 0;
  d->trailerPhase = false;
  d->spoilt = 0;
  return r;
}

intptr_t FetchReceive(ModuleData* self, ModuleData* tran, void*, uint32_t tag, const void* body, int32_t length) {
  MacVRemData* d = vd(self);
  if (d->firstError || !d->source) return 0;  // stopped: what was on its way is dropped
  int r;
  switch (tag) {
    case "RdBg"_fc: r = OnBegin(self, body, length); break;
    case "RdRs"_fc: r = OnResume(self, body, length); break;
    case "FSpc"_fc: r = OnFork(self, body, length); break;
    case 0: r = OnBytes(self, length); break;
    case "RdEd"_fc: r = OnEnd(self, body, length); break;
    default: r = kMacShortReply; break;
  }
  // An error returned by a handler concerns the whole command, unlike spoilt, which fails a single
  // file.
  if (r) MacVRemFail(self, tran, r);
  return 0;
}

// nextKey is left running, so a new command does not start again with the old keys.
void ClearFetch(MacVRemData* d) {
  d->source = nullptr;
  d->asked.clear();
  d->currentKey = 0;
  d->trailerPhase = false;
  d->spoilt = 0;
  d->rawLeft = 0;
  d->sentData = d->sentRsrc = d->sentTrailer = 0;
}

intptr_t mvrFetch(ModuleData* self, ModuleData* source) {
  MacVRemData* d = vd(self);
  // The running command is ended before its state is cleared; with no source the call does nothing
  // more.
  self->send("vDTr"_fc, 1);
  ClearFetch(d);
  d->stopSent = false;
  d->firstError = 0;
  if (!source) return 0;
  if (!MacTrackOf(self)->volRef) return kMacNoVolume;
  const TString service(kFetchService);
  const intptr_t r = self->send("vSTr"_fc, "FFet"_fc, 0, &FetchReceive, &service, 0, 0);
  // Set only after a successful start: until then Transaction answers null and FetchReceive drops
  // what arrives.
  if (r == 0) d->source = source;
  return r;
}

ModuleData* Transaction(ModuleData* self) {
  return vd(self)->source ? MacTrackOf(self)->transaction : nullptr;
}

uint32_t FolderOf(ModuleData* self, uint64_t id) {
  // Ids up to kAboveRootId stand for the top folder of the volume in use.
  return id <= hfstree::kAboveRootId ? MacTopFolder(MacTrackOf(self)->info) : uint32_t(id);
}

intptr_t mvrFetchFile(ModuleData* self, const MacFetchItem* record) {
  MacVRemData* d = vd(self);
  ModuleData* tran = Transaction(self);
  if (!tran || !record) return kErrBadArgument;
  if (d->firstError) return d->firstError;
  if (d->asked.size() >= size_t(kMaxFiles)) {
    // A full list answers -1 or the push's error; the file was not taken and must be asked for
    // again.
    const intptr_t r = tran->send("nFsh"_fc);
    return r ? r : -1;
  }
  uint32_t key = ++d->nextKey;
  // Zero means no open file in currentKey, so the key skips it when the counter wraps.
  if (!key) key = ++d->nextKey;
  VMacFileData v = record->mac;
  v.result = 0;
  v.fileKey = key;
  // The client gets a fork position, while the kept record retains the image position that Started
  // compares with the reply.
  v.position = int64_t(ClientPosition(record->position, record->mac.dataLength, record->mac.rsrcLength));
  v.parentId = int64_t(FolderOf(self, record->folderId));
  MacFileData wire;
  VMacToMacFileData(v, &wire, 1);
  if (const intptr_t r = tran->send("nTSd"_fc, "FSpc"_fc, &wire, int32_t(sizeof wire))) return r;
  // Kept only once the request went out, so a failed send leaves no file waiting for an answer.
  MacFetchItem& kept = d->asked[key];
  kept = *record;
  kept.mac.fileKey = key;
  return 0;
}

// Answers 0 when no file is waiting, 1 when some still are, otherwise an error. With nothing
// waiting, 0 comes even if firstError is set.
intptr_t mvrFetchPoll(ModuleData* self) {
  MacVRemData* d = vd(self);
  MacVRemTrackData* t = MacTrackOf(self);
  if (d->asked.empty()) return 0;
  if (d->firstError) return d->firstError;
  // The command ended with files unanswered: they are not read.
  if (!t->transaction || t->resultArrived) return t->result ? t->result : kMacShortReply;
  if (const intptr_t r = t->transaction->send("nTWR"_fc)) return r;
  // The wait may have run FetchReceive, so the error, the list and the result are looked at
  // afresh.
  if (d->firstError) return d->firstError;
  if (d->asked.empty()) return 0;
  if (t->resultArrived) return t->result ? t->result : kMacShortReply;
  return 1;
}

// Called by the source during 'VRdA'. count holds the room on entry and the bytes delivered on
// return; parts follow in image order across as many calls as the buffer needs.
intptr_t mvrFetchData(ModuleData* self, uint8_t* buffer, int32_t* count) {
  MacVRemData* d = vd(self);
  if (!buffer || !count || *count < 0) return kErrBadArgument;
  MacFetchItem* it = Asked(d, d->currentKey);
  const uint32_t want = uint32_t(*count);
  *count = 0;
  if (!it) return 0;
  const bool dataOnly = DataOnly(*it);
  const bool rsrc = d->file.bytes[0] != 0 || d->trailerPhase;
  uint32_t done = 0;
  uint8_t part[kTrailer];
  if (d->sentData < kDataHeader) {
    StreamHeader(part, kBackupData, d->file.dataLength, 0, false);
    // If the buffer ends inside a header, no room is left for later parts, so fork bytes cannot
    // overtake it.
    done += CopyPart(part, kDataHeader, &d->sentData, buffer + done, want - done);
  }
  if (rsrc && !dataOnly && d->sentRsrc < kRsrcHeader) {
    RsrcHeader(part, d->file.rsrcLength);
    done += CopyPart(part, kRsrcHeader, &d->sentRsrc, buffer + done, want - done);
  }
  if (d->trailerPhase) {
    // The trailer is rebuilt whole on each call, and sentTrailer picks where to go on.
    uint32_t size = 0;
    if (!dataOnly) {
      InfoHeader(part);
      std::memcpy(part + kInfoHeader, d->info, kInfoStream);
      size = kInfoHeader + kInfoStream;
    }
    StreamHeader(part + size, 0, 0, 0, true);
    size += kEndBlock;
    done += CopyPart(part, size, &d->sentTrailer, buffer + done, want - done);
    *count = int32_t(done);
    return 0;
  }
  // Never reads beyond the bytes OnBytes allowed, so the next message is not eaten into.
  const uint32_t raw = uint32_t(std::min<uint64_t>(want - done, d->rawLeft));
  if (raw) {
    ModuleData* tran = MacTrackOf(self)->transaction;
    if (!tran) return kErrBadArgument;
    if (const intptr_t r = tran->send("nTRd"_fc, buffer + done, int32_t(raw))) {
      *count = int32_t(done);
      return r;
    }
    // Counted only after a successful read; a failed one reports just the header bytes copied.
    d->rawLeft -= raw;
    d->file.position += raw;
    done += raw;
  }
  it->position = ImagePosition(d, dataOnly);
  *count = int32_t(done);
  return 0;
}

// Stamps travel in the fetch's own transaction, so they need a fetch that has started.
int SendStamp(ModuleData* self, uint32_t tag, uint32_t date, uint64_t folder, const TString* name) {
  ModuleData* tran = Transaction(self);
  if (!tran) return kErrBadArgument;
  RFStampData s{};
  s.stamp = date;
  s.folderId = FolderOf(self, folder);
  // For a folder or volume the name stays zeroed by the initializer.
  if (name) TStringToPString(name, s.name, sizeof s.name);
  s.Marshall();
  return int(tran->send("nTSd"_fc, tag, &s, int32_t(sizeof s)));
}

intptr_t mvrStampFile(ModuleData* self, uint64_t folder, const TString* name, uint32_t date) {
  if (!name) return kErrBadArgument;
  return SendStamp(self, "StpF"_fc, date, folder, name);
}

intptr_t mvrStampFolder(ModuleData* self, uint64_t folder, uint32_t date) {
  return SendStamp(self, "StpD"_fc, date, folder, nullptr);
}

intptr_t mvrStampVolume(ModuleData* self, uint32_t date) {
  const uint32_t top = MacTopFolder(MacTrackOf(self)->info);
  const int r = SendStamp(self, "StpD"_fc, date, top, nullptr);
  // The volume's own stamp is sent only when the top folder is the root; a lower top folder gets
  // just the folder stamp.
  if (top != hfstree::kRootFolderId) return r;
  const int v = SendStamp(self, "StpV"_fc, date, hfstree::kRootFolderId, nullptr);
  // Both stamps are tried, and the first error is the one answered.
  return r ? r : v;
}

}  // namespace

void MacVFetchBuild(ClassData* cls) {
  ModDefine(cls, "VFet"_fc, Hnd<mvrFetch>);
  ModDefine(cls, "VFFi"_fc, Hnd<mvrFetchFile>);
  ModDefine(cls, "VFPo"_fc, Hnd<mvrFetchPoll>);
  ModDefine(cls, "VFDa"_fc, Hnd<mvrFetchData>);
  ModDefine(cls, "VSFi"_fc, Hnd<mvrStampFile>);
  ModDefine(cls, "VSDy"_fc, Hnd<mvrStampFolder>);
  ModDefine(cls, "VSVo"_fc, Hnd<mvrStampVolume>);
}
