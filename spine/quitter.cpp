// '@Qit': the default quit handler of a thread.
#include "spine/kernel.h"

// Boots a class whose 'ThdQ' handler stops the current thread, and whose build step also installs
// the thread suspend, count and enumeration hooks.
ClassData* gQuitterClass = nullptr;

namespace {

// Threads of kind kThOperation are left running, and a null Thread() makes this a no-op.
void quitEndThread(ModuleData*) {
  TThread* t = Thread();
  if (t && (t->SetFlags(0, 0) & kThKindBits) != kThOperation) t->Stop();
}

void QuitterClassBuild(ClassData* cls) {
  ModDefine(cls, "ThdQ"_fc, Hnd<quitEndThread>);
  HookSuspendOtherThreads(thdSuspendOthers);
  HookGetThreadCount(thdCountThreads);
  HookEnumThreads(thdEnumThreads);
}

void QuitterBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@Qit"_fc, 1, 1, QuitterClassBuild, &gQuitterClass);
}

ModuleData* gQuitterBoot = MakeBoot("@roo"_fc, QuitterBootProc);

}  // namespace
