// '@nRW' NetRespWin: the responder of Windows clients.
#include "windisk/netrespwin.h"

#include "footing/footing.h"
#include "network/network.h"
#include "spine/kernel.h"

// Fits the general responder to Windows clients: set-up adds their module key, text group and
// platform to the caller's store and second argument, and the parent class does the rest. No
// responder is made at boot; the class makes one when it is told that a store was initialised.
ClassData* gNetRespWinClass = nullptr;

namespace {

intptr_t nerwSetup(ModuleData*, ModuleData* store, intptr_t b) {
  return gNetRespWinClass->pass("Setu"_fc, store, b, kNetRespWinModule, kNetRespWinTextGroup, kNetPlatformWin,
                                nullptr);
}

// Update files signed for another platform get the same code as a wrong persist tag.
intptr_t nerwTstUpdPlatSig(ModuleData*, intptr_t, intptr_t, uint32_t signature) {
  return signature == kNetUpdateWinSig ? 0 : kErrPersistWrongTag;
}

intptr_t nerwAlmoInitted(ClassData* cls, ModuleData* store) { return cls->send("SdNw"_fc, store); }

void NetRespWinClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<nerwSetup>);
  ModDefine(cls, "nTus"_fc, Hnd<nerwTstUpdPlatSig>);
  ModDefineClass(cls, "TIni"_fc, Hnd<nerwAlmoInitted>);
  cls->send("poAd"_fc, "@ALM"_fc);
  cls->send("poAd"_fc, kNetRespWinModule);
}

void NetRespWinBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kNetRespWinSig, 0, 0, NetRespWinClassBuild, &gNetRespWinClass);
}

ModuleData* gNetRespWinBoot = MakeBoot("@nRT"_fc, NetRespWinBootProc);

}  // namespace
