// The process: environment test, splash screen, profile report and thread hooks.
#include <fcntl.h>

#include <atomic>

#include "footing.h"

namespace {
std::atomic<SuspendOtherThreadsHook> gSuspend{nullptr};
std::atomic<GetThreadCountHook> gCount{nullptr};
std::atomic<EnumThreadsHook> gEnum{nullptr};
}  // namespace

int TestFootingEnvirons() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1) return 1;
  return 0;
}

void SplashScreenClose(int) {}

void TProfileReportAll() {}

void HookSuspendOtherThreads(SuspendOtherThreadsHook fn) { gSuspend.store(fn); }
void HookGetThreadCount(GetThreadCountHook fn) { gCount.store(fn); }
void HookEnumThreads(EnumThreadsHook fn) { gEnum.store(fn); }

void FootSuspendOtherThreads() {
  if (SuspendOtherThreadsHook fn = gSuspend.load()) fn();
}

int FootGetThreadCount() {
  GetThreadCountHook fn = gCount.load();
  return fn ? fn() : 0;
}

int FootEnumThreads(int index, TThreadInfo* out) {
  EnumThreadsHook fn = gEnum.load();
  return fn ? fn(index, out) : 0;
}
