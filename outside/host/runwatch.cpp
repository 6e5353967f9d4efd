// '@HRW': the host's watcher of the executions' progress (runwatch.h).
#include "runwatch.h"

#include <set>

#include "foreman/exec.h"
#include "spine/kernel.h"

namespace {

constexpr int32_t kClosing = 4;  // 'StCh' state bit: the progress closes

ClassData* gWatchClass = nullptr;
ModuleData* gWatcher = nullptr;
std::set<ModuleData*> gStatus;  // the status objects attached, on the watcher's thread

// 'ExPN': the first pane asked becomes the owner.
void watchOwner(ModuleData* self, ModuleData** owner) {
  if (owner && !*owner) *owner = self;
}

// 'StNA': a status object attached.
void watchAttached(ModuleData*, int32_t, ModuleData* status) {
  if (status) gStatus.insert(status);
}

// 'StCh': once the progress closes, the status object is closed after its notice.
void watchChanged(ModuleData* self, ModuleData* status, int32_t bits) {
  if ((bits & kClosing) && gStatus.count(status)) self->post("HWCl"_fc, status);
}

void watchClose(ModuleData*, ModuleData* status) {
  if (gStatus.erase(status)) status->send("StCl"_fc);
}

void WatchClassBuild(ClassData* cls) {
  ModDefine(cls, "ExPN"_fc, Hnd<watchOwner>);
  ModDefine(cls, "StNA"_fc, Hnd<watchAttached>);
  ModDefine(cls, "StCh"_fc, Hnd<watchChanged>);
  ModDefine(cls, "HWCl"_fc, Hnd<watchClose>);
}

void WatchBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@HRW"_fc, 0, 0, WatchClassBuild, &gWatchClass);
}

ModuleData* gWatchBoot = MakeBoot("@roo"_fc, WatchBootProc);

}  // namespace

void RunWatchStart() {
  if (gWatcher || !gWatchClass) return;
  gWatcher = FromWord<ModuleData*>(gWatchClass->send("New "_fc));
  if (gWatcher) gWatcher->send("poAd"_fc, "PExH"_fc);
}

void RunWatchEnd() {
  if (!gWatcher) return;
  gWatcher->send("poRm"_fc, "PExH"_fc);
  const std::set<ModuleData*> open = std::move(gStatus);
  gStatus.clear();
  for (ModuleData* s : open) s->send("StCl"_fc);
  gWatcher->send("Dspo"_fc);
  gWatcher = nullptr;
}

int RunWatchStop() {
  for (ModuleData* s : gStatus) s->send("StOP"_fc, kExecStopped);
  return int(gStatus.size());
}
