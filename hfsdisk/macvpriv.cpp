// '@MVR' MacVRem: AppleShare privileges of a Mac client's folders, and the ids and
// names of its users and groups; the wait-and-push procedure of queued requests.
#include <cstring>

#include "hfsdisk/macvrem.h"
#include "network/network.h"
#include "spine/kernel.h"

namespace {

// Runs the privileges command as a pipeline, in which requests go out without waiting for their
// own answers. 'VAcc' with a receiver starts it, and must come before any request; without one it
// drains, stops and ends it. Each request sent raises the outstanding count in the slice, each
// good answer lowers it and is handed to the receiver, and MacVRemFlush waits until the count is
// low enough.
intptr_t PrivReceive(ModuleData* self, ModuleData* tran, void*, uint32_t tag, const void* body, int32_t length) {
  MacVRemData* d = MacVRemOf(self);
  switch (tag) {
    case "GAcc"_fc:
    case "SAcc"_fc: {
      if (!body || length < int32_t(sizeof(MacAccessInfo))) break;
      MacAccessInfo wire;
      std::memcpy(&wire, body, sizeof wire);
      VMacAccessInfo got;
      MacToVMacAccessInfo(&wire, &got, 1);
      // Lowered before the receiver is called, so a request it makes from inside the call finds
      // this place free: 8 becomes 7, and no nested wait is needed.
      --d->outstanding;
      if (d->receiver) d->receiver->send("VGtA"_fc, &got);
      return 0;
    }
    case "MapI"_fc:
    case "MapN"_fc: {
      if (!body || length < int32_t(sizeof(MacPrivInfo))) break;
      MacPrivInfo wire;
      std::memcpy(&wire, body, sizeof wire);
      VMacPrivInfo got;
      MacToVMacPrivInfo(&wire, &got, 1);
      --d->outstanding;
      if (d->receiver) d->receiver->send("VGtP"_fc, &got);
      return 0;
    }
  }
  // Reached by an unknown tag or a body that is too short. The count stays as it was, so a waiting
  // flush ends through the command's result or a failed wait.
  MacVRemFail(self, tran, kMacShortReply);
  return 0;
}

intptr_t mvrAccess(ModuleData* self, ModuleData* receiver, intptr_t dumpService) {
  MacVRemData* d = MacVRemOf(self);
  MacVRemTrackData* t = MacTrackOf(self);
  intptr_t r = 0;
  if (receiver) {
    if (!t->volRef) return kMacNoVolume;
    d->stopSent = false;
    d->firstError = 0;
    const TString service(dumpService ? kMacDumpService : kMacVolService);
    r = self->send("vSTr"_fc, "AcPv"_fc, 0, &PrivReceive, &service, 0, 0);
  } else if (ModuleData* tran = t->transaction) {
    // The order matters: all answers are drained before 'Stop' goes out, and the command's result
    // is read before the handler's first error is considered.
    r = MacVRemFlush(self, 0);
    if (r == 0 && !t->resultArrived) r = tran->send("nTSd"_fc, "Stop"_fc, nullptr, 0);
    if (r == 0) r = t->resultArrived ? t->result : tran->send("nTWD"_fc);
    if (r == 0) r = d->firstError;
    self->send("vDTr"_fc, 1);
  }
  // The receiver is kept only after a successful start; ending the command clears it whatever the
  // result.
  d->receiver = r == 0 ? receiver : nullptr;
  d->outstanding = 0;
  d->flushNeeded = false;
  return r;
}

// Sends one request of the privileges command, first waiting while 8 are unanswered.
template <typename Wire, typename V, void (*ToWire)(const V&, Wire*, int), uint32_t Tag, size_t Size>
intptr_t mvrRequest(ModuleData* self, const V* request) {
  MacVRemData* d = MacVRemOf(self);
  ModuleData* tran = MacTrackOf(self)->transaction;
  if (!tran || !request) return kErrBadArgument;
  if (d->outstanding > kMacMaxQueued - 1)
    if (const int r = MacVRemFlush(self, kMacMaxQueued - 1)) return r;
  Wire wire;
  ToWire(*request, &wire, 1);
  if (const intptr_t r = tran->send("nTSd"_fc, Tag, &wire, int32_t(Size))) return r;
  // Counted only after a successful send, since a request that never left would be waited for in
  // vain.
  ++d->outstanding;
  d->flushNeeded = true;
  return 0;
}

}  // namespace

int MacVRemFlush(ModuleData* self, int32_t limit) {
  MacVRemData* d = MacVRemOf(self);
  MacVRemTrackData* t = MacTrackOf(self);
  ModuleData* tran = t->transaction;
  // With no transaction no answer can come, so a count above the limit is an error rather than a
  // wait.
  if (!tran) return d->outstanding > limit ? kErrBadArgument : 0;
  // Forces one push on the first round. A request queued by the receiver during the wait sets the
  // flag again and causes another.
  d->flushNeeded = true;
  while (d->outstanding > limit) {
    // Pushed before waiting: the client may hold its answers until it is told.
    if (d->flushNeeded) {
      d->flushNeeded = false;
      intptr_t r = tran->send("nTSd"_fc, "Flsh"_fc, nullptr, 0);
      if (r == 0) r = tran->send("nFsh"_fc);
      if (r) return int(r);
    }
    // The command ended with answers still missing, so even a result of 0 is turned into an error.
    if (t->resultArrived) return t->result ? t->result : kMacShortReply;
    if (const intptr_t r = tran->send("nTWR"_fc)) return int(r);
  }
  return d->firstError;
}

void MacVPrivBuild(ClassData* cls) {
  ModDefine(cls, "VAcc"_fc, Hnd<mvrAccess>);
  ModDefine(cls, "VGAc"_fc, Hnd<mvrRequest<MacAccessInfo, VMacAccessInfo, VMacToMacAccessInfo, "GAcc"_fc, 280>>);
  ModDefine(cls, "VSAc"_fc, Hnd<mvrRequest<MacAccessInfo, VMacAccessInfo, VMacToMacAccessInfo, "SAcc"_fc, 280>>);
  ModDefine(cls, "VMID"_fc, Hnd<mvrRequest<MacPrivInfo, VMacPrivInfo, VMacToMacPrivInfo, "MapI"_fc, 48>>);
  ModDefine(cls, "VMNm"_fc, Hnd<mvrRequest<MacPrivInfo, VMacPrivInfo, VMacToMacPrivInfo, "MapN"_fc, 48>>);
}
