// '@MVR' MacVRem: the delete pass on a Mac client's volume: checks, queued deletes
// and deletes at once, answered to the pass's receiver.
#include <cstring>

#include "hfsdisk/macvrem.h"
#include "network/network.h"
#include "spine/kernel.h"

namespace {

// Each accepted reply begins with one MacFileData record. 'DeCR' and 'DeDN' set replied and so end
// WaitReply, while 'DeDR' answers a queued delete and lowers outstanding instead. A short or
// unexpected reply goes to MacVRemFail, and the handler still returns 0.
intptr_t DelReceive(ModuleData* self, ModuleData* tran, void*, uint32_t tag, const void* body, int32_t length) {
  MacVRemData* d = MacVRemOf(self);
  const bool known = tag == "DeCR"_fc || tag == "DeDN"_fc || tag == "DeDR"_fc;
  if (!known || !body || length < int32_t(sizeof(MacFileData))) {
    MacVRemFail(self, tran, kMacShortReply);
    return 0;
  }
  MacFileData wire;
  std::memcpy(&wire, body, sizeof wire);
  VMacFileData got;
  MacToVMacFileData(&wire, &got, 1);
  switch (tag) {
    case "DeCR"_fc:
      d->replied = true;
      if (d->receiver) d->receiver->send("Vdcr"_fc, &got);
      break;
    case "DeDN"_fc:
      d->current = got;
      d->replied = true;
      break;
    default:
      --d->outstanding;
      if (d->receiver) d->receiver->send("Vdre"_fc, &got);
      break;
  }
  return 0;
}

// A null receiver just ends the pass. The receiver is stored only once 'vSTr' has succeeded, so
// after a failed start Running() is false and the other calls return kErrBadArgument.
intptr_t mvrDelete(ModuleData* self, ModuleData* receiver) {
  MacVRemData* d = MacVRemOf(self);
  self->send("vDTr"_fc, 1);
  d->receiver = nullptr;
  d->outstanding = 0;
  d->flushNeeded = false;
  d->stopSent = false;
  d->firstError = 0;
  if (!receiver) return 0;
  if (!MacTrackOf(self)->volRef) return kMacNoVolume;
  const TString service(kMacDelService);
  const intptr_t r = self->send("vSTr"_fc, "Delt"_fc, 0, &DelReceive, &service, 0, 0);
  if (r == 0) d->receiver = receiver;
  return r;
}

int Send(ModuleData* self, uint32_t tag, const VMacFileData& item) {
  MacFileData wire;
  VMacToMacFileData(item, &wire, 1);
  return int(MacTrackOf(self)->transaction->send("nTSd"_fc, tag, &wire, int32_t(sizeof wire)));
}

// Waits for the answer to a check or a delete at once: 0 or the failure.
int WaitReply(ModuleData* self) {
  MacVRemData* d = MacVRemOf(self);
  MacVRemTrackData* t = MacTrackOf(self);
  while (!d->replied) {
    if (d->firstError) return d->firstError;
    // The command ended before the reply came. A result of 0 becomes kMacShortReply, or the caller
    // would take the missing answer for success.
    if (t->resultArrived) return t->result ? t->result : kMacShortReply;
    if (const intptr_t r = t->transaction->send("nTWR"_fc)) return int(r);
  }
  return 0;
}

bool Running(ModuleData* self) { return MacTrackOf(self)->transaction && MacVRemOf(self)->receiver; }

// Returns 0 once the client has answered; the answer itself goes to the receiver as 'Vdcr'.
// replied is cleared before the send, since a value left from an earlier request would end the
// wait at once.
intptr_t mvrDelCheck(ModuleData* self, VMacFileData* item) {
  MacVRemData* d = MacVRemOf(self);
  if (!Running(self) || !item) return kErrBadArgument;
  d->replied = false;
  int r = Send(self, "DeCK"_fc, *item);
  if (r == 0) r = int(MacTrackOf(self)->transaction->send("nTSd"_fc, "Flsh"_fc, nullptr, 0));
  if (r) return r;
  d->flushNeeded = true;
  return WaitReply(self);
}

intptr_t mvrDelFile(ModuleData* self, VMacFileData* item) {
  MacVRemData* d = MacVRemOf(self);
  if (!Running(self) || !item) return kErrBadArgument;
  // True from kMacMaxQueued unanswered deletes upward, so room is made before one more is sent.
  // The file's own result comes later, as 'Vdre'.
  if (d->outstanding > kMacMaxQueued - 1)
    if (const int r = MacVRemFlush(self, kMacMaxQueued - 1)) return r;
  if (const int r = Send(self, "DeQD"_fc, *item)) return r;
  ++d->outstanding;
  d->flushNeeded = true;
  return 0;
}

intptr_t mvrDelFlush(ModuleData* self) { return MacVRemFlush(self, 0); }

// 0 says only that an answer came; the client's record then replaces *item.
intptr_t mvrDelNow(ModuleData* self, VMacFileData* item) {
  MacVRemData* d = MacVRemOf(self);
  if (!Running(self) || !item) return kErrBadArgument;
  d->replied = false;
  if (const int r = Send(self, "DeDN"_fc, *item)) return r;
  if (const int r = WaitReply(self)) return r;
  *item = d->current;
  return 0;
}

}  // namespace

void MacVDelBuild(ClassData* cls) {
  ModDefine(cls, "Vdel"_fc, Hnd<mvrDelete>);
  ModDefine(cls, "Vdch"_fc, Hnd<mvrDelCheck>);
  ModDefine(cls, "VdeF"_fc, Hnd<mvrDelFile>);
  ModDefine(cls, "Vofh"_fc, Hnd<mvrDelFlush>);
  ModDefine(cls, "Vdnw"_fc, Hnd<mvrDelNow>);
}
