// A test module library: one class built at load under TMOD_PARENT as TMOD_SIG.
#include "spine/kernel.h"

namespace {

constexpr uint32_t sig4(const char* s) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint32_t(uint8_t(s[3]));
}

ClassData* gClass = nullptr;

intptr_t tmodName(ModuleData*) { return TMOD_ANSWER; }

void TmodClassBuild(ClassData* cls) { ModDefine(cls, "Name"_fc, Hnd<tmodName>); }

void TmodBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, sig4(TMOD_SIG), 0, 4, TmodClassBuild, &gClass);
}

ModuleData* gBoot = MakeBoot(sig4(TMOD_PARENT), TmodBootProc);

}  // namespace
