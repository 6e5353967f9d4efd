// TDate: moments as Windows file times, from a clock tests can set.
#include <atomic>
#include <ctime>

#include "footing.h"

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr uint64_t kEpochGap = 11644473600ULL;

uint64_t systemNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return (uint64_t(now.tv_sec) + kEpochGap) * 10000000ULL + uint64_t(now.tv_nsec) / 100;
}

std::atomic<DateClockFn> gClock{nullptr};

}  // namespace

void DateSetClock(DateClockFn fn) { gClock.store(fn); }

void TDate::SetToCurrent() {
  DateClockFn fn = gClock.load();
  ft_ = fn ? fn() : systemNow();
}
