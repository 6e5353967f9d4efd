// '@MVR' MacVRem: the scan of a Mac client's folders into a receiver.
#include <cstring>

#include "hfsdisk/macvrem.h"
#include "network/network.h"
#include "spine/kernel.h"
#include "spine/threads.h"

namespace {

// Lists a client's folders into a receiver, with several folder scans under way at once. mvrScan
// starts the command, queues the first folder and waits for the result, while ScanReceive passes
// on items and folder ends, during which the receiver may queue more folders. The set of
// outstanding folder ids decides the end: when it runs empty, the client is told to stop.
constexpr int32_t kNodeScanBytes = int32_t(sizeof(HfsDiskNodeScan) + sizeof(MacFileInfo));

intptr_t ScanReceive(ModuleData* self, ModuleData* tran, void*, uint32_t tag, const void* body, int32_t length) {
  MacVRemData* d = MacVRemOf(self);
  ModuleData* to = d->receiver;
  if (d->firstError) return 0;  // stopped: what was already on its way is dropped
  intptr_t r = 0;
  switch (tag) {
    case "DInt"_fc:
      r = to ? to->send("VGtN"_fc, 0, 0) : 0;
      break;
    case "DScn"_fc: {
      if (!body || length < int32_t(sizeof(HfsDiskDirScan))) {
        r = kMacShortReply;
        break;
      }
      HfsDiskDirScan wire;
      std::memcpy(&wire, body, sizeof wire);
      VHfsDiskDirScan done;
      MacToVHfsDiskDirScan(&wire, &done, 1);
      // A folder not asked for, or answered twice, would end the scan before
      // the folders still outstanding are listed.
      const auto asked = d->scanning.find(uint32_t(done.dirId));
      if (asked == d->scanning.end()) {
        r = kMacShortReply;
        break;
      }
      // Erasing by iterator removes one entry, so a folder queued twice still waits for its second
      // answer. Doing it before the callback frees a place, and testing for empty after it lets a
      // subfolder queued there keep the scan going.
      d->scanning.erase(asked);
      r = to ? to->send("VGtN"_fc, 0, &done) : 0;
      // The last folder answered: the client ends the command.
      if (r == 0 && d->scanning.empty() && !d->stopSent) {
        d->stopSent = true;
        r = tran->send("nTSd"_fc, "Stop"_fc, nullptr, 0);
      }
      break;
    }
    case "NScn"_fc: {
      if (!body || length < kNodeScanBytes) {
        r = kMacShortReply;
        break;
      }
      uint8_t wire[kNodeScanBytes];
      std::memcpy(wire, body, sizeof wire);
      VHfsDiskNodeScan node;
      MacToVHfsDiskNodeScan(wire, &node, 1);
      r = to ? to->send("VGtN"_fc, &node, 0) : 0;
      break;
    }
    default:
      r = kMacShortReply;
      break;
  }
  // The failure is kept in the slice and the client is asked to stop; the handler itself still
  // answers 0.
  if (r) MacVRemFail(self, tran, int32_t(r));
  return 0;
}

intptr_t mvrScan(ModuleData* self, ModuleData* receiver, const VHfsDiskDirScan* first, ModuleData* progress) {
  MacVRemData* d = MacVRemOf(self);
  MacVRemTrackData* t = MacTrackOf(self);
  if (!t->volRef) return kMacNoVolume;
  if (!first) return kErrBadArgument;
  d->outstanding = 0;
  d->scanning.clear();
  d->stopSent = false;
  d->firstError = 0;
  d->receiver = receiver;
  const TString service(kMacVolService);
  intptr_t r = self->send("vSTr"_fc, "Scan"_fc, 0, &ScanReceive, &service, 0, 0);
  if (r) {
    d->receiver = nullptr;
    return r;
  }
  r = self->send("VDrS"_fc, first);
  // A stop does not leave this loop: MacVRemFail only asks the client to end, and the wait goes on
  // until the result arrives or a wait fails.
  while (r == 0 && !t->resultArrived) {
    if ((r = t->transaction->send("nTWR"_fc)) != 0) break;
    intptr_t stop = Thread()->Yield(1);
    if (stop == 0 && progress) stop = progress->send("PgPl"_fc, 1);
    if (stop != 0) MacVRemFail(self, t->transaction, int32_t(stop));
  }
  // A send or wait error comes first, then the first failure noted while receiving, and the
  // client's result last, so a receiver's own stop code is what the caller sees.
  if (r == 0) r = d->firstError ? d->firstError : t->result;
  self->send("vDTr"_fc, 1);
  d->receiver = nullptr;
  d->outstanding = 0;
  d->scanning.clear();
  return r;
}

intptr_t mvrDirScan(ModuleData* self, const VHfsDiskDirScan* folder) {
  MacVRemData* d = MacVRemOf(self);
  ModuleData* tran = MacTrackOf(self)->transaction;
  if (!tran || !folder) return kErrBadArgument;
  if (d->scanning.size() >= size_t(kMacMaxScans)) {
    // Pushes out what is already queued, so that the client can work on it and free a place before
    // the caller tries again.
    const intptr_t r = tran->send("nFsh"_fc);
    return r ? r : -1;
  }
  HfsDiskDirScan wire;
  VMacToHfsDiskDirScan(*folder, &wire, 1);
  if (const intptr_t r = tran->send("nTSd"_fc, "DScn"_fc, &wire, int32_t(sizeof wire))) return r;
  // Entered only after a successful send, because an id without a request would keep the scan from
  // ending.
  d->scanning.insert(uint32_t(folder->dirId));
  return 0;
}

}  // namespace

// Later failures do not replace the first code, and no stop is sent once 'Stop' or an earlier stop
// went out or the result is there. The privileges handler uses it too.
void MacVRemFail(ModuleData* self, ModuleData* tran, int32_t code) {
  MacVRemData* d = MacVRemOf(self);
  if (!d->firstError) d->firstError = code;
  if (!d->stopSent && tran && !MacTrackOf(self)->resultArrived) {
    d->stopSent = true;
    tran->send("nTSp"_fc, code);
  }
}

void MacVScanBuild(ClassData* cls) {
  ModDefine(cls, "VScn"_fc, Hnd<mvrScan>);
  ModDefine(cls, "VDrS"_fc, Hnd<mvrDirScan>);
}
