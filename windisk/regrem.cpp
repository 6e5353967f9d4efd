// '@RRC' RegRem: a client's registry hives saved and restored through its program.
#include "windisk/regrem.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "hostio/errmap.h"
#include "hostio/regrecords.h"
#include "network/network.h"
#include "windisk/nqdrec.h"
#include "windisk/vremtrack.h"

// Drives hive saves and restores on a client by sending tagged records over one transaction and
// reacting to the client's answers. A save or restore starts in Begin, which opens the transaction
// with FetchNotice or DumpNotice as its handler; later calls send records and then wait with
// 'nTWR'. The handlers run inside those waits and report back through RegRemData: a kept reply,
// the count of open hives, a stop code or a restore error. So each wait loop looks at that state
// again after every 'nTWR', and an item must be set before hives are asked for.
ClassData* gRegRemClass = nullptr;

using hostio::RegFData;
using hostio::RegFileInfo;
using hostio::TPCFolderLoc;

namespace {

// Touched only on the owning thread (the notices come inside its 'nTWR').
struct RegRemData {
  TMemory sendBuffer;         // outgoing record bodies
  TMemory reply;              // the last 'ROsi' body
  int32_t replyLength = 0;
  // Cleared by Ask before it sends and set by KeepReply, so an older reply is never taken for the
  // new one.
  int32_t replyReady = 0;
  int32_t open = 0;           // hives asked for (or begun) and not yet answered
  ModuleData* item = nullptr; // the running save's or restore's item
  RegFData hive;              // the hive in transfer (save)
  // Survives the end of a restore; only regrDump with an item clears it.
  int32_t restoreError = 0;   // the first failure that ends the restore
  int32_t stopped = 0;        // the code a notice stopped the command with
};

RegRemData* RegRemOf(ModuleData* self) { return SliceOf<RegRemData>(self, gRegRemClass); }
ModuleData* Tran(ModuleData* self) { return VRemTrackOf(self)->transaction; }

// Exports rec into the send buffer and sends it under tag: 0 or the code.
template <class R>
int SendRecord(ModuleData* self, uint32_t tag, const R& rec) {
  RegRemData* d = RegRemOf(self);
  ModuleData* tran = Tran(self);
  if (!tran) return kVRemUnexpected;
  const int size = rec.NetStoreSize();
  // The sign is tested first because a negative size cast to size_t would become huge. The size
  // must fit before NetExport writes into the buffer.
  if (size < 0 || size_t(size) > d->sendBuffer.GetSize()) return -3103;
  if (const int n = rec.NetExport(d->sendBuffer.MemPtr(), size); n < 0) return n;
  return int(tran->send("nTSd"_fc, tag, d->sendBuffer.MemPtr(), size));
}
int SendTag(ModuleData* self, uint32_t tag) {
  ModuleData* tran = Tran(self);
  return tran ? int(tran->send("nTSd"_fc, tag, nullptr, 0)) : kVRemUnexpected;
}

intptr_t regrSetup(ModuleData* self, ModuleData* connection, ModuleData* providers, int32_t clientRefnum,
                   int32_t volumeRefnum, const hostio::TWinDisk* volume, const TPCFolderLoc* folder) {
  RegRemData* d = new (RegRemOf(self)) RegRemData();
  // Marked as set up before anything can fail, so 'Dspo' destroys the data even after a failed
  // 'Setu'.
  SliceState(self, gRegRemClass) = kSliceSetUp;
  const bool memory = d->sendBuffer.SetSize(kRegRemBuffer) && d->reply.SetSize(kRegRemBuffer);
  // The parent is set up even when a buffer could not be sized, and its code takes precedence over
  // the memory failure.
  if (const intptr_t r = gRegRemClass->pass("Setu"_fc, connection, providers, clientRefnum, volumeRefnum, volume,
                                            folder))
    return r;
  return memory ? 0 : kErrNoMemory;
}

intptr_t regrDispose(ModuleData* self) {
  // The torn-down bit makes this comparison fail on a second call, so the destructor runs once.
  // The transaction is ended first, while the data its handlers use still exists.
  if (SliceState(self, gRegRemClass) == kSliceSetUp) {
    self->send("vDTr"_fc, 0);
    RegRemOf(self)->~RegRemData();
    SliceState(self, gRegRemClass) |= kSliceTornDown;
  }
  return gRegRemClass->pass("Dspo"_fc);
}

// Keeps an 'ROsi' body: 0, or -3102 for one over the reply buffer.
int KeepReply(RegRemData* d, const void* body, int32_t length) {
  if (length < 0 || uint32_t(length) > d->reply.GetSize()) return kVRemBadReply;
  if (length > 0) std::memcpy(d->reply.MemPtr(), body, size_t(length));
  d->replyLength = length;
  d->replyReady = 1;
  return 0;
}

// Handles one notice of a save; a nonzero return makes FetchNotice stop the command. Tag 0
// announces raw hive bytes: only their count is passed on, and the item fetches them with 'RFDa'.
int FetchStep(ModuleData* self, ModuleData* tran, uint32_t tag, const void* body, int32_t length) {
  RegRemData* d = RegRemOf(self);
  switch (tag) {
    case "RgBg"_fc: {
      NqdRegBegin begin;
      if (begin.NetImport(body, length) < 0) return kVRemBadReply;
      // Kept in the instance because the 'RRdA' calls that follow hand out this same record, with
      // the position regrFchData advances.
      d->hive = begin.fd;
      if (!d->item) return kVRemUnexpected;
      return int(d->item->send("RRdB"_fc, &d->hive, &begin.i));
    }
    case 0:
      if (!d->item) return kVRemUnexpected;
      return int(d->item->send("RRdA"_fc, &d->hive, uint32_t(length)));
    case "RgEd"_fc: {
      RegFData end;
      if (end.NetImport(body, length) < 0) return kVRemBadReply;
      if (!d->item) return kVRemUnexpected;
      const int r = int(d->item->send("RRdE"_fc, &end));
      if (d->open > 0) --d->open;  // an answer nobody asked for counts nothing
      if (r) return r;
      // regrFchFile sends 'nFsh' only for the first open hive; requests queued behind it get
      // theirs here, once a hive has ended.
      return int(tran->send("nFsh"_fc));
    }
    case "ROsi"_fc:
      return KeepReply(d, body, length);
    default:
      return kVRemUnexpected;
  }
}

int DumpStep(ModuleData* self, ModuleData* tran, uint32_t tag, const void* body, int32_t length) {
  RegRemData* d = RegRemOf(self);
  if (tag != "RDRe"_fc) return kVRemUnexpected;
  RegFData answer;
  if (answer.NetImport(body, length) < 0) return kVRemBadReply;
  const int r = d->item ? int(d->item->send("RDFR"_fc, &answer)) : 0;
  if (d->open > 0) --d->open;
  // A fatal result does not stop the command here. It is stored, and the next 'RDRt' or 'RDDa'
  // returns it; other failures reach only the item.
  if (hostio::FileFatal(answer.m_result) && d->restoreError == 0) d->restoreError = answer.m_result;
  if (r) return r;
  return int(tran->send("nFsh"_fc));
}

// A failure stops the command; the handler itself answers 0.
void Stop(ModuleData* self, ModuleData* tran, int code) {
  RegRemData* d = RegRemOf(self);
  // The first code is kept, so a later failure cannot hide the one that began the stop.
  if (d->stopped == 0) d->stopped = code;
  tran->send("nTSp"_fc, code);
}
intptr_t FetchNotice(ModuleData* self, ModuleData* tran, void*, uint32_t tag, const void* body, int32_t length) {
  if (const int r = FetchStep(self, tran, tag, body, length)) Stop(self, tran, r);
  return 0;
}
intptr_t DumpNotice(ModuleData* self, ModuleData* tran, void*, uint32_t tag, const void* body, int32_t length) {
  if (const int r = DumpStep(self, tran, tag, body, length)) Stop(self, tran, r);
  return 0;
}

// Ends an open transaction, first asking the client to stop with 'RgSp'.
void EndTransaction(ModuleData* self) {
  // 'nTWD' is sent only if 'RgSp' went out; 'vDTr' follows in either case.
  if (ModuleData* tran = Tran(self))
    if (SendTag(self, "RgSp"_fc) == 0) tran->send("nTWD"_fc);
  self->send("vDTr"_fc, 1);
}

intptr_t Begin(ModuleData* self, ModuleData* item, uint32_t command, VRemNotice notice) {
  RegRemData* d = RegRemOf(self);
  // The old transaction ends while d->item still names its own item. With a null item nothing new
  // is started.
  EndTransaction(self);
  d->item = item;
  if (!item) return 0;
  // Reset before 'vSTr' so that the new command's notices find no counts or codes of the last one.
  d->open = 0;
  d->replyReady = 0;
  d->stopped = 0;
  return self->send("vSTr"_fc, command, 0, notice);
}

intptr_t regrFetch(ModuleData* self, ModuleData* item) { return Begin(self, item, "RFet"_fc, &FetchNotice); }

intptr_t regrDump(ModuleData* self, ModuleData* item) {
  if (item) RegRemOf(self)->restoreError = 0;
  return Begin(self, item, "RWrt"_fc, &DumpNotice);
}

// Sends tag and waits for an 'ROsi' reply: 0, the wait's code, or the command's
// result (-3102 when it ended with 0 unanswered).
int Ask(ModuleData* self, uint32_t tag) {
  RegRemData* d = RegRemOf(self);
  VRemTrackData* t = VRemTrackOf(self);
  d->replyReady = 0;
  if (const int r = SendTag(self, tag)) return r;
  while (!d->replyReady && !d->stopped && !t->resultReceived)
    if (const intptr_t r = t->transaction->send("nTWR"_fc)) return d->stopped ? d->stopped : int(r);
  // A stop outranks a reply, and a reply outranks the command's result, so an answer that arrived
  // together with the result still counts.
  if (d->stopped) return d->stopped;
  if (d->replyReady) return 0;
  return t->result ? t->result : kVRemBadReply;
}

intptr_t regrGetOSInfo(ModuleData* self, int32_t* nt, TPCFolderLoc* folder) {
  RegRemData* d = RegRemOf(self);
  if (const int r = Ask(self, "RGoi"_fc)) return r;
  // Imported into a local first, so a bad reply leaves the caller's values untouched. Either
  // output may be null.
  NqdRegOSInfo os;
  if (os.NetImport(d->reply.MemPtr(), d->replyLength) < 0) return kVRemBadReply;
  if (nt) *nt = int32_t(os.osNT);
  if (folder) *folder = os.winFolder;
  return 0;
}

intptr_t regrEnum(ModuleData* self, RegFileInfo* info) {
  RegRemData* d = RegRemOf(self);
  int r = Ask(self, "REnu"_fc);
  if (r == 0) {
    RegFileInfo got;
    if (got.NetImport(d->reply.MemPtr(), d->replyLength) < 0) r = kVRemBadReply;
    else *info = got;
  }
  // On success the record keeps the client's own result. The end of the list therefore returns 0
  // with -1024 in m_result, which the caller must check.
  if (r) info->m_result = r;
  return r;
}

intptr_t regrFchFile(ModuleData* self, const RegFData* hive) {
  RegRemData* d = RegRemOf(self);
  ModuleData* tran = Tran(self);
  if (!tran) return kVRemUnexpected;
  // With four hives open the request is not sent. The caller gets a nonzero code, -1 if 'nFsh'
  // succeeds, and can ask again once 'RFPo' has seen a hive end.
  if (d->open >= kRegRemMaxOpen) {
    const intptr_t r = tran->send("nFsh"_fc);
    return r ? r : -1;
  }
  if (const int r = SendRecord(self, "RDat"_fc, *hive)) return r;
  // Going from 0 to 1 open sends 'nFsh' at once; going from 1 to 2 only queues the request.
  if (++d->open == 1) return tran->send("nFsh"_fc);
  return 0;
}

intptr_t regrFchPoll(ModuleData* self) {
  RegRemData* d = RegRemOf(self);
  VRemTrackData* t = VRemTrackOf(self);
  // Tested first, so a poll with no hive open answers 0 even if the transaction is gone or
  // stopped.
  if (d->open <= 0) return 0;
  if (!t->transaction) return kVRemUnexpected;
  if (d->stopped) return d->stopped;
  // The command ended with hives still unanswered, so even a result of 0 is a failure here.
  if (t->resultReceived) return t->result ? t->result : kVRemBadReply;
  const intptr_t r = t->transaction->send("nTWR"_fc);
  // A handler may have stopped the command during the wait; its code says more than the wait's
  // own.
  if (d->stopped) return d->stopped;
  if (r) return r;
  return d->open > 0 ? 1 : 0;
}

intptr_t regrFchData(ModuleData* self, void* buffer, uint32_t* count) {
  RegRemData* d = RegRemOf(self);
  ModuleData* tran = Tran(self);
  if (!tran) return kVRemUnexpected;
  if (const intptr_t r = tran->send("nTRd"_fc, buffer, int32_t(*count))) return r;
  // Advances the hive's position by the bytes read: two reads of 4096 add 8192.
  d->hive.m_reserved += *count;
  return 0;
}

intptr_t regrSetOSInfo(ModuleData* self, int32_t nt, const TPCFolderLoc* saved, const TPCFolderLoc* to) {
  NqdRegOSInfo os;
  os.osNT = uint32_t(nt);
  if (saved) os.winFolder = *saved;
  if (to) os.restoreToFolder = *to;
  return SendRecord(self, "RSoi"_fc, os);
}

intptr_t regrDmpRetrieve(ModuleData* self, const RegFData* hive, const RegFileInfo* info) {
  RegRemData* d = RegRemOf(self);
  if (d->restoreError) return d->restoreError;
  NqdRegBegin begin;
  begin.fd = *hive;
  begin.i = *info;
  d->restoreError = SendRecord(self, "RRtv"_fc, begin);
  // Counted as open until the client's 'RDRe' arrives; regrDmpFlush waits on this count.
  ++d->open;
  return d->restoreError;
}

intptr_t regrDmpData(ModuleData* self, const RegFData* hive, const uint8_t* data, uint32_t count) {
  RegRemData* d = RegRemOf(self);
  if (d->restoreError) return d->restoreError;
  ModuleData* tran = Tran(self);
  if (!tran) return d->restoreError = kVRemUnexpected;
  int r = SendRecord(self, "RDDa"_fc, *hive);
  // The record goes first, then the bytes in pieces of at most 32768. A count of 70000 gives
  // 32768, 32768 and 4464, with 'nFsh' after the first two but not the last. A count of 0 sends
  // the record alone.
  for (uint32_t at = 0; r == 0 && at < count;) {
    const uint32_t n = std::min(kRegRemBuffer, count - at);
    r = int(tran->send("nTSm"_fc, data + at, int32_t(n)));
    at += n;
    if (r == 0 && at < count) r = int(tran->send("nFsh"_fc));
  }
  return d->restoreError = r;
}

// Returns only the send's code; the hive's own result comes later in 'RDRe' and goes to the item.
intptr_t regrDmpClose(ModuleData* self, const RegFData* hive) { return SendRecord(self, "RDCl"_fc, *hive); }

intptr_t regrDmpFlush(ModuleData* self) {
  RegRemData* d = RegRemOf(self);
  VRemTrackData* t = VRemTrackOf(self);
  int r = 0;
  if (t->transaction) {
    while (r == 0 && !d->stopped && d->open > 0 && !t->resultReceived) r = int(t->transaction->send("nTWR"_fc));
  }
  // A stop code comes before the command's result, and that before a wait's code. A fatal hive
  // result in restoreError is not returned here.
  if (d->stopped) return d->stopped;
  return t->resultReceived ? t->result : r;
}

void RegRemClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<regrSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<regrDispose>);
  ModDefine(cls, "RFet"_fc, Hnd<regrFetch>);
  ModDefine(cls, "RGOS"_fc, Hnd<regrGetOSInfo>);
  ModDefine(cls, "REnm"_fc, Hnd<regrEnum>);
  ModDefine(cls, "RFFi"_fc, Hnd<regrFchFile>);
  ModDefine(cls, "RFPo"_fc, Hnd<regrFchPoll>);
  ModDefine(cls, "RFDa"_fc, Hnd<regrFchData>);
  ModDefine(cls, "RDmp"_fc, Hnd<regrDump>);
  ModDefine(cls, "RSOS"_fc, Hnd<regrSetOSInfo>);
  ModDefine(cls, "RDRt"_fc, Hnd<regrDmpRetrieve>);
  ModDefine(cls, "RDDa"_fc, Hnd<regrDmpData>);
  ModDefine(cls, "RDCl"_fc, Hnd<regrDmpClose>);
  ModDefine(cls, "RDFl"_fc, Hnd<regrDmpFlush>);
}

void RegRemBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kRegRemSig, 0, sizeof(RegRemData), RegRemClassBuild, &gRegRemClass);
}

// Initialised at program start, which registers RegRemBootProc under the parent's signature.
ModuleData* gRegRemBoot = MakeBoot(kVRemTrackSig, RegRemBootProc);

}  // namespace
