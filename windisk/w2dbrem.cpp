// '@ADR': the database controller of a networked client, carried to the
// client's transaction program as the commands 'WFet' and 'WWrt'.
#include <algorithm>
#include <cstring>
#include <new>

#include "hostio/errmap.h"
#include "hostio/folderloc.h"
#include "hostio/regrecords.h"
#include "windisk/nqdrec.h"
#include "windisk/vremtrack.h"
#include "windisk/w2kdb.h"

// Turns controller messages into tagged records on a transaction with the client, and the client's
// tagged answers into calls on the item. start opens the transaction with a notice handler,
// fetchNotice or dumpNotice, which runs while a method waits with 'nTWR'. File requests are
// counted in open and their answers count it down, while single answers are parked with replyReady
// set. An error met in a notice is kept in noticeError and returned by the method that was
// waiting. 'WFet' or 'WDmp' with an item must come first, since the other messages need its
// transaction.
ClassData* gWin2DbRemClass = nullptr;

namespace {

using hostio::TPCFolderLoc;
using hostio::Win2DbFData;
using hostio::Win2DbFileInfo;

// Size of both buffers, and the most file data handed over in one 'nTSm'.
constexpr uint32_t kBufferSize = 32768;
constexpr int kMaxOpen = 3;  // open requests past which a new one waits
constexpr int kNoMemory = -625;

// The instance data. Used on the thread that owns the object; the notice
// handlers run there inside 'nTWR'.
struct Win2DbRemData {
  int32_t kind = 0;
  TMemory sendBuffer, replyBuffer;
  int32_t replyLength = 0;
  // Cleared before a question is sent and set by its answer, so that an older answer is not taken
  // for the new one.
  int32_t replyReady = 0;
  // Files asked for or sent whose 'W2Ed' or 'WDRe' has not come yet.
  int32_t open = 0;
  ModuleData* item = nullptr;
  Win2DbFData file;
  // Once set, w2drDmpRetrieve and w2drDmpData return it without sending; 'WDmp' with an item
  // clears it.
  int32_t restoreError = 0;
  int32_t completion = 0;
  int32_t noticeError = 0;  // what stopped the transaction from this side
};

Win2DbRemData* rd(ModuleData* self) { return SliceOf<Win2DbRemData>(self, gWin2DbRemClass); }
// Null when no transaction is open, so the result has to be tested before a send.
ModuleData* tran(ModuleData* self) { return VRemTrackOf(self)->transaction; }

int sendTag(ModuleData* self, uint32_t tag, const void* body = nullptr, int32_t length = 0) {
  ModuleData* t = tran(self);
  return t ? int(t->send("nTSd"_fc, tag, body, length)) : kVRemUnexpected;
}

template <class R>
int sendRecord(ModuleData* self, uint32_t tag, const R& rec) {
  Win2DbRemData* d = rd(self);
  const int size = rec.NetStoreSize();
  // A record too large for the send buffer is refused before the export, so no part of it goes
  // out.
  if (size < 0 || size_t(size) > d->sendBuffer.GetSize()) return -3103;
  if (const int n = rec.NetExport(d->sendBuffer.MemPtr(), size); n < 0) return n;
  return sendTag(self, tag, d->sendBuffer.MemPtr(), size);
}

int sendWord(ModuleData* self, uint32_t tag, uint32_t value) {
  uint8_t b[4];
  PutLE32(b, value);
  return sendTag(self, tag, b, 4);
}

int push(ModuleData* self) {
  ModuleData* t = tran(self);
  return t ? int(t->send("nFsh"_fc)) : kVRemUnexpected;
}

// Waits until a reply has come: 0, the wait's failure or the command's end.
int waitReply(ModuleData* self) {
  Win2DbRemData* d = rd(self);
  VRemTrackData* t = VRemTrackOf(self);
  // A reply already in wins over an end that came with it, because replyReady is tested first. An
  // end with result 0 but no reply is still a failure and gives kVRemBadReply.
  while (!d->replyReady) {
    if (d->noticeError) return d->noticeError;
    if (!t->transaction) return kVRemUnexpected;
    if (t->resultReceived) return t->result ? t->result : kVRemBadReply;
    if (const intptr_t r = t->transaction->send("nTWR"_fc)) return int(r);
  }
  return 0;
}

// Handles one tag of a backup: a file's begin, its data, its end, or the answer to a question. A
// nonzero return makes fetchNotice stop the transaction.
int fetchStep(ModuleData* self, ModuleData* tr, uint32_t tag, const void* body, int32_t length) {
  Win2DbRemData* d = rd(self);
  switch (tag) {
    case "W2Bg"_fc: {
      NqdWin2DbBegin begin;
      if (begin.NetImport(body, length) < 0) return kVRemBadReply;
      // Kept because the data notices that follow carry no file record of their own.
      d->file = begin.fd;
      return int(d->item->send("WRdB"_fc, &d->file, &begin.i));
    }
    // Data comes under tag 0 with a 32-bit length, hence the high half 0. A file may take several
    // such notices; the item adds up the bytes and pulls them through w2drFchData.
    case 0:
      return int(d->item->send("WRdA"_fc, &d->file, uint32_t(length), 0));
    case "W2Ed"_fc: {
      Win2DbFData fd;
      if (fd.NetImport(body, length) < 0) return kVRemBadReply;
      // The item gets the record the client sent, so it compares its byte count with the client's
      // and not with the one kept in d->file.
      const int r = int(d->item->send("WRdE"_fc, &fd));
      // Counted down before r is tested, so a file the item refuses is no longer open either.
      --d->open;
      if (r) return r;
      // Also moves requests that w2drFchFile sent without a push of their own.
      return push(self);
    }
    case "WOsi"_fc:
      // A reply the buffer cannot hold is refused, never cut.
      if (length < 0 || uint32_t(length) > d->replyBuffer.GetSize()) return kVRemBadReply;
      if (length) std::memcpy(d->replyBuffer.MemPtr(), body, size_t(length));
      // One buffer serves both questions; w2drGetOSInfo and w2drEnum each import their own record
      // type from it.
      d->replyLength = length;
      d->replyReady = 1;
      return 0;
    default:
      (void)tr;
      return kVRemUnexpected;
  }
}

intptr_t fetchNotice(ModuleData* self, ModuleData* tr, void*, uint32_t tag, const void* body, int32_t length) {
  if (const int r = fetchStep(self, tr, tag, body, length)) {
    // The first error is the one kept. The handler itself returns 0, and the waiting method finds
    // the error in noticeError.
    if (!rd(self)->noticeError) rd(self)->noticeError = r;
    tr->send("nTSp"_fc, r);
  }
  return 0;
}

intptr_t dumpNotice(ModuleData* self, ModuleData* tr, void*, uint32_t tag, const void* body, int32_t length) {
  Win2DbRemData* d = rd(self);
  int r = 0;
  switch (tag) {
    case "W2Cd"_fc:
      if (length < 4) {
        r = kVRemBadReply;
        break;
      }
      d->completion = int32_t(GetLE32(static_cast<const uint8_t*>(body)));
      d->replyReady = 1;
      break;
    case "WDRe"_fc: {
      Win2DbFData fd;
      if (fd.NetImport(body, length) < 0) {
        r = kVRemBadReply;
        break;
      }
      d->item->send("WDFR"_fc, &fd);
      --d->open;
      // Only a fatal result stops further files; another one reaches the item by 'WDFR' and the
      // restore goes on.
      if (hostio::FileFatal(fd.m_result) && !d->restoreError) d->restoreError = fd.m_result;
      r = push(self);
      break;
    }
    default: r = kVRemUnexpected;
  }
  if (r) {
    if (!d->noticeError) d->noticeError = r;
    tr->send("nTSp"_fc, r);
  }
  return 0;
}

// Ends a transaction still open ('W2Sp', then its end).
void endTransaction(ModuleData* self) {
  // The wait for the end makes sense only if the stop went out. 'vDTr' follows in either case.
  if (tran(self) && sendTag(self, "W2Sp"_fc) == 0) tran(self)->send("nTWD"_fc);
  self->send("vDTr"_fc, 1);
}

int start(ModuleData* self, ModuleData* item, uint32_t command, VRemNotice notice) {
  Win2DbRemData* d = rd(self);
  // These are set before 'vSTr', because the notice handler works on them once the transaction
  // runs.
  d->item = item;
  d->open = 0;
  d->noticeError = 0;
  if (const intptr_t r = self->send("vSTr"_fc, command, 0, notice)) return int(r);
  return sendWord(self, "W2Db"_fc, uint32_t(d->kind));
}

intptr_t w2drFetch(ModuleData* self, ModuleData* item) {
  // Ends what an earlier command left open before start resets the fields; without an item that is
  // all there is to do.
  endTransaction(self);
  if (!item) return 0;
  return start(self, item, "WFet"_fc, &fetchNotice);
}

intptr_t w2drDump(ModuleData* self, ModuleData* item) {
  endTransaction(self);
  if (!item) return 0;
  rd(self)->restoreError = 0;
  return start(self, item, "WWrt"_fc, &dumpNotice);
}

intptr_t w2drGetOSInfo(ModuleData* self, TPCFolderLoc* folder) {
  Win2DbRemData* d = rd(self);
  d->replyReady = 0;
  if (int r = sendTag(self, "WGoi"_fc)) return r;
  if (int r = waitReply(self)) return r;
  NqdWin2DbOSInfo os;
  if (os.NetImport(d->replyBuffer.MemPtr(), d->replyLength) < 0) return kVRemBadReply;
  *folder = os.winFolder;
  return 0;
}

intptr_t w2drEnum(ModuleData* self, uint32_t index, Win2DbFileInfo* info) {
  Win2DbRemData* d = rd(self);
  d->replyReady = 0;
  int r = sendWord(self, "WEnu"_fc, index);
  if (r == 0) r = waitReply(self);
  if (r == 0 && info->NetImport(d->replyBuffer.MemPtr(), d->replyLength) < 0) r = kVRemBadReply;
  if (r) info->m_result = r;
  return r;
}

intptr_t w2drFchFile(ModuleData* self, const Win2DbFData* fd) {
  Win2DbRemData* d = rd(self);
  // With kMaxOpen at 3, four requests can be open, since the fourth still finds 3 here. The fifth
  // gets -1, after a push that keeps the others moving.
  if (d->open > kMaxOpen) {
    const int r = push(self);
    return r ? r : -1;
  }
  if (int r = sendRecord(self, "WFDt"_fc, *fd)) return r;
  // Only the first request is pushed at once; later ones go with the push that fetchStep makes
  // after a 'W2Ed'.
  if (++d->open == 1) return push(self);
  return 0;
}

// Waits once and returns 1 while files are open, 0 when none is, or the error. The item's read
// callbacks run inside that wait.
intptr_t w2drFchPoll(ModuleData* self) {
  Win2DbRemData* d = rd(self);
  if (d->open <= 0) return 0;
  ModuleData* t = tran(self);
  if (!t) return kVRemUnexpected;
  VRemTrackData* tr = VRemTrackOf(self);
  // The client ended the command with files still open, which is an error even when its result is
  // 0.
  if (tr->resultReceived) return tr->result ? tr->result : kVRemBadReply;
  if (const intptr_t r = t->send("nTWR"_fc)) return r;
  if (d->noticeError) return d->noticeError;
  return d->open > 0 ? 1 : 0;
}

// Unlike the local controller this does not lower count: success stands for the whole amount asked
// for.
intptr_t w2drFchData(ModuleData* self, unsigned char* buffer, uint32_t* count) {
  ModuleData* t = tran(self);
  if (!t) return kVRemUnexpected;
  if (const intptr_t r = t->send("nTRd"_fc, buffer, int32_t(*count))) return r;
  rd(self)->file.m_transferred += *count;
  return 0;
}

intptr_t w2drSetOSInfo(ModuleData* self, const TPCFolderLoc* saved, const TPCFolderLoc* restoreTo) {
  NqdWin2DbOSInfo os;
  os.osNT = 1;
  if (saved) os.winFolder = *saved;
  if (restoreTo) os.restoreToFolder = *restoreTo;
  return sendRecord(self, "WSoi"_fc, os);
}

// Returns once the record is sent. How the file fared comes later as 'WDRe', so a fatal result can
// first show in the call for a later file.
intptr_t w2drDmpRetrieve(ModuleData* self, const Win2DbFData* fd, const Win2DbFileInfo* info) {
  Win2DbRemData* d = rd(self);
  if (d->restoreError) return d->restoreError;
  NqdWin2DbBegin begin;
  begin.fd = *fd;
  begin.i = *info;
  d->restoreError = sendRecord(self, "WRtv"_fc, begin);
  ++d->open;
  return d->restoreError;
}

intptr_t w2drDmpData(ModuleData* self, const Win2DbFData* fd, const unsigned char* data, uint32_t count) {
  Win2DbRemData* d = rd(self);
  if (d->restoreError) return d->restoreError;
  int r = sendRecord(self, "WDDa"_fc, *fd);
  for (uint32_t at = 0; r == 0 && at < count;) {
    // For 80000 bytes the pieces are 32768, 32768 and 14464, with a push after the first two and
    // none after the last.
    const uint32_t n = std::min(count - at, kBufferSize);
    r = int(tran(self)->send("nTSm"_fc, data + at, int32_t(n)));
    at += n;
    if (r == 0 && at < count) r = push(self);
  }
  if (r) d->restoreError = r;
  return r;
}

intptr_t w2drDmpClose(ModuleData* self, const Win2DbFData* fd) { return sendRecord(self, "WDCl"_fc, *fd); }

intptr_t w2drDmpFlush(ModuleData* self) {
  Win2DbRemData* d = rd(self);
  VRemTrackData* t = VRemTrackOf(self);
  // dumpNotice lowers open for each 'WDRe', so the loop ends when the files sent have their
  // results or the client has ended the command.
  while (d->open > 0 && !t->resultReceived) {
    if (!t->transaction) return kVRemUnexpected;
    if (const intptr_t r = t->transaction->send("nTWR"_fc)) return r;
    if (d->noticeError) return d->noticeError;
  }
  return t->resultReceived ? t->result : 0;
}

intptr_t w2drRComplete(ModuleData* self, int32_t value) {
  Win2DbRemData* d = rd(self);
  d->replyReady = 0;
  if (int r = sendWord(self, "W2Cm"_fc, uint32_t(value))) return r;
  // Pushed because the wait below depends on the client answering this command with 'W2Cd'.
  if (int r = push(self)) return r;
  if (int r = waitReply(self)) return r;
  return d->completion;
}

intptr_t w2drSetup(ModuleData* self, ModuleData* connection, ModuleData* providers, int32_t clientRefnum,
                   int32_t volumeRefnum, const hostio::TWinDisk* volume, const TPCFolderLoc* folder, int32_t kind) {
  Win2DbRemData* d = new (rd(self)) Win2DbRemData();
  SliceState(self, gWin2DbRemClass) = kSliceSetUp;
  d->kind = kind;
  // A lack of memory is returned only after the parent's 'Setu' has run, and the parent's own
  // error goes before it.
  const bool memory = d->sendBuffer.SetSize(kBufferSize) && d->replyBuffer.SetSize(kBufferSize);
  if (const intptr_t r = gWin2DbRemClass->pass("Setu"_fc, connection, providers, clientRefnum, volumeRefnum,
                                               volume, folder))
    return r;
  return memory ? 0 : kNoMemory;
}

intptr_t w2drDispose(ModuleData* self) {
  if (SliceState(self, gWin2DbRemClass) == kSliceSetUp) {
    // The transaction goes before the data, because its notices write into that data.
    self->send("vDTr"_fc, 0);
    rd(self)->~Win2DbRemData();
    SliceState(self, gWin2DbRemClass) |= kSliceTornDown;
  }
  return gWin2DbRemClass->pass("Dspo"_fc);
}

void Win2DbRemClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<w2drSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<w2drDispose>);
  ModDefine(cls, "WFet"_fc, Hnd<w2drFetch>);
  ModDefine(cls, "WGOS"_fc, Hnd<w2drGetOSInfo>);
  ModDefine(cls, "WEnm"_fc, Hnd<w2drEnum>);
  ModDefine(cls, "WFFi"_fc, Hnd<w2drFchFile>);
  ModDefine(cls, "WFPo"_fc, Hnd<w2drFchPoll>);
  ModDefine(cls, "WFDa"_fc, Hnd<w2drFchData>);
  ModDefine(cls, "WDmp"_fc, Hnd<w2drDump>);
  ModDefine(cls, "WSOS"_fc, Hnd<w2drSetOSInfo>);
  ModDefine(cls, "WDRt"_fc, Hnd<w2drDmpRetrieve>);
  ModDefine(cls, "WDDa"_fc, Hnd<w2drDmpData>);
  ModDefine(cls, "WDCl"_fc, Hnd<w2drDmpClose>);
  ModDefine(cls, "WDFl"_fc, Hnd<w2drDmpFlush>);
  ModDefine(cls, "WRCm"_fc, Hnd<w2drRComplete>);
}

void Win2DbRemBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kWin2DbRemSig, 0, sizeof(Win2DbRemData), Win2DbRemClassBuild, &gWin2DbRemClass);
}

ModuleData* gWin2DbRemBoot = MakeBoot(kVRemTrackSig, Win2DbRemBootProc);

}  // namespace
