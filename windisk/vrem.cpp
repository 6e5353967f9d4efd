// '@VRM' VRem: set-up, scan and fetch of a client volume.
#include "windisk/vrem.h"

#include <algorithm>
#include <new>
#include <string>

#include "network/network.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/threads.h"

// Runs two commands against a client's volume over a transaction: a scan that lists folders and a
// fetch that reads files. Each opens with vSTr, which names a notice handler, then sends the
// volume as ChkV; requests follow, and the handler turns the answers into calls on the target
// object. Folders travel apart from the records that belong to them: a received folder is kept in
// folderIn and put into the records that come after it, and a fetch sends a folder only when it
// changes. Both commands share the target, the buffers and the outstanding count, so one object
// runs one command at a time.
ClassData* gVRemClass = nullptr;

using hostio::PcFsVolDirScan;
using hostio::PcFsVolNodeScan;
using hostio::TPCFileLoc;
using hostio::TPCFolderLoc;
using hostio::TPCString;
using hostio::TWinDisk;
using hostio::VPcFsFileData;

VRemData* VRemOf(ModuleData* self) { return SliceOf<VRemData>(self, gVRemClass); }

namespace {

constexpr unsigned kLogVols3 = 0x603;
// Starting size of both buffers. ReadStream grows the read buffer when more is announced; the
// folder and name senders return -3103 for anything larger than the send buffer.
constexpr size_t kBufferSize = 32768;

// A 64-bit value takes two neighbouring blocks, low half first: 0x100000002 is stored as 2, then
// 1.
uint64_t Get64(const VPcFsFileData& w, int at) { return w.m_block[at] | uint64_t(w.m_block[at + 1]) << 32; }
void Put64(VPcFsFileData* w, int at, uint64_t v) {
  w->m_block[at] = uint32_t(v);
  w->m_block[at + 1] = uint32_t(v >> 32);
}

bool Valid(ModuleData* self) { return VRemTrackOf(self)->volume.IsValid(0) != 0; }

intptr_t vremSetup(ModuleData* self, ModuleData* connection, ModuleData* providers, int32_t clientRefnum,
                   int32_t volumeRefnum, const TWinDisk* volume, const TPCFolderLoc* folder) {
  // Constructed in place inside the object's slice, so nothing frees it by itself; vremDispose
  // runs the destructor by hand.
  VRemData* d = new (VRemOf(self)) VRemData();
  // Marked before anything can fail, so a Dspo after a failed set-up still destroys the slice.
  SliceState(self, gVRemClass) = kSliceSetUp;
  const bool memory = d->readBuffer.SetSize(kBufferSize) && d->sendBuffer.SetSize(kBufferSize);
  // The parent is set up even when a buffer could not be had. Its own error is returned first, and
  // the memory error only when the parent succeeded.
  const intptr_t r =
      gVRemClass->pass("Setu"_fc, connection, providers, clientRefnum, volumeRefnum, volume, folder);
  if (r) return r;
  return memory ? 0 : kErrNoMemory;
}

intptr_t vremDispose(ModuleData* self) {
  if (SliceState(self, gVRemClass) == kSliceSetUp) {
    // Sent while the slice still exists, since the buffers and items are gone after the
    // destructor.
    self->send("vDTr"_fc, 0);
    VRemOf(self)->~VRemData();
    SliceState(self, gVRemClass) |= kSliceTornDown;
  }
  return gVRemClass->pass("Dspo"_fc);
}

// Reads announced stream data into the read buffer: 0 or the error.
int ReadStream(ModuleData* self, ModuleData* tran, int32_t length) {
  VRemData* d = VRemOf(self);
  // Checked before the casts to size_t, where a negative length would become a huge one.
  if (length < 0) return kVRemBadReply;
  // Grows but never shrinks here: a 40000-byte block raises the buffer from 32768, and later
  // blocks reuse the larger size.
  if (size_t(length) > d->readBuffer.GetSize() && !d->readBuffer.SetSize(size_t(length))) return kErrNoMemory;
  return int(tran->send("nTRd"_fc, d->readBuffer.MemPtr(), length));
}

// Stream data after 'StDr': the folder received.
int ReadFolder(ModuleData* self, ModuleData* tran, int32_t length) {
  VRemData* d = VRemOf(self);
  // Cleared before the read, so one StDr covers exactly one block of stream data even when that
  // read fails.
  d->folderFollows = 0;
  if (const int r = ReadStream(self, tran, length)) return r;
  const int n = d->folderIn.NetImport(d->readBuffer.MemPtr(), length);
  return n < 0 ? n : 0;
}

// ---- Scan ----

intptr_t ScanNotice(ModuleData* self, ModuleData* tran, void*, uint32_t tag, const void* body, int32_t length) {
  VRemData* d = VRemOf(self);
  switch (tag) {
    case "StDr"_fc:
      d->folderFollows = 1;
      return 0;
    // Stream data has no tag of its own. It is a folder when StDr came just before, otherwise a
    // run of packed scan entries.
    case 0: {
      if (d->folderFollows) return ReadFolder(self, tran, length);
      if (const int r = ReadStream(self, tran, length)) return r;
      return VRemScanEntries(self, static_cast<const uint8_t*>(d->readBuffer.MemPtr()), length);
    }
    case "NScn"_fc: {
      PcFsVolNodeScan entry;
      const int n = entry.NetImport(body, length);
      if (n < 0) return n;
      return d->target->send("VGtN"_fc, &entry, 0);
    }
    case "DInt"_fc:
      return d->target->send("VGtN"_fc, 0, 0);
    case "DScn"_fc: {
      // Lowered before the target hears of the finished folder, because the target may ask for
      // subfolders from inside that call and raise it again.
      --d->outstanding;
      PcFsVolDirScan scan;
      const int n = scan.NetImport(body, length);
      if (n < 0) return n;
      scan.m_folder = d->folderIn;
      // A folder that could not be listed is only logged. The record still goes to the target with
      // its result, so the scan goes on with the other folders.
      if (const int32_t result = int32_t(scan.m_block[0])) {
        const TString shown(scan.m_folder.Path().Data(), size_t(scan.m_folder.Path().Length()));
        DebugLogf(kLogVols3, result == kVRemRefused ? "vremScan: listing of %s refused by the client, %E"
                                                    : "vremScan: listing of %s failed, %E",
                  &shown, intptr_t(result));
      }
      const intptr_t r = d->target->send("VGtN"_fc, 0, &scan);
      // The scan ends when no folder is left. With one outstanding, the count drops to 0; if the
      // target then asks for two subfolders it is 2 and the command stays open.
      if (r == 0 && d->outstanding == 0) tran->send("nTSp"_fc, 0);
      return r;
    }
    default:
      return kVRemUnexpected;
  }
}

intptr_t vremScan(ModuleData* self, ModuleData* tree, const PcFsVolDirScan* first, ModuleData* progress) {
  VRemData* d = VRemOf(self);
  VRemTrackData* t = VRemTrackOf(self);
  d->folderFollows = 0;
  d->folderIn.Reset();
  if (!Valid(self)) return kVRemNoVolume;
  d->outstanding = 0;
  // Set before the command starts, since ScanNotice sends every entry to it.
  d->target = tree;
  if (const intptr_t r = self->send("vSTr"_fc, "Scan"_fc, 0, &ScanNotice)) {
    d->target = nullptr;
    return r;
  }
  intptr_t r = VRemSendRecord(self, "ChkV"_fc, t->volume);
  // Goes through the same handler as later folders, so the first one is counted in outstanding
  // too.
  if (r == 0) r = self->send("VDrS"_fc, first);
  if (r == 0) {
    while (!t->resultReceived) {
      if ((r = t->transaction->send("nTWR"_fc)) != 0) break;
      intptr_t stop = Thread()->Yield(1);
      if (stop == 0 && progress) stop = progress->send("PgPl"_fc, 1);
      // A stop does not leave the loop. It is passed to the transaction, and the wait goes on
      // until the result is in or nTWR fails.
      if (stop != 0) t->transaction->send("nTSp"_fc, stop);
    }
    // A failure while sending or waiting takes precedence over the client's result.
    if (r == 0) r = t->result;
  }
  self->send("vDTr"_fc, 1);
  d->target = nullptr;
  return r;
}

intptr_t vremDirScan(ModuleData* self, const PcFsVolDirScan* request) {
  VRemData* d = VRemOf(self);
  // At the limit nothing is sent and -1 is returned, so the caller has to offer the same folder
  // again later.
  if (d->outstanding >= kVRemMaxFolders) return -1;
  if (const int r = VRemSendFolder(self, request->m_folder)) return r;
  PcFsVolDirScan wire = *request;
  // The folder has just been sent on its own, so the record goes without it.
  wire.m_folder.Reset();
  if (const int r = VRemSendRecord(self, "DScn"_fc, wire)) return r;
  // Counted only after both sends worked; otherwise the count would wait for an answer that never
  // comes and the scan would not end.
  ++d->outstanding;
  return 0;
}

// ---- Fetch ----

void ClearItems(VRemData* d) {
  // nextKey is left running, so a new fetch does not start again with the keys of the one before.
  d->items.clear();
  d->currentKey = 0;
  d->streamLeft = 0;
}

// The item an answer names, made current; null when none is.
PcFsItem* TakeItem(VRemData* d, const VPcFsFileData& wire) {
  // An unknown key sets currentKey to 0, so stream data that follows is not credited to the
  // previous item.
  PcFsItem* item = VRemItem(d, wire.m_block[1]);
  d->currentKey = item ? wire.m_block[1] : 0;
  return item;
}

int FetchStep(ModuleData* self, ModuleData* tran, uint32_t tag, const void* body, int32_t length) {
  VRemData* d = VRemOf(self);
  switch (tag) {
    case "RdBg"_fc: {
      NqdFileBegin begin;
      const int n = begin.NetImport(body, length);
      if (n < 0) return n;
      begin.fd.m_parFolder = d->folderIn;
      begin.i.m_info.m_parFolder = d->folderIn;
      d->fileData = begin.fd;
      PcFsItem* item = TakeItem(d, begin.fd);
      if (!item) return kVRemBadReply;
      VRemFromWire(begin.fd, item);
      // The node information is passed only for an item that opened without error; with a result
      // set the consumer gets null.
      return int(d->target->send("VRdB"_fc, item, item->result ? nullptr : &begin.i.m_info));
    }
    case "RdRs"_fc: {
      const int n = d->fileData.NetImport(body, length);
      if (n < 0) return n;
      d->fileData.m_parFolder = d->folderIn;
      PcFsItem* item = TakeItem(d, d->fileData);
      if (!item) return kVRemBadReply;
      VRemFromWire(d->fileData, item);
      return int(d->target->send("VRdB"_fc, item, 0));
    }
    case "RdEd"_fc: {
      const int n = d->fileData.NetImport(body, length);
      if (n < 0) return n;
      d->fileData.m_parFolder = d->folderIn;
      PcFsItem* item = TakeItem(d, d->fileData);
      if (!item) return kVRemBadReply;
      VRemFromWire(d->fileData, item);
      const int r = int(d->target->send("VRdE"_fc, item));
      // Erased after VRdE because item points into this map. The slot is freed even when the
      // consumer returns an error.
      d->items.erase(d->currentKey);
      d->currentKey = 0;
      --d->outstanding;
      return r;
    }
    case "StDr"_fc:
      d->folderFollows = 1;
      return 0;
    case 0: {
      if (d->folderFollows) return ReadFolder(self, tran, length);
      PcFsItem* item = VRemItem(d, d->currentKey);
      if (!item) return kVRemUnexpected;
      // Only the length is noted here. It must be set before VRdA, as the consumer draws the bytes
      // through VFDa, which gives out no more than streamLeft.
      d->streamLeft = length;
      return int(d->target->send("VRdA"_fc, item, uint64_t(length)));
    }
    default:
      return kVRemUnexpected;
  }
}

// A failure goes to the client, which ends the command with it.
intptr_t FetchNotice(ModuleData* self, ModuleData* tran, void*, uint32_t tag, const void* body, int32_t length) {
  if (const int r = FetchStep(self, tran, tag, body, length)) tran->send("nTSp"_fc, r);
  return 0;
}

intptr_t vremFetch(ModuleData* self, ModuleData* consumer) {
  VRemData* d = VRemOf(self);
  // Ends any earlier command before its items and folders are cleared. A call without a consumer
  // stops after this clearing and so closes a fetch.
  self->send("vDTr"_fc, 1);
  // A new command has sent no folder yet; a remembered one would make SendFolderIfChanged skip the
  // first.
  d->lastFolder.Reset();
  d->folderIn.Reset();
  d->folderFollows = 0;
  d->target = nullptr;
  ClearItems(d);
  if (!consumer) return 0;
  if (!Valid(self)) return kVRemNoVolume;
  d->outstanding = 0;
  d->byteCount = 0;
  d->target = consumer;
  if (const intptr_t r = self->send("vSTr"_fc, "FFet"_fc, 0, &FetchNotice)) {
    d->target = nullptr;
    return r;
  }
  if (const int r = VRemSendRecord(self, "ChkV"_fc, VRemTrackOf(self)->volume)) {
    self->send("vDTr"_fc, 1);
    d->target = nullptr;
    return r;
  }
  return 0;
}

// Sends the folder when it is not the last one sent (exact comparison).
int SendFolderIfChanged(ModuleData* self, const TPCFolderLoc& folder) {
  VRemData* d = VRemOf(self);
  if (d->lastFolder.IsValid() && d->lastFolder.Path().Identical(folder.Path())) return 0;
  if (const int r = VRemSendFolder(self, folder)) return r;
  // Remembered only after a successful send, so a failed one is tried again. A hundred files in a
  // row from one folder send it once.
  d->lastFolder = folder;
  return 0;
}

intptr_t vremFchFile(ModuleData* self, const PcFsItem* item) {
  VRemData* d = VRemOf(self);
  ModuleData* tran = VRemTrackOf(self)->transaction;
  if (!tran || !d->target) return kVRemUnexpected;
  // At the limit the item is not taken: the result is the error from nFsh, or -1 when there is
  // none, and the caller offers the item again after polling.
  if (d->outstanding >= kVRemMaxFiles) {
    const intptr_t r = tran->send("nFsh"_fc);
    return r ? r : -1;
  }
  if (const int r = SendFolderIfChanged(self, item->folder)) return r;
  const uint32_t key = ++d->nextKey;
  VPcFsFileData wire;
  VRemToWire(*item, key, &wire);
  if (const int r = VRemSendRecord(self, "FDat"_fc, wire)) return r;
  // A copy, which the answers then update; the caller's own item stays as it was. A failed send
  // leaves neither an entry nor a count.
  d->items[key] = *item;
  ++d->outstanding;
  return 0;
}

// Returns 0 when all items are answered, 1 while some are open, otherwise an error. With three
// open and one RdEd received during the wait, two remain and it returns 1.
intptr_t vremFchPoll(ModuleData* self) {
  VRemData* d = VRemOf(self);
  VRemTrackData* t = VRemTrackOf(self);
  if (d->outstanding == 0) return 0;
  if (!t->transaction) return kVRemUnexpected;
  // The command ended with items unanswered: they are not read.
  if (t->resultReceived) return t->result ? t->result : kVRemBadReply;
  if (const intptr_t r = t->transaction->send("nTWR"_fc)) return r;
  // Tested before the result, so a command that ends together with its last item counts as
  // complete.
  if (d->outstanding == 0) return 0;
  if (t->resultReceived) return t->result ? t->result : kVRemBadReply;
  return 1;
}

intptr_t vremFchData(ModuleData* self, unsigned char* buffer, int32_t* count) {
  VRemData* d = VRemOf(self);
  ModuleData* tran = VRemTrackOf(self)->transaction;
  if (!buffer || !count || *count <= 0) return 0;
  // Never reads past the announced block: with 3000 bytes left and room for 8192 it reads 3000,
  // and the next call gives a count of 0.
  const int32_t n = std::min(*count, d->streamLeft);
  *count = 0;
  if (n <= 0) return 0;
  if (!tran) return kVRemUnexpected;
  if (const intptr_t r = tran->send("nTRd"_fc, buffer, n)) return r;
  // Changed only after a successful read; on failure the caller sees a count of 0.
  d->streamLeft -= n;
  d->byteCount += uint64_t(n);
  if (PcFsItem* item = VRemItem(d, d->currentKey)) item->position += uint64_t(n);
  *count = n;
  return 0;
}

intptr_t vremClearArchiveAttr(ModuleData* self, const TPCFileLoc* loc) {
  if (!Valid(self)) return kVRemNoVolume;
  if (!VRemTrackOf(self)->transaction) return kVRemUnexpected;
  TPCFolderLoc folder;
  // A location without a usable parent is sent with its own path as the folder.
  if (loc->GetParent(&folder) != 0 || !folder.IsValid()) folder.SetPath(&loc->Path());
  TPCString name;
  if (const int r = loc->GetName(&name)) return r;
  if (const int r = SendFolderIfChanged(self, folder)) return r;
  VRemData* d = VRemOf(self);
  const int size = name.NetStoreSize();
  if (size < 0 || size_t(size) > d->sendBuffer.GetSize()) return -3103;
  if (const int n = name.NetExport(d->sendBuffer.MemPtr(), size); n < 0) return n;
  // Only the name is sent; the folder it belongs to is the last one sent, which is why
  // SendFolderIfChanged has to come first.
  return int(VRemTrackOf(self)->transaction->send("nTSd"_fc, "ClAA"_fc, d->sendBuffer.MemPtr(), size));
}

void VRemClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<vremSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<vremDispose>);
  ModDefine(cls, "VScn"_fc, Hnd<vremScan>);
  ModDefine(cls, "VDrS"_fc, Hnd<vremDirScan>);
  ModDefine(cls, "VFet"_fc, Hnd<vremFetch>);
  ModDefine(cls, "VFFi"_fc, Hnd<vremFchFile>);
  ModDefine(cls, "VFPo"_fc, Hnd<vremFchPoll>);
  ModDefine(cls, "VFDa"_fc, Hnd<vremFchData>);
  ModDefine(cls, "VCAA"_fc, Hnd<vremClearArchiveAttr>);
  VRemDumpBuild(cls);
  VRemMaintBuild(cls);
}

void VRemBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kVRemSig, 0, sizeof(VRemData), VRemClassBuild, &gVRemClass);
}

ModuleData* gVRemBoot = MakeBoot(kVRemTrackSig, VRemBootProc);

}  // namespace

// The pointer leads into the map and holds until the entry is erased by RdEd or ClearItems.
PcFsItem* VRemItem(VRemData* d, uint32_t key) {
  auto it = d->items.find(key);
  return it == d->items.end() ? nullptr : &it->second;
}

// Sets no folder, so the caller must send it beforehand. The key in block 1 is what TakeItem uses
// to match the answer to its item.
void VRemToWire(const PcFsItem& item, uint32_t key, VPcFsFileData* out) {
  out->Reset();
  out->m_block[0] = uint32_t(item.result);
  out->m_block[1] = key;
  out->m_block[3] = item.flags;
  out->m_block[4] = item.state;
  out->m_block[5] = uint32_t(item.replaceAction);
  out->m_block[6] = uint32_t(item.dateRule);
  Put64(out, 7, item.size);
  Put64(out, 9, item.position);
  out->m_name = item.name;
  out->m_streamName = item.streamName;
  out->m_streamId = item.streamId;
}

// Leaves flags, replaceAction and dateRule as the request had them. The folder comes from
// m_parFolder, so FetchStep fills that from folderIn first.
void VRemFromWire(const VPcFsFileData& wire, PcFsItem* item) {
  item->result = int32_t(wire.m_block[0]);
  item->state = wire.m_block[4];
  item->size = Get64(wire, 7);
  item->position = Get64(wire, 9);
  item->name = wire.m_name;
  item->folder = wire.m_parFolder;
  item->streamName = wire.m_streamName;
  item->streamId = wire.m_streamId;
}

int VRemScanEntries(ModuleData* self, const uint8_t* p, int32_t length) {
  VRemData* d = VRemOf(self);
  int32_t left = length;
  while (left > 0) {
    uint32_t size = 0;
    // Each entry starts with its size, low byte first, and the size includes these four bytes: 300
    // bytes may hold an entry of 120 and one of 180.
    if (left >= 4) size = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    PcFsVolNodeScan entry;
    // A size of 0 would never advance, and one beyond the remaining bytes would read past the
    // block.
    if (left < 4 || size == 0 || size > uint32_t(left) || entry.NetImport(p, int(size)) < 0) {
      // An entry cut short would go missing from the catalog unseen.
      DebugLogf(kLogVols3, "vremScan: bad scan entry, %d of %d bytes left", int(left), int(length));
      return kVRemBadReply;
    }
    if (const intptr_t r = d->target->send("VGtN"_fc, &entry, 0)) return int(r);
    p += size;
    left -= int32_t(size);
  }
  return 0;
}

int VRemSendFolder(ModuleData* self, const TPCFolderLoc& folder) {
  VRemData* d = VRemOf(self);
  ModuleData* tran = VRemTrackOf(self)->transaction;
  if (!tran) return kVRemUnexpected;
  const int size = folder.NetStoreSize();
  if (size < 0 || size_t(size) > d->sendBuffer.GetSize()) return -3103;
  if (const int n = folder.NetExport(d->sendBuffer.MemPtr(), size); n < 0) return n;
  return int(tran->send("nTSm"_fc, d->sendBuffer.MemPtr(), size));
}
