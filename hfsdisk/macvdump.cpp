// '@MVR' MacVRem: restores, compares and duplicates onto a Mac client's volume.
#include "hfsdisk/macvdump.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "hfsdisk/macfsitem.h"
#include "hfsdisk/macvrem.h"
#include "hostio/streamparse.h"
#include "network/network.h"
#include "spine/kernel.h"
#include "spine/threads.h"

// A dump's state. Guarded by the volume object's monitor; replies arrive on the
// calling thread while it waits.
struct MacVDumpData {
  ModuleData* self = nullptr;
  ModuleData* sink = nullptr;
  // Begin() raises it before use, so the first key is 1. mvrDump does not restart it, which keeps
  // a new pass from reusing the keys of the one before.
  uint32_t nextKey = 0;
  std::map<uint32_t, MacFsItem> sent;  // files begun and not answered, by key
  bool compare = false, hash = false;
  int32_t sticky = 0;  // the first fatal file result
  // The record sent with fork bytes. Place() overwrites it from the sink's item on each call, so
  // the counters have to be filled in again afterwards.
  VMacFileData file;
  VMacFileInfo info;
  // The lengths come from the stream headers; the passed counts are the bytes of each fork the
  // parser has gone through, sent or not.
  uint64_t dataLength = 0, dataPassed = 0, rsrcLength = 0, rsrcPassed = 0;
  uint32_t fork = 0;  // 0 data, 1 resource
  // At most one of the two is true. Both are false inside a stream that is neither a fork nor the
  // information stream, and its bytes are then skipped.
  bool inFork = false, inInfo = false;
  uint32_t infoCollected = 0;
  uint8_t infoBytes[60] = {};
  bool endSeen = false;
  std::set<uint32_t> incomplete;  // keys of files closed without an end block
  bool replied = false;
  int32_t dirResult = 0, dirWord = 0;
  uint64_t dirId = 0;
  VMacDirInfo dirInfo;
  // Hashes sent and not yet acknowledged; SendHashes waits when there are too many.
  int32_t hashOutstanding = 0;
  // Set while the parser is brought back to an earlier position: ParseCallback then counts bytes
  // but sends none.
  bool seeking = false;
  uint64_t seekTarget = 0;
  hostio::StreamParseData parser;
};

// Two passes over the bytes: forward with a rotate left by one, then, after the halves are
// swapped, backward with a shift right. In the second pass the bit shifted out waits in c and
// enters at the top one step later. For the single byte 1 the first pass gives 1, the swap
// 0x00010000, the shift 0x8000 and the last xor 0x8001. No bytes give 0.
uint32_t MacDumpHash(const uint8_t* p, size_t n) {
  uint32_t h = 0;
  for (size_t i = 0; i < n; ++i) h = ((h << 1) | (h >> 31)) ^ p[i];
  h = (h << 16) | (h >> 16);
  uint32_t c = 0;
  for (size_t i = n; i-- > 0;) {
    const uint32_t t = h << 31;
    h = (h >> 1) | c;
    c = t;
    h ^= p[i];
  }
  return h;
}

namespace {

constexpr int kInfoSize = 60;

// The state is made on first use and then stays with the volume object from pass to pass, so
// mvrDump has to reset what belongs to a single pass.
MacVDumpData* Dump(ModuleData* self) {
  MacVRemData* d = MacVRemOf(self);
  if (!d->dump) {
    d->dump = std::make_shared<MacVDumpData>();
    d->dump->self = self;
  }
  return d->dump.get();
}
ModuleData* Tran(ModuleData* self) { return MacTrackOf(self)->transaction; }

int SendMessage(ModuleData* self, uint32_t tag, const void* body, int32_t length) {
  ModuleData* tran = Tran(self);
  return tran ? int(tran->send("nTSd"_fc, tag, body, length)) : kMacShortReply;
}
// The record is taken by value because Marshall() converts it in place; the caller's copy stays in
// host form.
template <class R>
int SendRecord(ModuleData* self, uint32_t tag, R rec) {
  rec.Marshall();
  return SendMessage(self, tag, &rec, int32_t(sizeof rec));
}

// One reply of the command: 0 or -511 for a short or unexpected one.
int DumpStep(ModuleData* self, uint32_t tag, const void* body, int32_t length) {
  MacVDumpData* m = Dump(self);
  auto fits = [&](size_t n) { return body && length >= int32_t(n); };
  switch (tag) {
    case "DFRt"_fc: {
      if (!fits(sizeof(MacFileData))) return kMacShortReply;
      MacFileData wire;
      std::memcpy(&wire, body, sizeof wire);
      VMacFileData got;
      MacToVMacFileData(&wire, &got, 1);
      const auto it = m->sent.find(got.fileKey);
      if (it == m->sent.end()) return kMacShortReply;  // no file of ours
      // The item leaves the map before the sink hears of it, so a sink that begins another file
      // from 'VDFR' finds this one already settled.
      MacFsItem item = std::move(it->second);
      m->sent.erase(it);
      // The erase stands first so that the key is dropped whatever the result. Only a success is
      // turned into kMacDumpNoEndBlock; an error from the client is kept.
      if (m->incomplete.erase(got.fileKey) && got.result == 0) got.result = kMacDumpNoEndBlock;
      if (mvolFileFatal(got.result) && !m->sticky) m->sticky = got.result;
      item.file = got;
      item.result = got.result;
      if (m->sink) m->sink->send("VDFR"_fc, &item, &item.file.name);
      return 0;
    }
    case "DFDr"_fc: {
      if (!fits(sizeof(RFDirResult))) return kMacShortReply;
      RFDirResult r;
      std::memcpy(&r, body, sizeof r);
      r.Marshall();
      // The cast to int16_t restores the sign of a 16-bit Mac error: 0xFFD5 becomes -43 before it
      // is mapped.
      m->dirResult = MapMacError(int16_t(r.result));
      m->dirWord = r.w2;
      m->dirId = r.folderId;
      m->replied = true;
      return 0;
    }
    case "DuRt"_fc: {
      if (!fits(2)) return kMacShortReply;
      const auto* p = static_cast<const uint8_t*>(body);
      // The body is a bare big-endian 16-bit result, put together by hand: bytes FF D0 give
      // 0xFFD0, which is -48.
      m->dirResult = MapMacError(int16_t(uint16_t(p[0] << 8 | p[1])));
      m->replied = true;
      return 0;
    }
    case "NInf"_fc: {
      if (!fits(sizeof(MacDirInfo))) return kMacShortReply;
      MacDirInfo wire;
      std::memcpy(&wire, body, sizeof wire);
      MacToVMacDirInfo(&wire, &m->dirInfo, 1);
      m->replied = true;
      return 0;
    }
    case "DFIn"_fc: {
      if (!fits(sizeof(RFDumpInfo))) return kMacShortReply;
      RFDumpInfo wire;
      std::memcpy(&wire, body, sizeof wire);
      wire.Marshall();
      // The word holds the file key. The item stays in sent, because this is only information
      // about the file and 'DFRt' is what settles it.
      const auto it = m->sent.find(wire.word);
      if (it == m->sent.end()) return kMacShortReply;
      VMacFileInfo got;
      // The last argument is 0 because Marshall() has already run on the whole record; records
      // converted straight from the wire pass 1. The sending side keeps the same pairing between
      // SendRecord and SendMessage.
      MacToVMacFileInfo(&wire.info, &got, 0);
      if (m->sink) m->sink->send("VDFI"_fc, &got, intptr_t(it->second.item));
      return 0;
    }
    case "LoHs"_fc:
      // One acknowledgement stands for kMacHashesPerAck hashes. The floor of 0 covers one that
      // counts for more than are still outstanding.
      m->hashOutstanding = std::max(0, m->hashOutstanding - kMacHashesPerAck);
      return 0;
    case "SAcc"_fc: {
      if (!fits(sizeof(MacAccessInfo))) return kMacShortReply;
      MacAccessInfo wire;
      std::memcpy(&wire, body, sizeof wire);
      VMacAccessInfo got;
      MacToVMacAccessInfo(&wire, &got, 1);
      // This count lives in the volume's shared data, not in the dump state, and is kept from
      // going below 0.
      MacVRemData* d = MacVRemOf(self);
      if (d->outstanding > 0) --d->outstanding;
      if (m->sink) m->sink->send("VGtA"_fc, &got);
      return 0;
    }
    case "MapN"_fc: {
      if (!fits(sizeof(MacPrivInfo))) return kMacShortReply;
      MacPrivInfo wire;
      std::memcpy(&wire, body, sizeof wire);
      VMacPrivInfo got;
      MacToVMacPrivInfo(&wire, &got, 1);
      MacVRemData* d = MacVRemOf(self);
      if (d->outstanding > 0) --d->outstanding;
      if (m->sink) m->sink->send("VGtP"_fc, &got);
      return 0;
    }
    default:
      return kMacShortReply;
  }
}

// A bad reply is reported through MacVRemFail, not through the return value, which is 0 either
// way.
intptr_t DumpReceive(ModuleData* self, ModuleData* tran, void*, uint32_t tag, const void* body, int32_t length) {
  if (const int r = DumpStep(self, tag, body, length)) MacVRemFail(self, tran, r);
  return 0;
}

// Waits for a folder or duplicate reply: 0, the wait's error, or the command's end.
int WaitReply(ModuleData* self) {
  MacVDumpData* m = Dump(self);
  MacVRemTrackData* t = MacTrackOf(self);
  while (!m->replied) {
    // The transaction is looked up again on each round, since it is used right after replies have
    // been handled.
    if (!t->transaction) return kMacShortReply;
    if (t->resultArrived) return t->result ? t->result : kMacShortReply;
    if (const intptr_t r = t->transaction->send("nTWR"_fc)) return int(r);
  }
  return 0;
}

// Pushes what was sent and lets other work run.
int PushAndYield(ModuleData* self) {
  if (const intptr_t r = Tran(self)->send("nFsh"_fc)) return int(r);
  return int(Thread()->Yield(0));
}

// ---- Fork bytes ----

void FillCounters(MacVDumpData* m) {
  m->file.dataLength = m->dataLength;
  m->file.rsrcLength = m->rsrcLength;
  // The position counts both forks together: 1000 data bytes and 200 resource bytes passed give
  // 1200.
  m->file.position = int64_t(m->dataPassed + m->rsrcPassed);
  m->file.byte8 = m->fork;
}

int SendHashes(ModuleData* self, const uint8_t* p, uint32_t n) {
  MacVDumpData* m = Dump(self);
  MacVRemTrackData* t = MacTrackOf(self);
  RFDataHash batch[kMacHashesPerMessage];
  int32_t inBatch = 0;
  // ParseCallback adds a piece to the passed count only after it has been sent, so here the count
  // is still the fork offset of p.
  uint64_t forkAt = m->fork == 1 ? m->rsrcPassed : m->dataPassed;
  auto flush = [&]() -> int {
    if (inBatch == 0) return 0;
    for (int32_t i = 0; i < inBatch; ++i) batch[i].Marshall();
    const intptr_t r = Tran(self)->send("nTSm"_fc, batch, int32_t(inBatch * sizeof(RFDataHash)));
    m->hashOutstanding += inBatch;
    inBatch = 0;
    return int(r);
  };
  while (n > 0) {
    uint32_t k = std::min(n, kMacHashSpan);
    // While byte12 is 0, a span in the resource fork may not cross offset kMacHashHead. With 100
    // bytes left before it, a piece of 500 gives a first span of at most 100, and a new hash
    // starts exactly at the boundary.
    if (m->fork == 1 && forkAt < kMacHashHead && m->file.byte12 == 0) k = std::min<uint32_t>(k, uint32_t(kMacHashHead - forkAt));
    batch[inBatch++] = RFDataHash{k, MacDumpHash(p, k)};
    p += k;
    n -= k;
    forkAt += k;
    if (inBatch == kMacHashesPerMessage || n == 0) {
      if (const int r = flush()) return r;
      // The last batch goes out without a wait. Its hashes stay in hashOutstanding and count
      // against the limit at the next piece.
      if (n == 0) break;
      // The 'LoHs' replies handled inside 'nTWR' bring the count down. If the command's result has
      // arrived, waiting for more of them would be pointless, so the send ends with that result or
      // kMacShortReply.
      while (m->hashOutstanding >= kMacHashesInFlight) {
        if (t->resultArrived) return t->result ? t->result : kMacShortReply;
        if (const intptr_t r = Tran(self)->send("nTWR"_fc)) return int(r);
      }
      if (const int r = PushAndYield(self)) return r;
    }
  }
  return 0;
}

// 'DFDa' and one piece of fork bytes, plain or hashed.
int SendFork(ModuleData* self, const uint8_t* p, uint32_t n) {
  MacVDumpData* m = Dump(self);
  // After a fatal file result the bytes are dropped without an error here, so the parser still
  // moves on and the counts stay right; mvrDmpData reports the sticky result.
  if (m->sticky || n == 0) return 0;
  // Done before the piece is counted, so the 'DFDa' record gives the position of its first byte.
  FillCounters(m);
  MacFileData wire;
  VMacToMacFileData(m->file, &wire, 1);
  if (const int r = SendMessage(self, "DFDa"_fc, &wire, int32_t(sizeof wire))) return r;
  if (m->hash) return SendHashes(self, p, n);
  while (n > 0) {
    const uint32_t k = std::min<uint32_t>(n, kMacDumpPiece);
    if (const intptr_t r = Tran(self)->send("nTSm"_fc, p, int32_t(k))) return int(r);
    p += k;
    n -= k;
    // Between pieces the data is pushed and other threads get a turn; after the last piece the
    // caller goes on at once.
    if (n > 0)
      if (const int r = PushAndYield(self)) return r;
  }
  return 0;
}

// Only the letters A to Z are folded; any other character must match exactly. The lengths are
// compared first, so a longer name with the same beginning does not match.
bool NameIs(const hostio::TPCString& name, const char16_t* literal) {
  const size_t n = std::char_traits<char16_t>::length(literal);
  if (name.Length() != short(n)) return false;
  auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
  for (size_t i = 0; i < n; ++i)
    if (fold(name[short(i)]) != fold(literal[i])) return false;
  return true;
}

int StreamHeader(MacVDumpData* m, const hostio::StreamParseData* p) {
  const uint32_t flags = hostio::RecordFlags(p->header);
  // Cleared for each header, so the bytes of a stream not recognised below are passed over and
  // never taken for the fork before it.
  m->inFork = m->inInfo = false;
  if (flags & hostio::kRecordRaw) return kMacDumpRawStream;
  if (flags & hostio::kRecordEnd) {
    m->endSeen = true;
    return 0;
  }
  const uint64_t size = hostio::RecordSize(p->header);
  if (hostio::RecordStreamId(p->header) == hostio::kBackupData) {
    m->dataLength = size;
    m->fork = 0;
    m->inFork = true;
  } else if (NameIs(p->name, hostio::kAfpResourceName)) {
    m->rsrcLength = size;
    m->fork = 1;
    m->inFork = true;
  } else if (NameIs(p->name, hostio::kAfpInfoName)) {
    m->inInfo = true;
    m->infoCollected = 0;
  }
  return 0;
}

// The Finder information of a whole information stream, into the current file information.
void TakeFinderInfo(MacVDumpData* m) {
  // The two Finder records are taken from offsets 16 and 32 of the collected 60 bytes, and each is
  // marshalled before its fields are used. They replace what mvrDmpRetrieve put in m->info, and
  // mvrDmpClose sends the outcome.
  MacFInfo fi;
  std::memcpy(&fi, m->infoBytes + 16, sizeof fi);
  fi.Marshall();
  MacFXInfo fx;
  std::memcpy(&fx, m->infoBytes + 32, sizeof fx);
  fx.Marshall();
  HfsFileNodeData& d = m->info.data;
  d.type = fi.type;
  d.creator = fi.creator;
  d.finderFlags = fi.finderFlags;
  const uint16_t location[2] = {fi.vertical, fi.horizontal};
  std::memcpy(d.location, location, sizeof location);
  static_assert(sizeof fx == sizeof d.extFinder);
  std::memcpy(d.extFinder, &fx, sizeof fx);
}

int ParseCallback(hostio::StreamParseData* p, int kind, const void* bytes, unsigned length, unsigned* taken) {
  auto* self = static_cast<ModuleData*>(p->context);
  MacVDumpData* m = Dump(self);
  unsigned n = length;
  // While seeking, no more is taken than leads to the target: with target 500, position 480 and
  // 100 bytes offered, 20 are taken. At or past the target it is 0, which leaves the rest to the
  // parser.
  if (m->seeking) n = unsigned(std::min<uint64_t>(length, m->seekTarget - std::min(m->seekTarget, p->position)));
  *taken = n;
  if (kind == 1) {
    // A header is acted on once, when its delivery begins.
    if (n == 0 || (!m->seeking && p->headerDelivered != 0)) return 0;
    return StreamHeader(m, p);
  }
  if (kind != 2 || n == 0) return 0;
  const auto* b = static_cast<const uint8_t*>(bytes);
  if (m->inFork) {
    int r = 0;
    // A null pointer means there is nothing to send, but the bytes still count as passed.
    if (!m->seeking && b) r = SendFork(self, b, n);
    (m->fork == 1 ? m->rsrcPassed : m->dataPassed) += n;
    return r;
  }
  // The information may come in parts: after 40 bytes, a delivery of 30 adds only 20.
  // TakeFinderInfo runs once, when all 60 are there; a shorter stream leaves the file information
  // as it was.
  if (m->inInfo && b && m->infoCollected < kInfoSize) {
    const uint32_t k = std::min<uint32_t>(n, kInfoSize - m->infoCollected);
    std::memcpy(m->infoBytes + m->infoCollected, b, k);
    m->infoCollected += k;
    if (m->infoCollected == kInfoSize) TakeFinderInfo(m);
  }
  return 0;
}

void ClearCounters(MacVDumpData* m) {
  m->dataLength = m->dataPassed = m->rsrcLength = m->rsrcPassed = 0;
  m->fork = 0;
  m->inFork = m->inInfo = false;
  m->infoCollected = 0;
}

// Takes the sink's record as the current file and brings the parser to its position.
int Place(ModuleData* self, const MacFsItem& fd) {
  MacVDumpData* m = Dump(self);
  // This also copies the file key, which Begin() wrote into the caller's item. The caller
  // therefore has to pass that same item on to the data and close calls.
  m->file = fd.file;
  if (fd.folderId) m->file.parentId = int64_t(fd.folderId);
  m->parser.callback = &ParseCallback;
  m->parser.context = self;
  const uint64_t at = fd.position;
  // The sink may repeat bytes but not skip any. If the parser stands at 5000, an item at 5000 goes
  // straight on, one at 3000 makes the parser seek back, and one at 6000 is refused.
  if (at > m->parser.position) return kMacDumpPastParsed;
  if (at < m->parser.position) {
    // The counts start again from 0 because ParseCallback adds them up anew during the seek;
    // without this the repeated bytes would count twice.
    ClearCounters(m);
    m->seeking = true;
    m->seekTarget = at;
    const int r = hostio::BackupSeekStreams(at, &m->parser);
    m->seeking = false;
    if (r) return r;
  }
  FillCounters(m);
  return 0;
}

// ---- The messages ----

intptr_t mvrDump(ModuleData* self, ModuleData* sink, int32_t mode) {
  MacVDumpData* m = Dump(self);
  m->hashOutstanding = 0;
  self->send("vDTr"_fc, 1);
  m->sink = nullptr;
  // A null sink only ends the pass. With m->sink null, Running() refuses the file messages until a
  // new pass has started.
  if (!sink) return 0;
  if (!MacTrackOf(self)->volRef) return kMacNoVolume;
  MacVRemData* d = MacVRemOf(self);
  d->firstError = 0;
  d->stopSent = false;
  d->outstanding = 0;
  m->sticky = 0;
  m->sent.clear();
  m->compare = mode != 0;
  m->hash = mode < 0;
  m->incomplete.clear();
  m->endSeen = false;
  ClearCounters(m);
  m->parser.Reset();
  // A mode of 0 restores, a positive one compares by sending the bytes, and a negative one
  // compares by sending hashes of them.
  const uint32_t command = mode > 0 ? "FCmp"_fc : mode < 0 ? "FstC"_fc : "FWrt"_fc;
  const TString service(kMacDumpService);
  const intptr_t r = self->send("vSTr"_fc, command, 0, &DumpReceive, &service, 0, 0);
  // Set last and only on success, so a command that failed to start leaves no running pass behind.
  if (r == 0) m->sink = sink;
  return r;
}

RFFileData FolderRecord(ModuleData* self, uint64_t folder, const TString* name) {
  RFFileData rec{};
  rec.volRef = MacTrackOf(self)->volRef;
  rec.folderId = uint32_t(folder);
  TStringToPString(name, rec.name, sizeof rec.name);
  return rec;
}

// A folder message and its reply: 0 or the send's or wait's error.
int FolderAsk(ModuleData* self, uint32_t tag, uint64_t folder, const TString* name) {
  MacVDumpData* m = Dump(self);
  // Cleared before the send, or the reply to an earlier request would end the wait with old
  // values.
  m->replied = false;
  if (const int r = SendRecord(self, tag, FolderRecord(self, folder, name))) return r;
  return WaitReply(self);
}

// Joins the two halves of a 64-bit id: low 5 and high 1 give 0x100000005. The casts to uint32_t
// keep a negative low half from spreading its sign into the high one.
uint64_t Id(intptr_t low, intptr_t high) { return uint32_t(low) | uint64_t(uint32_t(high)) << 32; }

intptr_t mvrDmpDFind(ModuleData* self, intptr_t low, intptr_t high, const TString* name, uint64_t* out) {
  const int r = FolderAsk(self, "DFnd"_fc, Id(low, high), name);
  if (out) *out = r == 0 ? Dump(self)->dirId : 0;
  return r;
}

intptr_t mvrDmpDInfo(ModuleData* self, intptr_t low, intptr_t high, MacFsNode* out) {
  MacVDumpData* m = Dump(self);
  // The empty name means that the folder is given by its id alone.
  const TString none;
  const int r = FolderAsk(self, "DDIn"_fc, Id(low, high), &none);
  if (r) return r;
  if (out) {
    out->node.Reset();
    out->node.dir = m->dirInfo;
    out->node.name = m->dirInfo.name;
  }
  // The client's own result comes inside the record, so *out is filled even when this is an error.
  return m->dirInfo.result;
}

int FolderChange(ModuleData* self, uint32_t tag, intptr_t low, intptr_t high, const TString* name, uint64_t* out,
                 int32_t* word) {
  MacVDumpData* m = Dump(self);
  const int r = FolderAsk(self, tag, Id(low, high), name);
  if (out) *out = r == 0 ? m->dirId : 0;
  if (word) *word = r == 0 && tag == "DFDU"_fc ? m->dirWord : 0;
  // A failed exchange comes before the client's result, because dirResult would then still be that
  // of an earlier request.
  return r ? r : m->dirResult;
}
intptr_t mvrDmpDNew(ModuleData* self, intptr_t low, intptr_t high, const TString* name, uint64_t* out, int32_t* w) {
  return FolderChange(self, "DFDN"_fc, low, high, name, out, w);
}
intptr_t mvrDmpDReplace(ModuleData* self, intptr_t low, intptr_t high, const TString* name, uint64_t* out,
                        int32_t* w) {
  return FolderChange(self, "DFDR"_fc, low, high, name, out, w);
}
intptr_t mvrDmpDUse(ModuleData* self, intptr_t low, intptr_t high, const TString* name, uint64_t* out, int32_t* w) {
  return FolderChange(self, "DFDU"_fc, low, high, name, out, w);
}

intptr_t mvrDmpDClear(ModuleData* self, intptr_t low, intptr_t) {
  MacVDumpData* m = Dump(self);
  // The message is just the low half of the id as four big-endian bytes, so 0x12 goes as 00 00 00
  // 12.
  uint8_t value[4];
  hostio::PutBE32(value, uint32_t(low));
  m->replied = false;
  if (const int r = SendMessage(self, "DFDC"_fc, value, 4)) return r;
  if (const int r = WaitReply(self)) return r;
  return m->dirResult;
}

intptr_t mvrDmpDSet(ModuleData* self, intptr_t, intptr_t, const MacFsNode* info, int32_t value) {
  MacVDumpData* m = Dump(self);
  if (!info) return kErrBadArgument;
  VMacDirInfo dir;
  // Only the part the two types share is assigned through the base; the name lies outside it and
  // is copied separately.
  static_cast<VMacDirBody&>(dir) = info->node.dir;
  dir.name = info->node.name;
  RFDirSet set{};
  set.w2 = uint16_t(value);
  VMacToMacDirInfo(dir, &set.info, 0);
  m->replied = false;
  if (const int r = SendRecord(self, "DFDS"_fc, set)) return r;
  if (const int r = WaitReply(self)) return r;
  return m->dirResult;
}

bool Running(ModuleData* self) { return Tran(self) && Dump(self)->sink; }

VMacFileInfo FileInfoOf(const MacFsNode& n) {
  VMacFileInfo info;
  static_cast<VMacFileBody&>(info) = n.node.file;
  info.name = n.node.name;
  return info;
}

// A new key for the item, which the client's answers name; the item is kept until answered.
void Begin(MacVDumpData* m, MacFsItem* fd) {
  // Call it after Place(), which overwrites m->file and would lose the new key. The key goes into
  // the caller's item before the copy is stored, so all three records agree.
  fd->file.fileKey = ++m->nextKey;
  m->file.fileKey = fd->file.fileKey;
  m->sent[fd->file.fileKey] = *fd;
}

intptr_t mvrDmpRetrieve(ModuleData* self, MacFsItem* fd, const MacFsNode* info) {
  MacVDumpData* m = Dump(self);
  if (m->sticky) return m->sticky;
  if (!fd || !info || !Running(self)) return kErrBadArgument;
  m->info = FileInfoOf(*info);
  // Names over 31 characters, the limit of classic Mac file names, set both bytes. This has to
  // come before Place() copies the item into the record that is sent.
  if (fd->file.name.Length() > 31) fd->file.byte14 = fd->file.byte15 = 1;
  if (const int r = Place(self, *fd)) return r;
  Begin(m, fd);
  RFFileBegin begin;
  VMacToMacFileData(m->file, &begin.data, 0);
  VMacToMacFileInfo(m->info, &begin.info, 0);
  if (const int r = SendRecord(self, "FRtv"_fc, begin)) {
    // No answer will come for a file whose message failed, and mvrDmpFlush would wait for it if it
    // stayed in the map.
    m->sent.erase(fd->file.fileKey);
    return r;
  }
  return 0;
}

intptr_t mvrDmpCompare(ModuleData* self, MacFsItem* fd) {
  MacVDumpData* m = Dump(self);
  if (m->sticky) return m->sticky;
  if (!fd || !Running(self)) return kErrBadArgument;
  // A compare is given no file information, so that of the previous file is cleared; mvrDmpClose
  // then sends only what the streams supply.
  m->info.Reset();
  if (const int r = Place(self, *fd)) return r;
  Begin(m, fd);
  MacFileData wire;
  VMacToMacFileData(m->file, &wire, 1);
  if (const int r = SendMessage(self, "FCmp"_fc, &wire, int32_t(sizeof wire))) {
    m->sent.erase(fd->file.fileKey);
    return r;
  }
  return 0;
}

intptr_t mvrDmpData(ModuleData* self, MacFsItem* fd, const void* bytes, int32_t length) {
  MacVDumpData* m = Dump(self);
  if (m->sticky) return m->sticky;
  if (!fd || !Running(self) || length < 0 || (length > 0 && !bytes)) return kErrBadArgument;
  if (const int r = Place(self, *fd)) return r;
  unsigned used = 0;
  const int r = hostio::BackupParseStreams(0, static_cast<const unsigned char*>(bytes), unsigned(length), &used,
                                           &m->parser);
  if (r) return r;
  // A fatal answer may have come in while the parser's callback was sending, so the value is read
  // again after the parse.
  return m->sticky;
}

// The sticky result is not tested here, so a file already begun can still be closed after a fatal
// one. The item stays in sent until its 'DFRt' arrives.
intptr_t mvrDmpClose(ModuleData* self, MacFsItem* fd) {
  MacVDumpData* m = Dump(self);
  if (!fd || !Running(self)) return kErrBadArgument;
  int r = Place(self, *fd);
  if (r == 0) {
    MacFileInfo wire;
    VMacToMacFileInfo(m->info, &wire, 1);
    r = SendMessage(self, "DFCl"_fc, &wire, int32_t(sizeof wire));
  }
  // Done even when the close failed, so the next file starts with the parser and the counts at 0.
  ClearCounters(m);
  m->parser.Reset();
  // Without an end block the stream was cut short. The key is noted here, and 'DFRt' then turns a
  // reported success into kMacDumpNoEndBlock.
  if (!m->endSeen) m->incomplete.insert(m->file.fileKey);
  m->endSeen = false;
  return r;
}

intptr_t mvrDmpDupeFile(ModuleData* self, const MacFsItem* fd, const MacFsNode* info) {
  MacVDumpData* m = Dump(self);
  if (m->sticky) return m->sticky;
  if (!fd || !info || !Running(self)) return kErrBadArgument;
  RFDupeData dupe{};
  VMacFileInfo copy = FileInfoOf(*info);
  // The source is the node's reference, or its parent id when the reference is 0. It has to be
  // read before the next line puts the destination folder in parentId.
  dupe.word = uint32_t(info->reference ? info->reference : copy.parentId);
  copy.parentId = fd->folderId ? fd->folderId : uint64_t(fd->file.parentId);
  copy.name = fd->file.name;
  VMacToMacFileInfo(copy, &dupe.info, 0);
  m->replied = false;
  if (const int r = SendRecord(self, "DFDu"_fc, dupe)) return r;
  if (const int r = WaitReply(self)) return r;
  return m->dirResult;
}

intptr_t mvrDmpFlush(ModuleData* self, int32_t stop) {
  MacVDumpData* m = Dump(self);
  MacVRemTrackData* t = MacTrackOf(self);
  if (!t->transaction) return kMacShortReply;
  if (const int r = SendMessage(self, "Flsh"_fc, nullptr, 0)) return r;
  // A stop does not wait for the files still in sent; it returns the command's result, or what
  // 'nTWD' gives when none has arrived.
  if (stop) {
    if (const int r = SendMessage(self, "Stop"_fc, nullptr, 0)) return r;
    return t->resultArrived ? t->result : t->transaction->send("nTWD"_fc);
  }
  // Each 'DFRt' handled inside 'nTWR' takes one file from the map. An early command result also
  // ends the loop, since the remaining answers may never come.
  while (!m->sent.empty() && !t->resultArrived)
    if (const intptr_t r = t->transaction->send("nTWR"_fc)) return r;
  return t->resultArrived ? t->result : 0;
}

}  // namespace

void MacVDumpBuild(ClassData* cls) {
  ModDefine(cls, "VDmp"_fc, Hnd<mvrDump>);
  ModDefine(cls, "VDDF"_fc, Hnd<mvrDmpDFind>);
  ModDefine(cls, "VDDI"_fc, Hnd<mvrDmpDInfo>);
  ModDefine(cls, "VDDN"_fc, Hnd<mvrDmpDNew>);
  ModDefine(cls, "VDDR"_fc, Hnd<mvrDmpDReplace>);
  ModDefine(cls, "VDDU"_fc, Hnd<mvrDmpDUse>);
  ModDefine(cls, "VDDC"_fc, Hnd<mvrDmpDClear>);
  ModDefine(cls, "VDDS"_fc, Hnd<mvrDmpDSet>);
  ModDefine(cls, "VDRt"_fc, Hnd<mvrDmpRetrieve>);
  ModDefine(cls, "VDEq"_fc, Hnd<mvrDmpCompare>);
  ModDefine(cls, "VDDa"_fc, Hnd<mvrDmpData>);
  ModDefine(cls, "VDCl"_fc, Hnd<mvrDmpClose>);
  ModDefine(cls, "VuFi"_fc, Hnd<mvrDmpDupeFile>);
  ModDefine(cls, "VDFh"_fc, Hnd<mvrDmpFlush>);
}
