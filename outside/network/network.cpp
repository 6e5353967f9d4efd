// '@nCT', the client connection base, and '@nRT', the responder base.
#include "network/network.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

#include "spine/kernel.h"

ClassData* gNetConnClass = nullptr;
ClassData* gNetResponderClass = nullptr;

// Who holds the connection and who waits for it. Guarded by lock.
struct NetReservations {
  std::mutex lock;
  std::condition_variable changed;
  intptr_t owner = 0;  // valid while depth > 0
  int depth = 0;
  std::deque<intptr_t> waiting;  // owners in their order of arrival
  uint64_t aborts = 0;           // raised by each 'nAbt'
};

int NetReservationWaiters(ModuleData* conn) {
  NetReservations* r = NetConnOf(conn)->reservations;
  if (!r) return 0;
  std::lock_guard<std::mutex> hold(r->lock);
  return int(r->waiting.size());
}

namespace {

intptr_t netConnSetup(ModuleData* self, intptr_t, intptr_t, intptr_t, const TCipher* cipher) {
  NetConnData* d = new (NetConnOf(self)) NetConnData();
  if (cipher) d->cipher = *cipher;
  d->reservations = new NetReservations();
  SliceState(self, gNetConnClass) = kSliceSetUp;
  return gNetConnClass->pass("Setu"_fc);
}

intptr_t netConnDispose(ModuleData* self) {
  if (SliceState(self, gNetConnClass) == kSliceSetUp) {
    NetConnData* d = NetConnOf(self);
    delete d->reservations;
    d->~NetConnData();
    SliceState(self, gNetConnClass) |= kSliceTornDown;
  }
  return gNetConnClass->pass("Dspo"_fc);
}

// Waits, with the caller's monitor given up, until owner may hold the connection.
intptr_t waitReservation(const intptr_t* w) {
  auto* r = FromWord<NetReservations*>(w[0]);
  const intptr_t owner = w[1];
  std::unique_lock<std::mutex> hold(r->lock);
  const uint64_t aborts = r->aborts;
  r->waiting.push_back(owner);
  r->changed.wait(hold, [&] { return r->aborts != aborts || (r->depth == 0 && r->waiting.front() == owner); });
  for (auto it = r->waiting.begin(); it != r->waiting.end(); ++it)
    if (*it == owner) {
      r->waiting.erase(it);
      break;
    }
  if (r->aborts != aborts) {
    r->changed.notify_all();
    return kNetCancelled;
  }
  r->owner = owner;
  r->depth = 1;
  return 0;
}

intptr_t netReserve(ModuleData* self, intptr_t owner, TString*, intptr_t) {
  NetReservations* r = NetConnOf(self)->reservations;
  if (!r) return kNetNoClient;
  {
    std::lock_guard<std::mutex> hold(r->lock);
    if (r->depth > 0 && r->owner == owner) {
      ++r->depth;
      return 0;
    }
    if (r->depth == 0 && r->waiting.empty()) {
      r->owner = owner;
      r->depth = 1;
      return 0;
    }
  }
  return ReleaseAndCall(waitReservation, r, owner);
}

intptr_t netRelease(ModuleData* self, intptr_t owner) {
  NetReservations* r = NetConnOf(self)->reservations;
  if (!r) return kErrBadArgument;
  std::lock_guard<std::mutex> hold(r->lock);
  if (r->depth == 0 || r->owner != owner) return kErrBadArgument;
  if (--r->depth == 0) {
    r->owner = 0;
    r->changed.notify_all();
  }
  return 0;
}

intptr_t netAbort(ModuleData* self, intptr_t code) {
  NetConnData* d = NetConnOf(self);
  d->abortCode = int32_t(code);
  if (!d->reservations) return 0;
  std::lock_guard<std::mutex> hold(d->reservations->lock);
  ++d->reservations->aborts;
  d->reservations->changed.notify_all();
  return 0;
}

intptr_t netSetFlags(ModuleData* self, intptr_t flags) {
  NetConnOf(self)->flags = int32_t(flags);
  return 0;
}
intptr_t netGetFlags(ModuleData* self) { return NetConnOf(self)->flags; }

intptr_t netGetCipher(ModuleData* self) {
  const TCipher& c = NetConnOf(self)->cipher;
  return c.IsValid() ? ToWord(&c) : 0;
}

intptr_t netCipherSwitch(ModuleData* self, intptr_t on) {
  NetConnOf(self)->cipherOn = on != 0;
  return 0;
}

intptr_t netResponderSetup(ModuleData* self, ModuleData* store, intptr_t, uint32_t moduleKey, int32_t textGroup,
                           uint32_t platform, void* platformData) {
  NetRespData* d = NetRespOf(self);
  *d = NetRespData{moduleKey, textGroup, platform, platformData};
  return gNetResponderClass->pass("Setu"_fc, store, moduleKey, 0);
}

intptr_t netResponderUpdatePlatform(ModuleData*, intptr_t, intptr_t, uint32_t) { return kErrPersistWrongTag; }
intptr_t netNoClient(ModuleData*) { return kNetNoClient; }
intptr_t netNothing(ModuleData*) { return 0; }

intptr_t netCommand(ModuleData*, NetTranSpec*, ModuleData** out) {
  if (out) *out = nullptr;
  return kNetNoClient;
}

intptr_t netRemoteCall(ModuleData*, NetRPC* call) {
  if (call) call->replyLength = 0;
  return kNetNoClient;
}

// 'nDfG' (uint32_t* out): the deferral the client's user chose.
intptr_t netDeferralGet(ModuleData*, uint32_t* out) {
  if (out) *out = 0;
  return kNetNoClient;
}

intptr_t netOutWord(ModuleData*, int32_t* out) {
  if (out) *out = 0;
  return kNetNoClient;
}

void NetConnClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<netConnSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<netConnDispose>);
  ModDefine(cls, "nRsv"_fc, Hnd<netReserve>);
  ModDefine(cls, "nRel"_fc, Hnd<netRelease>);
  ModDefine(cls, "nAbt"_fc, Hnd<netAbort>);
  ModDefine(cls, "nSFt"_fc, Hnd<netSetFlags>);
  ModDefine(cls, "nGFl"_fc, Hnd<netGetFlags>);
  ModDefine(cls, "nGCy"_fc, Hnd<netGetCipher>);
  ModDefine(cls, "nCry"_fc, Hnd<netCipherSwitch>);
  ModDefine(cls, "nLdC"_fc, Hnd<netNothing>);
  ModDefine(cls, "nSvC"_fc, Hnd<netNothing>);
  ModDefine(cls, "nDsp"_fc, Hnd<netNothing>);
  ModDefine(cls, "ncTm"_fc, Hnd<netNothing>);
  ModDefine(cls, "nTAv"_fc, Hnd<netNothing>);
  ModDefine(cls, "nCSy"_fc, Hnd<netNoClient>);
  ModDefine(cls, "nSta"_fc, Hnd<netNoClient>);
  ModDefine(cls, "nCmd"_fc, Hnd<netCommand>);
  ModDefine(cls, "nRPC"_fc, Hnd<netRemoteCall>);
  ModDefine(cls, "nSSv"_fc, Hnd<netNoClient>);
  ModDefine(cls, "nSpd"_fc, Hnd<netOutWord>);
  ModDefine(cls, "nDfG"_fc, Hnd<netDeferralGet>);
  ModDefine(cls, "nCdw"_fc, Hnd<netNoClient>);
  ModDefine(cls, "nDfS"_fc, Hnd<netNoClient>);
  ModDefineClass(cls, "nFCc"_fc, Hnd<netNothing>);
}

void NetResponderClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<netResponderSetup>);
  ModDefine(cls, "nTus"_fc, Hnd<netResponderUpdatePlatform>);
}

void NetConnBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@nCT"_fc, 0, sizeof(NetConnData), NetConnClassBuild, &gNetConnClass);
}
void NetResponderBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@nRT"_fc, 0, sizeof(NetRespData), NetResponderClassBuild, &gNetResponderClass);
}

ModuleData* gNetConnBoot = MakeBoot("@roo"_fc, NetConnBootProc);
ModuleData* gNetResponderBoot = MakeBoot("@DB "_fc, NetResponderBootProc);

}  // namespace
