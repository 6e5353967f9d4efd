// '@VRR' VRemTrack: client transactions and volume access.
#include "windisk/vremtrack.h"

#include <cstring>
#include <new>

#include "network/network.h"
#include "spine/kernel.h"
#include "spine/threads.h"
#include "windisk/classparts.h"
#include "windisk/pcvtop.h"

ClassData* gVRemTrackClass = nullptr;

using hostio::PcFsVolInfo;
using hostio::TPCFolderLoc;
using hostio::TWinDisk;
using hostio::VPcFsNodeInfo;

namespace {

// Added to the kind in each fresh client reply before it is stored, so it does not pile up over
// repeated reads: a kind of 3 is kept as 23.
constexpr uint32_t kVolKindClientOffset = 20;

// Constructs the data in place in the object's slice and marks the slice as set up, which tells
// vrrDispose that there is something to destroy. Without a folder the root folder is derived from
// the volume, and without either both stay invalid.
intptr_t vrrSetup(ModuleData* self, ModuleData* connection, ModuleData* providers, int32_t clientRefnum,
                  int32_t volumeRefnum, const TWinDisk* volume, const TPCFolderLoc* folder) {
  VRemTrackData* d = new (VRemTrackOf(self)) VRemTrackData();
  SliceState(self, gVRemTrackClass) = kSliceSetUp;
  gVRemTrackClass->pass("Setu"_fc);
  d->connection = connection;
  d->providers = providers;
  d->clientRefnum = clientRefnum;
  d->volumeRefnum = volumeRefnum;
  if (volume) d->volume = *volume;
  if (folder) d->volInfo.m_rootFolder = *folder;
  else if (volume) d->volInfo.m_rootFolder.Set(volume);
  return 0;
}

intptr_t vrrDispose(ModuleData* self) {
  if (SliceState(self, gVRemTrackClass) == kSliceSetUp) {
    // Ends the transaction and gives back the reservation while the data still exists. The 0 means
    // no stop and no wait. Marking the slice torn down afterwards keeps a second dispose from
    // running the destructor again.
    self->send("vDTr"_fc, 0);
    VRemTrackOf(self)->~VRemTrackData();
    SliceState(self, gVRemTrackClass) |= kSliceTornDown;
  }
  return gVRemTrackClass->pass("Dspo"_fc);
}

// Restores the start guard when the start returns.
struct StartGuard {
  int32_t& count;
  int32_t saved;
  explicit StartGuard(int32_t& c) : count(c), saved(c) {}
  // Puts back the value found on entry and not 0. A nested start that is refused with the count at
  // 1 leaves it at 1, so the outer start stays protected.
  ~StartGuard() { count = saved; }
};

// Reserves the connection, then creates the command on it; a failure after the reservation gives
// it back. Only one transaction can exist per object, and while this runs a second start coming in
// through a callback gets kVRemBusy.
intptr_t vrrStartTransaction(ModuleData* self, uint32_t command, intptr_t, VRemNotice handler) {
  VRemTrackData* d = VRemTrackOf(self);
  StartGuard guard(d->startGuard);
  if (d->transaction || d->startGuard != 0) return kVRemBusy;
  ++d->startGuard;
  if (!d->connection) return kNetNoClient;
  const intptr_t owner = VRemOwner(self);
  TString text;
  if (const intptr_t r = d->connection->send("nRsv"_fc, owner, &text, 0)) return r;
  ++d->reservations;
  NetTranSpec spec;
  spec.command = command;
  spec.target = self;
  spec.user = &d->volume;
  spec.service = TString(kClientService);
  ModuleData* tran = nullptr;
  if (const intptr_t r = d->connection->send("nCmd"_fc, &spec, &tran)) {
    d->connection->send("nRel"_fc, owner);
    --d->reservations;
    if (tran) tran->send("Dspo"_fc);
    return r;
  }
  d->transaction = tran;
  d->result = 0;
  d->resultReceived = 0;
  d->notice = handler;
  return 0;
}

// Can be called with nothing running, as vremDelete does. With stop set, it asks the client to
// stop and waits for the end unless the result is already in. The handler is cleared last, because
// notices can still arrive during that wait.
intptr_t vrrEndTransaction(ModuleData* self, intptr_t stop) {
  VRemTrackData* d = VRemTrackOf(self);
  if (ModuleData* tran = d->transaction) {
    if (stop) {
      tran->send("nTSp"_fc, 0);
      if (!d->resultReceived) tran->send("nTWD"_fc);
    }
    // Cleared before the dispose, so that code reached from it does not find a transaction that is
    // going away.
    d->transaction = nullptr;
    tran->send("Dspo"_fc);
  }
  if (d->reservations != 0) {
    if (d->connection) d->connection->send("nRel"_fc, VRemOwner(self));
    --d->reservations;
  }
  d->notice = nullptr;
  return 0;
}

// Hands a notice to the handler given at the start. A nonzero answer also stops the transaction
// with that code, so a handler must return 0 for whatever it accepts.
intptr_t vrrAvail(ModuleData* self, ModuleData* tran, void* user, uint32_t tag, const void* body, int32_t length) {
  VRemTrackData* d = VRemTrackOf(self);
  const intptr_t r = d->notice ? d->notice(self, tran, user, tag, body, length) : kVRemUnexpected;
  if (r != 0 && tran) tran->send("nTSp"_fc, r);
  return r;
}

// Stores the final result. The separate flag is needed because 0 is a valid result, and the wait
// loops end on the flag.
intptr_t vrrResult(ModuleData* self, intptr_t result) {
  VRemTrackData* d = VRemTrackOf(self);
  d->result = int32_t(result);
  d->resultReceived = 1;
  return 0;
}

// Keeps n bytes as the reply.
int KeepReply(VRemTrackData* d, const void* body, int32_t n) {
  // An empty reply is still a reply: nothing is copied, but replyReady is set and the waiting
  // request returns.
  if (n < 0 || !d->reply.SetSize(size_t(n))) return kErrNoMemory;
  if (n > 0) std::memcpy(d->reply.MemPtr(), body, size_t(n));
  d->replyLength = n;
  d->replyReady = 1;
  return 0;
}

// Runs steps inside a 'VAcc' transaction, ended with 'vDTr' (1).
template <class F>
int InAccess(ModuleData* self, F steps) {
  // When the start fails, the steps are skipped and vDTr is not sent, since a transaction that is
  // open then belongs to another operation.
  if (const intptr_t r = self->send("vSTr"_fc, "VAcc"_fc, 0, &VRemAccessNotice)) return int(r);
  const int r = steps();
  self->send("vDTr"_fc, 1);
  return r;
}

intptr_t vrrGetInfo(ModuleData* self, PcFsVolInfo* out) {
  PcFsVolInfo info;
  const int r = InAccess(self, [&] { return VRemReadVolInfo(self, &info); });
  if (r == 0 && out) *out = info;
  return r;
}

intptr_t vrrDirGetInfo(ModuleData* self, const TPCFolderLoc* folder, VPcFsNodeInfo* out) {
  VPcFsNodeInfo node;
  const int r = InAccess(self, [&] { return VRemReadFolderInfo(self, folder, &node); });
  // Unlike vrrGetInfo, this writes the output on failure too, with whatever was read by then, so
  // the return code has to be tested first.
  if (out) *out = node;
  return r;
}

intptr_t vrrGetRefnum(ModuleData* self) { return VRemTrackOf(self)->volumeRefnum; }

void VRemTrackClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<vrrSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<vrrDispose>);
  ModDefine(cls, "vSTr"_fc, Hnd<vrrStartTransaction>);
  ModDefine(cls, "vDTr"_fc, Hnd<vrrEndTransaction>);
  ModDefine(cls, "nTAv"_fc, Hnd<vrrAvail>);
  ModDefine(cls, "nTRt"_fc, Hnd<vrrResult>);
  ModDefine(cls, "VGIn"_fc, Hnd<vrrGetInfo>);
  ModDefine(cls, "VDGI"_fc, Hnd<vrrDirGetInfo>);
  ModDefine(cls, "vGRf"_fc, Hnd<vrrGetRefnum>);
  VRemTrackParts().Build(cls);
}

void VRemTrackBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kVRemTrackSig, 0, sizeof(VRemTrackData), VRemTrackClassBuild, &gVRemTrackClass);
}

ModuleData* gVRemTrackBoot = MakeBoot(kPcVTopSig, VRemTrackBootProc);

}  // namespace

// Tells failures of the exchange itself from refusals by the client. The range takes in both ends,
// -500 and -599, and the single codes are added to it.
bool VRemLinkFailure(int code) {
  constexpr int kBadExport = -3103;
  constexpr int kLowMemory = -625;
  return (code <= -500 && code >= -599) || code == kVRemBadReply || code == kBadExport || code == kNetCancelled ||
         code == kLowMemory || code == kErrNoMemory;
}

// Picks the word that names the holder of a connection reservation: the DExc object if there is
// one, else a nonzero volume refnum, else this object. With no DExc and refnum 12 the owner is 12.
intptr_t VRemOwner(ModuleData* self) {
  if (const intptr_t exec = Lookup("DExc"_fc)) return exec;
  if (const int32_t refnum = VRemTrackOf(self)->volumeRefnum) return refnum;
  return ToWord(self);
}

intptr_t VRemAccessNotice(ModuleData* self, ModuleData* tran, void*, uint32_t tag, const void* body, int32_t length) {
  VRemTrackData* d = VRemTrackOf(self);
  switch (tag) {
    case "VInf"_fc:
    case "VItm"_fc:
    case "VLst"_fc:
      return KeepReply(d, body, length);
    case 0: {
      // A raw message, tag 0, brings only its length here, and its bytes must be fetched with
      // nTRd. The tagged answers above carry theirs in body.
      if (length < 0 || !d->reply.SetSize(size_t(length))) return kErrNoMemory;
      if (const intptr_t r = tran->send("nTRd"_fc, d->reply.MemPtr(), length)) return r;
      d->replyLength = length;
      d->replyReady = 1;
      return 0;
    }
    default:
      return kVRemUnexpected;
  }
}

// Sends one request in the open transaction and waits for its reply, which is left in d->reply
// until the next one. A reply wins over a result that came with it; a result of 0 without a reply
// becomes kVRemBadReply.
int VRemRequest(ModuleData* self, uint32_t tag, const void* body, int32_t length) {
  VRemTrackData* d = VRemTrackOf(self);
  if (!d->transaction) return kVRemUnexpected;
  d->replyReady = 0;
  if (const intptr_t r = d->transaction->send("nTSd"_fc, tag, body, length)) return int(r);
  while (!d->replyReady && !d->resultReceived)
    if (const intptr_t r = d->transaction->send("nTWR"_fc)) return int(r);
  if (d->replyReady) return 0;
  return d->result ? d->result : kVRemBadReply;
}

int VRemListVolumes(ModuleData* self, std::vector<NqdVolItem>* out) {
  VRemTrackData* d = VRemTrackOf(self);
  out->clear();
  if (const int r = VRemRequest(self, "LVol"_fc, nullptr, 0)) return r;
  const auto* p = static_cast<const uint8_t*>(d->reply.MemPtr());
  int32_t left = d->replyLength;
  while (left > 0) {
    NqdVolItem item;
    const int n = item.NetImport(p, left);
    // A length of 0 would keep the loop on the same record for good, and one beyond the rest would
    // run past the reply. Records read before a bad one remain in out.
    if (n <= 0 || n > left) return n < 0 ? n : kVRemBadReply;
    out->push_back(item);
    p += n;
    left -= n;
  }
  return 0;
}

int VRemReadFolderInfo(ModuleData* self, const TPCFolderLoc* folder, VPcFsNodeInfo* out) {
  VRemTrackData* d = VRemTrackOf(self);
  if (!d->volume.IsValid(0)) return kVRemNoVolume;
  if (!d->transaction) return kVRemUnexpected;
  TMemory wire;
  const int size = folder->NetStoreSize();
  if (!wire.SetSize(size_t(size))) return kErrNoMemory;
  if (const int n = folder->NetExport(wire.MemPtr(), size); n < 0) return n;
  // The folder goes ahead as a raw message, and the DGet record that follows carries only the
  // volume. The order is part of the protocol.
  if (const intptr_t r = d->transaction->send("nTSm"_fc, wire.MemPtr(), size)) return int(r);
  NqdVolFolderParm parm;
  parm.vol = d->volume;
  const int psize = parm.NetStoreSize();
  if (!wire.SetSize(size_t(psize))) return kErrNoMemory;
  if (const int n = parm.NetExport(wire.MemPtr(), psize); n < 0) return n;
  if (const int r = VRemRequest(self, "DGet"_fc, wire.MemPtr(), psize)) return r;
  const int n = out->NetImport(d->reply.MemPtr(), d->replyLength);
  if (n < 0) return n;
  // The first word of the imported data is the client's own code for the folder, so the import can
  // succeed and the call still fail.
  return int32_t(out->m_word0);
}

// Refreshes the client's identity and name, then reads the volume, and replaces d->volInfo only
// when all of it succeeded. It needs an open transaction, which vrrGetInfo supplies.
int VRemReadVolInfo(ModuleData* self, PcFsVolInfo* out) {
  VRemTrackData* d = VRemTrackOf(self);
  int r = 0;
  NetStatus status;
  if (d->providers && d->providers->send("PoMg"_fc, "nGSt"_fc, d->clientRefnum, &status) == 0) {
    std::memcpy(d->identity, status.identity, sizeof d->identity);
    d->clientName = status.name;
  }
  NqdVolInfo info;
  if (!d->volume.IsValid(0)) {
    r = kVRemNoVolume;
  } else {
    NqdVolParm parm;
    parm.vol = d->volume;
    TMemory wire;
    const int size = parm.NetStoreSize();
    if (!wire.SetSize(size_t(size))) r = kErrNoMemory;
    else if (const int n = parm.NetExport(wire.MemPtr(), size); n < 0) r = n;
    else r = VRemRequest(self, "VGet"_fc, wire.MemPtr(), size);
    if (r == 0) {
      const int n = info.NetImport(d->reply.MemPtr(), d->replyLength);
      r = n < 0 ? n : info.result;
    }
  }
  const TPCFolderLoc folder = d->volInfo.m_rootFolder;
  // When the object stands for a folder and not the whole volume, that folder must still be
  // readable. Its location and name then replace those of the volume, while the other volume data
  // is kept.
  if (r == 0 && !folder.Path().IsEmpty() && folder != d->volume) {
    VPcFsNodeInfo node;
    r = VRemReadFolderInfo(self, &folder, &node);
    if (r == 0) {
      info.v.m_rootFolder = folder;
      info.v.m_name = node.m_name;
    }
  }
  if (r != 0) {
    // Any failure, a missing folder included, makes the volume invalid, so later calls stop at
    // their volume test instead of working on old data.
    d->volume.Reset();
    return r;
  }
  info.v.m_volKind += kVolKindClientOffset;
  d->volInfo = info.v;
  if (out) *out = info.v;
  return 0;
}
