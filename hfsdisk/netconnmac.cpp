// '@nCM' NetConnMac: the connection to a Mac client.
#include "hfsdisk/netconnmac.h"

#include <new>

#include "clientd/link.h"
#include "hfsdisk/macwire.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/threads.h"

// Adapts the generic network connection to a Mac client: set-up picks the cipher and the features,
// and later calls are handled here or passed to the base class. A service the client lacks is
// downloaded and then set once more. The activity word ties the parts together: while it says that
// a download runs, ncmcSetService starts no other and ncmcCrypto ignores a switch to off. The
// cipher state is handed to the owner that ncmcSetRef stores.
ClassData* gNetConnMacClass = nullptr;

namespace {

// Leaves *out alone when another class has claimed the key already. The answer is 0 either way, so
// the caller must look at *out.
intptr_t ncmcFindCC(ClassData*, ClassData** out, uint32_t key) {
  if (out && !*out && key == kNetPlatformMac) *out = gNetConnMacClass;
  return 0;
}

intptr_t ncmcSetup(ModuleData* self, intptr_t a, intptr_t b, intptr_t c, const NetClientRec* client) {
  new (NetConnMacOf(self)) NetConnMacData();
  SliceState(self, gNetConnMacClass) = kSliceSetUp;
  const NetClientRec none;
  if (!client) client = &none;
  TCipher cipher((client->flags & kNetClientNativeCipher) ? kNetCipherNative : kNetCipherMac);
  // The comparison is unsigned: 16 gets no features, 17 gets them, and a negative version counts
  // as a very large one.
  const int32_t features = uint32_t(client->version) >= uint32_t(kNetConnMacNewVersion) ? kNetConnMacFeatures : 0;
  const intptr_t r = gNetConnMacClass->pass("Setu"_fc, a, b, c, &cipher);
  // Features and version are written after the base's set-up, whatever its result, and that result
  // is answered last.
  self->send("nSFt"_fc, features, 2);
  NetConnOf(self)->version = kNetConnMacVersion;
  return r;
}

intptr_t ncmcDispose(ModuleData* self) {
  // The exact comparison fails once the torn-down mark is added, so the slice is not destroyed
  // twice.
  if (SliceState(self, gNetConnMacClass) == kSliceSetUp) {
    NetConnMacOf(self)->~NetConnMacData();
    SliceState(self, gNetConnMacClass) |= kSliceTornDown;
  }
  return gNetConnMacClass->pass("Dspo"_fc);
}

// Sets a service; one the client lacks is downloaded and set again, unless a
// download runs already (its own -509 is answered as it is).
intptr_t ncmcSetService(ModuleData* self, const TString* service, intptr_t version) {
  const intptr_t r = gNetConnMacClass->pass("nSSv"_fc, service, version);
  if (r == 0) return 0;
  if (r != kClNoService || NetConnMacOf(self)->activity == kNetMacDownload) return r;
  // The download itself may answer kClNoService, when the service has no set; the second setting
  // is then not tried.
  if (const intptr_t d = Thread()->TaskSend(kNetMacTask, self, "nwpd"_fc, service, version)) return d;
  // The second setting's answer: a client that did not take the set is not ready.
  return gNetConnMacClass->pass("nSSv"_fc, service, version);
}

intptr_t ncmcClearActivity(ModuleData* self) {
  NetConnMacOf(self)->activity = 0;
  return 0;
}

intptr_t ncmcGetRef(ModuleData* self) { return NetConnMacOf(self)->reference; }

intptr_t ncmcSetRef(ModuleData* self, ModuleData* owner, intptr_t reference) {
  NetConnMacData* d = NetConnMacOf(self);
  d->owner = owner;
  d->reference = reference;
  // A save that came before there was an owner still set cipherSaved, so the new owner gets the
  // state now. With no save yet, the state is loaded instead.
  return self->send(d->cipherSaved ? "nSvC"_fc : "nLdC"_fc);
}

intptr_t ncmcLoadCrypto(ModuleData* self) {
  NetConnMacData* d = NetConnMacOf(self);
  const intptr_t state = self->send("nGCy"_fc);
  if (state && d->owner) d->owner->send("nrLC"_fc, d->reference, state);
  return gNetConnMacClass->pass("nLdC"_fc);
}

intptr_t ncmcSaveCrypto(ModuleData* self) {
  NetConnMacData* d = NetConnMacOf(self);
  const intptr_t state = self->send("nGCy"_fc);
  d->cipherSaved = 1;
  if (state && d->owner) d->owner->send("nrSC"_fc, d->reference, state);
  return 0;
}

intptr_t ncmcMapError(ModuleData*, intptr_t code) {
  if (code <= 0) return MapMacError(int32_t(code));
  return gNetConnMacClass->pass("nMDE"_fc, code);
}

intptr_t ncmcCrypto(ModuleData* self, intptr_t on) {
  // Answering 0 here keeps the base from switching off during a download; switching on still
  // reaches it.
  if (on == 0 && NetConnMacOf(self)->activity == kNetMacDownload) return 0;
  return gNetConnMacClass->pass("nCry"_fc, on);
}

intptr_t ncmcDispatch(ModuleData*) { return gNetConnMacClass->pass("nDsp"_fc); }

intptr_t ncmcSoccTimer(ModuleData* self, intptr_t a, intptr_t b, intptr_t c) {
  // The pointer must be null again before the progress object goes away, since it is used here
  // with no other check. After an abort the base's timer handler is skipped.
  if (ModuleData* progress = NetConnMacOf(self)->countdownProgress)
    if (const intptr_t code = progress->send("PgPl"_fc, 0)) {
      DebugLogf(0x805, "ncmcSoccTimer: countdown terminated by progress, %E", code);
      return self->send("nAbt"_fc, code);
    }
  return gNetConnMacClass->pass("ncTm"_fc, a, b, c);
}

void NetConnMacClassBuild(ClassData* cls) {
  // Defined on the class itself, since ncmcFindCC chooses a class and has no connection to work
  // on.
  ModDefineClass(cls, "nFCc"_fc, Hnd<ncmcFindCC>);
  ModDefine(cls, "Setu"_fc, Hnd<ncmcSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<ncmcDispose>);
  ModDefine(cls, "nDsp"_fc, Hnd<ncmcDispatch>);
  ModDefine(cls, "ncTm"_fc, Hnd<ncmcSoccTimer>);
  ModDefine(cls, "nCry"_fc, Hnd<ncmcCrypto>);
  ModDefine(cls, "nSSv"_fc, Hnd<ncmcSetService>);
  ModDefine(cls, "nwpd"_fc, Hnd<NcmcDownload>);
  ModDefine(cls, "nwdc"_fc, Hnd<ncmcClearActivity>);
  ModDefine(cls, "nSpd"_fc, Hnd<NcmcSpeed>);
  ModDefine(cls, "nCdw"_fc, Hnd<NcmcCountdown>);
  ModDefine(cls, "nDfS"_fc, Hnd<NcmcDeferralSet>);
  ModDefine(cls, "nDfG"_fc, Hnd<NcmcDeferralGet>);
  ModDefine(cls, "nUpR"_fc, Hnd<NcmcUpdate>);
  ModDefine(cls, "nGtR"_fc, Hnd<ncmcGetRef>);
  ModDefine(cls, "nStR"_fc, Hnd<ncmcSetRef>);
  ModDefine(cls, "nMDE"_fc, Hnd<ncmcMapError>);
  ModDefine(cls, "nLdC"_fc, Hnd<ncmcLoadCrypto>);
  ModDefine(cls, "nSvC"_fc, Hnd<ncmcSaveCrypto>);
  cls->send("poAd"_fc, ToWord(gNetConnClass));
}

void NetConnMacBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kNetConnMacSig, 0, sizeof(NetConnMacData), NetConnMacClassBuild, &gNetConnMacClass);
}

ModuleData* gNetConnMacBoot = MakeBoot("@nCT"_fc, NetConnMacBootProc);

}  // namespace
