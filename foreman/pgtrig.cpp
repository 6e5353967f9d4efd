// '@PTE' and '@STE': the backup server's progress (kind 'Pgte') and its status
// object. They share one operation code (0 go on, 1 pause, -1201 stop): the user
// interface sets it through the status object ('StSE'), the server reads it on
// each tick through the progress object ('PgGE'). The code is only touched under
// the progress object's monitor.
#include "foreman/xtg.h"
#include "spine/kernel.h"
#include "spine/progress.h"

ClassData* gProgTrigClass = nullptr;
ClassData* gStatTrigClass = nullptr;

namespace {

// The progress object's slice: the operation code, guarded by its monitor.
struct ProgTrigData {
  int32_t opCode;
};
// The status object's slice: the code of the progress it belongs to, or null.
struct StatTrigData {
  int32_t* opCode;
};

ProgTrigData* ptd(ModuleData* self) { return SliceOf<ProgTrigData>(self, gProgTrigClass); }
StatTrigData* std_(ModuleData* self) { return SliceOf<StatTrigData>(self, gStatTrigClass); }

bool isProgTrig(ModuleData* obj) {
  for (ClassData* c = obj ? obj->cls : nullptr; c; c = c->superclass)
    if (c == gProgTrigClass) return true;
  return false;
}

intptr_t pgtgSetup(ModuleData* self, intptr_t a0, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4, intptr_t a5,
                   intptr_t a6, intptr_t a7, intptr_t a8) {
  ptd(self)->opCode = 0;
  SliceState(self, gProgTrigClass) |= kSliceSetUp;
  return gProgTrigClass->pass("Setu"_fc, gStatTrigClass, a0, a1, a2, a3, a4, a5, a6, a7, a8);
}

intptr_t pgtgDispose(ModuleData* self) {
  SliceState(self, gProgTrigClass) |= kSliceTornDown;
  return gProgTrigClass->pass("Dspo"_fc);
}

intptr_t pgtgGetExecOpCode(ModuleData* self) {
  self->send("pgEn"_fc);
  const int32_t code = ptd(self)->opCode;
  self->send("pgEx"_fc);
  return code;
}

void pgtgProgFind(ClassData* self, int32_t kind, ClassData** found) {
  if (uint32_t(kind) == kProgTrigKind && found) *found = self;
}

intptr_t sttgSetup(ModuleData* self, ModuleData* progress, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4,
                   intptr_t a5, intptr_t a6) {
  SliceState(self, gStatTrigClass) |= kSliceSetUp;
  std_(self)->opCode = nullptr;
  const intptr_t r = gStatTrigClass->pass("Setu"_fc, progress, a1, a2, a3, a4, a5, a6);
  if (isProgTrig(progress)) std_(self)->opCode = &ptd(progress)->opCode;
  return r;
}

intptr_t sttgDispose(ModuleData* self) {
  SliceState(self, gStatTrigClass) |= kSliceTornDown;
  return gStatTrigClass->pass("Dspo"_fc);
}

// Sets the code while attached to the progress object: 0, or -1 once detached.
intptr_t sttgSetExecOpCode(ModuleData* self, int32_t code) {
  StatBaseData* s = SliceOf<StatBaseData>(self, gStatBaseClass);
  TMonitor* m = s->monitor;
  if (!m || !std_(self)->opCode) return -1;
  m->Enter();
  const bool attached = s->shared != nullptr;
  if (attached) *std_(self)->opCode = code;
  m->Exit();
  return attached ? 0 : -1;
}

void ProgTrigExecClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<pgtgSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<pgtgDispose>);
  ModDefine(cls, "PgGE"_fc, Hnd<pgtgGetExecOpCode>);
  ModDefineClass(cls, "PgFi"_fc, Hnd<pgtgProgFind>);
  cls->send("poAd"_fc, "PCla"_fc);
}

void StatTrigExecClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<sttgSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<sttgDispose>);
  ModDefine(cls, "StSE"_fc, Hnd<sttgSetExecOpCode>);
}

void ProgTrigExecBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@PTE"_fc, 1, sizeof(ProgTrigData), ProgTrigExecClassBuild, &gProgTrigClass);
}
void StatTrigExecBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@STE"_fc, 1, sizeof(StatTrigData), StatTrigExecClassBuild, &gStatTrigClass);
}

ModuleData* gProgTrigBoot = MakeBoot("@PBa"_fc, ProgTrigExecBootProc);
ModuleData* gStatTrigBoot = MakeBoot("@SBa"_fc, StatTrigExecBootProc);

}  // namespace
