// The clock behind every timeout and timer, and the sleep that honours it.
#include <atomic>
#include <chrono>

#include "windows/internal.h"
#include "windows/winsvc.h"

namespace winimpl {

namespace {
std::atomic<uint64_t (*)()> gClock{nullptr};

uint64_t MonotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

uint64_t NowMs() {
  uint64_t (*clock)() = gClock.load(std::memory_order_acquire);
  return clock ? clock() : MonotonicMs();
}

void SleepUntil(Guard& g, Thread* self, uint64_t deadline) {
  if (deadline == kNever) {
    self->cv.wait(g);
    return;
  }
  uint64_t now = NowMs();
  if (now >= deadline) return;
  // Real time stands in for the clock's; an injected clock that jumps wakes
  // sleepers through WinClockChanged, and callers re-check after any wake.
  constexpr uint64_t kMaxSleep = 24ull * 3600 * 1000;
  uint64_t ms = deadline - now < kMaxSleep ? deadline - now : kMaxSleep;
  self->cv.wait_for(g, std::chrono::milliseconds(ms));
}

}  // namespace winimpl

using namespace winimpl;

DWORD GetTickCount() { return static_cast<DWORD>(NowMs()); }

void Sleep(DWORD ms) {
  Thread* self = Self();
  Guard g(St().mu);
  uint64_t deadline = NowMs() + ms;
  while (NowMs() < deadline) SleepUntil(g, self, deadline);
}

void WinSetClock(uint64_t (*nowMs)()) {
  State& s = St();
  Guard g(s.mu);
  uint64_t before = NowMs();
  gClock.store(nowMs, std::memory_order_release);
  uint64_t after = NowMs();
  // Armed timers keep the time they had left, whatever the new clock's origin.
  for (auto& entry : s.threads) {
    for (Timer& tm : entry.second->timers) tm.due = tm.due > before ? after + (tm.due - before) : after;
    entry.second->cv.notify_all();
  }
}

void WinClockChanged() {
  State& s = St();
  Guard g(s.mu);
  for (auto& entry : s.threads) entry.second->cv.notify_all();
}
