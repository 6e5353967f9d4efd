// '@nRM' NetRespMac: the responder type of Mac clients.
#include "footing/footing.h"
#include "hfsdisk/netconnmac.h"
#include "spine/kernel.h"

// Registers a responder class that passes setup on with the Mac module, text group and platform,
// and adds it to the '@ALM' pool, whose 'TIni' handler creates an instance for the given store.
ClassData* gNetRespMacClass = nullptr;

namespace {

intptr_t nrmcSetup(ModuleData*, ModuleData* store, intptr_t b) {
  return gNetRespMacClass->pass("Setu"_fc, store, b, kNetRespMacModule, kNetRespMacTextGroup, kNetPlatformMac,
                                nullptr);
}

// Zero accepts the update; a signature other than kNetUpdateMacSig gets an error.
intptr_t nrmcUpdatePlatform(ModuleData*, intptr_t, intptr_t, uint32_t signature) {
  return signature == kNetUpdateMacSig ? 0 : kErrPersistWrongTag;
}

intptr_t nrmcAlmoInitted(ClassData* cls, ModuleData* store) { return cls->send("SdNw"_fc, store); }

void NetRespMacClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<nrmcSetup>);
  ModDefine(cls, "nTus"_fc, Hnd<nrmcUpdatePlatform>);
  ModDefineClass(cls, "TIni"_fc, Hnd<nrmcAlmoInitted>);
  cls->send("poAd"_fc, "@ALM"_fc);
  cls->send("poAd"_fc, kNetRespMacModule);
}

// Hands over the address of gNetRespMacClass, which nrmcSetup dereferences, so booting must come
// before setup.
void NetRespMacBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kNetRespMacSig, 0, 0, NetRespMacClassBuild, &gNetRespMacClass);
}

ModuleData* gNetRespMacBoot = MakeBoot("@nRT"_fc, NetRespMacBootProc);

}  // namespace
