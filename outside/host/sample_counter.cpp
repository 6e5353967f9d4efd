// Sample plug-in: '@Cnt', a counter that adds what it is sent.
#include "spine/debuglog.h"
#include "spine/kernel.h"

namespace {

ClassData* gCounterClass = nullptr;

// One per counter object, in the part of its data that belongs to '@Cnt'; a child class such as
// '@Tly' keeps its own slice beside it.
struct CounterData {
  intptr_t total;
};

intptr_t cntAdd(ModuleData* self, intptr_t n) {
  auto* d = SliceOf<CounterData>(self, gCounterClass);
  d->total += n;
  // The new total goes back so that a child's handler can pass it on.
  return d->total;
}

intptr_t cntGet(ModuleData* self) { return SliceOf<CounterData>(self, gCounterClass)->total; }

void CounterClassBuild(ClassData* cls) {
  ModDefine(cls, "Add "_fc, Hnd<cntAdd>);
  ModDefine(cls, "Get "_fc, Hnd<cntGet>);
}

void CounterBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@Cnt"_fc, 0, sizeof(CounterData), CounterClassBuild, &gCounterClass);
}

ModuleData* gCounterBoot = MakeBoot("@roo"_fc, CounterBootProc);

}  // namespace
