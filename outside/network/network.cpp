// '@nCT' and '@nRT' with no client behind them.
#include "network/network.h"

#include "spine/kernel.h"

ClassData* gNetConnClass = nullptr;
ClassData* gNetResponderClass = nullptr;

namespace {

intptr_t netConnSetup(ModuleData*) { return gNetConnClass->pass("Setu"_fc); }
intptr_t netResponderSetup(ModuleData*) { return gNetResponderClass->pass("Setu"_fc); }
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
  ModDefine(cls, "nRsv"_fc, Hnd<netNoClient>);
  ModDefine(cls, "nRel"_fc, Hnd<netNothing>);
  ModDefine(cls, "nCSy"_fc, Hnd<netNoClient>);
  ModDefine(cls, "nSta"_fc, Hnd<netNoClient>);
  ModDefine(cls, "nCmd"_fc, Hnd<netCommand>);
  ModDefine(cls, "nRPC"_fc, Hnd<netRemoteCall>);
  ModDefine(cls, "nSSv"_fc, Hnd<netNoClient>);
  ModDefine(cls, "nSpd"_fc, Hnd<netOutWord>);
  ModDefine(cls, "nGFl"_fc, Hnd<netOutWord>);
  ModDefine(cls, "nAbt"_fc, Hnd<netNothing>);
  ModDefine(cls, "nDfG"_fc, Hnd<netDeferralGet>);
  ModDefine(cls, "nCdw"_fc, Hnd<netNoClient>);
  ModDefine(cls, "nDfS"_fc, Hnd<netNoClient>);
  ModDefineClass(cls, "nFCc"_fc, Hnd<netNothing>);
}

void NetResponderClassBuild(ClassData* cls) { ModDefine(cls, "Setu"_fc, Hnd<netResponderSetup>); }

void NetConnBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@nCT"_fc, 0, 0, NetConnClassBuild, &gNetConnClass);
}
void NetResponderBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@nRT"_fc, 0, 0, NetResponderClassBuild, &gNetResponderClass);
}

ModuleData* gNetConnBoot = MakeBoot("@roo"_fc, NetConnBootProc);
ModuleData* gNetResponderBoot = MakeBoot("@roo"_fc, NetResponderBootProc);

}  // namespace
