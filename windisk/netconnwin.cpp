// '@nCW' NetConnWin: the connection to a Windows client.
#include "windisk/netconnwin.h"

#include <new>

#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "windisk/netupload.h"

ClassData* gNetConnWinClass = nullptr;

namespace {

intptr_t ncwnFindCC(ClassData*, ClassData** out, uint32_t platform) {
  if (out && !*out && platform == kNetPlatformWin) *out = gNetConnWinClass;
  return 0;
}

intptr_t ncwnSetup(ModuleData* self, intptr_t a, intptr_t b, intptr_t c, const NetClientRec* client) {
  new (NetConnWinOf(self)) NetConnWinData();
  SliceState(self, gNetConnWinClass) = kSliceSetUp;
  const NetClientRec none;
  if (!client) client = &none;
  TCipher cipher((client->flags & kNetClientNativeCipher) ? kNetCipherNative : kNetCipherPlain);
  const int32_t flags = client->version >= kNetConnWinNewVersion ? kNetConnWinFlagsNew : kNetConnWinFlagsOld;
  const intptr_t r = gNetConnWinClass->pass("Setu"_fc, a, b, c, &cipher);
  self->send("nSFt"_fc, flags, 0);
  return r;
}

intptr_t ncwnDispose(ModuleData* self) {
  if (SliceState(self, gNetConnWinClass) == kSliceSetUp) {
    NetConnWinOf(self)->~NetConnWinData();
    SliceState(self, gNetConnWinClass) |= kSliceTornDown;
  }
  return gNetConnWinClass->pass("Dspo"_fc);
}

intptr_t ncwnCmdClear(ModuleData* self) {
  NetConnWinOf(self)->currentCommand = 0;
  return 0;
}

intptr_t ncwnAvail(ModuleData* self, ModuleData* tran, void* user, uint32_t tag, const void* body, int32_t length) {
  const uint32_t cmd = NetConnWinOf(self)->currentCommand;
  if (cmd == 0) return gNetConnWinClass->pass("nTAv"_fc, tran, user, tag, body, length);
  if (cmd == kNetTaskUpload) return 0;
  if (cmd == kNetTaskLoad || cmd == kNetTaskUpdate) return NcwnUploadAvail(self, user, tag, body, length);
  DebugLogf(0x803, "ncwnAvail: no handler of task %Y for %Y", cmd, tag);
  return 0;
}

// The end of a transaction of the connection's own.
intptr_t ncwnResult(ModuleData* self, intptr_t) {
  NetConnWinOf(self)->done = 1;
  return 0;
}

intptr_t ncwnGetRef(ModuleData* self) { return NetConnWinOf(self)->reference; }

intptr_t ncwnSetRef(ModuleData* self, ModuleData* owner, intptr_t reference) {
  NetConnWinData* d = NetConnWinOf(self);
  d->owner = owner;
  d->reference = reference;
  return self->send(d->cipherSaved ? "nSvC"_fc : "nLdC"_fc);
}

intptr_t ncwnLoadCrypto(ModuleData* self) {
  NetConnWinData* d = NetConnWinOf(self);
  const intptr_t state = self->send("nGCy"_fc);
  if (state && d->owner) d->owner->send("nrLC"_fc, d->reference, state);
  return gNetConnWinClass->pass("nLdC"_fc);
}

intptr_t ncwnSaveCrypto(ModuleData* self) {
  NetConnWinData* d = NetConnWinOf(self);
  const intptr_t state = self->send("nGCy"_fc);
  d->cipherSaved = 1;
  if (state && d->owner) d->owner->send("nrSC"_fc, d->reference, state);
  return 0;
}

intptr_t ncwnDispatch(ModuleData*) { return gNetConnWinClass->pass("nDsp"_fc); }

intptr_t ncwnCrypto(ModuleData* self, intptr_t on) {
  const uint32_t cmd = NetConnWinOf(self)->currentCommand;
  if (on == 0 && (cmd == kNetTaskUpload || cmd == kNetTaskLoad)) return 0;
  return gNetConnWinClass->pass("nCry"_fc, on);
}

intptr_t ncwnSoccTimer(ModuleData* self, intptr_t a, intptr_t b, intptr_t c) {
  ModuleData* progress = NetConnWinOf(self)->countdownProgress;
  if (progress) {
    if (const intptr_t code = progress->send("PgPl"_fc, 0)) {
      DebugLogf(0x805, "ncwnSoccTimer: countdown terminated by progress, %E", code);
      return self->send("nAbt"_fc, code);
    }
  }
  return gNetConnWinClass->pass("ncTm"_fc, a, b, c);
}

void NetConnWinClassBuild(ClassData* cls) {
  ModDefineClass(cls, "nFCc"_fc, Hnd<ncwnFindCC>);
  ModDefine(cls, "Setu"_fc, Hnd<ncwnSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<ncwnDispose>);
  ModDefine(cls, "nwdc"_fc, Hnd<ncwnCmdClear>);
  ModDefine(cls, "nTAv"_fc, Hnd<ncwnAvail>);
  ModDefine(cls, "nTRt"_fc, Hnd<ncwnResult>);
  ModDefine(cls, "nSSv"_fc, Hnd<NcwnSetService>);
  ModDefine(cls, "nwpd"_fc, Hnd<NcwnProgramUpload>);
  ModDefine(cls, "nwld"_fc, Hnd<NcwnServiceLoad>);
  ModDefine(cls, "nUpR"_fc, Hnd<NcwnUpdate>);
  ModDefine(cls, "nGtR"_fc, Hnd<ncwnGetRef>);
  ModDefine(cls, "nStR"_fc, Hnd<ncwnSetRef>);
  ModDefine(cls, "nDsp"_fc, Hnd<ncwnDispatch>);
  ModDefine(cls, "ncTm"_fc, Hnd<ncwnSoccTimer>);
  ModDefine(cls, "nCry"_fc, Hnd<ncwnCrypto>);
  ModDefine(cls, "nLdC"_fc, Hnd<ncwnLoadCrypto>);
  ModDefine(cls, "nSvC"_fc, Hnd<ncwnSaveCrypto>);
  cls->send("poAd"_fc, ToWord(gNetConnClass));
}

void NetConnWinBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kNetConnWinSig, 0, sizeof(NetConnWinData), NetConnWinClassBuild, &gNetConnWinClass);
}

ModuleData* gNetConnWinBoot = MakeBoot("@nCT"_fc, NetConnWinBootProc);

}  // namespace
