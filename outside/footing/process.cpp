// The process: environment test and size limit, splash screen, profile report and
// thread hooks.
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>

#include "footing.h"

namespace {
// Keeps process-wide hooks and a size override in atomics, so they can be set and read from
// different threads without a lock. Callers load a hook once into a local, then test and call that
// copy, so a reset to null cannot slip in between. The stack test keeps its bound per thread
// instead.
std::atomic<SuspendOtherThreadsHook> gSuspend{nullptr};
std::atomic<GetThreadCountHook> gCount{nullptr};
std::atomic<EnumThreadsHook> gEnum{nullptr};
// Negative means no override; 0 is an override too, and reads as no limit.
std::atomic<int64_t> gSizeLimitOverride{-1};

// The soft limit of resource, or 0 when it is not set.
uint64_t SoftLimit(int resource) {
  rlimit l{};
  if (getrlimit(resource, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return 0;
  return uint64_t(l.rlim_cur);
}
}  // namespace

int TestFootingEnvirons() {
  // F_GETFD fails on a closed descriptor, so 1 means standard input, output or error is not open.
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1) return 1;
  return 0;
}

uint64_t FootEnvSizeLimit() {
  const int64_t forced = gSizeLimitOverride.load();
  if (forced >= 0) return uint64_t(forced);
  uint64_t least = 0;
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    const uint64_t l = SoftLimit(resource);
    // 0 stands for no limit, so it must not win as the smallest: 0 and 4096 give 4096.
    if (l && (!least || l < least)) least = l;
  }
  return least;
}

void FootEnvSizeLimitOverride(int64_t bytes) { gSizeLimitOverride.store(bytes < 0 ? -1 : bytes); }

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

bool StackOverflow() {
  // The bounds of this thread's stack, looked up once per thread.
  thread_local uintptr_t low = [] {
    pthread_attr_t attr;
    void* base = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t(0);
    const bool known = pthread_attr_getstack(&attr, &base, &size) == 0;
    pthread_attr_destroy(&attr);
    return known ? reinterpret_cast<uintptr_t>(base) : uintptr_t(0);
  }();
  // Unknown bounds count as no overflow.
  if (!low) return false;
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return here < low + kStackMargin;
}
