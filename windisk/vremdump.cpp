// '@VRM' VRem: dump, compare and duplicate onto a client volume, as messages of
// 'FWrt', 'FCmp' or 'FstC'. Runs on the owning thread; answers come as notices
// while it waits.
#include <algorithm>
#include <cstring>

#include "hostio/errmap.h"
#include "hostio/streamparse.h"
#include "network/network.h"
#include "spine/debuglog.h"
#include "spine/threads.h"
#include "windisk/vrem.h"

using hostio::PcFsVolDirScan;
using hostio::TPCFolderLoc;
using hostio::TPCString;
using hostio::VPcFsFileData;
using hostio::VPcFsNodeInfo;

namespace {

constexpr unsigned kLogVols3 = 0x603;
// The dump buffer is tried from 64 KB down to 16 KB in 1 KB steps; anything smaller counts as out
// of memory.
constexpr uint32_t kBufferMin = 16384, kBufferMax = 65536, kBufferStep = 1024;
// Upper bound of one plain data message. A full 65,536-byte dump buffer therefore goes out as two.
constexpr int32_t kPieceMax = 32768;

// Null while no command is open, so callers test it before they send.
ModuleData* Tran(ModuleData* self) { return VRemTrackOf(self)->transaction; }

int Send(ModuleData* self, uint32_t tag) {
  ModuleData* tran = Tran(self);
  return tran ? int(tran->send("nTSd"_fc, tag, nullptr, 0)) : kVRemUnexpected;
}

// 'StDr' and the folder; it becomes the last folder sent.
int SendDumpFolder(ModuleData* self, const TPCFolderLoc& folder) {
  // The tag has to go first: it marks the stream data after it as a folder. lastFolder changes
  // only once both parts are out, so after a failed send the folder is not taken as known and is
  // sent again.
  if (const int r = Send(self, "StDr"_fc)) return r;
  if (const int r = VRemSendFolder(self, folder)) return r;
  VRemOf(self)->lastFolder = folder;
  return 0;
}

// The same, only when the folder is not the last one sent (exact comparison).
int SendDumpFolderIfChanged(ModuleData* self, const TPCFolderLoc& folder) {
  VRemData* d = VRemOf(self);
  if (d->lastFolder.IsValid() && d->lastFolder.Path().Identical(folder.Path())) return 0;
  return SendDumpFolder(self, folder);
}

// Waits for a folder reply: 0, the wait's error, or the command's end.
int WaitReady(ModuleData* self) {
  VRemData* d = VRemOf(self);
  VRemTrackData* t = VRemTrackOf(self);
  // DumpStep sets dirReady while 'nTWR' runs, so the caller must clear it before sending the
  // request. The flag is tested first, so a reply that arrives together with the command's end
  // still counts. A command that ends with result 0 but without the reply gives kVRemBadReply,
  // because 0 would look like an answer.
  while (!d->dirReady) {
    if (!t->transaction) return kVRemUnexpected;
    if (t->resultReceived) return t->result ? t->result : kVRemBadReply;
    if (const intptr_t r = t->transaction->send("nTWR"_fc)) return int(r);
  }
  return 0;
}

TString Name(const TPCString& s) { return TString(s.Data(), size_t(s.Length())); }

// Takes in one notice of the command. Replies to folder requests are stored and flagged for
// WaitReady, while file answers go straight on to the sink. A nonzero return reaches the
// transaction through DumpNotice.
int DumpStep(ModuleData* self, ModuleData* tran, uint32_t tag, const void* body, int32_t length) {
  VRemData* d = VRemOf(self);
  switch (tag) {
    case "DFDr"_fc: {
      const int n = d->dirReply.NetImport(body, length);
      if (n < 0) return n;
      // The folder does not travel in the reply's record. It came before it as 'StDr' and stream
      // data and waits in folderIn, and is put in after the import.
      d->dirReply.dirLoc = d->folderIn;
      d->dirReady = 1;
      return 0;
    }
    case "NInf"_fc: {
      const int n = d->nodeInfo.NetImport(body, length);
      if (n < 0) return n;
      d->nodeInfo.m_parFolder = d->folderIn;
      d->dirReady = 1;
      return 0;
    }
    case "DuRt"_fc: {
      // A bare little-endian result: the bytes 01 02 00 00 give 513. Only the result is replaced;
      // the folder and newDir of dirReply keep their earlier values.
      if (length < 4) return kVRemBadReply;
      const auto* p = static_cast<const uint8_t*>(body);
      d->dirReply.result = int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
      d->dirReady = 1;
      return 0;
    }
    case "DFRt"_fc: {
      VPcFsFileData wire;
      const int n = wire.NetImport(body, length);
      if (n < 0) return n;
      wire.m_parFolder = d->folderIn;
      // Word 1 carries the key BeginFile gave the file. An unknown key is a bad reply, since there
      // is no item to report on.
      PcFsItem* item = VRemItem(d, wire.m_block[1]);
      if (!item) return kVRemBadReply;
      VRemFromWire(wire, item);
      const TString name = Name(item->name);
      const int r = d->target ? int(d->target->send("VDFR"_fc, item, &name)) : 0;
      // The bookkeeping is finished even when the sink returned an error, which is passed back
      // only at the end. Only the first fatal result is kept; from then on new files and data are
      // refused with it. Clearing currentKey makes vremDmpData and vremDmpClose skip the rest of a
      // file answered early. The item pointer is dead after the erase, so the sink must have been
      // called before it.
      if (hostio::FileFatal(item->result) && !d->firstFatal) d->firstFatal = item->result;
      if (d->currentKey == wire.m_block[1]) d->currentKey = 0;
      d->items.erase(wire.m_block[1]);
      --d->outstanding;
      return r;
    }
    case "DFIn"_fc: {
      NqdDumpInfo info;
      const int n = info.NetImport(body, length);
      if (n < 0) return n;
      info.i.m_info.m_parFolder = d->folderIn;
      // Here refnum is the key. The file stays outstanding, as its result comes separately as
      // 'DFRt'.
      PcFsItem* item = VRemItem(d, info.refnum);
      if (!item) return kVRemBadReply;
      return d->target ? int(d->target->send("VDFI"_fc, &info.i, item->item)) : 0;
    }
    case "StDr"_fc:
      d->folderFollows = 1;
      return 0;
    case 0: {
      // Stream data is accepted only as the body of a folder announced by 'StDr'. The flag is
      // cleared before reading, so each announcement covers exactly one frame, even when the
      // import fails.
      if (!d->folderFollows) return kVRemUnexpected;
      d->folderFollows = 0;
      if (length < 0) return kVRemBadReply;
      // The buffer only grows here; a folder longer than it is refused only when the memory cannot
      // be had.
      if (size_t(length) > d->readBuffer.GetSize() && !d->readBuffer.SetSize(size_t(length))) return kErrNoMemory;
      if (const intptr_t r = tran->send("nTRd"_fc, d->readBuffer.MemPtr(), length)) return int(r);
      const int n = d->folderIn.NetImport(d->readBuffer.MemPtr(), length);
      return n < 0 ? n : 0;
    }
    default:
      return kVRemUnexpected;
  }
}

intptr_t DumpNotice(ModuleData* self, ModuleData* tran, void*, uint32_t tag, const void* body, int32_t length) {
  // The error goes to the transaction by 'nTSp' and not by the return value, which is 0 in either
  // case.
  if (const int r = DumpStep(self, tran, tag, body, length)) tran->send("nTSp"_fc, r);
  return 0;
}

uint32_t AllocDumpBuffer(TMemory* m) {
  // Tries 65,536, 64,512 and so on to 16,384, at most 49 sizes, and returns the one obtained. The
  // caller must use that size, not the maximum.
  for (uint32_t n = kBufferMax; n >= kBufferMin; n -= kBufferStep)
    if (m->SetSize(n)) return n;
  m->SetSize(0);
  return 0;
}

intptr_t vremDump(ModuleData* self, ModuleData* sink, int32_t mode) {
  VRemData* d = VRemOf(self);
  VRemTrackData* t = VRemTrackOf(self);
  // Ending a command: the client is told to stop and its end is awaited before the state below is
  // thrown away. The wait's outcome is not looked at; a caller who needs the result asks 'VDFh'
  // with the flag first.
  if (!sink && t->transaction && Send(self, "DFSp"_fc) == 0) t->transaction->send("nTWD"_fc);
  self->send("vDTr"_fc, 1);
  // With no last folder, the first file of the next command sends its folder even when it equals
  // the one the previous command ended with.
  d->lastFolder.Reset();
  d->lastDestFolder.Reset();
  // Each command's client starts with no folder sent: an answer before its
  // first folder names none.
  d->folderIn.Reset();
  d->folderFollows = 0;
  d->items.clear();
  d->currentKey = 0;
  d->target = nullptr;
  if (!sink) {
    d->dumpBuffer.SetSize(0);
    d->dumpBufferSize = 0;
    return 0;
  }
  d->dumpBufferSize = AllocDumpBuffer(&d->dumpBuffer);
  if (!d->dumpBufferSize) {
    DebugLogf(kLogVols3, "vremDump: not enough memory");
    return kErrNoMemory;
  }
  if (!t->volume.IsValid(0)) return kVRemNoVolume;
  d->firstFatal = 0;
  d->outstanding = 0;
  // The sink is set before the transaction starts, so that a notice finds it, and taken back on
  // each failure below.
  d->target = sink;
  // A fast compare sets both flags: mode -1 gives compare 1, fastCompare 1 and 'FstC'; mode 1
  // gives 1, 0 and 'FCmp'; mode 0 gives 0, 0 and 'FWrt'.
  d->compare = mode != 0;
  d->fastCompare = mode < 0;
  d->copyState.Reset();
  d->parser.Reset();
  const uint32_t command = mode > 0 ? "FCmp"_fc : mode < 0 ? "FstC"_fc : "FWrt"_fc;
  if (const intptr_t r = self->send("vSTr"_fc, command, 0, &DumpNotice)) {
    d->target = nullptr;
    return r;
  }
  // Only the send is checked here. The client's answer is not awaited, so a refusal shows up in a
  // later wait.
  if (const int r = VRemSendRecord(self, "ChkV"_fc, t->volume)) {
    self->send("vDTr"_fc, 1);
    d->target = nullptr;
    return r;
  }
  return 0;
}

// A folder request: the parent, then the name under tag, then the reply.
int FolderRequest(ModuleData* self, uint32_t tag, const TPCFolderLoc* parent, const TPCString* name) {
  VRemData* d = VRemOf(self);
  if (const int r = SendDumpFolder(self, *parent)) return r;
  NqdFileData fd;
  fd.vol = VRemTrackOf(self)->volume;
  if (name) fd.name = *name;
  // Cleared directly before the request goes out; a flag left from an earlier reply would end
  // WaitReady at once with old data.
  d->dirReady = 0;
  if (const int r = VRemSendRecord(self, tag, fd)) return r;
  return WaitReady(self);
}

// The return value covers only the exchange with the client. Whether the folder exists has to be
// read from out.
intptr_t vremDmpDFind(ModuleData* self, const TPCFolderLoc* parent, const TPCString* name, TPCFolderLoc* out) {
  VRemData* d = VRemOf(self);
  const int r = FolderRequest(self, "DFnd"_fc, parent, name);
  // A folder the client did not find comes back empty.
  if (out) *out = r == 0 ? d->dirReply.dirLoc : TPCFolderLoc();
  return r;
}

intptr_t vremDmpDInfo(ModuleData* self, const TPCFolderLoc* folder, VPcFsNodeInfo* out) {
  VRemData* d = VRemOf(self);
  int r = FolderRequest(self, "DDIn"_fc, folder, nullptr);
  // The client puts its own result into word 0 of the information, so a completed exchange can
  // still be a failure; out is then emptied as for a failed wait.
  if (r == 0) r = int32_t(d->nodeInfo.m_word0);
  if (out) *out = r == 0 ? d->nodeInfo : VPcFsNodeInfo();
  return r;
}

// 'VDDN', 'VDDR', 'VDDU': the client's result and its folder.
int FolderChange(ModuleData* self, uint32_t tag, const TPCFolderLoc* parent, const TPCString* name,
                 TPCFolderLoc* out, int32_t* created) {
  VRemData* d = VRemOf(self);
  // When the exchange fails, out and created are left untouched. After a reply they are filled
  // whatever the client's result is, so callers must check the return value before using them.
  if (const int r = FolderRequest(self, tag, parent, name)) return r;
  if (out) *out = d->dirReply.dirLoc;
  if (created) *created = int32_t(d->dirReply.newDir);
  return d->dirReply.result;
}

intptr_t vremDmpDNew(ModuleData* self, const TPCFolderLoc* parent, const TPCString* name, TPCFolderLoc* out) {
  return FolderChange(self, "DFDN"_fc, parent, name, out, nullptr);
}
intptr_t vremDmpDReplace(ModuleData* self, const TPCFolderLoc* parent, const TPCString* name, TPCFolderLoc* out) {
  return FolderChange(self, "DFDR"_fc, parent, name, out, nullptr);
}
intptr_t vremDmpDUse(ModuleData* self, const TPCFolderLoc* parent, const TPCString* name, TPCFolderLoc* out,
                     int32_t* created) {
  return FolderChange(self, "DFDU"_fc, parent, name, out, created);
}

// The request is a bare tag without a record. The folder sent just before it is what names the
// folder to empty, which is why it is sent even when it equals the last one.
intptr_t vremDmpDClear(ModuleData* self, const TPCFolderLoc* folder) {
  VRemData* d = VRemOf(self);
  d->dirReady = 0;
  if (const int r = SendDumpFolder(self, *folder)) return r;
  if (const int r = Send(self, "DFDC"_fc)) return r;
  if (const int r = WaitReady(self)) return r;
  return d->dirReply.result;
}

intptr_t vremDmpDSet(ModuleData* self, const TPCFolderLoc* folder, const VPcFsNodeInfo* info) {
  VRemData* d = VRemOf(self);
  NqdDirSet set;
  set.d.m_info = *info;
  // The name is taken from the folder after the copy, which would otherwise overwrite it with the
  // caller's. The parent travels ahead as a folder of its own and the record holds only the last
  // name: for A\B\C, A\B is sent and the record names C.
  folder->GetName(&set.d.m_info.m_name);
  set.d.m_info.m_parFolder.Reset();
  TPCFolderLoc parent;
  // A folder without a valid parent, such as a root, stands in for its own parent.
  if (folder->GetParent(&parent) != 0 || !parent.IsValid()) parent = *folder;
  if (const int r = SendDumpFolder(self, parent)) return r;
  d->dirReady = 0;
  if (const int r = VRemSendRecord(self, "DFDS"_fc, set)) return r;
  if (const int r = WaitReady(self)) return r;
  return d->dirReply.result;
}

// Sends a file-level record for item under a new key, which becomes current.
template <class R>
int BeginFile(ModuleData* self, const PcFsItem& item, uint32_t tag, R* rec, VPcFsFileData* wire) {
  VRemData* d = VRemOf(self);
  if (const int r = SendDumpFolderIfChanged(self, item.folder)) return r;
  // Keys start at 1 because 0 in currentKey means no file. They are not reset between commands.
  const uint32_t key = ++d->nextKey;
  VRemToWire(item, key, wire);
  if (const int r = VRemSendRecord(self, tag, *rec)) return r;
  // The file is registered only after its record went out, so a failed send leaves nothing
  // outstanding that a flush would wait for.
  d->items[key] = item;
  d->currentKey = key;
  ++d->outstanding;
  // The copy and the parser carry state from piece to piece; a new file must start with none of
  // it.
  d->copyState.DoneFile();
  d->parser.Reset();
  return 0;
}

intptr_t vremDmpRetrieve(ModuleData* self, PcFsItem* item, const PcFsNode* incoming) {
  VRemData* d = VRemOf(self);
  if (d->firstFatal) return d->firstFatal;
  NqdFileBegin begin;
  if (incoming) begin.i = incoming->file;
  // The destination's name and folder are left out of the record; the item's folder goes ahead as
  // 'StDr' when it changed.
  begin.i.m_info.m_name.Clear();
  begin.i.m_info.m_parFolder.Reset();
  return BeginFile(self, *item, "FRtv"_fc, &begin, &begin.fd);
}

intptr_t vremDmpCompare(ModuleData* self, PcFsItem* item) {
  VRemData* d = VRemOf(self);
  if (d->firstFatal) return d->firstFatal;
  // One object serves as both record and wire item, since a compare sends no further information.
  VPcFsFileData wire;
  return BeginFile(self, *item, "FCmp"_fc, &wire, &wire);
}

// Sends the output of one piece: 0 or the error.
int SendOutput(ModuleData* self, const uint8_t* p, uint32_t n) {
  // In a fast compare the client gets lengths and hashes in place of the data: 10,000 bytes become
  // pairs for 4,096, 4,096 and 1,808 bytes, one message of 24 bytes. With no output nothing is
  // sent.
  ModuleData* tran = Tran(self);
  if (VRemOf(self)->fastCompare) {
    for (const std::vector<uint8_t>& m : VRemHashPairs(p, n))
      if (const intptr_t r = tran->send("nTSm"_fc, m.data(), int32_t(m.size()))) return int(r);
    return 0;
  }
  while (n > 0) {
    const int32_t k = int32_t(std::min<uint32_t>(n, kPieceMax));
    if (const intptr_t r = tran->send("nTSm"_fc, p, k)) return int(r);
    p += k;
    n -= uint32_t(k);
  }
  return 0;
}

// Bytes of the current record's header and name that the parser has taken in
// (its position counts them) but not yet passed on to the copy.
uint64_t HeldBack(const hostio::StreamParseData& p) {
  using P = hostio::StreamParseData;
  // While a name is collected the whole header is held too. During delivery the count falls by
  // what has already gone out, so a header and name with 20 bytes delivered still hold back their
  // joint size less 20.
  switch (p.state) {
    case P::kHeader: return p.headerCollected;
    case P::kName: return hostio::kRecordHeaderSize + p.nameCollected;
    case P::kDeliverHeader: return hostio::kRecordHeaderSize + p.nameSize - p.headerDelivered;
    default: return 0;
  }
}

// One piece of input through the copy, its output sent: 0 or the error.
int CopyPiece(ModuleData* self, const unsigned char* data, uint32_t length, uint64_t at, int choice,
              unsigned* taken) {
  VRemData* d = VRemOf(self);
  hostio::BackupCopyData& copy = d->copyState;
  // Input and output are set anew for each call, while copyState and the parser keep their place
  // in the stream. The output is limited by the dump buffer, so less than length may be taken; the
  // caller must advance by taken and call again.
  copy.input = data;
  copy.inputLength = length;
  copy.restartAt = at;
  copy.choice = choice;
  copy.filter = 0;
  copy.output = static_cast<unsigned char*>(d->dumpBuffer.MemPtr());
  copy.outputSize = d->dumpBufferSize;
  *taken = 0;
  if (const int r = hostio::BackupCopyStreams(&copy, &d->parser, taken)) return r;
  return SendOutput(self, copy.output, copy.outputFilled);
}

int DumpData(ModuleData* self, PcFsItem* item, const unsigned char* data, int32_t count) {
  VRemData* d = VRemOf(self);
  PcFsItem* sent = VRemItem(d, d->currentKey);
  if (!sent || !Tran(self)) return kVRemUnexpected;
  if (const int r = SendDumpFolderIfChanged(self, item->folder)) return r;
  const int choice = VRemStreamChoice(item->flags);
  VPcFsFileData wire;
  VRemToWire(*item, d->currentKey, &wire);
  uint64_t offset = item->position;
  if (offset > d->parser.position)
    DebugLogf(kLogVols3, "vremDmpData: offset %d beyond the parsed stream", int(offset - d->parser.position));
  // What the parser holds back has not reached the client yet.
  if (offset == d->parser.position) offset -= HeldBack(d->parser);
  // The client compares what it reads unfiltered: no volatile filter here either.
  d->parser.FixOffset(&offset, choice, 0);
  // The 64-bit offset is split into low and high words: 0x100000010 gives 0x10 in word 9 and 1 in
  // word 10. The record must precede the data messages, whose place it gives.
  wire.m_block[9] = uint32_t(offset);
  wire.m_block[10] = uint32_t(offset >> 32);
  if (const int r = VRemSendRecord(self, "DFDa"_fc, wire)) return r;
  // The copy counts in positions of the source stream, so it starts from the item's position and
  // not from the adjusted offset sent above.
  uint64_t at = item->position;
  while (count > 0) {
    unsigned taken = 0;
    const uint32_t length = uint32_t(std::min<int64_t>(count, d->dumpBufferSize));
    if (const int r = CopyPiece(self, data, length, at, choice, &taken)) return r;
    // A pass that neither takes input nor gives output would repeat forever, so it is reported as
    // a damaged stream.
    if (taken == 0 && d->copyState.outputFilled == 0) return hostio::kStreamDamaged;
    data += taken;
    count -= int32_t(taken);
    at += taken;
    if (count > 0) {
      // Between pieces the queued output is flushed and the thread yields; either may return an
      // error, which ends the file's data.
      if (const intptr_t r = Tran(self)->send("nFsh"_fc)) return int(r);
      if (const intptr_t r = Thread()->Yield(0)) return int(r);
    }
  }
  // A header whose delivery the full buffer cut short goes out now: the next
  // piece's offset, or the file's close, counts it as sent.
  while (d->parser.state == hostio::StreamParseData::kDeliverHeader) {
    unsigned taken = 0;
    // No input is offered, only room for output. Each pass must produce something, or the loop
    // would not end.
    if (const int r = CopyPiece(self, data, 0, at, choice, &taken)) return r;
    if (d->copyState.outputFilled == 0) return hostio::kStreamDamaged;
  }
  return 0;
}

intptr_t vremDmpData(ModuleData* self, PcFsItem* item, const unsigned char* data, int32_t count) {
  VRemData* d = VRemOf(self);
  if (d->firstFatal) return d->firstFatal;
  // A file the client answered already takes no more data.
  if (!data || count <= 0 || !VRemItem(d, d->currentKey)) return 0;
  const int r = DumpData(self, item, data, count);
  // Any failure here leaves the client's copy of the file incomplete, so it is kept as fatal and
  // later files of the command return it at once.
  if (r) d->firstFatal = r;
  return r;
}

intptr_t vremDmpClose(ModuleData* self, PcFsItem* item) {
  VRemData* d = VRemOf(self);
  if (!VRemItem(d, d->currentKey)) return 0;
  if (const int r = SendDumpFolderIfChanged(self, item->folder)) return r;
  VPcFsFileData wire;
  VRemToWire(*item, d->currentKey, &wire);
  const int r = VRemSendRecord(self, "DFCl"_fc, wire);
  d->copyState.DoneFile();
  d->parser.Reset();
  // Only the sending side is finished. The item stays in the map and outstanding until its 'DFRt'
  // arrives. The key is cleared even when the send failed, so no further data can go to this file.
  d->currentKey = 0;
  return r;
}

intptr_t vremDmpDupeFile(ModuleData* self, const PcFsItem* source, const PcFsNode* target) {
  VRemData* d = VRemOf(self);
  if (d->firstFatal) return d->firstFatal;
  const TPCFolderLoc& dest = target->file.m_info.m_parFolder;
  int r = 0;
  // The destination folder is sent under its own tag and remembered apart from the source folder.
  // A second file between the same two folders therefore sends just its 'DFDu' record.
  if (!d->lastDestFolder.IsValid() || d->lastDestFolder.Path().Compare(dest.Path(), 0) != 0) {
    r = Send(self, "StDD"_fc);
    if (!r) r = VRemSendFolder(self, dest);
    if (!r) d->lastDestFolder = dest;
  }
  if (!r) r = SendDumpFolderIfChanged(self, source->folder);
  if (!r) {
    NqdDupeData dupe;
    dupe.i = target->file;
    dupe.i.m_info.m_parFolder.Reset();
    d->dirReady = 0;
    r = VRemSendRecord(self, "DFDu"_fc, dupe);
  }
  if (r) {
    // A failed send is kept as fatal for the command. A wait's error or the client's result for
    // this one file is only returned.
    d->firstFatal = r;
    return r;
  }
  if (const int w = WaitReady(self)) return w;
  return d->dirReply.result;
}

intptr_t vremDmpFlush(ModuleData* self, int32_t flag) {
  VRemData* d = VRemOf(self);
  VRemTrackData* t = VRemTrackOf(self);
  if (!t->transaction) return 0;
  if (flag) {
    if (const int r = Send(self, "DFSp"_fc)) return r;
    if (const intptr_t r = t->transaction->send("nTWD"_fc)) return r;
    return t->result;
  }
  // DumpStep lowers the count with each 'DFRt' while 'nTWR' runs. A command that ended early will
  // answer no more files, so its result stops the wait even with files still outstanding.
  while (d->outstanding > 0 && !t->resultReceived)
    if (const intptr_t r = t->transaction->send("nTWR"_fc)) return r;
  return t->resultReceived ? t->result : 0;
}

}  // namespace

int VRemStreamChoice(uint32_t flags) {
  // The order of the tests decides when several bits are set: 0x28 gives 0, because 0x8 is tested
  // before 0x20, and 0x12 gives -1.
  if (flags & 0x2) return -1;
  if (flags & 0x8) return 0;
  if (flags & 0x20) return -2;
  if (flags & 0x10) return -3;
  return 1;
}

std::vector<std::vector<uint8_t>> VRemHashPairs(const uint8_t* p, uint32_t n) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> m;
  auto put = [&](uint32_t v) {
    // Low byte first: 4,096 goes out as 00 10 00 00.
    for (int i = 0; i < 4; ++i) m.push_back(uint8_t(v >> (8 * i)));
  };
  while (n > 0) {
    const uint32_t k = std::min<uint32_t>(n, kVRemHashSpan);
    put(k);
    put(hostio::PCHashBlock(p, int(k)));
    p += k;
    n -= k;
    // A message is full at 80 bytes. For 45,056 bytes, eleven blocks, that makes one message of 80
    // bytes and one of 8. The clear gives the moved-from vector a known empty state before it is
    // filled again.
    if (m.size() == 8 * kVRemPairsPerMessage) out.push_back(std::move(m)), m.clear();
  }
  // An exact multiple of ten blocks leaves nothing over, and no empty message is added.
  if (!m.empty()) out.push_back(std::move(m));
  return out;
}

void VRemDumpBuild(ClassData* cls) {
  ModDefine(cls, "VDmp"_fc, Hnd<vremDump>);
  ModDefine(cls, "VDDF"_fc, Hnd<vremDmpDFind>);
  ModDefine(cls, "VDDI"_fc, Hnd<vremDmpDInfo>);
  ModDefine(cls, "VDDN"_fc, Hnd<vremDmpDNew>);
  ModDefine(cls, "VDDR"_fc, Hnd<vremDmpDReplace>);
  ModDefine(cls, "VDDU"_fc, Hnd<vremDmpDUse>);
  ModDefine(cls, "VDDC"_fc, Hnd<vremDmpDClear>);
  ModDefine(cls, "VDDS"_fc, Hnd<vremDmpDSet>);
  ModDefine(cls, "VDRt"_fc, Hnd<vremDmpRetrieve>);
  ModDefine(cls, "VDEq"_fc, Hnd<vremDmpCompare>);
  ModDefine(cls, "VDDa"_fc, Hnd<vremDmpData>);
  ModDefine(cls, "VDCl"_fc, Hnd<vremDmpClose>);
  ModDefine(cls, "VuFi"_fc, Hnd<vremDmpDupeFile>);
  ModDefine(cls, "VDFh"_fc, Hnd<vremDmpFlush>);
}
